#include "main/desktop_app.h"

#include "main/process_tuning.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/build_info.h"
#include "core/desktop_prefs.h"
#include "core/logger.h"
#include "core/single_instance.h"
#include "db/db.h"
#include "db/migrate.h"
#include "desktop/shell.h"
#include "desktop/window_bridge.h"
#include "http/router.h"
#include "http/server.h"
#include "http/handler/telemetry_routes.h"
#include "http/setup.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/service.h"
#include "telemetry/crash_reporter.h"
#include "telemetry/heartbeat.h"

namespace norla::app {

namespace fs = std::filesystem;

namespace {
constexpr const char* kInstanceLockName = "Global\\Morvel-Desktop";

bool IsWindowsAbsolute(const std::string& v) {
  if (v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
      (v[2] == '\\' || v[2] == '/'))
    return true;
  return v.rfind("\\\\", 0) == 0;
}
// The page's storage belongs to its origin, and the origin carries the port: serving on the port of the
// previous run keeps the sign-in, settings and dismissed notices of the web view. The port is taken
// only when no other socket listens on it (a probe without the port sharing that the server itself
// allows), otherwise the system picks a free one.
int PreviousPortIfFree(const fs::path& file) {
  std::ifstream in(file);
  int port = 0;
  if (!(in >> port) || port < 1024 || port > 65535) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Connections of the previous run may linger in TIME_WAIT; address reuse passes them, but never a
  // socket that listens there.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free ? port : 0;
}

void RememberPort(const fs::path& file, int port) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::trunc) << port << "\n";
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}
}  // namespace

std::string AbsoluteUnder(const std::string& base, const std::string& value, const std::string& default_rel) {
  if (value.empty()) return (fs::path(base) / default_rel).lexically_normal().string();
  if (fs::path(value).is_absolute() || IsWindowsAbsolute(value)) return value;
  std::string v = value;
  if (v.rfind("./", 0) == 0) v.erase(0, 2);
  if (v.rfind(".\\", 0) == 0) v.erase(0, 2);
  return (fs::path(base) / v).lexically_normal().string();
}

void NormalizeDesktopPaths(core::Config& cfg, const std::string& base) {
  cfg.database.sqlite.path = AbsoluteUnder(base, cfg.database.sqlite.path, "data");
  cfg.log.file = AbsoluteUnder(base, cfg.log.file, "logs/norla.log");
  cfg.app.upload_dir = AbsoluteUnder(base, cfg.app.upload_dir, "data/uploads");
  cfg.app.audit_outbox_dir = AbsoluteUnder(base, cfg.app.audit_outbox_dir, "data/audit-outbox");
  cfg.offline.data_dir = AbsoluteUnder(base, cfg.offline.data_dir, "data/offline");
}

int RunDesktopMain(const desktop::Platform& platform);

int RunDesktop(const desktop::Platform& platform) {
  // The crash reporter comes first, before the configuration is read, so a crash of start-up is
  // reported too. Without a cloud address built in it stays silent.
  const std::string cloud = core::build::kTelemetryBaseURL;
  telemetry::CrashConfig crash;
  crash.endpoint = cloud.empty() ? "" : cloud + "/api/v1/telemetry/crash";
  crash.app_mode = core::build::kEdition;
  crash.client_version = core::build::kVersion;
  telemetry::InitCrashReporter(std::move(crash));
  try {
    return RunDesktopMain(platform);
  } catch (const std::exception& e) {
    telemetry::ReportFatal("desktop.main", e.what());
    throw;
  }
}

int RunDesktopMain(const desktop::Platform& platform) {
  TuneProcess();
  // Signals are taken by the shell's loop; block them before any other thread starts.
  desktop::BlockTerminationSignals();

  // An unset jwt.secret is no fault here: the program then signs with its own secret file.
  auto loaded = core::Load("", /*own_secret=*/true);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load config: %s\n", loaded.error().Text().c_str());
    return 1;
  }
  core::Config cfg = std::move(loaded).value();
  cfg.app.mode = "standalone";
  cfg.database.driver = "sqlite";

  const std::string base = core::desktop::UserDataDir();
  NormalizeDesktopPaths(cfg, base);

  std::string secret_file;  // empty: the configured secret
  if (core::IsJWTSecretUnset(cfg.jwt.secret)) {
    secret_file = (fs::path(base) / "jwt.secret").string();
    auto secret = core::desktop::LoadOrCreateJWTSecretAt(secret_file);
    if (!secret.ok()) {
      std::fprintf(stderr, "load/create jwt secret: %s\n", secret.error().Text().c_str());
      return 1;
    }
    cfg.jwt.secret = std::move(secret).value();
  }

  log::Init(cfg.log);
  log::Info("starting morvel desktop", {{"version", core::build::kVersion},
                                        {"build_time", core::build::kBuildTime},
                                        {"git_commit", core::build::kCommit},
                                        {"app_mode", core::build::kEdition},
                                        {"mode", "desktop"}});
  if (secret_file.empty())
    log::Info("jwt.secret: using the configured value");
  else
    log::Info("jwt.secret: using the program's secret file", {{"path", secret_file}});

  // The lock comes before the database, so a second copy never migrates the running one's file.
  auto lock = core::InstanceLock::Acquire(kInstanceLockName);
  if (!lock.ok() && lock.error().IsConflict()) {
    log::Warn("another instance is already running, exiting", {{"error", lock.error().Text()}});
    log::Shutdown();
    return 0;
  }
  // A lock that cannot be taken at all says nothing about another copy: that is a failure to report.
  if (!lock.ok()) log::Fatal("cannot take the single-instance lock", {{"error", lock.error().Text()}});
  PrepareTemporaryFiles();

  auto opened = db::Database::Open(db::DbSettings::From(cfg.database));
  if (!opened.ok()) log::Fatal("init database", {{"error", opened.error().Text()}});
  std::shared_ptr<db::Database> database = std::move(opened).value();

  if (auto st = db::RunMigrations(*database, {cfg.seed.admin_password, cfg.seed.desktop_pin}); !st.ok())
    log::Fatal("run migrations", {{"error", st.error().Text()}});

  core::desktop::LoadFrom((fs::path(base) / "desktop-prefs.json").string());

  auto built = repo::NewRepos(cfg.database.driver, database);
  if (!built.ok()) log::Fatal("build repositories", {{"error", built.error().Text()}});
  repo::Repos repos = std::move(built).value();

  if (repos.tenant) {
    if (auto st = repos.tenant->EnsureCodes(); !st.ok())
      log::Warn("backfill tenant codes (non-fatal)", {{"error", st.error().Text()}});
  }

  auto auth = service::auth::Service::New(cfg, repos);
  http::ServerOptions server_options = http::ServerOptions::FromConfig(cfg);
  server_options.update_upstream = core::build::kTelemetryBaseURL;
  http::SetupResult api = http::Setup(server_options, repos, auth, core::build::kVersion);

  desktop::RegisterWindowBridge(*api.router);
  desktop::RegisterDesktopPrefsRoutes(*api.router);
  http::handler::InstallRequestCrashReporting();
  const std::string cloud = core::build::kTelemetryBaseURL;
  telemetry::HeartbeatConfig beat;
  beat.endpoint = cloud.empty() ? "" : cloud + "/api/v1/telemetry/heartbeat";
  beat.app_mode = core::build::kEdition;
  beat.client_version = core::build::kVersion;
  std::unique_ptr<telemetry::HeartbeatTask> heartbeats = telemetry::StartHeartbeats(std::move(beat));

  http::ServerSettings serving;
  serving.spool_limit = static_cast<uint64_t>(cfg.app.body_spool_mb) << 20;
  http::Server server(*api.router, serving);
  const fs::path web_data_dir = fs::path(base) / "webview";
  const fs::path port_file = web_data_dir / "last-port";
  core::Result<int> port = core::Error::Internal("not bound");
  if (int previous = PreviousPortIfFree(port_file); previous != 0) port = server.Bind("127.0.0.1", previous);
  if (!port.ok()) port = server.Bind("127.0.0.1", 0);
  if (!port.ok()) log::Fatal("listen for local HTTP", {{"error", port.error().Text()}});
  RememberPort(port_file, *port);
  const std::string url = server.URL();
  log::Info("local HTTP server for desktop", {{"url", url}});
  // The address for whoever started the program, plainly, whatever the log settings.
  std::printf("morvel-desktop is serving %s (open this address in a browser; Ctrl+C stops it)\n",
              url.c_str());
  std::fflush(stdout);

  std::thread serve([&server] {
    try {
      if (!server.Serve()) log::Error("local HTTP server error", {{"error", "serve failed"}});
    } catch (const std::exception& e) {
      const std::string stack = telemetry::CurrentStack();
      if (auto r = telemetry::InstalledReporter())
        r->Report(telemetry::CrashValue::Error(std::string("desktop.http-serve: ") + e.what()), stack);
      log::Warn("crash reporter: recovered (suppressed)",
                {{"label", "desktop.http-serve"}, {"panic", e.what()}, {"stack", stack}});
    }
  });

  std::unique_ptr<desktop::Shell> shell;
  if (platform.new_window_shell && HasDisplay()) shell = platform.new_window_shell();
  const bool windowed = shell != nullptr;
  if (!windowed) {
    if (platform.new_window_shell)
      log::Warn("no display to open the window on, running without it", {{"url", url}});
    shell = desktop::NewHeadlessShell();
  }
  std::unique_ptr<desktop::Tray> tray;

  desktop::WindowOptions options;
  options.local_origin = url;
  options.web_data_dir = web_data_dir.string();
  options.inspector = platform.inspector;
  options.on_startup = [&] {
    if (!windowed) return;
    desktop::WindowSlot().store(shell.get());
    // The page leaves the shell's blank start page for the front-end of the local server.
    shell->ExecJS("window.location.href = " + core::Json(url).dump() + ";");
    if (platform.start_tray) tray = platform.start_tray(*shell, options.title, nullptr);
  };
  options.on_before_close = [&] {
    if (desktop::QuitRequested().load() || !core::desktop::Get().minimize_on_close) return false;
    // Hidden without a tray host to show it again, the window could never come back.
    if (!tray || !tray->HostAvailable()) return false;
    return true;
  };
  options.on_shutdown = [&] {
    log::Info("desktop shutting down, cleaning up...");
    if (heartbeats) heartbeats->Stop();
    if (tray) tray->Stop();
    desktop::WindowSlot().store(nullptr);
    server.Stop();
    if (serve.joinable()) serve.join();
    if (api.cleanup) api.cleanup();
    database->Close();
  };
  if (auto st = shell->Run(options); !st.ok())
    log::Fatal("desktop shell run failed", {{"error", st.error().Text()}});
  tray.reset();

  lock->Release();
  telemetry::ShutdownCrashReporter();  // its upload tasks log: they end first
  log::Shutdown();
  return 0;
}

}  // namespace norla::app
