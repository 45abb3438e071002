/*
 * Serves the platform console: administrator sign-in, tenants and their users, lock-outs,
 * administrators and the audit log. A request is bound to one of the local body structs, checked
 * for required fields, passed to a service and answered as JSON; failures leave early through
 * c.Fail. The caller's own id is read from the context, so an earlier stage must have put it there
 * for the methods that act on the caller's account. The login limiter and the tenant sign-in
 * service are optional, and the code tests both for null before use. Disabling a tenant's user or
 * resetting a user's password also ends that user's sessions.
 */
#include "http/handler/platform_handler.h"

#include <string>

#include "core/text.h"
#include "http/handler/masterdata_bind.h"
#include "model/identity.h"
#include "service/admin/accounts.h"
#include "service/admin/audit_trail.h"
#include "service/admin/tenant_admin.h"
#include "service/auth/lockout.h"
#include "service/auth/service.h"
#include "service/platformauth/service.h"

namespace norla::http::handler {
namespace {

struct LoginBody {
  std::string username;
  std::string password;
};
// Lists the struct's members for the binding. Here and below the list names every data member, so
// a new member belongs in both places.
NORLA_FIELDS(LoginBody, username, password)

struct RefreshBody {
  std::string refresh_token;
};
NORLA_FIELDS(RefreshBody, refresh_token)

struct PasswordBody {
  std::string old_password;
  std::string new_password;
  // The password rule is put on the new password alone; the old one is just passed on to be
  // checked.
  static constexpr core::FieldRule kFieldRules[] = {core::Password("new_password")};
};
NORLA_FIELDS(PasswordBody, old_password, new_password)

struct TenantBody {
  std::string tenant_name;
  std::string contact_name;
  std::string contact_mobile;
  std::string billing_email;
  // The first administrator of a new tenant, so that the tenant can be signed into.
  std::string admin_username;
  std::string admin_password;
  std::string admin_real_name;
  static constexpr std::string_view kTable = "sys_tenant";
  // kTable names sys_tenant, but the first administrator is kept in sys_user, so these two names
  // carry their own columns to be measured against.
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("admin_username", "sys_user.username"),
                                                    core::StoredIn("admin_real_name", "sys_user.real_name"),
                                                    core::Password("admin_password")};
};
NORLA_FIELDS(TenantBody, tenant_name, contact_name, contact_mobile, billing_email, admin_username,
             admin_password, admin_real_name)

struct StatusBody {
  int status = 0;
};
NORLA_FIELDS(StatusBody, status)

struct UnlockBody {
  std::string key;
};
NORLA_FIELDS(UnlockBody, key)

struct TenantUserBody {
  std::string real_name;
  std::string mobile;
  std::string email;
  // A body without a status also leaves 0 here, which is why UpdateTenantUser asks the raw body
  // whether the field was sent.
  int status = 0;
  static constexpr std::string_view kTable = "sys_user";
};
NORLA_FIELDS(TenantUserBody, real_name, mobile, email, status)

struct NewPasswordBody {
  std::string new_password;
  static constexpr core::FieldRule kFieldRules[] = {core::Password("new_password")};
};
NORLA_FIELDS(NewPasswordBody, new_password)

struct AdminBody {
  // Used for both creating and updating an administrator. An update reads the real name, mobile
  // and email and ignores the username and password.
  std::string username;
  std::string password;
  std::string real_name;
  std::string mobile;
  std::string email;
  static constexpr std::string_view kTable = "platform_admin";
  static constexpr core::FieldRule kFieldRules[] = {core::Password("password")};
};
NORLA_FIELDS(AdminBody, username, password, real_name, mobile, email)

size_t Chars(std::string_view s) {
  // Counts characters, not bytes: a UTF-8 continuation byte has 10 as its top two bits and is
  // skipped. "密码1" is 7 bytes long and gives 3, so the minimum of 6 used below means six
  // characters in any script.
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// The signed-in administrator's id, as stored in the request context before the handler runs.
int64_t CallerID(const Context& c) { return c.GetInt64("platform_admin_id"); }

// A query integer the way the console's lists read it: absent -> the default, not an integer -> 0.
int QueryInt(const Context& c, const char* key, int def) {
  // With a default of 1, an absent page gives 1, page=3 gives 3 and page=abc gives 0.
  if (!c.HasQuery(key)) return def;
  int64_t v = 0;
  if (!core::ParseInt64(c.Query(key), v)) return 0;
  // The value is parsed as 64 bits and then clamped, so a number beyond int ends at the limit and
  // does not wrap to an unrelated one.
  return core::ClampToInt(v);
}

// The same, but a text that is not an integer keeps the default.
int QueryIntOr(const Context& c, const char* key, int def) {
  int64_t v = 0;
  // With a default of 1, page=abc gives 1 here, where QueryInt gives 0.
  if (!c.HasQuery(key) || !core::ParseInt64(c.Query(key), v)) return def;
  return core::ClampToInt(v);
}

}  // namespace

// --- sign-in and own account ----------------------------------------------------------------------

void PlatformAdminHandler::Login(Context& c) {
  LoginBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (body.username.empty() || body.password.empty()) return c.Fail(errcode::ErrBadRequest);
  // A long name cannot be a real one; cutting it keeps junk names from filling the lock-out table.
  const std::string key = "platform:" + core::TruncateUTF8(body.username, 256);
  // The login is wrapped in a lambda so that the limiter can decide whether and when it runs. It
  // captures by reference, which is fine because it is called before this method returns.
  auto check = [&](service::auth::PasswordChecks& checks) {
    return auth_->Login({body.username, body.password}, checks);
  };
  // Starts at the standard wait, and Guard receives its address so that it can put in another
  // value for this caller.
  int retry_after = service::auth::LoginRateLimiter::kRetryAfterSeconds;
  // Without a limiter the same check runs at once with direct password checks, so sign-in works in
  // both set-ups. The key's "platform:" prefix keeps administrator names apart from other names in
  // the same limiter.
  auto r = limiter_ ? limiter_->Guard(key, check, &retry_after, c.ClientIP())
                     : check(service::auth::PasswordChecks::Direct());
  if (!r.ok()) {
    // The header is set before Fail writes the answer, and just for the too-many-requests error. A
    // wrong password therefore carries no waiting time.
    if (r.error().code() == errcode::kTooManyRequests) c.SetHeader("Retry-After", std::to_string(retry_after));
    return c.Fail(r.error());
  }
  c.OK(service::platformauth::LoginResultJson(*r));
}

void PlatformAdminHandler::Refresh(Context& c) {
  RefreshBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (body.refresh_token.empty()) return c.Fail(errcode::ErrBadRequest);
  auto pair = auth_->Refresh(body.refresh_token);
  // Whatever the reason for the failure, the caller gets the same invalid-token answer.
  if (!pair.ok()) return c.Fail(errcode::ErrTokenInvalid);
  c.OK(core::ToJson(*pair));
}

void PlatformAdminHandler::Me(Context& c) {
  auto a = auth_->GetByID(CallerID(c));
  if (!a.ok()) return c.Fail(core::NotFoundOr(a.error()));
  c.OK(core::ToJson(*a));
}

void PlatformAdminHandler::ChangePassword(Context& c) {
  PasswordBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // Five characters are refused and six are accepted, counted by Chars. The old password just has
  // to be present.
  if (body.old_password.empty() || Chars(body.new_password) < 6) return c.Fail(errcode::ErrBadRequest);
  auto st = auth_->ChangePassword(CallerID(c), body.old_password, body.new_password);
  // A business error is meant for the caller and goes out as it is; anything else is replaced by
  // the general internal error.
  if (!st.ok()) return c.Fail(st.error().IsBusiness() ? st.error() : errcode::ErrInternal);
  c.OK();
}

// --- tenants --------------------------------------------------------------------------------------

void PlatformAdminHandler::ListTenants(Context& c) {
  // This method sets no bounds on the two numbers: they go to the service as read and are repeated
  // in the answer.
  const int page = QueryInt(c, "page", 1);
  const int page_size = QueryInt(c, "page_size", 20);
  auto list = tenants_->List(c.Query("keyword"), page, page_size);
  if (!list.ok()) return c.Fail(errcode::ErrInternal.Wrap(list.error()));
  c.OKWithPage(core::JsonListOrNull<core::Json>(list->items), list->total, page, page_size);
}

void PlatformAdminHandler::CreateTenant(Context& c) {
  TenantBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // The tenant's name and its first administrator's username and password are required; the
  // contact fields and the billing email may be left out.
  if (body.tenant_name.empty() || body.admin_username.empty() ||
      Chars(body.admin_password) < 6) {
    return c.Fail(errcode::ErrBadRequest);
  }
  model::Tenant t;
  t.tenant_name = body.tenant_name;
  // A new tenant starts active; the body has no field for it.
  t.status = model::kTenantActive;
  // An empty contact field is stored as null and not as an empty string.
  t.contact_name = NullIfEmpty(body.contact_name);
  t.contact_mobile = NullIfEmpty(body.contact_mobile);
  t.billing_email = NullIfEmpty(body.billing_email);
  service::admin::FirstAdmin admin{body.admin_username, body.admin_password,
                                   body.admin_real_name.empty() ? body.contact_name : body.admin_real_name};
  // The tenant and its first administrator go to the service in one call.
  if (auto st = tenants_->Create(t, admin); !st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK(core::ToJson(t));
}

void PlatformAdminHandler::GetTenant(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto t = tenants_->GetByID(*id);
  if (!t.ok()) return c.Fail(core::NotFoundOr(t.error()));
  c.OK(core::ToJson(*t));
}

void PlatformAdminHandler::UpdateTenant(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  TenantBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  auto found = tenants_->GetByID(*id);
  if (!found.ok()) return c.Fail(core::NotFoundOr(found.error()));
  // The update starts from the stored tenant, so columns the body does not cover keep their
  // values.
  model::Tenant t = std::move(found).value();
  // An empty field means "leave as it is", so sending just billing_email changes that alone, and a
  // field cannot be blanked this way. The administrator fields of the body are not used here.
  if (!body.tenant_name.empty()) t.tenant_name = body.tenant_name;
  if (!body.contact_name.empty()) t.contact_name = body.contact_name;
  if (!body.contact_mobile.empty()) t.contact_mobile = body.contact_mobile;
  if (!body.billing_email.empty()) t.billing_email = body.billing_email;
  if (auto st = tenants_->Update(t); !st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK(core::ToJson(t));
}

void PlatformAdminHandler::UpdateStatus(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  StatusBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // The tenant is not loaded first: a status update that reports no rows is what tells that the id
  // does not exist.
  if (auto st = tenants_->UpdateStatus(*id, body.status); !st.ok())
    return c.Fail(st.error().IsNoRows() ? errcode::ErrNotFound : errcode::ErrInternal.Wrap(st.error()));
  c.OK();
}

void PlatformAdminHandler::PlatformStats(Context& c) {
  auto s = tenants_->Stats();
  if (!s.ok()) return c.Fail(errcode::ErrInternal.Wrap(s.error()));
  c.OK(core::ToJson(*s));
}

// --- lock-outs ------------------------------------------------------------------------------------

void PlatformAdminHandler::ListLockedUsers(Context& c) {
  // Without a limiter nobody can be locked out, so the answer is an empty array.
  if (!limiter_) return c.OK(core::Json::array());
  auto locked = limiter_->GetLockedUsers();
  if (!locked.ok()) return c.Fail(locked.error());
  c.OK(core::JsonListOrNull<core::Json>(*locked));
}

void PlatformAdminHandler::UnlockUser(Context& c) {
  UnlockBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (body.key.empty()) return c.Fail(errcode::ErrBadRequest);
  // The key is passed on as given. Login guards an administrator under "platform:" plus the
  // username, so the bare username is a different key. Without a limiter there is nothing to
  // unlock and the request succeeds.
  if (limiter_) {
    if (auto unlocked = limiter_->UnlockUser(body.key); !unlocked.ok()) return c.Fail(unlocked.error());
  }
  c.OK();
}

// --- users of a tenant ----------------------------------------------------------------------------

void PlatformAdminHandler::ListTenantUsers(Context& c) {
  auto tenant_id = PathID(c, "id");
  if (!tenant_id.ok()) return c.Fail(tenant_id.error());
  core::PageQuery q;
  // Starts from page 1 with 100 rows, and the query overrides a value just when it is positive.
  q.page = 1;
  q.page_size = 100;
  q.keyword = c.Query("keyword");
  // Zero stands for "not given": an absent page, page=abc, page=0 and page=-3 all keep page 1,
  // while page=4 gives 4.
  if (int p = QueryIntOr(c, "page", 0); p > 0) q.page = p;
  if (int s = QueryIntOr(c, "page_size", 0); s > 0) q.page_size = s;
  auto page = accounts_->ListUsers(*tenant_id, q);
  if (!page.ok()) return c.Fail(errcode::ErrInternal.Wrap(page.error()));
  c.OKWithPage(core::JsonListOrNull<core::Json>(page->items), page->total, q.page, q.page_size);
}

void PlatformAdminHandler::GetTenantUser(Context& c) {
  auto tenant_id = PathID(c, "id");
  if (!tenant_id.ok()) return c.Fail(tenant_id.error());
  auto uid = PathID(c, "uid");
  if (!uid.ok()) return c.Fail(uid.error());
  // The tenant id is part of the lookup, so the user is asked for within the tenant named in the
  // path.
  auto u = accounts_->GetUser(*tenant_id, *uid);
  if (!u.ok()) return c.Fail(core::NotFoundOr(u.error()));
  c.OK(core::ToJson(*u));
}

void PlatformAdminHandler::UpdateTenantUser(Context& c) {
  auto tenant_id = PathID(c, "id");
  if (!tenant_id.ok()) return c.Fail(tenant_id.error());
  auto uid = PathID(c, "uid");
  if (!uid.ok()) return c.Fail(uid.error());
  TenantUserBody body;
  // The raw body is kept because the status check below needs to know which fields were sent.
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(errcode::ErrBadRequest);
  auto found = accounts_->GetUser(*tenant_id, *uid);
  if (!found.ok()) return c.Fail(core::NotFoundOr(found.error()));
  model::User u = std::move(found).value();
  // Empty text fields keep the stored values, as in UpdateTenant.
  if (!body.real_name.empty()) u.real_name = body.real_name;
  if (!body.mobile.empty()) u.mobile = body.mobile;
  if (!body.email.empty()) u.email = body.email;
  // Has to be worked out before u.status is overwritten, since it compares with the stored status.
  // Stored 1 and sent 0 gives true; stored 0 and sent 0, or sent 1, gives false; so does a body
  // without a status, although body.status is then 0.
  const bool disabled = Has(*raw, "status") && body.status != u.status && body.status != 1;
  if (Has(*raw, "status")) u.status = body.status;
  if (auto st = accounts_->UpdateUser(u); !st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  // Sessions are ended after the new status is saved. If ending them fails, the caller gets an
  // internal error, but the user's changes are already stored.
  if (disabled && tenant_auth_) {
    if (auto st = tenant_auth_->EndSessions(*tenant_id, *uid); !st.ok())
      return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  }
  c.OK(core::ToJson(u));
}

void PlatformAdminHandler::ResetTenantUserPassword(Context& c) {
  auto tenant_id = PathID(c, "id");
  if (!tenant_id.ok()) return c.Fail(tenant_id.error());
  auto uid = PathID(c, "uid");
  if (!uid.ok()) return c.Fail(uid.error());
  NewPasswordBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (Chars(body.new_password) < 6) return c.Fail(errcode::ErrBadRequest);
  // The user is fetched just to prove that it exists, so an unknown id is answered before a
  // password is set.
  if (auto user = accounts_->GetUser(*tenant_id, *uid); !user.ok()) {
    return c.Fail(core::NotFoundOr(user.error()));
  }
  if (auto st = accounts_->SetPassword(*tenant_id, *uid, body.new_password); !st.ok())
    return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  // Ending the sessions makes whoever signed in with the old password sign in again. It follows
  // the password change, so a failed change leaves the sessions alone.
  if (tenant_auth_) {
    if (auto st = tenant_auth_->EndSessions(*tenant_id, *uid); !st.ok())
      return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  }
  c.OK();
}

// --- administrators -------------------------------------------------------------------------------

void PlatformAdminHandler::ListAdmins(Context& c) {
  const int page = QueryInt(c, "page", 1);
  const int page_size = QueryInt(c, "page_size", 20);
  auto list = auth_->List(c.Query("keyword"), page, page_size);
  if (!list.ok()) return c.Fail(errcode::ErrInternal.Wrap(list.error()));
  c.OKWithPage(core::JsonListOrNull<core::Json>(list->items), list->total, page, page_size);
}

void PlatformAdminHandler::CreateAdmin(Context& c) {
  AdminBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // The remaining profile fields may be empty. Errors from CreateAdmin go to the caller unchanged.
  if (body.username.empty() || body.password.empty()) return c.Fail(errcode::ErrBadRequest);
  auto a = auth_->CreateAdmin(body.username, body.password, body.real_name, body.mobile, body.email);
  if (!a.ok()) return c.Fail(a.error());
  c.OK(core::ToJson(*a));
}

void PlatformAdminHandler::UpdateAdmin(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AdminBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // Passes all three profile fields as bound, including empty ones; unlike the tenant updates, no
  // stored record is merged in here.
  if (auto st = auth_->UpdateAdminProfile(*id, body.real_name, body.mobile, body.email); !st.ok())
    return c.Fail(st.error());
  c.OK();
}

void PlatformAdminHandler::UpdateAdminStatus(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  StatusBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // The caller's id goes along with the target's, so the service can recognise administrators who
  // act on their own account.
  if (auto st = auth_->UpdateAdminStatus(*id, CallerID(c), body.status); !st.ok()) return c.Fail(st.error());
  c.OK();
}

void PlatformAdminHandler::ResetAdminPassword(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  NewPasswordBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // A missing password is refused before the service is called. The caller's id is not passed on,
  // so the service acts on the target id alone.
  if (body.new_password.empty()) return c.Fail(errcode::ErrBadRequest);
  if (auto st = auth_->ResetAdminPassword(*id, body.new_password); !st.ok()) return c.Fail(st.error());
  c.OK();
}

// --- audit log ------------------------------------------------------------------------------------

void PlatformAdminHandler::ListAuditLogs(Context& c) {
  int64_t tenant_id = 0;
  // The parser may already have stored a negative number, so it is set back: tenant_id=-5 and
  // tenant_id=abc both end as 0, the same as leaving it out.
  if (c.HasQuery("tenant_id") && (!core::ParseInt64(c.Query("tenant_id"), tenant_id) || tenant_id < 0))
    tenant_id = 0;
  core::PageQuery q;
  q.keyword = c.Query("keyword");
  // Unlike the tenant and administrator lists, a page that is not an integer falls back to 1 here,
  // and a page size to 20.
  q.page = QueryIntOr(c, "page", 1);
  q.page_size = QueryIntOr(c, "page_size", 20);
  auto page = audit_->ListAll(tenant_id, q);
  if (!page.ok()) return c.Fail(errcode::ErrInternal.Wrap(page.error()));
  // Audit entries have their own list conversion in the model, used here in place of the general
  // one.
  c.OKWithPage(model::AuditLogListJson(page->items), page->total, q.page, q.page_size);
}

}  // namespace norla::http::handler
