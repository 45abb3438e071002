#pragma once

#include <memory>
#include <string>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::auth {
class Service;
class LoginRateLimiter;
}  // namespace norla::service::auth
namespace norla::service::admin {
class AuditTrail;
}  // namespace norla::service::admin

namespace norla::http::handler {

// The chain of the tenant group: token check, tenant scope, audit step (the permission gate follows
// per route, from PermissionGate(auth) installed on the router). Without a trail, one of its own
// writes the audit rows.
HandlerChain TenantRouteChain(std::shared_ptr<service::auth::Service> auth, const repo::Repos& repos,
                              const std::string& mode,
                              std::shared_ptr<service::admin::AuditTrail> audit = nullptr);
// The chain of the sign-in group: the tenant scope in standalone mode, nothing otherwise.
HandlerChain SignInRouteChain(const std::string& mode);

// POST /auth/login, /auth/register and /auth/refresh on the sign-in group.
void RegisterSignInRoutes(RouteGroup& signin, std::shared_ptr<service::auth::Service> auth,
                          std::shared_ptr<service::auth::LoginRateLimiter> limiter);

// The signed-in user's profile and password, and the users, roles, permissions and audit-log routes,
// on the tenant group with their permission codes.
void RegisterIdentityRoutes(RouteGroup& tenant, const repo::Repos& repos,
                            std::shared_ptr<service::auth::Service> auth,
                            std::shared_ptr<service::auth::LoginRateLimiter> limiter);

}  // namespace norla::http::handler
