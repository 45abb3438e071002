#pragma once

// norla's database layer: a thin, fast layer over the sqlite3 C API whose public face does not name
// the engine, so a MySQL backend can slot in behind the same classes.
//
// The pieces, in the order a repository meets them:
//
//   Database   opens the store (Database::Open), owns its connections and runs statements outside a
//              transaction. SQLite: one writer connection plus a pool of readers, all in WAL mode,
//              every pragma executed on every connection, no shared cache.
//   Tx         a write transaction (BEGIN IMMEDIATE), RAII: rolled back on destruction unless
//              Commit() succeeded. Everything run through a Tx uses its connection.
//   Executor   what Database and Tx have in common. Repository methods take `db::Executor&` so the
//              same code runs alone or inside a caller's transaction; InTx() joins a caller's Tx or
//              opens one of its own.
//   Value, Param, Params, In   parameters, always bound (never spliced into the SQL text).
//   Rows, Row  a forward cursor and typed column getters; Scan/ScanAll fill records through their
//              NORLA_FIELDS list (core/fields.h).
//   record helpers   InsertSQL/UpdateSQL/Bind build column lists and parameters from a record.
//   Dialect    (db/dialect.h) the few SQL fragments that differ between the stores.
//
// Typical use:
//
//   Result<Product> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
//     return ex.Get<Product>("SELECT * FROM md_product WHERE tenant_id=:t AND id=:id",
//                            {{"t", tenant_id}, {"id", id}});    // Error::NoRows() when nothing
//   }
//   Status Create(db::Executor& ex, const Product& p) {
//     static const std::string kSql = db::InsertSQL<Product>("md_product", {"created_at", "updated_at"});
//     NORLA_TRY(ex.Exec(kSql, db::Bind(p)));
//     return core::Ok();
//   }
//   Status Audit(db::Database& db, ...) {
//     return db::InTx(db, [&](db::Tx& tx) -> Status { NORLA_TRY(tx.Exec(...)); ...; return core::Ok(); });
//   }
//
// Parameters. `:name` placeholders are bound by name (`$name` and `@name` work too); a name used
// several times in one statement is bound once. Every placeholder of the statement needs a value (a
// missing one is an error, never a silent NULL); values whose name the statement does not use are
// ignored, so a whole record can be bound to a statement that uses some of its columns. Parameter
// names are not copied: pass literals or names that outlive the call. Plain `?` placeholders are
// reserved for In() expansion.
//
// IN lists. `{"ids", db::In(ids)}` with "... id IN (:ids)" expands the placeholder to one bound value
// per element ("?,?,?"); an empty list expands to "IN ()", which SQLite reads as matching nothing
// (callers that want to skip the round trip test for empty first, as the MySQL store must). The
// engine's limit on bound values in one statement applies: 32766 for SQLite >= 3.32 (the prepare
// fails with "too many SQL variables" beyond it). Each distinct list length is its own cached
// statement, and the cache is bounded, so this costs nothing lasting.
//
// Identifiers that vary (a sort column, a table name) are never taken from input: they come from
// allow-lists in code (core::SafeOrderBy) and are the only text ever joined into SQL.
//
// Routing. On a Database, Exec() runs on the writer connection; Query/Get/Select run on a reader,
// unless the statement writes (INSERT ... RETURNING), which then runs on the writer. In-process
// writers wait for each other on the writer connection (up to 5000 ms, then Error::Busy), so they
// never see SQLITE_BUSY from each other. A thread that holds a Tx and calls Exec() on the Database
// instead of on its Tx gets an error instead of a deadlock; a read on the Database from that thread
// runs on a reader and sees the data as it was before the Tx.
//
// Statements are prepared once per connection and SQL text (sqlite3_prepare_v3, PERSISTENT), then
// reset and reused, so a call costs little beyond the engine's own work. Keep SQL text stable: build
// it once (static) or from fixed fragments.
//
// Errors (core::Error kinds): a unique or primary key violation -> kConflict; a locked database ->
// kBusy; a single-row read that matched nothing -> Error::NoRows() (kNoRows), the one no-row error
// callers test for; everything else -> kInternal with the engine's message.
//
// Another store. Nothing public names the engine except the native_handle()/WithNativeWriter escapes:
// a MySQL backend adds a driver behind Database (a connection pool, server-side prepared statements
// keyed by SQL text like the cache here, `:name` rewritten to `?` by the same scanner that expands
// In() lists), a cursor behind Row/Rows, and a Dialect; callers stay as they are.
//
// Threads and lifetimes. Database is safe to use from any number of threads. Tx, Stmt and Rows are
// used by one thread at a time and must not outlive their Database; a Stmt or Rows made on a Tx must
// be gone before that Tx commits or rolls back (they run on its connection, which then passes on to
// other writers).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "db/dialect.h"

// The engine's handles, named only by the few SQLite-only accessors.
struct sqlite3;
struct sqlite3_stmt;

namespace norla::core {
struct DatabaseConfig;
}

namespace norla::db {

namespace mysql {
class Conn;
class Pool;
struct Entry;
}  // namespace mysql

using core::Result;
using core::Status;

// How the store is reached (the database section of the configuration).
struct DbSettings {
  std::string driver = "sqlite";     // "sqlite" or "mysql"
  std::string sqlite_path = "data";  // folder of norla.db, created (0700) when missing
  int sqlite_readers = 4;            // reader connections kept open (more are opened under load)
  std::string mysql_dsn;             // "user:password@tcp(host:port)/dbname" (see db/mysql_backend.h)
  int mysql_max_open = 50;
  int mysql_max_idle = 10;
  int mysql_max_lifetime = 300;  // seconds

  // The database section of the loaded configuration.
  static DbSettings From(const core::DatabaseConfig& config);
};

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

class Conn;
class Database;
struct StmtCacheEntry;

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
  Database* lease_ = nullptr;        // the Database to give the connection back to, when the Stmt holds it
  // MySQL: the statement (executed as soon as it is bound) and its connection.
  mysql::Entry* me_ = nullptr;
  mysql::Conn* mc_ = nullptr;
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
// Executor, Tx, Database

class Tx;
class NamedLock;

// What Database and Tx have in common; repositories take `Executor&`.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement to completion (writes, DDL). On a Database it runs on the writer.
  Result<ExecResult> Exec(std::string_view sql, ParamView params = {});

  // Opens a cursor. Prefer Get/Select, which read and release in one call.
  Result<Rows> Query(std::string_view sql, ParamView params = {});

  // The first row as T (a record through Scan, or the first column for a column type such as int64_t,
  // std::string or core::NullString); Error::NoRows() when there is none. Further rows are ignored.
  template <class T>
  Result<T> Get(std::string_view sql, ParamView params = {});

  // Every row as T (records or first-column values, as Get). No rows -> an empty vector.
  template <class T>
  Result<std::vector<T>> Select(std::string_view sql, ParamView params = {});

  // A statement to run several times with different values (Stmt::Exec). On a Database it holds the
  // writer until destroyed; prefer preparing on a Tx.
  Result<Stmt> Prepare(std::string_view sql);

  virtual const Dialect& dialect() const = 0;
  // The transaction this executor is, or null for the Database itself.
  virtual Tx* AsTx() { return nullptr; }
  virtual Database& database() = 0;

 protected:
  enum class Access { kRead, kWrite };
  // A statement for `sql` (already expanded) on the connection this executor uses for `access`.
  virtual Result<Stmt> Acquire(std::string_view sql, Access access) = 0;

 private:
  // Expands In() lists, acquires and binds. `copy_text`: the values must outlive this call (cursors).
  Result<Stmt> Run(std::string_view sql, ParamView params, Access access, bool copy_text);
};

// A write transaction on the writer connection, begun with BEGIN IMMEDIATE so that the write lock is
// taken up front (a read-then-write never fails half-way on a lock). Rolled back on destruction unless
// Commit() succeeded. Holds the writer connection for its whole life: keep it short, and never wait on
// another thread's write while holding it.
class Tx final : public Executor {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Refused on the Tx a grouped job (RunGrouped) is given: its group commits or undoes its work.
  Status Commit();
  // Rolls back now (the destructor does it too); a no-op once committed or rolled back.
  Status Rollback();
  // Runs fn inside a savepoint of this transaction (calls may nest) and answers fn's status: when fn
  // fails, what it wrote is undone and the transaction goes on without it. An error instead of a
  // status means the savepoint could not be set or undone (on MySQL a deadlock ends the whole
  // transaction): the transaction can no longer be trusted, roll it back.
  Result<Status> InSavepoint(const std::function<Status()>& fn);

  const Dialect& dialect() const override;
  Tx* AsTx() override { return this; }
  Database& database() override { return *db_; }

  // Whether a statement of this transaction failed on a deadlock or a lock-wait time-out (MySQL): the
  // server has undone the transaction or its last statement, every later statement and the COMMIT are
  // refused, and the owner may run the whole transaction again (InTx does).
  bool LockConflict() const;

  // The SQLite connection of this transaction (benchmarks, the backup API). SQLite only.
  sqlite3* native_handle() const;

 protected:
  Result<Stmt> Acquire(std::string_view sql, Access access) override;

 private:
  friend class Database;
  Tx(Database* db, Conn* conn) : db_(db), conn_(conn) {}
  Tx(Database* db, mysql::Conn* conn) : db_(db), mc_(conn) {}
  Status Finish(const char* sql);
  bool open() const { return conn_ != nullptr || mc_ != nullptr; }

  Database* db_ = nullptr;
  Conn* conn_ = nullptr;       // SQLite: null once finished or moved from
  mysql::Conn* mc_ = nullptr;  // MySQL: the same
  bool grouped_ = false;        // SQLite: one job of RunGrouped, inside the group's transaction
  int savepoints_ = 0;          // open InSavepoint levels
  bool lock_conflict_ = false;  // MySQL: LockConflict() noted when the connection was given back
};

class Database final : public Executor {
 public:
  // Opens the store named by the settings. SQLite: creates the folder (0700) and the file (0600) when missing
  // ("create data dir: %w"), opens "<folder>/norla.db" and its readers ("open sqlite: %w"), runs the pragmas
  // on every connection, and fails at once when the file cannot be written (read-only folder or file, not a
  // database) rather than on the first write. Other drivers: "unsupported driver: %s".
  static Result<std::unique_ptr<Database>> Open(const DbSettings& settings);

  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes every connection. Call after background tasks have stopped; idempotent (the destructor
  // closes too). Statements, cursors and transactions must be gone by then.
  void Close();

  // Begins a write transaction (BEGIN IMMEDIATE), waiting up to 5000 ms for the writer. MySQL: a
  // transaction on a pooled connection of its own (READ COMMITTED), holding no lock of its own: rows
  // that a read-then-write depends on are read with dialect().ForUpdate() (in a fixed order where a
  // transaction locks several), counters are single-statement increments or upserts, and a status
  // that gates a change is re-checked by a conditional UPDATE. Prefer InTx, which runs the transaction
  // again after a deadlock or lock-wait time-out.
  Result<Tx> Begin();
  // Runs `job` in a write transaction whose COMMIT may be shared (SQLite): jobs queued from many
  // threads at once run one after another on one of those threads (the first to queue leads) in
  // one transaction, each after the first in a savepoint, committed once for all of them, so the
  // writer goes from one job to the next without waiting for a thread to wake. A job that fails
  // (or throws, which is passed on to its caller) undoes only its own work; every caller returns
  // once the COMMIT that holds its work is done, with its job's result or the COMMIT's. Jobs must not
  // depend on the thread they run on, nor wait for anything another job could hold. MySQL: the job
  // runs in a transaction of its own, run again after a deadlock as InTx does. A thread holding the
  // writer cannot queue a job.
  Status RunGrouped(const std::function<Status(Tx&)>& job);

  // Holds `name` until the answer is destroyed: one holder at a time among every thread and, on MySQL,
  // every server program on this database (a server-side named lock on a pooled connection of its own,
  // which goes with the connection if the program dies). For work of one key (a tenant, a count sheet)
  // that spans several transactions. Waits up to `wait`, then Error::Busy. SQLite: an in-process lock
  // (one program owns the file), waited for without limit.
  Result<NamedLock> LockName(std::string_view name,
                             std::chrono::milliseconds wait = std::chrono::seconds(10));

  const Dialect& dialect() const override { return *dialect_; }
  Database& database() override { return *this; }

  const std::string& driver() const { return driver_; }
  const std::string& file_path() const { return path_; }

  // Runs `fn` with the writer's raw connection, holding it (benchmarks, backup). SQLite only.
  Status WithNativeWriter(const std::function<Status(sqlite3*)>& fn);

  // Statements compiled so far on all connections (cache misses), for tests of the statement cache.
  int64_t prepare_count() const { return prepares_.load(std::memory_order_relaxed); }

 protected:
  Result<Stmt> Acquire(std::string_view sql, Access access) override;

 private:
  friend class Stmt;
  friend class Tx;
  Database() = default;

  struct GroupJob;
  Result<Conn*> LeaseWriter();
  // Runs queued grouped jobs, a transaction at a time, until `mine` is done; then hands the leading on.
  void LeadGroups(GroupJob& mine);
  // One shared transaction: the jobs at the head of the queue, up to the group's bounds.
  void RunGroup();
  // Runs one job in the open transaction; `savepoint`: in a savepoint of its own, undone alone on failure.
  Status RunGroupJob(Conn* c, GroupJob& job, bool savepoint);
  void ReleaseWriter();
  Result<Conn*> LeaseReader();
  void ReleaseReader(Conn* c);
  void Release(Conn* c);
  Result<std::unique_ptr<Conn>> OpenConn();
  static Result<std::unique_ptr<Database>> OpenMysql(const DbSettings& settings);
  void ReleaseMysql(mysql::Conn* c);

  std::string driver_;
  const Dialect* dialect_ = &SqliteDialect();
  std::unique_ptr<mysql::Pool> pool_;  // MySQL only
  std::string path_;
  size_t max_idle_readers_ = 4;
  std::atomic<int64_t> prepares_{0};

  // The writer is a flag guarded by a mutex rather than a held mutex, so a Tx may end on another
  // thread than the one that began it.
  std::unique_ptr<Conn> writer_;
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  bool writer_busy_ = false;
  std::atomic<std::thread::id> writer_owner_{};

  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;  // every open reader
  std::vector<Conn*> idle_readers_;
  std::atomic<bool> closed_{false};

  std::mutex group_mu_;
  std::vector<GroupJob*> group_queue_;  // grouped jobs not yet run, oldest first; group_mu_
  bool group_leader_ = false;           // a thread leads the queued jobs; group_mu_

  friend class NamedLock;
  std::mutex names_mu_;  // SQLite's named locks: the names held
  std::condition_variable names_cv_;
  std::vector<std::string> names_held_;
};

// A name held through Database::LockName; released on destruction.
class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(NamedLock&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), name_(std::move(o.name_)), mc_(std::exchange(o.mc_, nullptr)) {}
  NamedLock& operator=(NamedLock&&) = delete;
  ~NamedLock();

 private:
  friend class Database;
  Database* db_ = nullptr;
  std::string name_;
  mysql::Conn* mc_ = nullptr;  // MySQL: the session holding the lock
};

namespace detail {
// Times a transaction is run in all when deadlocks or lock-wait time-outs keep ending it.
inline constexpr int kTxAttempts = 4;
// Sleeps a short jittered back-off before attempt `attempt` + 1 (a few milliseconds, growing).
void BackOffAfterConflict(int attempt);

// Runs fn on a transaction of its own; commits when fn succeeds, rolls back (Tx's destructor) when
// not. A run that a deadlock or lock-wait time-out ended (Tx::LockConflict) is rolled back and run
// again, whole, up to kTxAttempts times; the last failure is returned.
template <class F>
auto RunAndCommit(Database& db, F&& fn) -> std::invoke_result_t<F, Tx&> {
  for (int attempt = 1;; ++attempt) {
    auto begun = db.Begin();
    if (!begun.ok()) return begun.error();
    Tx tx = std::move(begun).value();
    auto r = fn(tx);
    if (r.ok()) {
      auto c = tx.Commit();
      if (c.ok()) return r;
      if (!tx.LockConflict() || attempt >= kTxAttempts) return c.error();
    } else if (!tx.LockConflict() || attempt >= kTxAttempts) {
      return r;
    }
    (void)tx.Rollback();
    BackOffAfterConflict(attempt);
  }
}
}  // namespace detail

// Runs fn(Tx&) in a transaction: inside `ex` itself when it is a Tx (the caller's transaction, which
// the caller commits), otherwise in a new one that is committed when fn succeeds and rolled back when
// it fails. fn returns Status or Result<T>. When fn begins the transaction it may run more than once
// (MySQL, after a deadlock or lock-wait time-out): it must start from what it captured, resetting any
// captured state it fills in, and leave nothing outside the transaction behind.
template <class F>
auto InTx(Executor& ex, F&& fn) -> std::invoke_result_t<F, Tx&> {
  if (Tx* tx = ex.AsTx()) return fn(*tx);
  return detail::RunAndCommit(ex.database(), std::forward<F>(fn));
}
// InTx in a grouped transaction (Database::RunGrouped): for short, independent write operations run
// by many threads at once, whose callers hold nothing another transaction could wait for. fn may run
// on another thread, while this one waits, and (MySQL) more than once, as with InTx.
template <class F>
auto InGroupedTx(Database& db, F&& fn) -> std::invoke_result_t<F, Tx&> {
  using R = std::invoke_result_t<F, Tx&>;
  std::optional<R> out;
  Status s = db.RunGrouped([&](Tx& tx) -> Status {
    out.emplace(fn(tx));
    if (!out->ok()) return out->error();
    return core::Ok();
  });
  if (!s.ok()) return s.error();
  return std::move(*out);
}

// ---------------------------------------------------------------------------------------------------
// Record helpers: column lists and parameters from a record's NORLA_FIELDS list.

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

// ---------------------------------------------------------------------------------------------------
// Template definitions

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

template <class T>
Result<T> Executor::Get(std::string_view sql, ParamView params) {
  auto st = Run(sql, params, Access::kRead, false);
  if (!st.ok()) return st.error();
  Rows rows(std::move(st).value());
  if (!rows.Next()) {
    if (!rows.status().ok()) return rows.status().error();
    return core::Error::NoRows();
  }
  if constexpr (core::Record<T>) {
    return Scan<T>(rows.row());
  } else {
    return rows.row().Get<T>(0);
  }
}

template <class T>
Result<std::vector<T>> Executor::Select(std::string_view sql, ParamView params) {
  auto st = Run(sql, params, Access::kRead, false);
  if (!st.ok()) return st.error();
  Rows rows(std::move(st).value());
  return ScanAll<T>(rows);
}

}  // namespace norla::db
