#include "core/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/daily_task.h"

namespace norla::core {
namespace {

// Runs `body` with the process in `zone`, then puts the old zone back.
template <class F>
void InZone(const char* zone, F body) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  setenv("TZ", zone, 1);
  tzset();
  body();
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ClockTest, ZoneOffsetsListEachChangeToTheSecond) {
  constexpr int64_t k2024 = 1704067200, k2025 = 1735689600;
  struct Case {
    const char* zone;
    int first;
    std::vector<std::pair<int64_t, int>> changes;
  };
  const Case cases[] = {
      // 2024-03-10 07:00:00 and 2024-11-03 06:00:00 UTC.
      {"America/New_York", -18000, {{1710054000, -14400}, {1730613600, -18000}}},
      {"Asia/Shanghai", 28800, {}},
      {"UTC", 0, {}},
      // Half an hour of daylight saving: 2024-04-06 15:00:00 and 2024-10-05 15:30:00 UTC.
      {"Australia/Lord_Howe", 39600, {{1712415600, 37800}, {1728142200, 39600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    InZone(c.zone, [&] {
      ZoneOffsets z = LocalZoneOffsets(k2024, k2025);
      EXPECT_EQ(z.first_offset, c.first);
      EXPECT_EQ(z.changes, c.changes);
    });
  }
}

// A daily run keeps its local hour on the days the clock changes for daylight saving: it comes a
// calendar day later, not 24 hours.
TEST(ClockTest, NextLocalHourKeepsTheHourAcrossDaylightSaving) {
  InZone("America/New_York", [] {
    struct Case {
      const char* after;
      int hour;
      const char* next;
    } cases[] = {
        {"2026-03-07 03:00:00", 3, "2026-03-08 03:00:00"},  // 23 hours later
        {"2026-10-31 03:00:00", 3, "2026-11-01 03:00:00"},  // 25 hours later
        {"2026-03-08 01:59:59", 4, "2026-03-08 04:00:00"},
        {"2026-03-10 02:59:59", 3, "2026-03-10 03:00:00"},
        {"2026-03-10 03:00:00", 3, "2026-03-11 03:00:00"},
        {"2026-02-28 04:00:00", 3, "2026-03-01 03:00:00"},
        {"2026-12-31 12:00:00", 0, "2027-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
      TimePoint after;
      ASSERT_TRUE(ParseLocal(c.after, after)) << c.after;
      EXPECT_EQ(FormatLocal(NextLocalHour(after, c.hour)), c.next) << c.after;
    }
  });
}

// The thread gets to a run when the clock still reads a moment before it was due: the run takes the
// moment it was due, and the early reading does not run that day a second time.
TEST(DailyTaskTest, RunTakesTheMomentItWasDueOncePerDay) {
  TimePoint due;
  ASSERT_TRUE(ParseLocal("2026-03-10 04:00:00", due));
  FakeClock clock(due - std::chrono::milliseconds(10));  // and it stays there
  std::mutex mu;
  std::condition_variable ran;
  std::vector<TimePoint> runs;
  DailyTask task(
      "test", 4,
      [&](TimePoint at) {
        std::lock_guard g(mu);
        runs.push_back(at);
        ran.notify_all();
      },
      clock);
  std::unique_lock g(mu);
  ASSERT_TRUE(ran.wait_for(g, std::chrono::seconds(60), [&] { return !runs.empty(); }));
  EXPECT_EQ(runs[0], due);
  // A second run would come at once, as the clock has not reached the first.
  EXPECT_FALSE(ran.wait_for(g, std::chrono::milliseconds(300), [&] { return runs.size() > 1; }));
  g.unlock();
  task.Stop();
  EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace norla::core
