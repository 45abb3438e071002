/*
 * Serves a tenant's administration of users, roles, permissions and its audit log. Each handler
 * reads the path id and body, calls the accounts or audit service, and then, where access may have
 * changed, tells the auth service to drop what it holds for the user or role. Those auth calls
 * matter because sessions and cached permissions would otherwise outlive the stored change.
 * Updates load the stored record first and lay the request's fields over it.
 */
#include "http/handler/system_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "http/handler/auth_handler.h"
#include "http/handler/masterdata_bind.h"
#include "http/request_schema.h"
#include "service/admin/accounts.h"
#include "service/admin/audit_trail.h"
#include "service/auth/service.h"

namespace norla::http::handler {
namespace {

struct CreateUserBody {
  std::string username;
  std::string password;
  std::string real_name;
  std::string mobile;
  std::string email;
  static constexpr std::string_view kTable = "sys_user";
  static constexpr core::FieldRule kFieldRules[] = {core::Password("password")};
};
NORLA_FIELDS(CreateUserBody, username, password, real_name, mobile, email)

struct UpdateUserBody {
  // Username and password are not among the fields, so an update cannot change either.
  std::string real_name;
  std::string mobile;
  std::string email;
  int status = 0;
  static constexpr std::string_view kTable = "sys_user";
};
NORLA_FIELDS(UpdateUserBody, real_name, mobile, email, status)

struct RoleBody {
  // Shared by create and update. An update ignores role_code, so a role keeps the code it was
  // created with.
  std::string role_name;
  std::string role_code;
  std::string data_scope;
  std::string remark;
  static constexpr std::string_view kTable = "sys_role";
};
NORLA_FIELDS(RoleBody, role_name, role_code, data_scope, remark)

// The lists of identifiers the assignments read by hand (IDList), declared for the API description as a
// binder's record is.
struct UserRolesFields {
  std::vector<int64_t> role_ids;
};
NORLA_FIELDS(UserRolesFields, role_ids)
struct RolePermsFields {
  std::vector<int64_t> perm_ids;
};
NORLA_FIELDS(RolePermsFields, perm_ids)

// A required list of identifiers as decimal texts: a missing or null list, or an entry that does not
// read as a decimal 64-bit integer, is refused; an empty list passes.
template <class Fields>
core::Result<std::vector<int64_t>> IDList(const Context& c, const char* key) {
  // The template argument serves only this call; the values themselves are read from the raw body
  // under key.
  NoteBound<Fields>();
  auto parsed = core::ParseJson(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return errcode::ErrBadRequest;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_array()) return errcode::ErrBadRequest;
  std::vector<int64_t> ids;
  for (const auto& e : *it) {
    int64_t id = 0;
    // Only text is taken: "12" is accepted and the number 12 is refused. One bad entry refuses the
    // whole list, so an assignment is never made from part of it.
    if (!e.is_string() || !core::ParseInt64(e.get_ref<const std::string&>(), id))
      return errcode::ErrBadRequest;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// The accounts and audit services are built here, while auth is handed in, so ending sessions and
// dropping cached permissions act on the caller's own instance.
SystemHandler::SystemHandler(const repo::Repos& repos, std::shared_ptr<service::auth::Service> auth)
    : accounts_(std::make_shared<service::admin::Accounts>(repos)),
      audit_(std::make_shared<service::admin::AuditTrail>(repos)),
      auth_(std::move(auth)) {}

// ---- users --------------------------------------------------------------------------------------------

void SystemHandler::ListUsers(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = accounts_->ListUsers(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  core::Json items = core::Json::array();
  for (const auto& u : page->items) {
    core::Json roles = core::Json::array();
    // Roles are looked up once per listed user. If a lookup fails, that user is shown with an
    // empty role list and the page is still returned.
    if (auto rs = accounts_->RolesOfUser(u.id); rs.ok()) {
      for (const auto& r : *rs) {
        roles.push_back(
            {{"id", std::to_string(r.id)}, {"role_name", r.role_name}, {"role_code", r.role_code}});
      }
    }
    core::Json dto = core::Json::object();
    dto["id"] = std::to_string(u.id);
    dto["username"] = u.username;
    dto["real_name"] = u.real_name.str();
    // The stored mobile is sent under the name phone, although create and update read it as
    // mobile.
    dto["phone"] = u.mobile.str();
    dto["email"] = u.email.str();
    dto["status"] = u.status;
    dto["last_login"] = u.last_login.str();
    dto["created_at"] = u.created_at;
    dto["roles"] = std::move(roles);
    items.push_back(std::move(dto));
  }
  c.OKWithPage(std::move(items), page->total, q.page, q.page_size);
}

void SystemHandler::CreateUser(Context& c) {
  CreateUserBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  // Checked before the service is called: a username is required, and a password counted at 5
  // characters is refused while one of 6 passes.
  if (body.username.empty() || CharCount(body.password) < 6) {
    return c.Fail(errcode::ErrBadRequest);
  }
  auto u = accounts_->CreateUser(c.TenantID(),
                                 {body.username, body.password, body.real_name, body.mobile, body.email});
  if (!u.ok()) return c.Fail(u.error());
  c.OK(core::ToJson(*u));
}

void SystemHandler::UpdateUser(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  // Loaded within the caller's tenant before the body is read, so fields the request does not
  // cover keep their stored values. Whatever the lookup error, the answer is that the user was not
  // found.
  auto user = accounts_->GetUser(c.TenantID(), *id);
  if (!user.ok()) return c.Fail(errcode::ErrUserNotFound);
  UpdateUserBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(errcode::ErrBadRequest);
  model::User u = std::move(user).value();
  // These three are overwritten on each update, so an omitted or empty field is cleared to null.
  // Callers must send the values they want kept.
  u.real_name = NullIfEmpty(body.real_name);
  u.mobile = NullIfEmpty(body.mobile);
  u.email = NullIfEmpty(body.email);
  // Applied only when the body really holds the key. An omitted status would otherwise read as the
  // default 0, which is not 1 and would end the user's sessions below.
  if (Has(*raw, "status")) u.status = body.status;
  if (auto st = accounts_->UpdateUser(u); !st.ok()) return c.Fail(st.error());
  // A disabled user's tokens stop working now, not when they run out.
  if (u.status != 1) {
    // The test looks at the resulting status, not at a change, so editing a user who is already
    // disabled ends their sessions again.
    if (auto st = auth_->EndSessions(u.tenant_id, u.id); !st.ok()) return c.Fail(st.error());
  }
  c.OK(core::ToJson(u));
}

void SystemHandler::DeleteUser(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  if (auto st = accounts_->DeleteUser(c.TenantID(), *id); !st.ok()) return c.Fail(st.error());
  // Reached only once the deletion has succeeded; a refused one leaves the auth state alone.
  auth_->ForgetUser(*id);
  OKMessage(c, "删除成功");
}

void SystemHandler::AssignUserRoles(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto role_ids = IDList<UserRolesFields>(c, "role_ids");
  if (!role_ids.ok()) return c.Fail(role_ids.error());
  if (auto st = accounts_->AssignUserRoles(c.TenantID(), *id, *role_ids); !st.ok()) return c.Fail(st.error());
  // Runs after the new roles are stored, so permissions loaded from here on come from the new
  // assignment.
  auth_->InvalidatePermCache(*id);
  OKMessage(c, "角色分配成功");
}

// ---- roles --------------------------------------------------------------------------------------------

void SystemHandler::ListRoles(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = accounts_->ListRoles(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void SystemHandler::CreateRole(Context& c) {
  RoleBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (body.role_name.empty() || body.role_code.empty()) {
    return c.Fail(errcode::ErrBadRequest);
  }
  model::Role r;
  // The identifier is assigned here, before the store call, so the reply can be made from the same
  // record.
  r.id = core::MustNextID();
  r.tenant_id = c.TenantID();
  r.role_name = body.role_name;
  r.role_code = body.role_code;
  // A role created without a data scope gets "SELF".
  r.data_scope = body.data_scope.empty() ? "SELF" : body.data_scope;
  r.remark = NullIfEmpty(body.remark);
  // Set here and not read from the body, so a caller cannot create a system role through this
  // route.
  r.is_system = 0;
  if (auto st = accounts_->CreateRole(r); !st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(r));
}

void SystemHandler::UpdateRole(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  // The service decides whether the role may be edited, and its error is returned before the body
  // is looked at.
  auto role = accounts_->EditableRole(c.TenantID(), *id);
  if (!role.ok()) return c.Fail(role.error());
  RoleBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  model::Role r = std::move(role).value();
  // An empty name or scope keeps the stored one, since neither may be blanked. The remark differs:
  // it is replaced each time, so leaving it out clears it.
  if (!body.role_name.empty()) r.role_name = body.role_name;
  if (!body.data_scope.empty()) r.data_scope = body.data_scope;
  r.remark = NullIfEmpty(body.remark);
  if (auto st = accounts_->UpdateRole(r); !st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(r));
}

void SystemHandler::DeleteRole(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  // Checked first, so a role that may not be deleted is refused before any cached permissions are
  // dropped.
  if (auto st = accounts_->CheckRoleDeletable(tenant, *id); !st.ok()) return c.Fail(st.error());
  auth_->InvalidatePermCacheByRole(tenant, *id);
  if (auto st = accounts_->DeleteRole(tenant, *id); !st.ok()) return c.Fail(st.error());
  OKMessage(c, "删除成功");
}

void SystemHandler::GetRolePerms(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto perms = accounts_->RolePerms(c.TenantID(), *id);
  if (!perms.ok()) return c.Fail(perms.error());
  core::Json ids = core::Json::array();
  // Sent as texts, the form AssignRolePerms requires, so a client can edit this list and post it
  // back.
  for (const auto& p : *perms) ids.push_back(std::to_string(p.id));
  c.OK(core::Json{{"perm_ids", std::move(ids)}});
}

void SystemHandler::AssignRolePerms(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto perm_ids = IDList<RolePermsFields>(c, "perm_ids");
  if (!perm_ids.ok()) return c.Fail(perm_ids.error());
  const int64_t tenant = c.TenantID();
  if (auto st = accounts_->AssignRolePerms(tenant, *id, *perm_ids); !st.ok()) return c.Fail(st.error());
  // Users get these permissions through the role, so the cache is cleared by tenant and role
  // instead of for one user.
  auth_->InvalidatePermCacheByRole(tenant, *id);
  OKMessage(c, "权限分配成功");
}

void SystemHandler::ListPermissions(Context& c) {
  // Takes no tenant id, unlike the user, role and audit lists.
  auto shown = accounts_->TenantPermissions();
  if (!shown.ok()) return c.Fail(shown.error());
  c.OK(core::JsonList(*shown));
}

// ---- audit log ----------------------------------------------------------------------------------------

void SystemHandler::ListAuditLogs(Context& c) {
  // The tenant comes from the context and the query supplies only the paging object, which is also
  // used to report the page and size.
  core::PageQuery q = c.PageQuery();
  auto page = audit_->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(model::AuditLogListJson(page->items), page->total, q.page, q.page_size);
}

}  // namespace norla::http::handler
