#include "http/handler/system_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/logger.h"
#include "core/password.h"
#include "core/perm.h"
#include "http/handler/auth_handler.h"
#include "http/handler/masterdata_bind.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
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
};
NORLA_FIELDS(CreateUserBody, username, password, real_name, mobile, email)

struct UpdateUserBody {
  std::string real_name;
  std::string mobile;
  std::string email;
  int status = 0;
  static constexpr std::string_view kTable = "sys_user";
};
NORLA_FIELDS(UpdateUserBody, real_name, mobile, email, status)

struct RoleBody {
  std::string role_name;
  std::string role_code;
  std::string data_scope;
  std::string remark;
  static constexpr std::string_view kTable = "sys_role";
};
NORLA_FIELDS(RoleBody, role_name, role_code, data_scope, remark)

// A required list of identifiers as decimal texts: a missing or null list, or an entry that does not
// read as a decimal 64-bit integer, is refused; an empty list passes.
core::Result<std::vector<int64_t>> IDList(const Context& c, const char* key) {
  auto parsed = core::ParseJson(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return errcode::ErrBadRequest;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_array()) return errcode::ErrBadRequest;
  std::vector<int64_t> ids;
  for (const auto& e : *it) {
    int64_t id = 0;
    if (!e.is_string() || !core::ParseInt64(e.get_ref<const std::string&>(), id))
      return errcode::ErrBadRequest;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// ---- users --------------------------------------------------------------------------------------------

void SystemHandler::ListUsers(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.user->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  core::Json items = core::Json::array();
  for (const auto& u : page->items) {
    core::Json roles = core::Json::array();
    if (auto rs = repos_.user_role->GetRolesByUserID(u.id); rs.ok()) {
      for (const auto& r : *rs) {
        roles.push_back(
            {{"id", std::to_string(r.id)}, {"role_name", r.role_name}, {"role_code", r.role_code}});
      }
    }
    core::Json dto = core::Json::object();
    dto["id"] = std::to_string(u.id);
    dto["username"] = u.username;
    dto["real_name"] = u.real_name.str();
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
  if (body.username.empty() || CharCount(body.password) < 6) {
    return c.Fail(errcode::ErrBadRequest);
  }
  auto hash = core::HashPassword(body.password, 10);
  if (!hash.ok()) return c.Fail(errcode::ErrInternal.Wrap(hash.error()));
  model::User u;
  u.id = core::MustNextID();
  u.tenant_id = c.TenantID();
  u.username = body.username;
  u.password = *hash;
  u.status = 1;
  u.real_name = NullIfEmpty(body.real_name);
  u.mobile = NullIfEmpty(body.mobile);
  u.email = NullIfEmpty(body.email);
  if (auto st = repos_.user->Create(u); !st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(u));
}

void SystemHandler::UpdateUser(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto user = repos_.user->GetByID(c.TenantID(), *id);
  if (!user.ok()) return c.Fail(errcode::ErrUserNotFound);
  UpdateUserBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(errcode::ErrBadRequest);
  model::User u = std::move(user).value();
  u.real_name = NullIfEmpty(body.real_name);
  u.mobile = NullIfEmpty(body.mobile);
  u.email = NullIfEmpty(body.email);
  if (Has(*raw, "status")) u.status = body.status;
  if (auto st = repos_.user->Update(u); !st.ok()) return c.Fail(st.error());
  // A disabled user's tokens stop working now, not when they run out.
  if (u.status != 1) {
    if (auto st = auth_->EndSessions(u.tenant_id, u.id); !st.ok()) return c.Fail(st.error());
  }
  c.OK(core::ToJson(u));
}

void SystemHandler::DeleteUser(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  if (auto st = repos_.user->Delete(c.TenantID(), *id); !st.ok()) return c.Fail(st.error());
  auth_->ForgetUser(*id);
  OKMessage(c, "删除成功");
}

void SystemHandler::AssignUserRoles(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto role_ids = IDList(c, "role_ids");
  if (!role_ids.ok()) return c.Fail(role_ids.error());
  const int64_t tenant = c.TenantID();
  if (!repos_.user->GetByID(tenant, *id).ok()) return c.Fail(errcode::ErrUserNotFound);
  if (auto st = repos_.user_role->AssignRoles(tenant, *id, *role_ids); !st.ok()) return c.Fail(st.error());
  auth_->InvalidatePermCache(*id);
  OKMessage(c, "角色分配成功");
}

// ---- roles --------------------------------------------------------------------------------------------

void SystemHandler::ListRoles(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.role->List(c.TenantID(), q);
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
  r.id = core::MustNextID();
  r.tenant_id = c.TenantID();
  r.role_name = body.role_name;
  r.role_code = body.role_code;
  r.data_scope = body.data_scope.empty() ? "SELF" : body.data_scope;
  r.remark = NullIfEmpty(body.remark);
  r.is_system = 0;
  if (auto st = repos_.role->Create(r); !st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(r));
}

void SystemHandler::UpdateRole(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto role = repos_.role->GetByID(c.TenantID(), *id);
  if (!role.ok()) return c.Fail(errcode::ErrRoleNotFound);
  if (role->is_system == 1) return c.Fail(errcode::ErrSystemRoleReadOnly);
  RoleBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  model::Role r = std::move(role).value();
  if (!body.role_name.empty()) r.role_name = body.role_name;
  if (!body.data_scope.empty()) r.data_scope = body.data_scope;
  r.remark = NullIfEmpty(body.remark);
  if (auto st = repos_.role->Update(r); !st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(r));
}

void SystemHandler::DeleteRole(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto role = repos_.role->GetByID(tenant, *id);
  if (!role.ok()) return c.Fail(errcode::ErrRoleNotFound);
  if (role->is_system == 1) return c.Fail(errcode::ErrSystemRoleReadOnly);
  auto holders = repos_.user_role->CountByRoleID(tenant, *id);
  if (holders.ok() && *holders > 0) return c.Fail(errcode::ErrRoleInUse);
  auth_->InvalidatePermCacheByRole(tenant, *id);
  // The permission links and the role go together in one transaction of the store.
  if (auto st = repos_.role->Delete(tenant, *id); !st.ok()) return c.Fail(st.error());
  OKMessage(c, "删除成功");
}

void SystemHandler::GetRolePerms(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  if (!repos_.role->GetByID(c.TenantID(), *id).ok()) return c.Fail(errcode::ErrRoleNotFound);
  auto perms = repos_.role_perm->GetPermsByRoleID(*id);
  if (!perms.ok()) return c.Fail(perms.error());
  core::Json ids = core::Json::array();
  for (const auto& p : *perms) ids.push_back(std::to_string(p.id));
  c.OK(core::Json{{"perm_ids", std::move(ids)}});
}

void SystemHandler::AssignRolePerms(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto perm_ids = IDList(c, "perm_ids");
  if (!perm_ids.ok()) return c.Fail(perm_ids.error());
  if (!perm_ids->empty()) {
    auto perms = repos_.permission->GetByIDs(*perm_ids);
    if (!perms.ok()) return c.Fail(perms.error());
    for (const auto& p : *perms) {
      if (core::perm::IsPlatformOnly(p.perm_code)) {
        return c.Fail(core::Error::New(errcode::ErrForbidden.code(), "权限 " + p.perm_code + " 为平台级，租户角色不可分配"));
      }
    }
  }
  const int64_t tenant = c.TenantID();
  if (!repos_.role->GetByID(tenant, *id).ok()) return c.Fail(errcode::ErrRoleNotFound);
  if (auto st = repos_.role_perm->AssignPerms(tenant, *id, *perm_ids); !st.ok()) return c.Fail(st.error());
  auth_->InvalidatePermCacheByRole(tenant, *id);
  OKMessage(c, "权限分配成功");
}

void SystemHandler::ListPermissions(Context& c) {
  auto all = repos_.permission->GetAll();
  if (!all.ok()) return c.Fail(all.error());
  std::vector<model::Permission> shown;
  for (auto& p : *all)
    if (!core::perm::IsPlatformOnly(p.perm_code)) shown.push_back(std::move(p));
  c.OK(core::JsonList(shown));
}

// ---- audit log ----------------------------------------------------------------------------------------

void SystemHandler::ListAuditLogs(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.audit_log->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(model::AuditLogListJson(page->items), page->total, q.page, q.page_size);
}

}  // namespace norla::http::handler
