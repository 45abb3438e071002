#include "db/db.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "core/config.h"
#include "core/logger.h"
#include "db/mysql_backend.h"

namespace norla::db {
namespace {

using core::Error;

constexpr int kBusyTimeoutMs = 5000;
constexpr char kLockConflictText[] =
    "db: the transaction was ended by a deadlock or a lock-wait time-out; run it again";
// WAL pages (frames) after which the background thread checkpoints, SQLite's own default threshold.
// It copies and syncs without holding the writer, so commits do not wait for a disk busy with that.
constexpr int kCheckpointPages = 1000;
// The log starts over by itself when a write begins with every frame copied and no reader in it; the
// checkpointer catches up with a second pass when a commit came in during the first. Under commits that
// never pause that moment may not come: past this length the log is restarted while the writer is held
// (the commits queued meanwhile wait), after a pass of its own has left little to copy, and without
// waiting for readers (a long report would otherwise hold every commit): rare and short.
constexpr int kRestartPages = 16 * kCheckpointPages;
// A log this long means the checkpointer has not kept up (a machine short of CPU): the committing writer
// copies the log itself, as SQLite's own automatic checkpoint would, so the log stays bounded however
// starved the checkpointer is.
constexpr int kWriterCheckpointPages = kRestartPages + kRestartPages / 4;
// A second pass runs when the first left no more than this (what commits added while it copied).
constexpr int kCatchUpPages = 256;
// How often idle readers are looked at, and how long a reader beyond the kept minimum may stay idle.
constexpr auto kMaintenanceTick = std::chrono::seconds(1);
constexpr auto kReaderIdleTime = std::chrono::seconds(30);
// Page cache a connection keeps through the periodic sweep (every kReaderIdleTime). A load leaves each
// connection's cache full (up to cache_size) of whatever it happened to read; the sweep hands that back
// and the next reads take their pages from the file (the system's cache) again.
constexpr int kKeptCacheBytes = 256 * 1024;
// Statements kept per connection. Generous for the fixed statements of all repositories; bounds what
// one-off SQL (migrations, IN lists of varying length) can pin.
constexpr size_t kStmtCacheCapacity = 512;

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",  "PRAGMA cache_size=-20000",
};

// Maps an engine result code (extended codes are on) to the error kinds callers test for.
Error ToError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return Error::Conflict(msg);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::Busy(msg);
  return Error::Internal(msg);
}

// Hands back the page cache of a connection nobody is using; true when there was some to hand back.
bool ReleaseCache(sqlite3* h) {
  int used = 0, highwater = 0;
  if (sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) != SQLITE_OK) return false;
  if (used <= kKeptCacheBytes) return false;
  sqlite3_db_release_memory(h);
  return true;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

std::string_view Unprefixed(std::string_view name) {
  if (!name.empty() && (name[0] == ':' || name[0] == '$' || name[0] == '@')) name.remove_prefix(1);
  return name;
}

const Value* FindList(ParamView params, std::string_view name) {
  for (const Param& p : params)
    if (p.value.kind() == Value::Kind::kList && Unprefixed(p.name) == name) return &p.value;
  return nullptr;
}

// Rewrites each `:name` whose value is an In() list into one `?` per element, recording the values of
// the `?`s in text order. Quoted texts, quoted identifiers and comments are copied untouched.
std::string ExpandLists(std::string_view sql, ParamView params, std::vector<const Value*>& slots) {
  std::string out;
  out.reserve(sql.size() + 64);
  size_t i = 0, n = sql.size();
  auto copy_until = [&](size_t from, std::string_view end) {
    size_t j = sql.find(end, from);
    j = (j == std::string_view::npos) ? n : j + end.size();
    out.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      copy_until(i + 1, std::string_view(&sql[i], 1));
    } else if (c == '[') {
      copy_until(i + 1, "]");
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copy_until(i + 2, "\n");
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copy_until(i + 2, "*/");
    } else if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsIdent(sql[j])) ++j;
      std::string_view name = sql.substr(i + 1, j - i - 1);
      if (const Value* list = FindList(params, name)) {
        const auto& values = list->list();
        for (size_t k = 0; k < values.size(); ++k) {
          if (k) out += ',';
          out += '?';
          slots.push_back(&values[k]);
        }
      } else {
        out.append(sql.substr(i, j - i));
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

int BindValue(sqlite3_stmt* s, int i, const Value& v, bool copy_text) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return sqlite3_bind_null(s, i);
    case Value::Kind::kInt:
      return sqlite3_bind_int64(s, i, v.int64());
    case Value::Kind::kReal:
      return sqlite3_bind_double(s, i, v.real());
    case Value::Kind::kText: {
      std::string_view t = v.text();
      // SQLITE_STATIC when the statement finishes inside the call that owns the value.
      return sqlite3_bind_text64(s, i, t.data() ? t.data() : "", t.size(),
                                 copy_text ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    }
    case Value::Kind::kList:
      return SQLITE_MISUSE;
  }
  return SQLITE_MISUSE;
}

// Binds every placeholder of `s`: named ones by name, anonymous ones from `slots` in order.
core::Status BindAll(sqlite3* db, sqlite3_stmt* s, ParamView params, const std::vector<const Value*>& slots,
                     bool copy_text) {
  int n = sqlite3_bind_parameter_count(s);
  size_t next_slot = 0;
  // Placeholders are numbered in order of first appearance, and record statements (InsertSQL,
  // UpdateSQL with Bind) list them in field order: try the value after the last match first.
  size_t guess = 0;
  for (int i = 1; i <= n; ++i) {
    const char* raw = sqlite3_bind_parameter_name(s, i);
    const Value* v = nullptr;
    if (raw == nullptr) {
      if (next_slot >= slots.size())
        return Error::Internal("db: positional '?' parameters are not supported; use :name");
      v = slots[next_slot++];
    } else {
      std::string_view name(raw + 1);
      const Param* ps = params.begin();
      if (guess < params.size() && Unprefixed(ps[guess].name) == name) {
        v = &ps[guess].value;
        ++guess;
      } else {
        for (size_t k = 0; k < params.size(); ++k) {
          if (Unprefixed(ps[k].name) == name) {
            v = &ps[k].value;
            guess = k + 1;
            break;
          }
        }
      }
      if (v == nullptr) return Error::Internal(fmt::format("db: no value for parameter {}", raw));
      if (v->kind() == Value::Kind::kList)
        return Error::Internal(fmt::format("db: In() list {} must stand inside IN (...)", raw));
    }
    int rc = BindValue(s, i, *v, copy_text);
    if (rc != SQLITE_OK) return ToError(db, rc);
  }
  return core::Ok();
}

// Whether the text after a statement holds no further statement (only ';', blanks and comments), so
// that a second statement is refused rather than silently skipped.
bool OnlyCommentsLeft(sqlite3* db, const char* from, const char* end) {
  const char* p = from;
  while (p < end && (*p == ';' || std::isspace(static_cast<unsigned char>(*p)))) ++p;
  if (p == end) return true;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &s, nullptr);
  sqlite3_finalize(s);
  return rc == SQLITE_OK && s == nullptr;
}

// mkdir -p with 0700 for the folders it creates: the data is the shop's, no other local user's.
core::Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return Error::Internal(fmt::format("mkdir {}: {}", cur, std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Error::Internal(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error::Internal(fmt::format("mkdir {}: not a directory", path));
  return core::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Connection and statement cache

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
    if (s == nullptr) return Error::Internal("db: empty SQL statement");
    if (tail && tail < sql.data() + sql.size() && !OnlyCommentsLeft(db_, tail, sql.data() + sql.size())) {
      sqlite3_finalize(s);
      return Error::Internal("db: one statement per call");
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

WriterState::~WriterState() { Stop(); }

void WriterState::Stop() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  if (thread.joinable()) thread.join();
  ckpt.reset();
}

namespace {

// Runs one statement on a raw connection, outside the cache (start-up, probes); `answer` gets the
// first column of the first row.
int RunRaw(sqlite3* db, const char* sql, std::string* answer = nullptr) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (answer && answer->empty()) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      if (t) *answer = reinterpret_cast<const char*>(t);
    }
  }
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Row, Rows, Stmt

int Row::size() const {
  if (me_) return static_cast<int>(mysql::ColumnCount(me_));
  return sqlite3_column_count(s_);
}
std::string_view Row::name(int i) const {
  if (me_) return mysql::ColumnName(me_, i);
  const char* n = sqlite3_column_name(s_, i);
  return n ? std::string_view(n) : std::string_view();
}
int Row::Index(std::string_view name, int hint) const {
  if (me_) {
    int n = static_cast<int>(mysql::ColumnCount(me_));
    if (hint > 0 && hint < n && mysql::ColumnName(me_, hint) == name) return hint;
    for (int i = 0; i < n; ++i)
      if (mysql::ColumnName(me_, i) == name) return i;
    return -1;
  }
  int n = sqlite3_column_count(s_);
  if (hint > 0 && hint < n) {
    const char* c = sqlite3_column_name(s_, hint);
    if (c && name == c) return hint;
  }
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s_, i);
    if (c && name == c) return i;
  }
  return -1;
}
bool Row::IsNull(int i) const {
  if (me_) return mysql::IsNull(me_, i);
  return sqlite3_column_type(s_, i) == SQLITE_NULL;
}
Value::Kind Row::Type(int i) const {
  if (IsNull(i)) return Value::Kind::kNull;
  if (me_) {
    switch (me_->cols[static_cast<size_t>(i)].type) {
      case mysql::Column::Type::kInt:
      case mysql::Column::Type::kUInt:
        return Value::Kind::kInt;
      case mysql::Column::Type::kReal:
        return Value::Kind::kReal;
      case mysql::Column::Type::kText:
        return Value::Kind::kText;
    }
    return Value::Kind::kText;
  }
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      return Value::Kind::kInt;
    case SQLITE_FLOAT:
      return Value::Kind::kReal;
    default:
      return Value::Kind::kText;
  }
}
int64_t Row::Int64(int i) const {
  if (me_) return mysql::Int64(me_, i);
  return sqlite3_column_int64(s_, i);
}
double Row::Float64(int i) const {
  if (me_) return mysql::Float64(me_, i);
  return sqlite3_column_double(s_, i);
}
std::string_view Row::Text(int i) const {
  if (me_) return mysql::Text(me_, i);
  const unsigned char* p = sqlite3_column_text(s_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}
std::string Row::String(int i) const { return std::string(Text(i)); }

bool Rows::Next() {
  if (done_) return false;
  if (stmt_.me_) {
    if (mysql::Fetch(stmt_.mc_, stmt_.me_, &status_)) return true;
    done_ = true;
    stmt_.Release();
    row_.me_ = nullptr;
    return false;
  }
  if (stmt_.s_ == nullptr) return false;
  int rc = sqlite3_step(stmt_.s_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) status_ = ToError(sqlite3_db_handle(stmt_.s_), rc);
  done_ = true;
  // Give the statement and the connection back now rather than when the cursor goes out of scope.
  stmt_.Release();
  row_.s_ = nullptr;
  return false;
}

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)),
      conn_(std::exchange(o.conn_, nullptr)),
      entry_(std::exchange(o.entry_, nullptr)),
      lease_(std::exchange(o.lease_, nullptr)),
      me_(std::exchange(o.me_, nullptr)),
      mc_(std::exchange(o.mc_, nullptr)),
      mcached_(o.mcached_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::exchange(o.s_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
    lease_ = std::exchange(o.lease_, nullptr);
    me_ = std::exchange(o.me_, nullptr);
    mc_ = std::exchange(o.mc_, nullptr);
    mcached_ = o.mcached_;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (mc_) {
    if (me_) mc_->Release(me_, mcached_);
    me_ = nullptr;
    if (lease_) lease_->ReleaseMysql(mc_);
    lease_ = nullptr;
    mc_ = nullptr;
    return;
  }
  if (s_) conn_->Release(s_, entry_);
  s_ = nullptr;
  entry_ = nullptr;
  if (lease_) lease_->Release(conn_);
  lease_ = nullptr;
  conn_ = nullptr;
}

namespace {

Result<ExecResult> StepToEnd(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3* db = sqlite3_db_handle(s);
  if (rc != SQLITE_DONE) {
    Error e = ToError(db, rc);
    sqlite3_reset(s);
    return e;
  }
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

}  // namespace

Result<ExecResult> Stmt::Exec(ParamView params) {
  if (me_) {
    static const std::vector<const Value*> kNone;
    NORLA_TRY(mysql::Execute(mc_, me_, params, kNone));
    ExecResult r{mysql::AffectedRows(me_), mysql::InsertId(me_)};
    mysql::FreeResult(me_);
    return r;
  }
  if (!s_) return Error::Internal("db: statement is not prepared");
  static const std::vector<const Value*> kNoSlots;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  NORLA_TRY(BindAll(conn_->handle(), s_, params, kNoSlots, false));
  auto r = StepToEnd(s_);
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Executor

Result<Stmt> Executor::Run(std::string_view sql, ParamView params, Access access, bool copy_text) {
  bool has_list = false;
  for (const Param& p : params) has_list |= p.value.kind() == Value::Kind::kList;
  std::vector<const Value*> slots;
  std::string expanded;
  if (has_list) {
    expanded = ExpandLists(sql, params, slots);
    sql = expanded;
  }
  NORLA_ASSIGN_OR_RETURN(Stmt st, Acquire(sql, access));
  if (st.me_) {
    // MySQL runs the statement here; a result is stored on the client for the cursor.
    NORLA_TRY(mysql::Execute(st.mc_, st.me_, params, slots));
    return st;
  }
  NORLA_TRY(BindAll(st.conn_->handle(), st.s_, params, slots, copy_text));
  return st;
}

Result<ExecResult> Executor::Exec(std::string_view sql, ParamView params) {
  NORLA_ASSIGN_OR_RETURN(Stmt st, Run(sql, params, Access::kWrite, false));
  if (st.me_) return ExecResult{mysql::AffectedRows(st.me_), mysql::InsertId(st.me_)};
  return StepToEnd(st.s_);
}

Result<Rows> Executor::Query(std::string_view sql, ParamView params) {
  NORLA_ASSIGN_OR_RETURN(Stmt st, Run(sql, params, Access::kRead, true));
  return Rows(std::move(st));
}

Result<Stmt> Executor::Prepare(std::string_view sql) { return Acquire(sql, Access::kWrite); }

// ---------------------------------------------------------------------------------------------------
// Tx

Tx::Tx(Tx&& o) noexcept
    : db_(o.db_),
      conn_(std::exchange(o.conn_, nullptr)),
      mc_(std::exchange(o.mc_, nullptr)),
      grouped_(o.grouped_),
      lock_conflict_(o.lock_conflict_) {}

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
    st.mc_ = mc_;
    return st;
  }
  if (!conn_) return Error::Internal("db: transaction already finished");
  Stmt st;
  NORLA_TRY(conn_->Acquire(sql, &st.s_, &st.entry_));
  st.conn_ = conn_;
  return st;
}

namespace {

// A transaction-control statement on an SQLite connection, through its statement cache.
Status RunControl(Conn* c, const char* sql) {
  sqlite3_stmt* s = nullptr;
  StmtCacheEntry* entry = nullptr;
  NORLA_TRY(c->Acquire(sql, &s, &entry));
  auto r = StepToEnd(s);
  c->Release(s, entry);
  if (!r.ok()) return r.error();
  return core::Ok();
}

constexpr char kGroupSavepoint[] = "SAVEPOINT norla_group";
constexpr char kGroupRelease[] = "RELEASE norla_group";
constexpr char kGroupUndo[] = "ROLLBACK TO norla_group";

}  // namespace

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
    db_->ReleaseMysql(std::exchange(mc_, nullptr));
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
    db_->ReleaseMysql(std::exchange(mc_, nullptr));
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
// Background checkpoints

namespace {

// Commits on the writer only count the WAL's frames; past the threshold they wake the checkpointer.
int OnWalCommit(void* arg, sqlite3* writer, const char*, int pages) {
  auto* ws = static_cast<WriterState*>(arg);
  ws->wal_pages.store(pages, std::memory_order_relaxed);
  if (pages >= kWriterCheckpointPages) {
    // The bound must not depend on the scheduler running the background thread in time.
    int log_frames = 0, done_frames = 0;
    if (sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames) ==
        SQLITE_OK) {
      ws->wal_pages.store(std::max(0, log_frames - done_frames), std::memory_order_relaxed);
    }
    return SQLITE_OK;
  }
  if (pages >= kCheckpointPages) {
    std::lock_guard lock(ws->mu);
    ws->cv.notify_one();
  }
  return SQLITE_OK;
}

// One round of the checkpointer. `restart` runs a RESTART checkpoint while holding the writer.
void CheckpointOnce(WriterState& ws, const std::function<void()>& restart) {
  sqlite3* h = ws.ckpt->handle();
  int log_frames = 0, done_frames = 0;
  // PASSIVE copies what it can without taking any lock that writers or readers need.
  int rc = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames);
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
    log::Warn("database: checkpoint failed", {{"error", std::string(sqlite3_errmsg(h))}});
    ws.wal_pages.store(0, std::memory_order_relaxed);  // tried again after the next commits
    return;
  }
  // Commits that came in while the copy ran: copied too, so the next write can start the log over.
  if (rc == SQLITE_OK && log_frames > done_frames && log_frames - done_frames <= kCatchUpPages) {
    rc = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames);
  }
  ws.wal_pages.store(std::max(0, log_frames - done_frames), std::memory_order_relaxed);
  // Writers that never pause keep appending while the copy runs, and the log starts over only when a
  // write begins with everything copied: under a steady stream it would grow without end.
  if (log_frames >= kRestartPages) restart();
}

void MaintenanceLoop(WriterState& ws, const std::function<void()>& restart,
                     const std::function<void()>& trim) {
  auto last_trim = std::chrono::steady_clock::now();
  std::unique_lock lock(ws.mu);
  while (!ws.stop) {
    ws.cv.wait_for(lock, kMaintenanceTick, [&] {
      return ws.stop || ws.wal_pages.load(std::memory_order_relaxed) >= kCheckpointPages;
    });
    if (ws.stop) break;
    lock.unlock();
    if (ws.wal_pages.load(std::memory_order_relaxed) >= kCheckpointPages) CheckpointOnce(ws, restart);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_trim >= kMaintenanceTick) {
      trim();
      last_trim = now;
    }
    lock.lock();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Database

Result<std::unique_ptr<Conn>> Database::OpenConn() {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(
      path_.c_str(), &h,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::Internal(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
    sqlite3_close_v2(h);
    return e;
  }
  sqlite3_extended_result_codes(h, 1);
  auto conn = std::make_unique<Conn>(h, &prepares_);
  for (const char* pragma : kPragmas) {
    std::string answer;
    rc = RunRaw(h, pragma, &answer);
    if (rc != SQLITE_OK) {
      log::Warn("failed to set pragma", {{"pragma", pragma}, {"error", std::string(sqlite3_errmsg(h))}});
    } else if (std::strcmp(pragma, "PRAGMA journal_mode=WAL") == 0 && answer != "wal") {
      log::Warn("failed to set pragma",
                {{"pragma", pragma}, {"error", "journal mode is " + std::string(answer)}});
    }
  }
  return conn;
}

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

void Database::ReleaseMysql(mysql::Conn* c) { pool_->Release(c); }

// ---------------------------------------------------------------------------------------------------
// Retries and named locks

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
  NamedLock lock;
  lock.db_ = this;
  lock.name_ = std::string(name);
  if (pool_) {
    NORLA_ASSIGN_OR_RETURN(mysql::Conn * c, pool_->Lease());
    const double seconds = static_cast<double>(wait.count()) / 1000.0;
    auto got = MysqlScalar(c, kGetLock, {{"n", std::string_view(lock.name_)}, {"w", seconds}});
    if (!got.ok() || !got->has_value() || **got != 1) {
      pool_->Release(c);
      if (!got.ok()) return got.error().Context("lock " + lock.name_);
      return Error::Busy("db: " + lock.name_ + " stayed locked by another session");
    }
    lock.mc_ = c;
    return lock;
  }
  std::unique_lock held(names_mu_);
  names_cv_.wait(held, [&] {
    return std::find(names_held_.begin(), names_held_.end(), lock.name_) == names_held_.end();
  });
  names_held_.push_back(lock.name_);
  return lock;
}

NamedLock::~NamedLock() {
  if (db_ == nullptr) return;
  if (mc_ != nullptr) {
    auto released = MysqlScalar(mc_, kReleaseLock, {{"n", std::string_view(name_)}});
    // A lock that could not be given back goes with its session: close the connection.
    if (!released.ok()) mc_->broken = true;
    db_->ReleaseMysql(mc_);
    return;
  }
  {
    std::lock_guard held(db_->names_mu_);
    auto it = std::find(db_->names_held_.begin(), db_->names_held_.end(), name_);
    if (it != db_->names_held_.end()) db_->names_held_.erase(it);
  }
  db_->names_cv_.notify_all();
}

Result<std::unique_ptr<Database>> Database::Open(const DbSettings& settings) {
  if (settings.driver == "mysql") return OpenMysql(settings);
  if (settings.driver != "sqlite")
    return Error::Internal(fmt::format("unsupported driver: {}", settings.driver));
  // Every statement of a transaction that may fail half-way (an INSERT under a unique key) keeps a
  // statement journal. SQLite's default gives it a 64 KiB buffer, allocated and freed per statement,
  // and the allocator hands that memory back to the kernel each time: page faults and cross-CPU TLB
  // flushes on every such statement, a third of a till checkout's time. Kept in 1 KiB chunks instead,
  // in memory (a statement journal holds only the pages its one statement changes). Only possible
  // before SQLite initialises, hence first thing here.
  static std::once_flag journal_once;
  std::call_once(journal_once, [] {
    if (sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1) != SQLITE_OK) {
      log::Warn("database: statement journals keep SQLite's default buffer (SQLite already initialised)");
    }
  });
  std::unique_ptr<Database> db(new Database());
  db->driver_ = settings.driver;
  std::string dir = settings.sqlite_path.empty() ? "." : settings.sqlite_path;
  if (auto s = MakeDirs(dir); !s.ok()) return s.error().Context("create data dir");
  db->path_ = dir + (dir.back() == '/' ? "" : "/") + "norla.db";
  const size_t min_readers = static_cast<size_t>(std::max(1, settings.sqlite_readers));
  // Room for every request worker plus a nested read each, so a steady load reuses connections
  // instead of opening and closing one per read; readers idle for long are closed again.
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  db->max_idle_readers_ = std::max(min_readers, std::clamp<size_t>(cores * 8, 16, 128));
  // SQLite would create the file 0644; created here first it is 0600, and its WAL and shared-memory
  // files take the same mode.
  if (int fd = ::open(db->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

  auto writer = db->OpenConn();
  if (!writer.ok()) return writer.error().Context("open sqlite");
  sqlite3* h = (*writer)->handle();
  // The write probe: a read-only file or folder (or a file that is not a database) fails here, at
  // start-up, instead of at the first write. BEGIN IMMEDIATE takes the write lock, which needs the
  // file, its WAL and its shared-memory index to be writable.
  if (sqlite3_db_readonly(h, "main") == 1) {
    return Error::Internal(fmt::format("open sqlite: {} is read-only", db->path_));
  }
  if (int rc = RunRaw(h, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    return ToError(h, rc).Context(fmt::format("open sqlite: {} is not writable", db->path_));
  }
  if (int rc = RunRaw(h, "ROLLBACK"); rc != SQLITE_OK) return ToError(h, rc).Context("open sqlite");
  db->writer_ = std::move(writer).value();
  db->writer_->writer_state = std::make_unique<WriterState>();
  db->writer_->writer_state->min_readers = min_readers;

  for (size_t i = 0; i < min_readers; ++i) {
    auto r = db->OpenConn();
    if (!r.ok()) return r.error().Context("open sqlite");
    (*r)->idle_since = std::chrono::steady_clock::now();
    db->idle_readers_.push_back(r->get());
    db->readers_.push_back(std::move(r).value());
  }

  // The background thread: checkpoints, so no request pays for one, and closes readers idle for long.
  WriterState& ws = *db->writer_->writer_state;
  if (auto ckpt = db->OpenConn(); !ckpt.ok()) {
    // Without a connection of its own the writer keeps checkpointing by itself, as SQLite does.
    log::Warn("database: background checkpoints are off", {{"error", ckpt.error().Text()}});
  } else {
    ws.ckpt = std::move(ckpt).value();
    Database* self = db.get();
    auto restart = [self, &ws] {
      auto held = self->LeaseWriter();
      if (!held.ok()) return;
      // Readers still in the log make the restart give up at once instead of holding every commit until
      // they finish; it is tried again after the next pass.
      sqlite3* h = ws.ckpt->handle();
      sqlite3_busy_timeout(h, 0);
      int log_frames = 0, done_frames = 0;
      if (sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_RESTART, &log_frames, &done_frames) ==
          SQLITE_OK) {
        ws.wal_pages.store(0, std::memory_order_relaxed);
      }
      sqlite3_busy_timeout(h, kBusyTimeoutMs);
      self->ReleaseWriter();
    };
    auto trim = [self, &ws, last_sweep = std::chrono::steady_clock::now()]() mutable {
      std::vector<std::unique_ptr<Conn>> closing;
      const auto now = std::chrono::steady_clock::now();
      const auto cutoff = now - kReaderIdleTime;
      // Every so often the connections not in use hand back their page cache and the statements they
      // no longer run, however busy the pool is: a background task that reads and writes every few
      // seconds (the finance dispatcher) would otherwise keep a load's worth of them forever.
      const bool sweep = last_sweep <= cutoff;
      if (sweep) last_sweep = now;
      bool released = false;
      {
        std::lock_guard lock(self->readers_mu_);
        auto& idle = self->idle_readers_;
        // The longest idle sit at the front; the warmest (at the back) are the ones kept.
        while (idle.size() > ws.min_readers && idle.front()->idle_since <= cutoff) {
          Conn* c = idle.front();
          idle.erase(idle.begin());
          auto owned = std::find_if(self->readers_.begin(), self->readers_.end(),
                                    [c](const std::unique_ptr<Conn>& p) { return p.get() == c; });
          if (owned != self->readers_.end()) {
            closing.push_back(std::move(*owned));
            self->readers_.erase(owned);
          }
        }
        // Under the lock, so none of them is leased meanwhile.
        if (sweep) {
          for (Conn* c : idle) released |= c->Sweep();
        }
      }
      if (sweep) {
        // The checkpointer's own connection is used only on this thread.
        released |= ReleaseCache(ws.ckpt->handle());
        if (auto held = self->LeaseWriter(); held.ok()) {
          released |= (*held)->Sweep();
          self->ReleaseWriter();
        }
      }
      if (closing.empty() && !released) return;
      closing.clear();
      // A load that grew the pool or filled the caches leaves freed pages in the allocator: hand them
      // back.
      ::malloc_trim(0);
    };
    // The hook replaces SQLite's automatic checkpoint on the writer.
    sqlite3_wal_hook(db->writer_->handle(), &OnWalCommit, &ws);
    ws.thread = std::thread([&ws, restart, trim] { MaintenanceLoop(ws, restart, trim); });
  }
  log::Info("SQLite connected", {{"path", db->path_}});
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
  if (pool_) {
    NORLA_ASSIGN_OR_RETURN(mysql::Conn * c, pool_->Lease());
    Stmt st;
    st.mc_ = c;
    st.lease_ = this;
    auto e = c->Acquire(sql, &st.mcached_);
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

Result<Tx> Database::Begin() {
  if (pool_) {
    // No lock wider than the rows: the statements of the transaction take the row locks their
    // read-then-write steps need (dialect().ForUpdate()), so writers of different rows and tenants
    // never wait for each other.
    NORLA_ASSIGN_OR_RETURN(mysql::Conn * c, pool_->Lease());
    c->lock_conflict = false;
    if (auto s = c->Query("START TRANSACTION"); !s.ok()) {
      pool_->Release(c);
      return s.error();
    }
    return Tx(this, c);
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

Status Database::WithNativeWriter(const std::function<Status(sqlite3*)>& fn) {
  if (pool_) return Error::Internal("db: WithNativeWriter is for SQLite only");
  NORLA_ASSIGN_OR_RETURN(Conn * c, LeaseWriter());
  Status s = fn(c->handle());
  ReleaseWriter();
  return s;
}

}  // namespace norla::db
