#pragma once

#include <cstdint>
#include <string>

namespace norla::core {

// A double as a 64-bit integer: truncated toward zero, NaN as 0, and values beyond the range as its
// nearest end, so that no conversion meets a value it cannot represent.
int64_t SaturatingInt64(double x);

// The decimals a sum of money keeps: cents.
inline constexpr int kMoneyDecimals = 2;

// Rounds to cents: x * 100 rounded half away from zero, divided by 100; never -0.
double roundTwo(double x);

// A sum of money as whole cents, for comparing amounts: two doubles that print alike as money
// (0.30000000000000004 and 0.3) compare equal, which a comparison of the doubles would not say.
int64_t Cents(double x);

// The decimals a quantity keeps (what the pages show).
inline constexpr int kQtyDecimals = 4;

// Rounds a quantity to kQtyDecimals decimals, half away from zero; never -0. Sums and differences of
// quantities go through it where they are computed, so that no binary residue (11.450000000000001,
// -2.220446049250313e-16) is stored or shown.
double RoundQty(double x);

// A quantity in units of its last decimal (1e-4), for comparing quantities as Cents compares money.
int64_t QtyUnits(double x);

// Whether a quantity has no more decimals than a quantity keeps: a line of 1.00001 would move the stock
// by what it rounds to while its ledger row records more.
inline bool KeepsQtyDecimals(double x) {
  const double kept = RoundQty(x);
  return kept - x < 1e-9 && x - kept < 1e-9;
}

// A number in its shortest form that reads back to the same double, in the style of %g: exponent form
// below 1e-4 and from 1e+06, at least two exponent digits ("1e+06", "0.5", "12", "1.5e-05").
std::string FormatG(double x);

// The shortest decimal text that reads back exactly; integral values have no ".0".
std::string FormatShortest(double x);

}  // namespace norla::core
