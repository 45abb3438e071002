// Writers that race on the same rows, on the engine of the run. On MySQL nothing serialises whole
// transactions: these hold only through the row locks (taken in one order), conditional writes and
// unique keys of each operation, and the retries of transactions a deadlock ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/json.h"
#include "core/numbers.h"
#include "db/db.h"
#include "doc_fixture.h"
#include "model/finance.h"
#include "model/member.h"
#include "model/product.h"
#include "model/stock.h"
#include "repo/finance_repo.h"
#include "repo/member_repo.h"
#include "repo/product_repo.h"
#include "repo/stock_repo.h"
#include "service/docno/docno.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/finance/money.h"
#include "service/member/member.h"
#include "service/pos/checkout.h"
#include "support/threads.h"

namespace norla::testing {
namespace {

using service::pos::CartLine;
using service::pos::CheckoutReq;
using service::pos::CheckoutService;
using service::pos::CheckoutStores;
using service::pos::PaymentLine;

constexpr int64_t kP1 = 701;
constexpr int64_t kP2 = 702;

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() {
    checkout_ = std::make_unique<CheckoutService>(CheckoutStores::From(f_.repos), f_.clock);
    checkout_->WithSettings(f_.settings);
  }

  static CheckoutReq Sale(std::vector<int64_t> products, double price = 5, int64_t member = 0,
                          int64_t points = 0) {
    CheckoutReq r;
    r.warehouse_id = DocFixture::kWh1;
    r.cashier_id = 7;
    r.member_id = member;
    r.points_used = points;
    for (int64_t p : products) r.lines.push_back(CartLine{p, "C", "item", "", "", "", 1, price, 2});
    r.payments = {PaymentLine{0, "现金", price * static_cast<double>(products.size()), 0}};
    return r;
  }

  std::vector<model::InvStockLog> ProductLogs(int64_t product) {
    return f_.DB()
        .Select<model::InvStockLog>(
            "SELECT * FROM inv_stock_log WHERE tenant_id=1 AND product_id=:p ORDER BY id", {{"p", product}})
        .value();
  }

  int64_t Count(const std::string& sql) { return f_.DB().Get<int64_t>(sql).value(); }
  double Scalar(const std::string& sql) { return f_.DB().Get<double>(sql).value(); }

  DocFixture f_;
  std::unique_ptr<CheckoutService> checkout_;
};

// Till sales taking two products in either order race with purchase receipts that bring more of both
// at another cost, with the negative-stock guard on. Each product's ledger rows, in the order their
// row locks were held, chain their before and after quantities from 0 to the stock row; the row equals
// the sum of its movements, never dropped below zero, and keeps its cost as the sum of theirs.
TEST_F(ConcurrencyTest, SalesAndReceiptsOfSharedStockKeepTheLedger) {
  ASSERT_TRUE(f_.settings->SetBool(1, "sales.disallow_negative_stock", true, "").ok());
  f_.Posted("CR", DocFixture::kWh1, {{kP1, 20, 2}, {kP2, 20, 2}});

  constexpr int kTills = 6, kSalesEach = 10, kReceivers = 2, kReceiptsEach = 4;
  std::atomic<int> sold{0}, refused{0}, received{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  RunTogether(kTills + kReceivers, [&](int i) {
    if (i < kTills) {
      for (int k = 0; k < kSalesEach; ++k) {
        auto r = checkout_->Checkout(
            1, Sale(i % 2 == 0 ? std::vector<int64_t>{kP1, kP2} : std::vector<int64_t>{kP2, kP1}));
        if (r.ok()) {
          ++sold;
        } else if (r.error().message().find("库存不足") != std::string::npos) {
          ++refused;
        } else {
          std::lock_guard g(failures_mu);
          failures.push_back(r.error().Text());
        }
      }
      return;
    }
    for (int k = 0; k < kReceiptsEach; ++k) {
      std::string no = f_.Create("CR", DocFixture::kWh1, {{kP2, 3, 4}, {kP1, 3, 4}});
      auto st = f_.engine->AuditDocument(1, no, 7);
      if (st.ok()) {
        ++received;
      } else {
        std::lock_guard g(failures_mu);
        failures.push_back(st.error().Text());
      }
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(sold + refused, kTills * kSalesEach);
  EXPECT_EQ(received, kReceivers * kReceiptsEach);

  for (int64_t product : {kP1, kP2}) {
    SCOPED_TRACE(product);
    const model::InvStock stock = f_.Stock(DocFixture::kWh1, product);
    double qty = 0, cost = 0;
    for (const auto& l : ProductLogs(product)) {
      EXPECT_DOUBLE_EQ(l.before_qty, qty) << l.doc_no;
      qty += l.direction * l.qty;
      cost += l.direction * l.qty * l.cost_price;
      EXPECT_DOUBLE_EQ(l.after_qty, qty) << l.doc_no;
      EXPECT_GE(qty, 0) << l.doc_no;
    }
    EXPECT_DOUBLE_EQ(stock.qty, qty);
    EXPECT_DOUBLE_EQ(stock.qty, 20 + 3.0 * received - sold);
    EXPECT_NEAR(stock.cost_amount, cost, 1e-6);
    if (stock.qty > 0) {
      EXPECT_NEAR(stock.avg_cost, stock.cost_amount / stock.qty, 1e-4);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction"), sold.load());
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT txn_no) FROM pos_transaction"), sold.load());
}

// Sales redeeming points of one member read the balance locked: no more is redeemed than there was,
// and the points log chains its before and after balances.
TEST_F(ConcurrencyTest, RedemptionsOfOneMemberNeverOverspendItsPoints) {
  ASSERT_TRUE(
      f_.DB()
          .Exec("INSERT INTO mbr_member (id, tenant_id, card_no, member_name, mobile, points_balance, "
                "stored_balance, total_amount, total_count, is_active) VALUES (900, 1, 'M900', 'm', "
                "'13900000000', 100, 0, 0, 0, 1)")
          .ok());
  f_.Posted("CR", DocFixture::kWh1, {{kP1, 50, 2}});
  std::atomic<int> ok{0};
  RunTogether(8, [&](int) {
    // A price below one yuan earns no points, so the balance moves by the redemptions alone.
    auto r = checkout_->Checkout(1, Sale({kP1}, 0.5, 900, 30));
    if (r.ok()) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().message(), "会员积分不足");
    }
  });
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(f_.repos.mbr_member->GetByID(1, 900)->points_balance, 10);
  auto logs = f_.DB()
                  .Select<model::MbrPointsLog>("SELECT * FROM mbr_points_log WHERE member_id=900 ORDER BY id")
                  .value();
  ASSERT_EQ(logs.size(), 3u);
  int64_t balance = 100;
  for (const auto& l : logs) {
    EXPECT_EQ(l.before_points, balance);
    balance += l.change_points;
    EXPECT_EQ(l.after_points, balance);
  }
}

// Refunds of one piece each of a member's sale, sent to two programs over one database at once beside
// recharges of the same member, queue on the sale and the member: together they give back exactly the
// stored value the sale took and take back exactly the points it earned, and the stored-value journal
// chains every balance from the sale's to the last.
TEST_F(ConcurrencyTest, RefundsOfOneSaleOnTwoServersGiveBackExactlyWhatItTook) {
  ASSERT_TRUE(f_.DB()
                  .Exec("INSERT INTO mbr_member (id, tenant_id, member_name, mobile, points_balance, "
                        "stored_balance, total_amount, total_count, is_active) VALUES (901, 1, 'm', "
                        "'13900000001', 0, 100, 0, 0, 1)")
                  .ok());
  f_.Posted("CR", DocFixture::kWh1, {{kP1, 50, 2}});
  constexpr int kPieces = 9;
  CheckoutReq sale_req = Sale({kP1}, 3.3367, 901);
  sale_req.lines[0].qty = kPieces;
  sale_req.payments = {PaymentLine{0, std::string(service::pos::kStoredValueMethod), 20, 0},
                       PaymentLine{0, "现金", 10.03, 0}};
  auto sale = checkout_->Checkout(1, sale_req);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  ASSERT_DOUBLE_EQ(sale->total_amount, 30.03);
  ASSERT_EQ(sale->points_earned, 30);

  auto second = f_.tdb.OpenAnother();
  auto repos2 = repo::NewRepos(second->driver(), second).value();
  CheckoutService other(CheckoutStores::From(repos2), f_.clock);
  service::member::Service members(f_.repos), members2(repos2);
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto failed = [&](const core::Error& e) {
    std::lock_guard g(failures_mu);
    failures.push_back(e.Text());
  };
  RunTogether(kPieces + 2, [&](int i) {
    if (i < kPieces) {
      service::pos::RefundReq req;
      req.ref_txn_no = sale->txn_no;
      req.warehouse_id = DocFixture::kWh1;
      req.lines = {service::pos::RefundLine{kP1, 1, 0, 0}};
      auto r = (i % 2 == 0 ? *checkout_ : other).Refund(1, req);
      if (!r.ok()) failed(r.error());
      return;
    }
    for (int k = 0; k < 3; ++k) {
      auto st =
          (i % 2 == 0 ? members : members2).Recharge(1, 901, service::member::RechargeReq{10, 0, ""}, 7);
      if (!st.ok()) failed(st.error());
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.front();

  EXPECT_NEAR(Scalar("SELECT SUM(total_amount) FROM pos_transaction WHERE txn_type='refund'"), 30.03, 1e-9);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT txn_no) FROM pos_transaction WHERE txn_type='refund'"), kPieces);
  EXPECT_NEAR(Scalar("SELECT SUM(change_amount) FROM mbr_recharge_log WHERE change_type='refund'"), 20, 1e-9);
  EXPECT_EQ(Scalar("SELECT SUM(change_points) FROM mbr_points_log WHERE change_type='refund'"), -30);
  const auto m = f_.repos.mbr_member->GetByID(1, 901).value();
  EXPECT_DOUBLE_EQ(m.stored_balance, 160);  // 100 - 20 + 20 back + 3 x 2 x 10
  EXPECT_EQ(m.points_balance, 0);
  EXPECT_NEAR(m.total_amount, 0, 1e-9);
  // Every credit is above 0, so the balances the journal saw rise: in that order they chain.
  auto logs = f_.DB()
                  .Select<model::MbrRechargeLog>(
                      "SELECT * FROM mbr_recharge_log WHERE member_id=901 ORDER BY before_balance")
                  .value();
  ASSERT_EQ(logs.size(), static_cast<size_t>(kPieces + 6));
  double balance = 80;
  for (const auto& l : logs) {
    EXPECT_DOUBLE_EQ(l.before_balance, balance) << l.ref_no.str();
    balance = core::roundTwo(balance + l.change_amount + l.bonus_amount);
    EXPECT_DOUBLE_EQ(l.after_balance, balance) << l.ref_no.str();
  }
  EXPECT_DOUBLE_EQ(balance, 160);
  second->Close();
}

// Receipts racing over the same two receivables, their lines in either order, settle them without
// deadlocking and never beyond their balance: six of eight fit, and the items add up to them.
TEST_F(ConcurrencyTest, ReceiptsOfOneReceivableNeverOverpayIt) {
  for (int64_t id : {5, 6}) {
    ASSERT_TRUE(
        f_.DB()
            .Exec("INSERT INTO fin_receivable (id, tenant_id, receivable_no, partner_id, total_amount, "
                  "paid_amount, balance, status) VALUES (:id, 1, :no, 31, 100, 0, 100, 0)",
                  {{"id", id}, {"no", "AR-" + std::to_string(id)}})
            .ok());
  }
  service::finance::ReceiptService receipts(f_.repos, f_.docno, f_.clock);
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  RunTogether(8, [&](int i) {
    service::finance::CreateReceiptReq req;
    req.partner_id = 31;
    req.payment_method = "cash";
    req.lines = i % 2 == 0 ? std::vector<service::finance::ReceiptLineReq>{{5, 15}, {6, 15}}
                           : std::vector<service::finance::ReceiptLineReq>{{6, 15}, {5, 15}};
    auto r = receipts.CreateReceipt(1, req, 7);
    if (r.ok()) {
      ++ok;
    } else if (r.error().code() != 10001) {  // 10001: above what is left
      std::lock_guard g(failures_mu);
      failures.push_back(r.error().Text());
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(ok.load(), 6);
  for (int64_t id : {5, 6}) {
    auto item = f_.repos.fin_receivable->GetByID(1, id).value();
    EXPECT_DOUBLE_EQ(item.paid_amount, 90);
    EXPECT_DOUBLE_EQ(item.balance, 10);
    EXPECT_EQ(item.status, 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_receipt"), 6);
  EXPECT_DOUBLE_EQ(Scalar("SELECT COALESCE(SUM(amount),0) FROM fin_receipt_line"), 180);
}

// Document numbers drawn at once by many writers are each handed out once, consecutively.
TEST_F(ConcurrencyTest, NumbersDrawnTogetherAreDistinctAndConsecutive) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::vector<std::string>> drawn(kThreads);
  RunTogether(kThreads, [&](int i) {
    for (int k = 0; k < kEach; ++k) {
      auto no = f_.docno->Confirm(1, "CR");
      ASSERT_TRUE(no.ok()) << no.error().Text();
      drawn[i].push_back(*no);
    }
  });
  std::set<std::string> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // The last four digits are the day's sequence: 1 .. N, none skipped.
  std::set<int> seqs;
  for (const auto& no : all) seqs.insert(std::stoi(no.substr(no.size() - 4)));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kThreads * kEach);
}

// A tenant in the middle of a long write holds only its own rows: another tenant's sale goes through
// meanwhile instead of waiting for it.
TEST_F(ConcurrencyTest, ATenantsOpenTransactionDoesNotHoldAnotherTenantBack) {
  if (f_.DB().dialect().Name() == "sqlite")
    GTEST_SKIP() << "SQLite has one writer for the whole file by design";
  f_.Posted("CR", DocFixture::kWh1, {{kP1, 10, 2}});
  ASSERT_TRUE(f_.DB()
                  .Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                        "avg_cost) VALUES (77, 2, 201, 701, 10, 20, 2)")
                  .ok());
  ASSERT_TRUE(f_.DB()
                  .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
                        "(201, 2, 'W201', '别家仓')")
                  .ok());
  // Tenant 1 holds its stock row and its till counter, as a sale does until it commits.
  auto held = f_.DB().Begin();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(f_.repos.inv_stock->LockRows(*held, 1, {{DocFixture::kWh1, kP1}}).ok());
  ASSERT_TRUE(
      service::docno::NextTillNo(*held, *f_.repos.doc_sequence, 1, service::docno::kTillSale, "20260113")
          .ok());

  auto other_sale = Sale({kP1});
  other_sale.warehouse_id = 201;
  auto other = std::async(std::launch::async, [&] { return checkout_->Checkout(2, other_sale); });
  // Tenant 1's transaction stays open until tenant 2's sale has answered: had the sale waited for it,
  // it would have given up after the lock wait time-out and its retries, and failed.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto sale = other.get();
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  ASSERT_TRUE(held->Commit().ok());
  EXPECT_DOUBLE_EQ(f_.repos.inv_stock->GetByWarehouseProduct(2, 201, kP1)->qty, 9);
}

// A tenant that deletes rows and writes new ones in a transaction that stays open (a product's barcodes
// replaced) holds no key of another tenant: the tenants on either side of it in the (tenant, barcode)
// index delete theirs and write new ones meanwhile, each under a lock wait of one second, and none of
// them waits. (Writing a unique key again while its deleted row awaits InnoDB's purge is the exception
// the README names: that locks the neighbouring keys too.)
TEST_F(ConcurrencyTest, ATenantsDeletedRowsDoNotHoldAnotherTenantsKeys) {
  if (f_.DB().dialect().Name() == "sqlite")
    GTEST_SKIP() << "SQLite has one writer for the whole file by design";
  int64_t next_id = 9100;
  auto put = [&](db::Executor& ex, int64_t tenant, const std::string& code) {
    model::Barcode b;
    b.id = ++next_id;
    b.tenant_id = tenant;
    b.product_id = 700 + tenant;
    b.barcode = code;
    return f_.repos.barcode->Create(ex, b);
  };
  // Replaces the tenant's product's barcodes as an edit of the product does.
  auto replace = [&](db::Executor& ex, int64_t tenant,
                     const std::vector<std::string>& codes) -> core::Status {
    NORLA_TRY(f_.repos.barcode->DeleteByProductID(ex, tenant, 700 + tenant));
    for (const auto& code : codes) NORLA_TRY(put(ex, tenant, code));
    return core::Ok();
  };
  const std::vector<std::string> codes = {"6901", "6902", "6903"};
  for (int64_t tenant : {1, 2, 3}) ASSERT_TRUE(replace(f_.DB(), tenant, codes).ok()) << tenant;

  auto held = f_.DB().Begin();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(replace(*held, 2, {"7001", "7002"}).ok());

  // A pool of its own, whose connections keep the short lock wait.
  auto others = f_.tdb.OpenAnother();
  for (int64_t tenant : {1, 3}) {
    SCOPED_TRACE(tenant);
    auto write = std::async(std::launch::async, [&]() -> core::Status {
      auto tx = others->Begin();
      if (!tx.ok()) return tx.error();
      if (auto set = tx->Exec("SET SESSION innodb_lock_wait_timeout=1"); !set.ok()) return set.error();
      NORLA_TRY(replace(*tx, tenant, {"6904", "6905", "6906"}));
      NORLA_TRY(put(*tx, tenant, "6900"));
      NORLA_TRY(put(*tx, tenant, "6999"));
      return tx->Commit();
    });
    // Tenant 2's transaction stays open until this one has answered.
    ASSERT_EQ(write.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto st = write.get();
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
  ASSERT_TRUE(held->Commit().ok());
  for (int64_t tenant : {1, 3}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM md_barcode WHERE tenant_id=" + std::to_string(tenant)), 5)
        << tenant;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_barcode WHERE tenant_id=2"), 2);
}

// Dispatchers of two server programs over one outbox, each pass at the same moment: every event is
// handled exactly once, booking one cash-flow row per payment and one payable per purchase receipt.
TEST_F(ConcurrencyTest, TwoDispatchersBookEveryEventExactlyOnce) {
  auto second = f_.tdb.OpenAnother();
  auto repos2 = repo::NewRepos(second->driver(), second).value();
  std::vector<std::unique_ptr<service::finance::Dispatcher>> dispatchers;
  std::atomic<int> calls{0};  // handler calls over both programs
  for (repo::Repos* r : {&f_.repos, &repos2}) {
    auto d = std::make_unique<service::finance::Dispatcher>(r->db, r->event_outbox, r->fin_event_fail_log);
    auto svc = std::make_shared<service::finance::FinanceService>(*r);
    using Fn = core::Status (service::finance::FinanceService::*)(db::Tx&, const service::finance::Event&);
    for (auto [type, fn] : {std::pair<const char*, Fn>{"PosCheckoutCompleted",
                                                       &service::finance::FinanceService::OnPosCheckout},
                            std::pair<const char*, Fn>{
                                "DocumentAudited", &service::finance::FinanceService::OnDocumentAudited}}) {
      d->Subscribe(type, [svc, fn, &calls](db::Tx& tx, const service::finance::Event& e) {
        ++calls;
        return ((*svc).*fn)(tx, e);
      });
    }
    dispatchers.push_back(std::move(d));
  }
  // Sales of three tenants with two payments each, and purchase receipts, in one backlog.
  constexpr int kSales = 90, kReceipts = 12;
  for (int i = 0; i < kSales; ++i) {
    core::SortedJson pays = core::SortedJson::array();
    pays.push_back({{"method_name", "现金"}, {"amount", 3}, {"change", 0}});
    pays.push_back({{"method_name", "微信"}, {"amount", 2}, {"change", 0}});
    core::SortedJson ev{{"txn_no", "POS" + std::to_string(i)}, {"payments", pays}};
    ASSERT_TRUE(
        repo::AppendEvent(*f_.repos.event_outbox, f_.DB(), 1 + i % 3, "PosCheckoutCompleted", ev.dump())
            .ok());
  }
  for (int i = 0; i < kReceipts; ++i) {
    // The ledger books the audited document as it stands.
    ASSERT_TRUE(
        f_.DB()
            .Exec("INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, total_amount, "
                  "status) VALUES (:id, :t, :no, 'CR', '2026-01-13', 10, 2)",
                  {{"id", 9000 + i}, {"t", 1 + i % 3}, {"no", "CR" + std::to_string(i)}})
            .ok());
    core::SortedJson ev{{"doc_no", "CR" + std::to_string(i)}, {"doc_type", "CR"}, {"total_amount", 10}};
    ASSERT_TRUE(
        repo::AppendEvent(*f_.repos.event_outbox, f_.DB(), 1 + i % 3, "DocumentAudited", ev.dump()).ok());
  }
  std::atomic<int> handled{0};
  for (int pass = 0; pass < 40 && Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0") > 0; ++pass) {
    RunTogether(2, [&](int i) { handled += dispatchers[static_cast<size_t>(i)]->RunOnce().handled; });
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
  // Each event was handed to a handler once, by one of the two: none was booked twice and refused.
  EXPECT_EQ(calls.load(), kSales + kReceipts);
  EXPECT_EQ(handled.load(), kSales + kReceipts);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow"), 2 * kSales);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT tenant_id, ref_no, payment_method FROM fin_cashflow GROUP BY "
                  "tenant_id, ref_no, payment_method HAVING COUNT(*) > 1) x"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_payable"), kReceipts);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
  dispatchers.clear();
  second->Close();
}

// An event whose claim was lost after it was booked (its mark undone, as a crash of the program that
// claimed it could leave a row another copy then reads) is handed over again: the unique key on the
// source event refuses the second booking and the event is marked dispatched, the ledger unchanged.
TEST_F(ConcurrencyTest, ASecondBookingOfOneEventIsRefusedByItsKey) {
  ASSERT_TRUE(f_.DB()
                  .Exec("INSERT INTO fin_receivable (id, tenant_id, receivable_no, partner_id, total_amount, "
                        "paid_amount, balance, status) VALUES (5, 1, 'AR-5', 31, 100, 0, 100, 0)")
                  .ok());
  // The audited documents the events report: the ledger books them as they stand.
  ASSERT_TRUE(f_.DB()
                  .Exec("INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, "
                        "total_amount, status) VALUES (11, 1, 'SC1', 'SC', '2026-01-13', 31, 40, 2), "
                        "(12, 1, 'CR1', 'CR', '2026-01-13', NULL, 40, 2), "
                        "(13, 1, 'ST1', 'ST', '2026-01-13', 31, 30, 2)")
                  .ok());
  struct Case {
    const char* type;
    core::SortedJson data;
    const char* booked;  // what the event books
    double want;
  };
  const Case cases[] = {
      {"PosCheckoutCompleted",
       {{"txn_no", "POS1"},
        {"payments", core::SortedJson::array({{{"method_name", "现金"}, {"amount", 5}, {"change", 0}}})}},
       "SELECT COUNT(*) FROM fin_cashflow WHERE ref_no='POS1'",
       1},
      {"PosRefundCompleted",
       {{"txn_no", "RTN1"}, {"refund_amount", 5}},
       "SELECT COUNT(*) FROM fin_cashflow WHERE ref_no='RTN1'",
       1},
      {"DocumentAudited",
       {{"doc_no", "SC1"}, {"doc_type", "SC"}, {"partner_id", 31}, {"total_amount", 40}},
       "SELECT COUNT(*) FROM fin_receivable WHERE doc_no='SC1'",
       1},
      {"DocumentAudited",
       {{"doc_no", "CR1"}, {"doc_type", "CR"}, {"total_amount", 40}},
       "SELECT COUNT(*) FROM fin_payable WHERE doc_no='CR1'",
       1},
      // A return of 30 takes 30 off the open receivable once: paid stays 30.
      {"DocumentAudited",
       {{"doc_no", "ST1"}, {"doc_type", "ST"}, {"partner_id", 31}, {"total_amount", 30}},
       "SELECT paid_amount FROM fin_receivable WHERE id=5",
       30},
  };
  auto d = std::make_unique<service::finance::Dispatcher>(f_.repos.db, f_.repos.event_outbox,
                                                          f_.repos.fin_event_fail_log);
  service::finance::RegisterHandlers(*d, std::make_shared<service::finance::FinanceService>(f_.repos));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.booked);
    const int64_t id = core::MustNextID();
    model::EventOutbox e{.id = id, .tenant_id = 1, .event_type = c.type, .event_data = c.data.dump()};
    ASSERT_TRUE(f_.repos.event_outbox->Create(e).ok());
    EXPECT_EQ(d->RunOnce().handled, 1);
    // The return below is to reduce AR-5 alone: the receivable SC1 books is newer, so settle it first.
    ASSERT_TRUE(f_.DB().Exec("UPDATE fin_receivable SET status=2 WHERE doc_no='SC1'").ok());
    EXPECT_DOUBLE_EQ(Scalar(c.booked), c.want);

    ASSERT_TRUE(f_.DB().Exec("UPDATE event_outbox SET dispatched=0 WHERE id=:id", {{"id", id}}).ok());
    auto again = d->RunOnce();
    EXPECT_EQ(again.handled, 1);
    EXPECT_EQ(again.failed + again.abandoned, 0);
    EXPECT_DOUBLE_EQ(Scalar(c.booked), c.want);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_reduction"), 1);
}

}  // namespace
}  // namespace norla::testing
