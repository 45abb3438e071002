#pragma once

// Many rows in one statement on either engine: INSERT ... SELECT ... FROM Integers(5) WHERE n < 20000.

#include <string>

namespace norla::testing {

// A derived table, named x, of the whole numbers from 0 to 10^digits - 1 in its column n: a cross join
// of `digits` tables of the ten digits.
inline std::string Integers(int digits) {
  const std::string digit =
      "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
  std::string sum = "t0.d";
  std::string from = digit + " t0";
  std::string weight = "1";
  for (int i = 1; i < digits; ++i) {
    weight += "0";
    const std::string t = "t" + std::to_string(i);
    sum += " + " + weight + " * " + t + ".d";
    from += ", " + digit + " " + t;
  }
  return "(SELECT " + sum + " AS n FROM " + from + ") x";
}

}  // namespace norla::testing
