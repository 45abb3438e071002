#include "http/middleware/recovery.h"

#include <atomic>
#include <exception>
#include <string>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "telemetry/crash_reporter.h"

namespace norla::http {

namespace {

std::shared_ptr<CrashReporter>& ReporterSlot() {
  static std::shared_ptr<CrashReporter> slot;
  return slot;
}

void Recover(Context& c, const std::string& what) {
  std::string stack = telemetry::CurrentStack();
  log::Error("panic recovered", {{"panic", what}, {"path", c.Path()}, {"method", c.Method()}, {"stack", stack}});
  if (auto reporter = InstalledCrashReporter()) {
    try {
      reporter->ReportPanic("http.recovery " + c.Method() + " " + c.Path() + ": " + what, stack);
    } catch (...) {
      // A failing reporter must not turn a recovered request into a dead worker.
    }
  }
  // Whatever a stage had begun to write is replaced by the crash answer.
  c.FailWithCode(500, "服务器内部错误");
  c.Abort();
}

}  // namespace

void InstallCrashReporter(std::shared_ptr<CrashReporter> reporter) {
  std::atomic_store(&ReporterSlot(), std::move(reporter));
}

std::shared_ptr<CrashReporter> InstalledCrashReporter() { return std::atomic_load(&ReporterSlot()); }

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const core::IdsUnavailable&) {
      // No identifier node is held for now: an expected state that the generator logged when it began,
      // answered as the store's refusal is, without a crash report.
      c.Fail(core::Error::Unavailable("no identifier node held"));
      c.Abort();
    } catch (const std::exception& e) {
      Recover(c, e.what());
    } catch (...) {
      Recover(c, "unknown exception");
    }
  };
}

}  // namespace norla::http
