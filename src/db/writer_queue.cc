// The SQLite writer: its queue of waiting threads, Begin, and grouped transactions (RunGrouped).

#include <exception>

#include "db/db.h"
#include "db/mysql_backend.h"
#include "db/sqlite_backend.h"

namespace norla::db {
namespace {

using core::Error;

// How long the first queued writer may be overtaken. Until then a released writer is left free for
// whichever thread asks first: a thread that is running takes it at once, while the queued one would
// first have to be woken and scheduled, which under many connections (or on a machine short of CPU)
// leaves the writer idle between every two transactions. Past it, the writer is handed straight to
// the longest waiter, so no one waits long behind newcomers.
constexpr auto kWriterOvertakeLimit = std::chrono::milliseconds(2);

// A group commits once it has this many members or is this old, whoever waits: a member's answer
// waits for the members after it, so the wait stays short.
constexpr size_t kGroupMaxMembers = 16;
constexpr auto kGroupMaxAge = std::chrono::milliseconds(2);

constexpr char kGroupSavepoint[] = "SAVEPOINT norla_group";
constexpr char kGroupRelease[] = "RELEASE norla_group";
constexpr char kGroupUndo[] = "ROLLBACK TO norla_group";

}  // namespace

Result<Conn*> Database::LeaseWriter() {
  if (writer_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return Error::Internal("db: this thread already holds the writer; run the statement on its Tx");
  }
  std::unique_lock lock(writer_mu_);
  if (closed_.load() || !writer_) return Error::Internal("db: database is closed");
  auto& queue = writer_->writer_state->queue;
  const auto now = std::chrono::steady_clock::now();
  const bool overdue = !queue.empty() && now - queue.front()->since >= kWriterOvertakeLimit;
  if (!writer_busy_ && !overdue) {
    writer_busy_ = true;
  } else {
    WriterWaiter me;
    me.since = now;
    queue.push_back(&me);
    const auto deadline = now + std::chrono::milliseconds(kBusyTimeoutMs);
    while (true) {
      if (me.granted) break;  // ReleaseWriter left the writer marked busy for this thread
      if (!writer_busy_ && queue.front() == &me) {
        queue.erase(queue.begin());
        writer_busy_ = true;
        break;
      }
      if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !me.granted &&
          (writer_busy_ || queue.front() != &me)) {
        std::erase(queue, &me);
        // The writer may be free with nobody told: the next in line (or Close) must hear of it.
        if (!writer_busy_) {
          if (!queue.empty()) queue.front()->cv.notify_one();
          writer_cv_.notify_all();
        }
        return Error::Busy("database is locked");
      }
    }
  }
  if (closed_.load()) {
    lock.unlock();
    ReleaseWriter();
    return Error::Internal("db: database is closed");
  }
  writer_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return writer_.get();
}

void Database::ReleaseWriter() {
  std::lock_guard lock(writer_mu_);
  writer_owner_.store(std::thread::id(), std::memory_order_relaxed);
  auto& queue = writer_->writer_state->queue;
  if (!queue.empty()) {
    WriterWaiter* next = queue.front();
    // Notified under the lock: the waiter cannot return (and take its condition with it) before.
    if (std::chrono::steady_clock::now() - next->since >= kWriterOvertakeLimit) {
      queue.erase(queue.begin());
      next->granted = true;
      next->cv.notify_one();
      return;
    }
    writer_busy_ = false;
    next->cv.notify_one();
    writer_cv_.notify_all();
    return;
  }
  writer_busy_ = false;
  writer_cv_.notify_all();
}

Result<Tx> Database::Begin() {
  NORLA_TRY(RefuseInTxBody("a second transaction"));
  if (pool_) {
    // No lock wider than the rows: the statements of the transaction take the row locks their
    // read-then-write steps need (dialect().ForUpdate()), so writers of different rows and tenants
    // never wait for each other.
    NORLA_ASSIGN_OR_RETURN(mysql::PooledConn c, pool_->Lease());
    c->lock_conflict = false;
    if (auto s = c->Query("START TRANSACTION"); !s.ok()) return s.error();
    return Tx(this, std::move(c));
  }
  NORLA_ASSIGN_OR_RETURN(Conn * c, LeaseWriter());
  Tx tx(this, c);
  if (auto s = tx.Finish("BEGIN IMMEDIATE"); !s.ok()) {
    tx.conn_ = nullptr;
    ReleaseWriter();
    return s.error();
  }
  return tx;
}

struct Database::GroupJob {
  const std::function<Status(Tx&)>* fn = nullptr;
  Status result;
  std::exception_ptr thrown;
  bool done = false;  // result is final (the COMMIT that holds the job's work is done)
  bool lead = false;  // this job's thread is to lead the queue
  std::condition_variable cv;
};

Status Database::RunGrouped(const std::function<Status(Tx&)>& job) {
  if (pool_) return detail::RunAndCommit(*this, job);
  if (writer_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return Error::Internal("db: this thread already holds the writer; run the statement on its Tx");
  }
  GroupJob me;
  me.fn = &job;
  {
    std::unique_lock lock(group_mu_);
    group_queue_.push_back(&me);
    if (group_leader_) {
      me.cv.wait(lock, [&] { return me.done || me.lead; });
    } else {
      group_leader_ = true;
      me.lead = true;
    }
  }
  if (!me.done) LeadGroups(me);
  if (me.thrown) std::rethrow_exception(me.thrown);
  return me.result;
}

void Database::LeadGroups(GroupJob& mine) {
  while (true) {
    RunGroup();
    std::lock_guard lock(group_mu_);
    if (!mine.done) continue;
    // The next queued job's thread leads on; it is woken once, for all the jobs after it.
    if (group_queue_.empty()) {
      group_leader_ = false;
    } else {
      group_queue_.front()->lead = true;
      group_queue_.front()->cv.notify_one();
    }
    return;
  }
}

void Database::RunGroup() {
  size_t waiting = 0;
  {
    std::lock_guard lock(group_mu_);
    waiting = group_queue_.size();
  }
  std::vector<GroupJob*> ran;
  // Answers the jobs run (or given up) and wakes their threads. Under the lock: a woken caller
  // returns and takes its job with it.
  auto answer = [&](const Status& shared) {
    std::lock_guard lock(group_mu_);
    for (GroupJob* j : ran) {
      if (j->result.ok() && !shared.ok()) j->result = shared;
      j->done = true;
      j->cv.notify_one();
    }
  };
  auto leased = LeaseWriter();
  Status begun = leased.ok() ? RunControl(*leased, "BEGIN IMMEDIATE") : Status(leased.error());
  if (!begun.ok()) {
    if (leased.ok()) ReleaseWriter();
    // Those queued when the wait began have all waited as long as a transaction of their own would.
    std::lock_guard lock(group_mu_);
    ran.assign(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(waiting));
    group_queue_.erase(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(waiting));
    for (GroupJob* j : ran) {
      j->result = begun;
      j->done = true;
      j->cv.notify_one();
    }
    return;
  }
  Conn* c = *leased;
  const auto started = std::chrono::steady_clock::now();
  Status shared;
  while (ran.size() < kGroupMaxMembers) {
    GroupJob* job = nullptr;
    {
      std::lock_guard lock(group_mu_);
      if (group_queue_.empty()) break;
      if (!ran.empty() && std::chrono::steady_clock::now() - started >= kGroupMaxAge) break;
      job = group_queue_.front();
      group_queue_.erase(group_queue_.begin());
    }
    ran.push_back(job);
    // The first job has the transaction to itself: it needs no savepoint, and when it fails the
    // transaction ends with it (the jobs queued behind it start the next one).
    const bool first = ran.size() == 1;
    job->result = RunGroupJob(c, *job, !first);
    if (first && !job->result.ok()) {
      if (!sqlite3_get_autocommit(c->handle())) (void)RunRaw(c->handle(), "ROLLBACK");
      ReleaseWriter();
      answer(core::Ok());
      return;
    }
    if (sqlite3_get_autocommit(c->handle())) {
      // SQLite gave up the whole transaction (an I/O or memory error does): every job's work is gone.
      shared = job->result.ok() ? Status(Error::Internal("db: the shared transaction was rolled back"))
                                : job->result;
      break;
    }
  }
  if (shared.ok()) {
    shared = RunControl(c, "COMMIT");
    // A failed COMMIT must not leave the writer inside a transaction for the next user.
    if (!shared.ok() && !sqlite3_get_autocommit(c->handle())) (void)RunRaw(c->handle(), "ROLLBACK");
  }
  ReleaseWriter();
  answer(shared);
}

Status Database::RunGroupJob(Conn* c, GroupJob& job, bool savepoint) {
  if (savepoint) NORLA_TRY(RunControl(c, kGroupSavepoint));
  Status s;
  {
    Tx tx(this, c);
    tx.grouped_ = true;
    detail::TxScope scope(*this);
    try {
      s = (*job.fn)(tx);
    } catch (...) {
      job.thrown = std::current_exception();
      s = Error::Internal("db: a grouped transaction threw");
    }
    tx.conn_ = nullptr;  // the group ends the transaction, not this Tx
  }
  if (s.ok()) {
    // A deferred check left failing would fail the shared COMMIT for every job: this one fails alone.
    int deferred = 0, highwater = 0;
    sqlite3_db_status(c->handle(), SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &highwater, 0);
    if (deferred > 0) s = Error::Internal("FOREIGN KEY constraint failed");
  }
  if (!savepoint) return s;
  if (s.ok()) s = RunControl(c, kGroupRelease);
  if (!s.ok() && !sqlite3_get_autocommit(c->handle())) {
    // Only this job's work goes; the jobs before it still commit.
    Status undone = RunControl(c, kGroupUndo);
    if (undone.ok()) undone = RunControl(c, kGroupRelease);
    // Not undone alone, none of the transaction may commit.
    if (!undone.ok()) (void)RunRaw(c->handle(), "ROLLBACK");
  }
  return s;
}

}  // namespace norla::db
