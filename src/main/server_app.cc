#include "main/server_app.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/desktop_prefs.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/node_lease.h"
#include "http/router.h"
#include "http/server.h"
#include "http/setup.h"
#include "main/process_tuning.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/service.h"

#ifndef NORLA_SERVER_VERSION
#define NORLA_SERVER_VERSION "dev"
#endif

namespace norla::app {
namespace {

std::string ConfigPath(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-config" || a == "--config") && i + 1 < argc) return argv[i + 1];
    for (std::string_view prefix : {"-config=", "--config="}) {
      if (a.substr(0, prefix.size()) == prefix) return std::string(a.substr(prefix.size()));
    }
  }
  return "";
}

}  // namespace

int RunServer(int argc, char** argv) {
  TuneProcess();
  // SIGTERM and SIGINT are taken by sigwait below; block them before any other thread starts, so
  // every thread inherits the mask and none of them is killed by the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Load validates: in mode saas an unset jwt.secret, a bad mode or driver, or mysql without a DSN
  // stop the start here. In standalone mode an unset jwt.secret is no fault: the program signs with
  // its own secret file, as the desktop program does.
  auto loaded = core::Load(ConfigPath(argc, argv), /*own_secret=*/true);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load config: %s\n", loaded.error().Text().c_str());
    return 1;
  }
  core::Config cfg = std::move(loaded).value();
  std::string secret_file;  // empty: the configured secret
  if (core::IsJWTSecretUnset(cfg.jwt.secret)) {
    secret_file = core::desktop::JWTSecretPath();
    auto secret = core::desktop::LoadOrCreateJWTSecretAt(secret_file);
    if (!secret.ok()) {
      std::fprintf(stderr, "load/create jwt secret: %s\n", secret.error().Text().c_str());
      return 1;
    }
    cfg.jwt.secret = std::move(secret).value();
  }

  log::Init(cfg.log);
  const std::string version = NORLA_SERVER_VERSION;
  log::Info("starting morvel server", {{"version", version},
                                       {"mode", cfg.app.mode},
                                       {"driver", cfg.database.driver},
                                       {"port", static_cast<int64_t>(cfg.app.port)}});
  if (!secret_file.empty()) log::Info("jwt.secret: using the program's secret file", {{"path", secret_file}});
  PrepareTemporaryFiles();

  if (auto pool = db::CheckPoolSize(db::DbSettings::From(cfg.database)); !pool.ok())
    log::Fatal("database pool", {{"error", pool.error().Text()}});
  auto opened = db::Database::Open(db::DbSettings::From(cfg.database));
  if (!opened.ok()) log::Fatal("init database", {{"error", opened.error().Text()}});
  std::shared_ptr<db::Database> database = std::move(opened).value();

  // Row identifiers carry a node number; server programs sharing one MySQL database must not share
  // it. Each holds its node as a lease that it renews (db/node_lease.h); no identifier is issued
  // before the lease is held, nor after it could have passed to another program. A node named in
  // NORLA_ID_NODE is the operator's to keep apart.
  std::unique_ptr<db::NodeLease> node_lease;
  const bool lease_node = cfg.database.driver == "mysql" && std::getenv("NORLA_ID_NODE") == nullptr;
  if (lease_node) (void)core::ProcessIdGenerator().Lease(0, std::chrono::steady_clock::time_point{});

  {
    // A migration may rebuild a large table: on MySQL they run on a connection of their own without
    // the serving pool's read and write time-outs (the last of repeated DSN params counts).
    db::DbSettings settings = db::DbSettings::From(cfg.database);
    std::shared_ptr<db::Database> migrating = database;
    if (cfg.database.driver == "mysql") {
      const std::string& dsn = settings.mysql_dsn;
      const bool has_params =
          dsn.find('?', dsn.rfind('/') == std::string::npos ? 0 : dsn.rfind('/')) != std::string::npos;
      settings.mysql_dsn += has_params ? "&" : "?";
      settings.mysql_dsn += "readTimeout=0&writeTimeout=0";
      settings.mysql_max_open = settings.mysql_max_idle = 1;
      auto m = db::Database::Open(settings);
      if (!m.ok()) log::Fatal("init database", {{"error", m.error().Text()}});
      migrating = std::move(m).value();
    }
    if (auto st = db::RunMigrations(*migrating, {cfg.seed.admin_password, cfg.seed.desktop_pin}); !st.ok())
      log::Fatal("run migrations", {{"error", st.error().Text()}});
    if (migrating != database) migrating->Close();
  }

  if (lease_node) {
    auto claimed = db::NodeLease::Claim(database, core::ProcessIdGenerator());
    if (!claimed.ok()) log::Fatal("claim an identifier node", {{"error", claimed.error().Text()}});
    node_lease = std::move(claimed).value();
    node_lease->Start();
  }

  auto built = repo::NewRepos(cfg.database.driver, database);
  if (!built.ok()) log::Fatal("build repositories", {{"error", built.error().Text()}});
  repo::Repos repos = std::move(built).value();
  if (repos.tenant) {
    if (auto st = repos.tenant->EnsureCodes(); !st.ok())
      log::Warn("backfill tenant codes (non-fatal)", {{"error", st.error().Text()}});
  }

  // The workers never take more connections than the pool has, so none waits for one that another
  // worker holds.
  http::ServerSettings serving;
  serving.spool_limit = static_cast<uint64_t>(cfg.app.body_spool_mb) << 20;
  serving.threads = http::DefaultWorkerCount();
  if (size_t bound = db::MaxServingThreads(db::DbSettings::From(cfg.database));
      bound > 0 && bound < serving.threads) {
    serving.threads = bound;
    log::Info("HTTP workers bounded by the database pool",
              {{"workers", static_cast<int64_t>(bound)},
               {"max_open", static_cast<int64_t>(cfg.database.mysql.max_open)}});
  }

  auto auth = service::auth::Service::New(cfg, repos);
  http::ServerOptions options = http::ServerOptions::FromConfig(cfg);
  options.serving_threads = serving.threads;
  http::SetupResult api = http::Setup(options, repos, auth, version);
  http::Server server(*api.router, serving);
  auto port = server.Bind("0.0.0.0", cfg.app.port);
  if (!port.ok()) log::Fatal("listen for HTTP", {{"error", port.error().Text()}});
  log::Info("HTTP server listening", {{"port", static_cast<int64_t>(*port)}});

  std::thread serve([&server] {
    try {
      if (!server.Serve()) log::Error("HTTP server error", {{"error", "serve failed"}});
    } catch (const std::exception& e) {
      log::Error("HTTP server stopped by an exception", {{"error", e.what()}});
    }
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::Info("shutting down", {{"signal", std::string(strsignal(sig))}});
  server.Stop();
  if (serve.joinable()) serve.join();
  if (api.cleanup) api.cleanup();
  if (node_lease) node_lease->Stop();
  database->Close();
  log::Info("server stopped");
  log::Shutdown();
  return 0;
}

}  // namespace norla::app
