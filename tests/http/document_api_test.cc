// Documents, audit / unaudit / void, stock queries and the sales settings over HTTP.
#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "http/handler/document_routes.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Exercises the document, stock and sales-settings endpoints over HTTP, checking both the HTTP
// status and the code, message and data inside the JSON answer. For each test the fixture wires
// the routes into its own server object, signs in a user of tenant 1 and seeds one warehouse and
// one product. Tests then post a body, usually built by Receipt, and use the document number from
// CreateDoc in the paths of later calls. The seeded ids are fixed and some tests expect the first
// number of a series, so each test relies on starting with an empty database.
class DocumentApiTest : public ::testing::Test {
 protected:
  // The services are built first because the routes take them, and the routes are registered
  // before Start. A failed ASSERT here is fatal, so gtest skips the test body instead of running
  // it on half-seeded data.
  void SetUp() override {
    services_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), services_);
    api_.Start();
    token_ = api_.SignIn(1, 100,
                         {"PurchaseView", "PurchaseCreate", "PurchaseEdit", "PurchaseAudit", "PurchaseVoid",
                          "InventoryView", "SystemConfigManage", "GoodsView"});
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                          "VALUES (501, 1, 'W1', '主仓')")
                    .ok());
    // Later checks lean on these values: min_stock 2 is read back through the stock list, and the
    // retail price of 3 differs from the 12.5 that the price take-over must write.
    ASSERT_TRUE(
        api_.db()
            .Exec(
                "INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price, min_stock) "
                "VALUES (601, 1, 'C-1', '可乐', 3, 2)")
            .ok());
  }

  // Cost and price are separate arguments so that a test can tell which one the server used.
  // Status 1 is the saved state, which can be audited; a test that wants a draft overwrites it
  // with 0.
  Json Receipt(double qty, double cost, double price) {
    return Json{
        {"doc_type", "CR"},
        {"warehouse_id", "501"},
        {"status", 1},
        {"lines",
         Json::array({Json{{"product_id", "601"}, {"qty", qty}, {"cost_price", cost}, {"price", price}}})}};
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string. After a refused create the test therefore runs on, and the
  // later failures follow from this one.
  std::string CreateDoc(const Json& body) {
    auto r = api_.Post("/api/v1/documents", body, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("doc_no", std::string());
  }

  testing::ApiServer api_;
  http::handler::DocumentServices services_;
  std::string token_;
};

// Takes one receipt from creation through audit to void. The steps build on each other: the stock
// and ledger rows read in the middle exist because of the audit.
TEST_F(DocumentApiTest, CreateAuditThenStockAndLedger) {
  std::string no = CreateDoc(Receipt(10, 5, 6));
  auto detail = api_.Get("/api/v1/documents/" + no, token_);
  ASSERT_EQ(detail.code(), 0);
  EXPECT_EQ(detail.data()["warehouse_id"], "501");
  EXPECT_EQ(detail.data()["lines"][0]["product_id"], "601");
  // 10 pieces at the price of 6 give 60; the cost of 5 would have given 50.
  EXPECT_EQ(detail.data()["total_amount"], 60);

  auto audit = api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_);
  ASSERT_EQ(audit.code(), 0) << audit.body.dump();
  EXPECT_FALSE(audit.body.contains("data"));
  // The first audit moved the document out of the saved state, so repeating it is refused and the
  // stock below counts the 10 pieces once.
  EXPECT_EQ(api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_).message(),
            "只能审核已保存的单据");

  // The keyword is the product name, percent-encoded, with two spaces on either side; a match
  // shows that the spaces are trimmed.
  auto stock = api_.Get("/api/v1/inventory/stock?keyword=%20%20%E5%8F%AF%E4%B9%90%20%20", token_);
  ASSERT_EQ(stock.code(), 0) << stock.body.dump();
  ASSERT_EQ(stock.data()["total"], 1);
  const Json& row = stock.data()["items"][0];
  EXPECT_EQ(row["qty"], 10);
  // Valued at the 6.00 paid, not at the cost the line was sent with.
  EXPECT_EQ(row["cost_amount"], 60);
  EXPECT_EQ(row["avg_cost"], 6);
  EXPECT_EQ(row["product_name"], "可乐");
  EXPECT_EQ(row["product_code"], "C-1");
  EXPECT_EQ(row["min_stock"], 2);
  EXPECT_EQ(row["warehouse_name"], "主仓");
  // The seeded product has no unit, and the key is then left out rather than sent as null.
  EXPECT_FALSE(row.contains("unit_name"));

  // No seeded name or code contains zzz, so the one hit shows that this keyword does not narrow
  // the ledger query.
  auto log = api_.Get("/api/v1/inventory/stock-log?doc_no=" + no + "&keyword=zzz", token_);
  ASSERT_EQ(log.code(), 0);
  ASSERT_EQ(log.data()["total"], 1);
  EXPECT_EQ(log.data()["items"][0]["biz_type"], "CR");
  EXPECT_EQ(log.data()["items"][0]["warehouse_name"], "主仓");
  // The stock row's updated_at keeps its writer's clock; the list also names its newest movement, in
  // the ledger's UTC.
  EXPECT_EQ(row["last_moved_at"], log.data()["items"][0]["created_at"]);
  // Local days: the movement made now lies within today's local date.
  std::string today = core::TodayLocal();
  auto day = api_.Get("/api/v1/inventory/stock-log?from=" + today + "&to=" + today, token_);
  EXPECT_EQ(day.data()["total"], 1);
  // A page past the end still reports the full total, with an empty array rather than null.
  auto beyond = api_.Get("/api/v1/inventory/stock-log?page=5", token_);
  EXPECT_TRUE(beyond.data()["items"].is_array());
  EXPECT_EQ(beyond.data()["items"].size(), 0u);
  EXPECT_EQ(beyond.data()["total"], 1);

  // Void without a body: an empty reason, stock back to zero.
  auto v = api_.PostRaw("/api/v1/documents/" + no + "/void", "", token_);
  ASSERT_EQ(v.code(), 0) << v.body.dump();
  // Neither abc nor 0 is a usable id, and both filters are ignored instead of matching nothing.
  // The voided receipt's stock row stays in the list with quantity 0.
  stock = api_.Get("/api/v1/inventory/stock?warehouse_id=abc&product_id=0", token_);
  EXPECT_EQ(stock.data()["items"][0]["qty"], 0);
  EXPECT_TRUE(stock.data()["items"][0]["last_moved_at"].is_string());
  // A row that never moved through the ledger (seeded data) has no such stamp.
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty) "
                        "VALUES (9001, 1, 501, 602, 3)")
                  .ok());
  // Product 602 has a stock row but no md_product entry, and the list must still show it.
  auto seeded = api_.Get("/api/v1/inventory/stock?product_id=602", token_);
  ASSERT_EQ(seeded.data()["items"].size(), 1u) << seeded.body.dump();
  EXPECT_TRUE(seeded.data()["items"][0]["last_moved_at"].is_null());
  EXPECT_EQ(api_.Get("/api/v1/documents/" + no, token_).data()["void_reason"], "");
}

// Had the document number route caught next-no, the answer would be 404 with 10004, as for the
// unknown number at the end. The 400 for a missing doc_type proves that the right handler ran.
TEST_F(DocumentApiTest, NextNoBeatsTheDocumentNumberRoute) {
  auto none = api_.Get("/api/v1/documents/next-no", token_);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.code(), 10001);
  auto p1 = api_.Get("/api/v1/documents/next-no?doc_type=SC", token_);
  auto p2 = api_.Get("/api/v1/documents/next-no?doc_type=SC", token_);
  ASSERT_EQ(p1.code(), 0) << p1.body.dump();
  // Asking twice gives the same number, so the call previews the next number without using it up.
  EXPECT_EQ(p1.data()["doc_no"], p2.data()["doc_no"]);
  EXPECT_TRUE(p1.data()["doc_no"].get<std::string>().ends_with("00010001"));
  auto missing = api_.Get("/api/v1/documents/SC00000", token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code(), 10004);
}

TEST_F(DocumentApiTest, BadBodiesAreRefusedAndUseNoNumber) {
  // In order: no doc_type, a numeric id where a string is expected, a line without product_id, a
  // zero quantity, an array instead of an object, and an empty body.
  const char* bodies[] = {
      R"({"warehouse_id":"501"})",
      R"({"doc_type":"CR","partner_id":5})",
      R"({"doc_type":"CR","lines":[{"qty":1}]})",
      R"({"doc_type":"CR","lines":[{"product_id":"601","qty":0}]})",
      R"([1])",
      "",
  };
  for (const char* b : bodies) {
    auto r = api_.PostRaw("/api/v1/documents", b, token_);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.code(), 10001) << b;
    EXPECT_EQ(r.message(), "请求参数错误") << b;
  }
  // A negative quantity is accepted, unlike zero. The number is still the first of its series, so
  // the refusals above consumed none.
  std::string no =
      CreateDoc(Json{{"doc_type", "CR"}, {"lines", Json::array({Json{{"product_id", "601"}, {"qty", -2}}})}});
  EXPECT_TRUE(no.ends_with("00010001")) << no;
}

TEST_F(DocumentApiTest, ListFiltersAndPaging) {
  std::string saved = CreateDoc(Receipt(1, 1, 1));
  Json draft = Receipt(1, 1, 1);
  draft["status"] = 0;
  draft["partner_name"] = "ACME 公司";
  CreateDoc(draft);
  Json sc = Receipt(1, 1, 1);
  sc["doc_type"] = "SC";
  CreateDoc(sc);
  // Leaves three documents in three situations: an audited CR (status 2), a draft CR with a
  // partner name (status 0) and a saved SC (status 1).
  ASSERT_EQ(api_.Post("/api/v1/documents/" + saved + "/audit", Json::object(), token_).code(), 0);

  // An unreadable status is taken as 0 and finds the draft, rather than being dropped, which would
  // give 3. With page_size=1 the total is still 3, because it counts matches across pages.
  struct Case {
    const char* query;
    int total;
  } cases[] = {
      {"", 3},
      {"?status=abc", 1},
      {"?status=2", 1},
      {"?doc_type=CR&keyword=ACME", 1},
      {"?doc_type=SC", 1},
      {"?doc_types=CR,SC&page_size=1", 3},
      {"?doc_types=SC,CT", 1},
      {"?status=9", 0},
  };
  for (const auto& c : cases) {
    auto r = api_.Get(std::string("/api/v1/documents") + c.query, token_);
    ASSERT_EQ(r.code(), 0) << c.query;
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
  }
  // An empty document list carries null items, unlike the empty array of the stock log, and a page
  // size of 500 is cut to 100.
  auto empty = api_.Get("/api/v1/documents?status=9&page_size=500", token_);
  EXPECT_TRUE(empty.data()["items"].is_null());
  EXPECT_EQ(empty.data()["page_size"], 100);
}

TEST_F(DocumentApiTest, EditAndDeleteFollowTheStatus) {
  std::string no = CreateDoc(Receipt(1, 1, 1));
  Json changed = Receipt(3, 1, 2);
  auto up = api_.Put("/api/v1/documents/" + no, changed, token_);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  // The edit replaced the line: 3 pieces at 2 give 6.
  EXPECT_EQ(up.data()["total_amount"], 6);
  ASSERT_EQ(api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_).code(), 0);
  auto refused = api_.Put("/api/v1/documents/" + no, changed, token_);
  EXPECT_EQ(refused.code(), 10001);
  EXPECT_EQ(refused.message(), "单据状态不允许编辑");
  EXPECT_EQ(api_.Delete("/api/v1/documents/" + no, token_).message(), "只能删除草稿或已保存的单据");
  // Unaudit brings the document back to a state that may be deleted, which the audited one was
  // not.
  ASSERT_EQ(api_.Post("/api/v1/documents/" + no + "/unaudit", Json::object(), token_).code(), 0);
  ASSERT_EQ(api_.Delete("/api/v1/documents/" + no, token_).code(), 0);
  EXPECT_EQ(api_.Get("/api/v1/documents/" + no, token_).code(), 10004);
}

TEST_F(DocumentApiTest, PermissionGates) {
  std::string viewer = api_.SignIn(1, 200, {"PurchaseView"});
  std::string no = CreateDoc(Receipt(1, 1, 1));
  struct Case {
    const char* method;
    std::string path;
  } cases[] = {
      {"POST", "/api/v1/documents"},
      {"PUT", "/api/v1/documents/" + no},
      {"DELETE", "/api/v1/documents/" + no},
      {"POST", "/api/v1/documents/" + no + "/audit"},
      {"POST", "/api/v1/documents/" + no + "/unaudit"},
      {"POST", "/api/v1/documents/" + no + "/void"},
      {"GET", "/api/v1/inventory/stock"},
      {"GET", "/api/v1/inventory/stock-log"},
      {"GET", "/api/v1/settings/sales"},
      {"PUT", "/api/v1/settings/sales"},
      {"GET", "/api/v1/products/601/last-purchase-price"},
  };
  // The body {} would fail validation on document creation with 10001, so getting 30003 there
  // shows that the permission is checked first.
  for (const auto& c : cases) {
    auto r = api_.Send(c.method, c.path, "{}", viewer);
    EXPECT_EQ(r.code(), 30003) << c.method << " " << c.path;
  }
  EXPECT_EQ(api_.Get("/api/v1/documents/" + no, viewer).code(), 0);
  // Without a token the answer is 10002, distinct from the 30003 for a signed-in user who lacks
  // the permission.
  EXPECT_EQ(api_.Get("/api/v1/documents", "").code(), 10002);
}

TEST_F(DocumentApiTest, SalesSettingsAndPriceTakeOver) {
  // The switch has to be on before the audit below, since the audit is what copies the receipt's
  // price to the product.
  auto put = api_.PutRaw("/api/v1/settings/sales",
                         R"({"flat_purchase_sell":true,"pos_default_printer":"XP"})", token_);
  ASSERT_EQ(put.code(), 0) << put.body.dump();
  EXPECT_EQ(put.data()["pos_default_printer"], "XP");
  auto got = api_.Get("/api/v1/settings/sales", token_);
  EXPECT_EQ(got.data()["flat_purchase_sell"], true);
  // A setting that the PUT did not mention reads back as false.
  EXPECT_EQ(got.data()["disallow_negative_stock_sale"], false);
  EXPECT_EQ(api_.PutRaw("/api/v1/settings/sales", "nope", token_).code(), 10001);

  std::string no = CreateDoc(Receipt(2, 4, 12.5));
  ASSERT_EQ(api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_).code(), 0);
  // The take-over has finished when the answer arrives.
  EXPECT_EQ(*api_.db().Get<double>("SELECT retail_price FROM md_product WHERE id=601"), 12.5);

  auto last = api_.Get("/api/v1/products/601/last-purchase-price?warehouse_id=501", token_);
  ASSERT_EQ(last.code(), 0);
  EXPECT_EQ(last.data()["found"], true);
  // The reported cost is the price paid, 12.5, not the 4 sent as the line's cost.
  EXPECT_EQ(last.data()["cost_price"], 12.5);
  EXPECT_EQ(last.data()["doc_no"], no);
  // A product without purchases is a normal answer with found false, while the malformed ids below
  // are refused.
  auto none = api_.Get("/api/v1/products/602/last-purchase-price?warehouse_id=5", token_);
  EXPECT_EQ(none.data()["found"], false);
  EXPECT_EQ(none.data()["warehouse_id"], "5");
  for (const char* bad : {"0", "-3", "abc"}) {
    EXPECT_EQ(api_.Get(std::string("/api/v1/products/") + bad + "/last-purchase-price", token_).code(), 10001)
        << bad;
  }

  // An empty object switches everything off.
  ASSERT_EQ(api_.PutRaw("/api/v1/settings/sales", "{}", token_).code(), 0);
  // The flag was true until this PUT, so omitted settings are reset rather than kept.
  EXPECT_EQ(api_.Get("/api/v1/settings/sales", token_).data()["flat_purchase_sell"], false);
}

}  // namespace
}  // namespace norla
