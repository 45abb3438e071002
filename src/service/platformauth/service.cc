/*
 * Signs platform administrators in, issues and checks their JWTs, and manages their accounts.
 * Login and Refresh both end in GenerateTokenPair, whose claims go out through ClaimsJson and come
 * back through ParseToken and ClaimsFromJson. Signing and checking share one secret and one
 * injected clock. Administrators are read from the repository for each operation, so a change of
 * status takes effect at the next login or refresh. Passwords are hashed before they reach the
 * repository.
 */
#include "service/platformauth/service.h"

#include <chrono>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/password.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/token.h"

namespace norla::service::platformauth {
namespace {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::PlatformAdmin;

// The refusals share the bad-request code and differ only in their message; a password that is too
// short has a code of its own.
const Error kErrStatusInvalid = Error::New(errcode::ErrBadRequest.code(), "状态非法");
const Error kErrDisableSelf = Error::New(errcode::ErrBadRequest.code(), "不能禁用自己");
const Error kErrLastAdmin = Error::New(errcode::ErrBadRequest.code(), "至少需要保留一个启用的平台管理员");
const Error kErrNameEmpty = Error::New(errcode::ErrBadRequest.code(), "用户名不能为空");
const Error kErrNameTaken = Error::New(errcode::ErrBadRequest.code(), "用户名已存在");
const Error kErrOldPassword = Error::New(errcode::ErrBadRequest.code(), "原密码不正确");
const Error kErrPasswordShort = Error::New(errcode::kPasswordTooShort, "密码长度至少6位");
const Error kErrNewPasswordShort = Error::New(errcode::kPasswordTooShort, "新密码长度至少6位");

// Counts bytes, not characters: two Chinese characters of three UTF-8 bytes each already reach 6.
constexpr size_t kMinPasswordBytes = 6;

// JWT times are whole seconds since the epoch; the cast drops the fraction.
int64_t UnixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An omitted optional field is stored as null rather than as empty text.
core::NullString NullIfEmpty(std::string_view s) {
  return s.empty() ? core::NullString() : core::NullString(std::string(s));
}

// Writes the same keys that ClaimsFromJson reads; a claim added to one must be added to the other.
Json ClaimsJson(const Claims& c) {
  Json j = Json::object();
  j["admin_id"] = c.admin_id;
  j["username"] = c.username;
  j["sub"] = c.sub;
  j["aud"] = c.aud;
  j["exp"] = c.exp;
  j["iat"] = c.iat;
  return j;
}

// Tenant tokens lack admin_id, so a missing one reads 0 and such a token fails on the audience, as
// any token without "platform" does.
Result<Claims> ClaimsFromJson(const Json& j) {
  const Error invalid = Error::Internal("invalid token claims");
  if (!j.is_object()) return invalid;
  Claims c;
  // A missing or null claim keeps its default and counts as read; only a wrong type fails, such as
  // "7" or 1.5 for an integer.
  auto read_int = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto read_text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!read_int("admin_id", c.admin_id) || !read_text("username", c.username) || !read_text("sub", c.sub) ||
      !read_int("exp", c.exp) || !read_int("iat", c.iat)) {
    return invalid;
  }
  // The JWT standard allows the audience as one string or as an array, so both end up in the same
  // list. Without the claim the list stays empty, and ParseToken refuses the token.
  if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      c.aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        // One entry that is not text invalidates the whole token instead of being skipped.
        if (!a.is_string()) return invalid;
        c.aud.push_back(a.get<std::string>());
      }
    } else {
      return invalid;
    }
  }
  return c;
}

}  // namespace

// The token fields form the top level of the object, and the administrator is nested under a key
// beside them.
Json LoginResultJson(const LoginResult& r) {
  Json j = core::ToJson(r.tokens);
  j["admin"] = core::ToJson(r.admin);
  return j;
}

// The clock is held by reference and must outlive the service.
Service::Service(core::JWTConfig jwt, std::shared_ptr<repo::PlatformAdminRepo> repo, SeedAdmin seed,
                 const core::Clock& clock)
    : jwt_(std::move(jwt)), repo_(std::move(repo)), seed_(std::move(seed)), clock_(clock) {}

Service::Service(core::JWTConfig jwt, const repo::Repos& repos, SeedAdmin seed, const core::Clock& clock)
    : Service(std::move(jwt), repos.platform_admin, std::move(seed), clock) {}

// Must run before the first login on an empty table. A failure is logged and returned, so the
// caller decides whether the start goes on.
Status Service::Bootstrap() {
  log::Info("bootstrap: counting platform_admin rows");
  auto count = repo_->Count();
  if (!count.ok()) {
    log::Warn("bootstrap: count failed (skipping seed — server will still start)", {log::Err(count.error())});
    return count.error();
  }
  log::Info("bootstrap: count done", {{"count", *count}});
  // Any row stops the seeding, whatever its status, so disabled administrators do not bring the
  // default account back.
  if (*count > 0) return core::Ok();

  log::Info("bootstrap: hashing default password");
  auto hash = core::HashPassword(seed_.password, 10);
  // The plain password is needed only for the hash.
  seed_.password.clear();
  if (!hash.ok()) return hash.error().Context("hash default password");

  log::Info("bootstrap: creating admin row");
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  PlatformAdmin a;
  a.id = id;
  a.username = seed_.username;
  a.password = std::move(hash).value();
  a.real_name = NullIfEmpty(seed_.real_name);
  a.status = 1;
  if (auto st = repo_->Create(a); !st.ok()) {
    log::Warn("bootstrap: create failed (seed skipped — you may need to INSERT manually)",
              {log::Err(st.error())});
    return st;
  }
  log::Info("seeded default platform admin — change its password at once (platform console, 修改密码)",
            {{"username", a.username}});
  return core::Ok();
}

// Looks the name up, checks the status, verifies the password, records the login and then signs
// the tokens. An unknown name and a wrong password return the same error; only the log tells them
// apart.
Result<LoginResult> Service::Login(const LoginRequest& req, auth::PasswordChecks& checks) {
  log::Info("platform login: looking up admin", {{"username", req.username}});
  auto admin = repo_->GetByUsername(req.username);
  if (!admin.ok()) {
    log::Warn("platform login: lookup failed", {log::Err(admin.error()), {"username", req.username}});
    // Only "no such row" becomes a failed login; a database error keeps its own cause.
    if (admin.error().IsNoRows()) return errcode::ErrLoginFailed;
    return admin.error().Context("lookup admin");
  }
  log::Info("platform login: admin found", {{"id", admin->id},
                                            {"status", admin->status},
                                            {"pwdLen", static_cast<int64_t>(admin->password.size())}});
  if (admin->status != 1) return errcode::ErrAccountDisabled;
  // An error from Verify is passed on as it is, separate from a false result, which means the
  // password did not match.
  NORLA_ASSIGN_OR_RETURN(bool matches, checks.Verify(req.password, admin->password));
  if (!matches) {
    log::Warn("platform login: password mismatch", {{"username", req.username}});
    return errcode::ErrLoginFailed;
  }
  log::Info("platform login: password OK, generating tokens", {{"admin_id", admin->id}});
  // Recording the time is not essential: if it fails, the login still succeeds and only a warning
  // is logged.
  if (auto st = repo_->UpdateLastLogin(admin->id); !st.ok()) {
    log::Warn("platform login: update last_login failed", {log::Err(st.error()), {"admin_id", admin->id}});
  }
  // Has to come before the move of the administrator into the result below, since it reads the id
  // and username.
  NORLA_ASSIGN_OR_RETURN(TokenPair pair, GenerateTokenPair(*admin));
  LoginResult r;
  r.tokens = std::move(pair);
  r.admin = std::move(admin).value();
  return r;
}

// Both tokens are signed from one Claims value and one reading of the clock, so they share iat and
// differ only in sub and exp. With an access lifetime of two hours and iat 1000, the access token
// has exp 8200 and expires_in is 7200.
Result<TokenPair> Service::GenerateTokenPair(const PlatformAdmin& admin) const {
  const auto now = clock_.Now();
  Claims c;
  c.admin_id = admin.id;
  c.username = admin.username;
  c.sub = "access";
  // The mark ParseToken looks for; without it the service would refuse its own tokens.
  c.aud = {"platform"};
  c.iat = UnixSeconds(now);
  c.exp = UnixSeconds(now + std::chrono::duration_cast<core::TimePoint::duration>(jwt_.access_expire));
  auto access = auth::SignHS256(ClaimsJson(c), jwt_.secret);
  if (!access.ok()) return access.error().Context("sign access");
  // Refresh accepts only this subject. The change must follow the signing of the access token,
  // because c is reused.
  c.sub = "refresh";
  c.exp = UnixSeconds(now + std::chrono::duration_cast<core::TimePoint::duration>(jwt_.refresh_expire));
  auto refresh = auth::SignHS256(ClaimsJson(c), jwt_.secret);
  if (!refresh.ok()) return refresh.error().Context("sign refresh");
  TokenPair pair;
  pair.access_token = std::move(access).value();
  pair.refresh_token = std::move(refresh).value();
  // A duration in seconds, not a moment, and it describes the access token only.
  pair.expires_in = std::chrono::duration_cast<std::chrono::seconds>(jwt_.access_expire).count();
  return pair;
}

// Access and refresh tokens both pass here, so each caller has to check sub for the kind it wants.
Result<Claims> Service::ParseToken(std::string_view token) const {
  // Expiry is measured by the same clock that dated the token, so a replaced clock governs both
  // sides.
  NORLA_ASSIGN_OR_RETURN(Json j, auth::VerifyHS(token, jwt_.secret, clock_.Now()));
  NORLA_ASSIGN_OR_RETURN(Claims c, ClaimsFromJson(j));
  // One "platform" among several audiences is enough.
  for (const auto& a : c.aud)
    if (a == "platform") return c;
  return Error::Internal("token is not a platform token");
}

// The administrator is read again, so a valid token of a disabled or deleted account gets no new
// pair, and a renamed one gets the current username in its claims.
Result<TokenPair> Service::Refresh(std::string_view refresh_token) {
  NORLA_ASSIGN_OR_RETURN(Claims c, ParseToken(refresh_token));
  // Without this an access token could be exchanged for a new pair and so be extended past its own
  // lifetime.
  if (c.sub != "refresh") return Error::Internal("token is not a refresh token");
  auto admin = repo_->GetByID(c.admin_id);
  if (!admin.ok()) return Error::Internal("admin not found");
  if (admin->status != 1) return Error::Internal("admin disabled");
  return GenerateTokenPair(*admin);
}

// The checks on the text alone come first, then the name lookup, and the hash only once the name
// is free.
Result<PlatformAdmin> Service::CreateAdmin(std::string_view username, std::string_view password,
                                           std::string_view real_name, std::string_view mobile,
                                           std::string_view email) {
  if (username.empty()) return kErrNameEmpty;
  if (password.size() < kMinPasswordBytes) return kErrPasswordShort;
  auto existing = repo_->GetByUsername(username);
  // A successful lookup means the name is in use. Only the "no rows" error lets creation go on;
  // any other failure leaves the question open and is returned.
  if (existing.ok()) return kErrNameTaken;
  if (!existing.error().IsNoRows()) return existing.error().Context("lookup admin");
  auto hash = core::HashPassword(password, 10);
  if (!hash.ok()) return hash.error().Context("hash password");
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  PlatformAdmin a;
  a.id = id;
  a.username = std::string(username);
  a.password = std::move(hash).value();
  a.real_name = NullIfEmpty(real_name);
  a.mobile = NullIfEmpty(mobile);
  a.email = NullIfEmpty(email);
  a.status = 1;
  if (auto st = repo_->Create(a); !st.ok()) {
    // Two creations of one name can both pass the check above; the unique key lets one through.
    if (st.error().IsConflict()) return kErrNameTaken;
    return st.error().Context("create admin");
  }
  // The password field of the returned record holds the hash, not the plain text.
  return a;
}

Status Service::UpdateAdminProfile(int64_t id, std::string_view real_name, std::string_view mobile,
                                   std::string_view email) {
  // Loads the row first, so an unknown id becomes ErrNotFound. All three fields are then replaced,
  // so a caller changing one must pass the current values of the others.
  auto a = repo_->GetByID(id);
  if (!a.ok()) return a.error().IsNoRows() ? errcode::ErrNotFound : a.error();
  a->real_name = NullIfEmpty(real_name);
  a->mobile = NullIfEmpty(mobile);
  a->email = NullIfEmpty(email);
  return repo_->UpdateProfile(*a);
}

// Status is 1 for enabled and 0 for disabled. The rules on oneself and on the last administrator
// apply to disabling only.
Status Service::UpdateAdminStatus(int64_t id, int64_t acting_id, int status) {
  if (status != 0 && status != 1) return kErrStatusInvalid;
  if (status == 0 && id == acting_id) return kErrDisableSelf;
  auto target = repo_->GetByID(id);
  if (!target.ok()) return target.error().IsNoRows() ? errcode::ErrNotFound : target.error();
  // Counts only when an enabled account is to be disabled, since disabling a disabled one takes
  // nothing from the count. With two enabled the change passes and leaves one; with one it is
  // refused.
  if (status == 0 && target->status == 1) {
    auto active = repo_->CountActive();
    if (!active.ok()) return active.error().Context("count active");
    if (*active <= 1) return kErrLastAdmin;
  }
  return repo_->UpdateStatus(id, status);
}

// Needs no old password, unlike ChangePassword. The row is read only to turn an unknown id into
// ErrNotFound before hashing.
Status Service::ResetAdminPassword(int64_t id, std::string_view new_password) {
  if (new_password.size() < kMinPasswordBytes) return kErrNewPasswordShort;
  auto a = repo_->GetByID(id);
  if (!a.ok()) return a.error().IsNoRows() ? errcode::ErrNotFound : a.error();
  auto hash = core::HashPassword(new_password, 10);
  if (!hash.ok()) return hash.error().Context("hash password");
  return repo_->UpdatePassword(id, *hash);
}

// The old password is verified before the new one is measured, so a wrong old password is reported
// even when the new one is too short as well.
Status Service::ChangePassword(int64_t id, std::string_view old_password, std::string_view new_password) {
  auto a = repo_->GetByID(id);
  if (!a.ok()) return core::NotFoundOr(a.error());
  if (!core::VerifyPassword(old_password, a->password)) return kErrOldPassword;
  if (new_password.size() < kMinPasswordBytes) return kErrNewPasswordShort;
  auto hash = core::HashPassword(new_password, 10);
  if (!hash.ok()) return hash.error().Context("hash password");
  return repo_->UpdatePassword(id, *hash);
}

Result<PlatformAdmin> Service::GetByID(int64_t id) { return repo_->GetByID(id); }

// Page and size go to the repository as given; no limits are applied here.
Result<repo::Paged<PlatformAdmin>> Service::List(std::string_view keyword, int page, int page_size) {
  return repo_->List(keyword, page, page_size);
}

}  // namespace norla::service::platformauth
