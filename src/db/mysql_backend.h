#pragma once

// The MariaDB Connector/C side of the db layer (internal to src/db). A pool of
// connections, each with its own cache of server-side prepared statements keyed by SQL text, like the
// SQLite connections. `:name` placeholders are rewritten to `?` once per statement, remembering the
// names in order, so binding by name works as on SQLite.
//
// Every connection runs in UTC (time_zone '+00:00', so NOW() matches SQLite's datetime('now')), with
// utf8mb4, READ COMMITTED, and PIPES_AS_CONCAT so that `||` concatenates as on SQLite. Rows changed
// are rows matched (CLIENT_FOUND_ROWS), as SQLite counts them. A row lock is waited for at most
// kLockWaitSeconds (innodb_lock_wait_timeout): a transaction that waits longer ends with 1205 and is
// retried whole by its owner, as one ended by a deadlock (1213) is.
//
// Results are read through the binary protocol and buffered on the client (mysql_stmt_store_result):
// integers arrive as 64-bit integers, floating columns as doubles, and everything else (DECIMAL, dates,
// texts) as text, so a decimal reads back as the exact double of its digits and a date as
// "YYYY-MM-DD".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/db.h"

struct st_mysql;
struct st_mysql_stmt;

namespace norla::db::mysql {

// Seconds a statement waits for a row lock before it fails with 1205 (the session's
// innodb_lock_wait_timeout).
inline constexpr int kLockWaitSeconds = 5;

// Where to connect, from a DSN "user:password@tcp(host:port)/dbname?param=value" (also
// "@unix(/path/to/socket)/dbname", or "mysql://user:password@host:port/dbname?param=value").
//
// Every connection has time-outs, so a database that hangs turns into errors instead of stuck
// requests: establishing a connection (param "timeout", 5s by default), and waiting for the server to
// read a request or to answer one ("writeTimeout", "readTimeout", 30s each). Values are durations
// ("500ms", "10s", "2m"), rounded up to whole seconds; "0" means no limit. Other params are ignored.
struct Options {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string database;
  unsigned connect_timeout_seconds = 5;
  unsigned read_timeout_seconds = 30;
  unsigned write_timeout_seconds = 30;
};
core::Result<Options> ParseDsn(std::string_view dsn);

struct Column {
  enum class Type : uint8_t { kInt, kUInt, kReal, kText };
  std::string name;
  Type type = Type::kText;
  int64_t i = 0;
  double d = 0;
  std::string buf;  // text columns; numbers formatted on demand
  unsigned long length = 0;
  char is_null = 0;
  char error = 0;
  bool formatted = false;  // buf holds the text form of a number of the current row
};

// One prepared statement on one connection.
struct Entry {
  std::string sql;  // the cache key: the SQL as the caller gave it (In() lists expanded)
  st_mysql_stmt* st = nullptr;
  std::vector<std::string> params;  // per '?': the :name, or "" for an In() slot
  std::vector<Column> cols;         // the result of the last execution
  bool in_use = false;
  bool has_result = false;  // a stored result is open
};

class Conn {
 public:
  Conn(st_mysql* h, std::atomic<int64_t>* prepares);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  st_mysql* handle() const { return h_; }
  // The cached statement for `sql` when it is free, else a one-off (`*cached` false).
  core::Result<Entry*> Acquire(std::string_view sql, bool* cached);
  void Release(Entry* e, bool cached);

  // Runs a statement without preparing (transaction control, session settings).
  core::Status Query(std::string_view sql);

  bool broken = false;  // lost its server: closed instead of pooled
  // A statement failed on a deadlock (1213) or a lock-wait time-out (1205) since the last Begin: the
  // server has rolled back the transaction (1213) or the statement (1205), so nothing more of it may run.
  bool lock_conflict = false;
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point released;  // last given back to the pool
  uint64_t breaks_seen = 0;                        // the pool's break count when last known good

 private:
  void Evict();
  st_mysql* h_;
  std::atomic<int64_t>* prepares_;
  std::list<Entry> lru_;
  std::list<Entry> one_offs_;  // statements prepared while the cached one is in use
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// Binds `params` (and `slots` for In() expansions, in order) and executes. A statement with a result
// has it stored on the client and bound to e->cols, ready for Fetch.
core::Status Execute(Conn* c, Entry* e, ParamView params, const std::vector<const Value*>& slots);
// Moves to the next row of the stored result: true with a row, false at the end (then `*status` tells
// whether the end was an error).
bool Fetch(Conn* c, Entry* e, core::Status* status);
// Frees the stored result, if any.
void FreeResult(Entry* e);
int64_t AffectedRows(Entry* e);
int64_t InsertId(Entry* e);

// Column reads of the current row.
inline size_t ColumnCount(const Entry* e) { return e->cols.size(); }
inline std::string_view ColumnName(const Entry* e, int i) { return e->cols[static_cast<size_t>(i)].name; }
bool IsNull(const Entry* e, int i);
int64_t Int64(const Entry* e, int i);
double Float64(const Entry* e, int i);
std::string_view Text(const Entry* e, int i);

class Pool {
 public:
  struct Limits {
    int max_open = 50;
    int max_idle = 10;
    int max_lifetime_seconds = 300;
  };
  static core::Result<std::unique_ptr<Pool>> Open(const Options& opt, const Limits& limits,
                                                  std::atomic<int64_t>* prepares);
  ~Pool();

  // A connection of its own for the caller, given back when the handle goes (closed instead when it
  // was found broken, has outlived max_lifetime, or would pass max_idle). Waits up to the wait limit
  // when max_open are out. Handles must be gone before the pool.
  core::Result<PooledConn> Lease();
  // A connection outside the pool's count, closed when the handle goes: for what holds one for the
  // program's whole run (its live mark), which would otherwise leave every request a connection short.
  core::Result<PooledConn> Apart();
  void Close();

 private:
  friend struct GiveBack;
  Pool() = default;
  void Release(Conn* c);
  core::Result<std::unique_ptr<Conn>> Connect();

  Options opt_;
  Limits limits_;
  std::atomic<int64_t>* prepares_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  // How many connections were found to have lost their server. A connection handed out before the
  // latest such find may have lost it too: it is pinged before it is handed out again.
  uint64_t breaks_ = 0;
  bool closed_ = false;
};

}  // namespace norla::db::mysql
