/*
 * Turns a crash value and its stack into one JSON report and posts it from a background thread.
 * Report and ReportBlocking both go through Gate, which refuses the crash or claims a slot and
 * returns the body, and then Upload, which starts the thread that posts it. mu_ covers the
 * cooldown map and the claim; tasks_mu_ covers the thread list and the shut-down flag. The free
 * functions at the end work on the one reporter held in Slot, so InitCrashReporter has to run
 * before they have an effect.
 */
#include "telemetry/crash_reporter.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "core/logger.h"
#include "core/text.h"
#include "telemetry/machine_id.h"
#include "telemetry/sender.h"

namespace norla::telemetry {

// Shared by the upload task and a blocking caller through a shared_ptr, so it outlives a caller
// that stopped waiting before the upload ended.
struct UploadDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

constexpr std::chrono::seconds kUploadDeadline{10};
constexpr std::chrono::seconds kBlockingWait{3};

// Read and written only through std::atomic_load and std::atomic_store, so a thread that fetched
// the reporter keeps its own reference while another one is installed.
std::shared_ptr<CrashReporter>& Slot() {
  static std::shared_ptr<CrashReporter> slot;
  return slot;
}

}  // namespace

std::string UnqualifiedTypeName(std::string_view name) {
  size_t cut = 0;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) cut = dot + 1;
  size_t colons = name.rfind("::");
  // The separator further right wins: in "a.b::C" the dot gives cut 2 and the colons give 5, which
  // leaves "C".
  if (colons != std::string_view::npos && colons + 2 > cut) cut = colons + 2;
  return std::string(name.substr(cut));
}

CrashValue CrashValue::FromException(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Copied before the free below. When demangling fails the mangled name is used, and free accepts
  // the null pointer.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return {UnqualifiedTypeName(name), e.what(), false};
}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  // backtrace_symbols returns one allocated block that holds the strings too, so only the array is
  // freed.
  std::free(names);
  return out;
}

CrashReporter::CrashReporter(CrashConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.max_per_process <= 0) cfg_.max_per_process = 30;
  if (cfg_.cooldown_per_fingerprint.count() <= 0) cfg_.cooldown_per_fingerprint = std::chrono::seconds(60);
  if (cfg_.upload_deadline.count() <= 0) cfg_.upload_deadline = kUploadDeadline;
  machine_id_ = cfg_.machine_id.empty() ? ComputeMachineID() : cfg_.machine_id;
}

core::Json CrashReporter::BuildPayload(const CrashValue& value, std::string_view stack_in) const {
  const std::string stack(stack_in);
  core::Json j;
  j["machine_id"] = machine_id_;
  j["app_mode"] = cfg_.app_mode;
  j["client_version"] = cfg_.client_version;
  j["os"] = "windows";
  j["source"] = "go";
  j["err_type"] = core::TruncateUTF8(value.type, 80);
  j["message"] = core::TruncateUTF8(value.message, 500);
  // Hashed from the full stack and message, not the shortened fields, so it equals the fingerprint
  // Gate used for the cooldown.
  j["fingerprint"] = CrashFingerprint(value.type, stack, value.message);
  j["url"] = "";
  j["stack"] = core::TruncateUTF8(stack, 8000);
  return j;
}

std::shared_ptr<std::string> CrashReporter::Gate(const CrashValue& value, std::string_view stack_in) {
  if (cfg_.endpoint.empty() || value.null || cancel_.load()) return nullptr;
  if (count_.load() >= cfg_.max_per_process) return nullptr;  // spares the stack walk once capped
  if (value.message.empty()) return nullptr;
  std::string stack = stack_in.empty() ? CurrentStack() : std::string(stack_in);
  const std::string fp = CrashFingerprint(value.type, stack, value.message);
  const core::TimePoint now = (cfg_.clock != nullptr ? *cfg_.clock : core::SystemClock()).Now();
  {
    // The cap and the cooldown are checked and claimed together: a refused report claims neither.
    std::lock_guard lock(mu_);
    if (count_.load() >= cfg_.max_per_process) return nullptr;
    auto it = last_sent_.find(fp);
    // With a 60 second cooldown, a repeat after 59 seconds is refused and one after 60 passes. A
    // refusal leaves the stored time alone, so a steadily repeating crash still gets through once
    // per cooldown.
    if (it != last_sent_.end() && now - it->second < cfg_.cooldown_per_fingerprint) return nullptr;
    last_sent_[fp] = now;
    // The slot is spent here, before the body is built, and is not given back if building or
    // uploading fails.
    count_.fetch_add(1);
  }
  try {
    return std::make_shared<std::string>(BuildPayload(value, stack).dump());
  } catch (...) {
    return nullptr;  // an unencodable payload is dropped without a word
  }
}

std::shared_ptr<UploadDone> CrashReporter::Upload(std::shared_ptr<std::string> body) {
  auto done = std::make_shared<UploadDone>();
  // Runs once on every path out of Upload. The count drops last, so when WaitIdle sees zero the
  // done flags are already set.
  auto finish = [this, done] {
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
    in_flight_.fetch_sub(1);
  };
  // Held across the shut_down_ test and the emplace, so Shutdown either finds the new thread in
  // tasks_ or no thread is started.
  std::lock_guard tasks(tasks_mu_);
  in_flight_.fetch_add(1);
  if (shut_down_) {
    finish();
    return done;
  }
  try {
    // The reporter joins the task (Shutdown), so it may use `this`.
    tasks_.emplace_back([this, body, finish] {
      // An exception leaving a thread function would terminate the program, so everything is
      // caught and logged here.
      try {
        int status = PostJSON(cfg_.endpoint, *body, UserAgent(cfg_.client_version, cfg_.app_mode),
                              cfg_.upload_deadline, "crash reporter: upload failed (offline?)", &cancel_);
        if (status >= 400) log::Debug("crash reporter: upload non-2xx", {{"status", status}});
      } catch (const std::exception& e) {
        log::Warn("crash reporter: panic in upload task caught", {{"panic", e.what()}});
      } catch (...) {
        log::Warn("crash reporter: panic in upload task caught", {{"panic", "unknown"}});
      }
      finish();
    });
  } catch (...) {
    // No thread could be started; finishing now spares a blocking caller the full wait.
    finish();
  }
  return done;
}

CrashReporter::~CrashReporter() { Shutdown(); }

void CrashReporter::Shutdown() {
  // Set before the joins, so uploads in progress are told to abort instead of being waited out.
  cancel_.store(true);
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    shut_down_ = true;
    // Moved out so that the joins run without tasks_mu_; a second call finds an empty list.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

bool CrashReporter::Report(const CrashValue& value, std::string_view stack) {
  auto body = Gate(value, stack);
  if (!body) return false;
  // True to the caller means accepted, not delivered; the upload's outcome shows only in the log.
  Upload(std::move(body));
  return true;
}

bool CrashReporter::ReportBlocking(const CrashValue& value, std::string_view stack) {
  auto body = Gate(value, stack);
  if (!body) return false;
  auto done = Upload(std::move(body));
  std::unique_lock lock(done->mu);
  // The predicate covers an upload that finished before the wait began. A timeout also ends in
  // true.
  done->cv.wait_for(lock, kBlockingWait, [&] { return done->done; });
  return true;
}

bool CrashReporter::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (in_flight_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void InitCrashReporter(CrashConfig cfg) {
  // The reporter replaced here shuts down, joining its uploads, once its last reference is gone.
  std::atomic_store(&Slot(), std::make_shared<CrashReporter>(std::move(cfg)));
}

std::shared_ptr<CrashReporter> InstalledReporter() { return std::atomic_load(&Slot()); }

void ShutdownCrashReporter() {
  // The reporter stays in the slot, but its cancel flag makes Gate refuse later crashes.
  if (auto r = InstalledReporter()) r->Shutdown();
}

void ReportPanic(const CrashValue& value, std::string_view stack) {
  if (auto r = InstalledReporter()) r->Report(value, stack);
}

void ReportFatal(std::string_view label, std::string_view what) {
  if (auto r = InstalledReporter())
    r->ReportBlocking(CrashValue::Error(std::string(label) + ": " + std::string(what)), CurrentStack());
}

}  // namespace norla::telemetry
