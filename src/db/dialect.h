#pragma once

// The few SQL differences between the stores. Repositories whose SQL is the same on both stores build
// the differing fragments through `ex.dialect()`; a store overrides only the operations whose SQL
// differs beyond these fragments.
//
//   std::string sql = "UPDATE t SET qty=qty+:d, updated_at=" + std::string(d.Now()) + " WHERE id=:id";
//   "SELECT seq FROM biz_doc_sequence WHERE ..." + std::string(d.ForUpdate())
//
// Texts concatenate with `||` on both stores (MySQL sessions run with PIPES_AS_CONCAT), so that needs
// no entry here.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norla::db {

class Dialect {
 public:
  virtual ~Dialect() = default;

  // "sqlite" or "mysql" (the configured driver name).
  virtual std::string_view Name() const = 0;

  // The database's current time as "YYYY-MM-DD HH:MM:SS" in UTC: datetime('now') on SQLite, NOW() on
  // MySQL (every connection runs with time_zone '+00:00').
  virtual std::string_view Now() const = 0;
  // The local current time, for the few tables whose stamps are local (datetime('now','localtime')).
  // MySQL: the UTC time moved by this program's offset from UTC at that instant (its zone's changes
  // are written into the expression), so it is the program's local time whatever the server's zone,
  // across daylight-saving changes too.
  virtual std::string_view NowLocal() const = 0;

  // "INSERT OR IGNORE INTO " / "INSERT IGNORE INTO ": a duplicate key leaves the row as it was.
  virtual std::string_view InsertIgnoreInto() const = 0;

  // The tail of an upsert after "INSERT INTO t (...) VALUES (...)": on a conflict of `key_columns`
  // (SQLite needs them; MySQL uses whatever unique key clashed) set each of `update_columns` to the
  // value the insert carried. The existing row keeps its identifier and its other columns.
  //   SQLite: " ON CONFLICT(tenant_id,code) DO UPDATE SET qty=excluded.qty"
  //   MySQL:  " ON DUPLICATE KEY UPDATE qty=VALUES(qty)"
  virtual std::string Upsert(std::initializer_list<std::string_view> key_columns,
                             std::initializer_list<std::string_view> update_columns) const = 0;

  // Suffix of a SELECT that reads a row a transaction is about to change: "" on SQLite (BEGIN
  // IMMEDIATE already holds the write lock of the whole file), " FOR UPDATE" on MySQL.
  virtual std::string_view ForUpdate() const = 0;
  // Suffix of a SELECT that reads a row which must not change until the transaction ends while others
  // may read it the same way (a shift that sales are booked into): "" / " LOCK IN SHARE MODE".
  virtual std::string_view ForShare() const = 0;
  // ForUpdate that passes over rows another transaction holds instead of waiting for them (work queues
  // served by several programs): "" / " FOR UPDATE SKIP LOCKED".
  virtual std::string_view ForUpdateSkipLocked() const = 0;

  // Paging suffix with bound values: " LIMIT :limit OFFSET :offset" on both stores; bind "limit" and
  // "offset" (see PageQuery::Offset for the saturating offset).
  virtual std::string_view LimitOffset() const { return " LIMIT :limit OFFSET :offset"; }

  // The calendar date "YYYY-MM-DD" of a stamp column or expression.
  virtual std::string Date(std::string_view expr) const = 0;
  // The local calendar date "YYYY-MM-DD" of a UTC stamp column or expression, for grouping UTC stamps
  // by the days people live in: in the process's zone, each stamp moved by the offset of its own
  // instant (SQLite: DATE(expr,'localtime'); MySQL: the same from the zone's changes, 1970 to 2100).
  virtual std::string LocalDate(std::string_view expr) const = 0;
  // A text expression read as a (signed 64-bit) integer.
  virtual std::string CastInteger(std::string_view expr) const = 0;

  // Whether "INSERT ... RETURNING" and "... ON CONFLICT ... RETURNING" exist (SQLite); where they do
  // not, a store keeps its second form of the statement beside the first.
  virtual bool HasReturning() const = 0;

  // Whether every write of the program waits for one writer connection (SQLite). Short, independent
  // writes from many threads then do better sharing a transaction (Database::RunGrouped) than queueing
  // one by one; where writers run side by side (MySQL) each is better alone.
  virtual bool SingleWriter() const = 0;

  // Error classification for the migration runner, which re-runs every statement at every start:
  // "table/index already exists" and "duplicate column" failures are the expected ones.
  // A condition that holds while the program whose live mark (db/live_mark.h) has the holder text in
  // `column` runs; it binds :live_me to this program's holder. SQLite: one program owns the file, so
  // only this program's own mark stands. MySQL: the mark's server-side lock is held.
  virtual std::string LiveHolder(std::string_view column) const = 0;

  virtual bool IsAlreadyExists(const core::Error& e) const = 0;
  virtual bool IsDuplicateColumn(const core::Error& e) const = 0;
};

// The SQLite dialect (a process-wide immutable instance).
const Dialect& SqliteDialect();
// The MySQL/MariaDB dialect (a process-wide immutable instance).
const Dialect& MysqlDialect();

// Replaces the fragments a fixed statement names by their dialect's forms: {now}, {now_local},
// {for_update}, {for_share}, {skip_locked} (ForUpdateSkipLocked) and {insert_ignore}
// ("INSERT OR IGNORE INTO " / "INSERT IGNORE INTO ").
std::string Expand(std::string_view sql, const Dialect& d);

// A statement text kept in both dialects' forms, built once:
//   static const db::PerDialect kSql([](const db::Dialect& d) { return db::UpdateSQL<T>(..., ...); });
//   ex.Exec(kSql(ex.dialect()), ...);
class PerDialect {
 public:
  explicit PerDialect(const std::function<std::string(const Dialect&)>& build)
      : forms_{build(SqliteDialect()), build(MysqlDialect())} {}
  const std::string& operator()(const Dialect& d) const { return forms_[&d == &MysqlDialect() ? 1 : 0]; }

 private:
  std::string forms_[2];
};

// A fixed text usable as a template argument (Sql<"...">).
template <size_t N>
struct SqlText {
  constexpr SqlText(const char (&str)[N]) { std::copy_n(str, N, text); }  // NOLINT
  char text[N];
};

// The dialect's form of a fixed statement with {now}-style fragments (see Expand), built once per
// statement and dialect:  ex.Exec(db::Sql<"UPDATE t SET updated_at={now} WHERE id=:id">(ex.dialect()), ...)
template <SqlText T>
const std::string& Sql(const Dialect& d) {
  static const PerDialect kForms([](const Dialect& dialect) { return Expand(T.text, dialect); });
  return kForms(d);
}

}  // namespace norla::db
