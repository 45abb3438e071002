// The stock engine's audit of a 10-line document beside its floor: the least work in bare sqlite3 that
// leaves the same rows (the header audited, each stock row moved with its ledger row, the event row),
// both on a document created outside the timing. The ratio of the two is what the engine costs over the
// rows it must write. Also an unaudit with the audit again after it, on stock rows with a long history
// beside rows without one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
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
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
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

// Who books the finance side of each audit: nobody (the engine alone), the audit itself in its own
// transaction, or a dispatcher pass after it (as earlier versions did).
enum class Booking { kNone, kAtAudit, kByDispatcher };

// The document service and the stock engine over a fresh database (check `env.db` before use).
struct Services {
  Env env;
  std::shared_ptr<norla::service::docno::Service> docno =
      std::make_shared<norla::service::docno::Service>(env.repos.db, env.repos.doc_sequence, "0001");
  norla::service::document::Service docs{env.db, env.repos.doc_header, env.repos.doc_line, docno, nullptr};
  norla::service::inventory::Engine engine{env.db,
                                           env.repos.doc_header,
                                           env.repos.doc_line,
                                           env.repos.inv_stock,
                                           env.repos.inv_stock_log,
                                           env.repos.event_outbox};
};

void Audits(benchmark::State& state, Booking booking) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Services s;
  if (!s.env.db) return state.SkipWithError("database setup failed");
  Env& env = s.env;
  auto& docs = s.docs;
  auto& engine = s.engine;
  auto ledger = std::make_shared<norla::service::finance::FinanceService>(env.repos);
  if (booking == Booking::kAtAudit) engine.WithLedger(ledger);
  norla::service::finance::Dispatcher dispatcher(env.db, env.repos.event_outbox, env.repos.fin_event_fail_log);
  norla::service::finance::RegisterHandlers(dispatcher, ledger);
  auto req = TenLines();
  if (booking != Booking::kNone) req.partner_id = 31;
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = docs.Create(kTenant, 1, req);
    state.ResumeTiming();
    if (!doc.ok()) return state.SkipWithError(doc.error().Text().c_str());
    auto st = engine.AuditDocument(kTenant, doc->doc_no, 1);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    if (booking == Booking::kByDispatcher && dispatcher.RunOnce().handled != 1) {
      return state.SkipWithError("event not booked");
    }
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}

void BM_EngineAudit10Lines(benchmark::State& state) { Audits(state, Booking::kNone); }
BENCHMARK(BM_EngineAudit10Lines)->Unit(benchmark::kMicrosecond);

// The floor: the same rows written with the fewest statements, prepared once, in one transaction. The
// status-guarded header update returns what the event needs; the lines are read for their product,
// quantity and cost only; each stock row is moved by one update that returns its new quantity (the
// ledger's quantity before is that less the line's); then the ledger rows and the event row. It reads
// no earlier ledger rows (the document was never audited) and decodes no records: nothing the engine
// does can be left out of it, so the engine can come near it but never below.
void BM_RawFloor10Lines(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Env env;
  if (!env.db) return state.SkipWithError("database setup failed");
  auto docno = std::make_shared<norla::service::docno::Service>(env.repos.db, env.repos.doc_sequence, "0001");
  norla::service::document::Service docs(env.db, env.repos.doc_header, env.repos.doc_line, docno, nullptr);
  const auto req = TenLines();
  auto seeded = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    norla::bench::SeedStockRows(h, 1000, kLines);
    return norla::core::Ok();
  });
  if (!seeded.ok()) return state.SkipWithError(seeded.error().Text().c_str());

  struct Statements {
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* header = nullptr;
    sqlite3_stmt* lines = nullptr;
    sqlite3_stmt* move = nullptr;
    sqlite3_stmt* log = nullptr;
    sqlite3_stmt* event = nullptr;
    ~Statements() {
      for (sqlite3_stmt* s : {begin, commit, header, lines, move, log, event}) sqlite3_finalize(s);
    }
  } st;
  auto prepare = [](sqlite3* h, const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
  };
  auto run = [](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  };
  static const std::string kTime = "2026-01-13 10:00:00";

  for (auto _ : state) {
    state.PauseTiming();
    auto doc = docs.Create(kTenant, 1, req);
    state.ResumeTiming();
    if (!doc.ok()) return state.SkipWithError(doc.error().Text().c_str());
    const std::string& doc_no = doc->doc_no;
    auto done = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
      if (!st.begin &&
          !(prepare(h, "BEGIN IMMEDIATE", &st.begin) && prepare(h, "COMMIT", &st.commit) &&
            prepare(h,
                    "UPDATE biz_doc_header SET status=2, audit_user_id=1, audit_time=?2 "
                    "WHERE tenant_id=1 AND doc_no=?1 AND status=1 RETURNING doc_type, partner_id, total_amount",
                    &st.header) &&
            prepare(h, "SELECT product_id, qty, cost_price FROM biz_doc_line WHERE tenant_id=1 AND doc_no=? "
                       "ORDER BY line_no, id",
                    &st.lines) &&
            prepare(h,
                    "UPDATE inv_stock SET avg_cost=CASE WHEN qty+?1>0 THEN (cost_amount+?2)/(qty+?1) ELSE 0 "
                    "END, qty=qty+?1, cost_amount=cost_amount+?2 "
                    "WHERE tenant_id=1 AND warehouse_id=1 AND product_id=?3 RETURNING qty",
                    &st.move) &&
            prepare(h,
                    "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, "
                    "direction, qty, cost_price, before_qty, after_qty, remark) "
                    "VALUES (?, 1, 1, ?, ?, 'CR', 1, ?, ?, ?, ?, NULL)",
                    &st.log) &&
            prepare(h,
                    "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched) "
                    "VALUES (?, 1, 'DocumentAudited', ?, 0)",
                    &st.event))) {
        return norla::core::Error::Internal(sqlite3_errmsg(h));
      }
      const int doc_no_size = static_cast<int>(doc_no.size());
      bool ok = run(st.begin);
      sqlite3_bind_text(st.header, 1, doc_no.data(), doc_no_size, SQLITE_STATIC);
      sqlite3_bind_text(st.header, 2, kTime.data(), static_cast<int>(kTime.size()), SQLITE_STATIC);
      ok = ok && sqlite3_step(st.header) == SQLITE_ROW;
      const std::string doc_type = ok ? reinterpret_cast<const char*>(sqlite3_column_text(st.header, 0)) : "";
      const int64_t partner = ok ? sqlite3_column_int64(st.header, 1) : 0;
      const double total = ok ? sqlite3_column_double(st.header, 2) : 0;
      ok = ok && sqlite3_step(st.header) == SQLITE_DONE;
      sqlite3_reset(st.header);
      sqlite3_bind_text(st.lines, 1, doc_no.data(), doc_no_size, SQLITE_STATIC);
      int posted = 0;
      while (ok && sqlite3_step(st.lines) == SQLITE_ROW) {
        const int64_t product = sqlite3_column_int64(st.lines, 0);
        const double qty = sqlite3_column_double(st.lines, 1), cost = sqlite3_column_double(st.lines, 2);
        sqlite3_bind_double(st.move, 1, qty);
        sqlite3_bind_double(st.move, 2, qty * cost);
        sqlite3_bind_int64(st.move, 3, product);
        ok = sqlite3_step(st.move) == SQLITE_ROW;
        const double after = ok ? sqlite3_column_double(st.move, 0) : 0;
        ok = ok && sqlite3_step(st.move) == SQLITE_DONE;
        sqlite3_reset(st.move);
        sqlite3_bind_int64(st.log, 1, norla::core::MustNextID());
        sqlite3_bind_int64(st.log, 2, product);
        sqlite3_bind_text(st.log, 3, doc_no.data(), doc_no_size, SQLITE_STATIC);
        sqlite3_bind_double(st.log, 4, qty);
        sqlite3_bind_double(st.log, 5, cost);
        sqlite3_bind_double(st.log, 6, after - qty);
        sqlite3_bind_double(st.log, 7, after);
        ok = ok && run(st.log);
        ++posted;
      }
      sqlite3_reset(st.lines);
      ok = ok && posted == kLines;
      // The engine's event: the audit, the document and its total, as sorted JSON.
      const std::string event = R"({"audit_time":")" + kTime + R"(","audit_user":1,"doc_no":")" + doc_no +
                                R"(","doc_type":")" + doc_type + R"(","partner_id":)" + std::to_string(partner) +
                                R"(,"tenant_id":1,"total_amount":)" + std::to_string(total) + "}";
      sqlite3_bind_int64(st.event, 1, norla::core::MustNextID());
      sqlite3_bind_text(st.event, 2, event.data(), static_cast<int>(event.size()), SQLITE_STATIC);
      ok = ok && run(st.event);
      if (!ok) {
        const std::string why = sqlite3_errmsg(h);
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        return norla::core::Error::Internal("floor step failed: " + why);
      }
      if (!run(st.commit)) return norla::core::Error::Internal(std::string("commit: ") + sqlite3_errmsg(h));
      return norla::core::Ok();
    });
    if (!done.ok()) return state.SkipWithError(done.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_RawFloor10Lines)->Unit(benchmark::kMicrosecond);

// What a purchase receipt costs in all, its payable included: booked by the audit in its own
// transaction, beside the baseline of the same rows written as earlier versions wrote them, the audit
// leaving its event to the dispatcher, whose pass then books it. The ratio is what booking a document's
// item before the audit answers costs over booking it after.
void BM_AuditBookedAtAudit(benchmark::State& state) { Audits(state, Booking::kAtAudit); }
void BM_AuditBookedByDispatcher(benchmark::State& state) { Audits(state, Booking::kByDispatcher); }
BENCHMARK(BM_AuditBookedAtAudit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditBookedByDispatcher)->Unit(benchmark::kMicrosecond);

// A 10-line receipt unaudited and audited again in a shop whose ledger holds a million earlier movements
// (in and out, at costs from 0.01 to 9.99, settling rows among them): on the receipt's own stock rows,
// 100,000 each (/1), beside the same million on other products (/0), so that both read a database of one
// size. What the pair reads of a row's history (what moved it since, the lowest and highest cost that
// came into it) are indexed lookups, so the two should cost alike.
void BM_EngineUnauditAndAuditAgain10Lines(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  Services s;
  if (!s.env.db) return state.SkipWithError("database setup failed");
  const int64_t first_product = state.range(0) == 1 ? 1000 : 2000;
  auto made = s.env.db->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1 < 1000000) "
      "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty, "
      "cost_price, amount, before_qty, after_qty) SELECT 100000000+i, 1, 1, :first + i % 10, 'H' || i, "
      "CASE WHEN i % 5 = 0 THEN 'SETTLE' ELSE 'CR' END, 1 - 2 * (i % 2), CASE WHEN i % 5 = 0 THEN 0 ELSE 1 "
      "END, CASE WHEN i % 5 = 0 THEN 0 ELSE 0.01 + (i % 999) / 100.0 END, 0, 0, 0 FROM n",
      {{"first", first_product}});
  if (!made.ok()) return state.SkipWithError(made.error().Text().c_str());
  auto doc = s.docs.Create(kTenant, 1, TenLines());
  if (!doc.ok()) return state.SkipWithError(doc.error().Text().c_str());
  if (auto st = s.engine.AuditDocument(kTenant, doc->doc_no, 1); !st.ok()) {
    return state.SkipWithError(st.error().Text().c_str());
  }
  for (auto _ : state) {
    auto st = s.engine.UnauditDocument(kTenant, doc->doc_no, 1);
    if (st.ok()) st = s.engine.AuditDocument(kTenant, doc->doc_no, 1);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_EngineUnauditAndAuditAgain10Lines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
