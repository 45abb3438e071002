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
// instead of on its Tx gets an error instead of a deadlock. Inside the body of InTx or InGroupedTx
// every statement asked of the Database rather than the Tx fails at once, on both engines
// (detail::TxScope): everything a transaction reads goes through its own connection, so it sees its
// own writes and never waits for a second pooled connection while holding one. Stores take the
// caller's Executor for every read a transaction makes.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/keyed_locks.h"
#include "core/result.h"
#include "db/dialect.h"
#include "db/records.h"
#include "db/statement.h"

namespace norla::core {
struct DatabaseConfig;
}

namespace norla::db {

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

// The most threads that may serve requests at once on `settings` without their connections ever
// running out (MySQL): a request holds at most two pooled connections at a time, a transaction and a
// named lock it works under (a transaction's body takes nothing more: see detail::TxScope), and a
// few stay over for the program's background tasks. At least 1; 0 means no bound (SQLite, whose
// readers open as needed).
size_t MaxServingThreads(const DbSettings& settings);
// An error when `settings` name a pool smaller than any request may need (MySQL: two connections, a
// named lock and a transaction at once); the program refuses to start on it.
Status CheckPoolSize(const DbSettings& settings);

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
  Tx(Database* db, mysql::PooledConn conn);
  Status Finish(const char* sql);
  bool open() const { return conn_ != nullptr || mc_ != nullptr; }

  Database* db_ = nullptr;
  Conn* conn_ = nullptr;        // SQLite: null once finished or moved from
  mysql::PooledConn mc_;        // MySQL: the same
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
  // that spans several transactions. Waits up to `wait`, then Error::Busy, on both engines (SQLite: an
  // in-process lock, as one program owns the file). Refused inside a transaction's body.
  Result<NamedLock> LockName(std::string_view name,
                             std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The same without waiting, on MySQL on a connection outside the pool (closed with the lock): for
  // a name held as long as the program runs (db/live_mark.h), which must not leave the requests a
  // pooled connection short.
  Result<NamedLock> LockNameApart(std::string_view name);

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
  Result<NamedLock> TakeName(std::string_view name, std::chrono::milliseconds wait, bool apart);
  Result<Conn*> LeaseReader();
  void ReleaseReader(Conn* c);
  void Release(Conn* c);
  Result<std::unique_ptr<Conn>> OpenConn();
  // An error (logged) when the calling thread runs the body of one of this database's transactions
  // (detail::TxScope): `what`, asked of the Database itself, would bypass that transaction.
  Status RefuseInTxBody(std::string_view what, std::string_view sql = {}) const;
  static Result<std::unique_ptr<Database>> OpenMysql(const DbSettings& settings);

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

  core::KeyedLocks names_;  // SQLite's named locks
};

// A name held through Database::LockName; released on destruction.
// SQLite: released on the thread that took it.
class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(NamedLock&& o) noexcept = default;
  NamedLock& operator=(NamedLock&&) = delete;
  ~NamedLock();

  // Whether the name is still held: on MySQL its session may have been lost (killed, timed out), and
  // the lock with it; the connection is then closed rather than pooled. SQLite: always.
  Status StillHeld();

 private:
  friend class Database;
  std::string name_;
  mysql::PooledConn mc_;              // MySQL: the session holding the lock
  std::shared_ptr<core::TimedLock> held_;  // SQLite: the name's lock, taken
};

namespace detail {
// Times a transaction is run in all when deadlocks or lock-wait time-outs keep ending it.
inline constexpr int kTxAttempts = 4;

// Marks the calling thread as running the body of a transaction of `db` for the scope's life (InTx,
// InGroupedTx and RunGrouped mark theirs). While marked, every statement, transaction and named lock
// asked of that Database itself (not of the Tx) fails at once with a logged error: on MySQL it would
// take a second pooled connection while this one is held, which under a short pool waits for a
// connection that only this thread could give back, and on SQLite a read would not see what the
// transaction wrote. Scopes nest; the innermost holds.
class TxScope {
 public:
  explicit TxScope(const Database& db);
  ~TxScope();
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

 private:
  const Database* outer_;
};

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
    auto r = [&] {
      TxScope scope(db);
      return fn(tx);
    }();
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
// Executor template definitions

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
