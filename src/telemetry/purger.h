#pragma once

// The daily purge of stored heartbeats and crash reports older than the retention (90 days), at a
// fixed local hour (03:00).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace norla::telemetry {

// Deletes the heartbeats stamped before the UTC cut-off text; the number deleted.
class Purger {
 public:
  virtual ~Purger() = default;
  virtual core::Result<int64_t> PurgeOlderThan(std::string_view cutoff) = 0;
};
// Offered by stores that also keep crash reports.
class CrashPurger {
 public:
  virtual ~CrashPurger() = default;
  virtual core::Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff) = 0;
};

struct PurgeConfig {
  std::chrono::hours retention{0};  // 0 or less: 90 days
  int hour_local = -1;              // outside 0..23: 3
  void Normalize();
};

// The UTC text "YYYY-MM-DD HH:MM:SS" of `due` (the moment the purge was due) minus the retention.
std::string PurgeCutoff(core::TimePoint due, std::chrono::hours retention);
// One purge: heartbeats, then (when offered and the first succeeded) crash reports.
void RunPurgeOnce(Purger& purger, CrashPurger* crashes, std::string_view cutoff);

class PurgeTask {
 public:
  virtual ~PurgeTask() = default;
  virtual void Stop() = 0;
};

// Purges every day at the configured hour (core::DailyTask), cutting off at the moment each purge was
// due. Returns at once; null without a purger. The clock must outlive the task.
std::unique_ptr<PurgeTask> StartPurger(std::shared_ptr<Purger> purger, PurgeConfig cfg,
                                       const core::Clock& clock = core::SystemClock());

}  // namespace norla::telemetry
