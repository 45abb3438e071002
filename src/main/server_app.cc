#include "main/server_app.h"

#include "main/process_tuning.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/migrate.h"
#include "http/router.h"
#include "http/server.h"
#include "http/setup.h"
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
  // stop the start here.
  auto loaded = core::Load(ConfigPath(argc, argv));
  if (!loaded.ok()) {
    std::fprintf(stderr, "load config: %s\n", loaded.error().Text().c_str());
    return 1;
  }
  core::Config cfg = std::move(loaded).value();

  log::Init(cfg.log);
  const std::string version = NORLA_SERVER_VERSION;
  log::Info("starting morvel server", {{"version", version},
                                       {"mode", cfg.app.mode},
                                       {"driver", cfg.database.driver},
                                       {"port", static_cast<int64_t>(cfg.app.port)}});

  // Row identifiers carry a node number; server programs sharing one database must not share it. Each
  // takes the first node whose named lock on the server is free and holds it, on a connection of its
  // own, for its whole life (the server drops the lock when the program ends, however it ends).
  std::unique_ptr<db::Database> node_lease;
  if (cfg.database.driver == "mysql" && std::getenv("NORLA_ID_NODE") == nullptr) {
    db::DbSettings lease = db::DbSettings::From(cfg.database);
    lease.mysql_max_open = 1;
    lease.mysql_max_idle = 1;
    lease.mysql_max_lifetime = 0;
    auto l = db::Database::Open(lease);
    if (!l.ok()) log::Fatal("init database", {{"error", l.error().Text()}});
    node_lease = std::move(l).value();
    int64_t node = -1;
    for (int64_t k = 1; k <= 4095 && node < 0; ++k) {
      auto got = node_lease->Get<int64_t>("SELECT GET_LOCK(CONCAT('norla_id_node_', DATABASE(), '_', :k), 0)",
                                          {{"k", k}});
      if (!got.ok()) log::Fatal("claim an identifier node", {{"error", got.error().Text()}});
      if (*got == 1) node = k;
    }
    if (node < 0) log::Fatal("claim an identifier node", {{"error", "all 4095 nodes are taken"}});
    setenv("NORLA_ID_NODE", std::to_string(node).c_str(), 1);
    log::Info("identifier node claimed", {{"node", node}});
  }

  auto opened = db::Database::Open(db::DbSettings::From(cfg.database));
  if (!opened.ok()) log::Fatal("init database", {{"error", opened.error().Text()}});
  std::shared_ptr<db::Database> database = std::move(opened).value();

  if (auto st = db::RunMigrations(*database, {cfg.seed.admin_password, cfg.seed.desktop_pin}); !st.ok())
    log::Fatal("run migrations", {{"error", st.error().Text()}});

  auto built = repo::NewRepos(cfg.database.driver, database);
  if (!built.ok()) log::Fatal("build repositories", {{"error", built.error().Text()}});
  repo::Repos repos = std::move(built).value();
  if (repos.tenant) {
    if (auto st = repos.tenant->EnsureCodes(); !st.ok())
      log::Warn("backfill tenant codes (non-fatal)", {{"error", st.error().Text()}});
  }

  auto auth = service::auth::Service::New(cfg, repos);
  http::SetupResult api = http::Setup(cfg, repos, auth, version);

  http::Server server(*api.router, http::ServerSettings{});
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
  database->Close();
  if (node_lease) node_lease->Close();
  log::Info("server stopped");
  log::Shutdown();
  return 0;
}

}  // namespace norla::app
