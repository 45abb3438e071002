#pragma once

// Routes of notifications, API keys and webhooks (tenant group), the signed open read API (/open/v1)
// and the demo tenant (public and platform groups), with what they need built once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::openapi {
class APIKeyService;
class SecretBox;
}  // namespace norla::service::openapi
namespace norla::service::trialtenant {
class Service;
}

namespace norla::http::handler {

struct OpenAPIServices {
  std::shared_ptr<service::openapi::SecretBox> box;
  std::shared_ptr<service::openapi::APIKeyService> keys;
  std::shared_ptr<service::trialtenant::Service> trial;
};

// `key_file`: the sealing key's file; empty uses a key that lives as long as the process (tests).
OpenAPIServices BuildOpenAPIServices(repo::Repos& repos, const std::string& key_file, bool standalone);

// The chain of /open/v1: signature check, then the per-key limit. `cleanups` gets the stops of the
// limiter's sweeper and of the last-use writer. `clock` (which must outlive the chain) judges the
// request's time stamp, the key's expiry and the limiter's minute.
HandlerChain OpenAPIRouteChain(const OpenAPIServices& s, std::vector<std::function<void()>>& cleanups,
                               const core::Clock& clock = core::SystemClock());

// A tenant-chain stage: the demo tenant's published user keeps its password and profile.
HandlerFunc DemoUserGuard(std::shared_ptr<service::trialtenant::Service> trial, std::string demo_username);

// Notifications, API keys and webhooks on the tenant group, in the order of the route table.
void RegisterNotifyAndKeyRoutes(RouteGroup& tenant, repo::Repos& repos, const OpenAPIServices& s);
// The six read routes on the open-API group, each limited to its area of the key's permissions.
void RegisterOpenAPIRoutes(RouteGroup& open_api, const repo::Repos& repos);
// GET /trial/info (public), PUT /trial/tenant and POST /trial/reset (platform).
void RegisterTrialRoutes(RouteGroup& public_api, RouteGroup& platform, const OpenAPIServices& s,
                         const std::string& username, const std::string& password);

}  // namespace norla::http::handler
