// The stock engine's audit of a 10-line document beside the floor of the same reads and writes in bare
// sqlite3 (header, lines, earlier ledger rows, each stock row read and moved with its ledger row, the
// status-guarded header update, the event row), both on a document created outside the timing. The
// ratio of the two is the engine's own cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The floor: the same reads and writes as the audit, in bare sqlite3 on one transaction. The header and
// its lines are read back by number, the document's earlier ledger rows looked for, each stock row read
// before it is moved and its ledger row written, the header's status changed under the same guard and
// the event row added. What the engine costs over this is its own: binding, records, logging, JSON.
void BM_RawFloor10Lines(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Env env;
  if (!env.db) return state.SkipWithError("database setup failed");
  auto docno = std::make_shared<norla::service::docno::Service>(env.repos.doc_sequence, "0001");
  norla::service::document::Service docs(env.db, env.repos.doc_header, env.repos.doc_line, docno, nullptr);
  const auto req = TenLines();
  auto seeded = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    norla::bench::SeedStockRows(h, 1000, kLines);
    return norla::core::Ok();
  });
  if (!seeded.ok()) return state.SkipWithError(seeded.error().Text().c_str());

  struct Statements {
    sqlite3_stmt* header = nullptr;
    sqlite3_stmt* lines = nullptr;
    sqlite3_stmt* existing = nullptr;
    sqlite3_stmt* stock = nullptr;
    sqlite3_stmt* log = nullptr;
    sqlite3_stmt* move = nullptr;
    sqlite3_stmt* status = nullptr;
    sqlite3_stmt* event = nullptr;
    ~Statements() {
      for (sqlite3_stmt* s : {header, lines, existing, stock, log, move, status, event}) sqlite3_finalize(s);
    }
  } st;
  auto prepare = [](sqlite3* h, const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
  };
  auto step_all = [](sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  };

  for (auto _ : state) {
    state.PauseTiming();
    auto doc = docs.Create(kTenant, 1, req);
    state.ResumeTiming();
    if (!doc.ok()) return state.SkipWithError(doc.error().Text().c_str());
    const std::string& doc_no = doc->doc_no;
    auto done = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
      if (!st.header &&
          !(prepare(h, "SELECT * FROM biz_doc_header WHERE tenant_id=1 AND doc_no=?", &st.header) &&
            prepare(h, "SELECT * FROM biz_doc_line WHERE tenant_id=1 AND doc_no=? ORDER BY line_no,id",
                    &st.lines) &&
            prepare(h, "SELECT * FROM inv_stock_log WHERE tenant_id=1 AND doc_no=? ORDER BY id",
                    &st.existing) &&
            prepare(h, "SELECT id, qty FROM inv_stock WHERE tenant_id=1 AND warehouse_id=1 AND product_id=?",
                    &st.stock) &&
            prepare(h,
                    "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, "
                    "direction, qty, cost_price, before_qty, after_qty, remark) "
                    "VALUES (?, 1, 1, ?, ?, 'CR', 1, ?, ?, ?, ?, NULL)",
                    &st.log) &&
            prepare(h,
                    "UPDATE inv_stock SET avg_cost=CASE WHEN qty+?1>0 THEN (cost_amount+?2)/(qty+?1) ELSE 0 "
                    "END, qty=qty+?1, cost_amount=cost_amount+?2 WHERE id=?3 AND tenant_id=1",
                    &st.move) &&
            prepare(h,
                    "UPDATE biz_doc_header SET status=2, audit_user_id=1, audit_time=?2 "
                    "WHERE tenant_id=1 AND doc_no=?1 AND status=1",
                    &st.status) &&
            prepare(h,
                    "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched) "
                    "VALUES (?, 1, 'DocumentAudited', ?, 0)",
                    &st.event))) {
        return norla::core::Error::Internal(sqlite3_errmsg(h));
      }
      auto bind_doc = [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, doc_no.data(), static_cast<int>(doc_no.size()), SQLITE_STATIC);
      };
      sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      bind_doc(st.header);
      bool ok = sqlite3_step(st.header) == SQLITE_ROW && sqlite3_column_int64(st.header, 0) != 0;
      sqlite3_reset(st.header);
      // The lines as the engine posts them: product, quantity and cost of each, read from the rows.
      struct Posted {
        int64_t product;
        double qty, cost;
      };
      std::vector<Posted> lines;
      bind_doc(st.lines);
      auto column = [&](std::string_view name) {
        for (int i = 0; i < sqlite3_column_count(st.lines); ++i)
          if (std::string_view(sqlite3_column_name(st.lines, i)) == name) return i;
        return -1;
      };
      const int product_col = column("product_id"), qty_col = column("qty"),
                cost_col = column("cost_price");
      while (ok && sqlite3_step(st.lines) == SQLITE_ROW) {
        lines.push_back({sqlite3_column_int64(st.lines, product_col), sqlite3_column_double(st.lines, qty_col),
                         sqlite3_column_double(st.lines, cost_col)});
      }
      sqlite3_reset(st.lines);
      ok = ok && lines.size() == kLines;
      bind_doc(st.existing);
      ok = ok && step_all(st.existing);
      for (const Posted& l : lines) {
        sqlite3_bind_int64(st.stock, 1, l.product);
        ok = ok && sqlite3_step(st.stock) == SQLITE_ROW;
        const int64_t stock_id = sqlite3_column_int64(st.stock, 0);
        const double before = sqlite3_column_double(st.stock, 1);
        sqlite3_reset(st.stock);
        sqlite3_bind_double(st.move, 1, l.qty);
        sqlite3_bind_double(st.move, 2, l.qty * l.cost);
        sqlite3_bind_int64(st.move, 3, stock_id);
        ok = ok && step_all(st.move) && sqlite3_changes(h) == 1;
        sqlite3_bind_int64(st.log, 1, norla::core::MustNextID());
        sqlite3_bind_int64(st.log, 2, l.product);
        sqlite3_bind_text(st.log, 3, doc_no.data(), static_cast<int>(doc_no.size()), SQLITE_STATIC);
        sqlite3_bind_double(st.log, 4, l.qty);
        sqlite3_bind_double(st.log, 5, l.cost);
        sqlite3_bind_double(st.log, 6, before);
        sqlite3_bind_double(st.log, 7, before + l.qty);
        ok = ok && step_all(st.log);
      }
      static const std::string kTime = "2026-01-13 10:00:00";
      bind_doc(st.status);
      sqlite3_bind_text(st.status, 2, kTime.data(), static_cast<int>(kTime.size()), SQLITE_STATIC);
      ok = ok && step_all(st.status) && sqlite3_changes(h) == 1;
      // The engine's event: the audit, the document and its total, as sorted JSON.
      const std::string event = R"({"audit_time":"2026-01-13 10:00:00","audit_user":1,"doc_no":")" + doc_no +
                                R"(","doc_type":"CR","partner_id":0,"tenant_id":1,"total_amount":96.0})";
      sqlite3_bind_int64(st.event, 1, norla::core::MustNextID());
      sqlite3_bind_text(st.event, 2, event.data(), static_cast<int>(event.size()), SQLITE_STATIC);
      ok = ok && step_all(st.event);
      sqlite3_exec(h, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
      if (!ok) return norla::core::Error::Internal(std::string("floor step failed: ") + sqlite3_errmsg(h));
      return norla::core::Ok();
    });
    if (!done.ok()) return state.SkipWithError(done.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_RawFloor10Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
