// The stock engine's audit of a 10-line document beside the floor of the same writes in bare sqlite3:
// one transaction inserting the 10 ledger rows and updating the 10 stock rows. The engine's cost over
// the floor is the header and line reads, the leftover check, the stock reads, the status guard and
// the outbox row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_db.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/migrate.h"
#include "repo/repos.h"
#include "service/docno/docno.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"

namespace {

constexpr int kLines = 10;
constexpr int64_t kWarehouse = 1;
constexpr int64_t kTenant = 1;

using Env = norla::bench::BenchDb;

norla::service::document::CreateReq TenLines() {
  norla::service::document::CreateReq r;
  r.doc_type = "CR";
  r.warehouse_id = kWarehouse;
  r.status = 1;
  for (int i = 0; i < kLines; ++i) {
    norla::service::document::LineReq l;
    l.product_id = 1000 + i;
    l.qty = 3;
    l.cost_price = 2.5;
    l.price = 3.2;
    r.lines.push_back(l);
  }
  return r;
}

void BM_EngineAudit10Lines(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Env env;
  if (!env.db) return state.SkipWithError("database setup failed");
  auto docno = std::make_shared<norla::service::docno::Service>(env.repos.doc_sequence, "0001");
  norla::service::document::Service docs(env.db, env.repos.doc_header, env.repos.doc_line, docno, nullptr);
  norla::service::inventory::Engine engine(env.db, env.repos.doc_header, env.repos.doc_line,
                                           env.repos.inv_stock, env.repos.inv_stock_log,
                                           env.repos.event_outbox);
  const auto req = TenLines();
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = docs.Create(kTenant, 1, req);
    state.ResumeTiming();
    if (!doc.ok()) return state.SkipWithError(doc.error().Text().c_str());
    auto st = engine.AuditDocument(kTenant, doc->doc_no, 1);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_EngineAudit10Lines)->Unit(benchmark::kMicrosecond);

// The same ledger rows and stock updates, written directly in one transaction.
void BM_RawFloor10Lines(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Env env;
  if (!env.db) return state.SkipWithError("database setup failed");
  auto st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    norla::bench::SeedStockRows(h, 1000, kLines);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* upd = nullptr;
    sqlite3_prepare_v3(
        h,
        "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, "
        "direction, qty, cost_price, before_qty, after_qty, remark) "
        "VALUES (?, 1, 1, ?, ?, 'CR', 1, 3, 2.5, ?, ?, NULL)",
        -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
    sqlite3_prepare_v3(h,
                       "UPDATE inv_stock SET qty=qty+?1, cost_amount=cost_amount+?2, "
                       "avg_cost=CASE WHEN qty+?1>0 THEN (cost_amount+?2)/(qty+?1) ELSE 0 END "
                       "WHERE id=?3 AND tenant_id=1",
                       -1, SQLITE_PREPARE_PERSISTENT, &upd, nullptr);
    int64_t doc = 0;
    double qty_before = 0;
    for (auto _ : state) {
      std::string doc_no = "CR20260113" + std::to_string(++doc);
      sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = 0; i < kLines; ++i) {
        sqlite3_bind_int64(ins, 1, norla::core::MustNextID());
        sqlite3_bind_int64(ins, 2, 1000 + i);
        sqlite3_bind_text(ins, 3, doc_no.data(), static_cast<int>(doc_no.size()), SQLITE_STATIC);
        sqlite3_bind_double(ins, 4, qty_before);
        sqlite3_bind_double(ins, 5, qty_before + 3);
        if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(h));
        sqlite3_reset(ins);
        sqlite3_bind_double(upd, 1, 3);
        sqlite3_bind_double(upd, 2, 7.5);
        sqlite3_bind_int64(upd, 3, i + 1);
        if (sqlite3_step(upd) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(h));
        sqlite3_reset(upd);
      }
      qty_before += 3;
      sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    return norla::core::Ok();
  });
  if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_RawFloor10Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
