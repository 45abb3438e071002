#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace norla::core {

// Adding +0.0 turns a -0 (a small negative residue rounded away) into 0 and leaves every other value.
double roundTwo(double x) { return std::round(x * 100) / 100 + 0.0; }

static_assert(kMoneyDecimals == 2, "roundTwo and Cents scale by 10^2");
int64_t Cents(double x) { return SaturatingInt64(std::round(x * 100)); }

static_assert(kQtyDecimals == 4, "RoundQty scales by 10^4");
double RoundQty(double x) { return std::round(x * 1e4) / 1e4 + 0.0; }
int64_t QtyUnits(double x) { return SaturatingInt64(std::round(x * 1e4)); }

int64_t SaturatingInt64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; every double below it converts.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

std::string FormatShortest(double x) {
  if (x == 0) return "0";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), x);
  (void)ec;
  return std::string(buf, ptr);
}

std::string FormatG(double x) {
  // Shortest digits that round-trip, laid out like %g: scientific when the decimal exponent is
  // below -4 or at least 6.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return "0";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, ptr);  // d.ddde±XX
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 6) {
    // Exponent with at least two digits.
    std::string mant = sci.substr(0, epos);
    char sign = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", sign, a);
    return mant + e;
  }
  auto [p2, ec2] = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
  (void)ec2;
  return std::string(buf, p2);
}

}  // namespace norla::core
