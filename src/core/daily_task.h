#pragma once

// Work done once a day at a fixed local hour: the purge of old telemetry, the demo tenant's reset.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"

namespace norla::core {

// The first `hour`:00:00 local time after `after`: that calendar day's when it lies later, else the next
// calendar day's (a calendar day, not 24 hours, so a daylight-saving change does not move the hour).
TimePoint NextLocalHour(TimePoint after, int hour);

// Runs `run(due)` on a thread of its own every day at `hour`:00:00 local time until Stop(). `due` is the
// moment the run was due, and the run takes it for "now" (a purge's cut-off): the thread may get to the
// run a little before the clock shows that moment or well after it (a loaded machine, a clock set
// meanwhile), and neither moves what the run does. The next run is due the day after `due`, so an early
// wake-up does not run the same day twice; days the process slept through are not made up.
class DailyTask {
 public:
  // `name` labels the task's log lines. The clock must outlive the task.
  DailyTask(std::string name, int hour, std::function<void(TimePoint due)> run,
            const Clock& clock = SystemClock());
  ~DailyTask();
  DailyTask(const DailyTask&) = delete;
  DailyTask& operator=(const DailyTask&) = delete;

  // Ends the thread, after the run in progress if there is one; once is enough.
  void Stop();

 private:
  void Loop();

  const std::string name_;
  const int hour_;
  const std::function<void(TimePoint)> run_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace norla::core
