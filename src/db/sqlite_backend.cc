// The SQLite backend: connections and their statement caches, pragmas, binding, the background
// checkpointer, and opening the store.

#include "db/sqlite_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <thread>

#include "core/logger.h"
#include "db/binding.h"
#include "db/mysql_backend.h"  // the pool a Database holds

namespace norla::db {

using core::Error;

namespace {

// WAL pages (frames) after which the background thread checkpoints, SQLite's own default threshold.
// It copies and syncs without holding the writer, so commits do not wait for a disk busy with that.
constexpr int kCheckpointPages = 1000;
// The log starts over by itself when a write begins with every frame copied and no reader in it; the
// checkpointer catches up with a second pass when a commit came in during the first. Under commits that
// never pause that moment may not come: past this length the log is restarted while the writer is held
// (the commits queued meanwhile wait), after a pass of its own has left little to copy, and without
// waiting for readers (a long report would otherwise hold every commit): rare and short.
constexpr int kRestartPages = 16 * kCheckpointPages;
// A log this long means the checkpointer has not kept up (a machine short of CPU, or its syncs slow on a
// busy disk): the committing writer copies the log itself, as SQLite's own automatic checkpoint would,
// so the log stays bounded however starved the checkpointer is. While the checkpointer is inside a copy
// of its own the writer's is refused; the commit then waits for that copy, up to kWriterCheckpointWait,
// rather than append to the log meanwhile.
constexpr int kWriterCheckpointPages = kRestartPages + kRestartPages / 4;
constexpr auto kWriterCheckpointWait = std::chrono::seconds(5);
// A second pass runs when the first left no more than this (what commits added while it copied).
constexpr int kCatchUpPages = 256;
// How often idle readers are looked at, and how long a reader beyond the kept minimum may stay idle.
constexpr auto kMaintenanceTick = std::chrono::seconds(1);
constexpr auto kReaderIdleTime = std::chrono::seconds(30);
// Page cache a connection keeps through the periodic sweep (every kReaderIdleTime). A load leaves each
// connection's cache full (up to cache_size) of whatever it happened to read; the sweep hands that back
// and the next reads take their pages from the file (the system's cache) again.
constexpr int kKeptCacheBytes = 256 * 1024;

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",  "PRAGMA cache_size=-20000",
};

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

Error ToError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return Error::Conflict(msg);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::Busy(msg);
  return Error::Internal(msg);
}

bool ReleaseCache(sqlite3* h) {
  int used = 0, highwater = 0;
  if (sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) != SQLITE_OK) return false;
  if (used <= kKeptCacheBytes) return false;
  sqlite3_db_release_memory(h);
  return true;
}

bool OnlyCommentsLeft(sqlite3* db, const char* from, const char* end) {
  const char* p = from;
  while (p < end && (*p == ';' || std::isspace(static_cast<unsigned char>(*p)))) ++p;
  if (p == end) return true;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &s, nullptr);
  sqlite3_finalize(s);
  return rc == SQLITE_OK && s == nullptr;
}

int RunRaw(sqlite3* db, const char* sql, std::string* answer) {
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

core::Status BindAll(sqlite3_stmt* s, ParamView params, const std::vector<const Value*>& slots,
                     bool copy_text) {
  ParamMatcher match(params, slots);
  const int n = sqlite3_bind_parameter_count(s);
  for (int i = 1; i <= n; ++i) {
    const char* raw = sqlite3_bind_parameter_name(s, i);
    auto v = raw == nullptr ? match.Next(0, {}) : match.Next(raw[0], raw + 1);
    if (!v.ok()) return v.error();
    int rc = BindValue(s, i, **v, copy_text);
    if (rc != SQLITE_OK) return ToError(sqlite3_db_handle(s), rc);
  }
  return core::Ok();
}

Status RunControl(Conn* c, const char* sql) {
  sqlite3_stmt* s = nullptr;
  StmtCacheEntry* entry = nullptr;
  NORLA_TRY(c->Acquire(sql, &s, &entry));
  auto r = StepToEnd(s);
  c->Release(s, entry);
  if (!r.ok()) return r.error();
  return core::Ok();
}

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
    const auto give_up = std::chrono::steady_clock::now() + kWriterCheckpointWait;
    int rc;
    while ((rc = sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                           &done_frames)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (rc == SQLITE_OK) ws->wal_pages.store(std::max(0, log_frames - done_frames), std::memory_order_relaxed);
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

Status Database::WithNativeWriter(const std::function<Status(sqlite3*)>& fn) {
  if (pool_) return Error::Internal("db: WithNativeWriter is for SQLite only");
  NORLA_ASSIGN_OR_RETURN(Conn * c, LeaseWriter());
  Status s = fn(c->handle());
  ReleaseWriter();
  return s;
}

}  // namespace norla::db
