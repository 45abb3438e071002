/*
 * Turns time points into text and parses text back, in UTC or in the process's local zone.
 * Formatting goes through Format, while ParseParts checks the text and fills a std::tm that mktime
 * or timegm then converts. The day-bound functions chain both directions: a local date is parsed
 * to an instant and written out as a UTC stamp. The zone scan works on plain epoch seconds
 * instead.
 */
#include "core/clock.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace norla::core {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// Half a second before the epoch, tt is first 0 and then stepped back to -1, so the UTC text reads
// 23:59:59 of the day before.
std::string Format(TimePoint t, const char* pattern, bool utc) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; floor for times before the epoch.
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in buf, so an overlong result comes back as an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

bool ParseParts(std::string_view s, std::tm& tm) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  std::string text(s);
  int consumed = 0;
  if (text.size() == 10) {
    // %n is not counted in sscanf's result; consumed shows that the match reached the end of the
    // text.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) return false;
  } else if (text.size() == 19) {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &consumed) != 6 ||
        consumed != 19)
      return false;
  } else {
    return false;
  }
  // A short year can be made up for by a space: "202-01- 02" also consumes ten characters. Fixed
  // dash positions reject it.
  for (size_t i : {4u, 7u})
    if (text[i] != '-') return false;
  // The month must be in range before it indexes kDays. Second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 || h < 0 || mi < 0 || se < 0)
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // -1 makes mktime work out for itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return true;
}
}  // namespace

const Clock& SystemClock() {
  // Built on first use and kept until exit, so the returned reference stays valid for callers.
  static const RealClock clock;
  return clock;
}

std::string FormatUTC(TimePoint t, const char* pattern) { return Format(t, pattern, true); }
std::string FormatLocal(TimePoint t, const char* pattern) { return Format(t, pattern, false); }

std::string FormatRFC3339Local(TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps its sign: 250 ms before the epoch gives -250, then 750, matching the
  // second that Format floors to.
  if (ms < 0) ms += 1000;
  std::string base = Format(t, "%Y-%m-%dT%H:%M:%S", false);
  std::string zone = Format(t, "%z", false);  // +0800
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  base.append(frac);
  if (zone == "+0000") {
    base.push_back('Z');
  } else {
    // "+0800" -> "+08:00"
    if (zone.size() == 5) {
      base.append(zone, 0, 3);
      base.push_back(':');
      base.append(zone, 3, 2);
    } else {
      base.append(zone);
    }
  }
  return base;
}

std::string NowUTCText(const Clock& clock) { return FormatUTC(clock.Now()); }
std::string NowLocalText(const Clock& clock) { return FormatLocal(clock.Now()); }
std::string TodayLocal(const Clock& clock) { return FormatLocal(clock.Now(), "%Y-%m-%d"); }

bool ParseLocal(std::string_view text, TimePoint& out) {
  std::tm tm;
  if (!ParseParts(text, tm)) return false;
  std::time_t tt = std::mktime(&tm);
  out = std::chrono::system_clock::from_time_t(tt);
  return true;
}

bool ParseUTC(std::string_view text, TimePoint& out) {
  std::tm tm;
  if (!ParseParts(text, tm)) return false;
  std::time_t tt = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(tt);
  return true;
}

std::string UTCStampToLocal(std::string_view utc) {
  TimePoint t;
  // The length test keeps a date alone out, which ParseUTC would accept as midnight.
  if (utc.size() != 19 || !ParseUTC(utc, t)) return std::string(utc);
  return FormatLocal(t);
}

bool IsDate(std::string_view text) {
  std::tm tm;
  return text.size() == 10 && ParseParts(text, tm);
}

std::string LocalDayStartUTC(std::string_view date) {
  TimePoint t;
  // Only the date part counts, so a full stamp may be passed too. In a zone at +08:00,
  // "2024-03-01" gives "2024-02-29 16:00:00".
  if (!ParseLocal(date.substr(0, 10), t)) return std::string(date);
  return FormatUTC(t);
}

// Adds a calendar day rather than 24 hours, so a day of 23 or 25 hours still ends at the next
// local midnight.
std::string LocalDayEndExclusiveUTC(std::string_view date) {
  std::tm tm;
  if (!ParseParts(date.substr(0, 10), tm)) return std::string(date);
  tm.tm_mday += 1;  // mktime normalises month and year ends
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return FormatUTC(std::chrono::system_clock::from_time_t(tt));
}

ZoneOffsets LocalZoneOffsets(int64_t from, int64_t to) {
  auto offset_at = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<int>(tm.tm_gmtoff);
  };
  ZoneOffsets z;
  z.first_offset = offset_at(from);
  int current = z.first_offset;
  // Zones change their offset at most a few times a year; a day's step finds every change (two within
  // one day are not known to any zone) and halving pins it to the second.
  constexpr int64_t kStep = 24 * 3600;
  for (int64_t t = from; t < to; t += kStep) {
    // The last step is cut at `to`, so a change that takes effect exactly at `to` is still
    // reported.
    const int64_t end = std::min(t + kStep, to);
    const int next = offset_at(end);
    if (next == current) continue;
    int64_t lo = t, hi = end;  // offset_at(lo) == current, offset_at(hi) == next
    // Ends with lo and hi one second apart, about 17 halvings for a full day; hi is then the first
    // second of the new offset.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (offset_at(mid) == current ? lo : hi) = mid;
    }
    z.changes.emplace_back(hi, next);
    current = next;
  }
  return z;
}

std::pair<std::string, std::string> LocalDaysToUTCRange(std::string_view from, std::string_view to) {
  return {LocalDayStartUTC(from), LocalDayEndExclusiveUTC(to)};
}

}  // namespace norla::core
