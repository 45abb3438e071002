// Report queries over a large shop: the period stock summary over 1,000,000 stock movements and the
// sales summaries over 100,000 audited sales deliveries (two lines each). The data is seeded once
// through the raw connection and shared by every benchmark of this file.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_db.h"
#include "core/clock.h"
#include "service/report/services.h"

namespace norla::bench {
namespace {

constexpr int kProducts = 2000;
constexpr int kMovements = 1'000'000;
constexpr int kSales = 100'000;
constexpr int kDays = 120;

// Goes back from the present in steps of 24 hours, so Day(0) is today in local time.
std::string Day(int days_ago, const char* pattern = "%Y-%m-%d") {
  return core::FormatLocal(std::chrono::system_clock::now() - std::chrono::hours(24) * days_ago, pattern);
}

// The constructor does all the seeding, and ok turns true only once the writer callback has
// reported success. The benchmarks test it before they use db, because a database that did not
// open leaves db.db empty.
struct ReportData {
  BenchDb db;
  bool ok = false;

  ReportData() {
    if (!db.db) return;
    auto st = db.db->WithNativeWriter([](sqlite3* h) -> core::Status {
      // One transaction holds all 1,306,020 inserts; without it SQLite would commit after each
      // row, which would make the seeding far slower.
      sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
      // Prepares the statement once and steps it n times; the reset after each step is what lets
      // the next row be bound.
      auto run = [&](const char* sql, auto&& bind, int n) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
        for (int i = 0; i < n; ++i) {
          bind(s, i);
          sqlite3_step(s);
          sqlite3_reset(s);
        }
        sqlite3_finalize(s);
      };
      run(
          "INSERT INTO md_product (id,tenant_id,product_code,product_name,category_id) VALUES (?,1,?,?,?)",
          [](sqlite3_stmt* s, int i) {
            std::string code = "P" + std::to_string(100000 + i);
            sqlite3_bind_int64(s, 1, i + 1);
            // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the string is
            // gone before run steps the statement.
            sqlite3_bind_text(s, 2, code.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 3, ("商品" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, i % 20 + 1);
          },
          kProducts);
      run(
          "INSERT INTO md_category (id,tenant_id,category_name) VALUES (?,1,?)",
          [](sqlite3_stmt* s, int i) {
            sqlite3_bind_int64(s, 1, i + 1);
            sqlite3_bind_text(s, 2, ("分类" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
          },
          20);
      run(
          "INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty,avg_cost) VALUES (1,?,?,?,2)",
          [](sqlite3_stmt* s, int i) {
            // Rows 0 and 1 are product 1 in warehouses 1 and 2, rows 2 and 3 are product 2, and so
            // on: one row per warehouse and product.
            sqlite3_bind_int64(s, 1, i % 2 + 1);
            sqlite3_bind_int64(s, 2, i / 2 + 1);
            sqlite3_bind_double(s, 3, 100 + i % 7);
          },
          kProducts * 2);
      // Static, so that the lambda below can use the table without capturing it.
      static const char* const kKinds[] = {"CR", "SC", "SC", "SC", "ST", "KP", "KI", "KO", "KT", "POS"};
      run(
          "INSERT INTO inv_stock_log "
          "(tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,qty,cost_price,"
          "before_qty,after_qty,created_at) VALUES (1,?,?,?,?,?,?,2,0,0,?)",
          [](sqlite3_stmt* s, int i) {
            const char* kind = kKinds[i % 10];
            // The kind decides the direction: CR, ST, KT and KI bring stock in, while SC, KO and
            // POS take it out.
            const bool in =
                kind[0] == 'C' || kind[1] == 'T' || kind[1] == 'I' || (kind[1] == 'P' && i % 2 == 0);
            // Spread evenly over the last kDays days, newest last.
            const int64_t secs = static_cast<int64_t>(kDays) * 86400 * (kMovements - i) / kMovements;
            std::string stamp =
                core::FormatUTC(std::chrono::system_clock::now() - std::chrono::seconds(secs));
            sqlite3_bind_int64(s, 1, i % 2 + 1);
            // Since 2000 is a multiple of both 10 and 2, a product always meets the same kind and
            // warehouse: product 1 has rows 0, 2000, 4000 and so on, 500 in all, each a CR in
            // warehouse 1.
            sqlite3_bind_int64(s, 2, i % kProducts + 1);
            sqlite3_bind_text(s, 3, ("D" + std::to_string(i / 3)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 4, kind, -1, SQLITE_STATIC);
            sqlite3_bind_int(s, 5, in ? 1 : -1);
            sqlite3_bind_double(s, 6, 1 + i % 5);
            sqlite3_bind_text(s, 7, stamp.c_str(), -1, SQLITE_TRANSIENT);
          },
          kMovements);
      run(
          "INSERT INTO biz_doc_header "
          "(tenant_id,doc_no,doc_type,doc_date,partner_id,partner_name,total_amount,"
          "status) VALUES (1,?,'SC',?,?,?,30,2)",
          [](sqlite3_stmt* s, int i) {
            // Sales cycle through today and the 119 days before it, some 833 a day. The fixed
            // total of 30 in the statement equals the two lines of 15 seeded next.
            std::string date = Day(i % kDays);
            sqlite3_bind_text(s, 1, ("SC" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, date.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 3, i % 300 + 1);
            sqlite3_bind_text(s, 4, ("客户" + std::to_string(i % 300)).c_str(), -1, SQLITE_TRANSIENT);
          },
          kSales);
      run(
          "INSERT INTO biz_doc_line "
          "(tenant_id,doc_no,line_no,product_id,product_name,qty,price,amount,cost_price)"
          " VALUES (1,?,?,?,?,1,15,15,9)",
          [](sqlite3_stmt* s, int i) {
            const int doc = i / 2, product = (i * 7) % kProducts + 1;
            sqlite3_bind_text(s, 1, ("SC" + std::to_string(doc)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 2, i % 2 + 1);
            sqlite3_bind_int64(s, 3, product);
            sqlite3_bind_text(s, 4, ("商品" + std::to_string(product - 1)).c_str(), -1, SQLITE_TRANSIENT);
          },
          kSales * 2);
      sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
      // Gathers the table statistics that SQLite's planner uses to choose indexes, so it has to
      // come after the rows are in.
      sqlite3_exec(h, "ANALYZE", nullptr, nullptr, nullptr);
      return core::Ok();
    });
    ok = st.ok();
  }
};

// The seeding runs on the first call, which each benchmark makes ahead of its timed loop, so its
// cost stays out of the results.
ReportData& Data() {
  static ReportData data;  // seeded once for the process; its folder goes at exit
  return data;
}

void BM_StockSummaryPeriod(benchmark::State& state) {
  auto& d = Data();
  if (!d.ok) return state.SkipWithError("seed failed");
  service::report::InventoryReportService svc(d.db.db);
  const std::string from = Day(60), to = Day(10);  // a past period: the later movements are walked back
  size_t rows = 0;
  (void)svc.StockSummary(1, from, to, 0, 0, "");  // warm the reader connections' page caches once
  for (auto _ : state) {
    auto r = svc.StockSummary(1, from, to, 0, 0, "");
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
    rows = r->rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_StockSummaryPeriod)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_StockSummaryAllHistory(benchmark::State& state) {
  auto& d = Data();
  if (!d.ok) return state.SkipWithError("seed failed");
  service::report::InventoryReportService svc(d.db.db);
  for (auto _ : state) {
    auto r = svc.StockSummary(1, "", "", 0, 0, "");
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_StockSummaryAllHistory)->Unit(benchmark::kMillisecond);

void BM_SalesSummaryByDay(benchmark::State& state) {
  auto& d = Data();
  if (!d.ok) return state.SkipWithError("seed failed");
  service::report::SalesReportService svc(d.db.db);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = svc.SalesSummaryByDay(1, "", "");
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
    rows = r->rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SalesSummaryByDay)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_SalesSummaryByCategory(benchmark::State& state) {
  auto& d = Data();
  if (!d.ok) return state.SkipWithError("seed failed");
  service::report::SalesReportService svc(d.db.db);
  for (auto _ : state) {
    auto r = svc.SalesSummaryByCategory(1, "", "");
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_SalesSummaryByCategory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norla::bench

namespace norla::bench {
namespace {

// The period summary's movement query alone, with its plan, to see where the time goes.
void BM_StockSummaryMovementQuery(benchmark::State& state) {
  auto& d = Data();
  if (!d.ok) return state.SkipWithError("seed failed");
  // The two sums give both directions in one pass: 3 in and 2 out yield 5 and 1, so in is (5 + 1)
  // / 2 = 3 and out is 2.
  const std::string sql =
      "SELECT product_id,biz_type,SUM(qty),SUM(qty*direction) FROM inv_stock_log WHERE tenant_id=:t AND "
      "created_at>=:from AND created_at<:to GROUP BY product_id,biz_type";
  // created_at is stored in UTC, so the local days are converted first. The exclusive end takes in
  // the whole of the last day: 51 days of the 120, about 425,000 movements.
  db::Params p{
      {"t", 1}, {"from", core::LocalDayStartUTC(Day(60))}, {"to", core::LocalDayEndExclusiveUTC(Day(10))}};
  for (auto _ : state) {
    auto rows = d.db.db->Query(sql, p);
    int n = 0;
    while (rows->Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  std::string label;
  // Asked once, after the timing, with the same SQL and parameters as the measured query; column 3
  // of SQLite's answer holds the readable description of a step.
  auto plan = d.db.db->Query("EXPLAIN QUERY PLAN " + sql, p);
  while (plan.ok() && plan->Next()) label += std::string(plan->row().Text(3)) + "; ";
  state.SetLabel(label);
}
BENCHMARK(BM_StockSummaryMovementQuery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norla::bench
