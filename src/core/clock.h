#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norla::core {

using TimePoint = std::chrono::system_clock::time_point;

// The one source of "now", injectable so that tests can move across midnight or backwards.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The time that measures intervals (how long a lease has left): never jumps when the wall clock is
  // set. The process's steady clock unless a test moves it.
  virtual std::chrono::steady_clock::time_point Steady() const { return std::chrono::steady_clock::now(); }
};

// The process clock (std::chrono::system_clock).
const Clock& SystemClock();

// A clock tests set by hand. Other threads (the log writer, a background task) may read it while the
// test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint t) : now_(t.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  // Starts at the process's steady time when the clock was made and moves only with Advance.
  std::chrono::steady_clock::time_point Steady() const override {
    return steady_start_ + std::chrono::steady_clock::duration(steady_.load());
  }
  // The wall clock is set: intervals measured by Steady() do not move.
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  // Time passes: both move.
  void Advance(std::chrono::milliseconds d) {
    now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
    steady_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> now_;
  const std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
};

// Formats with strftime patterns in UTC or in the process's local zone (TZ).
std::string FormatUTC(TimePoint t, const char* pattern = "%Y-%m-%d %H:%M:%S");
std::string FormatLocal(TimePoint t, const char* pattern = "%Y-%m-%d %H:%M:%S");
// RFC 3339 with the local offset and milliseconds, as the log writes it.
std::string FormatRFC3339Local(TimePoint t);

// "YYYY-MM-DD HH:MM:SS" of now, UTC / local.
std::string NowUTCText(const Clock& clock = SystemClock());
std::string NowLocalText(const Clock& clock = SystemClock());
// "YYYY-MM-DD" of today, local.
std::string TodayLocal(const Clock& clock = SystemClock());

// Parses "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" as a local time; false when malformed.
bool ParseLocal(std::string_view text, TimePoint& out);
bool ParseUTC(std::string_view text, TimePoint& out);
bool IsDate(std::string_view text);  // exactly YYYY-MM-DD and a real calendar day

// A stored UTC stamp "YYYY-MM-DD HH:MM:SS" as the local time people read; any other text (empty, a
// date alone, malformed) comes back unchanged.
std::string UTCStampToLocal(std::string_view utc);

// How the process's zone (TZ) moves local time against UTC between two instants (seconds since
// 1970-01-01 UTC): the offset in force at `from`, then each change as the first second it applies and
// the new offset, in order. A zone without daylight saving between them has no changes.
struct ZoneOffsets {
  int first_offset = 0;  // seconds east of UTC
  std::vector<std::pair<int64_t, int>> changes;
};
ZoneOffsets LocalZoneOffsets(int64_t from, int64_t to);

// The UTC stamps "YYYY-MM-DD HH:MM:SS" of the start of local day `from` and of the start of the local
// day after `to` (an exclusive upper bound), for comparing local dates with UTC-stamped columns.
std::pair<std::string, std::string> LocalDaysToUTCRange(std::string_view from, std::string_view to);
// The same for one bound: the start of the local day, or of the day after it.
std::string LocalDayStartUTC(std::string_view date);
std::string LocalDayEndExclusiveUTC(std::string_view date);

}  // namespace norla::core
