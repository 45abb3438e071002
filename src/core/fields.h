#pragma once

// One field list per record. `NORLA_FIELDS(Product, id, tenant_id, code)` after the struct gives a
// visitor over (name, member) pairs, found by argument-dependent lookup:
//
//   NorlaVisit(product, [](const char* name, auto& member) { ... });
//
// JSON (core/json.h), row scanning and column lists (db) are all built on it, so no record is mapped
// by hand twice. A record may also declare
//   static constexpr std::string_view kJsonHidden[] = {"password_hash"};  // never written to or read from JSON
//   static constexpr std::string_view kNotColumns[] = {"product_name"};   // joined, not stored
//
// A record read from a request body may declare the bounds its fields are held to (core/bounds.h):
//   static constexpr std::string_view kTable = "md_product";  // texts fit the columns of their names
//   static constexpr core::FieldRule kFieldRules[] = {
//       core::StoredIn("barcodes", "md_product_barcode.barcode"),  // a text kept in another column
//       core::NotNegative("qty"),
//       core::Password("password"),  // a password to hash: what bcrypt takes whole
//   };
//
// Conventions of the members' types:
//   int64_t            an identifier: a decimal string in JSON, read back only from a JSON string
//   int, double, bool  plain JSON numbers / booleans
//   NumInt64           a 64-bit count that is not an identifier: a plain JSON number
//   NullString, NullInt64, NullFloat64 (core/types.h)  nullable columns

#include <string_view>
#include <type_traits>

namespace norla::core {

// A 64-bit integer written to JSON as a number (identifiers use int64_t and are written as strings).
using NumInt64 = long long;
static_assert(!std::is_same_v<NumInt64, int64_t>, "NumInt64 must be a type distinct from int64_t");

// A request record's rule on one of its fields (see above).
struct FieldRule {
  std::string_view field;
  // The column the text (or each text of a list) is stored in: "table.column", or a column of the
  // record's kTable.
  std::string_view column;
  bool not_negative = false;
  // A new password: at most kMaxPasswordBytes bytes and no NUL byte (bcrypt reads no further).
  bool password = false;
};
constexpr FieldRule StoredIn(std::string_view field, std::string_view column) { return {field, column, false}; }
constexpr FieldRule NotNegative(std::string_view field) { return {field, {}, true}; }
constexpr FieldRule Password(std::string_view field) { return {field, {}, false, true}; }

template <class T>
concept Record = requires(T& t) { NorlaVisit(t, [](const char*, auto&) {}); };

template <class T>
constexpr bool IsJsonHidden(std::string_view name) {
  if constexpr (requires { T::kJsonHidden; }) {
    for (auto n : T::kJsonHidden)
      if (n == name) return true;
  }
  return false;
}

template <class T>
constexpr bool IsColumn(std::string_view name) {
  if constexpr (requires { T::kNotColumns; }) {
    for (auto n : T::kNotColumns)
      if (n == name) return false;
  }
  return true;
}

}  // namespace norla::core

#define NORLA_PARENS ()
#define NORLA_EXPAND(...) NORLA_EXPAND4(NORLA_EXPAND4(NORLA_EXPAND4(NORLA_EXPAND4(__VA_ARGS__))))
#define NORLA_EXPAND4(...) NORLA_EXPAND3(NORLA_EXPAND3(NORLA_EXPAND3(NORLA_EXPAND3(__VA_ARGS__))))
#define NORLA_EXPAND3(...) NORLA_EXPAND2(NORLA_EXPAND2(NORLA_EXPAND2(NORLA_EXPAND2(__VA_ARGS__))))
#define NORLA_EXPAND2(...) NORLA_EXPAND1(NORLA_EXPAND1(NORLA_EXPAND1(NORLA_EXPAND1(__VA_ARGS__))))
#define NORLA_EXPAND1(...) __VA_ARGS__
#define NORLA_FOR_EACH(macro, ...) __VA_OPT__(NORLA_EXPAND(NORLA_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define NORLA_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(NORLA_FOR_EACH_AGAIN NORLA_PARENS(macro, __VA_ARGS__))
#define NORLA_FOR_EACH_AGAIN() NORLA_FOR_EACH_HELPER

#define NORLA_VISIT_ONE(m) visit(#m, self.m);

#define NORLA_FIELDS(T, ...)                                                     \
  template <class Visitor>                                                       \
  inline void NorlaVisit(T& self, Visitor&& visit) {                             \
    NORLA_FOR_EACH(NORLA_VISIT_ONE, __VA_ARGS__)                                 \
  }                                                                              \
  template <class Visitor>                                                       \
  inline void NorlaVisit(const T& self, Visitor&& visit) {                       \
    NORLA_FOR_EACH(NORLA_VISIT_ONE, __VA_ARGS__)                                 \
  }
