/*
 * Signs claims objects through libjwt and checks compact tokens in stages. VerifyHS judges the
 * header's algorithm, then the signature, then the times against the caller's clock, and yields
 * the claims as JSON, which ClaimsFromJson turns into typed Claims. VerifiedTokens::Verify runs
 * both behind a cache split into shards, each with its own mutex, secret and map. Failures travel
 * as error values: a refused token as ErrTokenInvalid or ErrTokenExpired, a signing problem as an
 * internal error.
 */
#include "service/auth/token.h"

#include <jwt.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "core/error.h"

namespace norla::service::auth {
namespace {

using core::Error;
using core::Json;
using core::Result;

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct CharFree {
  void operator()(char* p) const { free(p); }  // NOLINT: libjwt hands out malloc'ed texts
};

Error Invalid(std::string_view why) { return errcode::ErrTokenInvalid.Wrap(why); }

// base64url without padding, as tokens carry their segments.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  // The characters '+' and '/' of ordinary base64 also give -1, so a segment in that alphabet is
  // refused.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // Each character adds 6 bits and a byte leaves as soon as 8 are pending. For "ey" the values 30
  // and 50 make 1970 in 12 bits; shifted right by 4 that is 123, the byte '{', with 4 bits left
  // over. Bits still pending at the end are dropped.
  uint32_t buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

int64_t Seconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool Claims::HasAudience(std::string_view a) const {
  for (const auto& x : aud)
    if (x == a) return true;
  return false;
}

Result<std::string> SignHS256(const Json& claims, std::string_view secret) {
  if (secret.empty()) return Error::Internal("empty signing secret");
  if (!claims.is_object()) return Error::Internal("claims must be an object");
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return Error::Internal("jwt_new failed");
  // Owned from here on, so that every early return below frees the token object.
  JwtPtr j(raw);
  if (jwt_add_grants_json(j.get(), claims.dump().c_str()) != 0)
    return Error::Internal("jwt add claims failed");
  if (jwt_set_alg(j.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                  static_cast<int>(secret.size())) != 0) {
    return Error::Internal("jwt set algorithm failed");
  }
  std::unique_ptr<char, CharFree> out(jwt_encode_str(j.get()));
  if (!out) return Error::Internal("jwt encode failed");
  return std::string(out.get());
}

Result<Json> VerifyHS(std::string_view token, std::string_view secret, core::TimePoint now) {
  if (secret.empty()) return Invalid("empty signing secret");
  // The algorithm is judged from the header before anything else, so that "none" or an asymmetric
  // algorithm never reaches the library's verification with our secret as its key.
  auto dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) == std::string_view::npos) {
    return Invalid("token contains an invalid number of segments");
  }
  auto header_text = DecodeBase64URL(token.substr(0, dot));
  if (!header_text) return Invalid("malformed header");
  auto header = core::ParseJson(*header_text);
  if (!header.ok() || !header->is_object()) return Invalid("malformed header");
  auto alg_it = header->find("alg");
  std::string alg = alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  jwt_alg_t want;
  if (alg == "HS256") {
    want = JWT_ALG_HS256;
  } else if (alg == "HS384") {
    want = JWT_ALG_HS384;
  } else if (alg == "HS512") {
    want = JWT_ALG_HS512;
  } else {
    return Invalid("unexpected signing method: " + alg);
  }

  // jwt_decode reads a C string, while a string_view need not end in a NUL, hence the copy.
  std::string token_z(token);
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, token_z.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0) {
    if (raw) jwt_free(raw);
    return Invalid("signature is invalid");
  }
  JwtPtr j(raw);
  // The library parsed the header on its own; its reading must agree with the one made above.
  if (jwt_get_alg(j.get()) != want) return Invalid("unexpected signing method: " + alg);
  // A null name asks libjwt for all claims at once, as one JSON object.
  std::unique_ptr<char, CharFree> grants(jwt_get_grants_json(j.get(), nullptr));
  if (!grants) return Invalid("malformed claims");
  auto claims = core::ParseJson(grants.get());
  if (!claims.ok() || !claims->is_object()) return Invalid("malformed claims");

  const int64_t t = Seconds(now);
  auto exp = claims->find("exp");
  // An expiry written as a fraction counts as missing too.
  if (exp == claims->end() || !exp->is_number_integer()) return Invalid("token has no expiry");
  // The expiry second itself is already too late: with exp 100 the token passes at 99.9, which
  // Seconds cuts to 99, and is refused at 100.
  if (exp->get<int64_t>() <= t) return errcode::ErrTokenExpired.Wrap("token is expired");
  auto nbf = claims->find("nbf");
  if (nbf != claims->end()) {
    if (!nbf->is_number()) return Invalid("malformed nbf");
    // Compared as doubles because nbf may carry a fraction: 100.5 is refused at second 100 and
    // accepted at 101.
    if (nbf->get<double>() > static_cast<double>(t)) return Invalid("token is not valid yet");
  }
  return std::move(claims).value();
}

Json ClaimsJson(const Claims& c) {
  Json j = Json::object();
  j["user_id"] = c.user_id;
  j["tenant_id"] = c.tenant_id;
  j["username"] = c.username;
  j["sub"] = c.sub;
  j["exp"] = c.exp;
  j["iat"] = c.iat;
  // A single audience is written as a plain text, several as a list; ClaimsFromJson reads both
  // forms.
  if (!c.aud.empty()) j["aud"] = c.aud.size() == 1 ? Json(c.aud[0]) : Json(c.aud);
  if (c.sv != 0) j["sv"] = c.sv;
  return j;
}

Result<Claims> ClaimsFromJson(const Json& j) {
  const Error bad = errcode::ErrTokenInvalid.Wrap("invalid token claims");
  // A claim that is missing (or null) reads as zero or empty, as in tokens of the platform's own
  // administrators: such a token must reach the audience check and be told it is not a tenant token.
  // Only a claim of the wrong type makes the claims unreadable.
  auto int_of = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // Without this test a value above INT64_MAX, such as 9223372036854775808, would turn negative
    // in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  Claims c;
  if (!int_of("user_id", c.user_id) || !int_of("tenant_id", c.tenant_id) || !int_of("exp", c.exp) ||
      !int_of("iat", c.iat) || !text_of("username", c.username) || !text_of("sub", c.sub)) {
    return bad;
  }
  if (!int_of("sv", c.sv)) return bad;
  if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      c.aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return bad;
        c.aud.push_back(a.get<std::string>());
      }
    } else {
      return bad;
    }
  }
  return c;
}

}  // namespace norla::service::auth

namespace norla::service::auth {

core::Result<Claims> VerifiedTokens::Verify(std::string_view token, std::string_view secret,
                                            core::TimePoint now) {
  const size_t hash = TextHash{}(token);
  Shard& shard = shards_[hash % kShards];
  const int64_t t = Seconds(now);
  {
    // The lock covers only the lookup, so a full check does not hold up other requests of the
    // shard. Two threads may therefore check the same token at once; the later insert_or_assign
    // simply replaces the entry.
    std::lock_guard lock(shard.mu);
    if (shard.secret == secret) {
      auto it = shard.tokens.find(token);
      // The same limits as in VerifyHS. An entry that fails them is not answered here but falls
      // through, so that the full check words the error.
      if (it != shard.tokens.end() && it->second.claims.exp > t &&
          !(it->second.not_before > static_cast<double>(t))) {
        return it->second.claims;
      }
    }
  }
  // Refusals return from these two steps, so only tokens that passed both are remembered.
  NORLA_ASSIGN_OR_RETURN(auto j, VerifyHS(token, secret, now));
  NORLA_ASSIGN_OR_RETURN(auto claims, ClaimsFromJson(j));
  Entry entry{claims, -std::numeric_limits<double>::infinity()};
  // The type needs no test here, since VerifyHS refuses a present nbf that is not a number.
  if (auto nbf = j.find("nbf"); nbf != j.end()) entry.not_before = nbf->get<double>();
  std::lock_guard lock(shard.mu);
  // Compared again because the lock was released in between and another thread may have changed
  // the secret. Entries checked with the former secret must go before the new one is recorded, or
  // they would be answered under it.
  if (shard.secret != secret) {
    shard.tokens.clear();
    shard.secret = std::string(secret);
  }
  // Emptied before the insert, so a shard never holds more than 256 tokens, and the 16 shards
  // together at most 4096.
  if (shard.tokens.size() >= kPerShard) shard.tokens.clear();
  shard.tokens.insert_or_assign(std::string(token), std::move(entry));
  return claims;
}

}  // namespace norla::service::auth
