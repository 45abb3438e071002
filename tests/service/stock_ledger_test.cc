// A stock row's value is the sum of what its ledger rows moved: through every movement, every reversal,
// at zero and past it, in a database brought up from the version before, and over a long random walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "db/migrate.h"
#include "doc_fixture.h"
#include "model/pos.h"
#include "service/inventory/stock_value.h"
#include "service/inventory/stocktake.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/pos/checkout.h"
#include "support/exported_text.h"
#include "support/integers.h"
#include "support/work_counter.h"

namespace norla::testing {
namespace {

using service::pos::CartLine;
using service::pos::CheckoutReq;
using service::pos::CheckoutService;
using service::pos::CheckoutStores;
using service::pos::PaymentLine;
using service::pos::RefundLine;
using service::pos::RefundReq;

constexpr int64_t kWh3 = 103;
constexpr int64_t kBread = 21;  // card cost 5
constexpr int64_t kSalt = 22;   // no card cost

class StockLedgerTest : public ::testing::Test, public DocFixture {
 protected:
  StockLedgerTest()
      : till(CheckoutStores::From(repos), clock),
        counts(repos.inv_count_header, repos.inv_count_line, repos.db, docs, engine, clock) {
    Exec(
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (103, 1, 'W103', "
        "'三号仓')");
    Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, cost_price, sync_version) VALUES "
        "(21, 1, 'P21', 'bread', 5, 0), (22, 1, 'P22', 'salt', 0, 0)");
  }

  void Exec(const std::string& sql) {
    auto r = DB().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  std::string Doc(const std::string& type, int64_t wh, std::vector<Line> lines, int64_t target = 0) {
    for (auto& l : lines) l.price = l.cost_price;
    return Posted(type, wh, lines, target);
  }

  std::string Sell(int64_t wh, int64_t product, double qty) {
    CheckoutReq r;
    r.warehouse_id = wh;
    r.cashier_id = kUser;
    r.lines = {CartLine{product, "P", "goods", "", "", "", qty, 10, 0}};
    r.payments = {PaymentLine{0, "现金", qty * 10, 0}};
    auto sale = till.Checkout(kTenant, r);
    EXPECT_TRUE(sale.ok()) << (sale.ok() ? "" : sale.error().Text());
    return sale.ok() ? sale->txn_no : std::string();
  }

  std::string Refund(const std::string& sale, int64_t wh, int64_t product, double qty) {
    RefundReq r;
    r.ref_txn_no = sale;
    r.warehouse_id = wh;
    r.cashier_id = kUser;
    r.lines = {RefundLine{product, qty, 0, 0}};
    auto refund = till.Refund(kTenant, r);
    EXPECT_TRUE(refund.ok()) << (refund.ok() ? "" : refund.error().Text());
    return refund.ok() ? refund->txn_no : std::string();
  }

  void Ok(const core::Status& st) { ASSERT_TRUE(st.ok()) << st.error().Text(); }

  // Sells `qty` at the till: the unit cost its one ledger row recorded.
  double SoldAt(int64_t wh, int64_t product, double qty) {
    const auto logs = Logs(Sell(wh, product, qty));
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? -1 : logs[0].cost_price;
  }

  // The settling amounts written under a document or till number, in order.
  std::vector<int64_t> SettledCents(const std::string& no) {
    std::vector<int64_t> out;
    for (const auto& l : Logs(no)) {
      if (l.biz_type == service::inventory::kSettleType) out.push_back(core::Cents(l.amount));
    }
    return out;
  }

  void ExpectStock(int64_t wh, int64_t product, double qty, double value) {
    auto s = Stock(wh, product);
    EXPECT_EQ(core::QtyUnits(s.qty), core::QtyUnits(qty)) << "warehouse " << wh << ": " << s.qty;
    EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(value)) << "warehouse " << wh << ": " << s.cost_amount;
  }

  int64_t TotalCents() {
    return core::Cents(
        DB().Get<double>("SELECT COALESCE(SUM(cost_amount),0) FROM inv_stock WHERE tenant_id=1").value());
  }

  // Every stock row's value and quantity are what its ledger rows moved, to the cent.
  void ExpectLedgerAddsUp(int64_t tenant = kTenant) {
    auto rows = DB().Select<model::InvStock>("SELECT * FROM inv_stock WHERE tenant_id=:t ORDER BY id",
                                             {{"t", tenant}});
    ASSERT_TRUE(rows.ok());
    auto logs = DB().Select<model::InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=:t ORDER BY id",
                                                {{"t", tenant}});
    ASSERT_TRUE(logs.ok());
    for (const auto& s : *rows) {
      double moved = 0, qty = 0;
      for (const auto& l : *logs) {
        if (l.warehouse_id != s.warehouse_id || l.product_id != s.product_id) continue;
        moved = core::roundTwo(moved + l.amount);
        qty = core::RoundQty(qty + l.direction * l.qty);
      }
      EXPECT_EQ(core::Cents(s.cost_amount), core::Cents(moved))
          << "warehouse " << s.warehouse_id << " product " << s.product_id;
      EXPECT_EQ(core::QtyUnits(s.qty), core::QtyUnits(qty))
          << "warehouse " << s.warehouse_id << " product " << s.product_id;
    }
  }

  // A figure worked out by hand: each runs from an empty shop, and every row adds up to its ledger after it.
  struct Figure {
    const char* name;
    std::function<void()> run;
  };
  void FromEmptyShops(const std::vector<Figure>& figures) {
    for (const auto& f : figures) {
      SCOPED_TRACE(f.name);
      EmptyShop();
      f.run();
      ExpectLedgerAddsUp();
    }
  }
  void EmptyShop() {
    Exec("DELETE FROM inv_stock WHERE tenant_id=1");
    Exec("DELETE FROM inv_stock_log WHERE tenant_id=1");
  }

  // Every stock row of the tenant as (quantity in units, value in cents), by (warehouse, product).
  using Rows = std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>>;
  Rows Snapshot() {
    Rows out;
    auto rows = DB().Select<model::InvStock>("SELECT * FROM inv_stock WHERE tenant_id=1");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      out[{r.warehouse_id, r.product_id}] = {core::QtyUnits(r.qty), core::Cents(r.cost_amount)};
    }
    return out;
  }
  // The rows of `want` as they are now (a row not there stands at 0 worth 0.00).
  void ExpectRows(const Rows& want) {
    const Rows now = Snapshot();
    for (const auto& [key, figures] : want) {
      auto found = now.find(key);
      const std::pair<int64_t, int64_t> at =
          found == now.end() ? std::pair<int64_t, int64_t>{0, 0} : found->second;
      EXPECT_EQ(at, figures) << "warehouse " << key.first << " product " << key.second << " (units, cents)";
    }
  }

  // The ledger rows a reversal wrote under `no` that settle value alone.
  int64_t ReversalSettlingRows(const std::string& no) {
    int64_t n = 0;
    for (const auto& l : Logs(no)) {
      if (l.biz_type.starts_with(service::inventory::kSettleType) &&
          l.biz_type.size() > service::inventory::kSettleType.size())
        ++n;
    }
    return n;
  }

  CheckoutService till;
  service::inventory::StocktakeService counts;
};

// The figures worked out by hand, each from an empty shop.
TEST_F(StockLedgerTest, HandFigures) {
  FromEmptyShops({
      {"a receipt unaudited below zero, then audited again",
       [&] {
         Doc("CR", kWh1, {{kBread, 10, 6}});
         const std::string second = Doc("CR", kWh1, {{kBread, 10, 7}});
         Sell(kWh1, kBread, 12);
         ExpectStock(kWh1, kBread, 8, 52);
         Ok(engine->UnauditDocument(kTenant, second, kUser));
         ExpectStock(kWh1, kBread, -2, -18);
         Ok(engine->AuditDocument(kTenant, second, kUser));
         ExpectStock(kWh1, kBread, 8, 52);  // where its one audit left it, the sale at what it recorded
         EXPECT_TRUE(SettledCents(second).empty());
       }},
      {"a void takes out what the receipt brought",
       [&] {
         Doc("CR", kWh1, {{kBread, 10, 10}});
         const std::string second = Doc("CR", kWh1, {{kBread, 10, 20}});
         Doc("SC", kWh1, {{kBread, 15, 0}});
         Ok(engine->VoidDocument(kTenant, second, "", kUser));
         ExpectStock(kWh1, kBread, -5, -125);
       }},
      {"a transfer into a warehouse below zero, then unaudited and audited again",
       [&] {
         Doc("CR", kWh2, {{kBread, 5, 20}});
         Doc("SC", kWh2, {{kBread, 10, 0}});
         Doc("CR", kWh1, {{kBread, 3, 10}});
         const int64_t total = TotalCents();
         const std::string kt = Doc("KT", kWh1, {{kBread, 3, 0}}, kWh2);
         ExpectStock(kWh2, kBread, -2, -70);
         ExpectStock(kWh1, kBread, 0, 0);
         EXPECT_EQ(TotalCents(), total);
         Ok(engine->UnauditDocument(kTenant, kt, kUser));
         Ok(engine->AuditDocument(kTenant, kt, kUser));
         ExpectStock(kWh2, kBread, -2, -70);
         EXPECT_EQ(TotalCents(), total);
       }},
      {"goods without a card cost sold short, then bought",
       [&] {
         Doc("SC", kWh1, {{kSalt, 2, 0}});
         const std::string cr = Doc("CR", kWh1, {{kSalt, 5, 3.33}});
         ExpectStock(kWh1, kSalt, 3, 9.99);
         EXPECT_EQ(SettledCents(cr), std::vector<int64_t>({-666}));
       }},
      {"bought, sold short at the till, bought cheaper",
       [&] {
         Doc("CR", kWh1, {{kBread, 1, 10}});
         Sell(kWh1, kBread, 3);
         ExpectStock(kWh1, kBread, -2, -20);
         const std::string cr = Doc("CR", kWh1, {{kBread, 5, 2}});
         ExpectStock(kWh1, kBread, 3, 6);
         EXPECT_EQ(SettledCents(cr), std::vector<int64_t>({1600}));
         EXPECT_EQ(SoldAt(kWh1, kBread, 1), 2);
         // Its unaudit takes back the purchase and its settling row: the row is as before it.
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kBread, -3, -22);
       }},
      {"a receipt's negative line leaves at the average",
       [&] {
         Doc("CR", kWh1, {{kBread, 10, 10}});
         const std::string back = Doc("CR", kWh1, {{kBread, -9, 20}});
         ExpectStock(kWh1, kBread, 1, 10);
         EXPECT_EQ(Logs(back)[0].amount, -90);
       }},
  });
}

// A document audited again after its unaudit, with movements between, ends where one audit of it as it
// now stands would have, the movements between at what they recorded; where that would leave the goods
// outside the costs they came in at, at the nearest of them. Each from an empty shop.
TEST_F(StockLedgerTest, ADocumentAuditedAgainEndsWhereOneAuditWould) {
  // A receipt of 20 at 2.50 beside 30 at 2.00, `sold` of the 50 sold at the till, the receipt unaudited,
  // edited to `cost` and audited again.
  auto receipt_edited = [&](double sold, double cost) {
    Doc("CR", kWh1, {{kBread, 30, 2}});
    const std::string r = Doc("CR", kWh1, {{kBread, 20, 2.5}});
    Sell(kWh1, kBread, sold);
    Ok(engine->UnauditDocument(kTenant, r, kUser));
    auto edit = Req("CR", kWh1, {{kBread, 20, cost, cost}});
    auto edited = docs->Update(kTenant, kUser, r, edit);
    EXPECT_TRUE(edited.ok()) << (edited.ok() ? "" : edited.error().Text());
    Ok(engine->AuditDocument(kTenant, r, kUser));
    return r;
  };
  FromEmptyShops({
      {"a stock-in that filled a row sold below zero, unaudited and audited again unchanged",
       [&] {
         Sell(kWh1, kSalt, 1);  // no card cost: -1 worth 0
         const std::string d = Doc("KI", kWh1, {{kSalt, 1, 5}});
         ExpectStock(kWh1, kSalt, 0, 0);
         EXPECT_EQ(SettledCents(d), std::vector<int64_t>({-500}));
         Doc("KI", kWh1, {{kSalt, 2, 5}});
         ExpectStock(kWh1, kSalt, 2, 10);
         Ok(engine->UnauditDocument(kTenant, d, kUser));
         ExpectStock(kWh1, kSalt, 1, 5);
         Ok(engine->AuditDocument(kTenant, d, kUser));
         ExpectStock(kWh1, kSalt, 2, 10);  // not 15.00: nothing came in above 5.00
         EXPECT_EQ(SoldAt(kWh1, kSalt, 2), 5);
         ExpectStock(kWh1, kSalt, 0, 0);
       }},
      {"a receipt edited after 28 sold",
       [&] {
         const std::string r = receipt_edited(28, 3);
         ExpectStock(kWh1, kBread, 22, 58.40);
         // What the unaudit settled (+6.00) stays where it was written; the audit's own row takes it back.
         EXPECT_EQ(SettledCents(r), std::vector<int64_t>({-600}));
       }},
      {"a receipt edited after 18 sold",
       [&] {
         receipt_edited(18, 3);
         ExpectStock(kWh1, kBread, 32, 80.40);
       }},
      {"a receipt edited below every cost: at the lowest that came in",
       [&] {
         // One audit at 1.00 would leave 22 worth 18.40, less than 1.00 a piece.
         receipt_edited(28, 1);
         ExpectStock(kWh1, kBread, 22, 22);
       }},
      {"unaudited and audited again with nothing between: where it was",
       [&] {
         Sell(kWh1, kSalt, 1);
         const std::string d = Doc("KI", kWh1, {{kSalt, 3, 4}});
         ExpectStock(kWh1, kSalt, 2, 8);
         for (int round = 0; round < 3; ++round) {
           Ok(engine->UnauditDocument(kTenant, d, kUser));
           ExpectStock(kWh1, kSalt, -1, 0);
           Ok(engine->AuditDocument(kTenant, d, kUser));
           ExpectStock(kWh1, kSalt, 2, 8);
         }
       }},
  });
}

// Goods that came in at no cost are among the costs goods came in at: an undo beside them takes the row
// back to where it was, and a second audit ends where one audit would, the free goods at 0.00. Each from
// an empty shop.
TEST_F(StockLedgerTest, FreeGoodsCountAmongTheCostsGoodsCameInAt) {
  auto receipt_beside_free_goods_undone = [&](bool is_void) {
    Doc("KI", kWh1, {{kBread, 10, 0}});
    ExpectStock(kWh1, kBread, 10, 0);
    const std::string cr = Doc("CR", kWh1, {{kBread, 10, 4}});
    ExpectStock(kWh1, kBread, 20, 40);
    Ok(is_void ? engine->VoidDocument(kTenant, cr, "", kUser) : engine->UnauditDocument(kTenant, cr, kUser));
    ExpectStock(kWh1, kBread, 10, 0);
    EXPECT_EQ(ReversalSettlingRows(cr), 0);
  };
  FromEmptyShops({
      {"a receipt beside free goods unaudited at once", [&] { receipt_beside_free_goods_undone(false); }},
      {"a receipt beside free goods voided at once", [&] { receipt_beside_free_goods_undone(true); }},
      {"one piece free, one at 5.00 unaudited at once: the next sale costs nothing",
       [&] {
         Doc("KI", kWh1, {{kBread, 1, 0}});
         const std::string cr = Doc("CR", kWh1, {{kBread, 1, 5}});
         ExpectStock(kWh1, kBread, 2, 5);
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kBread, 1, 0);
         EXPECT_EQ(SoldAt(kWh1, kBread, 1), 0);
         ExpectStock(kWh1, kBread, 0, 0);
       }},
      {"a stock-out of free goods unaudited after a receipt",
       [&] {
         Doc("KI", kWh1, {{kBread, 10, 0}});
         const std::string ko = Doc("KO", kWh1, {{kBread, 10, 0}});
         ExpectStock(kWh1, kBread, 0, 0);
         Doc("CR", kWh1, {{kBread, 10, 4}});
         ExpectStock(kWh1, kBread, 10, 40);
         Ok(engine->UnauditDocument(kTenant, ko, kUser));
         ExpectStock(kWh1, kBread, 20, 40);  // what the goods cost in all
       }},
      {"a receipt audited again after free goods came in and went out",
       [&] {
         const std::string cr = Doc("CR", kWh1, {{kBread, 10, 4}});
         Doc("KI", kWh1, {{kBread, 10, 0}});
         ExpectStock(kWh1, kBread, 20, 40);
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kBread, 10, 20);  // the average the row had
         Doc("KO", kWh1, {{kBread, 10, 0}});
         ExpectStock(kWh1, kBread, 0, 0);
         Ok(engine->AuditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kBread, 10, 20);  // one audit: 40.00 + 0.00 - 20.00
       }},
  });
}

// An undo with nothing between puts the row back as it was, its average included, also where the row
// holds no goods: what goes out next, and what a count finds, is valued as before the document.
TEST_F(StockLedgerTest, AnUndoWithNothingBetweenPutsBackTheAverageTheRowCarried) {
  Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name, cost_price, sync_version) VALUES "
       "(23, 1, 'P23', 'tea', 3, 0)");
  constexpr int64_t kTea = 23;
  auto average = [&](int64_t wh, int64_t product) { return Stock(wh, product).avg_cost; };
  FromEmptyShops({
      {"sold short at the card's 3.00, a receipt at 4.00 unaudited at once",
       [&] {
         Sell(kWh1, kTea, 3);
         ExpectStock(kWh1, kTea, -3, -9);
         const std::string cr = Doc("CR", kWh1, {{kTea, 10, 4}});
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kTea, -3, -9);
         EXPECT_DOUBLE_EQ(average(kWh1, kTea), 3);
         EXPECT_EQ(SoldAt(kWh1, kTea, 1), 3);
         ExpectStock(kWh1, kTea, -4, -12);
       }},
      {"two rows sold out at 3.00, one given a receipt at 5.00 voided at once",
       [&] {
         for (int64_t wh : {kWh1, kWh2}) {
           Doc("CR", wh, {{kBread, 10, 3}});
           Sell(wh, kBread, 10);
         }
         const std::string cr = Doc("CR", kWh1, {{kBread, 10, 5}});
         Ok(engine->VoidDocument(kTenant, cr, "", kUser));
         for (int64_t wh : {kWh1, kWh2}) {
           ExpectStock(wh, kBread, 0, 0);
           EXPECT_DOUBLE_EQ(average(wh, kBread), 3) << wh;
         }
         // What goes out past zero goes at 3.00 on both, as on the row nobody gave a receipt.
         EXPECT_EQ(SoldAt(kWh1, kBread, 1), 3);
         EXPECT_EQ(SoldAt(kWh2, kBread, 1), 3);
       }},
      {"a row that never had an average goes back to none: the next sale takes the card's cost",
       [&] {
         const std::string cr = Doc("CR", kWh1, {{kTea, 10, 4}});
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         ExpectStock(kWh1, kTea, 0, 0);
         EXPECT_DOUBLE_EQ(average(kWh1, kTea), 0);
         EXPECT_EQ(SoldAt(kWh1, kTea, 1), 3);
       }},
      {"something else moved the row between: the undo keeps the average the row has",
       [&] {
         Sell(kWh1, kTea, 3);
         const std::string cr = Doc("CR", kWh1, {{kTea, 10, 4}});
         Sell(kWh1, kTea, 1);
         Ok(engine->UnauditDocument(kTenant, cr, kUser));
         EXPECT_DOUBLE_EQ(average(kWh1, kTea), 4);
       }},
  });
}

// A shop's backup restored, or carried to the cloud by a migration, into a tenant of its own: its free
// goods still count among the costs that came in, an undo with nothing between still ends where the row
// was, and a second audit where one audit would.
TEST_F(StockLedgerTest, FreeGoodsKeepTheirCostAfterABackupIsRestored) {
  const std::string cr = Doc("CR", kWh1, {{kBread, 10, 4}});
  Doc("KI", kWh1, {{kBread, 10, 0}});
  auto doc = service::migration::SpooledDocument::ReadText(
      ExportedText(tdb.db(), kTenant), service::migration::SpooledDocument::Shape::kDocument,
      std::filesystem::temp_directory_path());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  constexpr int64_t kRestored = 2;
  auto report = service::migration::ImportService(tdb.db()).Import(kRestored, **doc);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  auto id_of = [&](const std::string& sql) {
    auto id = DB().Get<int64_t>(sql, {{"t", kRestored}});
    EXPECT_TRUE(id.ok()) << sql;
    return id.ok() ? *id : 0;
  };
  const int64_t wh = id_of("SELECT id FROM md_warehouse WHERE tenant_id=:t AND warehouse_code='W101'");
  const int64_t bread = id_of("SELECT id FROM md_product WHERE tenant_id=:t AND product_code='P21'");
  auto expect_row = [&](double qty, double value) {
    auto s = repos.inv_stock->GetByWarehouseProduct(kRestored, wh, bread);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(core::QtyUnits(s->qty), core::QtyUnits(qty)) << s->qty;
    EXPECT_EQ(core::Cents(s->cost_amount), core::Cents(value)) << s->cost_amount;
  };
  expect_row(20, 40);
  Ok(engine->UnauditDocument(kRestored, cr, kUser));
  expect_row(10, 20);  // the average the row had, not lifted to 4.00
  auto ko = docs->Create(kRestored, kUser, Req("KO", wh, {{bread, 10}}));
  ASSERT_TRUE(ko.ok()) << ko.error().Text();
  Ok(engine->AuditDocument(kRestored, ko->doc_no, kUser));
  expect_row(0, 0);
  Ok(engine->AuditDocument(kRestored, cr, kUser));
  expect_row(10, 20);  // one audit: 40.00 + 0.00 - 20.00
  Ok(engine->UnauditDocument(kRestored, cr, kUser));
  expect_row(0, 0);  // nothing between: where it was before the audit
  ExpectLedgerAddsUp(kRestored);
  // The shop it came from is as it was.
  ExpectStock(kWh1, kBread, 20, 40);
}

// Every document type (a receipt's negative line too), beside goods that came in free before it. Undone
// with nothing between, each stock row it moved is where it was before it, in quantity and value, with no
// settling row of the undo's own; audited again, where its audit left them. Undone after free goods came
// in after it, and audited again, every row stays within the costs that came in, 0.00 among them.
TEST_F(StockLedgerTest, EveryDocumentTypeUndoneBesideFreeGoods) {
  struct Case {
    const char* type;
    double qty;
    double cost;
  };
  const Case cases[] = {{"CR", 3, 6}, {"CR", -2, 6}, {"KI", 3, 6}, {"SC", 3, 0}, {"CT", 3, 0},
                        {"ST", 3, 0}, {"KO", 3, 0},  {"KT", 3, 0}, {"SC", 8, 0}};
  // Free goods in both warehouses, and 2 pieces at 3.00 beside them in the first: 6 worth 6.00 there.
  auto free_goods_before = [&] {
    Doc("KI", kWh1, {{kBread, 4, 0}, {kSalt, 2, 0}});
    Doc("KI", kWh1, {{kBread, 2, 3}});
    Doc("KI", kWh2, {{kBread, 4, 0}});
  };
  auto undo = [&](const std::string& no, bool is_void) {
    Ok(is_void ? engine->VoidDocument(kTenant, no, "", kUser) : engine->UnauditDocument(kTenant, no, kUser));
  };
  // At zero pieces worth nothing; holding goods, worth at least nothing and at most 6.00 a piece.
  auto expect_within_costs = [&] {
    ExpectLedgerAddsUp();
    for (const auto& [key, figures] : Snapshot()) {
      const auto [units, cents] = figures;
      if (units == 0) {
        EXPECT_EQ(cents, 0) << key.first << "/" << key.second;
      }
      if (units <= 0) continue;
      EXPECT_GE(cents, 0) << key.first << "/" << key.second;
      EXPECT_LE(cents, core::Cents(static_cast<double>(units) / 1e4 * 6)) << key.first << "/" << key.second;
    }
  };
  for (const Case& c : cases) {
    for (bool is_void : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.qty) + (is_void ? " voided" : " unaudited"));
      const int64_t target = std::string_view(c.type) == "KT" ? kWh2 : 0;
      {
        SCOPED_TRACE("nothing between");
        EmptyShop();
        free_goods_before();
        const Rows before = Snapshot();
        const std::string no = Doc(c.type, kWh1, {{kBread, c.qty, c.cost}}, target);
        const Rows after = Snapshot();
        for (int round = 0; round < (is_void ? 1 : 2); ++round) {
          undo(no, is_void);
          ExpectRows(before);
          EXPECT_EQ(ReversalSettlingRows(no), 0);
          if (is_void) break;
          Ok(engine->AuditDocument(kTenant, no, kUser));
          ExpectRows(after);
        }
        ExpectLedgerAddsUp();
      }
      {
        SCOPED_TRACE("free goods between");
        EmptyShop();
        free_goods_before();
        const std::string no = Doc(c.type, kWh1, {{kBread, c.qty, c.cost}}, target);
        Doc("KI", kWh1, {{kBread, 5, 0}});
        Doc("KI", kWh2, {{kBread, 5, 0}});
        undo(no, is_void);
        expect_within_costs();
        if (!is_void) {
          Ok(engine->AuditDocument(kTenant, no, kUser));
          expect_within_costs();
        }
      }
    }
  }
}

// An unaudit and the audit again after it cost what the document holds, whatever the stock row's
// history: the document's rows are found by its number, what moved the row since and the costs that came
// into it through indexes, one lookup each. Counted as SQLite's VM steps or MariaDB's handler reads, with
// the stock row's 200,000 earlier movements against none.
TEST_F(StockLedgerTest, AnAuditAgainCostsWhatTheDocumentHoldsWhateverTheRowsHistory) {
  const bool mysql = DB().driver() == "mysql";
  // One connection, so that MariaDB's session counters see every statement of the engine's.
  auto one = tdb.OpenAnother(1);
  auto on_one = repo::NewRepos(tdb.driver(), one).value();
  service::inventory::Engine measured_engine(on_one.db, on_one.doc_header, on_one.doc_line, on_one.inv_stock,
                                             on_one.inv_stock_log, on_one.event_outbox, clock);
  // The case of the receipt edited after sales, on a product of its own: its unaudit and audit again.
  auto measured = [&](int64_t product) -> int64_t {
    Doc("CR", kWh1, {{product, 30, 2}});
    const std::string r = Doc("CR", kWh1, {{product, 20, 2.5}});
    Sell(kWh1, product, 28);
    testing::WorkCounter work(*one, mysql);
    work.Start();
    auto st = measured_engine.UnauditDocument(kTenant, r, kUser);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    auto edited = docs->Update(kTenant, kUser, r, Req("CR", kWh1, {{product, 20, 3, 3}}));
    EXPECT_TRUE(edited.ok());
    st = measured_engine.AuditDocument(kTenant, r, kUser);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    return work.Stop();
  };
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name, cost_price, sync_version) VALUES "
      "(23, 1, 'P23', 'flour', 0, 0), (24, 1, 'P24', 'sugar', 0, 0)");
  const int64_t empty = measured(23);
  ASSERT_GT(empty, 0);

  // Sugar's history in bulk: movements in and out at costs from 0 to 9.99 (settling rows among them).
  Exec(
      "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty, "
      "cost_price, amount, before_qty, after_qty) SELECT 60000000+n, 1, 101, 24, 'H' || n, "
      "CASE WHEN n % 5 = 0 THEN 'SETTLE' ELSE 'CR' END, 1 - 2 * (n % 2), CASE WHEN n % 5 = 0 THEN 0 ELSE 1 "
      "END, "
      "CASE WHEN n % 5 = 0 THEN 0 ELSE (n % 1000) / 100.0 END, 0, 0, 0 FROM " +
      testing::Integers(6) + " WHERE n < 200000");
  const int64_t busy = measured(24);
  RecordProperty("work_without_history", std::to_string(empty));
  RecordProperty("work_after_history", std::to_string(busy));
  EXPECT_LE(busy, 3 * empty) << "no history " << empty << ", 200,000 movements " << busy;
  one->Close();
}

// A database of the version before: ledger rows without amounts, and stock rows whose value an older
// rule re-based without a row. The first start adds one settling row per row that differs, once.
TEST_F(StockLedgerTest, ADatabaseOfThePreviousVersionIsSettledOnce) {
  const bool mysql = DB().driver() == "mysql";
  const auto& files = mysql ? db::EmbeddedMysqlMigrations() : db::EmbeddedSqliteMigrations();
  std::vector<core::EmbeddedFile> amount;
  for (const auto& f : files) {
    if (f.name.find("001140_") != std::string::npos) amount.push_back(f);
  }
  ASSERT_EQ(amount.size(), 1u);
  Exec("ALTER TABLE inv_stock_log DROP COLUMN amount");
  Exec("DELETE FROM schema_migrations WHERE name='001140_stock_log_amount.up.sql'");
  // 1: bought 10 at 6, all in line. 2: sold out at a line cost other than the price paid (0 pieces worth
  // 20.00 where the ledger moved 20 in and 15 out). 3: re-based from 6.00 to 9.00 without a row.
  Exec(
      "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
      "(9001, 1, 101, 21, 10, 60, 6), (9002, 1, 102, 21, 0, 20, 0), (9003, 1, 103, 21, 3, 9, 3)");
  Exec(
      "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty, "
      "cost_price, before_qty, after_qty) VALUES (9101, 1, 101, 21, 'CR1', 'CR', 1, 10, 6, 0, 10), "
      "(9102, 1, 102, 21, 'CR2', 'CR', 1, 2, 10, 0, 2), (9103, 1, 102, 21, 'SC2', 'SC', -1, 2, 7.5, 2, 0), "
      "(9104, 1, 103, 21, 'CR3', 'CR', 1, 3, 2, 0, 3)");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "a second run of the same file");
    auto ran = db::RunMigrationFiles(DB(), amount, {});
    ASSERT_TRUE(ran.ok()) << ran.error().Text();
    Exec("DELETE FROM schema_migrations WHERE name='001140_stock_log_amount.up.sql'");
    auto settles = DB().Select<model::InvStockLog>(
        "SELECT * FROM inv_stock_log WHERE tenant_id=1 AND biz_type='SETTLE' ORDER BY warehouse_id");
    ASSERT_TRUE(settles.ok());
    ASSERT_EQ(settles->size(), 2u);
    EXPECT_EQ((*settles)[0].warehouse_id, kWh2);
    EXPECT_EQ(core::Cents((*settles)[0].amount), 1500);
    EXPECT_EQ((*settles)[1].warehouse_id, kWh3);
    EXPECT_EQ(core::Cents((*settles)[1].amount), 300);
    EXPECT_EQ(Logs("SC2")[0].amount, -15);
    ExpectLedgerAddsUp();
  }

  // From then on the rules hold: goods arriving at the emptied row are worth what they cost.
  const std::string cr = Doc("CR", kWh2, {{kBread, 4, 5}});
  ExpectStock(kWh2, kBread, 4, 20);
  EXPECT_EQ(SettledCents(cr), std::vector<int64_t>({-2000}));
  Doc("SC", kWh3, {{kBread, 1, 0}});
  ExpectStock(kWh3, kBread, 2, 6);
  ExpectLedgerAddsUp();
}

// What a random walk checks after every step.
struct Walk {
  struct Posted {
    std::string no;
    std::string type;
    int64_t wh = 0, target = 0;
    bool counted = false;  // made by a count
    // The stock rows its latest audit moved, as they were before it.
    std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> before{};
  };
  struct Sale {
    std::string no;
    int64_t wh, product;
    double qty, refunded = 0;
  };
  std::vector<Posted> audited, unaudited;
  std::vector<Sale> sales;
  // Per stock row (warehouse, product): the lowest and highest unit cost at which goods came into it, from
  // every ledger row the walk has seen (those an audit again drops too).
  std::map<std::pair<int64_t, int64_t>, std::pair<double, double>> came_in;
};

// Documents of every type (some lines negative, receipts and stock-ins at cost 0 among them), till sales
// and refunds, transfers, counts, voids, unaudits, and audits again with and without an edit, over three
// warehouses and two products, many crossing zero. After every step every row adds up to its ledger, is
// worth nothing at zero pieces, holds goods only at a value of at least 0 and an average within the unit
// costs at which its goods came in, 0.00 included; every reversal took back exactly what it reversed, and
// left each row that nothing moved since the audit as it was before it; an audit again left only its own
// rows beside what unaudits settled; a transfer changed the tenant's total only by its settling rows.
TEST_F(StockLedgerTest, ARandomWalkKeepsEveryRowTheSumOfItsLedger) {
  std::mt19937 rng(20260113);
  auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  const int64_t whs[] = {kWh1, kWh2, kWh3};
  const int64_t products[] = {kBread, kSalt};
  const double prices[] = {0, 2, 3.33, 5, 7.5, 10};
  const std::string settle(service::inventory::kSettleType);
  Walk w;

  auto check_rows = [&] {
    ExpectLedgerAddsUp();
    auto logs = DB().Select<model::InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=1");
    ASSERT_TRUE(logs.ok());
    for (const auto& l : *logs) {
      // Incoming rows (receipts, stock-ins, transfers in, count gains, returns, refunds, goods coming
      // back by a reversal), a negative line of them too, and goods that come in by a negative outgoing line.
      if (l.biz_type.starts_with(settle) || (l.direction < 0 && l.direction * l.qty <= 0)) continue;
      auto [it, added] = w.came_in.try_emplace({l.warehouse_id, l.product_id}, l.cost_price, l.cost_price);
      it->second = {std::min(it->second.first, l.cost_price), std::max(it->second.second, l.cost_price)};
    }
    auto rows = DB().Select<model::InvStock>("SELECT * FROM inv_stock WHERE tenant_id=1");
    ASSERT_TRUE(rows.ok());
    for (const auto& s : *rows) {
      const std::string at = std::to_string(s.warehouse_id) + "/" + std::to_string(s.product_id) + ": " +
                             std::to_string(s.qty) + " worth " + std::to_string(s.cost_amount);
      if (core::QtyUnits(s.qty) == 0) {
        EXPECT_EQ(core::Cents(s.cost_amount), 0) << at;
      }
      if (core::QtyUnits(s.qty) <= 0) continue;
      EXPECT_GE(core::Cents(s.cost_amount), 0) << at;
      auto found = w.came_in.find({s.warehouse_id, s.product_id});
      ASSERT_NE(found, w.came_in.end()) << at;
      const auto [lo, hi] = found->second;
      const double slack = 0.01 / s.qty + 1e-9;  // the value is kept to the cent
      const double avg = s.cost_amount / s.qty;
      EXPECT_GE(avg, lo - slack) << at << ", lowest cost in " << lo;
      EXPECT_LE(avg, hi + slack) << at << ", highest cost in " << hi;
    }
  };
  // The rows of a document's latest audit: what a void or unaudit reverses.
  auto audit_rows = [&](const std::string& no) {
    std::vector<model::InvStockLog> out;
    for (const auto& l : Logs(no)) {
      if (!l.biz_type.ends_with("-VOID") && !l.biz_type.ends_with("-UNAUDIT")) out.push_back(l);
    }
    return out;
  };
  auto last_id = [&](const std::string& no) {
    int64_t last = 0;
    for (const auto& l : Logs(no)) last = std::max(last, l.id);
    return last;
  };
  // Of the rows as they were before a document's audit, those its audit moved.
  auto moved_before = [&](const std::string& no, const Rows& before) {
    Rows moved;
    for (const auto& l : audit_rows(no)) {
      auto found = before.find({l.warehouse_id, l.product_id});
      moved[{l.warehouse_id, l.product_id}] =
          found == before.end() ? std::pair<int64_t, int64_t>{0, 0} : found->second;
    }
    return moved;
  };
  // Of the rows a document's audit moved, those nothing else moved since, as they were before it.
  auto untouched_since = [&](const Walk::Posted& d, const std::vector<model::InvStockLog>& rows) {
    Rows untouched;
    for (const auto& [key, figures] : d.before) {
      int64_t last = 0;
      for (const auto& l : rows) {
        if (l.warehouse_id == key.first && l.product_id == key.second) last = std::max(last, l.id);
      }
      auto later = DB().Get<int64_t>(
          "SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=1 AND warehouse_id=:w AND product_id=:p AND "
          "id>:id AND doc_no<>:no",
          {{"w", key.first}, {"p", key.second}, {"id", last}, {"no", d.no}});
      EXPECT_TRUE(later.ok());
      if (later.ok() && *later == 0) untouched[key] = figures;
    }
    return untouched;
  };
  // A void or unaudit wrote, for each row it reversed, its mirror (the row's type with the suffix, the
  // same quantity the other way, its amount taken back), and beside them settling rows of its own alone.
  auto expect_reversed = [&](const std::vector<model::InvStockLog>& reversed, int64_t before,
                             const std::string& no, const std::string& suffix) {
    std::vector<model::InvStockLog> written;
    for (const auto& l : Logs(no)) {
      if (l.id > before) written.push_back(l);
    }
    for (const auto& r : reversed) {
      auto mirror = std::find_if(written.begin(), written.end(), [&](const model::InvStockLog& l) {
        return l.biz_type == r.biz_type + suffix && l.warehouse_id == r.warehouse_id &&
               l.product_id == r.product_id && core::QtyUnits(l.qty) == core::QtyUnits(r.qty) &&
               l.direction == -r.direction && core::Cents(l.amount) == -core::Cents(r.amount);
      });
      if (mirror == written.end()) {
        ADD_FAILURE() << no << ": no mirror of " << r.biz_type << " " << r.qty << " worth " << r.amount;
        continue;
      }
      written.erase(mirror);
    }
    for (const auto& l : written) {
      EXPECT_EQ(l.biz_type, settle + suffix) << no;
      EXPECT_EQ(core::QtyUnits(l.qty), 0) << no;
    }
  };
  // A transfer's own rows move the tenant's total by its settling rows alone.
  auto expect_transfer_total = [&](const std::string& no, int64_t total_before, int64_t before) {
    int64_t settled = 0;
    for (const auto& l : Logs(no)) {
      if (l.id > before && l.biz_type.starts_with(settle)) settled += core::Cents(l.amount);
    }
    EXPECT_EQ(TotalCents(), total_before + settled) << "transfer " << no;
  };
  auto random_lines = [&] {
    std::vector<Line> lines;
    const int n = 1 + pick(2);
    for (int i = 0; i < n; ++i) {
      double qty = 1 + pick(8);
      if (pick(6) == 0) qty = -qty;
      lines.push_back({products[pick(2)], qty, prices[pick(6)]});
    }
    return lines;
  };

  int transfers = 0, reversals = 0, again = 0, edited = 0, again_across = 0, undone_exactly = 0;
  std::set<std::string> again_types;
  constexpr int kSteps = 700;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int64_t total_before = TotalCents();
    const int kind = pick(12);
    const int64_t wh = whs[pick(3)];
    const int64_t product = products[pick(2)];
    if (kind <= 3) {
      // A document: receipts most often, every other type too, lines of 1 to 8, now and then negative.
      static const char* const kTypes[] = {"CR", "CR", "CR", "KI", "SC", "SC", "CT", "ST", "KO", "KT"};
      const std::string type = kTypes[pick(10)];
      int64_t target = 0;
      if (type == "KT") {
        target = whs[pick(3)];
        if (target == wh) target = wh == kWh1 ? kWh2 : kWh1;
      }
      auto created = docs->Create(kTenant, kUser, Req(type, wh, random_lines(), 1, target));
      if (!created.ok()) continue;  // a type that refuses negative lines
      const Rows before = Snapshot();
      Ok(engine->AuditDocument(kTenant, created->doc_no, kUser));
      w.audited.push_back({created->doc_no, type, wh, target});
      w.audited.back().before = moved_before(created->doc_no, before);
      if (type == "KT") {
        ++transfers;
        expect_transfer_total(created->doc_no, total_before, 0);
      }
    } else if (kind == 4) {
      const double qty = 1 + pick(5);
      const std::string no = Sell(wh, product, qty);
      w.sales.push_back({no, wh, product, qty});
    } else if (kind == 5 && !w.sales.empty()) {
      Walk::Sale& s = w.sales[pick(static_cast<int>(w.sales.size()))];
      const double left = s.qty - s.refunded;
      if (left <= 0) continue;
      const double qty = left <= 1 ? left : 1 + pick(static_cast<int>(left));
      Refund(s.no, s.wh, s.product, qty);
      s.refunded += qty;
      ++reversals;
      if (s.refunded >= s.qty) {
        // All of it back: the refunds together put back exactly what the sale took out.
        auto back = DB().Get<double>(
            "SELECT COALESCE(SUM(l.amount),0) FROM inv_stock_log l JOIN pos_transaction r ON "
            "r.tenant_id=l.tenant_id AND r.txn_no=l.doc_no WHERE l.tenant_id=1 AND r.ref_txn_no=:no AND "
            "l.biz_type='RTN'",
            {{"no", s.no}});
        ASSERT_TRUE(back.ok());
        double out = 0;
        for (const auto& l : Logs(s.no)) out += l.amount;
        EXPECT_EQ(core::Cents(*back), -core::Cents(out)) << s.no;
      }
    } else if ((kind == 6 || kind == 7) && !w.audited.empty()) {
      // A void or an unaudit of an audited document, half of them of the one audited last (nothing may
      // have moved its rows since).
      const int n = static_cast<int>(w.audited.size());
      const size_t at = static_cast<size_t>(pick(2) == 0 ? n - 1 : pick(n));
      const Walk::Posted d = w.audited[at];
      const bool is_void = kind == 6 && pick(3) == 0;
      const auto reversed = audit_rows(d.no);
      const int64_t before = last_id(d.no);
      const Rows untouched = untouched_since(d, reversed);
      Ok(is_void ? engine->VoidDocument(kTenant, d.no, "", kUser)
                 : engine->UnauditDocument(kTenant, d.no, kUser));
      expect_reversed(reversed, before, d.no, is_void ? "-VOID" : "-UNAUDIT");
      // Each row nothing moved since the audit is back where it was before it.
      ExpectRows(untouched);
      undone_exactly += static_cast<int>(untouched.size());
      w.audited.erase(w.audited.begin() + static_cast<std::ptrdiff_t>(at));
      if (!is_void) w.unaudited.push_back(d);
      ++reversals;
      if (d.type == "KT") expect_transfer_total(d.no, total_before, before);
    } else if ((kind == 8 || kind == 9) && !w.unaudited.empty()) {
      // An unaudited document audited again, half of them edited first (quantities, costs, products).
      const size_t at = static_cast<size_t>(pick(static_cast<int>(w.unaudited.size())));
      const Walk::Posted d = w.unaudited[at];
      if (pick(2) == 0) {
        auto changed = docs->Update(kTenant, kUser, d.no, Req(d.type, d.wh, random_lines(), 1, d.target));
        if (changed.ok()) ++edited;
      }
      const int64_t before = last_id(d.no);
      const Rows rows_before = Snapshot();
      Ok(engine->AuditDocument(kTenant, d.no, kUser));
      ++again;
      bool across = false;
      for (const auto& l : Logs(d.no)) {
        if (l.id > before) {
          EXPECT_FALSE(l.biz_type.ends_with("-UNAUDIT")) << d.no;
          across = across || (core::QtyUnits(l.before_qty) > 0) != (core::QtyUnits(l.after_qty) > 0);
        } else {
          // Of the earlier rows only what unaudits settled of their own stays.
          EXPECT_EQ(l.biz_type, settle + "-UNAUDIT") << d.no;
          EXPECT_EQ(core::QtyUnits(l.qty), 0) << d.no;
        }
      }
      if (across) ++again_across;
      again_types.insert(d.counted ? "count" : d.type);
      if (d.type == "KT") expect_transfer_total(d.no, total_before, before);
      w.unaudited.erase(w.unaudited.begin() + static_cast<std::ptrdiff_t>(at));
      w.audited.push_back(d);
      w.audited.back().before = moved_before(d.no, rows_before);
    } else if (kind == 10) {
      // A count of every product in the warehouse: what it finds is posted as a gain or a loss.
      service::inventory::CreateCountReq req;
      req.warehouse_id = wh;
      const Rows before = Snapshot();
      auto sheet = counts.Create(kTenant, kUser, "counter", req);
      ASSERT_TRUE(sheet.ok()) << sheet.error().Text();
      auto detail = counts.GetDetail(kTenant, sheet->id);
      ASSERT_TRUE(detail.ok());
      service::inventory::BatchUpdateReq update;
      for (const auto& l : detail->lines) update.lines.push_back({l.id, static_cast<double>(pick(6))});
      Ok(counts.BatchUpdateLines(kTenant, sheet->id, update));
      auto done = counts.Finalize(kTenant, sheet->id);
      ASSERT_TRUE(done.ok()) << done.error().Text();
      for (const auto& [no, type] :
           {std::pair{done->overage_doc_no, "KI"}, std::pair{done->shortage_doc_no, "KO"}}) {
        if (no.empty()) continue;
        w.audited.push_back({no, type, wh, 0, true});
        w.audited.back().before = moved_before(no, before);
      }
    } else {
      // A stock-in at a price of its own into a warehouse, from time to time one below zero; half of them
      // free goods (samples, gifts), so that rows hold goods below every cost paid.
      const Rows before = Snapshot();
      const double cost = pick(2) == 0 ? 0 : prices[pick(6)];
      const std::string no = Doc("KI", wh, {{product, static_cast<double>(1 + pick(4)), cost}});
      w.audited.push_back({no, "KI", wh});
      w.audited.back().before = moved_before(no, before);
    }
    check_rows();
    if (::testing::Test::HasFailure()) return;
  }
  // The walk did what it is meant to: it moved goods across zero, transferred, reversed and audited
  // again often, documents of every type among them.
  const int64_t across =
      DB().Get<int64_t>(
              "SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=1 AND ((before_qty<0 AND "
              "after_qty>0) OR (before_qty>0 AND after_qty<0))")
          .value();
  const int64_t settling =
      DB().Get<int64_t>("SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=1 AND biz_type='SETTLE'").value();
  EXPECT_GT(across, 50);
  EXPECT_GT(settling, 30);
  EXPECT_GT(transfers, 20);
  EXPECT_GT(reversals, 60);
  EXPECT_GT(again, 60);
  EXPECT_GT(edited, 20);
  EXPECT_GT(again_across, 20);
  EXPECT_GT(undone_exactly, 30);
  const int64_t free_in = DB().Get<int64_t>(
                                  "SELECT COUNT(*) FROM inv_stock_log WHERE tenant_id=1 AND biz_type IN "
                                  "('CR','KI') AND direction=1 "
                                  "AND qty>0 AND cost_price=0")
                              .value();
  EXPECT_GT(free_in, 20);
  for (const char* t : {"CR", "CT", "SC", "ST", "KI", "KO", "KT", "count"}) {
    EXPECT_TRUE(again_types.count(t)) << t << " never audited again";
  }
}

}  // namespace
}  // namespace norla::testing
