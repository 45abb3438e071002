/*
 * Sets up sign-in, account and system administration routes, and the middleware chains their
 * groups run behind. The chains are only returned here; the caller has to install them on the
 * groups it passes to the two register functions. Sign-in sits in its own group because its
 * callers have no token yet.
 */
#include "http/handler/identity_routes.h"

#include <utility>

#include "core/perm.h"
#include "http/handler/auth_handler.h"
#include "http/handler/bind.h"
#include "http/handler/system_handler.h"
#include "http/middleware/audit.h"
#include "http/middleware/tenant_chain.h"
#include "service/admin/audit_trail.h"
#include "service/auth/service.h"

namespace norla::http::handler {

HandlerChain TenantRouteChain(std::shared_ptr<service::auth::Service> auth, const repo::Repos& repos,
                              const std::string& mode, std::shared_ptr<service::admin::AuditTrail> audit) {
  // Pass a trail to share it with other code; a null one is replaced by a new trail over the same
  // repositories, so AuditLog is not given a null pointer.
  if (!audit) audit = std::make_shared<service::admin::AuditTrail>(repos);
  // The order matters: the token is checked before the tenant scope is set, and the audit step
  // comes after both.
  return {JWTAuth(std::move(auth)), TenantMiddleware(mode), AuditLog(std::move(audit))};
}

HandlerChain SignInRouteChain(const std::string& mode) {
  // The mode is compared exactly, so any other text, including a different letter case, gives an
  // empty chain.
  if (mode == "standalone") return {TenantMiddleware(mode)};
  return {};
}

void RegisterSignInRoutes(RouteGroup& g, std::shared_ptr<service::auth::Service> auth,
                          std::shared_ptr<service::auth::LoginRateLimiter> limiter) {
  // This handler is separate from the one in RegisterIdentityRoutes; the two share login state
  // only through the service and limiter passed to both calls.
  auto h = std::make_shared<AuthHandler>(std::move(auth), std::move(limiter));
  g.POST("/auth/login", Bind(h, &AuthHandler::Login));
  g.POST("/auth/register", Bind(h, &AuthHandler::Register));
  g.POST("/auth/refresh", Bind(h, &AuthHandler::Refresh));
}

void RegisterIdentityRoutes(RouteGroup& g, const repo::Repos& repos,
                            std::shared_ptr<service::auth::Service> auth,
                            std::shared_ptr<service::auth::LoginRateLimiter> limiter) {
  namespace perm = core::perm;
  // auth is copied, not moved, because the system handler on the next line needs it too.
  auto a = std::make_shared<AuthHandler>(auth, std::move(limiter));
  auto s = std::make_shared<SystemHandler>(repos, auth);
  using S = SystemHandler;

  // The profile and password routes carry no permission code, so a role without system rights can
  // still reach them.
  g.GET("/auth/profile", Bind(a, &AuthHandler::Profile));
  g.PUT("/auth/password", Bind(a, &AuthHandler::ChangePassword));
  g.GET("/system/users", Bind(s, &S::ListUsers), perm::SystemUserView);
  g.POST("/system/users", Bind(s, &S::CreateUser), perm::SystemUserManage);
  g.PUT("/system/users/:id", Bind(s, &S::UpdateUser), perm::SystemUserManage);
  g.DELETE("/system/users/:id", Bind(s, &S::DeleteUser), perm::SystemUserManage);
  g.PUT("/system/users/:id/roles", Bind(s, &S::AssignUserRoles), perm::SystemUserManage);
  // Role and permission reads need the manage code as well, unlike the user list, which has a view
  // code of its own.
  g.GET("/system/roles", Bind(s, &S::ListRoles), perm::SystemRoleManage);
  g.POST("/system/roles", Bind(s, &S::CreateRole), perm::SystemRoleManage);
  g.PUT("/system/roles/:id", Bind(s, &S::UpdateRole), perm::SystemRoleManage);
  g.DELETE("/system/roles/:id", Bind(s, &S::DeleteRole), perm::SystemRoleManage);
  g.GET("/system/roles/:id/permissions", Bind(s, &S::GetRolePerms), perm::SystemRoleManage);
  g.PUT("/system/roles/:id/permissions", Bind(s, &S::AssignRolePerms), perm::SystemRoleManage);
  g.GET("/system/permissions", Bind(s, &S::ListPermissions), perm::SystemRoleManage);
  g.GET("/system/audit-logs", Bind(s, &S::ListAuditLogs), perm::SystemAuditView);
}

}  // namespace norla::http::handler
