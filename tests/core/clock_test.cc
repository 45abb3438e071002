#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace norla::core
