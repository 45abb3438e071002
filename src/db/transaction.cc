// Tx: commit, rollback, savepoints, and the back-off between runs of a transaction a lock conflict
// ended.

#include <random>
#include <thread>

#include "core/logger.h"
#include "db/db.h"
#include "db/mysql_backend.h"
#include "db/sqlite_backend.h"

namespace norla::db {
namespace {

using core::Error;

constexpr char kLockConflictText[] =
    "db: the transaction was ended by a deadlock or a lock-wait time-out; run it again";

// The database whose transaction body the thread runs (detail::TxScope), or null.
thread_local const Database* t_tx_body = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Transaction bodies

detail::TxScope::TxScope(const Database& db) : outer_(t_tx_body) { t_tx_body = &db; }

detail::TxScope::~TxScope() { t_tx_body = outer_; }

Status Database::RefuseInTxBody(std::string_view what, std::string_view sql) const {
  if (t_tx_body != this) return core::Ok();
  // A fault of the calling code, never of the data: loud, so that a test that reaches it fails.
  std::string text = "db: a transaction's body asked the database itself for ";
  text.append(what);
  text += " instead of its transaction";
  if (!sql.empty()) {
    text += ": ";
    text.append(sql.substr(0, 160));
  }
  log::Error(text);
  return Error::Internal(std::move(text));
}

// ---------------------------------------------------------------------------------------------------
// Tx

Tx::Tx(Tx&& o) noexcept
    : db_(o.db_),
      conn_(std::exchange(o.conn_, nullptr)),
      mc_(std::move(o.mc_)),
      grouped_(o.grouped_),
      lock_conflict_(o.lock_conflict_) {}

Tx::Tx(Database* db, mysql::PooledConn conn) : db_(db), mc_(std::move(conn)) {}

bool Tx::LockConflict() const { return lock_conflict_ || (mc_ != nullptr && mc_->lock_conflict); }

Tx::~Tx() {
  if (open()) (void)Rollback();
}

const Dialect& Tx::dialect() const { return db_->dialect(); }

sqlite3* Tx::native_handle() const { return conn_ ? conn_->handle() : nullptr; }

Result<Stmt> Tx::Acquire(std::string_view sql, Access) {
  if (mc_) {
    // The server ended this transaction (1213) or its last statement (1205): what ran so far is gone
    // or incomplete, so nothing more runs on it; its owner rolls back and may run it again.
    if (mc_->lock_conflict) return Error::Busy(kLockConflictText);
    Stmt st;
    NORLA_ASSIGN_OR_RETURN(st.me_, mc_->Acquire(sql, &st.mcached_));
    st.mc_ = mc_.get();
    return st;
  }
  if (!conn_) return Error::Internal("db: transaction already finished");
  Stmt st;
  NORLA_TRY(conn_->Acquire(sql, &st.s_, &st.entry_));
  st.conn_ = conn_;
  return st;
}

Status Tx::Finish(const char* sql) {
  if (mc_) return mc_->Query(sql);
  return RunControl(conn_, sql);
}

Status Tx::Commit() {
  if (mc_) {
    // After a deadlock the server has already rolled the transaction back: a COMMIT now would end
    // nothing, and the statements that ran after the failure were committed one by one.
    if (mc_->lock_conflict) return Error::Busy(kLockConflictText);
    NORLA_TRY(Finish("COMMIT"));  // on failure the destructor rolls back
    mc_.reset();
    return core::Ok();
  }
  if (!conn_) return Error::Internal("db: transaction already finished");
  if (grouped_) return Error::Internal("db: a grouped transaction is committed by its group");
  NORLA_TRY(Finish("COMMIT"));  // on failure the transaction stays open; the destructor rolls back
  conn_ = nullptr;
  db_->ReleaseWriter();
  return core::Ok();
}

Result<Status> Tx::InSavepoint(const std::function<Status()>& fn) {
  if (!open()) return Error::Internal("db: transaction already finished");
  const std::string name = "norla_sp" + std::to_string(++savepoints_);
  struct Level {
    int& open;
    ~Level() { --open; }
  } level{savepoints_};
  if (auto set = Finish(("SAVEPOINT " + name).c_str()); !set.ok())
    return set.error().Context("set savepoint");
  Status st = fn();
  if (!st.ok()) {
    auto undone = Finish(("ROLLBACK TO SAVEPOINT " + name).c_str());
    if (!undone.ok()) return undone.error().Context("undo savepoint");
  }
  if (auto released = Finish(("RELEASE SAVEPOINT " + name).c_str()); !released.ok()) {
    return released.error().Context("release savepoint");
  }
  return st;
}

Status Tx::Rollback() {
  if (mc_) {
    Status s = Finish("ROLLBACK");
    if (!s.ok()) mc_->broken = true;  // never hand on a connection that may still be inside a transaction
    lock_conflict_ = lock_conflict_ || mc_->lock_conflict;
    mc_.reset();
    return s;
  }
  if (!conn_) return core::Ok();
  if (grouped_) return Error::Internal("db: a grouped transaction is undone by its group");
  Status s = Finish("ROLLBACK");
  if (!sqlite3_get_autocommit(conn_->handle())) {
    // A failed ROLLBACK must not leave the writer inside a transaction for the next user.
    (void)RunRaw(conn_->handle(), "ROLLBACK");
  }
  conn_ = nullptr;
  db_->ReleaseWriter();
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Retries

void detail::BackOffAfterConflict(int attempt) {
  // Transactions that clashed once would clash again if they started over in step: each waits a
  // random part of a window that doubles with every attempt (5, 10, 20 ms ...).
  thread_local std::minstd_rand rng(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  const int window_us = 5000 << std::min(attempt - 1, 6);
  std::uniform_int_distribution<int> pick(window_us / 5, window_us);
  std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

}  // namespace norla::db
