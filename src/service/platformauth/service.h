#pragma once

// The platform administrators' authentication: seeding the first administrator, sign-in, the token
// pair and its refresh, the verification of platform tokens for the platform route chain, and the
// administrator operations of the platform console. Platform tokens carry the audience "platform" and
// an admin_id; tenant tokens carry neither, so neither kind passes the other's check.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/fields.h"
#include "core/json.h"
#include "core/result.h"
#include "model/identity.h"
#include "repo/common.h"
#include "service/auth/check_places.h"

namespace norla::repo {
struct Repos;
class PlatformAdminRepo;
}  // namespace norla::repo

namespace norla::service::platformauth {

struct Claims {
  int64_t admin_id = 0;
  std::string username;
  std::string sub;  // "access" or "refresh"
  std::vector<std::string> aud;
  int64_t exp = 0;
  int64_t iat = 0;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  core::NumInt64 expires_in = 0;
};
NORLA_FIELDS(TokenPair, access_token, refresh_token, expires_in)

struct LoginRequest {
  std::string username;
  std::string password;
};
NORLA_FIELDS(LoginRequest, username, password)

struct LoginResult {
  TokenPair tokens;
  model::PlatformAdmin admin;
};
// access_token, refresh_token, expires_in and admin.
core::Json LoginResultJson(const LoginResult& r);

// The first administrator, seeded when platform_admin is empty.
struct SeedAdmin {
  std::string username = "ruvo";
  std::string password = "ruvo907815";
  std::string real_name = "岚川";
};

class Service {
 public:
  Service(core::JWTConfig jwt, std::shared_ptr<repo::PlatformAdminRepo> repo, SeedAdmin seed = {},
          const core::Clock& clock = core::SystemClock());
  // Over the repository set's administrator store.
  Service(core::JWTConfig jwt, const repo::Repos& repos, SeedAdmin seed = {},
          const core::Clock& clock = core::SystemClock());

  // Seeds the first administrator when no row exists at all; otherwise changes nothing.
  core::Status Bootstrap();
  // Checks the password through `checks` (the lock-out's places, service/auth/check_places.h).
  core::Result<LoginResult> Login(const LoginRequest& req,
                                  auth::PasswordChecks& checks = auth::PasswordChecks::Direct());
  core::Result<TokenPair> Refresh(std::string_view refresh_token);
  // Signature, algorithm (HMAC family only), expiry and the "platform" audience; the subject is the
  // caller's to check.
  core::Result<Claims> ParseToken(std::string_view token) const;

  core::Result<model::PlatformAdmin> CreateAdmin(std::string_view username, std::string_view password,
                                                 std::string_view real_name, std::string_view mobile,
                                                 std::string_view email);
  // Empty values clear the fields.
  core::Status UpdateAdminProfile(int64_t id, std::string_view real_name, std::string_view mobile,
                                  std::string_view email);
  core::Status UpdateAdminStatus(int64_t id, int64_t acting_id, int status);
  core::Status ResetAdminPassword(int64_t id, std::string_view new_password);
  core::Status ChangePassword(int64_t id, std::string_view old_password, std::string_view new_password);
  core::Result<model::PlatformAdmin> GetByID(int64_t id);
  core::Result<repo::Paged<model::PlatformAdmin>> List(std::string_view keyword, int page, int page_size);

  core::Result<TokenPair> GenerateTokenPair(const model::PlatformAdmin& admin) const;

 private:
  core::JWTConfig jwt_;
  std::shared_ptr<repo::PlatformAdminRepo> repo_;
  SeedAdmin seed_;
  const core::Clock& clock_;
};

}  // namespace norla::service::platformauth
