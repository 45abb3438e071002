#pragma once

// The bounds a record is held to before anything is written, whichever way it came in: every text fits
// the column it is stored in (the record's kTable and kFieldRules, core/fields.h), numbers are finite and
// below kMaxMagnitude, plain integers (NumInt64) too, and the fields marked NotNegative are not below
// zero. A JSON body's numbers (and integers within their field's type) are held already when they are
// decoded (core/json.h). Fields marked Password hold what a password hash takes whole. A broken bound is
// error 10001 whose message names the field ("lines[2].qty"). Rows that are not records (a migration
// document's, a device's snapshot) are held to the same bounds by column (db/columns.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"

namespace norla::core {

// The magnitude (exclusive) of any number a request may carry: money and quantities well below it,
// and what the arithmetic on them gives (a quantity times a price, sums, points) stays finite and exact
// enough for cents.
inline constexpr double kMaxMagnitude = 1e12;

// How much a text column holds: `max` characters, or `max` bytes when `bytes`.
struct TextLimit {
  size_t max = 0;
  bool bytes = false;
};

// The limit of a column of a table, or nullopt when it has none (or is not known).
using TextLimitLookup = std::optional<TextLimit> (*)(std::string_view table, std::string_view column);

// Characters of a UTF-8 text: the bytes that do not continue a character.
size_t CountChars(std::string_view s);

// Whether a number may be stored: finite and below kMaxMagnitude.
inline bool NumberInBounds(double v) { return v > -kMaxMagnitude && v < kMaxMagnitude; }

// What is wrong with a field ("cost_price 超出允许范围"), for messages of their own (an import's rows).
std::string OutOfRangeText(std::string_view field);
std::string TooLongText(std::string_view field, TextLimit limit);

// The limit a text breaks in `column` of `table`, or nullopt when it fits (or the column has none).
std::optional<TextLimit> TextOverLimit(std::string_view text, std::string_view table, std::string_view column,
                                       TextLimitLookup lookup);

// The refusals, each 10001 naming the field.
Error OutOfRange(std::string_view field);
Error Negative(std::string_view field);
Error TooLong(std::string_view field, TextLimit limit);

// A figure the program keeps adding to (a member's stored value, points or spend, a stock row's quantity
// and value) is held to the bound every migration import and backup restore holds its rows to, so that
// whatever the program accepts, its own backup restores: a write that would leave the figure at
// kMaxMagnitude or past it is refused with 10001 "<what>超出允许范围" before anything is written.
Status CheckKept(double value, std::string_view what);
// The figures of a stock row as a movement would leave them (quantity, value, average cost).
Status CheckStockFigures(double qty, double value, double avg);

// The most bytes of a password that a bcrypt hash covers.
inline constexpr size_t kMaxPasswordBytes = 72;

// A password a hash can be made of: at most kMaxPasswordBytes bytes and no NUL byte, else 10001 naming
// `field`.
Status CheckPassword(std::string_view plain, std::string_view field);

namespace bounds_detail {

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr std::string_view TableOf() {
  if constexpr (requires { T::kTable; }) {
    return T::kTable;
  } else {
    return {};
  }
}

template <class T>
constexpr const FieldRule* RuleOf(std::string_view field) {
  if constexpr (requires { T::kFieldRules; }) {
    for (const auto& r : T::kFieldRules)
      if (r.field == field) return &r;
  }
  return nullptr;
}

// Where a field's text is stored: the rule's "table.column", the rule's column of the record's table,
// or the field's own name there.
struct Column {
  std::string_view table;
  std::string_view name;
};
Column ColumnOf(std::string_view table, std::string_view field, const FieldRule* rule);

Status CheckText(std::string_view text, const std::string& path, Column column, TextLimitLookup lookup);

template <class T>
Status CheckRecord(const T& rec, std::string& path, TextLimitLookup lookup);

template <class M>
Status CheckMember(const M& m, std::string& path, Column column, bool not_negative, TextLimitLookup lookup) {
  if constexpr (std::is_same_v<M, std::string>) {
    return CheckText(m, path, column, lookup);
  } else if constexpr (std::is_same_v<M, NullString>) {
    return m.valid ? CheckText(m.value, path, column, lookup) : Status{};
  } else if constexpr (std::is_same_v<M, NullFloat64>) {
    // A record not read from JSON (a file's row) has had no decoder hold its numbers.
    if (!m.valid) return {};
    if (!NumberInBounds(m.value)) return OutOfRange(path);
    if (not_negative && m.value < 0) return Negative(path);
    return {};
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!NumberInBounds(m)) return OutOfRange(path);
    if (not_negative && m < 0) return Negative(path);
    return {};
  } else if constexpr (std::is_same_v<M, NullInt64> || std::is_same_v<M, FlexInt64>) {
    if (not_negative && m.value < 0) return Negative(path);
    return {};
  } else if constexpr (std::is_same_v<M, NumInt64>) {
    // A plain integer (points, a sort order, a limit) is a count, not an identifier: it is held to the
    // same magnitude as money, so that sums and balances built from it stay within their columns.
    if (!(m > -static_cast<NumInt64>(kMaxMagnitude) && m < static_cast<NumInt64>(kMaxMagnitude)))
      return OutOfRange(path);
    if (not_negative && m < 0) return Negative(path);
    return {};
  } else if constexpr (std::is_arithmetic_v<M> && std::is_signed_v<M>) {
    if (not_negative && m < 0) return Negative(path);
    return {};
  } else if constexpr (IsList<M>::value) {
    const size_t base = path.size();
    for (size_t i = 0; i < m.size(); ++i) {
      path += '[';
      path += std::to_string(i);
      path += ']';
      Status st = CheckMember(m[i], path, column, not_negative, lookup);
      if (!st.ok()) return st;
      path.resize(base);
    }
    return {};
  } else if constexpr (Record<M>) {
    return CheckRecord(m, path, lookup);
  } else {
    return {};
  }
}

template <class T>
Status CheckRecord(const T& rec, std::string& path, TextLimitLookup lookup) {
  constexpr std::string_view table = TableOf<T>();
  Status out;
  NorlaVisit(rec, [&](const char* name, const auto& member) {
    if (!out.ok() || IsJsonHidden<T>(name)) return;
    const FieldRule* rule = RuleOf<T>(name);
    const size_t base = path.size();
    if (!path.empty()) path += '.';
    path += name;
    out = CheckMember(member, path, ColumnOf(table, name, rule), rule && rule->not_negative, lookup);
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      if (out.ok() && rule && rule->password) out = CheckPassword(member, path);
    }
    if (out.ok()) path.resize(base);
  });
  return out;
}

}  // namespace bounds_detail

// A text taken outside a request record, held to the column ("table.column") it is stored in.
inline Status CheckColumnText(std::string_view text, std::string_view field, std::string_view column,
                              TextLimitLookup lookup) {
  const FieldRule rule = StoredIn(field, column);
  return bounds_detail::CheckText(text, std::string(field), bounds_detail::ColumnOf({}, field, &rule),
                                  lookup);
}

// Checks the declared bounds of a bound request record (and of the records in its lists).
template <class T>
Status CheckBounds(const T& rec, TextLimitLookup lookup) {
  std::string path;
  return bounds_detail::CheckRecord(rec, path, lookup);
}

}  // namespace norla::core
