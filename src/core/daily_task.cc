/*
 * Runs a job once a day on its own thread. The constructor starts Loop, which waits on the
 * condition variable until the due moment, runs the job and works out the next one. Stop sets the
 * shared flag under the mutex, wakes the wait and joins.
 */
#include "core/daily_task.h"

#include <ctime>
#include <exception>
#include <utility>

#include "core/logger.h"

namespace norla::core {

TimePoint NextLocalHour(TimePoint after, int hour) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(after);
  for (int days = 0;; ++days) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    tm.tm_mday += days;  // mktime carries month and year ends
    tm.tm_hour = hour;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // With -1 mktime finds out itself whether daylight saving holds on that day; today's flag
    // could shift the hour.
    tm.tm_isdst = -1;
    const TimePoint at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    if (at > after) return at;
  }
}

DailyTask::DailyTask(std::string name, int hour, std::function<void(TimePoint)> run, const Clock& clock)
    : name_(std::move(name)), hour_(hour), run_(std::move(run)), clock_(clock) {
  thread_ = std::thread([this] { Loop(); });
}

DailyTask::~DailyTask() { Stop(); }

void DailyTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DailyTask::Loop() {
  TimePoint due = NextLocalHour(clock_.Now(), hour_);
  for (;;) {
    const auto wait = due - clock_.Now();
    log::Info("daily task scheduled",
              {{"task", name_},
               {"next_run", FormatLocal(due)},
               {"wait", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s"}});
    {
      std::unique_lock lock(mu_);
      // The flag is tested before sleeping, so an earlier Stop is not missed; a wait of zero or
      // less goes straight to the run.
      if (stop_cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    // An exception leaving the thread's function would end the whole process.
    try {
      run_(due);
    } catch (const std::exception& e) {
      log::Error("daily task failed", {{"task", name_}, log::Err(e.what())});
    } catch (...) {
      log::Error("daily task failed", {{"task", name_}, log::Err("unknown exception")});
    }
    TimePoint next = NextLocalHour(due, hour_);
    // If the day after `due` has passed too, counting restarts from the clock: due Monday 03:00,
    // finished Wednesday 10:00, next Thursday 03:00.
    if (const TimePoint now = clock_.Now(); next <= now) next = NextLocalHour(now, hour_);
    due = next;
  }
}

}  // namespace norla::core
