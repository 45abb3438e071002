#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norla::repo {

// One page of a paged list and the number of rows of all pages.
template <class T>
struct Paged {
  std::vector<T> items;
  int64_t total = 0;
};

// SQL for stored figures kept at their decimals (money at core::kMoneyDecimals, quantities at
// core::kQtyDecimals), the same on both engines, so that adding and subtracting never stores a binary
// residue (0.19999999999999998 after 0.3 - 0.1):
//   "UPDATE mbr_member SET stored_balance=" + RoundedSql("stored_balance+:s", 2) + ...
// Adding 0.0 turns the -0 that rounding a tiny negative residue gives into 0.
inline std::string RoundedSql(std::string_view expr, int decimals) {
  return "(ROUND(" + std::string(expr) + "," + std::to_string(decimals) + ")+0.0)";
}

// `expr` as whole cents, so that a sufficiency test compares integers:
//   "WHERE " + CentsSql("stored_balance") + ">=" + CentsSql(":amt")
inline std::string CentsSql(std::string_view expr) { return "ROUND((" + std::string(expr) + ")*100)"; }

}  // namespace norla::repo
