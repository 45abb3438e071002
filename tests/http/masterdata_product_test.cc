// Products, barcodes, the recycle bin, categories, brands and units over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "core/json.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "model/stock.h"
#include "repo/product_repo.h"
#include "repo/stock_repo.h"
#include "service/masterdata/product_create.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Records what the handlers report to the change tracker.
class RecordingTracker : public repo::SyncTracker {
 public:
  // Turns each report into one line of text, such as "md_barcode INSERT row" or "inv_stock
  // UPDATE". The ending " row" tells that row data was passed along. Tenant and row identifiers
  // are dropped, since they differ from run to run or are not what the tests compare.
  void Track(int64_t, std::string_view table, int64_t, std::string_view op, const core::Json* row) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(table) + " " + std::string(op) + (row ? " row" : ""));
  }
  // Hands over the recorded lines and leaves an empty list behind under the same lock, so the next
  // call sees only what was reported since.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  // Guarded by mu_, because requests may be handled on other threads than the one that calls Take.
  // The order of entries is the order of the reports.
  std::vector<std::string> seen_;
};

class MasterDataProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the routes are registered and before any request runs, so that no write goes
    // unrecorded. The fixture keeps its own pointer in order to read the result.
    api_.repos().SetSyncTracker(tracker_);
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    // The stock query of the document area shows what a create left in stock.
    docs_ = http::handler::BuildDocumentServices(api_.repos());
    // The services are held in a fixture member, so they stay alive while the test sends its
    // requests.
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), docs_);
    api_.Start();
    // The inventory codes are needed for the stock query. User 100 reappears as the text "100" in
    // created_by.
    token_ = api_.SignIn(1, 100, {"GoodsView", "GoodsManage", "InventoryView", "InventoryAdjust"});
  }

  // Creates a product and returns its row; fails the test on an error answer.
  Json Create(const Json& body) {
    auto r = api_.Post("/api/v1/products", body, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data();
  }
  // Identifiers are text in JSON. Tests that pass one to SQL turn it back into a number with
  // std::stoll.
  static std::string Id(const Json& row) { return row["id"].get<std::string>(); }

  // Creates a product of tenant 1 whose code the service generates, at the clock's time.
  core::Result<model::Product> CreateAutoCoded(const std::string& name, const core::Clock& clock) {
    // Calls the service directly, without HTTP, because a request offers no way to choose the
    // clock. The caller has to supply the identifier and the tenant that a handler would otherwise
    // fill in.
    service::masterdata::NewProduct in;
    in.product.id = core::MustNextID();
    in.product.tenant_id = 1;
    in.product.product_name = name;
    in.generate_code = true;
    return service::masterdata::CreateProduct(api_.repos(), in, clock);
  }

  // Reads the database directly, past tenant scoping and soft-delete filters, so it also counts
  // rows that no route would show. The query must yield a single number.
  int64_t CountRows(const std::string& sql) { return *api_.db().Get<int64_t>(sql); }

  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
  testing::ApiServer api_;
  http::handler::DocumentServices docs_;
  std::string token_;
};

TEST_F(MasterDataProductTest, CreateReportsItsWritesOnlyOnceCommitted) {
  Create({{"product_name", "p"},
          {"barcodes", {"T-1", "T-2"}},
          {"init_stock", {{{"warehouse_id", "1"}, {"qty", 1}}}}});
  // The list fixes the order too: product, its two barcodes, then the stock log before the stock
  // row. The stock change is reported without row data.
  EXPECT_EQ(tracker_->Take(), (std::vector<std::string>{"md_product INSERT row", "md_barcode INSERT row",
                                                        "md_barcode INSERT row", "inv_stock_log INSERT row",
                                                        "inv_stock UPDATE"}));
  // T-3 is free and T-1 was taken by the first product, so this create fails at its second
  // barcode, after other writes were already made.
  auto r = api_.Post("/api/v1/products", Json{{"product_name", "q"}, {"barcodes", {"T-3", "T-1"}}}, token_);
  EXPECT_EQ(r.code(), 10001);
  // Reporting at the time of each write would leave the product and T-3 here, although the
  // rollback removed both. An empty list shows that reports wait for the commit.
  EXPECT_TRUE(tracker_->Take().empty());
}

TEST_F(MasterDataProductTest, CreateWithBarcodesAndOpeningStock) {
  // Three opening entries are sent and one must count: warehouse 1 with quantity 4. The entry for
  // warehouse 0 and the one with quantity 0 leave no trace, which the single log row below
  // confirms.
  Json p = Create({{"product_name", "可口可乐 330ml"},
                   {"cost_price", 2.5},
                   {"retail_price", 3.5},
                   {"category_id", "0"},
                   {"product_nature", "weight"},
                   {"barcodes", {"6901234567890", "6901234567891"}},
                   {"init_stock",
                    {{{"warehouse_id", "1"}, {"qty", 4}},
                     {{"warehouse_id", 0}, {"qty", 9}},  // no warehouse: skipped
                     {{"warehouse_id", 1}, {"qty", 0}}}}});
  const std::string code = p["product_code"].get<std::string>();
  EXPECT_TRUE(code.starts_with("SP")) << code;
  // Each Chinese character gives its pinyin initial, so 可口可乐 becomes "kkkl". Letters and digits
  // stay as they are and the space is dropped.
  EXPECT_EQ(p["pinyin_name"], "kkkl330ml");
  // The nature has no field of its own in the answer; it is kept as JSON text inside extra_fields.
  EXPECT_EQ(p["extra_fields"], R"({"product_nature":"weight"})");
  // A category of "0" stands for none and is stored as null.
  EXPECT_TRUE(p["category_id"].is_null());
  EXPECT_EQ(p["created_at"], "");
  EXPECT_EQ(p["created_by"], "100");

  auto stock = api_.Get("/api/v1/inventory/stock?product_id=" + Id(p), token_);
  ASSERT_EQ(stock.code(), 0) << stock.body.dump();
  ASSERT_EQ(stock.data()["total"], 1);
  const Json& row = stock.data()["items"][0];
  EXPECT_EQ(row["warehouse_id"], "1");
  EXPECT_EQ(row["qty"], 4);
  // The amount is the quantity times the cost price: 4 times 2.5 gives 10. The retail price of 3.5
  // plays no part.
  EXPECT_EQ(row["cost_amount"], 10);
  // The opening stock is logged under a document number made of "INIT-" and the generated product
  // code, which makes the entry traceable to its product.
  auto log = api_.repos().inv_stock_log->ListByDocNo(1, "INIT-" + code);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].biz_type, "INIT");
  EXPECT_DOUBLE_EQ((*log)[0].after_qty, 4);
  EXPECT_EQ((*log)[0].remark.str(), "期初库存");

  // Looks up the second barcode on purpose, to show that more than the first one leads to the
  // product.
  auto found = api_.Get("/api/v1/products/by-barcode/6901234567891", token_);
  ASSERT_EQ(found.code(), 0) << found.body.dump();
  EXPECT_EQ(found.data()["id"], Id(p));

  auto detail = api_.Get("/api/v1/products/" + Id(p), token_);
  ASSERT_EQ(detail.code(), 0);
  ASSERT_EQ(detail.data()["barcodes"].size(), 2u);
  // The first barcode of the list becomes the main one.
  EXPECT_EQ(detail.data()["barcodes"][0]["barcode_type"], "main");
  EXPECT_TRUE(detail.data()["images"].is_null());
}

TEST_F(MasterDataProductTest, CreateKeepsNothingWhenABarcodeOrOpeningStockFails) {
  // Occupies barcode 111 for the first case. It has no opening stock, so the stock tables stay
  // empty and can be compared with zero below.
  Create({{"product_name", "existing"}, {"barcodes", {"111"}}});
  // Holds the text of a query, not a number. It is run before the cases and again after each of
  // them.
  const std::string before = "SELECT COUNT(*) FROM md_product";

  struct Case {
    const char* name;
    Json body;
    int code;
    const char* message;
  };
  // The failures are placed late on purpose. Barcode 222 is free and precedes the taken 111, 333
  // fails only on its second use, and the unknown warehouse comes up after a valid barcode. Each
  // case thus has earlier writes that must be undone.
  const Case cases[] = {
      {"barcode in use",
       {{"product_name", "a"},
        {"barcodes", {"222", "111"}},
        {"init_stock", {{{"warehouse_id", "1"}, {"qty", 3}}}}},
       10001,
       "条码已存在"},
      {"same barcode twice", {{"product_name", "b"}, {"barcodes", {"333", "333"}}}, 10001, "条码已存在"},
      {"warehouse of nobody",
       {{"product_name", "c"},
        {"barcodes", {"444"}},
        {"init_stock", {{{"warehouse_id", "987654"}, {"qty", 3}}}}},
       10001,
       "仓库不存在"},
  };
  const int64_t products = CountRows(before);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = api_.Post("/api/v1/products", tc.body, token_);
    EXPECT_EQ(r.code(), tc.code);
    EXPECT_EQ(r.message(), tc.message);
    EXPECT_EQ(CountRows(before), products);
    // Looks for the barcodes that were acceptable by themselves, since these are the ones a
    // partial create would leave behind.
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM md_barcode WHERE barcode IN ('222','333','444')"), 0);
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM inv_stock"), 0);
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM inv_stock_log"), 0);
  }

  // A warehouse of another tenant is not a warehouse of this one.
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                        "VALUES (555, 2, 'X', 'other')")
                  .ok());
  // The row exists, yet the create fails like one with an unknown warehouse, so the lookup has to
  // include the tenant and not just the identifier.
  auto r =
      api_.Post("/api/v1/products",
                Json{{"product_name", "d"}, {"init_stock", {{{"warehouse_id", "555"}, {"qty", 1}}}}}, token_);
  EXPECT_EQ(r.code(), 10001);
  EXPECT_EQ(CountRows(before), products);
}

TEST_F(MasterDataProductTest, OpenedBooksIgnoreOpeningStock) {
  // Marks tenant 1 as opened, which is the state in which opening quantities no longer count.
  ASSERT_TRUE(api_.db().Exec("UPDATE sys_tenant SET is_opened=1 WHERE id=1").ok());
  // Warehouse 987654 does not exist and makes a create fail while the books are not opened.
  // Success here shows that the entries are skipped before the warehouse is checked.
  Json p = Create({{"product_name", "late"}, {"init_stock", {{{"warehouse_id", "987654"}, {"qty", 3}}}}});
  EXPECT_FALSE(p.is_null());
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM inv_stock"), 0);
}

TEST_F(MasterDataProductTest, GeneratedCodesWithinOneMillisecondBothSucceed) {
  // The clock stands still, so both creates start from the same millisecond and would pick the
  // same code.
  core::FakeClock clock(core::TimePoint(std::chrono::milliseconds(1765432109876)));
  for (int i = 0; i < 2; ++i) {
    auto r = CreateAutoCoded("same ms " + std::to_string(i), clock);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The code is "SP" and the last nine digits of the milliseconds: 1765432109876 gives
    // SP432109876. The second create finds that taken and moves on by one to SP432109877.
    EXPECT_EQ(r->product_code, "SP" + std::to_string(432109876 + i));
  }
}

// Many creates at one moment (an import, several clients) each get a code of their own instead of
// running out of tries while stepping through the same values together.
TEST_F(MasterDataProductTest, GeneratedCodesOfManyCreatesAtOnceAllSucceed) {
  core::FakeClock clock(core::TimePoint(std::chrono::milliseconds(1765432109876)));
  constexpr int kCreates = 40;
  // The vector has its full size from the start, so each thread writes to its own slot and nothing
  // is reallocated while threads run.
  std::vector<std::string> codes(kCreates), failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([&, i] {
      // Runs before the lock is taken, so the creates really overlap. Locking earlier would put
      // them in a row and remove the contention this test is about.
      auto r = CreateAutoCoded("at once " + std::to_string(i), clock);
      std::lock_guard g(mu);
      if (r.ok()) {
        codes[i] = r->product_code;
      } else {
        failures.push_back(r.error().Text());
      }
    });
  }
  // Both vectors are read only after all threads have ended. Joining before the first ASSERT also
  // matters because an early return with a joinable thread would terminate the program.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  // A set drops duplicates, so a size of 40 means that no two creates share a code. Which thread
  // gets which number is left open.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), static_cast<size_t>(kCreates));
  for (const auto& c : codes) EXPECT_EQ(c.rfind("SP", 0), 0u) << c;
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM md_product WHERE product_name LIKE 'at once %'"), kCreates);
}

TEST_F(MasterDataProductTest, RecycleBinLifecycle) {
  Json p = Create({{"product_name", "bin me"}, {"barcodes", {"B-1"}}});
  const std::string path = "/api/v1/products/" + Id(p);

  // A live product cannot be removed for good, and keeps its barcodes.
  auto perm = api_.Delete(path + "/permanent", token_);
  // Permanent removal looks only at products in the recycle bin, so a live one is answered as not
  // found.
  EXPECT_EQ(perm.code(), 10004);
  EXPECT_EQ(api_.Get("/api/v1/products/by-barcode/B-1", token_).code(), 0);

  ASSERT_EQ(api_.Delete(path, token_).code(), 0);
  EXPECT_EQ(api_.Get(path, token_).code(), 10004);
  // The barcode row still exists at this point, but a lookup no longer finds it, because its
  // product is in the bin.
  EXPECT_EQ(api_.Get("/api/v1/products/by-barcode/B-1", token_).code(), 10004);
  auto bin = api_.Get("/api/v1/products/recycle-bin", token_);
  ASSERT_EQ(bin.code(), 0);
  ASSERT_EQ(bin.data()["total"], 1);
  EXPECT_EQ(bin.data()["items"][0]["id"], Id(p));
  // An empty page has null items, not an empty array.
  EXPECT_TRUE(api_.Get("/api/v1/products", token_).data()["items"].is_null());

  // Restoring is refused while another live product bears the name.
  Json twin = Create({{"product_name", "bin me"}});
  auto refused = api_.PostRaw(path + "/restore", "", token_);
  EXPECT_EQ(refused.code(), 10001);
  EXPECT_EQ(refused.message(), "已存在同名商品，无法恢复，请先修改现有商品名称");
  // Renaming the twin frees the name, and the same restore request then goes through.
  ASSERT_EQ(api_.Put("/api/v1/products/" + Id(twin), Json{{"product_name", "renamed"}}, token_).code(), 0);
  ASSERT_EQ(api_.PostRaw(path + "/restore", "", token_).code(), 0);
  EXPECT_EQ(api_.Get(path, token_).code(), 0);

  // The restored product is live again, so it has to return to the bin before it can be removed
  // for good.
  ASSERT_EQ(api_.Delete(path, token_).code(), 0);
  ASSERT_EQ(api_.Delete(path + "/permanent", token_).code(), 0);
  EXPECT_TRUE(api_.Get("/api/v1/products/recycle-bin", token_).data()["items"].is_null());
  // Permanent removal takes the barcodes along, so B-1 does not stay behind without a product.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM md_barcode WHERE barcode='B-1'"), 0);

  // Deleting an identifier that names nothing is no error.
  EXPECT_EQ(api_.Delete("/api/v1/products/12345", token_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/products/abc", token_).code(), 10001);
}

TEST_F(MasterDataProductTest, UsedProductCannotBeDeleted) {
  Json p = Create({{"product_name", "sold"}});
  const std::string path = "/api/v1/products/" + Id(p);
  // Writes a document line by SQL, which is enough to make the product count as used. No document
  // header is needed.
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO biz_doc_line (id, tenant_id, doc_no, line_no, product_id, qty) "
                        "VALUES (1, 1, 'SD1', 1, :p, 1)",
                        {{"p", std::stoll(Id(p))}})
                  .ok());
  auto soft = api_.Delete(path, token_);
  EXPECT_EQ(soft.code(), 10001);
  EXPECT_EQ(soft.message(), "该商品已被使用，不能删除，请改为停用");
  // Even a row that reached the bin some other way stays while a line names it.
  ASSERT_TRUE(api_.db().Exec(db::Sql<"UPDATE md_product SET deleted_at={now}">(api_.db().dialect())).ok());
  auto hard = api_.Delete(path + "/permanent", token_);
  EXPECT_EQ(hard.code(), 10001);
  // The message differs from that of the soft delete, which suggests disabling the product
  // instead.
  EXPECT_EQ(hard.message(), "该商品已被使用，无法彻底删除");
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM md_product"), 1);
}

TEST_F(MasterDataProductTest, UpdateMergeRules) {
  // Owns the name that the rename conflict case asks for.
  Create({{"product_name", "taken"}});
  // Starts from filled fields, so that both clearing and keeping can be told apart from a value
  // that was never set.
  const Json base = {
      {"product_name", "orig"}, {"short_name", "o"},  {"cost_price", 3},           {"spec", "1L"},
      {"shelf_life_days", 30},  {"batch_enabled", 1}, {"product_nature", "weight"}};
  struct Case {
    const char* name;
    Json body;
    int code;
    Json want;  // fields of the answered row
  };
  // Three rules meet here. Fields such as spec or cost_price are replaced, and absence clears them
  // to null or 0. Name, status and batch flag change only when a usable value is sent, so null or
  // an empty name keeps the old one. The pinyin name and extra_fields are derived again from what
  // was sent, and a shelf life of -5 is stored as null.
  const Case cases[] = {
      {"empty body clears the replaced fields, keeps name, status and batch flag",
       Json::object(),
       0,
       {{"product_name", "orig"},
        {"short_name", nullptr},
        {"cost_price", 0},
        {"spec", nullptr},
        {"shelf_life_days", nullptr},
        {"extra_fields", nullptr},
        {"status", 1},
        {"batch_enabled", 1}}},
      {"empty name keeps the name",
       {{"product_name", ""}, {"cost_price", 4}},
       0,
       {{"product_name", "orig"}, {"cost_price", 4}}},
      {"own name passes", {{"product_name", "orig"}}, 0, {{"product_name", "orig"}}},
      {"rename recomputes pinyin",
       {{"product_name", "雪碧"}},
       0,
       {{"product_name", "雪碧"}, {"pinyin_name", "xb"}}},
      {"status and batch flag when present",
       {{"status", 0}, {"batch_enabled", 0}},
       0,
       {{"status", 0}, {"batch_enabled", 0}}},
      {"null keeps status", {{"status", nullptr}}, 0, {{"status", 1}}},
      {"nature rebuilt",
       {{"product_nature", "service"}},
       0,
       {{"extra_fields", R"({"product_nature":"service"})"}}},
      {"shelf life only above zero", {{"shelf_life_days", -5}}, 0, {{"shelf_life_days", nullptr}}},
      {"name of another product", {{"product_name", "taken"}}, 10001, {}},
      {"bad type", {{"cost_price", "cheap"}}, 10001, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json body = base;
    body["product_name"] = std::string("orig");
    Json p = Create(body);
    auto r = api_.Put("/api/v1/products/" + Id(p), tc.body, token_);
    EXPECT_EQ(r.code(), tc.code) << r.body.dump();
    for (const auto& [k, v] : tc.want.items()) EXPECT_EQ(r.data()[k], v) << k;
    // Reads the product again, because an answer built from the request could look right while the
    // database holds something else.
    if (tc.code == 0) {
      auto stored = api_.Get("/api/v1/products/" + Id(p), token_).data()["product"];
      for (const auto& [k, v] : tc.want.items()) EXPECT_EQ(stored[k], v) << "stored " << k;
    }
    // Remove it so the next case can reuse the name.
    ASSERT_TRUE(api_.db().Exec("DELETE FROM md_product WHERE id=:id", {{"id", std::stoll(Id(p))}}).ok());
  }
  EXPECT_EQ(api_.Put("/api/v1/products/999", Json::object(), token_).code(), 10004);
}

TEST_F(MasterDataProductTest, BarcodesAddAndDelete) {
  Json p = Create({{"product_name", "bc"}});
  auto added = api_.Post("/api/v1/products/" + Id(p) + "/barcodes", Json{{"barcode", "X1"}}, token_);
  ASSERT_EQ(added.code(), 0);
  // A barcode added later is a "sub" one even if the product has no other. Only a barcode sent
  // with the create becomes the main one.
  EXPECT_EQ(added.data()["barcode_type"], "sub");
  auto dup = api_.Post("/api/v1/products/" + Id(p) + "/barcodes", Json{{"barcode", "X1"}}, token_);
  EXPECT_EQ(dup.code(), 10001);  // a taken barcode is the caller's mistake
  EXPECT_EQ(dup.message(), "条码已存在");
  EXPECT_EQ(api_.Post("/api/v1/products/" + Id(p) + "/barcodes", Json{{"barcode", ""}}, token_).code(),
            10001);
  const std::string bid = added.data()["id"].get<std::string>();
  ASSERT_EQ(api_.Delete("/api/v1/products/" + Id(p) + "/barcodes/" + bid, token_).code(), 0);
  // After the delete the barcode leads nowhere, although its product is still live.
  EXPECT_EQ(api_.Get("/api/v1/products/by-barcode/X1", token_).code(), 10004);
}

TEST_F(MasterDataProductTest, CategoryTreeAndMoves) {
  auto create = [&](const std::string& name, const std::string& parent) {
    auto r = api_.Post("/api/v1/categories", Json{{"category_name", name}, {"parent_id", parent}}, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data()["id"].get<std::string>();
  };
  // Builds a chain of three levels, A over B over C, where parent "0" means the top level. That is
  // deep enough to test a move below a grandchild.
  const std::string a = create("A", "0");
  const std::string b = create("B", a);
  const std::string c = create("C", b);

  auto tree = api_.Get("/api/v1/categories/tree", token_);
  ASSERT_EQ(tree.code(), 0);
  const Json& roots = tree.data();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["id"], a);
  ASSERT_EQ(roots[0]["children"].size(), 1u);
  EXPECT_EQ(roots[0]["children"][0]["id"], b);
  const Json& leaf = roots[0]["children"][0]["children"][0];
  EXPECT_EQ(leaf["id"], c);
  // A leaf leaves the key out entirely, so clients have to test for its presence and not for an
  // empty list.
  EXPECT_FALSE(leaf.contains("children"));

  struct Case {
    const char* name;
    std::string path;
    Json body;
    int code;
    const char* message;
  };
  // The cases share one tree, and refused moves leave it alone, so the order matters only for the
  // successful move at the end. The sibling case sends " A " with spaces and still collides with A
  // at the top level, so names are trimmed before they are compared.
  const Case cases[] = {
      {"under own grandchild", a, {{"parent_id", c}}, 10001, "不能将分类移动到自身或其子分类下"},
      {"under itself", a, {{"parent_id", a}}, 10001, "不能将分类移动到自身或其子分类下"},
      {"under a missing parent", b, {{"parent_id", "42"}}, 10001, "父分类不存在"},
      {"blank name", b, {{"category_name", "  "}}, 10001, "分类名称不能为空"},
      {"sibling name", c, {{"parent_id", "0"}, {"category_name", " A "}}, 10001, "同级下已存在同名分类"},
      {"unknown category", "77", {{"sort_order", 1}}, 10004, "资源不存在"},
      {"to the root", c, {{"parent_id", 0}}, 0, "success"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = api_.Put("/api/v1/categories/" + tc.path, tc.body, token_);
    EXPECT_EQ(r.code(), tc.code);
    if (tc.code != 0) {
      EXPECT_EQ(r.message(), tc.message);
    }
  }
  // Moving C to the top level leaves two roots, A and C, with B still below A.
  EXPECT_EQ(api_.Get("/api/v1/categories/tree", token_).data().size(), 2u);

  auto dup = api_.Post("/api/v1/categories", Json{{"category_name", "B"}, {"parent_id", a}}, token_);
  EXPECT_EQ(dup.message(), "同级下已存在同名分类");
  EXPECT_EQ(
      api_.Post("/api/v1/categories", Json{{"category_name", "Z"}, {"parent_id", "42"}}, token_).message(),
      "父分类不存在");
  // The keyword arrives as " B " once decoded and is trimmed before matching.
  auto filtered = api_.Get("/api/v1/categories?keyword=%20B%20", token_);
  ASSERT_EQ(filtered.data().size(), 1u);
  EXPECT_EQ(filtered.data()[0]["id"], b);
  // The lower-case letter finds nothing, so the keyword search respects case.
  EXPECT_TRUE(api_.Get("/api/v1/categories?keyword=b", token_).data().is_null());

  // Deleting a category clears it on its products, deleted ones included.
  Json p = Create({{"product_name", "in B"}, {"category_id", b}});
  ASSERT_EQ(api_.Delete("/api/v1/categories/" + b, token_).code(), 0);
  // The product itself survives the delete of its category and simply has none afterwards.
  EXPECT_TRUE(api_.Get("/api/v1/products/" + Id(p), token_).data()["product"]["category_id"].is_null());
}

TEST_F(MasterDataProductTest, CyclicCategoryRowsEndTheWalks) {
  // Rows that arrived without the endpoints' checks: 10 <-> 11 form a cycle, 12 hangs below it.
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO md_category (id, tenant_id, category_name, parent_id) VALUES "
                        "(10, 1, 'x', 11), (11, 1, 'y', 10), (12, 1, 'z', 11), (13, 1, 'root', 0)")
                  .ok());
  auto tree = api_.Get("/api/v1/categories/tree", token_);
  ASSERT_EQ(tree.code(), 0);
  // The tree is built downwards from the top level. Rows 10, 11 and 12 cannot be reached from
  // there, so they are left out instead of causing endless nesting.
  ASSERT_EQ(tree.data().size(), 1u);
  EXPECT_EQ(tree.data()[0]["id"], "13");

  // The request names no parent, yet the stored one is checked: from 10 the walk goes to parent 11
  // and back to 10, which counts as a move below itself.
  EXPECT_EQ(api_.Put("/api/v1/categories/10", Json{{"sort_order", 2}}, token_).message(),
            "不能将分类移动到自身或其子分类下");
  // Walking up from 12 passes 11 and 10 and then returns to 11 without ever meeting 13. The walk
  // has to notice the repeat and stop, and the move is accepted.
  EXPECT_EQ(api_.Put("/api/v1/categories/13", Json{{"parent_id", "12"}}, token_).code(), 0);
}

TEST_F(MasterDataProductTest, BrandsAndUnits) {
  // Brands and units follow the same rules, and only the path and the name of the key differ, so
  // one loop covers both.
  for (const std::string kind : {"brands", "units"}) {
    SCOPED_TRACE(kind);
    const std::string key = kind == "brands" ? "brand_name" : "unit_name";
    const std::string base = "/api/v1/" + kind;
    EXPECT_EQ(api_.Post(base, Json{{key, ""}}, token_).code(), 10001);
    auto made = api_.Post(base, Json{{key, "n1"}, {"sort_order", 7}}, token_);
    ASSERT_EQ(made.code(), 0);
    EXPECT_EQ(made.data()["sync_version"], 0);
    const std::string id = made.data()["id"].get<std::string>();
    auto kept = api_.Put(base + "/" + id, Json{{key, ""}}, token_);
    // The empty name and the absent sort_order both keep what is stored, while the explicit 0 sent
    // next replaces the 7.
    EXPECT_EQ(kept.data()[key], "n1");
    EXPECT_EQ(kept.data()["sort_order"], 7);
    auto zero = api_.Put(base + "/" + id, Json{{"sort_order", 0}}, token_);
    EXPECT_EQ(zero.data()["sort_order"], 0);
    EXPECT_EQ(api_.Put(base + "/1234", Json::object(), token_).code(), 10004);
    ASSERT_EQ(api_.Delete(base + "/" + id, token_).code(), 0);
    EXPECT_EQ(api_.Put(base + "/" + id, Json::object(), token_).code(), 10004);
  }
  // The unit made in the loop is deleted again, so these 15 were there from the start. Brands have
  // no such initial rows and answer null.
  EXPECT_EQ(api_.Get("/api/v1/units", token_).data().size(), 15u);
  EXPECT_TRUE(api_.Get("/api/v1/brands", token_).data().is_null());
}

}  // namespace
}  // namespace norla
