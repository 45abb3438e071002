// Database: opening a MySQL store, closing, the SQLite reader pool, which connection a statement runs
// on, and named locks.

#include <algorithm>

#include "core/config.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/mysql_backend.h"
#include "db/sqlite_backend.h"

namespace norla::db {

using core::Error;

DbSettings DbSettings::From(const core::DatabaseConfig& config) {
  DbSettings s;
  s.driver = config.driver;
  s.sqlite_path = config.sqlite.path;
  s.mysql_dsn = config.mysql.dsn;
  s.mysql_max_open = config.mysql.max_open;
  s.mysql_max_idle = config.mysql.max_idle;
  s.mysql_max_lifetime = config.mysql.max_lifetime;
  return s;
}

namespace {
constexpr int kPerRequest = 2;  // a transaction and a named lock
// The dispatcher, the node lease, purgers and schedulers. The live mark holds a connection of its own
// outside the pool (Database::LockNameApart).
constexpr int kBackground = 4;

int MaxOpen(const DbSettings& settings) {
  return settings.mysql_max_open > 0 ? settings.mysql_max_open : DbSettings{}.mysql_max_open;
}
}  // namespace

size_t MaxServingThreads(const DbSettings& settings) {
  if (settings.driver != "mysql") return 0;
  return static_cast<size_t>(std::max(1, (MaxOpen(settings) - kBackground) / kPerRequest));
}

Status CheckPoolSize(const DbSettings& settings) {
  if (settings.driver != "mysql" || MaxOpen(settings) >= kPerRequest) return core::Ok();
  return Error::Internal("database.mysql.max_open is " + std::to_string(settings.mysql_max_open) +
                         ": at least " + std::to_string(kPerRequest) +
                         " are needed, since a request may hold a named lock and a transaction at once");
}

Result<std::unique_ptr<Database>> Database::OpenMysql(const DbSettings& settings) {
  auto opt = mysql::ParseDsn(settings.mysql_dsn);
  if (!opt.ok()) return opt.error().Context("open mysql");
  std::unique_ptr<Database> db(new Database());
  db->driver_ = settings.driver;
  db->dialect_ = &MysqlDialect();
  mysql::Pool::Limits limits{settings.mysql_max_open, settings.mysql_max_idle, settings.mysql_max_lifetime};
  // Opening the pool connects once, which is the ping.
  auto pool = mysql::Pool::Open(*opt, limits, &db->prepares_);
  if (!pool.ok()) return pool.error().Context("ping mysql");
  db->pool_ = std::move(pool).value();
  log::Info("MySQL connected");
  return db;
}

Database::~Database() { Close(); }

void Database::Close() {
  if (closed_.exchange(true)) return;
  if (pool_) {
    pool_->Close();  // connections still leased close when they come back
    return;
  }
  // The background thread first: it may be queued for the writer, and it uses the readers.
  if (writer_ && writer_->writer_state) writer_->writer_state->Stop();
  {
    std::unique_lock lock(writer_mu_);
    // Free and nobody queued: a queued thread may still take a free writer.
    if (!writer_cv_.wait_for(lock, std::chrono::milliseconds(kBusyTimeoutMs), [&] {
          return !writer_busy_ && (!writer_ || writer_->writer_state->queue.empty());
        })) {
      log::Error("database close: the writer is still in use; leaving it open");
    } else {
      writer_.reset();
    }
  }
  std::lock_guard lock(readers_mu_);
  for (Conn* c : idle_readers_) {
    std::erase_if(readers_, [c](const std::unique_ptr<Conn>& p) { return p.get() == c; });
  }
  idle_readers_.clear();
  // Readers still leased are closed when they come back (ReleaseReader).
}

Result<Conn*> Database::LeaseReader() {
  {
    std::lock_guard lock(readers_mu_);
    if (closed_.load()) return Error::Internal("db: database is closed");
    if (!idle_readers_.empty()) {
      Conn* c = idle_readers_.back();  // the warmest: its pages and statements are cached
      idle_readers_.pop_back();
      return c;
    }
  }
  // All readers busy: open another rather than wait, so nested reads can never deadlock. It stays in
  // the pool afterwards (up to max_idle_readers_), so a steady load stops opening connections.
  auto r = OpenConn();
  if (!r.ok()) return r.error().Context("open sqlite");
  std::lock_guard lock(readers_mu_);
  Conn* c = r->get();
  readers_.push_back(std::move(r).value());
  return c;
}

void Database::ReleaseReader(Conn* c) {
  std::unique_ptr<Conn> closing;  // closed after the lock is let go (declared first, destroyed last)
  std::lock_guard lock(readers_mu_);
  if (!closed_.load() && idle_readers_.size() < max_idle_readers_) {
    c->idle_since = std::chrono::steady_clock::now();
    idle_readers_.push_back(c);
    return;
  }
  auto it = std::find_if(readers_.begin(), readers_.end(),
                         [c](const std::unique_ptr<Conn>& p) { return p.get() == c; });
  if (it != readers_.end()) {
    closing = std::move(*it);
    readers_.erase(it);
  }
}

void Database::Release(Conn* c) {
  if (c == writer_.get()) {
    ReleaseWriter();
  } else {
    ReleaseReader(c);
  }
}

Result<Stmt> Database::Acquire(std::string_view sql, Access access) {
  NORLA_TRY(RefuseInTxBody("a statement", sql));
  if (pool_) {
    NORLA_ASSIGN_OR_RETURN(mysql::PooledConn c, pool_->Lease());
    Stmt st;
    st.mc_ = c.get();
    st.mown_ = std::move(c);
    auto e = st.mc_->Acquire(sql, &st.mcached_);
    if (!e.ok()) return e.error();  // st gives the connection back
    st.me_ = *e;
    return st;
  }
  if (access == Access::kRead) {
    NORLA_ASSIGN_OR_RETURN(Conn * c, LeaseReader());
    Stmt st;
    st.conn_ = c;
    st.lease_ = this;
    NORLA_TRY(c->Acquire(sql, &st.s_, &st.entry_));
    if (sqlite3_stmt_readonly(st.s_)) return st;
    // A statement that writes (INSERT ... RETURNING) belongs on the writer.
  }
  NORLA_ASSIGN_OR_RETURN(Conn * c, LeaseWriter());
  Stmt st;
  st.conn_ = c;
  st.lease_ = this;
  NORLA_TRY(c->Acquire(sql, &st.s_, &st.entry_));
  return st;
}

// ---------------------------------------------------------------------------------------------------
// Named locks

namespace {

// The first column of the one row `sql` answers on a MySQL connection; nullopt for SQL NULL.
Result<std::optional<int64_t>> MysqlScalar(mysql::Conn* c, std::string_view sql, ParamView params) {
  bool cached = false;
  NORLA_ASSIGN_OR_RETURN(mysql::Entry * e, c->Acquire(sql, &cached));
  std::optional<int64_t> out;
  Status st = mysql::Execute(c, e, params, {});
  if (st.ok()) {
    Status fetched = core::Ok();
    if (mysql::Fetch(c, e, &fetched)) {
      if (!mysql::IsNull(e, 0)) out = mysql::Int64(e, 0);
    } else if (!fetched.ok()) {
      st = fetched;
    }
  }
  c->Release(e, cached);
  if (!st.ok()) return st.error();
  return out;
}

// Server-side lock names are global to the server and at most 64 characters: the database's name
// keeps programs on other databases of the same server apart, the hash keeps the length.
constexpr char kGetLock[] = "SELECT GET_LOCK(SHA1(CONCAT(DATABASE(), ':', :n)), :w)";
constexpr char kReleaseLock[] = "SELECT RELEASE_LOCK(SHA1(CONCAT(DATABASE(), ':', :n)))";

}  // namespace

Result<NamedLock> Database::LockName(std::string_view name, std::chrono::milliseconds wait) {
  return TakeName(name, wait, false);
}

Result<NamedLock> Database::LockNameApart(std::string_view name) {
  return TakeName(name, std::chrono::milliseconds(0), true);
}

Result<NamedLock> Database::TakeName(std::string_view name, std::chrono::milliseconds wait, bool apart) {
  NORLA_TRY(RefuseInTxBody("a named lock", name));
  NamedLock lock;
  lock.name_ = std::string(name);
  if (pool_) {
    // A connection that fails to take the lock goes back to the pool (or is closed) with its handle.
    NORLA_ASSIGN_OR_RETURN(mysql::PooledConn c, apart ? pool_->Apart() : pool_->Lease());
    const double seconds = static_cast<double>(wait.count()) / 1000.0;
    auto got = MysqlScalar(c.get(), kGetLock, {{"n", std::string_view(lock.name_)}, {"w", seconds}});
    if (!got.ok()) return got.error().Context("lock " + lock.name_);
    if (!got->has_value() || **got != 1)
      return Error::Busy("db: " + lock.name_ + " stayed locked by another session");
    lock.mc_ = std::move(c);
    return lock;
  }
  auto held = names_.Get(lock.name_);
  if (!held->try_lock_for(wait)) return Error::Busy("db: " + lock.name_ + " stayed locked by another holder");
  lock.held_ = std::move(held);
  return lock;
}

Status NamedLock::StillHeld() {
  if (mc_ == nullptr) return core::Ok();
  auto mine = MysqlScalar(mc_.get(), "SELECT IS_USED_LOCK(SHA1(CONCAT(DATABASE(), ':', :n))) = CONNECTION_ID()",
                          {{"n", std::string_view(name_)}});
  if (mine.ok() && mine->has_value() && **mine == 1) return core::Ok();
  mc_->broken = true;
  if (!mine.ok()) return mine.error().Context("check lock " + name_);
  return Error::Busy("db: " + name_ + " is no longer held");
}

NamedLock::~NamedLock() {
  if (mc_ != nullptr) {
    auto released = MysqlScalar(mc_.get(), kReleaseLock, {{"n", std::string_view(name_)}});
    // A lock that could not be given back goes with its session: close the connection.
    if (!released.ok()) mc_->broken = true;
    return;  // mc_ goes back to the pool (or is closed) with the handle
  }
  if (held_ != nullptr) held_->unlock();
}

}  // namespace norla::db
