#pragma once

// Record helpers of the db layer (see db/db.h, which includes this): column lists and parameters
// built from a record's NORLA_FIELDS list.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/fields.h"
#include "db/statement.h"

namespace norla::db {

// The column names of T in field order: members of column types not listed in T::kNotColumns, minus
// `omit` (columns left to their defaults, such as created_at).
template <core::Record T>
std::vector<std::string_view> Columns(std::initializer_list<std::string_view> omit = {}) {
  std::vector<std::string_view> cols;
  T probe{};
  NorlaVisit(probe, [&](const char* name, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (kIsColumnType<M>) {
      std::string_view n(name);
      if (!core::IsColumn<T>(n)) return;
      for (auto o : omit)
        if (o == n) return;
      cols.push_back(n);
    }
  });
  return cols;
}

// "INSERT INTO t (a,b,c) VALUES (:a,:b,:c)". Build once per record type (a static) and bind the
// record with Bind().
template <core::Record T>
std::string InsertSQL(std::string_view table, std::initializer_list<std::string_view> omit = {}) {
  std::string cols, vals;
  for (auto c : Columns<T>(omit)) {
    if (!cols.empty()) cols += ',', vals += ',';
    cols += c;
    vals.append(":").append(c);
  }
  return "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + vals + ")";
}

// "UPDATE t SET a=:a,b=:b WHERE id=:id AND tenant_id=:tenant_id": every column but the keys and
// `omit`, matched on the keys. Append ", updated_at=datetime('now')" yourself by passing `extra_set`.
template <core::Record T>
std::string UpdateSQL(std::string_view table, std::initializer_list<std::string_view> keys,
                      std::initializer_list<std::string_view> omit = {}, std::string_view extra_set = {}) {
  std::string set, where;
  for (auto c : Columns<T>(omit)) {
    bool is_key = false;
    for (auto k : keys) is_key |= (k == c);
    if (is_key) continue;
    if (!set.empty()) set += ',';
    set.append(c).append("=:").append(c);
  }
  if (!extra_set.empty()) {
    if (!set.empty()) set += ',';
    set += extra_set;
  }
  for (auto k : keys) {
    if (!where.empty()) where += " AND ";
    where.append(k).append("=:").append(k);
  }
  return "UPDATE " + std::string(table) + " SET " + set + " WHERE " + where;
}

// Every column field of `rec` as a named parameter (texts viewed: `rec` must outlive the call).
template <core::Record T>
Params Bind(const T& rec) {
  Params p;
  NorlaVisit(rec, [&](const char* name, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (kIsColumnType<M>) p.Add(name, Value(member));
  });
  return p;
}

}  // namespace norla::db
