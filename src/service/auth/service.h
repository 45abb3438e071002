#pragma once

// The tenant authentication service: sign-in (by user name, tenant code or mobile number),
// self-registration of a new tenant, the token pair and its refresh, the profile, password changes,
// token verification for the tenant routes, and the short-lived caches of permission codes and tenant
// status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/fields.h"
#include "core/json.h"
#include "core/result.h"
#include "model/identity.h"
#include "repo/identity_repo.h"
#include "service/auth/lockout.h"
#include "service/auth/token.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db

namespace norla::repo {
struct Repos;
class UserRepo;
class RoleRepo;
class UserRoleRepo;
class RolePermRepo;
class PermissionRepo;
class TenantRepo;
class WarehouseRepo;
class PaymentMethodRepo;
}  // namespace norla::repo

namespace norla::service::auth {

// The body of a sign-in. tenant_id is a decimal number inside a JSON string (absent or "0": not given).
struct LoginRequest {
  std::string username;
  std::string password;
  int64_t tenant_id = 0;
  std::string tenant_code;
};
NORLA_FIELDS(LoginRequest, username, password, tenant_id, tenant_code)

// The body of a self-registration.
struct RegisterRequest {
  std::string tenant_name;
  std::string username;
  std::string password;
  std::string real_name;
  std::string phone;
  std::string email;
  std::string machine_id;
  static constexpr std::string_view kTable = "sys_user";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("tenant_name", "sys_tenant.tenant_name"),
                                                    core::StoredIn("phone", "mobile"),
                                                    core::StoredIn("machine_id", "sync_device.device_id"),
                                                    core::Password("password")};
};
NORLA_FIELDS(RegisterRequest, tenant_name, username, password, real_name, phone, email, machine_id)

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  core::NumInt64 expires_in = 0;  // access lifetime in whole seconds
};
NORLA_FIELDS(TokenPair, access_token, refresh_token, expires_in)

struct TenantOption {
  int64_t tenant_id = 0;
  std::string tenant_name;
};
NORLA_FIELDS(TenantOption, tenant_id, tenant_name)

// The answer of a sign-in: either the token pair, or the tenants to choose from.
struct LoginResult {
  bool need_select_tenant = false;
  std::vector<TenantOption> tenants;
  TokenPair tokens;
};
// Every key left out when false, empty or zero.
core::Json LoginResultJson(const LoginResult& r);

struct Profile {
  model::User user;
  std::optional<model::Tenant> tenant;  // missing when its row could not be read
  std::vector<model::Role> roles;
  std::vector<std::string> permissions;
};

// A small map safe for use from many request threads; entries are replaced whole.
template <class V>
class ConcurrentMap {
 public:
  std::optional<V> Get(int64_t key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Put(int64_t key, V v) {
    std::unique_lock lock(mu_);
    m_[key] = std::move(v);
  }
  void Erase(int64_t key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, V> m_;
};

struct PermCacheEntry {
  // Shared, not copied: every permission check of a request reads it.
  std::shared_ptr<const std::vector<std::string>> codes;
  core::TimePoint expires;
  // The tenant's permission version read before the codes (-1: not known). The codes are at least as
  // new as that version, so while the tenant's version is still this one they are current.
  int64_t version = -1;
};

struct TenantStatusCacheEntry {
  bool active = false;
  std::string reason;  // "", "pending" or "suspended"
  core::TimePoint expires;
};

// The verdict of a tenant-status check.
struct TenantStatus {
  bool active = false;
  // "", "pending", "suspended", "not_found", or "unavailable" when the store could not be read.
  std::string reason;
};

inline constexpr std::chrono::seconds kPermCacheTTL{120};
inline constexpr std::chrono::seconds kTenantStatusTTL{30};

// One instance per process, built at start-up after the repository set and shared by the sign-in
// handlers and the tenant route chain.
class Service {
 public:
  // The service over the stores of `repos`, with empty caches. `clock` gives token times and cache
  // lifetimes (tests pass a hand-set one) and must outlive the service.
  Service(core::Config cfg, const repo::Repos& repos, const core::Clock& clock = core::SystemClock());
  static std::shared_ptr<Service> New(const core::Config& cfg, const repo::Repos& repos,
                                      const core::Clock& clock = core::SystemClock());

  const core::Config& config() const { return cfg_; }
  const core::Clock& clock() const { return *clock_; }

  // Sign-in. `context_tenant` is the tenant of the request context (0 when none); passwords are
  // checked through `checks`.
  core::Result<LoginResult> Login(int64_t context_tenant, const LoginRequest& req,
                                  PasswordChecks& checks = PasswordChecks::Direct());
  // Sign-in behind the lock-out (LoginRateLimiter::Guard). The key is "<tenant>:<user name as sent>",
  // where the tenant is the context tenant, or in saas mode the tenant the body names (tenant_id, else a
  // tenant_code that resolves), so that one tenant's users cannot lock out another tenant's. Only a
  // wrong user name or password (30004) counts, and a success clears the key; attempts beyond the limit
  // are answered 10006 instead of being counted in advance, with the seconds to wait in `retry_after`.
  // A locked key answers 30005 "账户已锁定，请 %d 分 %d 秒后再试" without checking the password.
  // `address` is the caller's, under which a name nobody holds keeps its return.
  core::Result<LoginResult> LoginGuarded(LoginRateLimiter& limiter, int64_t context_tenant,
                                         const LoginRequest& req, int* retry_after = nullptr,
                                         std::string_view address = {});
  std::string LoginKey(int64_t context_tenant, const LoginRequest& req);
  // Self-registration: always an error value. Standalone mode refuses it ("单机模式不支持注册"); in
  // saas mode a successful registration answers 10003 with the notice that the tenant awaits review.
  core::Status Register(const RegisterRequest& req);
  core::Result<TokenPair> RefreshToken(std::string_view refresh_token);
  core::Result<Profile> GetProfile(int64_t tenant_id, int64_t user_id);
  core::Status ChangePassword(int64_t tenant_id, int64_t user_id, std::string_view old_password,
                              std::string_view new_password);
  // Verifies a token (signature, algorithm, expiry) and reads its claims; the callers check sub and aud.
  core::Result<Claims> ParseToken(std::string_view token) const;
  // The token check of the tenant routes: a token that does not verify answers 30001; one that is not
  // an access token of a tenant user (a refresh token, a platform administrator's token) answers 30002.
  core::Result<Claims> ParseAccessToken(std::string_view token) const;

  // The session check of an access token that verified, read from the store on every request (one
  // statement), so that a change made through any server holds on every other at once: the user must
  // still exist in its tenant, be active, and not have had its sessions ended since the token was
  // issued; otherwise 30002. A store that cannot be read is a server error (10005), never a reason to
  // refuse the session. The state read carries the tenant's status and permission version.
  core::Result<repo::SessionState> CheckSession(const Claims& claims);
  // The tenant-status verdict from a session state read by CheckSession (active outside saas mode).
  TenantStatus TenantStatusOf(const repo::SessionState& state) const;
  // Ends every session of the user (disabled, password changed or reset): tokens issued before are
  // refused at their next use, on every server.
  core::Status EndSessions(int64_t tenant_id, int64_t user_id);
  // Drops what this process holds of the user (permission codes); after a delete.
  void ForgetUser(int64_t user_id);

  // Whether the user holds the permission code (the tenant is not used: codes are read per user). With
  // `perm_version` (the tenant's version read by this request's CheckSession) cached codes count only
  // while they were read under that version. A store that cannot be read is an error, not a denial.
  core::Result<bool> HasPermission(int64_t tenant_id, int64_t user_id, std::string_view code,
                                   std::optional<int64_t> perm_version = std::nullopt);
  TenantStatus IsTenantActive(int64_t tenant_id);
  void InvalidatePermCache(int64_t user_id);
  void InvalidatePermCacheByRole(int64_t tenant_id, int64_t role_id);
  void InvalidateTenantStatusCache(int64_t tenant_id);

  // The pieces of sign-in and registration, public for the tests and the platform console.
  core::Result<TokenPair> GenerateTokenPair(const model::User& user) const;
  core::Result<std::vector<model::User>> FindLoginCandidatesByMobile(
      std::string_view mobile, std::string_view password, PasswordChecks& checks = PasswordChecks::Direct());
  core::Result<std::shared_ptr<const std::vector<std::string>>> GetCachedPerms(
      int64_t user_id, std::optional<int64_t> perm_version = std::nullopt);
  // The four built-in roles, super_admin carrying every tenant-assignable permission.
  core::Status SeedRolesForTenant(db::Executor& ex, int64_t tenant_id);
  // The default warehouse and the four payment methods.
  core::Status SeedDefaultDataForTenant(db::Executor& ex, int64_t tenant_id);

  // The first user of a tenant made by the platform console (`user` carries its id, tenant and
  // hashed password), holding the tenant's super_admin role (seeded before).
  core::Status CreateTenantAdmin(db::Executor& ex, const model::User& user);

  std::string PendingReviewMessage() const;
  std::string DisabledMessage() const;
  std::string RegisteredMessage() const;

 private:
  core::Config cfg_;
  std::shared_ptr<repo::UserRepo> user_repo_;
  std::shared_ptr<repo::RoleRepo> role_repo_;
  std::shared_ptr<repo::UserRoleRepo> ur_repo_;
  std::shared_ptr<repo::RolePermRepo> rp_repo_;
  std::shared_ptr<repo::PermissionRepo> perm_repo_;
  std::shared_ptr<repo::TenantRepo> tenant_repo_;
  std::shared_ptr<repo::WarehouseRepo> wh_repo_;
  std::shared_ptr<repo::PaymentMethodRepo> pm_repo_;
  // The database a registration writes its new tenant through, in one transaction (the tenant, its
  // first user, roles, device and default data).
  std::shared_ptr<db::Database> db_;
  const core::Clock* clock_;

  ConcurrentMap<PermCacheEntry> perm_cache_;
  ConcurrentMap<TenantStatusCacheEntry> tenant_status_cache_;
  mutable VerifiedTokens verified_tokens_;

  // The operator's address that closes the pending-review, disabled and registration messages.
  std::string support_email_ = "support@morvel.com";
};

// The 32-bit FNV-1a hash of `s` AND 0xFFF: the 12-bit device hash of a machine identifier.
int Hash12Bit(std::string_view s);

// The form of a sign-in name that goes into the log: cut, bounded, and nothing of a short name (a PIN,
// or a password typed into the name field, must not land in the log).
std::string LogSafeName(std::string_view name);

}  // namespace norla::service::auth
