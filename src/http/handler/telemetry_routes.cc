/*
 * Connects the telemetry and version handlers to their URLs and starts the background pieces that
 * go with them. Each register function builds its own service and handler over the repository set
 * and binds the routes to a public or a platform group. The purger is started separately with a
 * service of its own, and the caller stops it through the returned function. Installing the crash
 * reporter forwards panics caught in requests to the telemetry module.
 */
#include "http/handler/telemetry_routes.h"

#include <utility>

#include "core/logger.h"
#include "http/handler/bind.h"
#include "http/handler/telemetry_handler.h"
#include "http/handler/version_handler.h"
#include "http/middleware/recovery.h"
#include "service/telemetry/telemetry.h"
#include "telemetry/crash_reporter.h"
#include "telemetry/purger.h"

namespace norla::http::handler {

namespace {

// Packages are large: the upload route reads up to this much (spilling past the memory limit to
// temporary files) once the platform chain has verified the administrator.
constexpr size_t kPackageUploadLimit = size_t{1} << 30;

// The telemetry service seen through the purger's two narrow interfaces.
class StorePurger final : public telemetry::Purger, public telemetry::CrashPurger {
 public:
  // Takes a share of the service, so the service lives at least as long as the purger does.
  explicit StorePurger(std::shared_ptr<service::telemetry::TelemetryService> svc) : svc_(std::move(svc)) {}
  // The cutoff and the result, a count or an error, pass through unchanged.
  core::Result<int64_t> PurgeOlderThan(std::string_view cutoff) override {
    return svc_->PurgeOlderThan(cutoff);
  }
  core::Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff) override {
    return svc_->PurgeCrashesOlderThan(cutoff);
  }

 private:
  std::shared_ptr<service::telemetry::TelemetryService> svc_;
};

// Adapter between the HTTP layer's reporter interface and the telemetry module's free function. It
// holds no state, so one instance can serve all requests.
class RequestCrashReporter final : public CrashReporter {
 public:
  void ReportPanic(std::string_view error_text, std::string_view stack) override {
    // The text is copied into an owned string because the parameter is only a view; it is then
    // wrapped as an error value.
    telemetry::ReportPanic(telemetry::CrashValue::Error(std::string(error_text)), stack);
  }
};

}  // namespace

void RegisterTelemetryRoutes(RouteGroup& public_api, RouteGroup& platform, const repo::Repos& repos) {
  using H = TelemetryHandler;
  // One handler, and through it one service, is shared by all ten routes below.
  auto h = std::make_shared<H>(std::make_shared<service::telemetry::TelemetryService>(repos));
  public_api.POST("/telemetry/heartbeat", Bind(h, &H::Heartbeat));
  public_api.POST("/telemetry/crash", Bind(h, &H::SubmitCrash));
  platform.GET("/telemetry/stats", Bind(h, &H::AdminStats));
  platform.GET("/telemetry/recent-machines", Bind(h, &H::AdminListRecentMachines));
  platform.GET("/telemetry/blocklist", Bind(h, &H::AdminListBlocked));
  platform.POST("/telemetry/blocklist", Bind(h, &H::AdminAddBlock));
  // The name after the colon must match the one the handler passes to Param; the same holds for
  // ":id" further down.
  platform.DELETE("/telemetry/blocklist/:machine_id", Bind(h, &H::AdminDeleteBlock));
  platform.GET("/telemetry/crashes", Bind(h, &H::AdminListCrashes));
  platform.GET("/telemetry/crash-groups", Bind(h, &H::AdminListCrashGroups));
  platform.GET("/telemetry/crashes/:id", Bind(h, &H::AdminGetCrash));
}

std::shared_ptr<VersionHandler> RegisterVersionRoutes(RouteGroup& public_api, RouteGroup& platform,
                                                      const repo::Repos& repos,
                                                      const std::string& public_base_url,
                                                      const std::string& upload_dir,
                                                      const std::string& version,
                                                      const std::string& update_upstream) {
  using H = VersionHandler;
  auto h = std::make_shared<H>(std::make_shared<service::telemetry::AppVersionService>(repos),
                               H::Options{public_base_url, upload_dir, version, nullptr, update_upstream});
  // A missing folder does not stop the registration: the other version routes do not need it, and
  // an upload tries to create its platform folder again itself.
  if (auto st = h->EnsureUploadDir(); !st.ok())
    log::Warn("version: ensure upload dir failed (uploads may fail)", {log::Err(st.error())});
  public_api.GET("/version/check", Bind(h, &H::CheckUpdate));
  public_api.GET("/version", Bind(h, &H::GetVersion));
  platform.GET("/app-versions", Bind(h, &H::AdminListVersions));
  platform.POST("/app-versions", Bind(h, &H::AdminCreateVersion));
  // Reaching this stage means the platform chain has verified the administrator.
  HandlerFunc verified = [](Context& c) {
    // The mark must be set before Next hands control to the rest of the chain, because the upload
    // body is to be read only for a verified administrator.
    c.MarkVerified();
    c.Next();
  };
  // The upload goes through Handle because it needs its own stage and its own body limit of 1 <<
  // 30 bytes, which is 1 GiB.
  platform.Handle("POST", "/app-versions/upload", {verified}, Bind(h, &H::AdminUploadAPK), {},
                  BodyLimit{kPackageUploadLimit, 0, {}});
  platform.PUT("/app-versions/:id", Bind(h, &H::AdminUpdateVersion));
  platform.PUT("/app-versions/:id/publish", Bind(h, &H::AdminSetPublished));
  platform.DELETE("/app-versions/:id", Bind(h, &H::AdminDeleteVersion));
  return h;
}

// The caller always gets a function it can call: one that does nothing when the service is not
// available, otherwise one that stops the task.
std::function<void()> StartTelemetryPurger(const repo::Repos& repos) {
  auto svc = std::make_shared<service::telemetry::TelemetryService>(repos);
  if (!svc->available()) return [] {};
  std::shared_ptr<telemetry::PurgeTask> task =
      telemetry::StartPurger(std::make_shared<StorePurger>(std::move(svc)), telemetry::PurgeConfig{});
  // The returned function owns a share of the task, which therefore outlives this call. The null
  // check covers a start that yielded no task.
  return [task] {
    if (task) task->Stop();
  };
}

void InstallRequestCrashReporting() { InstallCrashReporter(std::make_shared<RequestCrashReporter>()); }

}  // namespace norla::http::handler
