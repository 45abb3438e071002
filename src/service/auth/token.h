#pragma once

// Signed tokens (JSON Web Tokens in compact form, HMAC-SHA256) shared by the tenant and the platform
// sign-in. Identifiers in claims are exact JSON integers.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace norla::service::auth {

// The claims of a tenant user's token.
struct Claims {
  int64_t user_id = 0;
  int64_t tenant_id = 0;
  std::string username;
  std::string sub;  // "access" or "refresh"
  int64_t exp = 0;  // seconds since the epoch
  int64_t iat = 0;
  std::vector<std::string> aud;  // read only: platform administrators' tokens carry "platform"
  // The user's session version at issue ("sv", written only when not 0); a token whose version is
  // behind the user's was issued before the user's sessions ended.
  int64_t sv = 0;

  bool HasAudience(std::string_view a) const;
};

// Signs `claims` (a JSON object) with HS256 and the bytes of `secret`. An empty secret is refused.
core::Result<std::string> SignHS256(const core::Json& claims, std::string_view secret);

// Verifies a compact token and returns its claims object. Only the HMAC family (HS256, HS384, HS512) is
// accepted: "none" and asymmetric algorithms fail with "unexpected signing method: <alg>". The
// signature must match; `exp` must be present and lie after `now`, and a present `nbf` must have
// passed, both without leeway. An expired token is ErrTokenExpired, any other refusal ErrTokenInvalid
// with the reason as detail.
core::Result<core::Json> VerifyHS(std::string_view token, std::string_view secret, core::TimePoint now);

// The claims of a tenant token in their written order.
core::Json ClaimsJson(const Claims& c);

// Reads tenant claims from a verified claims object: user_id, tenant_id, iat and sv are integers,
// username and sub texts, aud a text or a list of texts; a claim left out (or null) reads as 0 or "".
// A claim of another type is "invalid token claims".
core::Result<Claims> ClaimsFromJson(const core::Json& j);

// VerifyHS followed by ClaimsFromJson, remembering the claims of the tokens that passed: a client
// sends the same token with every request, and the signature check and the two JSON reads cost more
// than the rest of a small request's way in. A remembered token is judged again against the clock on
// every use (expiry, not-before); one that fails there, or one checked with another secret, goes
// through the full check, so the answers are the uncached ones. Bounded: a full shard starts over.
class VerifiedTokens {
 public:
  core::Result<Claims> Verify(std::string_view token, std::string_view secret, core::TimePoint now);

 private:
  struct Entry {
    Claims claims;
    double not_before;  // -infinity when the token has none
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::string secret;  // the secret every entry was checked with
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> tokens;
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  std::array<Shard, kShards> shards_;
};

}  // namespace norla::service::auth
