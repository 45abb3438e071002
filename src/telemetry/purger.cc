/*
 * Turns the moment each daily purge was due into a cut-off text and has the store delete what is
 * older. As the cut-off follows the due moment and not the current time, a late run uses the same
 * one as a punctual run. A failure is logged and ends that run.
 */
#include "telemetry/purger.h"

#include "core/daily_task.h"
#include "core/logger.h"

namespace norla::telemetry {

void PurgeConfig::Normalize() {
  // Zero would put the cut-off at the due moment itself, leaving no history.
  if (retention.count() <= 0) retention = std::chrono::hours(24 * 90);
  if (hour_local < 0 || hour_local > 23) hour_local = 3;
}

std::string PurgeCutoff(core::TimePoint due, std::chrono::hours retention) {
  // Due at 2026-04-01 03:00:00 UTC with 2160 hours (90 days) gives "2026-01-01 03:00:00".
  return core::FormatUTC(due - retention);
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
  Task(std::shared_ptr<Purger> purger, PurgeConfig cfg, const core::Clock& clock)
      : purger_(std::move(purger)),
        daily_("telemetry purge", cfg.hour_local,
               [this, retention = cfg.retention](core::TimePoint due) {
                 // The cast gives null when the store does not also implement CrashPurger;
                 // RunPurgeOnce then stops after the heartbeats.
                 RunPurgeOnce(*purger_, dynamic_cast<CrashPurger*>(purger_.get()), PurgeCutoff(due, retention));
               },
               clock) {}
  void Stop() override { daily_.Stop(); }

 private:
  std::shared_ptr<Purger> purger_;
  core::DailyTask daily_;  // after the purger it runs
};

}  // namespace

std::unique_ptr<PurgeTask> StartPurger(std::shared_ptr<Purger> purger, PurgeConfig cfg, const core::Clock& clock) {
  if (!purger) return nullptr;
  cfg.Normalize();
  return std::make_unique<Task>(std::move(purger), cfg, clock);
}

}  // namespace norla::telemetry
