#pragma once

// The platform console's routes: the two sign-in routes without a token, every other route behind the
// platform chain (token check and audit step). No platform route checks a permission code.

#include <functional>
#include <memory>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}
namespace norla::service::auth {
class Service;
class LoginRateLimiter;
}  // namespace norla::service::auth
namespace norla::service::platformauth {
class Service;
}

namespace norla::http::handler {

// The platform authentication service over the configuration of the tenant service (token secret and
// lifetimes, the seeded administrator's settings).
std::shared_ptr<service::platformauth::Service> BuildPlatformAuth(const service::auth::Service& auth,
                                                                  const repo::Repos& repos);

// `signin` is a group under /api/v1/platform without a chain, `platform` the same prefix behind
// PlatformRouteChain. Tenants the console creates get their roles, default data and first
// administrator through the tenant service's seeding.
void RegisterPlatformRoutes(RouteGroup& signin, RouteGroup& platform, const repo::Repos& repos,
                            std::shared_ptr<service::auth::Service> auth,
                            std::shared_ptr<service::platformauth::Service> platform_auth,
                            std::shared_ptr<service::auth::LoginRateLimiter> limiter);

}  // namespace norla::http::handler
