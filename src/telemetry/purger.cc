#include "telemetry/purger.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/logger.h"

namespace norla::telemetry {

void PurgeConfig::Normalize() {
  if (retention.count() <= 0) retention = std::chrono::hours(24 * 90);
  if (hour_local < 0 || hour_local > 23) hour_local = 3;
}

std::string PurgeCutoff(core::TimePoint now, std::chrono::hours retention) {
  return core::FormatUTC(now - retention);
}

std::chrono::milliseconds NextPurgeDelay(core::TimePoint now, int hour_local) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = hour_local;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  core::TimePoint next = std::chrono::system_clock::from_time_t(std::mktime(&local));
  if (next <= now) next += std::chrono::hours(24);
  return std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
}

void RunPurgeOnce(Purger& purger, CrashPurger* crashes, std::string_view cutoff) {
  const std::string cut(cutoff);
  auto n = purger.PurgeOlderThan(cut);
  if (!n.ok()) {
    log::Warn("telemetry: purge failed", {{"error", n.error().Text()}, {"cutoff_utc", cut}});
    return;
  }
  log::Info("telemetry: purge done", {{"deleted", *n}, {"cutoff_utc", cut}});
  if (crashes == nullptr) return;
  auto c = crashes->PurgeCrashesOlderThan(cut);
  if (!c.ok())
    log::Warn("telemetry: crash purge failed", {{"error", c.error().Text()}, {"cutoff_utc", cut}});
  else
    log::Info("telemetry: crash purge done", {{"deleted", *c}, {"cutoff_utc", cut}});
}

namespace {

class Task final : public PurgeTask {
 public:
  Task(std::shared_ptr<Purger> purger, PurgeConfig cfg) : purger_(std::move(purger)), cfg_(cfg) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Task() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    try {
      for (;;) {
        const auto delay = NextPurgeDelay(core::SystemClock().Now(), cfg_.hour_local);
        log::Info("telemetry: purger scheduled",
                  {{"next_in", std::to_string(delay.count() / 1000) + "s"},
                   {"hour_local", cfg_.hour_local},
                   {"retention", std::to_string(cfg_.retention.count()) + "h"}});
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, delay, [this] { return stopped_; })) return;
        }
        RunPurgeOnce(*purger_, dynamic_cast<CrashPurger*>(purger_.get()),
                     PurgeCutoff(core::SystemClock().Now(), cfg_.retention));
      }
    } catch (const std::exception& e) {
      log::Warn("telemetry: panic in purger task caught", {{"panic", e.what()}});
    } catch (...) {
      log::Warn("telemetry: panic in purger task caught", {{"panic", "unknown"}});
    }
  }

  std::shared_ptr<Purger> purger_;
  PurgeConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PurgeTask> StartPurger(std::shared_ptr<Purger> purger, PurgeConfig cfg) {
  if (!purger) return nullptr;
  cfg.Normalize();
  return std::make_unique<Task>(std::move(purger), cfg);
}

}  // namespace norla::telemetry
