#pragma once

// The SQLite side of the db layer (internal to src/db): connections with their statement caches, what
// the writer connection carries (its queue, its checkpointer), and the raw helpers the other files run
// statements with.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.h"

namespace norla::db {

// How long a writer waits for the writer connection (and SQLite for a lock) before Error::Busy.
inline constexpr int kBusyTimeoutMs = 5000;
// Statements kept per connection. Generous for the fixed statements of all repositories; bounds what
// one-off SQL (migrations, IN lists of varying length) can pin.
inline constexpr size_t kStmtCacheCapacity = 512;

// Maps an engine result code (extended codes are on) to the error kinds callers test for.
core::Error ToError(sqlite3* db, int rc);
// Hands back the page cache of a connection nobody is using; true when there was some to hand back.
bool ReleaseCache(sqlite3* h);
// Whether the text after a statement holds no further statement (only ';', blanks and comments), so
// that a second statement is refused rather than silently skipped.
bool OnlyCommentsLeft(sqlite3* db, const char* from, const char* end);
// Runs one statement on a raw connection, outside the cache (start-up, probes); `answer` gets the
// first column of the first row.
int RunRaw(sqlite3* db, const char* sql, std::string* answer = nullptr);
// Steps a bound statement to its end.
core::Result<ExecResult> StepToEnd(sqlite3_stmt* s);
// Binds every placeholder of `s` (see ParamMatcher). `copy_text`: texts are copied (the statement
// outlives the call, as a cursor does).
core::Status BindAll(sqlite3_stmt* s, ParamView params, const std::vector<const Value*>& slots,
                     bool copy_text);

struct StmtCacheEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool used = true;  // leased since the last sweep (Conn::DropUnused)
};

// One thread waiting for the writer; lives on that thread's stack while it is queued.
struct WriterWaiter {
  std::condition_variable cv;
  bool granted = false;  // handed the writer by ReleaseWriter
  std::chrono::steady_clock::time_point since;
};

// What only the writer connection carries: the threads queued for it, and the background thread that
// checkpoints its WAL (on a connection of its own) and closes readers idle for long.
struct WriterState {
  std::vector<WriterWaiter*> queue;  // oldest first; guarded by the Database's writer mutex
  size_t min_readers = 4;            // readers kept open however long they are idle
  std::unique_ptr<Conn> ckpt;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<int> wal_pages{0};  // frames in the WAL after the last commit

  ~WriterState();
  // Signals the background thread and joins it; idempotent.
  void Stop();
};

class Conn {
 public:
  Conn(sqlite3* db, std::atomic<int64_t>* prepares) : db_(db), prepares_(prepares) {}
  ~Conn() {
    if (writer_state) writer_state->Stop();  // before the handle its hook points at goes
    for (auto& e : lru_) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
  }

  std::unique_ptr<WriterState> writer_state;           // the writer's only
  std::chrono::steady_clock::time_point idle_since{};  // readers: when last given back
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // The cached statement for `sql` when it is free; a one-off when the cached one is in use (a cursor
  // still open on the same SQL). `*entry` is null for a one-off.
  core::Status Acquire(std::string_view sql, sqlite3_stmt** out, StmtCacheEntry** entry) {
    auto it = index_.find(sql);
    if (it != index_.end() && !it->second->in_use) {
      lru_.splice(lru_.begin(), lru_, it->second);
      it->second->in_use = true;
      it->second->used = true;
      *out = it->second->stmt;
      *entry = &*it->second;
      return core::Ok();
    }
    bool cache = it == index_.end();
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
    prepares_->fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK) return ToError(db_, rc);
    if (s == nullptr) return core::Error::Internal("db: empty SQL statement");
    if (tail && tail < sql.data() + sql.size() && !OnlyCommentsLeft(db_, tail, sql.data() + sql.size())) {
      sqlite3_finalize(s);
      return core::Error::Internal("db: one statement per call");
    }
    *out = s;
    *entry = nullptr;
    if (!cache) return core::Ok();
    lru_.push_front(StmtCacheEntry{std::string(sql), s, true});
    index_.emplace(lru_.front().sql, lru_.begin());
    *entry = &lru_.front();
    Evict();
    return core::Ok();
  }

  // Finalizes the cached statements not leased since the previous call; true when any went. A load
  // that ran many different statements (every route once, IN lists of many lengths) leaves each
  // connection holding them, a few kilobytes each, scattered through the allocator's arenas: an idle
  // connection keeps only what it still runs. The caller holds the connection.
  bool DropUnused() {
    bool dropped = false;
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (it->used || it->in_use) {
        it->used = false;
        ++it;
        continue;
      }
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = lru_.erase(it);
      dropped = true;
    }
    return dropped;
  }

  // DropUnused and ReleaseCache; true when either handed something back.
  bool Sweep() {
    const bool dropped = DropUnused();
    return ReleaseCache(db_) || dropped;
  }

  void Release(sqlite3_stmt* s, StmtCacheEntry* entry) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (entry) {
      entry->in_use = false;
    } else {
      sqlite3_finalize(s);
    }
  }

 private:
  void Evict() {
    auto it = lru_.end();
    while (index_.size() > kStmtCacheCapacity && it != lru_.begin()) {
      --it;
      if (it->in_use) continue;
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = lru_.erase(it);
    }
  }

  sqlite3* db_;
  std::atomic<int64_t>* prepares_;
  std::list<StmtCacheEntry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<StmtCacheEntry>::iterator> index_;  // keys view lru_
};

// A transaction-control statement on an SQLite connection, through its statement cache.
core::Status RunControl(Conn* c, const char* sql);

}  // namespace norla::db
