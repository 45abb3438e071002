/*
 * Signs tenant users in, registers new tenants, and issues, refreshes and checks the tokens that
 * carry a session. A guarded sign-in builds its lock-out key, runs Login behind
 * LoginRateLimiter::Guard and ends in GenerateTokenPair. Tokens copy the user's token_version;
 * CheckSession and RefreshToken compare that copy with the stored one, so a changed version ends
 * older sessions. Registration writes a pending tenant with its first user, roles and default data
 * in one transaction. Permission codes and tenant verdicts are cached in memory until they expire
 * or are erased, so code that changes the stored rows should call the matching Invalidate method.
 */
#include "service/auth/service.h"

#include <algorithm>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/password.h"
#include "core/perm.h"
#include "core/text.h"
#include "db/db.h"
#include "repo/identity_repo.h"
#include "repo/partner_repo.h"
#include "repo/repos.h"

namespace norla::service::auth {
namespace {

using core::Error;
using core::Result;
using core::Status;
using model::Role;
using model::Tenant;
using model::User;

// Keeps a blank optional field as NULL in the database instead of an empty string.
core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

// A user name that can only be a mobile number: 11 ASCII digits beginning with 1.
bool IsMobileNumber(std::string_view s) {
  // The length test comes first, so s[0] is never read on an empty view.
  if (s.size() != 11 || s[0] != '1') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t UnixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct BuiltinRole {
  const char* code;
  const char* name;
  const char* scope;
};
// super_admin must stay first: SeedRolesForTenant grants the permissions to the id at index 0.
// Register and CreateTenantAdmin find the same role by its code, so that text must not change
// alone.
constexpr BuiltinRole kBuiltinRoles[] = {
    {"super_admin", "超级管理员", "ALL"},
    {"store_manager", "店长", "STORE"},
    {"cashier", "收银员", "SELF"},
    {"warehouse_keeper", "仓管", "STORE"},
};

struct DefaultMethod {
  const char* code;
  const char* name;
  int sort_order;
};
constexpr DefaultMethod kDefaultMethods[] = {
    {"CASH", "现金", 1},
    {"WECHAT", "微信支付", 2},
    {"ALIPAY", "支付宝", 3},
    {"BANK", "银行卡", 4},
};

}  // namespace

// The 32-bit FNV-1a hash of the bytes, cut to its low 12 bits, so the result lies in 0 to 4095.
// For example "a" hashes to 0xE40C292C, which gives 0x92C = 2348. With so few values, different
// inputs can share one; it is no unique key.
int Hash12Bit(std::string_view s) {
  uint32_t h = 2166136261u;
  // Reading the bytes as unsigned keeps those from 0x80 up from being sign-extended, which would
  // change the hash of non-ASCII text.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h & 0xFFF);
}

// Writes only the fields that are set, so a client sees either the tenant choice
// (need_select_tenant and tenants) or the tokens with expires_in, with no empty placeholders for
// the other case.
core::Json LoginResultJson(const LoginResult& r) {
  core::Json j = core::Json::object();
  if (r.need_select_tenant) j["need_select_tenant"] = true;
  if (!r.tenants.empty()) j["tenants"] = core::JsonList(r.tenants);
  if (!r.tokens.access_token.empty()) j["access_token"] = r.tokens.access_token;
  if (!r.tokens.refresh_token.empty()) j["refresh_token"] = r.tokens.refresh_token;
  if (r.tokens.expires_in != 0) j["expires_in"] = r.tokens.expires_in;
  return j;
}

// Only the clock's address is kept, so the clock must outlive the service.
Service::Service(core::Config cfg, const repo::Repos& repos, const core::Clock& clock)
    : cfg_(std::move(cfg)),
      user_repo_(repos.user),
      role_repo_(repos.role),
      ur_repo_(repos.user_role),
      rp_repo_(repos.role_perm),
      perm_repo_(repos.permission),
      tenant_repo_(repos.tenant),
      wh_repo_(repos.warehouse),
      pm_repo_(repos.payment_method),
      db_(repos.db),
      clock_(&clock) {}

std::shared_ptr<Service> Service::New(const core::Config& cfg, const repo::Repos& repos,
                                      const core::Clock& clock) {
  return std::make_shared<Service>(cfg, repos, clock);
}

std::string Service::PendingReviewMessage() const {
  return "您的账套正在审核中，请等待管理员审批。如有疑问请联系: " + support_email_;
}
std::string Service::DisabledMessage() const { return "您的账套已被禁用，请联系管理员: " + support_email_; }
std::string Service::RegisteredMessage() const {
  return "注册成功！您的账套正在审核中，审核通过后即可登录。如有疑问请联系: " + support_email_;
}

// ---------------------------------------------------------------------------------------------------
// Sign-in

Result<std::vector<User>> Service::FindLoginCandidatesByMobile(std::string_view mobile,
                                                               std::string_view password,
                                                               PasswordChecks& checks) {
  // The search spans all tenants. An empty list as the result covers both an unknown number and a
  // number whose accounts all have another password; the caller answers the two alike.
  auto users = user_repo_->FindByMobile(mobile);
  if (!users.ok()) return users.error().Context("find by mobile");
  std::vector<User> out;
  for (auto& u : *users) {
    // A check that could not be made leaves the method as an error. Taking it for a mismatch would
    // turn a busy server into a wrong password, which Guard counts.
    NORLA_ASSIGN_OR_RETURN(bool matches, checks.Verify(password, u.password));
    if (matches) out.push_back(std::move(u));
  }
  return out;
}

// Settles the tenant first, then the user, then the password and the tenant's status. The tenant
// comes from the request's id, else the context, else the tenant code, else from the accounts that
// share the mobile number. The error code matters to Guard: only a kLoginFailed answer counts
// towards the lock-out, so other refusals must keep other codes.
Result<LoginResult> Service::Login(int64_t context_tenant, const LoginRequest& req, PasswordChecks& checks) {
  int64_t tenant_id = req.tenant_id != 0 ? req.tenant_id : context_tenant;
  if (tenant_id == 0 && !req.tenant_code.empty()) {
    auto t = tenant_repo_->GetByCode(req.tenant_code);
    if (!t.ok()) {
      // An unknown tenant code is a bad request, not a failed login, so it adds nothing to the
      // key's failures.
      if (t.error().IsNoRows()) return Error::New(errcode::kBadRequest, "账套号不存在，请核对后重试");
      return t.error().Context("get tenant by code");
    }
    tenant_id = t->id;
  }

  std::optional<User> user;
  if (tenant_id == 0) {
    // Without a tenant a plain user name does not say whose account is meant; only a mobile number
    // can be searched for across tenants.
    if (!IsMobileNumber(req.username)) {
      return Error::New(errcode::kBadRequest, "账号登录必须填写账套号。如不知道账套号，请使用手机号登录或联系管理员。");
    }
    NORLA_ASSIGN_OR_RETURN(auto candidates, FindLoginCandidatesByMobile(req.username, req.password, checks));
    // When no account has this number, no check has run, and Guard then spends a decoy check so
    // the answer takes as long as a wrong password.
    if (candidates.empty()) return errcode::ErrLoginFailed;
    if (candidates.size() == 1) {
      user = std::move(candidates[0]);
      tenant_id = user->tenant_id;
    } else {
      std::vector<TenantOption> options;
      for (const auto& c : candidates) {
        auto t = tenant_repo_->GetByID(c.tenant_id);
        if (!t.ok() && !t.error().IsNoRows()) return t.error().Context("get tenant");
        // Tenants that are missing or not active drop out of the choice. With matching accounts in
        // an active tenant A and a pending tenant B, options holds A alone and the sign-in goes on
        // there without asking.
        if (!t.ok() || t->status != model::kTenantActive) continue;
        options.push_back(TenantOption{t->id, t->tenant_name});
      }
      if (options.empty()) return Error::New(errcode::kForbidden, PendingReviewMessage());
      if (options.size() > 1) {
        // The password was right but fits several accounts: the answer is ok yet carries no
        // tokens, and the client has to sign in again with a tenant_id. Guard takes it for a
        // success and clears the failures of this key.
        LoginResult r;
        r.need_select_tenant = true;
        r.tenants = std::move(options);
        return r;
      }
      // user is still empty here, so the lookup below runs within this tenant and the password is
      // checked again there.
      tenant_id = options[0].tenant_id;
    }
  }

  if (!user) {
    // A user name match wins: the mobile number is tried only when no user of the tenant has this
    // name.
    auto by_name = user_repo_->GetByUsername(tenant_id, req.username);
    if (by_name.ok()) {
      user = std::move(by_name).value();
    } else if (!by_name.error().IsNoRows()) {
      // The store could not answer: a server error, not a wrong password that would count towards
      // the lock-out.
      return by_name.error().Context("get user");
    } else {
      // Within a known tenant the mobile number stands in for the user name. Several users of the
      // tenant may share a number: the one whose password matches is the one signing in.
      auto by_mobile = user_repo_->FindByMobile(req.username);
      if (!by_mobile.ok()) return by_mobile.error().Context("find by mobile");
      for (auto& u : *by_mobile) {
        // FindByMobile is not limited to a tenant. Skipping the others before Verify keeps their
        // passwords out of this sign-in and saves the cost of the checks.
        if (u.tenant_id != tenant_id) continue;
        NORLA_ASSIGN_OR_RETURN(bool matches, checks.Verify(req.password, u.password));
        if (matches) {
          user = std::move(u);
          break;
        }
      }
      if (!user) return errcode::ErrLoginFailed;
    }
  }

  if (user->status != 1) return errcode::ErrAccountDisabled;
  // A user found by name has had no check until this point; one found by mobile number has passed
  // one already and is checked once more.
  NORLA_ASSIGN_OR_RETURN(bool matches, checks.Verify(req.password, user->password));
  if (!matches) return errcode::ErrLoginFailed;

  // The tenant's status is looked at only after the password has matched, so these messages reach
  // only someone who knows it. Outside SaaS mode the tenant's status plays no part.
  if (cfg_.IsSaaS()) {
    auto t = tenant_repo_->GetByID(user->tenant_id);
    if (!t.ok()) return t.error().Context("get tenant");
    if (t->status == model::kTenantPending) return Error::New(errcode::kForbidden, PendingReviewMessage());
    if (t->status != model::kTenantActive) return Error::New(errcode::kForbidden, DisabledMessage());
  }

  if (auto st = user_repo_->UpdateLastLogin(user->tenant_id, user->id); !st.ok()) {
    log::Warn("auth: update last-login failed (best-effort, not blocking login)",
              {log::Err(st.error()), {"tenant_id", user->tenant_id}, {"user_id", user->id}});
  }

  NORLA_ASSIGN_OR_RETURN(auto pair, GenerateTokenPair(*user));
  LoginResult r;
  r.tokens = std::move(pair);
  return r;
}

// Builds the key under which failures are counted, as tenant id, colon and name. It follows the
// same tenant order as Login, so an id and a code for one tenant lead to one count: code "T42"
// standing for tenant 42 and user "anna" give "42:anna", as tenant_id 42 does. Outside SaaS mode
// the tenant fields of the request are ignored.
std::string Service::LoginKey(int64_t context_tenant, const LoginRequest& req) {
  int64_t key_tenant = context_tenant;
  if (cfg_.IsSaaS()) {
    if (req.tenant_id != 0) {
      key_tenant = req.tenant_id;
    } else if (context_tenant == 0 && !req.tenant_code.empty()) {
      // A code that is unknown or cannot be read leaves the tenant at 0, so such attempts share
      // the count of the bare name.
      if (auto t = tenant_repo_->GetByCode(req.tenant_code); t.ok()) key_tenant = t->id;
    }
  }
  // A long name cannot be a real one; cutting it keeps junk names from filling the lock-out table.
  return std::to_string(key_tenant) + ":" + core::TruncateUTF8(req.username, 256);
}

// Masks a user name for the log: the first character if the name has more than four, then the
// count. "anna12" becomes "a***(6)" and "1234" becomes "***(4)".
std::string LogSafeName(std::string_view name) {
  // Count characters, not bytes, and never show the short names: the desktop user's name is its PIN.
  size_t chars = 0;
  size_t first_end = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the other bytes start one.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) {
      ++chars;
      // The second character's start is the first one's end: with three-byte Chinese characters
      // first_end becomes 3, and substr does not cut a character in half.
      if (chars == 2) first_end = i;
    }
  }
  if (chars <= 1) first_end = name.size();
  std::string out = chars > 4 ? std::string(name.substr(0, first_end)) : std::string();
  out += "***(" + std::to_string(chars) + ")";
  return out;
}

Result<LoginResult> Service::LoginGuarded(LoginRateLimiter& limiter, int64_t context_tenant,
                                          const LoginRequest& req, int* retry_after,
                                          std::string_view address) {
  // The key is a temporary string that Guard and its checks hold only as a view. It lives to the
  // end of this full expression, thus until Guard has settled the attempt; nothing may keep the
  // view longer.
  return limiter.Guard(
      LoginKey(context_tenant, req),
      [&](PasswordChecks& checks) -> Result<LoginResult> {
        auto r = Login(context_tenant, req, checks);
        // Only attempts that reach Login are logged here; one refused at admission, locked or
        // busy, never runs this lambda.
        if (!r.ok()) log::Error("login failed", {log::Err(r.error()), {"username", LogSafeName(req.username)}});
        return r;
      },
      retry_after, address);
}

// ---------------------------------------------------------------------------------------------------
// Registration

Status Service::Register(const RegisterRequest& req) {
  if (!cfg_.IsSaaS()) return Error::New(errcode::kForbidden, "单机模式不支持注册");

  // Hashing is slow on purpose, so it is done before the numbering lock is taken and does not hold
  // up other registrations.
  auto hash = core::HashPassword(req.password, 10);
  if (!hash.ok()) return hash.error().Context("hash password");

  // Everything of the new tenant is written in one transaction: a failure leaves nothing behind, and
  // the tenant code is chosen while the numbering lock is held (until the commit), so overlapping
  // registrations, on any server program, get distinct codes instead of failing on the unique index.
  auto held = db_->LockName(repo::kTenantNumberingLock);
  // held belongs to the method and not to the lambda, so it is still in place when InTx commits.
  // Moving it inside would end its life before the commit.
  if (!held.ok()) return held.error().Context("lock tenant numbering");
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    NORLA_ASSIGN_OR_RETURN(int64_t tenant_id, core::NextID());
    NORLA_ASSIGN_OR_RETURN(std::string code, tenant_repo_->NextCode(tx));
    Tenant t;
    t.id = tenant_id;
    t.tenant_name = req.tenant_name;
    t.tenant_code = code;
    // Login refuses a pending tenant in SaaS mode, so the new user cannot sign in until the status
    // becomes active.
    t.status = model::kTenantPending;
    t.contact_name = NullIfEmpty(req.real_name);
    t.contact_mobile = NullIfEmpty(req.phone);
    t.billing_email = NullIfEmpty(req.email);
    if (auto s = tenant_repo_->Create(tx, t); !s.ok()) return s.error().Context("create tenant");
    (void)tenant_repo_->EnsureCodes(tx);

    NORLA_ASSIGN_OR_RETURN(int64_t user_id, core::NextID());
    User u;
    u.id = user_id;
    u.tenant_id = tenant_id;
    u.username = req.username;
    u.password = *hash;
    u.real_name = NullIfEmpty(req.real_name);
    u.mobile = NullIfEmpty(req.phone);
    u.email = NullIfEmpty(req.email);
    u.status = 1;
    // Errors returned from the lambda, like this one, undo the whole registration. The steps
    // further down that only log a warning let it go on.
    if (auto s = user_repo_->Create(tx, u); !s.ok()) return s.error().Context("create user");

    // SeedRolesForTenant does not hand back the ids it draws, so the role is looked up again by
    // code after seeding.
    auto role = role_repo_->GetByCode(tx, tenant_id, "super_admin");
    if (!role.ok()) {
      if (auto s = SeedRolesForTenant(tx, tenant_id); !s.ok()) return s.error().Context("seed roles");
      role = role_repo_->GetByCode(tx, tenant_id, "super_admin");
    }
    if (!role.ok()) {
      log::Warn(
          "auth: super_admin role lookup failed after seed (registration continues without role assignment)",
          {log::Err(role.error()), {"tenant_id", tenant_id}});
    } else if (auto s = ur_repo_->AssignRoles(tx, tenant_id, user_id, {role->id}); !s.ok()) {
      log::Warn(
          "auth: super_admin role assignment failed (registration continues, user may lack permissions until "
          "re-assigned)",
          {log::Err(s.error()), {"tenant_id", tenant_id}, {"user_id", user_id}});
    }

    if (!req.machine_id.empty()) {
      auto device_id = core::NextID();
      // Collects a failed id and a failed insert in one status, so both end in the single warning
      // below.
      Status s = device_id.ok() ? Status() : Status(device_id.error());
      if (s.ok()) {
        auto r = tx.Exec(
            "INSERT INTO sync_device (id, tenant_id, device_id, device_name, device_type, hash_12bit, "
            "last_version, status) VALUES (:id, :t, :d, :n, 'pc', :h, 0, 1)",
            {{"id", *device_id},
             {"t", tenant_id},
             {"d", req.machine_id},
             {"n", req.tenant_name + "-主机"},
             {"h", Hash12Bit(req.machine_id)}});
        if (!r.ok()) s = r.error();
      }
      if (!s.ok()) {
        log::Warn("auth: sync device create failed (best-effort, not blocking registration)",
                  {log::Err(s.error()), {"tenant_id", tenant_id}, {"machine_id", req.machine_id}});
      }
    }

    if (auto s = SeedDefaultDataForTenant(tx, tenant_id); !s.ok()) {
      log::Warn("auth: default data seed failed (registration continues, tenant may need manual seeding)",
                {log::Err(s.error()), {"tenant_id", tenant_id}});
    }
    return core::Ok();
  });
  if (!st.ok()) return st;
  // A finished registration also answers with an error status, kForbidden with the success
  // message, so this method never returns ok. Callers cannot tell success by ok().
  return Error::New(errcode::kForbidden, RegisteredMessage());
}

// Creates the built-in roles and gives super_admin the tenant-level permissions; the other roles
// start with none. It writes through the caller's executor and undoes nothing itself, so a failure
// halfway relies on the caller's transaction.
Status Service::SeedRolesForTenant(db::Executor& ex, int64_t tenant_id) {
  int64_t ids[std::size(kBuiltinRoles)];
  // All ids are drawn before the first insert, so a failing id generator leaves no role written.
  for (auto& id : ids) {
    NORLA_ASSIGN_OR_RETURN(id, core::NextID());
  }
  for (size_t i = 0; i < std::size(kBuiltinRoles); ++i) {
    Role r;
    r.id = ids[i];
    r.tenant_id = tenant_id;
    r.role_code = kBuiltinRoles[i].code;
    r.role_name = kBuiltinRoles[i].name;
    r.data_scope = kBuiltinRoles[i].scope;
    r.is_system = 1;
    NORLA_TRY(role_repo_->Create(ex, r));
  }
  auto all = perm_repo_->GetAll(ex);
  if (!all.ok()) return all.error().Context("get all perms");
  std::vector<int64_t> perm_ids;
  // Platform-only permissions are left out, so that even a tenant's highest role cannot hold them.
  for (const auto& p : *all)
    if (!core::perm::IsPlatformOnly(p.perm_code)) perm_ids.push_back(p.id);
  // With no permissions to grant the roles still stand, and the seeding counts as done.
  if (perm_ids.empty()) return core::Ok();
  if (auto s = rp_repo_->AssignPerms(ex, tenant_id, ids[0], perm_ids); !s.ok()) {
    return s.error().Context("assign perms to super_admin");
  }
  return core::Ok();
}

// Unlike Register, this treats a missing super_admin role or a failed assignment as an error. The
// tenant's roles must therefore be seeded first, and the caller should pass a transaction if the
// user must not remain without its role.
Status Service::CreateTenantAdmin(db::Executor& ex, const User& user) {
  if (auto st = user_repo_->Create(ex, user); !st.ok()) return st.error().Context("create user");
  auto role = role_repo_->GetByCode(ex, user.tenant_id, "super_admin");
  if (!role.ok()) return role.error().Context("find super_admin role");
  if (auto st = ur_repo_->AssignRoles(ex, user.tenant_id, user.id, {role->id}); !st.ok())
    return st.error().Context("assign role");
  return core::Ok();
}

// Gives a tenant one default warehouse and the payment methods of kDefaultMethods. It stops at the
// first failure and leaves the rows already written to the caller's transaction.
Status Service::SeedDefaultDataForTenant(db::Executor& ex, int64_t tenant_id) {
  model::Warehouse w;
  NORLA_ASSIGN_OR_RETURN(w.id, core::NextID());
  w.tenant_id = tenant_id;
  w.warehouse_code = "WH-DEFAULT";
  w.warehouse_name = "默认仓库";
  w.is_default = 1;
  w.is_active = 1;
  w.sort_order = 1;
  w.sync_version = 0;
  if (auto s = wh_repo_->Create(ex, w); !s.ok()) return s.error().Context("create default warehouse");
  for (const auto& m : kDefaultMethods) {
    model::PaymentMethod pm;
    NORLA_ASSIGN_OR_RETURN(pm.id, core::NextID());
    pm.tenant_id = tenant_id;
    pm.method_code = m.code;
    pm.method_name = m.name;
    pm.is_active = 1;
    pm.sort_order = m.sort_order;
    pm.sync_version = 0;
    if (auto s = pm_repo_->Create(ex, pm); !s.ok()) {
      return s.error().Context(std::string("create payment method ") + m.code);
    }
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Tokens

Result<TokenPair> Service::GenerateTokenPair(const User& user) const {
  // The time is read once, so both tokens carry the same iat and their terms start at the same
  // moment.
  const auto now = clock_->Now();
  Claims c;
  c.user_id = user.id;
  c.tenant_id = user.tenant_id;
  c.username = user.username;
  c.sub = "access";
  // The version at the time of issue: once the stored token_version differs, neither token of this
  // pair passes CheckSession or RefreshToken.
  c.sv = user.token_version;
  c.iat = UnixSeconds(now);
  c.exp = UnixSeconds(now + std::chrono::duration_cast<core::TimePoint::duration>(cfg_.jwt.access_expire));
  TokenPair pair;
  auto access = SignHS256(ClaimsJson(c), cfg_.jwt.secret);
  if (!access.ok()) return access.error().Context("sign access token");
  // The claims are reused and only sub and exp change. The sub is what keeps the kinds apart:
  // ParseAccessToken takes only "access" and RefreshToken only "refresh".
  c.sub = "refresh";
  c.exp = UnixSeconds(now + std::chrono::duration_cast<core::TimePoint::duration>(cfg_.jwt.refresh_expire));
  auto refresh = SignHS256(ClaimsJson(c), cfg_.jwt.secret);
  if (!refresh.ok()) return refresh.error().Context("sign refresh token");
  pair.access_token = std::move(access).value();
  pair.refresh_token = std::move(refresh).value();
  // Describes the access token alone, in seconds: a term of two hours gives 7200.
  pair.expires_in = std::chrono::duration_cast<std::chrono::seconds>(cfg_.jwt.access_expire).count();
  return pair;
}

// Looks at neither the kind of token nor its audience nor the user's state; callers must check sub
// and audience themselves.
Result<Claims> Service::ParseToken(std::string_view token) const {
  return verified_tokens_.Verify(token, cfg_.jwt.secret, clock_->Now());
}

Result<Claims> Service::ParseAccessToken(std::string_view token) const {
  auto claims = ParseToken(token);
  // Every parse failure gets the same answer, whatever went wrong; the cause stays wrapped inside
  // for the log.
  if (!claims.ok()) return errcode::ErrTokenExpired.Wrap(claims.error());
  // A platform token is refused even with the right sub, so it cannot act as a tenant user's.
  // Whether the session still stands is left to CheckSession.
  if (claims->sub != "access" || claims->HasAudience("platform")) return errcode::ErrTokenInvalid;
  return claims;
}

Result<TokenPair> Service::RefreshToken(std::string_view refresh_token) {
  auto claims = ParseToken(refresh_token);
  if (!claims.ok()) return errcode::ErrRefreshTokenInvalid;
  if (claims->sub != "refresh" || claims->HasAudience("platform")) return errcode::ErrRefreshTokenInvalid;
  TenantStatus ts = IsTenantActive(claims->tenant_id);
  if (!ts.active) {
    if (ts.reason == "pending") return Error::New(errcode::kForbidden, "您的账套正在审核中，请等待管理员审批");
    if (ts.reason == "suspended") return Error::New(errcode::kForbidden, "您的账套已被停用，请联系平台管理员");
    // An unreadable store ends no session: the client keeps its tokens and asks again.
    if (ts.reason == "unavailable") return Error::Internal("refresh: the tenant's status could not be read");
    // Reached for "not_found": the tenant is gone, so the session is too.
    return errcode::ErrRefreshTokenInvalid;
  }
  auto user = user_repo_->GetByID(claims->tenant_id, claims->user_id);
  if (!user.ok()) {
    // A store error is kept apart from a missing user, so a passing database fault does not tell
    // the client that its token is invalid.
    if (!user.error().IsNoRows()) return user.error().Context("refresh: get user");
    return errcode::ErrRefreshTokenInvalid;
  }
  if (user->status != 1) return errcode::ErrAccountDisabled;
  // Issued before the user's sessions ended (password changed or reset, user disabled meanwhile).
  if (user->token_version != claims->sv) return errcode::ErrRefreshTokenInvalid;
  // Both tokens are new, so the refresh term starts afresh with each refresh.
  return GenerateTokenPair(*user);
}

// Confirms against the store that the user exists in the token's tenant, is enabled and has the
// token's version. The state it returns also holds the tenant's status, which TenantStatusOf can
// judge without another read.
Result<repo::SessionState> Service::CheckSession(const Claims& claims) {
  auto state = user_repo_->GetSessionState(claims.tenant_id, claims.user_id);
  if (!state.ok()) {
    if (state.error().IsNoRows()) return errcode::ErrTokenInvalid;  // deleted, or not of this tenant
    return state.error().Context("session check");
  }
  if (state->status != 1 || state->token_version != claims.sv) return errcode::ErrTokenInvalid;
  return state;
}

// Gives the verdicts of IsTenantActive from a state already read. It uses no cache and never says
// "unavailable", since a failed read ends earlier, in CheckSession. The reasons must match in
// both, as RefreshToken compares them as text.
TenantStatus Service::TenantStatusOf(const repo::SessionState& state) const {
  if (!cfg_.IsSaaS()) return TenantStatus{true, ""};
  if (!state.tenant_found) return TenantStatus{false, "not_found"};
  if (state.tenant_status == model::kTenantPending) return TenantStatus{false, "pending"};
  if (state.tenant_status != model::kTenantActive) return TenantStatus{false, "suspended"};
  return TenantStatus{true, ""};
}

Status Service::EndSessions(int64_t tenant_id, int64_t user_id) {
  auto st = user_repo_->EndSessions(tenant_id, user_id);
  // The cached permissions go even when the update failed; that costs one more read at most.
  ForgetUser(user_id);
  return st;
}

void Service::ForgetUser(int64_t user_id) { perm_cache_.Erase(user_id); }

// ---------------------------------------------------------------------------------------------------
// Profile and password

Result<Profile> Service::GetProfile(int64_t tenant_id, int64_t user_id) {
  auto user = user_repo_->GetByID(tenant_id, user_id);
  if (!user.ok()) return errcode::ErrUserNotFound;
  Profile p;
  p.user = std::move(user).value();
  auto roles = ur_repo_->GetRolesByUserID(user_id);
  if (!roles.ok()) return roles.error().Context("get roles");
  p.roles = std::move(roles).value();
  auto perms = rp_repo_->GetPermCodesByUserID(user_id);
  if (!perms.ok()) return perms.error().Context("get perms");
  p.permissions = std::move(perms).value();
  // The tenant is optional here: if it cannot be read, p.tenant keeps its default and the profile
  // is still returned.
  if (auto t = tenant_repo_->GetByID(p.user.tenant_id); t.ok()) p.tenant = std::move(t).value();
  return p;
}

Status Service::ChangePassword(int64_t tenant_id, int64_t user_id, std::string_view old_password,
                               std::string_view new_password) {
  if (new_password.size() < 6) return Error::New(errcode::kBadRequest, "新密码长度至少6位");
  auto user = user_repo_->GetByID(tenant_id, user_id);
  if (!user.ok()) return errcode::ErrUserNotFound;
  if (!core::VerifyPassword(old_password, user->password)) return Error::New(errcode::kLoginFailed, "原密码错误");
  auto hash = core::HashPassword(new_password, 10);
  if (!hash.ok()) return hash.error().Context("hash password");
  // The new password is stored before the sessions end, so a failed update leaves the old password
  // and the open sessions as they were.
  NORLA_TRY(user_repo_->UpdatePassword(tenant_id, user_id, *hash));
  // Whoever held the old password may hold a token too: every session of the user ends.
  return EndSessions(tenant_id, user_id);
}

// ---------------------------------------------------------------------------------------------------
// Caches

Result<std::shared_ptr<const std::vector<std::string>>> Service::GetCachedPerms(
    int64_t user_id, std::optional<int64_t> perm_version) {
  const auto now = clock_->Now();
  // An entry serves only before its expiry and, when the caller names a version, only with exactly
  // that version. Without one, an unexpired entry will do.
  if (auto e = perm_cache_.Get(user_id);
      e && e->expires > now && (!perm_version || e->version == *perm_version)) {
    return std::move(e->codes);
  }
  auto codes = rp_repo_->GetPermCodesByUserID(user_id);
  if (!codes.ok()) return codes.error().Context("get perms");  // nothing stored: the next check reads again
  // The list is shared and const, so a caller can go on reading it after the entry has been erased
  // or replaced.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(codes).value());
  // An entry stored without a version gets -1, so a later call with version 3 does not match,
  // reads again and stores 3. The caller's version was taken before the codes were read; a change
  // in between leaves an older number on the entry, and a caller with the newer one reads afresh.
  perm_cache_.Put(user_id, PermCacheEntry{shared, now + kPermCacheTTL, perm_version.value_or(-1)});
  return shared;
}

// Codes must match exactly. A failed read is an error and not false, so callers must handle it
// apart from a plain refusal.
Result<bool> Service::HasPermission(int64_t /*tenant_id*/, int64_t user_id, std::string_view code,
                                    std::optional<int64_t> perm_version) {
  NORLA_ASSIGN_OR_RETURN(const auto codes, GetCachedPerms(user_id, perm_version));
  for (const auto& c : *codes)
    if (c == code) return true;
  return false;
}

TenantStatus Service::IsTenantActive(int64_t tenant_id) {
  if (!cfg_.IsSaaS()) return TenantStatus{true, ""};
  if (tenant_id <= 0) return TenantStatus{false, "not_found"};
  const auto now = clock_->Now();
  if (auto e = tenant_status_cache_.Get(tenant_id); e && e->expires > now)
    return TenantStatus{e->active, e->reason};
  auto t = tenant_repo_->GetByID(tenant_id);
  // Neither of these verdicts is cached, so a store that recovers or a tenant created later is
  // seen at the next call.
  if (!t.ok()) return TenantStatus{false, t.error().IsNoRows() ? "not_found" : "unavailable"};
  TenantStatus verdict{true, ""};
  if (t->status == model::kTenantPending) {
    verdict = TenantStatus{false, "pending"};
  } else if (t->status != model::kTenantActive) {
    verdict = TenantStatus{false, "suspended"};
  }
  // Holds until kTenantStatusTTL has passed, so a change of the tenant's status shows here at once
  // only after InvalidateTenantStatusCache.
  tenant_status_cache_.Put(tenant_id,
                           TenantStatusCacheEntry{verdict.active, verdict.reason, now + kTenantStatusTTL});
  return verdict;
}

void Service::InvalidatePermCache(int64_t user_id) { perm_cache_.Erase(user_id); }

void Service::InvalidatePermCacheByRole(int64_t tenant_id, int64_t role_id) {
  auto ids = ur_repo_->GetUserIDsByRoleID(tenant_id, role_id);
  // If the role's users cannot be read nothing is erased; their entries then last until they
  // expire or a caller names another version.
  if (!ids.ok()) return;
  for (int64_t id : *ids) perm_cache_.Erase(id);
}

void Service::InvalidateTenantStatusCache(int64_t tenant_id) { tenant_status_cache_.Erase(tenant_id); }

}  // namespace norla::service::auth
