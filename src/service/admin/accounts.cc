/*
 * Applies a tenant's account rules in front of the identity stores, which do the reading and
 * writing. Plain lookups and writes pass straight through, while passwords are hashed here first
 * and role changes are checked against the tenant. The object keeps no state beyond shared store
 * pointers, so each call stands alone. Role updates and deletions do not check themselves: the
 * caller runs EditableRole or CheckRoleDeletable first, then UpdateRole or DeleteRole.
 */
#include "service/admin/accounts.h"

#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/password.h"
#include "core/perm.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::service::admin {

Accounts::Accounts(const repo::Repos& repos)
    : users_(repos.user),
      roles_(repos.role),
      permissions_(repos.permission),
      user_roles_(repos.user_role),
      role_perms_(repos.role_perm) {}

core::Result<repo::Paged<model::User>> Accounts::ListUsers(int64_t tenant_id, core::PageQuery& q) {
  return users_->List(tenant_id, q);
}

core::Result<std::vector<model::Role>> Accounts::RolesOfUser(int64_t user_id) {
  return user_roles_->GetRolesByUserID(user_id);
}

core::Result<model::User> Accounts::CreateUser(int64_t tenant_id, const NewUser& req) {
  auto hash = core::HashPassword(req.password, 10);
  if (!hash.ok()) return errcode::ErrInternal.Wrap(hash.error());
  model::User u;
  // The id is drawn before the insert, so the returned user carries it without being read back.
  u.id = core::MustNextID();
  u.tenant_id = tenant_id;
  u.username = req.username;
  u.password = *hash;
  u.status = 1;
  // Optional texts that came empty are stored as NULL, not as an empty string, so "not given" has
  // one form in the database.
  u.real_name = req.real_name.empty() ? core::NullString() : core::NullString(req.real_name);
  u.mobile = req.mobile.empty() ? core::NullString() : core::NullString(req.mobile);
  u.email = req.email.empty() ? core::NullString() : core::NullString(req.email);
  // On success the caller gets the same object that was stored, so its password field holds the
  // hash and never the plain text.
  NORLA_TRY(users_->Create(u));
  return u;
}

core::Result<model::User> Accounts::GetUser(int64_t tenant_id, int64_t id) {
  return users_->GetByID(tenant_id, id);
}

core::Status Accounts::UpdateUser(const model::User& user) { return users_->Update(user); }

core::Status Accounts::DeleteUser(int64_t tenant_id, int64_t id) { return users_->Delete(tenant_id, id); }

core::Status Accounts::SetPassword(int64_t tenant_id, int64_t id, const std::string& plain) {
  auto hash = core::HashPassword(plain, 10);
  if (!hash.ok()) return errcode::ErrInternal.Wrap(hash.error());
  return users_->UpdatePassword(tenant_id, id, *hash);
}

core::Status Accounts::AssignUserRoles(int64_t tenant_id, int64_t user_id,
                                       const std::vector<int64_t>& role_ids) {
  // The lookup is bound to the tenant, so an id belonging to another tenant ends here before any
  // role link is touched.
  if (!users_->GetByID(tenant_id, user_id).ok()) return errcode::ErrUserNotFound;
  return user_roles_->AssignRoles(tenant_id, user_id, role_ids);
}

core::Result<repo::Paged<model::Role>> Accounts::ListRoles(int64_t tenant_id, core::PageQuery& q) {
  return roles_->List(tenant_id, q);
}

core::Status Accounts::CreateRole(const model::Role& role) { return roles_->Create(role); }

core::Result<model::Role> Accounts::EditableRole(int64_t tenant_id, int64_t id) {
  auto role = roles_->GetByID(tenant_id, id);
  if (!role.ok()) return errcode::ErrRoleNotFound;
  if (role->is_system == 1) return errcode::ErrSystemRoleReadOnly;
  return role;
}

core::Status Accounts::UpdateRole(const model::Role& role) { return roles_->Update(role); }

core::Status Accounts::CheckRoleDeletable(int64_t tenant_id, int64_t id) {
  // Only the outcome of EditableRole matters here; the role it loads is dropped.
  NORLA_TRY(EditableRole(tenant_id, id));
  auto holders = user_roles_->CountByRoleID(tenant_id, id);
  if (holders.ok() && *holders > 0) return errcode::ErrRoleInUse;
  return core::Ok();
}

core::Status Accounts::DeleteRole(int64_t tenant_id, int64_t id) { return roles_->Delete(tenant_id, id); }

core::Result<std::vector<model::Permission>> Accounts::RolePerms(int64_t tenant_id, int64_t role_id) {
  if (!roles_->GetByID(tenant_id, role_id).ok()) return errcode::ErrRoleNotFound;
  return role_perms_->GetPermsByRoleID(role_id);
}

core::Status Accounts::AssignRolePerms(int64_t tenant_id, int64_t role_id,
                                       const std::vector<int64_t>& perm_ids) {
  // An empty list needs no catalogue lookup: it goes on to the role check and leaves the role
  // without permissions.
  if (!perm_ids.empty()) {
    NORLA_ASSIGN_OR_RETURN(std::vector<model::Permission> perms, permissions_->GetByIDs(perm_ids));
    for (const auto& p : perms) {
      // The first platform-only permission refuses the whole request. Nothing has been written
      // yet, so with one such id among five the role keeps its former set.
      if (core::perm::IsPlatformOnly(p.perm_code))
        return core::Error::New(errcode::ErrForbidden.code(),
                                "权限 " + p.perm_code + " 为平台级，租户角色不可分配");
    }
  }
  if (!roles_->GetByID(tenant_id, role_id).ok()) return errcode::ErrRoleNotFound;
  return role_perms_->AssignPerms(tenant_id, role_id, perm_ids);
}

core::Result<std::vector<model::Permission>> Accounts::TenantPermissions() {
  NORLA_ASSIGN_OR_RETURN(std::vector<model::Permission> all, permissions_->GetAll());
  std::vector<model::Permission> shown;
  // The loop takes non-const references because the kept entries are moved out of the catalogue
  // copy.
  for (auto& p : all)
    if (!core::perm::IsPlatformOnly(p.perm_code)) shown.push_back(std::move(p));
  return shown;
}

}  // namespace norla::service::admin
