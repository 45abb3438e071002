#pragma once

// Statements of the db layer (see db/db.h, which includes this): bound values and parameter lists,
// rows and cursors, prepared statements, and scanning rows into records.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"

// The engine's handles, named only by the few SQLite-only accessors.
struct sqlite3;
struct sqlite3_stmt;

namespace norla::db {

namespace mysql {
class Conn;
class Pool;
struct Entry;
// Gives a leased connection back to its pool, which keeps it for the next lease or, broken, closes it;
// one that no pool counts (Pool::Apart, `pool` null) is closed.
struct GiveBack {
  Pool* pool = nullptr;
  void operator()(Conn* c) const;
};
// A connection leased from the pool (Pool::Lease), given back when the handle goes.
using PooledConn = std::unique_ptr<Conn, GiveBack>;
}  // namespace mysql

using core::Result;
using core::Status;

class Conn;
class Database;
class Executor;
class Tx;
struct StmtCacheEntry;

// ---------------------------------------------------------------------------------------------------
// Parameters

class Value;

// An IN list: `{"ids", db::In(ids)}` for "... IN (:ids)". Copies the values.
template <class T>
Value In(const std::vector<T>& values);

// One bound value. Built implicitly from integers (incl. bool and the identifier type int64_t),
// doubles, texts, the Null* wrappers, FlexInt64 and nullptr (NULL). A text given as an lvalue is
// viewed, not copied: it must outlive the call that binds it (it does when written inline in the call).
class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kReal, kText, kList };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  template <class I>
  requires std::is_integral_v<I> Value(I v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class F>
  requires std::is_floating_point_v<F> Value(F v)
      : kind_(Kind::kReal), d_(static_cast<double>(v)) {}                                // NOLINT
  Value(const char* s) : kind_(Kind::kText), text_(s) {}                                 // NOLINT
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}                            // NOLINT
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}                          // NOLINT
  Value(std::string&& s) : kind_(Kind::kText), owned_(true), own_(std::move(s)) {}       // NOLINT
  Value(const core::NullString& s) : Value(s.valid ? Value(s.value) : Value()) {}        // NOLINT
  Value(core::NullString&& s) : Value(s.valid ? Value(std::move(s.value)) : Value()) {}  // NOLINT
  Value(const core::NullInt64& v) : Value(v.valid ? Value(v.value) : Value()) {}         // NOLINT
  Value(const core::NullFloat64& v) : Value(v.valid ? Value(v.value) : Value()) {}       // NOLINT
  Value(const core::FlexInt64& v) : Value(v.value) {}                                    // NOLINT

  Kind kind() const { return kind_; }
  int64_t int64() const { return i_; }
  double real() const { return d_; }
  std::string_view text() const { return owned_ ? std::string_view(own_) : text_; }
  const std::vector<Value>& list() const { return *list_; }

 private:
  template <class T>
  friend Value In(const std::vector<T>& values);

  Kind kind_ = Kind::kNull;
  bool owned_ = false;
  union {
    int64_t i_ = 0;
    double d_;
  };
  std::string_view text_;
  std::string own_;
  std::shared_ptr<const std::vector<Value>> list_;
};

template <class T>
Value In(const std::vector<T>& values) {
  auto list = std::make_shared<std::vector<Value>>();
  list->reserve(values.size());
  for (const auto& v : values) {
    if constexpr (std::is_same_v<T, std::string>) {
      list->emplace_back(std::string(v));  // owned: the list outlives nothing but itself
    } else {
      list->emplace_back(v);
    }
  }
  Value out;
  out.kind_ = Value::Kind::kList;
  out.list_ = std::move(list);
  return out;
}

// A named value. The name is given without the ':' and is not copied.
struct Param {
  std::string_view name;
  Value value;
};

// A parameter list built step by step (optional filters, records). Add() returns *this for chaining.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> list) : items_(list) {}
  Params& Add(std::string_view name, Value v) {
    items_.push_back(Param{name, std::move(v)});
    return *this;
  }
  const Param* data() const { return items_.data(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<Param> items_;
};

// What the statement methods take: `{{"id", 1}, {"t", tenant}}`, a Params, or nothing. A view: the
// list must outlive the call (inline lists and temporaries do).
class ParamView {
 public:
  ParamView() = default;
  ParamView(std::initializer_list<Param> list) : list_(list) {  // NOLINT
    p_ = list_.begin();
    n_ = list_.size();
  }
  ParamView(const Params& params) : p_(params.data()), n_(params.size()) {}  // NOLINT
  const Param* begin() const { return p_; }
  const Param* end() const { return p_ + n_; }
  size_t size() const { return n_; }

 private:
  std::initializer_list<Param> list_;
  const Param* p_ = nullptr;
  size_t n_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Rows

// The current row of a cursor. Getters take a column index (0-based) or a result column name (exact
// match; "AS alias" names). NULL reads as 0 / "" through the plain types and as not valid through the
// Null* wrappers; a name that is not in the result reads as NULL. 64-bit integers throughout.
class Row {
 public:
  int size() const;
  std::string_view name(int i) const;
  int Index(std::string_view name, int hint = 0) const;  // -1 when absent; `hint` is tried first

  bool IsNull(int i) const;
  // What the engine hands over for column i of this row: kNull, kInt, kReal or kText (SQLite: the
  // value's storage class; MySQL: the column's type, dates and times as text).
  Value::Kind Type(int i) const;
  int64_t Int64(int i) const;
  double Float64(int i) const;
  std::string String(int i) const;
  std::string_view Text(int i) const;  // valid until the cursor moves

  // T: any integer type, bool, double, std::string, core::NullString/NullInt64/NullFloat64,
  // core::FlexInt64.
  template <class T>
  T Get(int i) const;
  template <class T>
  T Get(std::string_view name) const {
    int i = Index(name);
    return i < 0 ? T{} : Get<T>(i);
  }

  // Reads column i into a member of a column type (what Scan uses).
  template <class M>
  void Read(int i, M& out) const;

 private:
  friend class Rows;
  // One of the two is set: the SQLite statement, or the MySQL statement with its fetched row.
  sqlite3_stmt* s_ = nullptr;
  const mysql::Entry* me_ = nullptr;
};

// The member types that map to a column; record members of other types are never columns.
template <class M>
constexpr bool kIsColumnType = std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
                               std::is_same_v<M, core::NullString> || std::is_same_v<M, core::NullInt64> ||
                               std::is_same_v<M, core::NullFloat64> || std::is_same_v<M, core::FlexInt64>;

// A prepared statement leased from its connection's cache, with its parameters bound. On release it
// is reset and its bindings cleared, and goes back to the cache. A Stmt made on a Database holds the
// connection it runs on (the writer, for Prepare) until it is destroyed.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Binds `params`, runs to completion and resets, so the statement can run again with new values
  // (a prepared INSERT for each line of a document). In() lists are not expanded here: use
  // Executor::Exec for them.
  struct ExecResult {
    int64_t rows_affected = 0;
    int64_t last_insert_id = 0;
  };
  Result<ExecResult> Exec(ParamView params = {});

  sqlite3_stmt* native_handle() const { return s_; }

 private:
  friend class Executor;
  friend class Rows;
  friend class Database;
  friend class Tx;
  void Release();

  sqlite3_stmt* s_ = nullptr;
  Conn* conn_ = nullptr;
  StmtCacheEntry* entry_ = nullptr;  // its cache entry, or null for a one-off (finalised on release)
  Database* lease_ = nullptr;  // SQLite: the Database to give the connection back to, when the Stmt holds it
  // MySQL: the statement (executed as soon as it is bound) and its connection, which the Stmt owns
  // (`mown_`) when made on a Database.
  mysql::Entry* me_ = nullptr;
  mysql::Conn* mc_ = nullptr;
  mysql::PooledConn mown_;
  bool mcached_ = false;
};

using ExecResult = Stmt::ExecResult;

// A forward cursor over a query's rows. Owns its statement and, outside a Tx, the connection, both
// given back as soon as the last row has been read (or the cursor is destroyed). Running the same SQL
// again while a cursor on it is open is fine: a statement already in use is prepared afresh.
//
//   NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(sql, {{"t", tenant}}));
//   while (rows.Next()) total += rows.row().Int64(0);
//   NORLA_TRY(rows.status());
class Rows {
 public:
  Rows() = default;
  explicit Rows(Stmt stmt) : stmt_(std::move(stmt)) {
    row_.s_ = stmt_.s_;
    row_.me_ = stmt_.me_;
  }
  Rows(Rows&& o) noexcept : stmt_(std::move(o.stmt_)), status_(std::move(o.status_)), done_(o.done_) {
    row_.s_ = stmt_.s_;
    row_.me_ = stmt_.me_;
    o.row_.s_ = nullptr;
    o.row_.me_ = nullptr;
  }
  Rows& operator=(Rows&&) = delete;

  // Moves to the next row; false at the end or on an error (then status() has it).
  bool Next();
  // The current row; valid only after Next() returned true.
  const Row& row() const { return row_; }
  const Status& status() const { return status_; }

 private:
  Stmt stmt_;
  Row row_;
  Status status_;
  bool done_ = false;
};

// Fills `out`'s column fields from the row by column name. Record fields missing from the result keep
// their values; result columns the record lacks are ignored.
template <core::Record T>
void ScanInto(const Row& row, T& out) {
  int hint = 0;  // SELECT lists usually follow the field order: try the next column first
  NorlaVisit(out, [&](const char* name, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (kIsColumnType<M>) {
      int i = row.Index(name, hint);
      if (i >= 0) {
        row.Read(i, member);
        hint = i + 1;
      }
    }
  });
}

template <core::Record T>
T Scan(const Row& row) {
  T out{};
  ScanInto(row, out);
  return out;
}

// Reads every remaining row into records, matching columns to fields once for the whole result. For a
// non-record T (int64_t, std::string, ...) reads the first column of each row.
template <class T>
Result<std::vector<T>> ScanAll(Rows& rows) {
  std::vector<T> out;
  if constexpr (core::Record<T>) {
    std::vector<int> column_of;  // per field, in visiting order; -1 when the result lacks it
    bool mapped = false;
    while (rows.Next()) {
      const Row& row = rows.row();
      if (!mapped) {
        T probe{};
        NorlaVisit(probe, [&](const char* name, auto&) { column_of.push_back(row.Index(name)); });
        mapped = true;
      }
      T& rec = out.emplace_back();
      size_t k = 0;
      NorlaVisit(rec, [&](const char*, auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        int i = column_of[k++];
        if constexpr (kIsColumnType<M>) {
          if (i >= 0) row.Read(i, member);
        }
      });
    }
  } else {
    while (rows.Next()) out.push_back(rows.row().Get<T>(0));
  }
  if (!rows.status().ok()) return rows.status().error();
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Row template definitions

template <class T>
T Row::Get(int i) const {
  T out{};
  Read(i, out);
  return out;
}

template <class M>
void Row::Read(int i, M& out) const {
  if constexpr (std::is_same_v<M, bool>) {
    out = Int64(i) != 0;
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(Int64(i));
  } else if constexpr (std::is_floating_point_v<M>) {
    out = static_cast<M>(Float64(i));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.assign(Text(i));
  } else if constexpr (std::is_same_v<M, core::NullString>) {
    out.valid = !IsNull(i);
    if (out.valid) {
      out.value.assign(Text(i));
    } else {
      out.value.clear();
    }
  } else if constexpr (std::is_same_v<M, core::NullInt64>) {
    out.valid = !IsNull(i);
    out.value = out.valid ? Int64(i) : 0;
  } else if constexpr (std::is_same_v<M, core::NullFloat64>) {
    out.valid = !IsNull(i);
    out.value = out.valid ? Float64(i) : 0;
  } else if constexpr (std::is_same_v<M, core::FlexInt64>) {
    out.value = Int64(i);
  } else {
    static_assert(kIsColumnType<M>, "not a column type");
  }
}

}  // namespace norla::db
