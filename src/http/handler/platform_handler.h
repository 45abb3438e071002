#pragma once

// The platform console: administrators' sign-in and own account, tenants, their users, the login
// lock-outs, the other administrators and the audit log of every tenant. The platform chain
// (http/middleware/platform_auth.h) has put the caller's id under "platform_admin_id".

#include <memory>
#include <utility>

#include "http/context.h"

namespace norla::service::platformauth {
class Service;
}
namespace norla::service::admin {
class TenantAdminService;
class Accounts;
class AuditTrail;
}  // namespace norla::service::admin
namespace norla::service::auth {
class LoginRateLimiter;
class Service;
}

namespace norla::http::handler {

class PlatformAdminHandler {
 public:
  // The limiter may be null: then no lock-out applies and the lock list is empty.
  PlatformAdminHandler(std::shared_ptr<service::platformauth::Service> auth,
                       std::shared_ptr<service::admin::TenantAdminService> tenants,
                       std::shared_ptr<service::auth::LoginRateLimiter> limiter,
                       std::shared_ptr<service::admin::Accounts> accounts,
                       std::shared_ptr<service::admin::AuditTrail> audit,
                       std::shared_ptr<service::auth::Service> tenant_auth = nullptr)
      : auth_(std::move(auth)),
        tenants_(std::move(tenants)),
        limiter_(std::move(limiter)),
        accounts_(std::move(accounts)),
        audit_(std::move(audit)),
        tenant_auth_(std::move(tenant_auth)) {}

  void Login(Context& c);
  void Refresh(Context& c);
  void Me(Context& c);
  void ChangePassword(Context& c);
  void ListTenants(Context& c);
  void CreateTenant(Context& c);
  void GetTenant(Context& c);
  void UpdateTenant(Context& c);
  void UpdateStatus(Context& c);
  void PlatformStats(Context& c);

  void ListLockedUsers(Context& c);
  void UnlockUser(Context& c);
  void ListTenantUsers(Context& c);
  void GetTenantUser(Context& c);
  void UpdateTenantUser(Context& c);
  void ResetTenantUserPassword(Context& c);
  void ListAdmins(Context& c);
  void CreateAdmin(Context& c);
  void UpdateAdmin(Context& c);
  void UpdateAdminStatus(Context& c);
  void ResetAdminPassword(Context& c);
  void ListAuditLogs(Context& c);

 private:
  std::shared_ptr<service::platformauth::Service> auth_;
  std::shared_ptr<service::admin::TenantAdminService> tenants_;
  std::shared_ptr<service::auth::LoginRateLimiter> limiter_;
  std::shared_ptr<service::admin::Accounts> accounts_;
  std::shared_ptr<service::admin::AuditTrail> audit_;
  // Ends a tenant user's sessions after the console disables the user or resets its password.
  std::shared_ptr<service::auth::Service> tenant_auth_;
};

}  // namespace norla::http::handler
