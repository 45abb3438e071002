#pragma once

// The desktop program's own crash reports: a crash (an exception that escaped start-up, the local
// server's task or a request handler) becomes one JSON report posted to the cloud's crash intake in the
// background. Deduplicated by fingerprint, capped per process, never retried, never stored.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace norla::telemetry {

struct CrashConfig {
  std::string endpoint;  // full URL of the crash intake; empty switches reporting off
  std::string app_mode;
  std::string client_version;
  std::string machine_id;                                 // empty: derived once when the reporter is made
  int max_per_process = 0;                                // 0 or less: 30
  std::chrono::milliseconds cooldown_per_fingerprint{0};  // 0 or less: 60 seconds
  // Test seam: the clock of the cooldown (the system clock when null).
  const core::Clock* clock = nullptr;
  // Test seam: how long an upload may take in all (0 or less: 10 seconds).
  std::chrono::milliseconds upload_deadline{0};
};

// What crashed: a type and a message. A plain text crash has the type "panic"; an error its type's name
// without qualifier; errors made from a formatted message are "errorString".
struct CrashValue {
  std::string type;
  std::string message;
  bool null = false;

  static CrashValue Text(std::string text) { return {"panic", std::move(text), false}; }
  static CrashValue Error(std::string message) { return {"errorString", std::move(message), false}; }
  // An exception: the unqualified name of its dynamic type and its what().
  static CrashValue FromException(const std::exception& e);
  static CrashValue Null() { return {"", "", true}; }
};

// The unqualified form of a type name: everything up to its last "." or "::" removed.
std::string UnqualifiedTypeName(std::string_view name);

class CrashReporter {
 public:
  explicit CrashReporter(CrashConfig cfg);
  // Shuts down (below).
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Gate and build; an accepted report is uploaded on a new background task. Returns at once. The
  // per-process cap is claimed in the same step as the per-fingerprint cooldown, so crashes on many
  // threads at once never send more than the cap.
  bool Report(const CrashValue& value, std::string_view stack);
  // As Report, then waits for the upload or 3 seconds, whichever comes first.
  bool ReportBlocking(const CrashValue& value, std::string_view stack);

  // The payload Report would send for this value and stack (no gate, no state change). Tests.
  core::Json BuildPayload(const CrashValue& value, std::string_view stack) const;

  const std::string& machine_id() const { return machine_id_; }
  int count() const { return count_.load(); }
  // Waits (tests) until every upload started so far has finished, at most `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Aborts the uploads in progress and joins their tasks, so none of them runs (or logs) past the end
  // of the program; later reports are refused. Idempotent.
  void Shutdown();

 private:
  // The accepted payload, or null when refused.
  std::shared_ptr<std::string> Gate(const CrashValue& value, std::string_view stack);
  // Starts the upload; the returned flag turns true when it has finished.
  std::shared_ptr<struct UploadDone> Upload(std::shared_ptr<std::string> body);

  CrashConfig cfg_;
  std::string machine_id_;
  std::mutex mu_;
  std::map<std::string, core::TimePoint> last_sent_;  // mu_
  std::atomic<int32_t> count_{0};                     // written under mu_
  std::atomic<int> in_flight_{0};
  std::atomic<bool> cancel_{false};  // aborts the uploads in progress
  std::mutex tasks_mu_;
  bool shut_down_ = false;          // tasks_mu_
  std::vector<std::thread> tasks_;  // tasks_mu_; at most the cap of them
};

// The process-wide reporter: installed once by the desktop entry point before anything else.
void InitCrashReporter(CrashConfig cfg);
std::shared_ptr<CrashReporter> InstalledReporter();
// Shuts the installed reporter down (CrashReporter::Shutdown); before the log closes.
void ShutdownCrashReporter();
// Report on the installed reporter; nothing when none is installed.
void ReportPanic(const CrashValue& value, std::string_view stack);
// Blocking report ("<label>: <what>") on the installed reporter, for a crash that is about to end the
// program (the caller rethrows).
void ReportFatal(std::string_view label, std::string_view what);
// The current thread's stack trace, one frame a line.
std::string CurrentStack();

}  // namespace norla::telemetry
