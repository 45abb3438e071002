#pragma once

#include <memory>
#include <string_view>

#include "http/context.h"

namespace norla::http {

// Where a crash inside a request is reported. The telemetry area installs the real one; it must return
// at once (the upload runs in the background).
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void ReportPanic(std::string_view error_text, std::string_view stack) = 0;
};

// Installs the process-wide reporter (atomically; a later call replaces it, nullptr removes it).
void InstallCrashReporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> InstalledCrashReporter();

// Outermost stage: an exception thrown anywhere behind it is logged ("panic recovered"), reported and
// answered with code 500 "服务器内部错误" (HTTP 500); the other requests go on. The one exception that is
// no crash, core::IdsUnavailable (no identifier node held), answers 10005 with HTTP 503 unlogged and
// unreported.
HandlerFunc Recovery();

}  // namespace norla::http
