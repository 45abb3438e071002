// A device's own change log of 500 changes uploaded in one go into a server that holds the same
// warehouse and products: receipts saved with two lines and audited (the stock rows' movements, then the
// lines' costs and the header's new status, in the order older recorders logged an audit, which the
// build before this one reads too) and till sales (the
// sale, its line, its payment, its movement and its stock row). Every round uploads the same log into a
// fresh server; the upload's time is the benchmark's time, set beside the build before this one by
// running the same source there.
//
//   build/bench/norla_bench --benchmark_filter=SyncDevice
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_db.h"
#include "core/json.h"
#include "core/logger.h"
#include "db/db.h"
#include "service/sync/sync.h"

namespace {

using norla::core::Json;
using norla::service::sync::UploadChange;

// Must match the device_id that FillServer registers.
constexpr char kDevice[] = "BENCH3";
// One header, two lines, two movements, two stock rows and the header's update make 8, so the
// receipts give 40 x 8 = 320 changes.
constexpr int kReceipts = 40;  // 8 changes each
// Sale, line, payment, movement and stock row make 5, so the sales give 36 x 5 = 180 changes,
// which brings the log to 500.
constexpr int kSales = 36;     // 5 changes each

// A null row is logged as an empty string, not as the JSON text "null".
UploadChange Logged(const std::string& table, int64_t id, const char* op, const Json& row) {
  return {0, table, id, op, row.is_null() ? std::string() : row.dump(), kDevice};
}

// The device's log, as its recorder wrote it, with 500 changes.
std::vector<UploadChange> DeviceLog() {
  std::vector<UploadChange> log;
  // One counter numbers the rows of all tables, from 1000001 on, so no two new rows in the log
  // share an id and none meets the server's products 1 to 40.
  int64_t id = 1000000;
  for (int r = 0; r < kReceipts; ++r) {
    const std::string no = "CR-B" + std::to_string(r);
    const int64_t header = ++id;
    // The totals agree with the two lines below: 2 x 10 = 20 pieces, and 20 x 4 = 80.
    Json h = {{"id", header},      {"doc_no", no},    {"doc_type", "CR"},   {"doc_date", "2025-03-01"},
              {"warehouse_id", 1}, {"total_qty", 20}, {"total_amount", 80}, {"status", 1}};
    log.push_back(Logged("biz_doc_header", header, "INSERT", h));
    // Pairs a product from 1..20 with one from 21..40, so a receipt never names a product twice.
    // Receipt 0 takes 1 and 21, receipt 19 takes 20 and 40, and receipt 20 starts over; over 40
    // receipts each product comes in twice, 20 pieces in all.
    std::vector<int64_t> products = {1 + r % 20, 21 + r % 20};
    for (size_t l = 0; l < products.size(); ++l) {
      const int64_t line = ++id;
      log.push_back(Logged("biz_doc_line", line, "INSERT",
                           Json{{"id", line},
                                {"doc_no", no},
                                {"line_no", l + 1},
                                {"product_id", products[l]},
                                {"qty", 10},
                                {"price", 4},
                                {"amount", 40},
                                {"cost_price", 4}}));
    }
    for (int64_t product : products) {
      const int64_t move = ++id;
      log.push_back(Logged("inv_stock_log", move, "INSERT",
                           Json{{"id", move},
                                {"warehouse_id", 1},
                                {"product_id", product},
                                {"doc_no", no},
                                {"biz_type", "CR"},
                                {"direction", 1},
                                {"qty", 10},
                                {"cost_price", 4},
                                {"amount", 40},
                                {"created_at", ""}}));
      // The stock row is logged under the product's number and with no row data, unlike the other
      // entries.
      log.push_back(Logged("inv_stock", product, "UPDATE", nullptr));
    }
    // Logged has already turned the first header entry into text, so changing h here leaves that
    // entry at status 1.
    h["status"] = 2;
    log.push_back(Logged("biz_doc_header", header, "UPDATE", h));
  }
  for (int s = 0; s < kSales; ++s) {
    const std::string no = "T-B" + std::to_string(s);
    // The 36 sales fall on products 1 to 36, one piece each, well within the 20 received.
    const int64_t product = 1 + s % 40;
    const int64_t sale = ++id;
    log.push_back(Logged("pos_transaction", sale, "INSERT",
                         Json{{"id", sale},
                              {"txn_no", no},
                              {"warehouse_id", 1},
                              {"txn_type", "sale"},
                              {"total_qty", 1},
                              {"total_amount", 20},
                              {"paid_amount", 20}}));
    const int64_t line = ++id;
    log.push_back(Logged("pos_transaction_line", line, "INSERT",
                         Json{{"id", line},
                              {"txn_no", no},
                              {"line_no", 1},
                              {"product_id", product},
                              {"qty", 1},
                              {"sell_price", 20},
                              {"amount", 20}}));
    const int64_t pay = ++id;
    log.push_back(Logged("pos_payment", pay, "INSERT", Json{{"id", pay}, {"txn_no", no}, {"amount", 20}}));
    const int64_t move = ++id;
    // An outgoing movement: direction -1 with a positive quantity, and the amount carries the
    // sign, 1 x 4 going out as -4.
    log.push_back(Logged("inv_stock_log", move, "INSERT",
                         Json{{"id", move},
                              {"warehouse_id", 1},
                              {"product_id", product},
                              {"doc_no", no},
                              {"biz_type", "POS"},
                              {"direction", -1},
                              {"qty", 1},
                              {"cost_price", 4},
                              {"amount", -4},
                              {"created_at", ""}}));
    log.push_back(Logged("inv_stock", product, "UPDATE", nullptr));
  }
  return log;
}

// The server: warehouse 1, products 1..40, the device registered and caught up.
norla::core::Status FillServer(norla::db::Database& db) {
  // Expects a migrated database and runs once on it: the warehouse and products are skipped if
  // they exist, but the device is a plain INSERT, which fails on a duplicate key.
  auto st = db.WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    // The recursive query counts x from 1 to 40 and makes products P1 to P40 from it without a
    // loop in C++.
    const std::string sql =
        "INSERT OR IGNORE INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (1, 1, "
        "'W1', 'main'); "
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) INSERT OR IGNORE INTO "
        "md_product "
        "(id, tenant_id, product_code, product_name) SELECT x, 1, 'P' || x, 'p' FROM c; "
        "INSERT INTO sync_device (id, tenant_id, device_id, device_name, last_version, status) VALUES "
        "(1, 1, 'BENCH3', 'bench', 0, 1)";
    // sqlite3_exec stops at the first statement that fails, so one check covers all three.
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    return norla::core::Ok();
  });
  return st;
}

void BM_SyncDeviceLog500(benchmark::State& state) {
  // Keeps log output below error level from adding to the measured time.
  norla::log::SetLevel(norla::log::Level::kError);
  norla::service::sync::UploadReq req;
  req.device_id = kDevice;
  // Built once, before the loop, so that the rounds share one log and its construction is not
  // timed.
  req.changes = DeviceLog();
  int64_t refused = 0;
  for (auto _ : state) {
    // The clock stands still while a database is created, migrated and filled, and runs again for
    // the upload alone.
    state.PauseTiming();
    auto env = std::make_unique<norla::bench::BenchDb>();
    if (!env->db) return state.SkipWithError("database setup failed");
    if (auto filled = FillServer(*env->db); !filled.ok())
      return state.SkipWithError(filled.error().Text().c_str());
    norla::service::sync::SyncService sync(env->db, env->repos.sync_changelog, env->repos.sync_device,
                                           env->repos.sync_conflict);
    state.ResumeTiming();
    auto up = sync.Upload(1, req);
    state.PauseTiming();
    if (!up.ok()) return state.SkipWithError(up.error().Text().c_str());
    // Refused changes don't fail the benchmark; the count of the last round is reported as a
    // counter, where a figure above 0 shows that the server did less than the full log asks.
    refused = static_cast<int64_t>(up->refused.size());
    // Closing the database and deleting its folder happen while the clock is paused.
    env.reset();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(req.changes.size());
  state.counters["refused"] = static_cast<double>(refused);
  norla::log::SetLevel(norla::log::Level::kInfo);
}
// A fixed 20 rounds, since the untimed setup of a fresh database would otherwise be repeated until
// enough measured time had built up.
BENCHMARK(BM_SyncDeviceLog500)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A device's receipt of 5 lines, audited and synced, then unaudited: the upload of the unaudit (its header
// and its 5 reversal rows) into a server whose 5 products hold `history` earlier movements each. Goal: the
// same whatever the history (history 0 and 100000 side by side).
void BM_SyncDeviceUnaudit5(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kError);
  const int64_t history = state.range(0);
  // Unlike the upload of the full log, one database serves all rounds here, because filling in the
  // history is costly. Document numbers and ids must therefore keep growing from round to round.
  norla::bench::BenchDb env;
  if (!env.db) return state.SkipWithError("database setup failed");
  if (auto filled = FillServer(*env.db); !filled.ok())
    return state.SkipWithError(filled.error().Text().c_str());
  auto st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    // Writes 5 x history movements, spread by x % 5 over products 1 to 5, so that each gets
    // `history` of them. Row x = 7 goes to product 3 under document H1 as a SETTLE row with
    // quantity 0, direction -1 and cost 0.07. The recursion yields x = 0 even when history is 0,
    // and the final WHERE then drops that row.
    const std::string sql =
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " +
        std::to_string(5 * history) +
        ") INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, "
        "qty, cost_price, amount, before_qty, after_qty) SELECT 80000000 + x, 1, 1, 1 + x % 5, 'H' || (x / "
        "5), "
        "CASE WHEN x % 7 = 0 THEN 'SETTLE' ELSE 'CR' END, 1 - 2 * (x % 2), CASE WHEN x % 7 = 0 THEN 0 ELSE 1 "
        "END, (x % 1000) / 100.0, 0, 0, 0 FROM c WHERE " +
        std::to_string(history) + " > 0";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    return norla::core::Ok();
  });
  if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  norla::service::sync::SyncService sync(env.db, env.repos.sync_changelog, env.repos.sync_device,
                                         env.repos.sync_conflict);
  // New ids start at 5000001, far below the history's 80000000, so the two ranges stay apart.
  int64_t round = 0, next = 5000000, version = 0;
  // Stamps the changes with rising versions that run on across uploads and rounds: the first
  // receipt takes 1 to 7 and its unaudit 8 to 13.
  auto change = [&](const char* table, int64_t id, const char* op, const Json& row) {
    UploadChange c = Logged(table, id, op, row);
    c.version = ++version;
    return c;
  };
  for (auto _ : state) {
    state.PauseTiming();
    const std::string no = "CR-U" + std::to_string(++round);
    const int64_t header_id = ++next;
    Json header = {{"id", header_id},          {"doc_no", no},      {"doc_type", "CR"},
                   {"doc_date", "2026-12-18"}, {"warehouse_id", 1}, {"status", 1}};
    norla::service::sync::UploadReq posted{kDevice, {change("biz_doc_header", header_id, "INSERT", header)}};
    for (int64_t l = 0; l < 5; ++l) {
      const int64_t line = ++next;
      posted.changes.push_back(change("biz_doc_line", line, "INSERT",
                                      Json{{"id", line},
                                           {"doc_no", no},
                                           {"line_no", l + 1},
                                           {"product_id", 1 + l},
                                           {"qty", 2},
                                           {"price", 3},
                                           {"cost_price", 3}}));
    }
    // Status 2 logs the audit. The device sends no movements or stock rows for it here, only the
    // header.
    header["status"] = 2;
    posted.changes.push_back(change("biz_doc_header", header_id, "UPDATE", header));
    auto up = sync.Upload(1, posted);
    // A refused change ends the run, because the unaudit would then be measured against a receipt
    // that the server doesn't hold in full.
    if (!up.ok() || !up->refused.empty()) return state.SkipWithError("the receipt was not taken");
    // Back to status 1, which logs the unaudit; the reversal rows follow in the same upload.
    header["status"] = 1;
    norla::service::sync::UploadReq back{kDevice, {change("biz_doc_header", header_id, "UPDATE", header)}};
    for (int64_t l = 0; l < 5; ++l) {
      const int64_t move = ++next;
      // Reverses one line: 2 pieces at 3 go out again, so the amount is -6.
      back.changes.push_back(change("inv_stock_log", move, "INSERT",
                                    Json{{"id", move},
                                         {"warehouse_id", 1},
                                         {"product_id", 1 + l},
                                         {"doc_no", no},
                                         {"biz_type", "CR-UNAUDIT"},
                                         {"direction", -1},
                                         {"qty", 2},
                                         {"cost_price", 3},
                                         {"amount", -6}}));
    }
    // Just the second upload is timed; posting the receipt and building both requests stay
    // outside.
    state.ResumeTiming();
    up = sync.Upload(1, back);
    if (!up.ok()) return state.SkipWithError(up.error().Text().c_str());
  }
  state.SetLabel(std::to_string(history) + " earlier movements a product");
  norla::log::SetLevel(norla::log::Level::kInfo);
}
// With 100000, each of the five products has that many earlier movements, 500,000 rows in all;
// with 0 the ledger gets none from the seeding.
BENCHMARK(BM_SyncDeviceUnaudit5)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
