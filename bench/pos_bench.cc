// A till sale of 5 lines paid two ways, as the checkout route writes it, beside its floor.
//
// Service: the checkout service with the change-log recorder the program installs, then the audit row
// the route's audit step adds (in its own grouped transaction, as the program writes it).
//
// Floor: the least work the same rows need, in bare sqlite3 with statements prepared once, in one
// transaction on the same schema (the same indexes):
//   biz_doc_sequence      the day's counter raised (an upsert) and read back
//   pos_transaction       the sale
//   pos_transaction_line  5 lines
//   pos_payment           2 payments
//   inv_stock             per line: the row read (its quantity before the move goes into the ledger), then
//                         moved by a relative update that also sets its average cost and stamp
//   inv_stock_log         5 ledger rows
//   event_outbox          the checkout event
//   biz_doc_sequence      the tenant's change-log counter raised by 18 and read back (one upsert)
//   sync_changelog        18 rows: the sale, its lines, its payments and its ledger rows each with its
//                         record as JSON, and each stock row's update (no record), numbered from the
//                         counter in one statement
//   sys_audit_log         the request, as the audit step keeps it
// Before timing, one checkout of each kind runs on a fresh database and the rows they left are counted
// per table; a floor that writes other rows than the service fails the benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "core/clock.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/migrate.h"
#include "model/identity.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/docno/docno.h"
#include "service/pos/checkout.h"
#include "service/sync/changelog.h"

namespace {

constexpr int kLines = 5;
constexpr int64_t kFirstProduct = 2000;
// What the route's audit step keeps of the request: its body, re-encoded with sorted keys.
constexpr char kAuditDetail[] =
    R"({"cashier_id":"1","lines":[{"cost_price":2,"product_code":"C0","product_id":"2000","product_name":"item",)"
    R"("qty":2,"sell_price":3.5},{"cost_price":2,"product_code":"C1","product_id":"2001","product_name":"item",)"
    R"("qty":2,"sell_price":3.5},{"cost_price":2,"product_code":"C2","product_id":"2002","product_name":"item",)"
    R"("qty":2,"sell_price":3.5},{"cost_price":2,"product_code":"C3","product_id":"2003","product_name":"item",)"
    R"("qty":2,"sell_price":3.5},{"cost_price":2,"product_code":"C4","product_id":"2004","product_name":"item",)"
    R"("qty":2,"sell_price":3.5}],"payments":[{"amount":20,"change_amount":0.5,"method_name":"现金"},)"
    R"({"amount":15.5,"change_amount":0,"method_name":"微信"}],"warehouse_id":"1"})";

using PosEnv = norla::bench::BenchDb;

norla::service::pos::CheckoutReq FiveLineSale() {
  norla::service::pos::CheckoutReq r;
  r.warehouse_id = 1;
  r.cashier_id = 1;
  for (int i = 0; i < kLines; ++i) {
    r.lines.push_back({kFirstProduct + i, "C" + std::to_string(i), "item", "", "", "", 2, 3.5, 2});
  }
  r.payments = {{0, "现金", 20, 0.5}, {0, "微信", 15.5, 0}};
  return r;
}

// The service as the route runs it: the sale with its change-log rows, then the audit row.
class TillService {
 public:
  explicit TillService(PosEnv& env)
      : env_(env), svc_(norla::service::pos::CheckoutStores::From(env.repos)), req_(FiveLineSale()) {
    svc_.WithSyncTracker(
        std::make_shared<norla::service::sync::ChangelogDecorator>(env.repos.sync_changelog));
  }
  norla::core::Status Run() {
    auto t = svc_.Checkout(1, req_);
    if (!t.ok()) return t.error();
    norla::model::AuditLog row;
    NORLA_ASSIGN_OR_RETURN(row.id, norla::core::NextID());
    row.tenant_id = 1;
    row.user_id = 1;
    row.username = norla::core::NullString("admin");
    row.action = "CREATE";
    row.module = norla::core::NullString("pos");
    row.target_type = norla::core::NullString("checkout");
    row.detail = norla::core::NullString(kAuditDetail);
    row.ip = norla::core::NullString("127.0.0.1");
    return env_.repos.audit_log->Create(row);
  }

 private:
  PosEnv& env_;
  norla::service::pos::CheckoutService svc_;
  norla::service::pos::CheckoutReq req_;
};

struct Prepared {
  sqlite3_stmt* s = nullptr;
  Prepared(sqlite3* h, const std::string& sql) {
    sqlite3_prepare_v3(h, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  }
  ~Prepared() { sqlite3_finalize(s); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  bool ok() const { return s != nullptr; }
  bool Run() {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  void Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
};

// The floor's statements on the writer's connection, and one sale written with them.
class Floor {
 public:
  explicit Floor(sqlite3* h)
      : h_(h),
        seq_(h,
             "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
             "VALUES (?1, 1, 'POS', ?2, '', 1) ON CONFLICT(tenant_id, doc_type, date_key, device_id) "
             "DO UPDATE SET current_seq=current_seq+1"),
        seq_read_(h,
                  "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=1 AND doc_type='POS' AND "
                  "date_key=?1 AND device_id=''"),
        txn_(h,
             "INSERT INTO pos_transaction (id, tenant_id, txn_no, store_id, warehouse_id, cashier_id, "
             "member_id, "
             "shift_id, txn_type, total_qty, total_amount, discount_amount, paid_amount, points_used, "
             "points_earned, ref_txn_no, remark, sync_version, device_id) VALUES (?1, 1, ?2, NULL, 1, 1, "
             "NULL, "
             "NULL, 'sale', 10, 35, 0, 35, 0, 0, NULL, NULL, 0, NULL)"),
        line_(h,
              "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, product_code, "
              "product_name, barcode, spec, unit, qty, original_price, sell_price, amount, cost_price, "
              "discount_rate) VALUES (?1, 1, ?2, ?3, ?4, ?5, 'item', NULL, NULL, NULL, 2, 3.5, 3.5, 7, 2, "
              "1000)"),
        pay_(h,
             "INSERT INTO pos_payment (id, tenant_id, txn_no, method_id, method_name, amount, change_amount) "
             "VALUES (?1, 1, ?2, NULL, ?3, ?4, ?5)"),
        warehouse_(h, "SELECT COUNT(*) FROM md_warehouse WHERE tenant_id=1 AND id=1"),
        stock_(h, "SELECT id, qty FROM inv_stock WHERE tenant_id=1 AND warehouse_id=1 AND product_id=?1"),
        move_(h,
              "UPDATE inv_stock SET avg_cost=CASE WHEN qty+?1>0 THEN (cost_amount+?2)/(qty+?1) ELSE 0 END, "
              "qty=qty+?1, cost_amount=cost_amount+?2, updated_at=datetime('now','localtime') "
              "WHERE id=?3 AND tenant_id=1"),
        log_(h,
             "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, "
             "direction, "
             "qty, cost_price, before_qty, after_qty, remark) VALUES (?1, 1, 1, ?2, ?3, 'POS', -1, 2, 2, ?4, "
             "?5, NULL)"),
        outbox_(h,
                "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched, retry_count) "
                "VALUES (?1, 1, 'PosCheckoutCompleted', ?2, 0, 0)"),
        top_(h,
             "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
             "VALUES (?1, 1, 'SYNC', '', '', ?2) ON CONFLICT(tenant_id, doc_type, date_key, device_id) "
             "DO UPDATE SET current_seq=current_seq+?2 RETURNING current_seq"),
        changes_(h, ChangesSql()),
        audit_(h,
               "INSERT INTO sys_audit_log (id, tenant_id, user_id, username, action, module, target_type, "
               "target_id, detail, ip, user_agent) VALUES (?1, 1, 1, 'admin', 'CREATE', 'pos', 'checkout', "
               "NULL, "
               "?2, '127.0.0.1', NULL)") {}

  bool ok() const {
    for (const Prepared* p : {&seq_, &seq_read_, &txn_, &line_, &pay_, &warehouse_, &stock_, &move_, &log_,
                              &outbox_, &top_, &changes_, &audit_})
      if (!p->ok()) return false;
    return true;
  }

  // One sale, committed; false (and rolled back) on any failure.
  bool Run() {
    using norla::core::MustNextID;
    const auto now = std::chrono::system_clock::now();
    const std::string date = norla::core::FormatLocal(now, "%Y%m%d");
    const std::string local = norla::core::FormatLocal(now);
    bool ok = sqlite3_exec(h_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_step(warehouse_.s) == SQLITE_ROW && sqlite3_column_int64(warehouse_.s, 0) > 0;
    sqlite3_reset(warehouse_.s);
    sqlite3_bind_int64(seq_.s, 1, MustNextID());
    seq_.Text(2, date);
    seq_read_.Text(1, date);
    ok = ok && seq_.Run() && sqlite3_step(seq_read_.s) == SQLITE_ROW;
    const int64_t n = sqlite3_column_int64(seq_read_.s, 0);
    sqlite3_reset(seq_read_.s);
    const std::string no = norla::service::docno::FormatTillNo("POS", date, 1, n);

    // Each change-log row: table, record id, operation, record JSON (empty for none).
    struct Change {
      const char* table;
      int64_t id;
      const char* op;
      std::string json;
    };
    std::vector<Change> changes;
    changes.reserve(18);
    char buf[1024];

    const int64_t txn_id = MustNextID();
    sqlite3_bind_int64(txn_.s, 1, txn_id);
    txn_.Text(2, no);
    ok = ok && txn_.Run();
    std::snprintf(
        buf, sizeof buf,
        R"({"id":"%lld","tenant_id":"1","txn_no":"%s","store_id":null,"warehouse_id":"1",)"
        R"("cashier_id":"1","member_id":null,"shift_id":null,"txn_type":"sale","total_qty":10,)"
        R"("total_amount":35,"discount_amount":0,"paid_amount":35,"points_used":0,"points_earned":0,)"
        R"("ref_txn_no":null,"remark":null,"sync_version":0,"device_id":null,"created_at":"%s"})",
        static_cast<long long>(txn_id), no.c_str(), local.c_str());
    changes.push_back({"pos_transaction", txn_id, "INSERT", buf});

    for (int i = 0; i < kLines; ++i) {
      const int64_t id = MustNextID();
      sqlite3_bind_int64(line_.s, 1, id);
      line_.Text(2, no);
      sqlite3_bind_int(line_.s, 3, i + 1);
      sqlite3_bind_int64(line_.s, 4, kFirstProduct + i);
      line_.Text(5, "C" + std::to_string(i));
      ok = ok && line_.Run();
      std::snprintf(buf, sizeof buf,
                    R"({"id":"%lld","tenant_id":"1","txn_no":"%s","line_no":%d,"product_id":"%lld",)"
                    R"("product_code":"C%d","product_name":"item","barcode":null,"spec":null,"unit":null,)"
                    R"("qty":2,"original_price":3.5,"sell_price":3.5,"amount":7,"cost_price":2,)"
                    R"("discount_rate":1000,"created_at":""})",
                    static_cast<long long>(id), no.c_str(), i + 1, static_cast<long long>(kFirstProduct + i),
                    i);
      changes.push_back({"pos_transaction_line", id, "INSERT", buf});
    }
    static const char* const kMethods[2] = {"现金", "微信"};
    static const double kAmounts[2][2] = {{20, 0.5}, {15.5, 0}};
    for (int p = 0; p < 2; ++p) {
      const int64_t id = MustNextID();
      sqlite3_bind_int64(pay_.s, 1, id);
      pay_.Text(2, no);
      pay_.Text(3, kMethods[p]);
      sqlite3_bind_double(pay_.s, 4, kAmounts[p][0]);
      sqlite3_bind_double(pay_.s, 5, kAmounts[p][1]);
      ok = ok && pay_.Run();
      std::snprintf(buf, sizeof buf,
                    R"({"id":"%lld","tenant_id":"1","txn_no":"%s","method_id":null,"method_name":"%s",)"
                    R"("amount":%g,"change_amount":%g,"created_at":""})",
                    static_cast<long long>(id), no.c_str(), kMethods[p], kAmounts[p][0], kAmounts[p][1]);
      changes.push_back({"pos_payment", id, "INSERT", buf});
    }
    for (int i = 0; i < kLines; ++i) {
      sqlite3_bind_int64(stock_.s, 1, kFirstProduct + i);
      ok = ok && sqlite3_step(stock_.s) == SQLITE_ROW;
      const int64_t stock_id = sqlite3_column_int64(stock_.s, 0);
      const double before = sqlite3_column_double(stock_.s, 1);
      sqlite3_reset(stock_.s);
      sqlite3_bind_double(move_.s, 1, -2);
      sqlite3_bind_double(move_.s, 2, -4);
      sqlite3_bind_int64(move_.s, 3, stock_id);
      ok = ok && move_.Run() && sqlite3_changes(h_) == 1;
      const int64_t id = MustNextID();
      sqlite3_bind_int64(log_.s, 1, id);
      sqlite3_bind_int64(log_.s, 2, kFirstProduct + i);
      log_.Text(3, no);
      sqlite3_bind_double(log_.s, 4, before);
      sqlite3_bind_double(log_.s, 5, before - 2);
      ok = ok && log_.Run();
      std::snprintf(buf, sizeof buf,
                    R"({"id":"%lld","tenant_id":"1","warehouse_id":"1","product_id":"%lld","doc_no":"%s",)"
                    R"("biz_type":"POS","direction":-1,"qty":2,"cost_price":2,"before_qty":%.17g,)"
                    R"("after_qty":%.17g,"remark":null,"created_at":""})",
                    static_cast<long long>(id), static_cast<long long>(kFirstProduct + i), no.c_str(), before,
                    before - 2);
      changes.push_back({"inv_stock_log", id, "INSERT", buf});
      changes.push_back({"inv_stock", stock_id, "UPDATE", ""});
    }
    std::snprintf(buf, sizeof buf,
                  R"({"cashier_id":1,"member_id":0,"paid_amount":35,"payments":[)"
                  R"({"amount":20,"change":0.5,"method_name":"现金"},{"amount":15.5,"change":0,)"
                  R"("method_name":"微信"}],"total_amount":35,"txn_no":"%s"})",
                  no.c_str());
    sqlite3_bind_int64(outbox_.s, 1, MustNextID());
    outbox_.Text(2, buf);
    ok = ok && outbox_.Run();

    sqlite3_bind_int64(top_.s, 1, MustNextID());
    sqlite3_bind_int64(top_.s, 2, static_cast<int64_t>(kChanges));
    ok = ok && sqlite3_step(top_.s) == SQLITE_ROW;
    const int64_t top = sqlite3_column_int64(top_.s, 0) - static_cast<int64_t>(kChanges);
    sqlite3_reset(top_.s);
    sqlite3_bind_int64(changes_.s, 1, top);
    for (size_t k = 0; k < changes.size() && k < kChanges; ++k) {
      const int at = 2 + static_cast<int>(k) * 5;
      sqlite3_bind_int64(changes_.s, at, MustNextID());
      sqlite3_bind_text(changes_.s, at + 1, changes[k].table, -1, SQLITE_STATIC);
      sqlite3_bind_int64(changes_.s, at + 2, changes[k].id);
      sqlite3_bind_text(changes_.s, at + 3, changes[k].op, -1, SQLITE_STATIC);
      if (changes[k].json.empty()) {
        sqlite3_bind_null(changes_.s, at + 4);
      } else {
        sqlite3_bind_text(changes_.s, at + 4, changes[k].json.data(),
                          static_cast<int>(changes[k].json.size()), SQLITE_STATIC);
      }
    }
    ok = ok && changes.size() == kChanges && changes_.Run();

    sqlite3_bind_int64(audit_.s, 1, MustNextID());
    sqlite3_bind_text(audit_.s, 2, kAuditDetail, -1, SQLITE_STATIC);
    ok = ok && audit_.Run();
    ok = ok && sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  }

 private:
  static constexpr size_t kChanges = 1 + kLines + 2 + 2 * kLines;

  // One statement for the sale's change-log rows; row k takes version ?1 + k + 1.
  static std::string ChangesSql() {
    std::string sql =
        "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
        "data_snapshot, "
        "device_id, synced) VALUES ";
    for (size_t k = 0; k < kChanges; ++k) {
      const int at = 2 + static_cast<int>(k) * 5;
      sql += (k ? ",(?" : "(?") + std::to_string(at) + ", 1, ?1 + " + std::to_string(k + 1) + ", ?" +
             std::to_string(at + 1) + ", ?" + std::to_string(at + 2) + ", ?" + std::to_string(at + 3) +
             ", ?" + std::to_string(at + 4) + ", 'SERVER', 0)";
    }
    return sql;
  }

  sqlite3* h_;
  Prepared seq_, seq_read_, txn_, line_, pay_, warehouse_, stock_, move_, log_, outbox_, top_, changes_,
      audit_;
};

// Bytes this process has handed to write calls so far (the WAL's frames, mostly).
int64_t WrittenBytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  long long n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "wchar: %lld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// Each sale's own time, for the tail: p50, p99 and the slowest as counters (microseconds). The mean
// alone hides the stalls a till customer feels.
class SaleTimes {
 public:
  void Start() { began_ = std::chrono::steady_clock::now(); }
  void Stop() {
    times_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began_).count());
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    auto at = [&](double p) {
      return times_[std::min(times_.size() - 1, static_cast<size_t>(p * times_.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = times_.back();
  }

 private:
  std::chrono::steady_clock::time_point began_;
  std::vector<double> times_;
};

// Rows per table of what a sale writes.
std::map<std::string, int64_t> Counts(norla::db::Database& db) {
  std::map<std::string, int64_t> out;
  for (const char* t : {"biz_doc_sequence", "pos_transaction", "pos_transaction_line", "pos_payment",
                        "inv_stock", "inv_stock_log", "event_outbox", "sync_changelog", "sys_audit_log"}) {
    out[t] = db.Get<int64_t>(std::string("SELECT COUNT(*) FROM ") + t).value_or(-1);
  }
  return out;
}

// The rows one service sale and one floor sale leave on fresh databases, compared; empty when equal.
std::string CompareRows() {
  PosEnv a, b;
  if (!a.db || !b.db) return "database setup failed";
  auto seed = [](PosEnv& e) {
    return e.db->WithNativeWriter([](sqlite3* h) -> norla::core::Status {
      norla::bench::SeedStockRows(h, kFirstProduct, kLines);
      return norla::core::Ok();
    });
  };
  if (!seed(a).ok() || !seed(b).ok()) return "seeding failed";
  const auto before = Counts(*a.db);
  TillService svc(a);
  if (auto st = svc.Run(); !st.ok()) return "service: " + st.error().Text();
  bool floor_ok = false;
  (void)b.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    Floor f(h);
    floor_ok = f.ok() && f.Run();
    return norla::core::Ok();
  });
  if (!floor_ok) return "the floor's sale failed";
  const auto service = Counts(*a.db), floor = Counts(*b.db);
  std::string diff;
  for (const auto& [table, n] : service) {
    if (floor.at(table) != n) {
      diff += table + ": service " + std::to_string(n - before.at(table)) + " rows, floor " +
              std::to_string(floor.at(table) - before.at(table)) + "; ";
    }
  }
  return diff;
}

void BM_PosCheckout5Lines2Payments(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  PosEnv env;
  if (!env.db) return state.SkipWithError("database setup failed");
  TillService svc(env);
  const int64_t written = WrittenBytes();
  SaleTimes times;
  for (auto _ : state) {
    times.Start();
    if (auto st = svc.Run(); !st.ok()) return state.SkipWithError(st.error().Text().c_str());
    times.Stop();
  }
  times.Report(state);
  state.counters["written_kb"] = benchmark::Counter(static_cast<double>(WrittenBytes() - written) / 1024,
                                                    benchmark::Counter::kAvgIterations);
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosCheckout5Lines2Payments)->Unit(benchmark::kMicrosecond);

void BM_PosRawFloor5Lines2Payments(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  if (const std::string diff = CompareRows(); !diff.empty()) {
    return state.SkipWithError(("the floor does not write a sale's rows: " + diff).c_str());
  }
  PosEnv env;
  if (!env.db) return state.SkipWithError("database setup failed");
  // The floor's statements stay prepared on the writer's connection; each sale leases the writer as a
  // write of the program does, so the background checkpointer gets its turn between sales.
  std::unique_ptr<Floor> floor;
  auto st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    norla::bench::SeedStockRows(h, kFirstProduct, kLines);
    floor = std::make_unique<Floor>(h);
    if (!floor->ok()) return norla::core::Error::Internal(sqlite3_errmsg(h));
    return norla::core::Ok();
  });
  if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
  const int64_t written = WrittenBytes();
  SaleTimes times;
  for (auto _ : state) {
    times.Start();
    st = env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
      if (!floor->Run()) return norla::core::Error::Internal(sqlite3_errmsg(h));
      return norla::core::Ok();
    });
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    times.Stop();
  }
  times.Report(state);
  state.counters["written_kb"] = benchmark::Counter(static_cast<double>(WrittenBytes() - written) / 1024,
                                                    benchmark::Counter::kAvgIterations);
  floor.reset();
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosRawFloor5Lines2Payments)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- refunds ---------------------------------------------------------------------------------------
//
// A member's refund of one piece of each of three products of a sale already refunded once (the sale
// paid from the card, in cash and with points), timed alone: the sale and its first refund run outside
// the timing. BM_PosRefund/0 runs on an empty shop, BM_PosRefund/1 beside it on a busy one: 1,000,000
// stock movements, 300,000 points-log and 100,000 recharge-log rows (half of them the same member's),
// 100,000 other sales with 400,000 lines of the same products and 20,000 refunds of them. The two
// figures side by side are the ratio: a refund costs what its own sale holds. With
// NORLA_BENCH_TENANT=<folder holding data/norla.db> (the shop `bench/tenant_gen.py --engine sqlite`
// builds), BM_PosRefundTenant times the same refund on a copy of that shop.

namespace {

constexpr int64_t kRefundMember = 90001;

// The rows of a busy shop's history, in bulk: numbers from a cross join of digits.
bool FillHistory(sqlite3* h) {
  const std::string digit = "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
                            "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL "
                            "SELECT 8 UNION ALL SELECT 9)";
  const std::string numbers = "(SELECT a.d+10*b.d+100*c.d+1000*e.d+10000*g.d+100000*k.d AS n FROM " + digit +
                              " a, " + digit + " b, " + digit + " c, " + digit + " e, " + digit + " g, " +
                              digit + " k) x";
  const char* const rows[] = {
      "INSERT INTO mbr_points_log (id, tenant_id, member_id, change_type, change_points, before_points, "
      "after_points, ref_no) SELECT 50000000+n, 1, 90001 + (n % 2), 'earn', 1, n, n+1, CAST(n AS CHAR) "
      "FROM %N WHERE n < 300000",
      "INSERT INTO mbr_recharge_log (id, tenant_id, member_id, change_type, change_amount, bonus_amount, "
      "before_balance, after_balance, ref_no) SELECT 51000000+n, 1, 90001 + (n % 2), 'refund', 1, 0, 0, 1, "
      "CAST(n AS CHAR) FROM %N WHERE n < 100000",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, txn_type, total_qty, total_amount, paid_amount, "
      "member_id) SELECT 52000000+n, 1, CAST(n AS CHAR), 'sale', 4, 40, 40, 90001 FROM %N WHERE n < 100000",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, txn_type, total_qty, total_amount, paid_amount, "
      "ref_txn_no) SELECT 53000000+n, 1, CAST(200000+n AS CHAR), 'refund', 1, 10, 10, CAST(n AS CHAR) "
      "FROM %N WHERE n < 20000",
      "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty, original_price, "
      "sell_price, amount, cost_price, discount_rate) SELECT 54000000+n, 1, CAST(n % 100000 AS CHAR), "
      "1 + n / 100000, 2000 + (n % 3), 1, 10, 10, 10, 1, 1000 FROM %N WHERE n < 400000",
      "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty, "
      "cost_price, before_qty, after_qty) SELECT 55000000+n, 1, 1, 2000 + (n % 3), CAST(n % 100000 AS CHAR), "
      "'POS', -1, 1, 1, 0, 0 FROM %N",
  };
  if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  for (std::string sql : rows) {
    sql.replace(sql.find("%N"), 2, numbers);
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  return sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The member, its level, the warehouse and the products' stock rows the refunded sales use.
bool SeedRefundShop(norla::db::Database& db, int64_t warehouse) {
  auto st = db.WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
    const std::string sql =
        "INSERT OR IGNORE INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (" +
        std::to_string(warehouse) + ", 1, 'WR" + std::to_string(warehouse) + "', 'refunds');"
        "INSERT OR IGNORE INTO mbr_level (id, tenant_id, level_name, points_rate) VALUES (90000, 1, 'gold', 2);"
        "INSERT OR IGNORE INTO mbr_member (id, tenant_id, member_name, mobile, level_id, points_balance, "
        "stored_balance) VALUES (90001, 1, 'refund member', '13999990001', 90000, 100000000, 100000000)";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return norla::core::Error::Internal(sqlite3_errmsg(h));
    }
    return norla::core::Ok();
  });
  return st.ok();
}

// One timed refund per iteration.
void RunRefunds(benchmark::State& state, norla::repo::Repos& repos, int64_t warehouse) {
  norla::service::pos::CheckoutService svc(norla::service::pos::CheckoutStores::From(repos));
  svc.WithSyncTracker(std::make_shared<norla::service::sync::ChangelogDecorator>(repos.sync_changelog));
  norla::service::pos::CheckoutReq sale;
  sale.warehouse_id = warehouse;
  sale.member_id = kRefundMember;
  sale.points_used = 300;
  for (int i = 0; i < 3; ++i) sale.lines.push_back({kFirstProduct + i, "C", "item", "", "", "", 3, 10, 2});
  sale.payments = {{0, "储值卡", 50, 0}, {0, "现金", 40, 3}};
  for (auto _ : state) {
    state.PauseTiming();
    auto sold = svc.Checkout(1, sale);
    if (!sold.ok()) return state.SkipWithError(sold.error().Text().c_str());
    norla::service::pos::RefundReq back;
    back.ref_txn_no = sold->txn_no;
    back.warehouse_id = warehouse;
    back.lines = {{kFirstProduct, 1, 0, 0}, {kFirstProduct + 1, 1, 0, 0}};
    if (auto first = svc.Refund(1, back); !first.ok()) return state.SkipWithError(first.error().Text().c_str());
    back.lines.push_back({kFirstProduct + 2, 1, 0, 0});
    state.ResumeTiming();
    if (auto r = svc.Refund(1, back); !r.ok()) return state.SkipWithError(r.error().Text().c_str());
  }
}

void BM_PosRefund(benchmark::State& state) {
  norla::log::SetLevel(norla::log::Level::kWarn);
  PosEnv env;
  if (!env.db || !SeedRefundShop(*env.db, 1)) return state.SkipWithError("database setup failed");
  if (state.range(0) == 1) {
    bool filled = false;
    (void)env.db->WithNativeWriter([&](sqlite3* h) -> norla::core::Status {
      filled = FillHistory(h);
      return norla::core::Ok();
    });
    if (!filled) return state.SkipWithError("history setup failed");
  }
  RunRefunds(state, env.repos, 1);
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosRefund)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMicrosecond);

void BM_PosRefundTenant(benchmark::State& state) {
  const char* folder = std::getenv("NORLA_BENCH_TENANT");
  if (folder == nullptr || *folder == '\0') return state.SkipWithError("NORLA_BENCH_TENANT is not set");
  norla::log::SetLevel(norla::log::Level::kWarn);
  // A copy, so the generated shop stays as it was built.
  std::string tmpl = (std::filesystem::temp_directory_path() / "norla-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::error_code ec;
  std::filesystem::copy_file(std::filesystem::path(folder) / "data" / "norla.db", dir + "/norla.db", ec);
  if (ec) {
    std::filesystem::remove_all(dir);
    return state.SkipWithError(("copy the tenant: " + ec.message()).c_str());
  }
  {
    norla::db::DbSettings s;
    s.sqlite_path = dir;
    auto opened = norla::db::Database::Open(s);
    if (opened.ok()) {
      std::shared_ptr<norla::db::Database> db(std::move(opened).value().release());
      auto repos = norla::repo::NewRepos("sqlite", db);
      // The generator writes its change-log rows in bulk without raising the tenant's counter.
      (void)db->Exec(
          "UPDATE biz_doc_sequence SET current_seq=(SELECT COALESCE(MAX(version),0) FROM sync_changelog "
          "WHERE tenant_id=1) WHERE tenant_id=1 AND doc_type='SYNC' AND current_seq<(SELECT "
          "COALESCE(MAX(version),0) FROM sync_changelog WHERE tenant_id=1)");
      if (!norla::db::RunMigrations(*db).ok() || !repos.ok() || !SeedRefundShop(*db, 90002)) {
        state.SkipWithError("tenant setup failed");
      } else {
        RunRefunds(state, *repos, 90002);
      }
      db->Close();
    } else {
      state.SkipWithError(opened.error().Text().c_str());
    }
  }
  std::filesystem::remove_all(dir);
  norla::log::SetLevel(norla::log::Level::kInfo);
}
BENCHMARK(BM_PosRefundTenant)->Unit(benchmark::kMicrosecond);

}  // namespace
