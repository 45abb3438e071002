#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <map>

namespace norla::core {

// A nullable text column. JSON: the text, or null when not valid.
struct NullString {
  std::string value;
  bool valid = false;

  NullString() = default;
  NullString(std::string v) : value(std::move(v)), valid(true) {}  // NOLINT: implicit by design
  NullString(const char* v) : value(v), valid(true) {}             // NOLINT
  static NullString Null() { return {}; }
  bool operator==(const NullString& o) const { return valid == o.valid && (!valid || value == o.value); }
  // The text, or "" when not valid.
  const std::string& str() const { static const std::string empty; return valid ? value : empty; }
};

// A nullable 64-bit integer column. JSON: a decimal string, or null when not valid.
struct NullInt64 {
  int64_t value = 0;
  bool valid = false;

  NullInt64() = default;
  NullInt64(int64_t v) : value(v), valid(true) {}  // NOLINT: implicit by design
  static NullInt64 Null() { return {}; }
  bool operator==(const NullInt64& o) const { return valid == o.valid && (!valid || value == o.value); }
};

// A nullable floating-point column. JSON: a number, or null when not valid.
struct NullFloat64 {
  double value = 0;
  bool valid = false;

  NullFloat64() = default;
  NullFloat64(double v) : value(v), valid(true) {}  // NOLINT: implicit by design
  bool operator==(const NullFloat64& o) const { return valid == o.valid && (!valid || value == o.value); }
};

// An integer that clients send as a number or as a decimal string (identifiers in request bodies).
// Reads null as 0; writes a plain JSON number.
struct FlexInt64 {
  int64_t value = 0;
  int64_t Int64() const { return value; }
  bool operator==(const FlexInt64& o) const = default;
};

// Paging and search parameters of a list request.
struct PageQuery {
  int page = 1;
  int page_size = 20;
  std::string keyword;
  std::string order_by;

  // page below 1 -> 1; page_size below 1 -> 20, above 100 -> 100.
  void Normalize();
  // (page - 1) * page_size, saturating.
  int64_t Offset() const;

  // Reads page, page_size, keyword and order_by from query parameters, then normalises.
  static PageQuery FromParams(const std::map<std::string, std::string, std::less<>>& params);
};

// Builds an ORDER BY expression from a client's order_by using only allow-listed column expressions.
std::string SafeOrderBy(std::string_view order_by,
                        const std::map<std::string, std::string, std::less<>>& allow,
                        std::string_view fallback);

// Parses a decimal integer the way list parameters are read: not a number -> 0, beyond the 64-bit
// range -> the nearest 64-bit limit.
int64_t ParseIntSaturating(std::string_view text);

// Clamps a 64-bit value into the int range.
int ClampToInt(int64_t v);

// The 22 tables whose writes are reported to the change tracker, in sync order.
extern const char* const kSyncableTables[22];
bool IsSyncableTable(std::string_view table);

}  // namespace norla::core
