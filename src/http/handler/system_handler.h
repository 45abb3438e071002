#pragma once

#include <memory>

#include "http/context.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::auth {
class Service;
}
namespace norla::service::admin {
class Accounts;
class AuditTrail;
}  // namespace norla::service::admin

namespace norla::http::handler {

// A tenant's own administration of its users, roles and role permissions, the permission catalogue
// and the tenant's audit log.
class SystemHandler {
 public:
  SystemHandler(const repo::Repos& repos, std::shared_ptr<service::auth::Service> auth);

  void ListUsers(Context& c);
  void CreateUser(Context& c);
  void UpdateUser(Context& c);
  void DeleteUser(Context& c);
  void AssignUserRoles(Context& c);
  void ListRoles(Context& c);
  void CreateRole(Context& c);
  void UpdateRole(Context& c);
  void DeleteRole(Context& c);
  void GetRolePerms(Context& c);
  void AssignRolePerms(Context& c);
  void ListPermissions(Context& c);
  void ListAuditLogs(Context& c);

 private:
  std::shared_ptr<service::admin::Accounts> accounts_;
  std::shared_ptr<service::admin::AuditTrail> audit_;
  std::shared_ptr<service::auth::Service> auth_;
};

}  // namespace norla::http::handler
