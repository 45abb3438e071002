/*
 * Assembles the router with its routes, and a clean-up function that ends the background work
 * started along the way. Assemble builds what each variant shares: the global middleware chain,
 * the front-end fallback, the route groups and the root endpoints. It then calls an area
 * registrar, if it was given one, and packs the result. The overloads that take repositories pass
 * a registrar which replaces several groups with chained ones, registers the areas on them and
 * starts background tasks. Whatever must be stopped goes into one list of clean-ups, which later
 * runs in the order it was filled.
 */
#include "http/setup.h"

#include <chrono>
#include <filesystem>
#include <exception>
#include <thread>

#include "core/desktop_prefs.h"
#include "core/logger.h"
#include "http/handler/document_routes.h"
#include "http/handler/finance_events.h"
#include "http/handler/finance_routes.h"
#include "http/handler/report_routes.h"
#include "http/handler/migration_routes.h"
#include "http/handler/sync_routes.h"
#include "http/handler/identity_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/openapi_routes.h"
#include "http/handler/member_routes.h"
#include "http/handler/platform_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/device_routes.h"
#include "http/handler/store_routes.h"
#include "http/handler/stocktake_handler.h"
#include "http/handler/supply_routes.h"
#include "http/handler/telemetry_routes.h"
#include "http/handler/tenant_handler.h"
#include "http/middleware/cors.h"
#include "http/middleware/loopback.h"
#include "http/middleware/metrics.h"
#include "http/middleware/platform_auth.h"
#include "http/middleware/ratelimit.h"
#include "http/middleware/recovery.h"
#include "http/middleware/request_logger.h"
#include "http/middleware/tenant_chain.h"
#include "http/server.h"
#include "http/static_files.h"
#include "http/swagger.h"
#include "service/admin/audit_outbox.h"
#include "service/admin/audit_trail.h"
#include "service/auth/lockout.h"
#include "service/auth/service.h"
#include "service/platformauth/service.h"
#include "service/trialtenant/service.h"

namespace norla::http {

// Fields that are not assigned here keep their defaults from the struct: update_upstream,
// request_ids, rate_limit_per_minute, run_finance_dispatcher and serving_threads. A caller that
// needs other values sets them on the returned object.
ServerOptions ServerOptions::FromConfig(const core::Config& config) {
  ServerOptions o;
  o.mode = config.app.mode;
  o.allowed_origins = config.app.allowed_origins;
  o.upload_dir = config.app.upload_dir;
  o.audit_outbox_dir = config.app.audit_outbox_dir;
  o.public_base_url = config.app.public_base_url;
  // An unset path becomes secret.key in the user data folder, so options made from a configuration
  // never have an empty secret_key_file. Only options built by hand can have one.
  o.secret_key_file = config.app.secret_key_file.empty()
                          ? (std::filesystem::path(core::desktop::UserDataDir()) / "secret.key").string()
                          : config.app.secret_key_file;
  o.trial_username = config.trial.username;
  o.trial_password = config.trial.password;
  return o;
}

// The handlers outlive this call, so each captures copies of the strings it needs and holds no
// reference to `options` or `version`.
void RegisterRootRoutes(RouteGroups& groups, const ServerOptions& options, const std::string& version,
                        const std::function<void(Context&)>& metrics_handler, const HandlerFunc& fallback) {
  // The answer never changes: its text is made once.
  core::SortedJson health = {{"status", "ok"}, {"version", version}};
  // The lambda owns the finished text. With the replace handler, invalid UTF-8 in the version
  // turns into a replacement character; the default handler would throw here and break off the
  // assembly.
  groups.root.GET("/health", [text = health.dump(-1, ' ', false, core::SortedJson::error_handler_t::replace)](
                                 Context& c) { c.Data(200, kJSONContentType, text); });
  // `version` must already be resolved: an empty string is not "dev" here, and Assemble makes that
  // substitution before the call.
  if (version == "dev" && metrics_handler) groups.root.GET("/metrics", metrics_handler);
  if (!options.upload_dir.empty()) {
    // One handler serves both methods, so HEAD resolves a path by the same rules as GET. Without
    // an upload folder neither route exists, and such paths reach the router's fallback.
    HandlerFunc uploads = UploadsHandler(options.upload_dir, fallback);
    groups.root.GET("/uploads/*filepath", uploads);
    groups.root.HEAD("/uploads/*filepath", uploads);
  }
  const std::string mode = options.mode;
  groups.public_api.GET("/app/info", [mode, version](Context& c) {
    core::SortedJson body = {{"code", 0}, {"data", {{"mode", mode}, {"version", version}}}};
    c.JSON(200, body);
  });
  // A constant answer: no option is read, so it is false in standalone mode too.
  groups.public_api.GET("/offline/status", [](Context& c) {
    core::SortedJson body = {{"code", 0}, {"data", {{"enabled", false}}}};
    c.JSON(200, body);
  });
}

namespace {

// What the areas add to the base assembly: their routes, and the work to stop at clean-up.
using AreaRegistrar =
    std::function<void(Router&, RouteGroups&, std::vector<std::function<void()>>& cleanups)>;

// The registrar runs inside this call, while `groups` and `cleanups` are still local variables. It
// must register its routes and append its stops before it returns, and must keep no reference to
// either.
SetupResult Assemble(const ServerOptions& options, std::string_view version_in, const AreaRegistrar& areas) {
  // Resolved once for the root routes and the Swagger switch. The registrar does not receive this
  // value, so the repository overload handles an empty version again for itself.
  const std::string version = version_in.empty() ? std::string("dev") : std::string(version_in);
  // An exact comparison: any other mode string leaves out both the loopback host guard and the
  // same-origin check on writes.
  const bool standalone = options.mode == "standalone";

  auto limiter = std::make_shared<GlobalRateLimiter>(options.rate_limit_per_minute, std::chrono::seconds(60));
  // The middleware and the /metrics handler share this store: one fills it, the other reports from
  // it.
  auto metrics = std::make_shared<MetricsStore>();

  // Held by pointer so that the Router keeps its address when the result is moved out. The Swagger
  // handler stores that address and reads the route table through it on later requests.
  auto router = std::make_unique<Router>();
  // The order of the Use calls is part of the behaviour. Recovery goes in first so that it
  // encloses the steps added after it.
  router->Use(Recovery());
  router->Use(RequestID(options.request_ids));
  if (standalone) router->Use(LoopbackHostGuard(router->local()));
  router->Use(CORS(ResolveCORSOrigins(options.allowed_origins, standalone), router->local()));
  if (standalone) router->Use(SameOriginWrites(router->local(), options.allowed_origins));
  router->Use(RateLimit(limiter));
  router->Use(Metrics(metrics));
  router->Use(RequestLogger());

  // NoRoute, the uploads handler and the Swagger handler all get this fallback; its copies share a
  // single EmbeddedFS through the shared pointer.
  HandlerFunc fallback = FrontendFallback(std::make_shared<EmbeddedFS>(EmbeddedWeb()));
  router->NoRoute(fallback);

  // The signin, tenant, platform and open_api entries start without a chain. The repository
  // overload replaces them before it registers anything on them; a route added to one of them
  // earlier would lack that chain.
  RouteGroups groups{
      .root = router->Root().Named("root"),
      .public_api = router->Group("/api/v1").Named("public").Bodies(BodyLimit{kSmallBodyLimit, 0, {}}),
      .signin = router->Group("/api/v1").Named("sign-in").Bodies(BodyLimit{kSmallBodyLimit, 0, {}}),
      .tenant = router->Group("/api/v1").Named("tenant"),
      .platform = router->Group("/api/v1/platform").Named("platform"),
      .open_api = router->Group("/open/v1").Named("open API"),
      .supplier_portal = router->Group("/api/v1/supplier-portal").Named("supplier portal"),
  };

  RegisterRootRoutes(groups, options, version, MetricsHandler(metrics), fallback);
  // Registering this before the areas loses nothing: the document is built from the route table on
  // each request for doc.json, so it also lists routes added later.
  if (version == "dev") RegisterSwaggerRoutes(groups.root, *router, fallback);
  std::vector<std::function<void()>> cleanups;
  // The overload without repositories passes an empty function, which tests false here.
  if (areas) areas(*router, groups, cleanups);

  log::Info("router.Setup: all routes registered, returning");
  // The capture keeps the limiter and the stop functions alive until the caller drops the result.
  // std::function needs a copyable target, which is why the stops hold shared pointers.
  auto cleanup = [limiter, cleanups = std::move(cleanups)] {
    limiter->Stop();
    for (const auto& stop : cleanups) stop();
  };
  return SetupResult{std::move(router), std::move(cleanup)};
}

}  // namespace

SetupResult Setup(const ServerOptions& options, std::string_view version) {
  return Assemble(options, version, {});
}

SetupResult Setup(const core::Config& config, repo::Repos& repos,
                  std::shared_ptr<service::auth::Service> auth, std::string_view version) {
  return Setup(ServerOptions::FromConfig(config), repos, std::move(auth), version);
}

SetupResult Setup(const ServerOptions& options, repo::Repos& repos,
                  std::shared_ptr<service::auth::Service> auth, std::string_view version) {
  // Capturing by reference works because Assemble calls this lambda before it returns. Anything
  // that lives on, such as a clean-up or the seeding thread, captures its own shared pointer by
  // value.
  return Assemble(options, version, [&](Router& router, RouteGroups& groups, auto& cleanups) {
    const std::string& mode = options.mode;
    // The tenant sign-in, identity and platform routes share this limiter, so their password
    // checks draw on one set of places. A serving_threads of 0 means not set and takes the default
    // worker count.
    auto login_limiter = std::make_shared<service::auth::LoginRateLimiter>(
        repos, service::auth::LoginRateLimiter::PlacesFor(options.serving_threads > 0 ? options.serving_threads
                                                                                      : DefaultWorkerCount()));
    cleanups.push_back([login_limiter] { login_limiter->Stop(); });

    // One trail for the tenant and platform chains, with the outbox of this program's disk; what an
    // earlier run kept there is written first.
    std::shared_ptr<service::admin::AuditOutbox> outbox;
    // Without a folder `outbox` stays null, and the audit trail is built with that null pointer.
    if (!options.audit_outbox_dir.empty()) {
      outbox = std::make_shared<service::admin::AuditOutbox>(options.audit_outbox_dir, repos);
      outbox->Start();
      cleanups.push_back([outbox] { outbox->Stop(); });
    }
    auto audit = std::make_shared<service::admin::AuditTrail>(repos, outbox);

    router.SetPermissionGate(PermissionGate(auth));
    router.SetLargeBodyGate(TokenTenant(auth));
    // Must come before the chains: the demo guard, the open API chain, the key routes and the
    // trial routes all take their services from this one bundle.
    auto open_api = handler::BuildOpenAPIServices(repos, options.secret_key_file, mode == "standalone");
    // A new group starts without the settings of the one it replaces, so its name and small body
    // limit are given again.
    groups.signin = router.Group("/api/v1", handler::SignInRouteChain(mode))
                        .Named("sign-in")
                        .Bodies(BodyLimit{kSmallBodyLimit, 0, {}});
    HandlerChain tenant_chain = handler::TenantRouteChain(auth, repos, mode, audit);
    // Appended last, so it stands behind the token check and the tenant scope. It gets the same
    // trial username that the trial routes receive further down.
    tenant_chain.push_back(handler::DemoUserGuard(open_api.trial, options.trial_username));
    groups.tenant = router.Group("/api/v1", std::move(tenant_chain)).Named("tenant");
    // The chain builder also takes the clean-up list, so it can add stops of its own.
    groups.open_api =
        router.Group("/open/v1", handler::OpenAPIRouteChain(open_api, cleanups)).Named("open API");

    // Before any service is built: each copies the tracker it finds.
    handler::InstallChangeLog(repos);

    // In the order of the route table.
    handler::RegisterSignInRoutes(groups.signin, auth, login_limiter);
    handler::RegisterIdentityRoutes(groups.tenant, repos, auth, login_limiter);
    handler::RegisterOwnTenantRoutes(groups.tenant, repos);
    handler::RegisterMasterDataRoutes(groups.tenant, repos);
    // Built once and handed to the document, stocktake and supply routes, so these work on the
    // same services; finance takes only its docno member.
    auto document_services = handler::BuildDocumentServices(repos);
    handler::RegisterDocumentRoutes(groups.tenant, repos, document_services);
    handler::RegisterStocktakeRoutes(groups.tenant, repos, document_services);
    handler::RegisterSupplyRoutes(groups.tenant, groups.supplier_portal, repos, document_services);
    handler::RegisterPosRoutes(groups.tenant, repos);
    handler::RegisterStoreRoutes(groups.tenant, repos);
    handler::RegisterDeviceRoutes(groups.tenant, repos, mode);
    handler::RegisterMemberRoutes(groups.tenant, repos);
    handler::RegisterFinanceRoutes(groups.tenant, repos, document_services.docno);
    handler::RegisterSyncRoutes(groups.tenant, repos);
    handler::RegisterReportRoutes(groups.tenant, repos, auth);
    handler::RegisterNotifyAndKeyRoutes(groups.tenant, repos, open_api);
    handler::RegisterOpenAPIRoutes(groups.open_api, repos);
    handler::RegisterMigrationRoutes(groups.tenant, repos);

    // The platform console: its sign-in routes without a chain, the rest behind the platform chain.
    auto platform_auth = handler::BuildPlatformAuth(*auth, repos);
    RouteGroup platform_signin =
        router.Group("/api/v1/platform").Named("platform sign-in").Bodies(BodyLimit{kSmallBodyLimit, 0, {}});
    HandlerChain platform_chain = PlatformRouteChain(platform_auth, audit);
    groups.platform = router.Group("/api/v1/platform", std::move(platform_chain)).Named("platform");
    // Gets both platform groups, since some of its routes must be reachable before a token exists
    // and the others only with one.
    handler::RegisterPlatformRoutes(platform_signin, groups.platform, repos, auth, platform_auth,
                                    login_limiter);
    handler::RegisterTrialRoutes(groups.public_api, groups.platform, open_api, options.trial_username,
                                 options.trial_password);
    // The nightly reset lives as long as the program; it does nothing while no demo tenant is set.
    open_api.trial->StartScheduler();
    cleanups.push_back([trial = open_api.trial] { trial->Stop(); });
    // The first administrator is seeded in the background so that a slow store never delays the start;
    // a sign-in before the row exists is refused like any unknown name.
    auto seeding = std::make_shared<std::thread>([platform_auth] {
      // An exception that leaves a thread's function ends the whole program, so a failed seed is
      // logged here and the server keeps running.
      try {
        (void)platform_auth->Bootstrap();
      } catch (const std::exception& e) {
        log::Error("bootstrap: platform admin seed crashed", {{"error", e.what()}});
      }
    });
    // Destroying a std::thread that is still joinable terminates the program, so this clean-up has
    // to run before the last pointer goes. It waits for Bootstrap to finish, so a slow store can
    // hold up the shutdown. The joinable test makes a second call harmless.
    cleanups.push_back([seeding] {
      if (seeding->joinable()) seeding->join();
    });
    // The call starts the dispatcher at once and returns the function that stops it; with the flag
    // off, neither happens.
    if (options.run_finance_dispatcher) cleanups.push_back(handler::StartFinanceDispatcher(repos));

    // Telemetry intake and views, the update check and the release registry.
    handler::RegisterTelemetryRoutes(groups.public_api, groups.platform, repos);
    // `version` is still the caller's raw argument here, so the "dev" default is applied once
    // more.
    handler::RegisterVersionRoutes(groups.public_api, groups.platform, repos, options.public_base_url,
                                   options.upload_dir, version.empty() ? "dev" : std::string(version),
                                   options.update_upstream);
    // As with the dispatcher, the purger starts now and its stop function joins the list, last in
    // line.
    cleanups.push_back(handler::StartTelemetryPurger(repos));
  });
}

}  // namespace norla::http
