// A device's upload of 10,000 changes into a tenant whose change log already holds 10,000 or 1,000,000
// rows, while 8 tills check out through the checkout service (each sale also appends to the log), beside
// the floor of the same rows written in bare sqlite3. Each change looks up the latest change of its row
// by another device and is then logged and applied (a new brand); the floor runs the same lookup and the
// same two inserts in transactions of the same size, without tills.
//
// Counters: max_checkout_ms, the longest a single checkout took while the upload ran (goal: well under a
// second), and checkouts/failed_checkouts, how many went through or failed meanwhile. The upload's time
// is the benchmark's time (goal: a few seconds, whatever the log's size).
//
//   build/bench/norla_bench --benchmark_filter=SyncUpload
//
// BM_SyncChangeOfRow: a new device's upload of one change of a row whose change log holds 200,000 changes
// of the server's (a product the server edited, or a stock row: one change for every sale), beside the same
// change of a row with none, run side by side (history 0 and 200000). Each upload is looked up, met and
// applied as any: goal, the two within a small factor of each other, whatever the history.
//
//   build/bench/norla_bench --benchmark_filter=SyncChangeOfRow
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "core/json.h"
#include "core/logger.h"
#include "db/db.h"
#include "service/pos/checkout.h"
#include "service/sync/changelog.h"
#include "service/sync/sync.h"

namespace {

constexpr int kChanges = 10000;
constexpr int kTills = 8;
constexpr int kSlice = 500;  // the floor's rows per transaction, as the upload's

// The tenant's log: server changes of 50,000 products, versions 1..rows; and the uploading device,
// caught up with it.
bool FillLog(norla::db::Database& db, int64_t rows) {
  auto st = db.WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    const std::string sql =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
        ") INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
        "data_snapshot, device_id, synced) SELECT x, 1, x, 'md_product', x % 50000 + 1, 'UPDATE', "
        "'{\"id\":' || (x % 50000 + 1) || ',\"product_name\":\"p\"}', 'SERVER', 0 FROM c";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    const std::string device =
        "INSERT INTO sync_device (id, tenant_id, device_id, device_name, last_version, status) VALUES "
        "(1, 1, 'BENCH1', 'bench', " +
        std::to_string(rows) + ", 1)";
    if (sqlite3_exec(h, device.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    return norla::core::Ok();
  });
  return st.ok();
}

norla::service::sync::UploadReq Changes(int64_t first_id) {
  norla::service::sync::UploadReq req;
  req.device_id = "BENCH1";
  req.changes.reserve(kChanges);
  for (int i = 0; i < kChanges; ++i) {
    const int64_t id = first_id + i;
    req.changes.push_back({0, "md_brand", id, "INSERT",
                           norla::core::Json{{"id", id}, {"brand_name", "b" + std::to_string(id)}}.dump(),
                           "BENCH1"});
  }
  return req;
}

norla::service::pos::CheckoutReq Sale() {
  norla::service::pos::CheckoutReq r;
  r.warehouse_id = 1;
  r.cashier_id = 1;
  r.lines.push_back({2000, "C0", "item", "", "", "", 1, 3.5, 2});
  r.payments = {{0, "现金", 3.5, 0}};
  return r;
}

void BM_SyncUpload10kChanges(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  norla::bench::BenchDb env;
  if (!env.db || !FillLog(*env.db, state.range(0))) return state.SkipWithError("database setup failed");
  env.repos.SetSyncTracker(
      std::make_shared<norla::service::sync::ChangelogDecorator>(env.repos.sync_changelog));
  norla::service::sync::SyncService sync(env.db, env.repos.sync_changelog, env.repos.sync_device,
                                         env.repos.sync_conflict);
  norla::service::pos::CheckoutService till(norla::service::pos::CheckoutStores::From(env.repos));
  till.WithSyncTracker(env.repos.sync);
  const auto sale = Sale();

  int64_t next_id = 900000001;
  std::atomic<int64_t> max_us{0}, checkouts{0}, failed{0};
  for (auto _ : state) {
    state.PauseTiming();
    const auto req = Changes(next_id);
    next_id += kChanges;
    std::atomic<bool> running{true};
    std::vector<std::thread> tills;
    for (int t = 0; t < kTills; ++t) {
      tills.emplace_back([&] {
        while (running.load()) {
          const auto start = std::chrono::steady_clock::now();
          auto r = till.Checkout(1, sale);
          const int64_t us =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                  .count();
          (r.ok() ? checkouts : failed).fetch_add(1);
          int64_t seen = max_us.load();
          while (seen < us && !max_us.compare_exchange_weak(seen, us)) {
          }
        }
      });
    }
    state.ResumeTiming();
    auto up = sync.Upload(1, req);
    state.PauseTiming();
    running = false;
    for (auto& t : tills) t.join();
    state.ResumeTiming();
    if (!up.ok() || up->applied != kChanges) {
      return state.SkipWithError(up.ok() ? "not every change was recorded" : up.error().Text().c_str());
    }
  }
  state.counters["max_checkout_ms"] = static_cast<double>(max_us.load()) / 1000;
  state.counters["checkouts"] = static_cast<double>(checkouts.load());
  state.counters["failed_checkouts"] = static_cast<double>(failed.load());
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_SyncUpload10kChanges)
    ->ArgName("log_rows")
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct Prepared {
  sqlite3_stmt* s = nullptr;
  Prepared(sqlite3* h, const char* sql) {
    sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  }
  ~Prepared() { sqlite3_finalize(s); }
};

// The same work in bare sqlite3: per change the indexed lookup, the log row (its version the tenant's
// next) and the brand row; a transaction per slice.
void BM_SyncUploadRawFloor(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  norla::bench::BenchDb env;
  if (!env.db || !FillLog(*env.db, state.range(0))) return state.SkipWithError("database setup failed");
  int64_t next_id = 900000001;
  for (auto _ : state) {
    auto st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
      Prepared lookup(
          h,
          "SELECT * FROM sync_changelog WHERE tenant_id = 1 AND table_name = ?1 AND record_id = ?2 "
          "AND device_id != 'BENCH1' ORDER BY version DESC LIMIT 1");
      Prepared top(h, "SELECT COALESCE(MAX(version), 0) FROM sync_changelog WHERE tenant_id = 1");
      Prepared log(h,
                   "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
                   "data_snapshot, device_id, synced) VALUES (?1, 1, ?2, 'md_brand', ?3, 'INSERT', ?4, "
                   "'BENCH1', 1)");
      Prepared brand(h, "INSERT INTO md_brand (id, tenant_id, brand_name) VALUES (?1, 1, ?2)");
      for (int from = 0; from < kChanges; from += kSlice) {
        sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_step(top.s);
        int64_t version = sqlite3_column_int64(top.s, 0);
        sqlite3_reset(top.s);
        for (int i = from; i < std::min(kChanges, from + kSlice); ++i) {
          const int64_t id = next_id + i;
          const std::string name = "b" + std::to_string(id);
          const std::string snapshot = norla::core::Json{{"id", id}, {"brand_name", name}}.dump();
          sqlite3_bind_text(lookup.s, 1, "md_brand", -1, SQLITE_STATIC);
          sqlite3_bind_int64(lookup.s, 2, id);
          while (sqlite3_step(lookup.s) == SQLITE_ROW) {
          }
          sqlite3_reset(lookup.s);
          sqlite3_bind_int64(log.s, 1, 2000000000 + id);
          sqlite3_bind_int64(log.s, 2, ++version);
          sqlite3_bind_int64(log.s, 3, id);
          sqlite3_bind_text(log.s, 4, snapshot.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(log.s) != SQLITE_DONE) return norla::core::Error::Internal(sqlite3_errmsg(h));
          sqlite3_reset(log.s);
          sqlite3_bind_int64(brand.s, 1, id);
          sqlite3_bind_text(brand.s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(brand.s) != SQLITE_DONE) return norla::core::Error::Internal(sqlite3_errmsg(h));
          sqlite3_reset(brand.s);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
      }
      return norla::core::Ok();
    });
    next_id += kChanges;
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_SyncUploadRawFloor)
    ->ArgName("log_rows")
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tenant for BM_SyncChangeOfRow: warehouse 1, product 1 with its stock row 1, and `history` changes of
// the server's of each (as its edits and its sales leave them), versions 1..2 x history; the uploading
// device, never synced.
bool FillRowHistory(norla::db::Database& db, int64_t history) {
  auto st = db.WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    const std::string sql =
        "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (1, 1, 'P1', 'p'); "
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
        "(1, 1, 1, 1, 0, 0, 0); "
        "INSERT INTO sync_device (id, tenant_id, device_id, device_name, last_version, status) VALUES "
        "(1, 1, 'BENCH2', 'bench', 0, 1); "
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(2 * history) +
        ") INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
        "data_snapshot, device_id, synced) SELECT x, 1, x, CASE x % 2 WHEN 0 THEN 'md_product' ELSE "
        "'inv_stock' END, 1, 'UPDATE', '{\"id\":1}', 'SERVER', 0 FROM c WHERE " +
        std::to_string(history) + " > 0";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    return norla::core::Ok();
  });
  return st.ok();
}

void BM_SyncChangeOfRow(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  const int64_t history = state.range(0);
  const bool stock = state.range(1) == 1;
  norla::bench::BenchDb env;
  if (!env.db || !FillRowHistory(*env.db, history)) return state.SkipWithError("database setup failed");
  norla::service::sync::SyncService sync(env.db, env.repos.sync_changelog, env.repos.sync_device,
                                         env.repos.sync_conflict);
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    // Every upload a change the row has not had before, as a till's are.
    const std::string snapshot =
        stock ? norla::core::Json{{"id", 1}, {"warehouse_id", 1}, {"product_id", 1}, {"qty", round}}.dump()
              : norla::core::Json{{"id", 1},
                                  {"product_code", "P1"},
                                  {"product_name", "p" + std::to_string(round)}}
                    .dump();
    norla::service::sync::UploadReq req;
    req.device_id = "BENCH2";
    req.changes.push_back({0, stock ? "inv_stock" : "md_product", 1, "UPDATE", snapshot, "BENCH2"});
    auto up = sync.Upload(1, req);
    if (!up.ok() || !up->refused.empty()) {
      return state.SkipWithError(up.ok() ? up->refused.front().reason.c_str() : up.error().Text().c_str());
    }
  }
  state.SetLabel(stock ? "stock row" : "product");
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_SyncChangeOfRow)
    ->ArgNames({"history", "stock"})
    ->ArgsProduct({{0, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
