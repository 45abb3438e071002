// What goods cost as they move: documents, the till, transfers and counts take goods out at the
// warehouse's moving average and record that cost; reversals put back what their movement recorded; a
// stock row's value is what its ledger moved, its quantity at its average while it holds goods; the
// profit report counts the recorded cost.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/numbers.h"
#include "doc_fixture.h"
#include "model/pos.h"
#include "service/inventory/stocktake.h"
#include "service/pos/checkout.h"
#include "service/report/services.h"

namespace norla::testing {
namespace {

using service::pos::CartLine;
using service::pos::CheckoutReq;
using service::pos::CheckoutService;
using service::pos::CheckoutStores;
using service::pos::PaymentLine;
using service::pos::RefundLine;
using service::pos::RefundReq;

constexpr int64_t kApple = 11;
constexpr double kCardCost = 5;  // what the product card says the apple costs

class StockCostTest : public ::testing::Test, public DocFixture {
 protected:
  StockCostTest()
      : till(CheckoutStores::From(repos), clock),
        counts(repos.inv_count_header, repos.inv_count_line, repos.db, docs, engine, clock),
        sales(repos.db) {
    AddCardProduct(kApple, kCardCost);
  }

  void AddCardProduct(int64_t id, double cost) {
    auto r = DB().Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, cost_price, sync_version) "
        "VALUES (:id, 1, :code, :name, :cost, 0)",
        {{"id", id},
         {"code", "P" + std::to_string(id)},
         {"name", "apple " + std::to_string(id)},
         {"cost", cost}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // A document line as the pages send it: the card's cost, whatever the goods cost.
  std::string Doc(const std::string& type, int64_t wh, double qty, double price, int64_t target = 0,
                  int64_t product = kApple) {
    return Posted(type, wh, {{product, qty, kCardCost, price}}, target);
  }

  // A till sale of one line, sent with the card's cost.
  std::string Sell(int64_t wh, double qty, double price = 10, int64_t product = kApple) {
    CheckoutReq r;
    r.warehouse_id = wh;
    r.cashier_id = kUser;
    r.lines = {CartLine{product, "P", "apple", "", "", "", qty, price, kCardCost}};
    r.payments = {PaymentLine{0, "现金", qty * price, 0}};
    auto sale = till.Checkout(kTenant, r);
    EXPECT_TRUE(sale.ok()) << (sale.ok() ? "" : sale.error().Text());
    return sale.ok() ? sale->txn_no : std::string();
  }

  std::string Refund(const std::string& sale, int64_t wh, double qty, int64_t product = kApple) {
    RefundReq r;
    r.ref_txn_no = sale;
    r.warehouse_id = wh;
    r.cashier_id = kUser;
    r.lines = {RefundLine{product, qty, 0, kCardCost}};
    auto refund = till.Refund(kTenant, r);
    EXPECT_TRUE(refund.ok()) << (refund.ok() ? "" : refund.error().Text());
    return refund.ok() ? refund->txn_no : std::string();
  }

  // Counts the warehouse's apples at `counted` and finalizes: the difference is posted and audited.
  std::string Count(int64_t wh, double counted) {
    service::inventory::CreateCountReq req;
    req.warehouse_id = wh;
    auto sheet = counts.Create(kTenant, kUser, "counter", req);
    EXPECT_TRUE(sheet.ok());
    if (!sheet.ok()) return {};
    auto detail = counts.GetDetail(kTenant, sheet->id);
    EXPECT_TRUE(detail.ok());
    service::inventory::BatchUpdateReq update;
    for (const auto& l : detail->lines) {
      if (l.product_id == kApple) update.lines.push_back({l.id, counted});
    }
    EXPECT_TRUE(counts.BatchUpdateLines(kTenant, sheet->id, update).ok());
    auto done = counts.Finalize(kTenant, sheet->id);
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().Text());
    if (!done.ok()) return {};
    return done->shortage_doc_no.empty() ? done->overage_doc_no : done->shortage_doc_no;
  }

  void Ok(const core::Status& st) { ASSERT_TRUE(st.ok()) << st.error().Text(); }

  void ClearStock() {
    ASSERT_TRUE(DB().Exec("DELETE FROM inv_stock WHERE tenant_id=1").ok());
    ASSERT_TRUE(DB().Exec("DELETE FROM inv_stock_log WHERE tenant_id=1").ok());
  }

  // Every stock row of the tenant: its value is what its ledger rows moved, and while it holds goods it
  // is worth its quantity at its average.
  void ExpectRowsAddUp() {
    auto rows = DB().Select<model::InvStock>("SELECT * FROM inv_stock WHERE tenant_id=1 ORDER BY id");
    ASSERT_TRUE(rows.ok());
    for (const auto& s : *rows) {
      SCOPED_TRACE("warehouse " + std::to_string(s.warehouse_id) + " product " +
                   std::to_string(s.product_id));
      if (core::QtyUnits(s.qty) > 0) {
        EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(s.qty * s.avg_cost))
            << s.qty << " x " << s.avg_cost;
      }
      auto logs = DB().Select<model::InvStockLog>(
          "SELECT * FROM inv_stock_log WHERE tenant_id=1 AND warehouse_id=:w AND product_id=:p",
          {{"w", s.warehouse_id}, {"p", s.product_id}});
      ASSERT_TRUE(logs.ok());
      double moved = 0, qty = 0;
      for (const auto& l : *logs) {
        moved = core::roundTwo(moved + l.amount);
        qty = core::RoundQty(qty + l.direction * l.qty);
      }
      EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(moved));
      EXPECT_EQ(core::QtyUnits(s.qty), core::QtyUnits(qty));
    }
  }

  // The cost each ledger row of a document or till transaction recorded, in order.
  std::vector<double> LoggedCosts(const std::string& no) {
    std::vector<double> out;
    for (const auto& l : Logs(no)) out.push_back(l.cost_price);
    return out;
  }
  double DocLineCost(const std::string& no) {
    return DB()
        .Get<double>("SELECT cost_price FROM biz_doc_line WHERE tenant_id=1 AND doc_no=:no", {{"no", no}})
        .value();
  }
  double TillLineCost(const std::string& no) {
    return DB()
        .Get<double>("SELECT cost_price FROM pos_transaction_line WHERE tenant_id=1 AND txn_no=:no",
                     {{"no", no}})
        .value();
  }

  // The profit analysis's cost and profit of the apples (0, 0 when none was delivered).
  std::pair<double, double> ReportedCostAndProfit() {
    auto r = sales.SalesProfitAnalysis(kTenant, "", "");
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->rows.empty()) return {0, 0};
    EXPECT_EQ(r->rows.size(), 1u);
    return {service::report::AsDouble(r->rows[0][4]), service::report::AsDouble(r->rows[0][5])};
  }

  CheckoutService till;
  service::inventory::StocktakeService counts;
  service::report::SalesReportService sales;
};

void ExpectStock(DocFixture& f, int64_t wh, double qty, double value) {
  auto s = f.Stock(wh, kApple);
  EXPECT_EQ(core::QtyUnits(s.qty), core::QtyUnits(qty)) << "warehouse " << wh << ": " << s.qty;
  EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(value)) << "warehouse " << wh << ": " << s.cost_amount;
}

// A day of apples bought at 4.00 and 7.00 under a card cost of 5.00, then every movement undone in turn.
// Taking the purchase at 7.00 back out of the 10 apples held at 5.50 leaves the 5 that stay at 5.50 (a
// settling row of 7.50); voiding the first purchase then empties the row, and the row left at zero is
// worth nothing.
TEST_F(StockCostTest, ADayOfMovementsAndTheirReversalsKeepValueAtTheAverage) {
  const int64_t w1 = kWh1, w2 = kWh2;
  std::string cr1, sc1, t1, cr2, kt, ko, t2, sc2, r1, r2;
  auto void_doc = [&](const std::string& no) { Ok(engine->VoidDocument(kTenant, no, "", kUser)); };
  auto unaudit = [&](const std::string& no) { Ok(engine->UnauditDocument(kTenant, no, kUser)); };
  auto audit = [&](const std::string& no) { Ok(engine->AuditDocument(kTenant, no, kUser)); };

  // What left is recorded on each movement and line, whatever the line was sent with; the profit report
  // counts it: 3 delivered at 4.00 and 3 at 5.50, for 27.00 and 30.00.
  auto all_out = [&] {
    EXPECT_EQ(LoggedCosts(sc1), std::vector<double>({4}));
    EXPECT_EQ(DocLineCost(sc1), 4);
    EXPECT_EQ(LoggedCosts(t1), std::vector<double>({4}));
    EXPECT_EQ(TillLineCost(t1), 4);
    EXPECT_EQ(LoggedCosts(kt), std::vector<double>({5.5, 5.5}));  // out of one warehouse, into the other
    EXPECT_EQ(DocLineCost(kt), 5.5);
    EXPECT_EQ(LoggedCosts(ko), std::vector<double>({5.5}));
    EXPECT_EQ(DocLineCost(ko), 5.5);
    EXPECT_EQ(TillLineCost(t2), 5.5);
    EXPECT_EQ(DocLineCost(sc2), 5.5);
    EXPECT_EQ(DocLineCost(cr1), 4);  // bought at the price paid
    auto [cost, profit] = ReportedCostAndProfit();
    EXPECT_EQ(core::Cents(cost), 2850);
    EXPECT_EQ(core::Cents(profit), 2850);
  };
  auto line_reported = [&] {  // devices that keep the documents learn the recorded cost
    const int64_t line =
        DB().Get<int64_t>("SELECT id FROM biz_doc_line WHERE doc_no=:no", {{"no", sc1}}).value();
    int updates = 0;
    for (const auto& c : tracker->Take()) {
      if (c.table == "biz_doc_line" && c.id == line && c.op == "UPDATE" && c.has_row) ++updates;
    }
    EXPECT_EQ(updates, 1);
  };
  auto last_delivery_voided = [&] {
    EXPECT_EQ(LoggedCosts(sc2), std::vector<double>({5.5, 5.5}));
    auto [cost, profit] = ReportedCostAndProfit();
    EXPECT_EQ(core::Cents(cost), 1200);
    EXPECT_EQ(core::Cents(profit), 1500);
  };
  auto refunded = [&] {  // at what their sales recorded
    EXPECT_EQ(LoggedCosts(r1), std::vector<double>({4}));
    EXPECT_EQ(TillLineCost(r1), 4);
    EXPECT_EQ(TillLineCost(r2), 5.5);
  };
  auto audited_again = [&] {
    EXPECT_EQ(LoggedCosts(sc1), std::vector<double>({4.75}));  // only the rows of the latest audit
    EXPECT_EQ(DocLineCost(sc1), 4.75);
  };
  auto settled = [&] {
    auto logs = Logs(cr2);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[2].biz_type, "SETTLE-UNAUDIT");  // the unaudit's own
    EXPECT_EQ(core::Cents(logs[2].amount), 750);
  };

  struct Step {
    const char* name;
    std::function<void()> act;
    double qty1, value1, qty2, value2;
    std::function<void()> check = nullptr;
  } steps[] = {
      {"purchase 10 at 4.00", [&] { cr1 = Doc("CR", w1, 10, 4); }, 10, 40, 0, 0},
      {"delivery of 3", [&] { sc1 = Doc("SC", w1, 3, 9); }, 7, 28, 0, 0, line_reported},
      {"till sale of 2", [&] { t1 = Sell(w1, 2); }, 5, 20, 0, 0},
      {"purchase 5 at 7.00", [&] { cr2 = Doc("CR", w1, 5, 7); }, 10, 55, 0, 0},
      {"transfer of 4", [&] { kt = Doc("KT", w1, 4, 0, w2); }, 6, 33, 4, 22},
      {"count finds 5 of 6", [&] { ko = Count(w1, 5); }, 5, 27.5, 4, 22},
      {"till sale of 1 from the second", [&] { t2 = Sell(w2, 1); }, 5, 27.5, 3, 16.5},
      {"delivery of the last 3", [&] { sc2 = Doc("SC", w2, 3, 10); }, 5, 27.5, 0, 0, all_out},
      {"void of that delivery", [&] { void_doc(sc2); }, 5, 27.5, 3, 16.5, last_delivery_voided},
      {"refund of the second till sale", [&] { r2 = Refund(t2, w2, 1); }, 5, 27.5, 4, 22},
      {"unaudit of the count's loss", [&] { unaudit(ko); }, 6, 33, 4, 22},
      {"void of the transfer", [&] { void_doc(kt); }, 10, 55, 0, 0},
      {"unaudit of the second purchase", [&] { unaudit(cr2); }, 5, 27.5, 0, 0, settled},
      {"refund of the first till sale", [&] { r1 = Refund(t1, w1, 2); }, 7, 35.5, 0, 0, refunded},
      {"unaudit of the first delivery", [&] { unaudit(sc1); }, 10, 47.5, 0, 0},
      {"the first delivery audited again", [&] { audit(sc1); }, 7, 33.25, 0, 0, audited_again},
      {"void of the first delivery", [&] { void_doc(sc1); }, 10, 47.5, 0, 0},
      {"void of the first purchase", [&] { void_doc(cr1); }, 0, 0, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    if (::testing::Test::HasFatalFailure()) return;
    ExpectStock(*this, w1, s.qty1, s.value1);
    ExpectStock(*this, w2, s.qty2, s.value2);
    ExpectRowsAddUp();
    if (s.check) s.check();
  }
  EXPECT_EQ(Stock(w1, kApple).avg_cost, 4.75);  // the last average stays with the empty row
}

// Units whose cost does not divide: each leaves at the average to the cent, the last takes what is
// left, and what comes back returns exactly what left.
TEST_F(StockCostTest, CentsAreNeitherLostNorMadeWhenCostsDoNotDivide) {
  std::string cr = Posted("CR", kWh1, {{kApple, 1, kCardCost, 3.34}, {kApple, 2, kCardCost, 3.33}});
  ExpectStock(*this, kWh1, 3, 10);

  // One by one through the till: 3.33, then the average of what is left, then the rest.
  std::vector<std::string> sold;
  double costs = 0;
  for (int i = 0; i < 3; ++i) {
    sold.push_back(Sell(kWh1, 1));
    costs = core::roundTwo(costs + TillLineCost(sold.back()));
    ExpectRowsAddUp();
  }
  EXPECT_EQ(core::Cents(TillLineCost(sold[0])), 333);
  EXPECT_EQ(core::Cents(costs), 1000);
  ExpectStock(*this, kWh1, 0, 0);
  for (const auto& s : sold) Refund(s, kWh1, 1);
  ExpectStock(*this, kWh1, 3, 10);

  // All three in one sale, refunded piece by piece: together the refunds put back the 10.00.
  std::string all = Sell(kWh1, 3);
  EXPECT_EQ(core::Cents(TillLineCost(all) * 3), 1000);
  ExpectStock(*this, kWh1, 0, 0);
  for (int i = 0; i < 3; ++i) {
    Refund(all, kWh1, 1);
    ExpectRowsAddUp();
  }
  ExpectStock(*this, kWh1, 3, 10);

  // Delivered in three documents, then voided: the same.
  std::vector<std::string> docs_out;
  for (int i = 0; i < 3; ++i) docs_out.push_back(Doc("SC", kWh1, 1, 9));
  ExpectStock(*this, kWh1, 0, 0);
  for (const auto& d : docs_out) Ok(engine->VoidDocument(kTenant, d, "", kUser));
  ExpectStock(*this, kWh1, 3, 10);
  ExpectRowsAddUp();
  Ok(engine->VoidDocument(kTenant, cr, "", kUser));
  ExpectStock(*this, kWh1, 0, 0);
}

// Where the warehouse holds no goods: outbound goods leave at its last average, else at the card's
// cost; goods that arrive where none were held are worth what they were bought at, the difference settled.
TEST_F(StockCostTest, MovementsWithoutStockTakeTheLastAverageElseTheCardCost) {
  struct Move {
    const char* type;  // a document type, or "POS" for a till sale
    double qty;
    double price;
  };
  struct Case {
    const char* name;
    bool leftover;  // an empty row that an earlier rule left holding 3.00 of value
    std::vector<Move> moves;
    double qty, value, avg;
    double last_cost;  // recorded by the last movement
    double settled;    // the settling row the last movement wrote (0: none)
  } cases[] = {
      {"never stocked: the card's cost", false, {{"SC", 2, 9}}, -2, -10, 5, 5, 0},
      {"never stocked, at the till", false, {{"POS", 2, 9}}, -2, -10, 5, 5, 0},
      {"sold out, then past zero", false, {{"CR", 2, 3}, {"SC", 2, 9}, {"SC", 1, 9}}, -1, -3, 3, 3, 0},
      {"past zero in one line", false, {{"CR", 2, 3}, {"POS", 3, 9}}, -1, -3, 3, 3, 0},
      {"a purchase that covers the shortfall", false, {{"SC", 2, 9}, {"CR", 4, 6}}, 2, 12, 6, 6, -2},
      {"a purchase short of the shortfall", false, {{"SC", 5, 9}, {"CR", 2, 8}}, -3, -9, 5, 8, 0},
      {"a purchase that just covers it", false, {{"SC", 2, 9}, {"CR", 2, 6}}, 0, 0, 5, 6, -2},
      {"a sales return comes in at the average", false, {{"CR", 10, 4}, {"ST", 2, 9}}, 12, 48, 4, 4, 0},
      {"a purchase return at the average", false, {{"CR", 2, 3}, {"CR", 2, 5}, {"CT", 1, 3}}, 3, 12, 4, 4, 0},
      {"an older rule's remainder is carried, not re-based", true, {{"SC", 1, 9}}, -1, -2, 5, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStock();
    if (c.leftover) {
      ASSERT_TRUE(
          DB().Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                    "avg_cost) VALUES (900, 1, 101, :p, 0, 3, 0)",
                    {{"p", kApple}})
              .ok());
    }
    std::string last;
    for (const auto& m : c.moves) {
      last = std::string(m.type) == "POS" ? Sell(kWh1, m.qty, m.price) : Doc(m.type, kWh1, m.qty, m.price);
    }
    auto s = Stock(kWh1, kApple);
    EXPECT_EQ(core::QtyUnits(s.qty), core::QtyUnits(c.qty));
    EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(c.value));
    EXPECT_DOUBLE_EQ(s.avg_cost, c.avg);
    auto logs = Logs(last);
    ASSERT_EQ(logs.size(), c.settled != 0 ? 2u : 1u);
    EXPECT_DOUBLE_EQ(logs[0].cost_price, c.last_cost);
    if (c.settled != 0) {
      EXPECT_EQ(logs[1].biz_type, "SETTLE");
      EXPECT_EQ(core::Cents(logs[1].amount), core::Cents(c.settled));
      EXPECT_EQ(logs[1].qty, 0);
    }
    if (!c.leftover) ExpectRowsAddUp();
  }
}

// Tills and deliveries taking the same goods at once (on MariaDB each on a connection of its own, as
// several servers would): every movement finds the value the one before it left, so none is lost.
TEST_F(StockCostTest, ParallelSalesAndDeliveriesEachTakeTheirOwnCost) {
  Doc("CR", kWh1, 60, 4.1);
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          Sell(kWh1, 1);
        } else {
          Doc("SC", kWh1, 1, 9);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ExpectStock(*this, kWh1, 40, 164);
  ExpectRowsAddUp();
  auto lines =
      DB().Get<double>("SELECT COALESCE(SUM(cost_price*qty),0) FROM pos_transaction_line WHERE tenant_id=1");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(core::Cents(*lines), 10 * 410);
}

}  // namespace
}  // namespace norla::testing
