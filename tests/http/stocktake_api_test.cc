// Count sheets over HTTP: create, count, finalize into adjustment documents, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "http/handler/document_routes.h"
#include "http/handler/stocktake_handler.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Starts each test with one warehouse and two products holding 10 units each, the book quantities
// that the counts are measured against.
class StocktakeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both route groups share these services, and they are built before either group is
    // registered.
    services_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), services_);
    http::handler::RegisterStocktakeRoutes(api_.tenant(), api_.repos(), services_);
    api_.Start();
    // The purchase permissions are for the receipt in this set-up and InventoryCount is for the
    // sheets. The viewer belongs to the same tenant but may just look.
    token_ = api_.SignIn(1, 100, {"PurchaseCreate", "PurchaseAudit", "InventoryView", "InventoryCount"});
    viewer_ = api_.SignIn(1, 101, {"InventoryView"});
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
                          "(501, 1, 'W501', 'w')")
                    .ok());
    for (int p = 601; p <= 602; ++p) {
      ASSERT_TRUE(api_.db()
                      .Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (" +
                            std::to_string(p) + ", 1, 'C" + std::to_string(p) + "', 'n')")
                      .ok());
    }
    // Ids travel as strings in request bodies, while quantities and prices are numbers.
    Json receipt{{"doc_type", "CR"},
                 {"warehouse_id", "501"},
                 {"status", 1},
                 {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 10}, {"cost_price", 5}},
                                        Json{{"product_id", "602"}, {"qty", 10}, {"cost_price", 4}}})}};
    auto doc = api_.Post("/api/v1/documents", receipt, token_);
    ASSERT_EQ(doc.code(), 0) << doc.body.dump();
    std::string no = doc.data().value("doc_no", std::string());
    // Creating the receipt is not enough: it is audited so that its quantities reach the stock
    // before a sheet is made.
    ASSERT_EQ(api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_).code(), 0);
  }

  testing::ApiServer api_;
  http::handler::DocumentServices services_;
  std::string token_;
  std::string viewer_;
};

TEST_F(StocktakeApiTest, CountAndFinalize) {
  auto created = api_.Post("/api/v1/inventory/stocktake", Json{{"warehouse_id", "501"}}, token_);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  std::string id = created.data().value("id", std::string());
  ASSERT_FALSE(id.empty());

  auto detail = api_.Get("/api/v1/inventory/stocktake/" + id, viewer_);
  ASSERT_EQ(detail.code(), 0);
  const Json& lines = detail.data()["lines"];
  ASSERT_EQ(lines.size(), 2u);
  // Against a stock of 10, the count of 12 is 2 over and the count of 7 is 3 short. Since both
  // products start at 10, the result does not depend on the order of the lines.
  Json batch{{"lines", Json::array({Json{{"line_id", lines[0]["id"]}, {"actual_qty", 12}},
                                    Json{{"line_id", lines[1]["id"]}, {"actual_qty", 7}}})}};
  // Counting needs the count permission.
  EXPECT_EQ(api_.Put("/api/v1/inventory/stocktake/" + id + "/lines", batch, viewer_).code(), 30003);
  // The same batch that the viewer was refused, so the permission is the one difference between
  // the two calls.
  ASSERT_EQ(api_.Put("/api/v1/inventory/stocktake/" + id + "/lines", batch, token_).code(), 0);

  auto diff = api_.Get("/api/v1/inventory/stocktake/" + id + "/diff", viewer_);
  ASSERT_EQ(diff.code(), 0);
  EXPECT_EQ(diff.data()["items"].size(), 2u);

  auto fin = api_.Post("/api/v1/inventory/stocktake/" + id + "/finalize", Json::object(), token_);
  ASSERT_EQ(fin.code(), 0) << fin.body.dump();
  // These count lines, not units, so 2 over and 3 short give 1 and 1. Each side gets an adjustment
  // document of its own.
  EXPECT_EQ(fin.data()["overage_lines"], 1);
  EXPECT_EQ(fin.data()["shortage_lines"], 1);
  EXPECT_TRUE(fin.data().contains("overage_doc_no"));
  EXPECT_TRUE(fin.data().contains("shortage_doc_no"));

  // A sheet can be finalized once; a repeat is refused as a bad request, so the adjustments are
  // not posted twice.
  auto again = api_.Post("/api/v1/inventory/stocktake/" + id + "/finalize", Json::object(), token_);
  EXPECT_EQ(again.code(), 10001);
  EXPECT_EQ(again.status, 400);

  auto list = api_.Get("/api/v1/inventory/stocktake?page_size=500", viewer_);
  ASSERT_EQ(list.code(), 0);
  EXPECT_EQ(list.data()["total"], 1);
  // The requested page size of 500 is cut to 100.
  EXPECT_EQ(list.data()["page_size"], 100);
}

TEST_F(StocktakeApiTest, Refusals) {
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int code;
  };
  // Warehouse 501 exists, but the first body gives it as a number and so does not bind. In the
  // last two rows a missing "lines" fails before the sheet is looked up, while an empty array
  // binds and gets as far as the missing sheet.
  const Case cases[] = {
      // A body that does not bind is a bad request, not an internal error.
      {"POST", "/api/v1/inventory/stocktake", R"({"warehouse_id":501})", 10001},
      {"POST", "/api/v1/inventory/stocktake", R"({"warehouse_name":"x"})", 10001},
      // A warehouse the tenant does not have.
      {"POST", "/api/v1/inventory/stocktake", R"({"warehouse_id":"987654321"})", 10001},
      {"GET", "/api/v1/inventory/stocktake/abc", "", 10001},
      {"GET", "/api/v1/inventory/stocktake/12345", "", 10004},
      {"PUT", "/api/v1/inventory/stocktake/12345/lines", R"({})", 10001},
      {"PUT", "/api/v1/inventory/stocktake/12345/lines", R"({"lines":[]})", 10004},
  };
  for (const auto& c : cases) {
    // Raw bodies are sent exactly as written. A method other than GET or POST goes out as PUT.
    auto r = std::string(c.method) == "GET"    ? api_.Get(c.path, token_)
             : std::string(c.method) == "POST" ? api_.PostRaw(c.path, c.body, token_)
                                               : api_.PutRaw(c.path, c.body, token_);
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace norla
