// A till sale of 5 lines paid two ways through the checkout service, beside the floor of the same rows
// written in bare sqlite3 in one transaction: the number counter, the transaction, 5 lines, 2 payments,
// each stock row read (its quantity before the move goes into the ledger), moved and stamped, its 5
// ledger rows and the outbox row. The service's cost over the floor is its own: record binding, named
// parameters and the event's JSON.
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
#include "service/pos/checkout.h"

namespace {

constexpr int kLines = 5;

using PosEnv = norla::bench::BenchDb;

norla::service::pos::CheckoutReq FiveLineSale() {
  norla::service::pos::CheckoutReq r;
  r.warehouse_id = 1;
  r.cashier_id = 1;
  for (int i = 0; i < kLines; ++i) {
    r.lines.push_back({2000 + i, "C" + std::to_string(i), "item", "", "", "", 2, 3.5, 2});
  }
  r.payments = {{0, "现金", 20, 0.5}, {0, "微信", 15.5, 0}};
  return r;
}

void BM_PosCheckout5Lines2Payments(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  PosEnv env;
  if (!env.db) return state.SkipWithError("database setup failed");
  norla::service::pos::CheckoutService svc(norla::service::pos::CheckoutStores::From(env.repos));
  const auto req = FiveLineSale();
  for (auto _ : state) {
    auto t = svc.Checkout(1, req);
    if (!t.ok()) return state.SkipWithError(t.error().Text().c_str());
  }
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosCheckout5Lines2Payments)->Unit(benchmark::kMicrosecond);

struct Prepared {
  sqlite3_stmt* s = nullptr;
  Prepared(sqlite3* h, const char* sql) {
    sqlite3_prepare_v3(h, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  }
  ~Prepared() { sqlite3_finalize(s); }
  bool Run() {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
};

void BM_PosRawFloor5Lines2Payments(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  PosEnv env;
  if (!env.db) return state.SkipWithError("database setup failed");
  auto st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    norla::bench::SeedStockRows(h, 2000, kLines);
    Prepared seq(
        h,
        "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
        "VALUES (?1, 1, 'POS', '20261213', '', 1) ON CONFLICT(tenant_id, doc_type, date_key, device_id) "
        "DO UPDATE SET current_seq=current_seq+1");
    Prepared seq_read(h,
                      "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=1 AND doc_type='POS' AND "
                      "date_key='20261213' AND device_id=''");
    Prepared txn(
        h,
        "INSERT INTO pos_transaction (id, tenant_id, txn_no, store_id, warehouse_id, cashier_id, member_id, "
        "shift_id, txn_type, total_qty, total_amount, discount_amount, paid_amount, points_used, "
        "points_earned, ref_txn_no, remark, sync_version, device_id) VALUES (?1, 1, ?2, NULL, 1, 1, NULL, "
        "NULL, 'sale', 10, 35, 0, 35, 0, 0, NULL, NULL, 0, NULL)");
    Prepared line(
        h,
        "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, product_code, "
        "product_name, barcode, spec, unit, qty, original_price, sell_price, amount, cost_price, "
        "discount_rate) VALUES (?1, 1, ?2, ?3, ?4, 'C', 'item', NULL, NULL, NULL, 2, 3.5, 3.5, 7, 2, 1000)");
    Prepared pay(
        h,
        "INSERT INTO pos_payment (id, tenant_id, txn_no, method_id, method_name, amount, change_amount) "
        "VALUES (?1, 1, ?2, NULL, ?3, ?4, ?5)");
    Prepared stock(h, "SELECT * FROM inv_stock WHERE tenant_id=1 AND warehouse_id=1 AND product_id=?1");
    Prepared upd(
        h,
        "UPDATE inv_stock SET avg_cost=CASE WHEN qty+?1>0 THEN (cost_amount+?2)/(qty+?1) ELSE 0 END, "
        "qty=qty+?1, cost_amount=cost_amount+?2, updated_at=datetime('now','localtime') "
        "WHERE id=?3 AND tenant_id=1");
    Prepared log(
        h,
        "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, "
        "qty, cost_price, before_qty, after_qty, remark) VALUES (?1, 1, 1, ?2, ?3, 'POS', -1, 2, 2, ?4, ?5, "
        "NULL)");
    Prepared outbox(
        h,
        "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched, retry_count) "
        "VALUES (?1, 1, 'PosCheckoutCompleted', ?2, 0, 0)");
    int64_t n = 0;
    const std::string event =
        R"({"cashier_id":1,"member_id":0,"paid_amount":35,"payments":[)"
        R"({"amount":20,"change":0.5,"method_name":"现金"},)"
        R"({"amount":15.5,"change":0,"method_name":"微信"}],"total_amount":35,"txn_no":"x"})";
    for (auto _ : state) {
      std::string no = "POS2026121300010" + std::to_string(++n);
      auto text = [&](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      };
      bool ok = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_bind_int64(seq.s, 1, norla::core::MustNextID());
      ok = ok && seq.Run() && seq_read.Run();
      sqlite3_bind_int64(txn.s, 1, norla::core::MustNextID());
      text(txn.s, 2, no);
      ok = ok && txn.Run();
      for (int i = 0; i < kLines; ++i) {
        sqlite3_bind_int64(line.s, 1, norla::core::MustNextID());
        text(line.s, 2, no);
        sqlite3_bind_int(line.s, 3, i + 1);
        sqlite3_bind_int64(line.s, 4, 2000 + i);
        ok = ok && line.Run();
      }
      const std::string methods[2] = {"现金", "微信"};
      const double amounts[2][2] = {{20, 0.5}, {15.5, 0}};
      for (int p = 0; p < 2; ++p) {
        sqlite3_bind_int64(pay.s, 1, norla::core::MustNextID());
        text(pay.s, 2, no);
        text(pay.s, 3, methods[p]);
        sqlite3_bind_double(pay.s, 4, amounts[p][0]);
        sqlite3_bind_double(pay.s, 5, amounts[p][1]);
        ok = ok && pay.Run();
      }
      for (int i = 0; i < kLines; ++i) {
        // The row as it stands gives the ledger's quantity before the move.
        sqlite3_bind_int64(stock.s, 1, 2000 + i);
        ok = ok && sqlite3_step(stock.s) == SQLITE_ROW;
        const int64_t stock_id = sqlite3_column_int64(stock.s, 0);
        const double before = sqlite3_column_double(stock.s, 4);
        sqlite3_reset(stock.s);
        sqlite3_bind_double(upd.s, 1, -2);
        sqlite3_bind_double(upd.s, 2, -4);
        sqlite3_bind_int64(upd.s, 3, stock_id);
        ok = ok && upd.Run() && sqlite3_changes(h) == 1;
        sqlite3_bind_int64(log.s, 1, norla::core::MustNextID());
        sqlite3_bind_int64(log.s, 2, 2000 + i);
        text(log.s, 3, no);
        sqlite3_bind_double(log.s, 4, before);
        sqlite3_bind_double(log.s, 5, before - 2);
        ok = ok && log.Run();
      }
      sqlite3_bind_int64(outbox.s, 1, norla::core::MustNextID());
      text(outbox.s, 2, event);
      ok = ok && outbox.Run();
      ok = ok && sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!ok) {
        state.SkipWithError(sqlite3_errmsg(h));
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        break;
      }
    }
    return norla::core::Ok();
  });
  if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosRawFloor5Lines2Payments)->Unit(benchmark::kMicrosecond);

}  // namespace
