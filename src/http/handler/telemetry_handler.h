#pragma once

#include <memory>

#include "core/clock.h"
#include "http/router.h"

namespace norla::service::telemetry {
class TelemetryService;
}

namespace norla::http::handler {

// The server side of telemetry: the public heartbeat and crash intake, and the platform console's
// statistics, machine, blocklist and crash views.
class TelemetryHandler {
 public:
  explicit TelemetryHandler(std::shared_ptr<service::telemetry::TelemetryService> svc,
                            const core::Clock& clock = core::SystemClock())
      : svc_(std::move(svc)), clock_(clock) {}

  void Heartbeat(Context& c);
  void SubmitCrash(Context& c);
  void AdminStats(Context& c);
  void AdminListRecentMachines(Context& c);
  void AdminListBlocked(Context& c);
  void AdminAddBlock(Context& c);
  void AdminDeleteBlock(Context& c);
  void AdminListCrashes(Context& c);
  void AdminListCrashGroups(Context& c);
  void AdminGetCrash(Context& c);

 private:
  std::shared_ptr<service::telemetry::TelemetryService> svc_;
  const core::Clock& clock_;
};

// An integer query parameter: absent, empty or not a whole decimal number gives the default; any
// whole number is taken as sent.
int AtoiDefault(const std::string& text, int fallback);

}  // namespace norla::http::handler
