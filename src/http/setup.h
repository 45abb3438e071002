#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "http/middleware/request_id.h"
#include "http/router.h"

namespace norla::repo {
struct Repos;
}
namespace norla::service::auth {
class Service;
}

namespace norla::http {

// What the HTTP assembly reads of the configuration (app.mode, app.allowed_origins, app.upload_dir).
struct ServerOptions {
  std::string mode = "standalone";
  std::vector<std::string> allowed_origins;
  std::string upload_dir;
  // app.audit_outbox_dir; empty: an audit row the database refuses is only logged (tests).
  std::string audit_outbox_dir;
  // app.public_base_url: the base of absolute download links (empty: the request's own).
  std::string public_base_url;
  // The desktop's built-in cloud server, asked by the update check first (empty: none).
  std::string update_upstream;
  // Source of request identifiers; empty uses the process's identifier generator.
  IdSource request_ids;
  // Admissions per client address in any 60 seconds (load benchmarks raise it).
  int rate_limit_per_minute = 200;
  // Tests that drive the finance dispatcher's passes themselves turn the background one off.
  bool run_finance_dispatcher = true;
  // The file of the key that seals API and webhook secrets; empty: a key of this process only (tests).
  std::string secret_key_file;
  // The sign-in data the demo-tenant endpoint publishes.
  std::string trial_username = "demo";
  std::string trial_password = "vusk482";
  // The threads the server will serve with (ServerSettings::threads; 0: DefaultWorkerCount()): the
  // sign-ins checking or waiting for a password check hold at most three quarters of them.
  size_t serving_threads = 0;

  static ServerOptions FromConfig(const core::Config& config);
};

// The route groups, each with its chain behind the global chain. Areas register their routes here,
// e.g. groups.tenant.GET("/products", handler, core::perm::GoodsView).
struct RouteGroups {
  RouteGroup root;             // "", no chain of its own
  RouteGroup public_api;       // /api/v1, no chain of its own
  RouteGroup signin;           // /api/v1, the tenant step in standalone mode
  RouteGroup tenant;           // /api/v1, token check, tenant scope, audit; permission gate per route
  RouteGroup platform;         // /api/v1/platform, platform token check
  RouteGroup open_api;         // /open/v1, signature check and per-key limit
  RouteGroup supplier_portal;  // /api/v1/supplier-portal, supplier token check
};

struct SetupResult {
  std::unique_ptr<Router> router;
  // Stops the background tasks the assembly started; call once, after the server has stopped.
  std::function<void()> cleanup;
};

// The composition root: the global chain, the root endpoints, the front-end fallback and every area's
// routes. An empty version means "dev" (which also turns on /metrics).
// The global chain and the root endpoints only (tests of the transport and the chain).
SetupResult Setup(const ServerOptions& options, std::string_view version = {});
// The whole API over the repository set and the tenant authentication service.
SetupResult Setup(const core::Config& config, repo::Repos& repos, std::shared_ptr<service::auth::Service> auth,
                  std::string_view version = {});
// The same with transport options of the caller's (load benchmarks raise the rate limit).
SetupResult Setup(const ServerOptions& options, repo::Repos& repos, std::shared_ptr<service::auth::Service> auth,
                  std::string_view version = {});

// The root endpoints: /health, /metrics (version "dev" only), /uploads/ (when an upload folder is set),
// the application-info and offline-status answers.
void RegisterRootRoutes(RouteGroups& groups, const ServerOptions& options, const std::string& version,
                        const std::function<void(Context&)>& metrics_handler, const HandlerFunc& fallback);

}  // namespace norla::http
