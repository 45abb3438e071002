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

// The UTC text "YYYY-MM-DD HH:MM:SS" of now minus the retention.
std::string PurgeCutoff(core::TimePoint now, std::chrono::hours retention);
// Delay from `now` to today's `hour_local`:00:00 local, or that moment plus 24 hours when it is not
// later than now.
std::chrono::milliseconds NextPurgeDelay(core::TimePoint now, int hour_local);
// One purge: heartbeats, then (when offered and the first succeeded) crash reports.
void RunPurgeOnce(Purger& purger, CrashPurger* crashes, std::string_view cutoff);

class PurgeTask {
 public:
  virtual ~PurgeTask() = default;
  virtual void Stop() = 0;
};

// Returns at once; null without a purger. The purger must outlive the task.
std::unique_ptr<PurgeTask> StartPurger(std::shared_ptr<Purger> purger, PurgeConfig cfg);

}  // namespace norla::telemetry
