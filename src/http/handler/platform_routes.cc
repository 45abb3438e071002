/*
 * Puts the platform console together. One function builds the console's sign-in service from the
 * tenant service's configuration and clock; the other creates the console's own services over the
 * shared repositories, wraps them all in one handler object and binds its methods to paths in two
 * route groups. The tenant authentication service is shared rather than copied: the status hook,
 * the provisioner and the handler each get a pointer to it, so a change made in the console
 * reaches the same status cache that tenant requests use.
 */
#include "http/handler/platform_routes.h"

#include <utility>

#include "http/handler/bind.h"
#include "http/handler/platform_handler.h"
#include "service/admin/accounts.h"
#include "service/admin/audit_trail.h"
#include "service/admin/provision.h"
#include "service/admin/tenant_admin.h"
#include "service/auth/service.h"
#include "service/platformauth/service.h"

namespace norla::http::handler {

namespace {

using H = PlatformAdminHandler;

}  // namespace

// Token settings and clock both come from the tenant service, so the two services read the same
// time source. The seed settings are taken over one by one: if just the username is configured,
// the password stays as SeedAdmin initialises it, and the other way round.
std::shared_ptr<service::platformauth::Service> BuildPlatformAuth(const service::auth::Service& auth,
                                                                  const repo::Repos& repos) {
  service::platformauth::SeedAdmin seed;
  // A configuration built in code (tests) leaves the settings empty: the defaults hold then.
  if (!auth.config().seed.platform_admin_username.empty())
    seed.username = auth.config().seed.platform_admin_username;
  if (!auth.config().seed.platform_admin_password.empty())
    seed.password = auth.config().seed.platform_admin_password;
  return std::make_shared<service::platformauth::Service>(auth.config().jwt, repos, std::move(seed),
                                                          auth.clock());
}

void RegisterPlatformRoutes(RouteGroup& signin, RouteGroup& g, const repo::Repos& repos,
                            std::shared_ptr<service::auth::Service> auth,
                            std::shared_ptr<service::platformauth::Service> platform_auth,
                            std::shared_ptr<service::auth::LoginRateLimiter> limiter) {
  auto tenants = std::make_shared<service::admin::TenantAdminService>(repos);
  // A status change applies to the tenant's next request, not after the status cache runs out.
  tenants->SetStatusChangedHook([auth](int64_t tenant_id) { auth->InvalidateTenantStatusCache(tenant_id); });
  // The hook and the provisioner have to be set before the handler is built: std::move below
  // leaves the local pointer null.
  tenants->SetProvisioner(service::admin::ProvisionTenant(auth));
  // Bind gets this one object for every route. `auth` is passed by copy, because the hook above
  // keeps its own reference for as long as the tenant service holds the hook.
  auto h = std::make_shared<H>(std::move(platform_auth), std::move(tenants), std::move(limiter),
                               std::make_shared<service::admin::Accounts>(repos),
                               std::make_shared<service::admin::AuditTrail>(repos), auth);

  // In the order of the route table.
  signin.POST("/auth/login", Bind(h, &H::Login));
  // Refresh is on the group without a chain, so a client with no valid token at hand can still
  // reach it.
  signin.POST("/auth/refresh", Bind(h, &H::Refresh));
  g.GET("/auth/me", Bind(h, &H::Me));
  g.PUT("/auth/password", Bind(h, &H::ChangePassword));
  g.GET("/tenants", Bind(h, &H::ListTenants));
  g.POST("/tenants", Bind(h, &H::CreateTenant));
  g.GET("/tenants/:id", Bind(h, &H::GetTenant));
  g.PUT("/tenants/:id", Bind(h, &H::UpdateTenant));
  g.PUT("/tenants/:id/status", Bind(h, &H::UpdateStatus));
  g.GET("/stats", Bind(h, &H::PlatformStats));
  g.GET("/tenants/:id/users", Bind(h, &H::ListTenantUsers));
  g.GET("/tenants/:id/users/:uid", Bind(h, &H::GetTenantUser));
  g.PUT("/tenants/:id/users/:uid", Bind(h, &H::UpdateTenantUser));
  g.PUT("/tenants/:id/users/:uid/password", Bind(h, &H::ResetTenantUserPassword));
  g.GET("/locked-users", Bind(h, &H::ListLockedUsers));
  g.POST("/unlock-user", Bind(h, &H::UnlockUser));
  g.GET("/audit-logs", Bind(h, &H::ListAuditLogs));
  g.GET("/admins", Bind(h, &H::ListAdmins));
  g.POST("/admins", Bind(h, &H::CreateAdmin));
  g.PUT("/admins/:id", Bind(h, &H::UpdateAdmin));
  g.PUT("/admins/:id/status", Bind(h, &H::UpdateAdminStatus));
  g.PUT("/admins/:id/password", Bind(h, &H::ResetAdminPassword));
}

}  // namespace norla::http::handler
