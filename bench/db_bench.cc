// The database layer against the bare sqlite3 API on the same kind of file (WAL, the same pragmas):
// a cached single-row INSERT and a point SELECT by primary key. The layer's cost is what the Db*
// numbers add to the Raw* ones.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/db.h"

namespace {

namespace fs = std::filesystem;
using norla::db::Database;

// Both sides create this same table. An INTEGER PRIMARY KEY is SQLite's rowid itself, so a lookup
// by id goes straight down the table's tree with no second index.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, code TEXT NOT NULL, "
    "price REAL NOT NULL, note TEXT)";
// Fill writes ids 1 to kRows and the SELECT loops cycle through the same range, so a lookup finds
// its row.
constexpr int64_t kRows = 10000;

// Both SELECT benchmarks end in this struct, so the raw side pays for copying the values out too.
struct BenchRow {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string code;
  double price = 0;
  norla::core::NullString note;
};
NORLA_FIELDS(BenchRow, id, tenant_id, code, price, note)

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "norla-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Null when opening fails. The table is created through the layer itself.
std::unique_ptr<Database> OpenDb(const std::string& dir) {
  norla::db::DbSettings s;
  s.sqlite_path = dir;
  auto db = Database::Open(s);
  if (!db.ok()) return nullptr;
  (void)(*db)->Exec(kCreate);
  return std::move(db).value();
}

// The caller owns the handle and closes it after finalizing its statements. NOMUTEX drops the
// connection's own lock, so it must not be used from two threads at once.
sqlite3* OpenRaw(const std::string& dir) {
  sqlite3* h = nullptr;
  sqlite3_open_v2((dir + "/norla.db").c_str(), &h,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                  nullptr);
  // WAL must be on for synchronous=NORMAL to spare a disk sync at each commit. A negative
  // cache_size is in KiB, so -20000 is about 20 MB.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL",
                        "PRAGMA foreign_keys=ON", "PRAGMA cache_size=-20000", kCreate}) {
    sqlite3_exec(h, p, nullptr, nullptr, nullptr);
  }
  return h;
}

// Returns a reference to one shared string that the next call overwrites, so it suits a single
// thread and a value used at once. For example 1 gives P100001, and 1000 wraps round to P100000.
const std::string& Code(int64_t i) {
  static std::string s;
  s = "P" + std::to_string(100000 + i % 1000);
  return s;
}

void BM_DbInsert(benchmark::State& state) {
  std::string dir = TempDir();
  auto db = OpenDb(dir);
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    auto r = db->Exec("INSERT INTO bench (id, tenant_id, code, price, note) VALUES (:id, :t, :code, :price, :note)",
                      {{"id", id}, {"t", 1}, {"code", Code(id)}, {"price", 3.5}, {"note", nullptr}});
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
  }
  // Closes the database before its folder is deleted.
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_DbInsert);

void BM_RawInsert(benchmark::State& state) {
  std::string dir = TempDir();
  sqlite3* h = OpenRaw(dir);
  sqlite3_stmt* s = nullptr;
  // Prepared once outside the loop, to match the layer's cached statement; the flag tells SQLite
  // that the statement will be kept for long.
  sqlite3_prepare_v3(h, "INSERT INTO bench (id, tenant_id, code, price, note) VALUES (?, ?, ?, ?, ?)", -1,
                     SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    const std::string& code = Code(id);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, 1);
    // SQLITE_STATIC makes no copy, which holds because the string stays unchanged until the step
    // is done.
    sqlite3_bind_text(s, 3, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
    sqlite3_bind_double(s, 4, 3.5);
    sqlite3_bind_null(s, 5);
    if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(h));
    // A statement must be reset before it can take new bindings.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawInsert);

// One transaction around all the rows avoids 10,000 separate commits. The INSERT names no columns,
// so its values must follow the order in kCreate.
void Fill(sqlite3* h) {
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "INSERT INTO bench VALUES (?, 1, ?, 2.25, 'n')", -1, &s, nullptr);
  for (int64_t i = 1; i <= kRows; ++i) {
    const std::string& code = Code(i);
    sqlite3_bind_int64(s, 1, i);
    sqlite3_bind_text(s, 2, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_DbSelectByID(benchmark::State& state) {
  std::string dir = TempDir();
  auto db = OpenDb(dir);
  (void)db->WithNativeWriter([](sqlite3* h) {
    // Uses the same Fill on the native handle, so that both SELECT benchmarks read identical rows.
    Fill(h);
    return norla::core::Ok();
  });
  int64_t id = 0;
  for (auto _ : state) {
    // Cycles through the filled ids: 0 gives 1, 9999 gives 10000, and 10000 gives 1 again.
    id = id % kRows + 1;
    auto r = db->Get<BenchRow>("SELECT id, tenant_id, code, price, note FROM bench WHERE id=:id", {{"id", id}});
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_DbSelectByID);

void BM_RawSelectByID(benchmark::State& state) {
  std::string dir = TempDir();
  sqlite3* h = OpenRaw(dir);
  Fill(h);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(h, "SELECT id, tenant_id, code, price, note FROM bench WHERE id=?", -1,
                     SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  int64_t id = 0;
  for (auto _ : state) {
    id = id % kRows + 1;
    sqlite3_bind_int64(s, 1, id);
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("no row");
    BenchRow r;
    r.id = sqlite3_column_int64(s, 0);
    r.tenant_id = sqlite3_column_int64(s, 1);
    r.code.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                  static_cast<size_t>(sqlite3_column_bytes(s, 2)));
    r.price = sqlite3_column_double(s, 3);
    // sqlite3_column_text returns a null pointer for SQL NULL, from which no string may be built.
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) {
      r.note = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)),
                           static_cast<size_t>(sqlite3_column_bytes(s, 4)));
    }
    // Comes after the copies, since a reset invalidates the text pointers of the row.
    sqlite3_reset(s);
    benchmark::DoNotOptimize(r);
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawSelectByID);

}  // namespace
