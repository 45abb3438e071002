// What a till refund gives back: the money its sale took and no more (a discount and redeemed points were
// never money), the stored value onto the card and the rest paid out, the points as they were, the cash
// book and the receipt agreeing; what a refund costs on a shop with a long history; and the balances the
// program refuses because its own backup could not restore them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "doc_fixture.h"
#include "repo/member_repo.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/finance/settlement.h"
#include "service/member/member.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/pos/checkout.h"
#include "service/printer/receipt.h"
#include "support/exported_text.h"
#include "support/integers.h"
#include "support/work_counter.h"

namespace norla {
namespace {

using service::pos::CartLine;
using service::pos::CheckoutReq;
using service::pos::CheckoutService;
using service::pos::CheckoutStores;
using service::pos::PaymentLine;
using service::pos::RefundLine;
using service::pos::RefundReq;
using testing::DocFixture;

constexpr int64_t kWh = DocFixture::kWh1;

template <class T>
core::Status Status(const core::Result<T>& r) {
  if (!r.ok()) return r.error();
  return core::Ok();
}
const std::string kStored(service::pos::kStoredValueMethod);

class PosRefundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<CheckoutService>(CheckoutStores::From(f_.repos), f_.clock);
    finance_ = std::make_shared<service::finance::FinanceService>(f_.repos, "0001", f_.clock);
    dispatcher_ = std::make_unique<service::finance::Dispatcher>(f_.repos.db, f_.repos.event_outbox,
                                                                 f_.repos.fin_event_fail_log);
    service::finance::RegisterHandlers(*dispatcher_, finance_);
    for (int64_t p = 1; p <= 3; ++p) f_.AddProduct(p);
  }

  db::Database& DB() { return f_.DB(); }
  double Scalar(const std::string& sql, const db::Params& p = {}) { return DB().Get<double>(sql, p).value(); }

  void AddMember(int64_t id, double stored, int64_t points, int64_t level = 0) {
    model::MbrMember m;
    m.id = id;
    m.tenant_id = 1;
    m.member_name = "M" + std::to_string(id);
    m.mobile = "1390000" + std::to_string(id);
    if (level > 0) m.level_id = core::NullInt64(level);
    ASSERT_TRUE(f_.repos.mbr_member->Create(m).ok());
    ASSERT_TRUE(f_.repos.mbr_member->UpdateBalance(1, id, points, stored, 0, 0).ok());
  }
  model::MbrMember Member(int64_t id) { return f_.repos.mbr_member->GetByID(1, id).value(); }

  void Book() {
    for (int i = 0; i < 100 && dispatcher_->RunOnce().handled > 0; ++i) {
    }
  }
  // The cash book's entries of a sale and of its refunds.
  double CashOf(const std::string& sale_no) {
    return Scalar(
        "SELECT COALESCE(SUM(amount),0) FROM fin_cashflow WHERE tenant_id=1 AND (ref_no=:no OR ref_no IN "
        "(SELECT txn_no FROM pos_transaction WHERE tenant_id=1 AND ref_txn_no=:no))",
        {{"no", sale_no}});
  }

  core::Result<model::PosTransaction> Refund(const std::string& sale_no, std::vector<RefundLine> lines) {
    RefundReq r;
    r.ref_txn_no = sale_no;
    r.warehouse_id = kWh;
    r.cashier_id = DocFixture::kUser;
    r.lines = std::move(lines);
    return svc_->Refund(1, r);
  }

  DocFixture f_;
  std::unique_ptr<CheckoutService> svc_;
  std::shared_ptr<service::finance::FinanceService> finance_;
  std::unique_ptr<service::finance::Dispatcher> dispatcher_;
};

// The hand figures: a refund pays back the money its sale took, in the share it refunds, the stored-value
// part onto the card and the rest out of the till; the cash book books exactly what left the till; after
// the last piece the card and the points are as before the sale.
TEST_F(PosRefundTest, ARefundPaysBackTheMoneyTheSaleTookAndNoMore) {
  struct Step {
    double qty;
    double money;   // given back in all
    double stored;  // of it, onto the card
  };
  struct Case {
    const char* name;
    double qty, price;
    double discount;
    int64_t points_used;
    std::vector<PaymentLine> payments;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"discount, cash, whole", 2, 5, 2, 0, {{0, "现金", 8, 0}}, {{2, 8, 0}}},
      {"discount, cash, a piece at a time", 2, 5, 2, 0, {{0, "现金", 10, 2}}, {{1, 4, 0}, {1, 4, 0}}},
      {"redeemed points, cash", 2, 5, 0, 500, {{0, "现金", 5, 0}}, {{2, 5, 0}}},
      {"discount, stored value", 2, 5, 2, 0, {{0, kStored, 8, 0}}, {{2, 8, 8}}},
      {"underpaid", 2, 15, 0, 0, {{0, "现金", 10, 0}}, {{2, 10, 0}}},
      {"underpaid, a piece at a time", 2, 15, 0, 0, {{0, "现金", 10, 0}}, {{1, 5, 0}, {1, 5, 0}}},
      {"split with a discount, thirds",
       3,
       10,
       3,
       0,
       {{0, kStored, 9, 0}, {0, "现金", 20, 2}},
       {{1, 9, 3}, {1, 9, 3}, {1, 9, 3}}},
      {"a third of 10.01 in cash", 3, 3.3367, 0, 0, {{0, "现金", 10.01, 0}}, {{1, 3.34, 0}, {2, 6.67, 0}}},
  };
  int64_t member = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddMember(++member, 100, 500);
    CheckoutReq r;
    r.warehouse_id = kWh;
    r.member_id = member;
    r.discount_amount = c.discount;
    r.points_used = c.points_used;
    r.lines = {CartLine{1, "P1", "tea", "", "", "", c.qty, c.price, 1}};
    r.payments = c.payments;
    auto sale = svc_->Checkout(1, r);
    ASSERT_TRUE(sale.ok()) << sale.error().Text();
    Book();
    double stored_taken = 0, cash_taken = 0;
    for (const auto& p : c.payments) {
      (p.method_name == kStored ? stored_taken : cash_taken) += core::roundTwo(p.amount - p.change_amount);
    }
    EXPECT_DOUBLE_EQ(CashOf(sale->txn_no), cash_taken);
    double cash = cash_taken;
    double stored = Member(member).stored_balance;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      auto refund = Refund(sale->txn_no, {RefundLine{1, s.qty, 0, 0}});
      ASSERT_TRUE(refund.ok()) << refund.error().Text();
      Book();
      const double paid = core::roundTwo(s.money - s.stored);
      // The line amounts stay what the sales reports read; the refund keeps what it did not pay back.
      EXPECT_DOUBLE_EQ(refund->total_amount, core::roundTwo(s.qty * c.price)) << "line amounts";
      EXPECT_DOUBLE_EQ(refund->discount_amount, core::roundTwo(refund->total_amount - s.money));
      EXPECT_DOUBLE_EQ(refund->paid_amount, paid);
      EXPECT_DOUBLE_EQ(Member(member).stored_balance, core::roundTwo(stored + s.stored));
      stored = Member(member).stored_balance;
      auto event = core::Json::parse(
          DB().Get<std::string>("SELECT event_data FROM event_outbox WHERE event_type='PosRefundCompleted' AND "
                                "event_data LIKE :no",
                                {{"no", "%" + refund->txn_no + "%"}})
              .value());
      EXPECT_DOUBLE_EQ(event["paid_amount"].get<double>(), paid);
      EXPECT_DOUBLE_EQ(event["stored_amount"].get<double>(), s.stored);
      EXPECT_DOUBLE_EQ(event["refund_amount"].get<double>(), refund->total_amount);
      cash = core::roundTwo(cash - paid);
      EXPECT_DOUBLE_EQ(CashOf(sale->txn_no), cash) << "the cash book";
      // The receipt prints what was given back, onto the card and out of the till.
      auto receipt =
          service::printer::ReceiptMaker(f_.repos).Generate(1, refund->txn_no, service::printer::ReceiptTemplate{}, 32);
      ASSERT_TRUE(receipt.ok());
      char money[32];
      std::snprintf(money, sizeof money, "¥%.2f", s.money);
      EXPECT_NE(receipt->find(money), std::string::npos) << *receipt;
      EXPECT_NE(receipt->find("退款支付:"), std::string::npos);
      EXPECT_EQ(receipt->find("退回储值:") != std::string::npos, s.stored > 0);
    }
    // Refunded in full: all the money taken is paid back, the card and the points are as before.
    const auto m = Member(member);
    EXPECT_DOUBLE_EQ(m.stored_balance, 100);
    EXPECT_EQ(m.points_balance, 500);
    EXPECT_NEAR(CashOf(sale->txn_no), 0, 1e-9);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
  // The day's settlement takes the cash book: every sale refunded in full, the day took in nothing.
  const std::string today = core::FormatLocal(f_.clock.Now(), "%Y-%m-%d");
  EXPECT_GT(Scalar("SELECT COUNT(*) FROM fin_cashflow WHERE tenant_id=1 AND flow_date=:d", {{"d", today}}), 10);
  auto day = service::finance::SettlementService(f_.repos, f_.clock).GenerateDailySettlement(1, today, DocFixture::kUser);
  ASSERT_TRUE(day.ok()) << day.error().Text();
  EXPECT_NEAR(day->total_income, 0, 1e-9);
}

// Random sales (cash, stored value, split; with and without a discount or redeemed points; members with
// and without a level) refunded in random pieces: no refund pays back more than its sale took, the last
// piece pays back exactly that, the card and the points are back where they were, and the cash book holds
// the cash taken less the cash paid out.
TEST_F(PosRefundTest, RandomSalesAndRefundsKeepEveryBalance) {
  service::member::CreateLevelReq level;
  level.level_name = "银卡";
  level.points_rate = 1.5;
  auto silver = service::member::Service(f_.repos).CreateLevel(1, level);
  ASSERT_TRUE(silver.ok());
  for (int64_t m = 801; m <= 806; ++m) AddMember(m, 100000, 100000, m % 2 ? silver->id : 0);

  std::mt19937_64 rng(20261217);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int kSales = 300;
  for (int n = 0; n < kSales; ++n) {
    SCOPED_TRACE(n);
    CheckoutReq r;
    r.warehouse_id = kWh;
    const int64_t member = pick(0, 6) == 0 ? 0 : 800 + pick(1, 6);
    r.member_id = member;
    const int kinds = static_cast<int>(pick(1, 3));
    double total = 0;
    for (int k = 1; k <= kinds; ++k) {
      const double qty = pick(0, 3) == 0 ? static_cast<double>(pick(1, 30)) / 10 : static_cast<double>(pick(1, 4));
      const double price = static_cast<double>(pick(1, 5000)) / 100;
      r.lines.push_back(CartLine{k, "P", "item", "", "", "", qty, price, 1});
      total = core::roundTwo(total + core::roundTwo(qty * price));
    }
    double due = total;
    if (pick(0, 2) == 0) {
      r.discount_amount = core::roundTwo(total * static_cast<double>(pick(1, 50)) / 100);
      due = core::roundTwo(total - r.discount_amount);
    } else if (member > 0 && pick(0, 2) == 0) {
      r.points_used = pick(1, static_cast<int64_t>(total * 100));
      due = std::max(0.0, core::roundTwo(total - static_cast<double>(r.points_used) / 100));
    }
    // How it is paid: cash (tendered rounded up to the next ten, change back), stored value, or both.
    const int64_t way = member > 0 ? pick(0, 2) : 0;
    const double from_card = way == 1 ? due : way == 2 ? core::roundTwo(due * static_cast<double>(pick(1, 99)) / 100) : 0;
    const double in_cash = core::roundTwo(due - from_card);
    if (from_card > 0) r.payments.push_back(PaymentLine{0, kStored, from_card, 0});
    if (in_cash > 0 || r.payments.empty()) {
      const double tendered = std::ceil(in_cash / 10) * 10;
      r.payments.push_back(PaymentLine{0, "现金", tendered, core::roundTwo(tendered - in_cash)});
    }
    const model::MbrMember before = member > 0 ? Member(member) : model::MbrMember{};
    auto sale = svc_->Checkout(1, r);
    ASSERT_TRUE(sale.ok()) << sale.error().Text();
    Book();
    const double cash_taken = in_cash;
    const double taken = sale->paid_amount;
    ASSERT_DOUBLE_EQ(taken, due);

    // Refund in random pieces; one sale in five is left part refunded.
    std::map<int64_t, double> left;
    for (const auto& l : r.lines) left[l.product_id] = l.qty;
    const bool whole = pick(0, 4) != 0;
    double given = 0, paid_out = 0;
    for (int round = 0; round < 8; ++round) {
      std::vector<RefundLine> lines;
      for (auto& [product, qty] : left) {
        if (qty <= 0 || pick(0, 1) == 0) continue;
        double q = round == 7 ? qty : std::min(qty, static_cast<double>(pick(1, 20)) / 10);
        q = core::RoundQty(q);
        lines.push_back(RefundLine{product, q, 0, 0});
        qty = core::RoundQty(qty - q);
      }
      if (round == 7 && whole) {
        for (auto& [product, qty] : left) {
          if (qty > 0) lines.push_back(RefundLine{product, qty, 0, 0});
          qty = 0;
        }
      }
      if (lines.empty()) continue;
      auto refund = Refund(sale->txn_no, lines);
      ASSERT_TRUE(refund.ok()) << refund.error().Text();
      given = core::roundTwo(given + refund->total_amount - refund->discount_amount);
      paid_out = core::roundTwo(paid_out + refund->paid_amount);
      ASSERT_LE(given, taken + 1e-9) << "never more than the sale took";
      ASSERT_GE(refund->paid_amount, -1e-9);
      ASSERT_LE(refund->paid_amount, core::roundTwo(refund->total_amount - refund->discount_amount) + 1e-9);
      if (!whole && round >= 3) break;
    }
    Book();
    EXPECT_NEAR(CashOf(sale->txn_no), core::roundTwo(cash_taken - paid_out), 1e-9) << "the cash book";
    const bool all = std::all_of(left.begin(), left.end(), [](const auto& e) { return e.second <= 0; });
    if (!all) continue;
    EXPECT_NEAR(given, taken, 1e-9) << "a full refund gives back what was taken";
    if (member > 0) {
      const auto after = Member(member);
      EXPECT_DOUBLE_EQ(after.stored_balance, before.stored_balance);
      EXPECT_EQ(after.points_balance, before.points_balance);
      EXPECT_NEAR(after.total_amount, before.total_amount, 1e-6);
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

// A member's refund reads its own sale and refunds through the indexes on their numbers: with 300,000
// points-log rows, 100,000 recharge-log rows (many of them the same member's) and 200,000 till lines of
// other sales of the same products, it costs what it costs in an empty shop.
TEST_F(PosRefundTest, ARefundCostsWhatItsOwnSaleHoldsWhateverTheShopsHistory) {
  const bool mysql = f_.tdb.driver() == "mysql";
  // One connection, so that MariaDB's session counters see every statement of the refund.
  auto one = f_.tdb.OpenAnother(1);
  auto repos = repo::NewRepos(f_.tdb.driver(), one).value();
  CheckoutService svc(CheckoutStores::From(repos), f_.clock);
  service::member::CreateLevelReq level;
  level.level_name = "金卡";
  level.points_rate = 2;
  auto gold = service::member::Service(f_.repos).CreateLevel(1, level);
  ASSERT_TRUE(gold.ok());
  AddMember(901, 1000, 5000, gold->id);

  // A member's sale of three products paid from the card, in cash and with points, refunded once, and
  // then the refund measured: a piece of each product.
  auto measured = [&]() -> int64_t {
    CheckoutReq r;
    r.warehouse_id = kWh;
    r.member_id = 901;
    r.points_used = 300;
    for (int64_t p = 1; p <= 3; ++p) r.lines.push_back(CartLine{p, "P", "item", "", "", "", 3, 10, 1});
    r.payments = {PaymentLine{0, kStored, 50, 0}, PaymentLine{0, "现金", 40, 3}};
    auto sale = svc.Checkout(1, r);
    EXPECT_TRUE(sale.ok()) << sale.error().Text();
    if (!sale.ok()) return -1;
    RefundReq back;
    back.ref_txn_no = sale->txn_no;
    back.warehouse_id = kWh;
    back.lines = {RefundLine{1, 1, 0, 0}, RefundLine{2, 1, 0, 0}};
    EXPECT_TRUE(svc.Refund(1, back).ok());
    back.lines = {RefundLine{1, 1, 0, 0}, RefundLine{2, 1, 0, 0}, RefundLine{3, 1, 0, 0}};
    testing::WorkCounter work(*one, mysql);
    work.Start();
    auto refund = svc.Refund(1, back);
    const int64_t n = work.Stop();
    EXPECT_TRUE(refund.ok()) << (refund.ok() ? "" : refund.error().Text());
    return n;
  };
  const int64_t empty = measured();
  ASSERT_GT(empty, 0);

  // The history, written in bulk.
  const std::string numbers = testing::Integers(6);
  const char* const history[] = {
      "INSERT INTO mbr_points_log (id, tenant_id, member_id, change_type, change_points, before_points, "
      "after_points, ref_no) SELECT 50000000+n, 1, 901 + (n % 2) * 1000, 'earn', 1, n, n+1, CAST(n AS CHAR) "
      "FROM %N WHERE n < 300000",
      "INSERT INTO mbr_recharge_log (id, tenant_id, member_id, change_type, change_amount, bonus_amount, "
      "before_balance, after_balance, ref_no) SELECT 51000000+n, 1, 901 + (n % 2) * 1000, 'refund', 1, 0, "
      "0, 1, CAST(n AS CHAR) FROM %N WHERE n < 100000",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, txn_type, total_qty, total_amount, paid_amount, "
      "member_id) SELECT 52000000+n, 1, CAST(n AS CHAR), 'sale', 4, 40, 40, 901 FROM %N WHERE n < 50000",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, txn_type, total_qty, total_amount, paid_amount, "
      "ref_txn_no) SELECT 53000000+n, 1, CAST(100000+n AS CHAR), 'refund', 1, 10, 10, CAST(n AS CHAR) "
      "FROM %N WHERE n < 20000",
      "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty, original_price, "
      "sell_price, amount, cost_price, discount_rate) SELECT 54000000+n, 1, CAST(n % 50000 AS CHAR), "
      "1 + n / 50000, 1 + (n % 3), 1, 10, 10, 10, 1, 1000 FROM %N WHERE n < 200000",
  };
  for (std::string sql : history) {
    sql.replace(sql.find("%N"), 2, numbers);
    auto st = DB().Exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  const int64_t busy = measured();
  EXPECT_LE(busy, 3 * empty) << "empty shop " << empty << ", busy shop " << busy;
  one->Close();
}

// Every balance the program takes, its backup restores: a recharge, a sale's points, a refund onto the
// card or a stock movement that would take a balance past what an import accepts is refused with 10001
// and writes nothing; the shop standing at those bounds is backed up and restored, as a backup and as a
// migration document, into tenants of its own.
TEST_F(PosRefundTest, BalancesStayWhereTheBackupRestoresThem) {
  service::member::Service members(f_.repos);
  AddMember(951, 0, 0);
  auto count = [&](const char* table) { return Scalar(std::string("SELECT COUNT(*) FROM ") + table); };
  struct Refusal {
    const char* name;
    std::function<core::Status()> write;
    const char* message;
  };
  auto recharge = [&](double amount) {
    service::member::RechargeReq r;
    r.amount = amount;
    return members.Recharge(1, 951, r, DocFixture::kUser);
  };
  auto sell = [&](int64_t product, double qty, double price, std::vector<PaymentLine> pay,
                  int64_t member = 951) -> core::Result<model::PosTransaction> {
    CheckoutReq r;
    r.warehouse_id = kWh;
    r.member_id = member;
    r.lines = {CartLine{product, "P", "item", "", "", "", qty, price, 0}};
    r.payments = std::move(pay);
    return svc_->Checkout(1, r);
  };
  // The hand figures of two recharges of 999,999,999,999: the first is taken, the second refused.
  ASSERT_TRUE(recharge(999999999999).ok());
  // A sale of as much as a request may carry earns as many points and spends as much.
  ASSERT_TRUE(sell(1, 1, 999999999999, {{0, "现金", 999999999999, 0}}).ok());
  auto paid_by_card = sell(2, 1, 10, {{0, kStored, 10, 0}});
  ASSERT_FALSE(paid_by_card.ok()) << "its points would pass the bound";
  EXPECT_EQ(paid_by_card.error().message(), "会员积分超出允许范围");
  // Stock taken as far down and brought as far up as a row can go.
  ASSERT_TRUE(sell(3, 999999999999, 0, {{0, "现金", 0, 0}}, 0).ok());
  f_.Posted("KI", DocFixture::kWh2, {{3, 999999999999, 0}});
  const std::string stock_in = f_.Create("KI", DocFixture::kWh2, {{3, 1, 0}});

  const Refusal refusals[] = {
      {"a recharge past the stored-value bound", [&] { return recharge(999999999999); }, "会员储值余额超出允许范围"},
      {"a recharge of a cent past it", [&] { return recharge(1); }, "会员储值余额超出允许范围"},
      {"a sale earning points past the bound", [&] { return Status(sell(1, 1, 1, {{0, "现金", 1, 0}})); },
       "会员积分超出允许范围"},
      {"a till sale taking stock past the bound", [&] { return Status(sell(3, 1, 0, {{0, "现金", 0, 0}}, 0)); },
       "库存数量超出允许范围"},
      {"a stock-in audited past the bound",
       [&] { return f_.engine->AuditDocument(1, stock_in, DocFixture::kUser); },
       "库存数量超出允许范围"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto member = Member(951);
    const double stock = Scalar("SELECT COALESCE(SUM(qty),0) FROM inv_stock WHERE tenant_id=1");
    const double txns = count("pos_transaction"), logs = count("mbr_recharge_log") + count("mbr_points_log"),
                 outbox = count("event_outbox"), moves = count("inv_stock_log");
    const core::Status st = c.write();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), 10001);
    EXPECT_EQ(st.error().message(), c.message);
    const auto after = Member(951);
    EXPECT_EQ(after.stored_balance, member.stored_balance);
    EXPECT_EQ(after.points_balance, member.points_balance);
    EXPECT_EQ(Scalar("SELECT COALESCE(SUM(qty),0) FROM inv_stock WHERE tenant_id=1"), stock);
    EXPECT_EQ(count("pos_transaction"), txns);
    EXPECT_EQ(count("mbr_recharge_log") + count("mbr_points_log"), logs);
    EXPECT_EQ(count("event_outbox"), outbox);
    EXPECT_EQ(count("inv_stock_log"), moves);
  }
  const auto at_bounds = Member(951);
  EXPECT_DOUBLE_EQ(at_bounds.stored_balance, 999999999999);
  EXPECT_EQ(at_bounds.points_balance, 999999999999);

  // A refund onto a card at the bound: a second member paid 10 from the card, then recharged back up.
  AddMember(952, 10, 0);
  auto sale = sell(2, 1, 10, {{0, kStored, 10, 0}}, 952);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  service::member::RechargeReq top;
  top.amount = 999999999999 - 0.01;
  ASSERT_TRUE(members.Recharge(1, 952, top, DocFixture::kUser).ok());
  auto refused = Refund(sale->txn_no, {RefundLine{2, 1, 0, 0}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 10001);
  EXPECT_EQ(refused.error().message(), "会员储值余额超出允许范围");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction WHERE txn_type='refund'"), 0);

  // The shop at its bounds restores: its backup and its migration document, each into a tenant of its own.
  Book();
  struct Form {
    int64_t tenant;
    service::migration::WriteOptions options;
  };
  for (const Form& form : {Form{8, {}}, Form{9, {.indent = true, .escape_html = true}}}) {
    SCOPED_TRACE(form.tenant);
    const std::string text = testing::ExportedText(f_.tdb.db(), 1, form.options);
    auto doc = service::migration::SpooledDocument::ReadText(text, service::migration::SpooledDocument::Shape::kDocument,
                                                             std::filesystem::temp_directory_path());
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    auto report = service::migration::ImportService(f_.tdb.db()).Import(form.tenant, **doc);
    ASSERT_TRUE(report.ok()) << report.error().Text();
    EXPECT_DOUBLE_EQ(Scalar("SELECT stored_balance FROM mbr_member WHERE tenant_id=:t AND mobile=:m",
                            {{"t", form.tenant}, {"m", at_bounds.mobile}}),
                     999999999999);
    EXPECT_DOUBLE_EQ(Scalar("SELECT points_balance FROM mbr_member WHERE tenant_id=:t AND mobile=:m",
                            {{"t", form.tenant}, {"m", at_bounds.mobile}}),
                     999999999999);
    EXPECT_DOUBLE_EQ(Scalar("SELECT COALESCE(SUM(qty),0) FROM inv_stock WHERE tenant_id=:t", {{"t", form.tenant}}),
                     Scalar("SELECT COALESCE(SUM(qty),0) FROM inv_stock WHERE tenant_id=1"));
  }
}

}  // namespace
}  // namespace norla
