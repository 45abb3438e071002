// The report routes over HTTP on a small fixture database: worked figures, paging and filters, local
// days against UTC stamps, the permission gates and the workbook download of every report key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/download.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/report_routes.h"
#include "http/server.h"
#include "service/export/excel.h"
#include "support/api_server.h"
#include "support/attachment.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;

// Till() writes the same number as its cashier id, which the daily till report gives back as the
// text "100".
constexpr int64_t kBoss = 100;    // every report permission
constexpr int64_t kViewer = 101;  // ReportView and ReportExport only

// The UTC stamp of a local time "YYYY-MM-DD HH:MM:SS".
std::string Utc(const std::string& local) {
  core::TimePoint t;
  // A text that does not parse is reported as a failure of the calling test, but the function
  // still returns a stamp, so the test goes on.
  EXPECT_TRUE(core::ParseLocal(local, t)) << local;
  return core::FormatUTC(t);
}

// The fixture's INSERTs with ids added where they give none: the program always writes its own ids,
// and MySQL has no row number to fall back on. Each tuple after VALUES gets the next id.
std::string WithIds(const std::string& sql) {
  // Static, so ids go on counting across all tests of the process and do not repeat. They start
  // well above the small ids that the fixtures write by hand.
  static int64_t next = 500000;
  // UPDATE and DELETE statements pass through unchanged.
  if (sql.rfind("INSERT INTO ", 0) != 0) return sql;
  size_t open = sql.find('(');
  size_t values = sql.find("VALUES", open);
  if (open == std::string::npos || values == std::string::npos) return sql;
  // Looks at the first three characters of the column list alone, so a statement that brings its
  // own ids must name id as its first column.
  std::string cols = sql.substr(open + 1, 3);
  if (cols == "id," || cols == "id ") return sql;
  // Example with the counter at 500000: "INSERT INTO t (a) VALUES (1),(2)" becomes "INSERT INTO t
  // (id,a) VALUES (500000,1),(500001,2)". The columns are copied here and the loop copies the rest
  // from VALUES on.
  std::string out = sql.substr(0, open + 1) + "id," + sql.substr(open + 1, values - open - 1);
  int depth = 0;
  bool quoted = false;
  for (size_t i = values; i < sql.size(); ++i) {
    char ch = sql[i];
    out += ch;
    // Inside a quoted text brackets are not counted, so a name such as '梨(大)' gets no id. A
    // doubled quote closes and reopens the text, which leaves the state right.
    if (quoted) {
      if (ch == '\'') quoted = false;
    } else if (ch == '\'') {
      quoted = true;
    } else if (ch == '(') {
      // Only a bracket at depth 0 opens a row; one nested in a row, such as a function call, is
      // copied as it is.
      if (depth++ == 0) out += std::to_string(next++) + ",";
    } else if (ch == ')') {
      --depth;
    }
  }
  return out;
}

// Counts in steps of 24 hours from now and gives the local date, so -1 is yesterday. Tests that
// need one day in several places keep the string, so that a change of date between two calls
// cannot split their data.
std::string LocalDay(int offset_days) {
  return core::FormatLocal(std::chrono::system_clock::now() + std::chrono::hours(24) * offset_days,
                           "%Y-%m-%d");
}

class ReportApiTest : public ::testing::Test {
 protected:
  // Starts the server, so a derived fixture with further routes must register them before it calls
  // this.
  void SetUp() override {
    http::handler::RegisterReportRoutes(api_.tenant(), api_.repos(), api_.auth());
    api_.Start();
    boss_ = api_.SignIn(
        1, kBoss,
        {"ReportView", "ReportExport", "ReportDashboard", "FinanceView", "FinanceCostView", "MemberView"});
    // The viewer has neither the dashboard nor the finance, cost and member permissions; the gate
    // tests rely on that.
    viewer_ = api_.SignIn(1, kViewer, {"ReportView", "ReportExport"});
  }

  // Every fixture statement goes through WithIds(). A failed ASSERT leaves only this helper, and
  // the test itself goes on with the row absent.
  void Exec(const std::string& raw) {
    const std::string sql = WithIds(raw);
    auto r = api_.db().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  // An audited (status 2 unless given) document with its lines {product id, name, qty, price, cost}.
  struct L {
    int64_t product;
    std::string name;
    double qty, price, cost;
  };
  // partner_name goes into the SQL as it stands, so a name brings its own quotes and "NULL" gives
  // a real null. The tests use status 0 for a draft, 1 for saved, 2 for audited and 9 for voided.
  void Doc(const std::string& no, const std::string& type, const std::string& date,
           const std::vector<L>& lines, int status = 2, int64_t partner = 7,
           const char* partner_name = "'客户甲'", int64_t tenant = 1) {
    // The header's total is summed from the lines, so the two agree: quantities 2, 1 and 1 at a
    // price of 10 give 40.
    double total = 0;
    int n = 0;
    for (const auto& l : lines) {
      total += l.qty * l.price;
      Exec(
          "INSERT INTO biz_doc_line "
          "(tenant_id,doc_no,line_no,product_id,product_name,qty,price,amount,cost_price)"
          " VALUES (" +
          std::to_string(tenant) + ",'" + no + "'," + std::to_string(++n) + "," + std::to_string(l.product) +
          ",'" + l.name + "'," + std::to_string(l.qty) + "," + std::to_string(l.price) + "," +
          std::to_string(l.qty * l.price) + "," + std::to_string(l.cost) + ")");
    }
    Exec(
        "INSERT INTO biz_doc_header "
        "(tenant_id,doc_no,doc_type,doc_date,partner_id,partner_name,total_amount,status)"
        " VALUES (" +
        std::to_string(tenant) + ",'" + no + "','" + type + "','" + date + "'," + std::to_string(partner) +
        "," + partner_name + "," + std::to_string(total) + "," + std::to_string(status) + ")");
  }

  // A till transaction stamped at the UTC instant `created_utc`, with one line and one payment.
  void Till(const std::string& no, const std::string& type, const std::string& created_utc, double amount,
            double cost, int64_t product = 1, const std::string& name = "苹果", double tendered = -1,
            double change = 0, int64_t member = 0) {
    // A member of 0 is written as NULL, a sale without a member. The cashier is fixed at 100, and
    // the line below has a quantity of 1, so its amount is the transaction's total.
    Exec(
        "INSERT INTO pos_transaction (tenant_id,txn_no,cashier_id,member_id,txn_type,total_amount,created_at)"
        " VALUES (1,'" +
        no + "',100," + (member > 0 ? std::to_string(member) : "NULL") + ",'" + type + "'," +
        std::to_string(amount) + ",'" + created_utc + "')");
    Exec(
        "INSERT INTO pos_transaction_line "
        "(tenant_id,txn_no,line_no,product_id,product_name,qty,amount,cost_price)"
        " VALUES (1,'" +
        no + "',1," + std::to_string(product) + ",'" + name + "',1," + std::to_string(amount) + "," +
        std::to_string(cost) + ")");
    // A refund gets no payment row, and its amount stays positive. A negative tendered means paid
    // exactly; 150 tendered with 50 change on a sale of 100 leaves 100 in the till.
    if (type == "sale") {
      Exec(
          "INSERT INTO pos_payment (tenant_id,txn_no,method_name,amount,change_amount,created_at) VALUES "
          "(1,'" +
          no + "','现金'," + std::to_string(tendered < 0 ? amount : tendered) + "," + std::to_string(change) +
          ",'" + created_utc + "')");
    }
  }

  testing::ApiServer::Reply Get(const std::string& path, const std::string& token) {
    return api_.Get("/api/v1" + path, token);
  }

  testing::ApiServer api_;
  std::string boss_, viewer_;
};

// ---- dashboard -------------------------------------------------------------------------------------

TEST_F(ReportApiTest, DashboardWorkedFiguresCountAnEarlyMorningSaleOnItsLocalDay) {
  // Read once, so that the fixtures and the expected labels speak of the same day.
  const std::string today = LocalDay(0);
  // 07:00 local in Shanghai is 23:00 UTC of the day before: still today's sale.
  Till("T1", "sale", Utc(today + " 07:00:00"), 100, 60);
  Till("R1", "refund", Utc(today + " 08:00:00"), 30, 10);
  Doc("SC1", "SC", today, {{2, "梨", 1, 50, 20}});
  Doc("SC2", "SC", today, {{2, "梨", 1, 999, 20}}, /*status=*/1);  // saved, not audited
  Exec(
      "INSERT INTO md_product (id,tenant_id,product_code,product_name,min_stock,is_active) VALUES"
      " (1,1,'P1','苹果',5,1),(2,1,'P2','梨',0,1),(3,1,'P3','桃',5,0)");
  // Product 1 has 12 in all, above its minimum of 5, but just 2 in warehouse 1: the expected
  // warning shows that stock is held against the minimum per warehouse. Product 2 has nothing in
  // stock but also a minimum of 0 and gives no warning.
  Exec(
      "INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES "
      "(1,1,1,2),(1,2,1,10),(1,1,2,0),(1,1,3,1)");

  auto r = Get("/reports/dashboard", boss_);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  // 100 from the till and 50 from the audited delivery. The refund of 30 is not taken off, and the
  // saved delivery of 999 does not count. Over 2 orders that makes an average of 75.
  EXPECT_EQ(d["today_sales"], 150);
  EXPECT_EQ(d["today_orders"], 2);
  EXPECT_EQ(d["today_avg_ticket"], 75);
  EXPECT_EQ(d["today_profit"], 90);
  EXPECT_EQ(d["stock_warnings"], 1);  // product 1 counts once; 3 is inactive
  EXPECT_EQ(d["expiring_items"], 0);
  // The activity counts are wider than the sales figures: the refund is a transaction too, and the
  // delivery that is not audited is still a document.
  EXPECT_EQ(d["transaction_count"], 2);
  EXPECT_EQ(d["doc_count"], 2);
  EXPECT_EQ(d["stock_sku_count"], 2);
  const Json& trend = d["sales_trend"];
  EXPECT_EQ(trend["title"], "近7日销售趋势");
  ASSERT_EQ(trend["labels"].size(), 7u);
  // The labels run from the oldest day to today in the form MM-DD, so today sits at index 6.
  EXPECT_EQ(trend["labels"][6], today.substr(5));
  EXPECT_EQ(trend["series"][0]["data"][6], 150);
  // The pear was sold on a delivery, not at the till, and appears in neither of these two charts:
  // they cover till sales. The 100 of the category chart also leaves the refund out.
  EXPECT_EQ(d["top_products"]["labels"], Json::array({"苹果"}));
  EXPECT_EQ(d["category_mix"]["labels"], Json::array({"未分类"}));
  EXPECT_EQ(d["category_mix"]["series"][0]["data"], Json::array({100}));
}

TEST_F(ReportApiTest, DashboardWithoutSalesHasZerosAndEmptyCharts) {
  auto r = Get("/reports/dashboard", boss_);
  ASSERT_EQ(r.status, 200);
  // With no orders the average must come out as 0 and not as a division by zero. The charts keep
  // empty arrays, not null, and the trend still has its seven days.
  EXPECT_EQ(r.data()["today_avg_ticket"], 0);
  EXPECT_EQ(r.data()["top_products"]["labels"], Json::array());
  EXPECT_EQ(r.data()["top_products"]["series"][0]["data"], Json::array());
  EXPECT_EQ(r.data()["sales_trend"]["labels"].size(), 7u);
  // A user without ReportDashboard is stopped by the gate.
  EXPECT_EQ(Get("/reports/dashboard", viewer_).code(), 30003);
}

TEST_F(ReportApiTest, TodosCountDocumentsStockAndOverdueItems) {
  Doc("CR1", "CR", "2025-01-01", {{1, "a", 1, 1, 1}}, 0);
  Doc("SC1", "SC", "2025-01-01", {{1, "a", 1, 1, 1}}, 1);
  // A type outside the three groups counts in the total alone, which is why pending_audit has a
  // total of 2 and a single sale in its groups.
  Doc("XX1", "XX", "2025-01-01", {{1, "a", 1, 1, 1}}, 1);
  Doc("KI1", "KI", "2025-01-01", {{1, "a", 1, 1, 1}}, 0);
  const std::string yesterday = LocalDay(-1), today = LocalDay(0);
  // Four cases: no due date, due today, due yesterday, and voided. Only the third is overdue, as a
  // debt due today still has its day. The unpaid sum is 30 + 10 + 5 = 45, without the voided 7.
  Exec(
      "INSERT INTO fin_receivable (tenant_id,receivable_no,total_amount,balance,status,due_date) VALUES"
      " (1,'R1',30,30,0,NULL),(1,'R2',10,10,0,'" +
      today + "'),(1,'R3',5,5,1,'" + yesterday + "'),(1,'R4',7,7,9,'" + yesterday + "')");
  Exec(
      "INSERT INTO fin_payable (tenant_id,payable_no,total_amount,balance,status,due_date) VALUES"
      " (1,'P1',20,20,0,'" +
      yesterday + "')");
  auto r = Get("/reports/todos", boss_);
  ASSERT_EQ(r.status, 200);
  const Json& d = r.data();
  EXPECT_EQ(d["drafts"], (Json{{"total", 2}, {"purchase", 1}, {"sales", 0}, {"stock_adj", 1}}));
  EXPECT_EQ(d["pending_audit"], (Json{{"total", 2}, {"purchase", 0}, {"sales", 1}, {"stock_adj", 0}}));
  EXPECT_EQ(d["overdue_receivables"], 1);  // due yesterday; the voided one is left out
  EXPECT_EQ(d["unpaid_receivables_amount"], 45);
  EXPECT_EQ(d["overdue_payables"], 1);
  EXPECT_EQ(d["unpaid_payables_amount"], 20);
  // Nineteen characters is the length of a "YYYY-MM-DD HH:MM:SS" stamp; the value itself depends
  // on the clock.
  EXPECT_EQ(d["generated_at"].get<std::string>().size(), 19u);
}

// ---- result shape, paging and filters ---------------------------------------------------------------

TEST_F(ReportApiTest, PagingDefaultsToFiftyAndAcceptsAtMostFiveHundred) {
  // 520 rows are more than the largest page, so a full page of 500 can be told from "everything",
  // and the second such page holds the remaining 20.
  for (int i = 0; i < 520; ++i) {
    Exec("INSERT INTO fin_cashflow (tenant_id,flow_no,flow_type,category,amount,flow_date) VALUES (1,'F" +
         std::to_string(i) + "','income','c',1,'2025-01-01')");
  }
  struct Case {
    std::string query;
    size_t rows;
  };
  // A size out of range goes back to the default rather than to the nearest limit: 501 gives 50
  // rows, not 500. A page that is zero, negative or no number is read as the first page.
  const Case cases[] = {
      {"", 50},
      {"page_size=500", 500},
      {"page_size=501", 50},
      {"page_size=0", 50},
      {"page_size=-5", 50},
      {"page_size=abc", 50},
      {"page=0", 50},
      {"page=-3", 50},
      {"page=x", 50},
      {"page=2&page_size=500", 20},
  };
  for (const auto& c : cases) {
    auto r = Get("/reports/finance/cashflow?" + c.query, boss_);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["rows"].size(), c.rows) << c.query;
  }
  // A page past the end answers title and headers with rows null and no summary or charts.
  auto past = Get("/reports/finance/cashflow?page=99", boss_);
  EXPECT_TRUE(past.data()["rows"].is_null());
  EXPECT_EQ(past.data()["title"], "收支明细");
  EXPECT_FALSE(past.data().contains("summary"));
  EXPECT_FALSE(past.data().contains("charts"));
}

TEST_F(ReportApiTest, SalesReportsCountOnlyAuditedDeliveriesAndFormatShares) {
  Exec("INSERT INTO md_category (id,tenant_id,category_name) VALUES (5,1,'水果')");
  Exec(
      "INSERT INTO md_product (id,tenant_id,product_code,product_name,category_id) VALUES"
      " (1,1,'P1','苹果',5),(2,1,'P2','梨',NULL)");
  // Product 9 has no row in md_product, so it reaches the reports through the document line alone.
  // Amount 20 + 10 + 10 = 40, cost 12 + 4 + 5 = 21, which leaves the 19 expected below.
  Doc("SC1", "SC", "2025-03-01", {{1, "苹果", 2, 10, 6}, {2, "梨", 1, 10, 4}, {9, "已删", 1, 10, 5}});
  Doc("SC2", "SC", "2025-03-02", {{1, "苹果", 1, 10, 6}}, 2, 8, "NULL");  // no partner name
  Doc("SC3", "SC", "2025-03-02", {{1, "苹果", 100, 10, 6}}, 9);           // voided
  Doc("SD1", "SD", "2025-03-02", {{1, "苹果", 100, 10, 6}});              // an order

  // The dimension is written in capitals here and still accepted. The rows come newest day first.
  auto day = Get("/reports/sales/summary?dimension=DAY", boss_);
  ASSERT_EQ(day.status, 200) << day.body.dump();
  EXPECT_EQ(day.data()["title"], "销售汇总(按日)");
  EXPECT_EQ(
      day.data()["rows"],
      (Json::array({Json::array({"2025-03-02", 1, 1, 10, 4}), Json::array({"2025-03-01", 1, 4, 40, 19})})));

  auto cat = Get("/reports/sales/summary?dimension=category", boss_);
  // Of 50 sold in all, fruit has 20 + 10 = 30, or 60.0 per cent. The pear without a category and
  // the product without a master row fall together under 未分类. Shares are texts with one decimal.
  EXPECT_EQ(cat.data()["rows"],
            (Json::array({Json::array({"水果", 3, 30, "60.0"}), Json::array({"未分类", 2, 20, "40.0"})})));

  auto customers = Get("/reports/sales/summary?dimension=customer", boss_);
  ASSERT_EQ(customers.status, 200) << customers.body.dump();
  // The customer whose name is null still gets a row of its own.
  EXPECT_EQ(customers.data()["rows"].size(), 2u);

  auto product = Get("/reports/sales/summary?dimension=product&category_id=5", boss_);
  // Three apples at 10 make 30, with a cost of 3 x 6 = 18: profit 12, or 40 per cent of the
  // amount. The filter on category 5 removes the other two products.
  EXPECT_EQ(product.data()["rows"], (Json::array({Json::array({"苹果", 3, 30, 12, 40})})));

  auto detail =
      Get("/reports/sales/detail?from=2025-03-01&to=2025-03-01&partner_id=12abc&product_id=-1", boss_);
  // "12abc" and -1 are not usable ids and are ignored instead of matching nothing, so the three
  // lines of that day remain. The end date is inclusive.
  EXPECT_EQ(detail.data()["rows"].size(), 3u);
  EXPECT_EQ(Get("/reports/sales/detail?from=2025-03-02", boss_).data()["rows"].size(), 1u);
  EXPECT_EQ(Get("/reports/sales/detail?product_id=2", boss_).data()["rows"].size(), 1u);

  auto profit = Get("/reports/sales/profit", boss_);
  EXPECT_EQ(profit.data()["headers"].size(), 7u);
  EXPECT_EQ(profit.data()["rows"][0][0], "苹果");
}

TEST_F(ReportApiTest, StockSummaryWalksTodaysStockBackToThePeriod) {
  Exec("INSERT INTO md_unit (id,tenant_id,unit_name) VALUES (903,1,'个')");
  Exec(
      "INSERT INTO md_product (id,tenant_id,product_code,product_name,unit_id,spec) VALUES"
      " (1,1,'A1','苹果',903,'大'),(2,1,'A2','梨',NULL,NULL),(3,1,'A3','桃',NULL,NULL),(4,1,'A4','枣',NULL,"
      "NULL)");
  // Product 3 has neither a stock row nor a movement and must not be listed, while product 4, at
  // 0, is listed because of its movement.
  Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES (1,1,1,12),(1,1,2,5),(1,1,4,0)");
  // Quantities are positive and the direction, 1 or -1, gives the sign. The time is given in local
  // terms and stored in UTC.
  auto log = [&](int64_t product, const char* type, int dir, double qty, const std::string& local) {
    Exec(std::string(
             "INSERT INTO inv_stock_log (tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,qty,"
             "created_at) VALUES (1,1,") +
         std::to_string(product) + ",'D','" + type + "'," + std::to_string(dir) + "," + std::to_string(qty) +
         ",'" + Utc(local) + "')");
  };
  log(1, "CR", 1, 10, "2025-03-01 07:00:00");  // 07:00 local: inside the period although UTC says Feb 28
  log(1, "SC", -1, 3, "2025-03-02 10:00:00");
  log(1, "KP", -1, 1, "2025-03-02 11:00:00");
  log(1, "POS", -1, 2, "2025-03-02 12:00:00");  // a till sale counts as a sale
  log(1, "CR", 1, 8, "2025-03-05 09:00:00");    // after the period
  log(4, "POS", -1, 2, "2025-03-02 12:00:00");  // moved only by the till, closing 0: listed all the same

  auto r = Get("/reports/inventory/summary?from=2025-03-01&to=2025-03-02", boss_);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  ASSERT_EQ(d["rows"].size(), 3u) << d.dump();
  // closing = 12 - 8 = 4; opening = 4 - (10 - 3 - 1 - 2) = 0
  EXPECT_EQ(d["rows"][0], (Json::array({"A1", "苹果", "大", "个", 0, 10, 0, 5, 0, -1, 0, 0, 0, 4})));
  // Without movements the opening equals today's 5. The null unit and specification come out as
  // empty texts.
  EXPECT_EQ(d["rows"][1], (Json::array({"A2", "梨", "", "", 5, 0, 0, 0, 0, 0, 0, 0, 0, 5})));
  // The stock is 0 today and 2 were sold in the period, so the opening is worked back to 2.
  EXPECT_EQ(d["rows"][2], (Json::array({"A4", "枣", "", "", 2, 0, 0, 2, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(d["summary"]["商品数"], 3);
  // Closings of 4, 5 and 0.
  EXPECT_EQ(d["summary"]["期末合计"], 9);
  EXPECT_EQ(d["summary"]["盘点合计"], -1);
  // Keys in the order of their UTF-8 bytes.
  std::vector<std::string> keys;
  for (auto it = d["summary"].begin(); it != d["summary"].end(); ++it) keys.push_back(it.key());
  // std::string compares bytes as unsigned values, which is the UTF-8 order meant here.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The one row is the receipt of 07:00 local time, whose UTC date is the day before. The period
  // must be turned into UTC limits before the query, or this row would be lost.
  auto flow = Get("/reports/inventory/flow?from=2025-03-01&to=2025-03-01", boss_);
  ASSERT_EQ(flow.data()["rows"].size(), 1u);
  EXPECT_EQ(flow.data()["rows"][0][0], "2025-03-01 07:00:00");  // shown in local time
  EXPECT_EQ(flow.data()["rows"][0][3], "入库");
}

// Opening + 进货 - 进退 - 销售 + 销退 + 盘点 + 其他入 - 其他出 + 调拨 = closing, on every row.
void ExpectRowsAddUp(const Json& rows) {
  // Columns 4 to 13 hold the figures. 进退, 销售 and 其他出 are positive when goods leave and so are
  // subtracted; 盘点 and 调拨 carry their own sign and are added. The tolerance covers the rounding of
  // the sum made here.
  for (const Json& row : rows) {
    const double sum = row[4].get<double>() + row[5].get<double>() - row[6].get<double>() -
                       row[7].get<double>() + row[8].get<double>() + row[9].get<double>() +
                       row[10].get<double>() - row[11].get<double>() + row[12].get<double>();
    EXPECT_NEAR(sum, row[13].get<double>(), 1e-9) << row.dump();
  }
}

// Every kind of movement the program writes counts in a column, reversals against the column of what
// they reverse, so that each row adds up.
TEST_F(ReportApiTest, StockSummaryCountsEveryKindOfMovement) {
  // Each case is one movement and the single column that must show it. In the columns for incoming
  // goods and the signed ones the value is dir x qty, in 进退, 销售 and 其他出 it is the opposite:
  // CT-VOID brings 2 back in, so 进退 shows -2.
  struct Case {
    const char* kind;
    int dir;
    double qty;
    // A kind that is not recognised, XX here, goes by its direction to 其他入 or 其他出. XX-VOID with
    // direction -1 undoes an incoming movement and therefore lowers 其他入.
    int column;  // 5 进货 ... 12 调拨
    double value;
  } cases[] = {
      {"CR", 1, 10, 5, 10},         {"CR-VOID", -1, 4, 5, -4},       {"CR-UNAUDIT", -1, 1, 5, -1},
      {"CT", -1, 2, 6, 2},          {"CT-VOID", 1, 2, 6, -2},        {"SC", -1, 3, 7, 3},
      {"POS", -1, 2, 7, 2},         {"SC-UNAUDIT", 1, 3, 7, -3},     {"ST", 1, 1, 8, 1},
      {"RTN", 1, 1, 8, 1},          {"ST-VOID", -1, 1, 8, -1},       {"KP", -1, 1, 9, -1},
      {"KI", 1, 6, 10, 6},          {"INIT", 1, 20, 10, 20},         {"KI-VOID", -1, 6, 10, -6},
      {"KO", -1, 2, 11, 2},         {"KO-VOID", 1, 2, 11, -2},       {"KT", -1, 5, 12, -5},
      {"KT-IN", 1, 5, 12, 5},       {"KT-IN-UNAUDIT", -1, 5, 12, -5}, {"KT-VOID", 1, 5, 12, 5},
      {"XX", 1, 3, 10, 3},          {"XX", -1, 1, 11, 1},            {"XX-VOID", -1, 3, 10, -3},
  };
  Exec("INSERT INTO md_product (id,tenant_id,product_code,product_name) VALUES (1,1,'A1','苹果')");
  // The log and the stock are emptied for each case, so that the report sees one movement against
  // a known stock of 100.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    Exec("DELETE FROM inv_stock_log");
    Exec("DELETE FROM inv_stock");
    Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES (1,1,1,100)");
    Exec(std::string("INSERT INTO inv_stock_log (tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,"
                     "qty,created_at) VALUES (1,1,1,'D','") +
         c.kind + "'," + std::to_string(c.dir) + "," + std::to_string(c.qty) + ",'" +
         Utc("2025-03-01 10:00:00") + "')");
    auto r = Get("/reports/inventory/summary?from=2025-03-01", boss_);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& rows = r.data()["rows"];
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    for (int col = 5; col <= 12; ++col) {
      // The other columns are checked for 0 as well, so a movement counted twice would be found.
      EXPECT_EQ(rows[0][col].get<double>(), col == c.column ? c.value : 0) << "column " << col;
    }
    // The opening is today's stock with the movement taken back: 90 before a purchase of 10, 103
    // before a sale of 3.
    EXPECT_EQ(rows[0][4].get<double>(), 100 - c.dir * c.qty);
    ExpectRowsAddUp(rows);
  }
}

// The summary of a day's work made through the program itself: opening stock, a purchase, till sales
// and a refund, a transfer, a voided delivery and an unaudited return.
class StockSummaryFlowTest : public ReportApiTest {
 protected:
  // The extra routes come first because the base SetUp() starts the server. The clerk and the
  // warehouses come after it, when the API runs and the base users exist.
  void SetUp() override {
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    docs_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), docs_);
    http::handler::RegisterPosRoutes(api_.tenant(), api_.repos());
    ReportApiTest::SetUp();
    clerk_ = api_.SignIn(1, 102,
                         {"GoodsView", "GoodsManage", "PurchaseView", "PurchaseCreate", "PurchaseEdit",
                          "PurchaseAudit", "PurchaseVoid", "PosRetail", "PosRefund"});
    Exec("INSERT INTO md_warehouse (id,tenant_id,warehouse_code,warehouse_name) VALUES "
         "(501,1,'W1','主仓'),(502,1,'W2','门店')");
  }

  // Posts as the clerk and returns the data of the answer, or an empty Json after a refusal, which
  // is already recorded as a failure with its path.
  Json Ok(const std::string& path, const Json& body) {
    auto r = api_.Post("/api/v1" + path, body, clerk_);
    EXPECT_EQ(r.code(), 0) << path << " " << r.body.dump();
    return r.code() == 0 ? r.data() : Json();
  }
  // A saved document of one line of the product, audited.
  std::string Audited(const char* type, double qty, double price, const char* target = nullptr) {
    // Uses product_, so the product must be created first. The document is saved with status 1 and
    // audited in a second request, since it is the audit that follows the program's own way of
    // moving stock.
    Json body{{"doc_type", type},
              {"warehouse_id", "501"},
              {"status", 1},
              {"lines", Json::array({Json{{"product_id", product_}, {"qty", qty}, {"price", price}}})}};
    // Only a transfer names a target; the goods leave warehouse 501.
    if (target != nullptr) body["target_warehouse_id"] = target;
    std::string no = Ok("/documents", body).value("doc_no", std::string());
    Ok("/documents/" + no + "/audit", Json::object());
    return no;
  }

  http::handler::DocumentServices docs_;
  std::string clerk_, product_;
};

TEST_F(StockSummaryFlowTest, ADayOfWorkAddsUpOnEveryRow) {
  // The opening stock of 20 is given with the product itself. The program books it as a movement
  // of kind INIT, which the end of this test moves back in time.
  product_ = Ok("/products", Json{{"product_code", "K1"},
                                  {"product_name", "可乐"},
                                  {"cost_price", 2},
                                  {"retail_price", 3.5},
                                  {"init_stock", {{{"warehouse_id", "501"}, {"qty", 20}}}}})
                 .value("id", std::string());
  ASSERT_FALSE(product_.empty());
  Audited("CR", 12, 5);
  // The inner call runs first, so the delivery is audited and then voided. Its 3 go out and come
  // back, both counted under 销售, and leave nothing there.
  Ok("/documents/" + Audited("SC", 3, 8) + "/void", Json{{"reason", "录错"}});
  Audited("ST", 1, 8);
  Ok("/documents/" + Audited("ST", 2, 8) + "/unaudit", Json::object());
  const std::string txn =
      Ok("/pos/checkout", Json{{"warehouse_id", "501"},
                               {"lines", Json::array({Json{{"product_id", product_},
                                                           {"product_name", "可乐"},
                                                           {"qty", 4},
                                                           {"sell_price", 3.5}}})},
                               {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 14}}})}})
          .value("txn_no", std::string());
  // One of the four bottles comes back with reference to the sale. It counts under 销退 together
  // with the audited return of 1, which gives the 2 expected.
  Ok("/pos/refund", Json{{"ref_txn_no", txn},
                         {"warehouse_id", "501"},
                         {"lines", Json::array({Json{{"product_id", product_}, {"qty", 1}}})}});
  Audited("KT", 5, 0, "502");

  // The same day is read for the whole shop and for each warehouse. For the shop the two halves of
  // the transfer cancel to 0; for a single warehouse they show as -5 and 5, and the closings 25
  // and 5 add up to 30.
  struct Case {
    std::string query;
    Json row;  // opening, 进货, 进退, 销售, 销退, 盘点, 其他入, 其他出, 调拨, closing
  } cases[] = {
      // 20 opening stock + 12 bought - 4 sold at the till + 1 returned + 1 refunded = 30; the voided
      // delivery, the unaudited return and the transfer inside the shop move nothing in the end.
      {"", Json::array({0, 12, 0, 4, 2, 0, 20, 0, 0, 30})},
      {"warehouse_id=501", Json::array({0, 12, 0, 4, 2, 0, 20, 0, -5, 25})},
      {"warehouse_id=502", Json::array({0, 0, 0, 0, 0, 0, 0, 0, 5, 5})},
  };
  for (const auto& c : cases) {
    auto r = Get("/reports/inventory/summary?" + c.query, boss_);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& rows = r.data()["rows"];
    ASSERT_EQ(rows.size(), 1u) << c.query << " " << rows.dump();
    Json figures = Json::array();
    // Takes the ten figures from opening to closing and leaves out code, name, specification and
    // unit.
    for (int col = 4; col <= 13; ++col) figures.push_back(rows[0][col]);
    EXPECT_EQ(figures, c.row) << c.query;
    ExpectRowsAddUp(rows);
  }

  // With the opening stock taken before the period, it is the period's opening.
  Exec("UPDATE inv_stock_log SET created_at='" + Utc(LocalDay(-3) + " 12:00:00") + "' WHERE biz_type='INIT'");
  // The period starts yesterday and the INIT movement now lies three days back, so its 20 must
  // move from 其他入 to the opening without changing the closing of 30.
  auto r = Get("/reports/inventory/summary?from=" + LocalDay(-1), boss_);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& rows = r.data()["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0][4], 20);
  EXPECT_EQ(rows[0][10], 0);
  EXPECT_EQ(rows[0][13], 30);
  ExpectRowsAddUp(rows);
}

TEST_F(ReportApiTest, TillReportsGroupByLocalDayAndCountWhatWasKept) {
  // 150 handed over and 50 given back: the payment report must count the 100 that stayed. At 07:00
  // local time the UTC date is still the day before, yet the sale belongs to March 1.
  Till("T1", "sale", Utc("2025-03-01 07:00:00"), 100, 60, 1, "苹果", 150, 50);
  Till("T2", "sale", Utc("2025-03-01 20:00:00"), 40, 10, 1, "苹果");
  Till("R1", "refund", Utc("2025-03-01 21:00:00"), 30, 10);
  // A payment without a method name and without a transaction of its own: the payment report reads
  // the payments themselves and shows the null name as an empty text.
  Exec("INSERT INTO pos_payment (tenant_id,txn_no,method_name,amount,created_at) VALUES (1,'T3',NULL,10,'" +
       Utc("2025-03-01 22:00:00") + "')");
  auto daily = Get("/reports/pos/daily?from=2025-03-01&to=2025-03-01", boss_);
  ASSERT_EQ(daily.status, 200) << daily.body.dump();
  // Two sales of 100 + 40 = 140, less refunds of 30, leave 110. The cashier id is a text.
  EXPECT_EQ(daily.data()["rows"], (Json::array({Json::array({"2025-03-01", "100", 2, 140, 30, 110})})));

  auto mix = Get("/reports/pos/payment-mix?from=2025-03-01&to=2025-03-01", boss_);
  ASSERT_EQ(mix.status, 200) << mix.body.dump();
  // The shares are taken of all payments, 140 + 10 = 150: 93.3 and 6.7 per cent.
  EXPECT_EQ(mix.data()["rows"],
            (Json::array({Json::array({"现金", 140, "93.3"}), Json::array({"", 10, "6.7"})})));
}

TEST_F(ReportApiTest, FinanceAndMemberReports) {
  Exec(
      "INSERT INTO fin_receivable "
      "(tenant_id,receivable_no,partner_id,partner_name,total_amount,paid_amount,status)"
      " VALUES (1,'R1',7,'甲',100,40,1),(1,'R2',7,'甲',50,0,9),(1,'R3',8,NULL,10,0,0)");
  auto recv = Get("/reports/finance/receivable", boss_);
  ASSERT_EQ(recv.status, 200) << recv.body.dump();
  // The voided 50 is left out, so 甲 owes 100 - 40 = 60. The customer without a name keeps his row
  // under an empty text.
  EXPECT_EQ(recv.data()["rows"],
            (Json::array({Json::array({"甲", 100, 40, 60}), Json::array({"", 10, 0, 10})})));

  Exec("INSERT INTO mbr_level (id,tenant_id,level_name) VALUES (901,1,'金卡')");
  Exec(
      "INSERT INTO mbr_member (id,tenant_id,member_name,mobile,level_id,created_at) VALUES"
      " (1,1,'张三','138',901,'" +
      Utc("2025-03-01 07:00:00") + "'),(2,1,'李四','139',NULL,'" + Utc("2025-03-02 12:00:00") + "')");
  // Three purchases make 31, and 31 / 3 = 10.333 is shown as 10.33, which the ranking below
  // checks.
  for (double amount : {10.0, 10.0, 11.0}) {
    Exec("INSERT INTO mbr_consume_log (tenant_id,member_id,consume_type,consume_amount) VALUES (1,1,'pos'," +
         std::to_string(amount) + ")");
  }
  auto ranking = Get("/reports/member/ranking", boss_);
  EXPECT_EQ(ranking.data()["rows"][0], (Json::array({"张三", "138", "金卡", 3, 31, 10.33})));
  auto rfm = Get("/reports/member/rfm", boss_);
  // A member who has bought nothing is still listed, with zeros, and falls into the sleeping
  // group.
  EXPECT_EQ(rfm.data()["rows"][1], (Json::array({"李四", "139", "", 0, 0, "沉睡客户"})));
  auto growth = Get("/reports/member/growth?from=2025-03-01&to=2025-03-01", boss_);
  // The member who joined at 07:00 local time counts on that local day; the other one joined a day
  // later and is outside the period.
  EXPECT_EQ(growth.data()["rows"], (Json::array({Json::array({"2025-03-01", 1})})));
  EXPECT_TRUE(Get("/reports/member/growth?from=2024-01-01&to=2024-01-02", boss_).data()["rows"].is_null());

  // An id in the path that is no number is a bad request, not an empty report.
  auto bad = Get("/reports/member/abc/preference", boss_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), 10001);
  EXPECT_EQ(Get("/reports/member/1/preference", boss_).status, 200);
}

TEST_F(ReportApiTest, EachRouteKeepsItsOwnGate) {
  EXPECT_EQ(Get("/reports/sales/detail", viewer_).status, 200);
  // The viewer may read sales details but not these. The profit report lies under the sales path
  // and is closed all the same, so the gate cannot be judged by the path.
  for (const char* path :
       {"/reports/finance/receivable", "/reports/finance/payable", "/reports/finance/cashflow",
        "/reports/finance/expense", "/reports/sales/profit", "/reports/member/rfm"}) {
    auto r = Get(path, viewer_);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.code(), 30003) << path;
  }
}

// ---- workbook download -----------------------------------------------------------------------------

struct Download {
  // Stays 0 when no answer came at all, which no HTTP status equals, so the callers' status checks
  // fail on it.
  int status = 0;
  std::string disposition, type, body;
};

class ReportExportTest : public ReportApiTest {
 protected:
  // The query is put into the address as it stands, so the caller encodes what needs it and may
  // add further parameters to the report key.
  Download Fetch(const std::string& query, const std::string& token) {
    httplib::Client client("127.0.0.1", Port());
    // A workbook is sent once it is written, which for tens of thousands of rows on a busy machine
    // takes what it takes: the client waits for the answer, up to just under ctest's limit (so a run
    // outside ctest that hangs ends too). These tests check what it holds.
    client.set_read_timeout(std::chrono::seconds(280));
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    auto r = client.Get("/api/v1/export/report?" + query, h);
    Download d;
    if (!r) return d;
    d.status = r->status;
    // The client hands header values over percent-decoded.
    d.disposition = r->get_header_value("Content-Disposition");
    d.type = r->get_header_value("Content-Type");
    d.body = r->body;
    return d;
  }
  // A second listener on the same router, for requests whose raw answer (headers, bytes) matters.
  int Port() {
    // Started at the first call and kept for the rest of the test. Port 0 lets the system choose a
    // free one. The listener uses the router of api_, so tokens from api_.SignIn() are valid on it
    // too.
    if (!server_) {
      server_ = std::make_unique<http::Server>(api_.router());
      auto port = server_->Start("127.0.0.1", 0);
      EXPECT_TRUE(port.ok());
      port_ = port.ok() ? *port : 0;
    }
    return port_;
  }
  void TearDown() override {
    // Stops the listener before the members are destroyed, while the router it serves still
    // exists. A test that fetched nothing has no server to stop.
    if (server_) server_->Stop();
  }
  // One entry of the workbook, through unzip.
  std::string Entry(const std::string& bytes, const std::string& name) {
    const norla::testing::TempDir dir("norla-xlsx");
    const auto file = dir.path() / "book.xlsx";
    {
      // The inner block closes the file, and so writes out what is still buffered, before unzip
      // reads it.
      std::ofstream out(file, std::ios::binary);
      out << bytes;
    }
    // -p sends the entry to standard output, and error messages are dropped. If the entry does not
    // exist or the bytes are no archive, the result is an empty text, so the callers' searches
    // fail.
    std::string cmd = "unzip -p '" + file.string() + "' '" + name + "' 2>/dev/null";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  }
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(ReportExportTest, EveryKeyDownloadsItsSheet) {
  Doc("SC1", "SC", "2025-03-01", {{1, "苹果", 2, 10, 6}});
  Exec("INSERT INTO md_product (id,tenant_id,product_code,product_name) VALUES (1,1,'00123','苹果')");
  Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES (1,1,1,12)");
  // columns is the number of header cells. A key may carry a parameter, as member_preference does:
  // the text is placed directly in the query. No member 42 exists, and the sheet still comes with
  // its title and headers.
  struct Case {
    std::string key, title;
    size_t columns;
  };
  const Case cases[] = {
      {"sales_detail", "销售明细", 8},
      {"sales_summary_day", "销售汇总(按日)", 5},
      {"sales_summary_product", "销售汇总(按商品)", 5},
      {"sales_summary_category", "销售汇总(按分类)", 4},
      {"sales_summary_customer", "销售汇总(按客户)", 3},
      {"sales_profit", "销售毛利分析", 7},
      {"purchase_detail", "采购明细", 7},
      {"purchase_summary_supplier", "采购汇总(按供应商)", 3},
      {"purchase_summary_product", "采购汇总(按商品)", 4},
      {"inventory_stock", "当前库存查询", 5},
      {"stock_flow", "库存变动流水", 12},
      {"inventory_turnover", "库存周转率", 3},
      {"inventory_warning", "库存预警", 6},
      {"inventory_summary", "进销存汇总表", 14},
      {"pos_daily", "收银日报", 6},
      {"pos_shift", "交班汇总", 8},
      {"pos_payment_mix", "支付方式占比", 3},
      {"finance_receivable", "应收汇总", 4},
      {"finance_payable", "应付汇总", 4},
      {"finance_cashflow", "收支明细", 7},
      {"finance_expense", "费用统计", 3},
      {"member_ranking", "会员消费排行", 6},
      {"member_rfm", "RFM 分析", 6},
      {"member_growth", "会员增长趋势", 2},
      {"member_preference&member_id=42", "商品偏好 Top10", 4},
  };
  for (const auto& c : cases) {
    auto d = Fetch("report=" + c.key + "&from=2025-03-01&to=2025-03-31", boss_);
    ASSERT_EQ(d.status, 200) << c.key << " " << d.body;
    EXPECT_EQ(d.type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_TRUE(norla::testing::NamesBoth(d.disposition, c.title + "_2025-03-01_至_2025-03-31.xlsx", ".xlsx"))
        << c.key;
    // Texts are written in their cells (the workbook is written row by row).
    const std::string sheet = Entry(d.body, "xl/worksheets/sheet1.xml");
    ASSERT_FALSE(sheet.empty()) << c.key;
    EXPECT_NE(sheet.find(c.title), std::string::npos) << c.key;
    // The header columns and only they are 15 wide.
    const std::string last = service::excel::ColumnName(static_cast<int>(c.columns) - 1);
    EXPECT_NE(sheet.find("<col min=\"1\" max=\"" + std::to_string(c.columns) + "\" width=\"15.7109375\""),
              std::string::npos)
        << c.key << " " << sheet.substr(0, 600);
    // The headers stand in row 3 and the data starts in row 4, so the last header cell of a report
    // with five columns is E3.
    EXPECT_NE(sheet.find("r=\"" + last + "3\""), std::string::npos) << c.key;
  }
}

TEST_F(ReportExportTest, CellsKeepTheirKindAndTheSummaryFollowsTheRows) {
  Exec("INSERT INTO md_product (id,tenant_id,product_code,product_name) VALUES (1,1,'00123','苹果')");
  Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES (1,1,1,12)");
  auto d = Fetch("report=inventory_summary", boss_);
  ASSERT_EQ(d.status, 200);
  const std::string sheet = Entry(d.body, "xl/worksheets/sheet1.xml");
  // A code of digits stays a text cell; the quantity is a number.
  EXPECT_NE(sheet.find("<c r=\"A4\" t=\"inlineStr\"><is><t>00123</t></is></c>"), std::string::npos) << sheet;
  // N is the fourteenth column, the closing stock.
  EXPECT_NE(sheet.find("<c r=\"N4\"><v>12</v>"), std::string::npos) << sheet;
  // The summary row right after the one data row.
  const size_t summary = sheet.find("<row r=\"5\"><c r=\"A5\" s=\"3\" t=\"inlineStr\">");
  ASSERT_NE(summary, std::string::npos) << sheet;
  // The search starts at the summary row, so the same text further up would not count.
  EXPECT_NE(sheet.find("<t>商品数: 1</t>", summary), std::string::npos) << sheet;
  // Neither from nor to: the local minute names the file.
  EXPECT_NE(d.disposition.find(core::FormatLocal(std::chrono::system_clock::now(), "%Y%m%d_")),
            std::string::npos);
}

// 0.1 + 0.2 received into a stock of 0.3: in binary the sum is 0.30000000000000004 and the opening
// 0.3 - 0.30000000000000004 a residue of -5.6e-17. The summary shows and writes the quantities at their
// decimals: an opening of 0 (never -0) and receipts of 0.3, on the page and in the workbook.
TEST_F(ReportExportTest, StockSummaryShowsAndWritesSumsWithoutBinaryResidue) {
  Exec("INSERT INTO md_product (id,tenant_id,product_code,product_name) VALUES (1,1,'P1','苹果')");
  Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty) VALUES (1,1,1,0.3)");
  Exec(
      "INSERT INTO inv_stock_log (tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,qty,created_at)"
      " VALUES (1,1,1,'D1','CR',1,0.1,'" +
      Utc("2025-03-01 10:00:00") + "'),(1,1,1,'D2','CR',1,0.2,'" + Utc("2025-03-01 11:00:00") + "')");
  const std::string period = "from=2025-03-01&to=2025-03-31";

  auto r = Get("/reports/inventory/summary?" + period, boss_);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  const Json& d = r.data();
  ASSERT_EQ(d["rows"].size(), 1u) << d.dump();
  // The same figures are taken from the row and from the summary, as both are sums and could each
  // carry a residue.
  struct Figure {
    const char* what;
    Json value;
    double want;
  } figures[] = {
      {"opening", d["rows"][0][4], 0},          {"receipts", d["rows"][0][5], 0.3},
      {"closing", d["rows"][0][13], 0.3},       {"期初合计", d["summary"]["期初合计"], 0},
      {"进货合计", d["summary"]["进货合计"], 0.3}, {"期末合计", d["summary"]["期末合计"], 0.3},
  };
  for (const auto& f : figures) {
    ASSERT_TRUE(f.value.is_number()) << f.what << ": " << d.dump();
    // Compared exactly, as a tolerance would hide the very residue this test looks for.
    EXPECT_EQ(f.value.get<double>(), f.want) << f.what << ": " << f.value.dump();
    // -0 equals 0 in a comparison, so the sign needs a check of its own.
    EXPECT_FALSE(std::signbit(f.value.get<double>())) << f.what << ": " << f.value.dump();
  }

  auto book = Fetch("report=inventory_summary&" + period, boss_);
  ASSERT_EQ(book.status, 200);
  const std::string sheet = Entry(book.body, "xl/worksheets/sheet1.xml");
  // E holds the opening and F the receipts, the columns with index 4 and 5 of the answer.
  EXPECT_NE(sheet.find("<c r=\"E4\"><v>0</v>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"F4\"><v>0.3</v>"), std::string::npos) << sheet;
  for (const char* text : {"<t>期初合计: 0</t>", "<t>进货合计: 0.3</t>", "<t>期末合计: 0.3</t>"})
    EXPECT_NE(sheet.find(text), std::string::npos) << text << " in " << sheet;
}

TEST_F(ReportExportTest, AStockMovementPeriodOfSixtyThousandExportsTheNewestFiftyThousand) {
  // 60000 movements one second apart, numbered in time order, in statements of 1000 rows.
  for (int from = 1; from <= 60000; from += 1000) {
    // The statement gives its own ids with id as the first column, so WithIds() leaves it alone
    // and the ids follow the order in time.
    std::string sql =
        "INSERT INTO inv_stock_log (id,tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,qty,"
        "cost_price,before_qty,after_qty,created_at) VALUES ";
    for (int i = from; i < from + 1000; ++i) {
      char at[32];
      // The counter is taken as seconds of the day: 3661 gives 01:01:01 and 60000 gives 16:40:00,
      // so the whole run stays within one date.
      std::snprintf(at, sizeof at, "2025-03-02 %02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      sql += (i == from ? "(" : ",(") + std::to_string(700000 + i) + ",1,1,1,'D" + std::to_string(i) +
             "','KI',1,1,1,0,1,'" + at + "')";
    }
    Exec(sql);
  }
  auto d = Fetch("report=stock_flow&from=2025-03-01&to=2025-03-31", boss_);
  ASSERT_EQ(d.status, 200) << d.body.substr(0, 300);
  const std::string sheet = Entry(d.body, "xl/worksheets/sheet1.xml");
  // Rows 4 to 50003 hold the newest first (D60000) down to D10001; nothing follows.
  EXPECT_NE(sheet.find("<c r=\"B4\" t=\"inlineStr\"><is><t>D60000</t></is></c>"), std::string::npos);
  // The 50000 rows from row 4 on end at row 50003, and 60000 - 49999 = 10001 is the last number
  // kept. Exporting the oldest rows instead would fail on both ends.
  EXPECT_NE(sheet.find("<c r=\"B50003\" t=\"inlineStr\"><is><t>D10001</t></is></c>"), std::string::npos);
  EXPECT_EQ(sheet.find("<row r=\"50004\""), std::string::npos);
}

// Every report names the kind of each column, every cell is of its column's kind, and identifiers
// travel as decimal strings equal to the stored id, in the answer and in the workbook, also above 2^53
// (where a JSON number or a sheet's number would lose the last digits).
TEST_F(ReportExportTest, EveryColumnHasAKindAndIdentifiersStayExact) {
  // Kept as text and joined into the SQL and the expected cells, so the test itself does not pass
  // it through a double.
  const std::string big = "258533571164110850";  // above 2^53: a double reads it as ...848
  const std::string day = "2025-03-01";
  Exec("INSERT INTO md_category (id,tenant_id,category_name) VALUES (5,1,'水果')");
  Exec(
      "INSERT INTO md_product (id,tenant_id,product_code,product_name,category_id,min_stock) VALUES"
      " (1,1,'P1','苹果',5,100)");
  Exec("INSERT INTO inv_stock (tenant_id,warehouse_id,product_id,qty,avg_cost) VALUES (1,1,1,1.8,0.1)");
  Exec(
      "INSERT INTO inv_stock_log (tenant_id,warehouse_id,product_id,doc_no,biz_type,direction,qty,cost_price,"
      "before_qty,after_qty,created_at) VALUES (1,1,1,'SC1','SC',-1,0.3,0.1,2.1,1.8,'" +
      Utc(day + " 10:00:00") + "')");
  // The fixtures give every report below at least one row on this day. The fractions 0.3, 0.1 and
  // 2.1 have no exact binary form, so sums and products of them are exercised as well.
  Doc("SC1", "SC", day, {{1, "苹果", 0.3, 3, 0.1}});
  Doc("CR1", "CR", day, {{1, "苹果", 2.1, 0.1, 0.1}}, 2, 8, "'供应商乙'");
  Exec(
      "INSERT INTO pos_transaction (tenant_id,txn_no,cashier_id,member_id,txn_type,total_amount,created_at)"
      " VALUES (1,'T1'," +
      big + ",1,'sale',19.9,'" + Utc(day + " 09:00:00") + "'),(1,'R1'," + big + ",1,'refund',7.5,'" +
      Utc(day + " 09:30:00") + "')");
  Exec(
      "INSERT INTO pos_transaction_line (tenant_id,txn_no,line_no,product_id,product_name,qty,amount) VALUES"
      " (1,'T1',1,1,'苹果',1,19.9)");
  Exec("INSERT INTO pos_payment (tenant_id,txn_no,method_name,amount,created_at) VALUES (1,'T1','现金',19.9,'" +
       Utc(day + " 09:00:00") + "')");
  Exec(
      "INSERT INTO pos_shift (tenant_id,shift_no,cashier_id,start_time,status,total_sales,total_refunds,"
      "cash_expected,cash_actual) VALUES (1,'SFT1'," +
      big + ",'" + day + " 08:00:00',1,19.9,7.5,19.9,12.4)");
  Exec(
      "INSERT INTO fin_receivable (tenant_id,receivable_no,partner_id,partner_name,total_amount,paid_amount,"
      "status) VALUES (1,'AR1',7,'客户甲',81,0,0)");
  Exec(
      "INSERT INTO fin_payable (tenant_id,payable_no,partner_id,partner_name,total_amount,paid_amount,status)"
      " VALUES (1,'AP1',8,'供应商乙',0.21,0,0)");
  Exec(
      "INSERT INTO fin_cashflow (tenant_id,flow_no,flow_type,category,amount,flow_date,payment_method,ref_no,"
      "remark) VALUES (1,'F1','income','销售',19.9,'" +
      day + "','现金','T1','')");
  Exec("INSERT INTO fin_expense (tenant_id,expense_no,category,amount,expense_date) VALUES (1,'E1','房租',27.4,'" +
       day + "')");
  Exec("INSERT INTO mbr_member (id,tenant_id,member_name,mobile,created_at) VALUES (1,1,'张三','138','" +
       Utc(day + " 07:00:00") + "')");
  Exec("INSERT INTO mbr_consume_log (tenant_id,member_id,consume_type,consume_amount,created_at) VALUES "
       "(1,1,'pos',19.9,'" +
       Utc(day + " 09:00:00") + "')");

  // Pairs the address of a report with its export key, so that the page and the workbook are
  // checked on the same data.
  struct Case {
    std::string path, export_key;
  };
  const Case cases[] = {
      {"/reports/sales/detail", "sales_detail"},
      {"/reports/sales/summary", "sales_summary_day"},
      {"/reports/sales/summary?dimension=product", "sales_summary_product"},
      {"/reports/sales/summary?dimension=category", "sales_summary_category"},
      {"/reports/sales/summary?dimension=customer", "sales_summary_customer"},
      {"/reports/sales/profit", "sales_profit"},
      {"/reports/purchase/detail", "purchase_detail"},
      {"/reports/purchase/summary", "purchase_summary_supplier"},
      {"/reports/purchase/summary?dimension=product", "purchase_summary_product"},
      {"/reports/inventory/stock", "inventory_stock"},
      {"/reports/inventory/flow", "stock_flow"},
      {"/reports/inventory/turnover", "inventory_turnover"},
      {"/reports/inventory/warning", "inventory_warning"},
      {"/reports/inventory/summary", "inventory_summary"},
      {"/reports/pos/daily", "pos_daily"},
      {"/reports/pos/shift", "pos_shift"},
      {"/reports/pos/payment-mix", "pos_payment_mix"},
      {"/reports/finance/receivable", "finance_receivable"},
      {"/reports/finance/payable", "finance_payable"},
      {"/reports/finance/cashflow", "finance_cashflow"},
      {"/reports/finance/expense", "finance_expense"},
      {"/reports/member/ranking", "member_ranking"},
      {"/reports/member/rfm", "member_rfm"},
      {"/reports/member/growth", "member_growth"},
      {"/reports/member/1/preference", "member_preference&member_id=1"},
  };
  const std::set<std::string> known = {"text", "id", "count", "money", "rate", "qty"};
  for (const auto& c : cases) {
    // Some paths already have a query, and the dates must then be joined with & instead of ?.
    const std::string sep = c.path.find('?') == std::string::npos ? "?" : "&";
    auto r = Get(c.path + sep + "from=" + day + "&to=" + day, boss_);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body.dump();
    const Json& d = r.data();
    ASSERT_EQ(d["column_kinds"].size(), d["headers"].size()) << c.path;
    // An empty report would pass the cell checks below without testing anything.
    ASSERT_TRUE(d["rows"].is_array() && !d["rows"].empty()) << c.path << " " << d.dump();
    std::vector<size_t> id_columns;
    for (size_t i = 0; i < d["column_kinds"].size(); ++i) {
      // A kind outside this set fails here, so a new kind must be added to the set and to the cell
      // checks below.
      EXPECT_TRUE(known.count(d["column_kinds"][i].get<std::string>())) << c.path << " " << i;
      if (d["column_kinds"][i] == "id") id_columns.push_back(i);
    }
    for (const Json& row : d["rows"]) {
      ASSERT_EQ(row.size(), d["headers"].size()) << c.path;
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string kind = d["column_kinds"][i];
        // The kind fixes the JSON type: text and id are strings, also when a value is empty, and a
        // count is an integer. Money, rates and quantities need only be numbers, as a round amount
        // may arrive as an integer.
        if (kind == "text" || kind == "id") {
          EXPECT_TRUE(row[i].is_string()) << c.path << " column " << i << ": " << row[i];
        } else if (kind == "count") {
          EXPECT_TRUE(row[i].is_number_integer()) << c.path << " column " << i << ": " << row[i];
        } else {
          EXPECT_TRUE(row[i].is_number()) << c.path << " column " << i << ": " << row[i];
        }
      }
    }
    // The till reports name the cashier: the stored id, to the last digit.
    if (c.export_key == "pos_daily" || c.export_key == "pos_shift") {
      ASSERT_EQ(id_columns.size(), 1u) << c.path;
      for (const Json& row : d["rows"]) EXPECT_EQ(row[id_columns[0]], big) << c.path;
    } else {
      // The other reports must not name an id column, so an identifier added to one of them has to
      // be covered here.
      EXPECT_TRUE(id_columns.empty()) << c.path;
    }

    auto book = Fetch("report=" + c.export_key + "&from=" + day + "&to=" + day, boss_);
    ASSERT_EQ(book.status, 200) << c.export_key;
    const std::string sheet = Entry(book.body, "xl/worksheets/sheet1.xml");
    if (!id_columns.empty()) {
      // A text cell holding the id, and no number anywhere near it.
      const std::string cell = "<c r=\"" + service::excel::ColumnName(static_cast<int>(id_columns[0])) +
                               "4\" t=\"inlineStr\"><is><t>" + big + "</t>";
      // Row 4 is the first data row. The quoted type makes sure that the id is a text cell.
      EXPECT_NE(sheet.find(cell), std::string::npos) << c.export_key << " " << sheet;
      // These are the leading digits of the same id written as a floating-point number, the form
      // it would take in a numeric cell.
      EXPECT_EQ(sheet.find("2.5853357116411"), std::string::npos) << c.export_key;
    }
  }
}

TEST_F(ReportExportTest, MoneyCellsAreNumbersShownWithTwoDecimals) {
  // Both debts belong to one partner and fall into one row, whose total 0.1 + 0.2 is not exactly
  // 0.3 in binary.
  Exec(
      "INSERT INTO fin_receivable (tenant_id,receivable_no,partner_id,partner_name,total_amount,paid_amount,"
      "status) VALUES (1,'AR1',7,'客户甲',0.1,0,0),(1,'AR2',7,'客户甲',0.2,0,0)");
  auto r = Get("/reports/finance/receivable", boss_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["column_kinds"], (Json::array({"text", "money", "money", "money"})));
  auto d = Fetch("report=finance_receivable", boss_);
  ASSERT_EQ(d.status, 200);
  const std::string sheet = Entry(d.body, "xl/worksheets/sheet1.xml");
  const std::string styles = Entry(d.body, "xl/styles.xml");
  // B4 is a number (no t="s") with a style whose format shows two decimals.
  const size_t at = sheet.find("<c r=\"B4\" s=\"");
  ASSERT_NE(at, std::string::npos) << sheet;
  // Looks at the first 40 characters, the cell's opening tag and what follows it closely, so that
  // a text cell further on does not disturb the check.
  EXPECT_EQ(sheet.substr(at, 40).find("t=\"s\""), std::string::npos) << sheet.substr(at, 60);
  // The format is kept in a separate entry of the workbook; the cell refers to it by its style
  // number.
  EXPECT_NE(styles.find("formatCode=\"#,##0.00\""), std::string::npos) << styles;
}

TEST_F(ReportExportTest, KeysAndPermissionsAreChecked) {
  // Asked as the viewer. The stock flow is exported as stock_flow, so a key guessed from its path
  // is unknown, and keys are case-sensitive, unlike the dimension parameter. The cash flow answers
  // 403: the right to export does not replace the right to see a report.
  struct Case {
    std::string query;
    int status, code;
  };
  const Case cases[] = {
      {"report=inventory_flow", 400, 10001},
      {"report=SALES_DETAIL", 400, 10001},
      {"report=", 400, 10001},
      {"report=member_preference&member_id=0", 400, 10001},
      {"report=member_preference", 400, 10001},
      {"report=finance_cashflow", 403, 30003},
      {"report=sales_detail&from=2025-03-01&to=2025-03-01", 200, 0},
  };
  for (const auto& c : cases) {
    auto d = Fetch(c.query, viewer_);
    EXPECT_EQ(d.status, c.status) << c.query;
    // A refusal is a JSON body that holds the code. A success is the workbook itself, so the
    // status is all there is to compare.
    if (c.code != 0) {
      EXPECT_NE(d.body.find("\"code\":" + std::to_string(c.code)), std::string::npos) << c.query;
    }
  }
  // The spaces round the end date are trimmed, and since both dates are then equal the name holds
  // the day once, without 至.
  auto one_day = Fetch("report=sales_detail&from=2025-03-01&to=%202025-03-01%20", viewer_);
  EXPECT_NE(one_day.disposition.find("UTF-8''销售明细_2025-03-01.xlsx"), std::string::npos)
      << one_day.disposition;
  // Without ReportExport the route gate stops the caller.
  auto plain = api_.SignIn(1, 102, {"ReportView"});
  EXPECT_EQ(Fetch("report=sales_detail", plain).status, 403);
}

}  // namespace
}  // namespace norla
