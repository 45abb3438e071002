/*
 * Sends a small status document at a fixed interval from one thread owned by Task. StartHeartbeats
 * creates the Task, whose thread alternates between Wait and SendOne until Stop is called.
 * stopped_ serves both halves of that loop: it ends the wait through cv_ and is handed to PostJSON
 * as its cancel flag.
 */
#include "telemetry/heartbeat.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "telemetry/machine_id.h"
#include "telemetry/sender.h"

namespace norla::telemetry {
namespace {

constexpr std::chrono::seconds kSendDeadline{10};

class Task final : public HeartbeatTask {
 public:
  explicit Task(HeartbeatConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.interval.count() <= 0) cfg_.interval = std::chrono::minutes(30);
    if (cfg_.first_delay.count() <= 0) cfg_.first_delay = std::chrono::seconds(15);
    started_ = std::chrono::steady_clock::now();
    machine_id_ = ComputeMachineID();
    // Started last, because Run reads the configuration, start time and machine id set above.
    thread_ = std::thread([this] { Run(); });
  }
  ~Task() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so the change cannot fall between Wait's test of the flag and its going to
      // sleep, which would lose the notification.
      stopped_.store(true);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // True when the wait ended by cancellation.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value: false when the delay ran out, true once stopped, and
    // at once if that was already so.
    return cv_.wait_for(lock, d, [this] { return stopped_.load(); });
  }

  void Run() {
    // The try encloses the whole loop, so an exception that reaches it ends the heartbeats but not
    // the program.
    try {
      std::chrono::milliseconds next = cfg_.first_delay;
      while (!Wait(next)) {
        SendOne();
        next = cfg_.interval;  // re-armed after the send, so beats are the interval plus a send apart
      }
    } catch (const std::exception& e) {
      log::Warn("telemetry: panic in heartbeat task caught", {{"panic", e.what()}});
    } catch (...) {
      log::Warn("telemetry: panic in heartbeat task caught", {{"panic", "unknown"}});
    }
  }

  void SendOne() {
    const auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    std::string body;
    try {
      body = HeartbeatPayload(machine_id_, cfg_, up.count()).dump();
    } catch (...) {
      // Only this beat is skipped; Run goes on to the next interval.
      return;
    }
    int status = PostJSON(cfg_.endpoint, body, UserAgent(cfg_.client_version, cfg_.app_mode), kSendDeadline,
                          "telemetry: heartbeat post failed (offline?)", &stopped_);
    if (status >= 400) log::Debug("telemetry: heartbeat non-2xx", {{"status", status}});
  }

  HeartbeatConfig cfg_;
  std::string machine_id_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace

core::Json HeartbeatPayload(const std::string& machine_id, const HeartbeatConfig& cfg,
                            int64_t uptime_seconds) {
  core::Json j;
  j["machine_id"] = machine_id;
  j["app_mode"] = cfg.app_mode;
  j["client_version"] = cfg.client_version;
  j["os"] = "windows";
  j["arch"] = "amd64";
  j["uptime_seconds"] = uptime_seconds;
  return j;
}

std::unique_ptr<HeartbeatTask> StartHeartbeats(HeartbeatConfig cfg) {
  if (cfg.endpoint.empty()) return nullptr;
  return std::make_unique<Task>(std::move(cfg));
}

}  // namespace norla::telemetry
