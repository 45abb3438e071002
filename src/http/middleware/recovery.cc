#include "http/middleware/recovery.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/logger.h"

namespace norla::http {

namespace {

std::shared_ptr<CrashReporter>& ReporterSlot() {
  static std::shared_ptr<CrashReporter> slot;
  return slot;
}

// The frames of the thread at the point of recovery (the throwing frames are gone by then, but the
// chain position still tells which request stage failed).
std::string CurrentStack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

void Recover(Context& c, const std::string& what) {
  std::string stack = CurrentStack();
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
    } catch (const std::exception& e) {
      Recover(c, e.what());
    } catch (...) {
      Recover(c, "unknown exception");
    }
  };
}

}  // namespace norla::http
