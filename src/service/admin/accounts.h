#pragma once

// A tenant's users, roles and role permissions as its own administrators and the platform console edit
// them. Errors of the stores come back unchanged unless a method says otherwise; the callers end a
// user's sessions and clear the permission caches after the writes that need it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/identity.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class UserRepo;
class RoleRepo;
class PermissionRepo;
class UserRoleRepo;
class RolePermRepo;
}  // namespace norla::repo

namespace norla::service::admin {

// A user a tenant's administrator adds; optional texts empty when not given.
struct NewUser {
  std::string username;
  std::string password;  // plain; hashed inside CreateUser
  std::string real_name;
  std::string mobile;
  std::string email;
};

class Accounts {
 public:
  explicit Accounts(const repo::Repos& repos);

  // ---- users
  // Keyword over username, real_name and mobile; newest first. The page query is normalised in place.
  core::Result<repo::Paged<model::User>> ListUsers(int64_t tenant_id, core::PageQuery& q);
  core::Result<std::vector<model::Role>> RolesOfUser(int64_t user_id);
  // The stored user: a new id, active, the password hashed (a hashing failure is ErrInternal).
  core::Result<model::User> CreateUser(int64_t tenant_id, const NewUser& req);
  core::Result<model::User> GetUser(int64_t tenant_id, int64_t id);
  // Profile fields and status.
  core::Status UpdateUser(const model::User& user);
  core::Status DeleteUser(int64_t tenant_id, int64_t id);
  // Hashes and stores a new password; a hashing failure is ErrInternal.
  core::Status SetPassword(int64_t tenant_id, int64_t id, const std::string& plain);
  // Replaces the user's roles; a user the tenant does not have is ErrUserNotFound.
  core::Status AssignUserRoles(int64_t tenant_id, int64_t user_id, const std::vector<int64_t>& role_ids);

  // ---- roles
  core::Result<repo::Paged<model::Role>> ListRoles(int64_t tenant_id, core::PageQuery& q);
  core::Status CreateRole(const model::Role& role);
  // A role its tenant may change: unknown is ErrRoleNotFound, a built-in one ErrSystemRoleReadOnly.
  core::Result<model::Role> EditableRole(int64_t tenant_id, int64_t id);
  core::Status UpdateRole(const model::Role& role);
  // EditableRole's refusals, then ErrRoleInUse while a user holds the role (a failing count lets it pass).
  core::Status CheckRoleDeletable(int64_t tenant_id, int64_t id);
  // The role with its permission links, in one transaction of the store.
  core::Status DeleteRole(int64_t tenant_id, int64_t id);

  // ---- permissions
  // The role's permissions; an unknown role is ErrRoleNotFound.
  core::Result<std::vector<model::Permission>> RolePerms(int64_t tenant_id, int64_t role_id);
  // Replaces the role's permissions. A platform-only permission among them is refused (ErrForbidden's
  // code, naming it), then an unknown role is ErrRoleNotFound.
  core::Status AssignRolePerms(int64_t tenant_id, int64_t role_id, const std::vector<int64_t>& perm_ids);
  // The catalogue without the platform-only permissions.
  core::Result<std::vector<model::Permission>> TenantPermissions();

 private:
  std::shared_ptr<repo::UserRepo> users_;
  std::shared_ptr<repo::RoleRepo> roles_;
  std::shared_ptr<repo::PermissionRepo> permissions_;
  std::shared_ptr<repo::UserRoleRepo> user_roles_;
  std::shared_ptr<repo::RolePermRepo> role_perms_;
};

}  // namespace norla::service::admin
