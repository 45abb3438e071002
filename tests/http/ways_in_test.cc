// Every way data comes in besides a JSON body holds its records to the same bounds: product and partner
// CSV files (row by row), migration documents and backups (refused whole), and the parents a create
// names; plus a backup of numbers no JSON can carry, and till lines of quantity 0.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/columns.h"
#include "db/db.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/member_routes.h"
#include "http/handler/migration_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/store_routes.h"
#include "http/handler/supply_routes.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// A text one character longer than `column` of `table` holds.
std::string OneOver(const char* table, const char* column) {
  // The limit is looked up rather than written here, so the text follows the column: a limit of
  // 100 gives 101 letters. 'x' is one byte, so the length is the same in bytes and characters.
  // Without a known limit the test is marked failed and a single letter comes back, so the empty
  // optional is not read.
  const auto limit = db::TextColumnLimit(table, column);
  EXPECT_TRUE(limit.has_value()) << table << "." << column;
  return std::string(limit ? limit->max + 1 : 1, 'x');
}

// Gives each test a saas server of its own with the routes registered, a token of tenant 1 and a
// client bound to that server. The members are public because the free function ImportWithBadRows
// calls Import through a pointer to the fixture.
class WaysInTest : public ::testing::Test {
 public:
  // Order matters: routes are registered before Start, and the client is made after it, when the
  // server's port is taken.
  void SetUp() override {
    auto& api = *api_;
    docs_ = http::handler::BuildDocumentServices(api.repos());
    http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
    http::RouteGroup portal = api.router().Group("/api/v1/supplier-portal");
    http::handler::RegisterSupplyRoutes(api.tenant(), portal, api.repos(), docs_);
    http::handler::RegisterMigrationRoutes(api.tenant(), api.repos());
    http::handler::RegisterStoreRoutes(api.tenant(), api.repos());
    http::handler::RegisterMemberRoutes(api.tenant(), api.repos());
    http::handler::RegisterPosRoutes(api.tenant(), api.repos());
    api.Start();
    token_ = Boss(*api_, 1, 100);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api.port());
    client_->set_read_timeout(60, 0);
  }

  // Signs in with all the rights the tests' requests need, so a refusal comes from the data sent
  // and not from a missing right. It takes the server as a parameter because the backup test also
  // signs in on a second one.
  static std::string Boss(testing::ApiServer& api, int64_t tenant, int64_t user) {
    return api.SignIn(tenant, user,
                      {"GoodsView", "GoodsManage", "PartnerView", "PartnerManage", "SystemBackup",
                       "SystemConfigManage", "MemberView", "MemberManage", "PosRetail", "PosRefund"});
  }

  // For requests sent through client_ directly, where a test needs the raw response body instead
  // of a parsed reply.
  httplib::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // A file posted as the form field "file" to `path` of `api`.
  static Json Upload(testing::ApiServer& api, const std::string& path, const std::string& name,
                     const std::string& content, const std::string& token) {
    // A client of its own, since client_ is bound to the fixture's server and `api` may be another
    // one.
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(60, 0);
    httplib::MultipartFormDataItems items = {{"file", content, name, "application/octet-stream"}};
    auto r = client.Post(path, {{"Authorization", "Bearer " + token}}, items);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    // With exceptions turned off, a body that is not JSON parses to a discarded value. It becomes
    // null, as does a missing reply, so the caller's check of "code" fails instead of the parse
    // throwing.
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }

  Json Import(const std::string& path, const std::string& csv) {
    return Upload(*api_, path, "data.csv", csv, token_);
  }

  // A failed query answers -1, which no expected count equals, so the caller's comparison fails as
  // well.
  int64_t Count(const std::string& sql) {
    auto n = api_->db().Get<int64_t>(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(api_->db().Exec(sql).ok()) << sql; }

  // Declared first and therefore destroyed last: the client and the services built from this
  // server's repositories go before it.
  std::unique_ptr<testing::ApiServer> api_ = std::make_unique<testing::ApiServer>("saas");
  http::handler::DocumentServices docs_;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

// A cell of a CSV row and the column head its refusal names.
struct Cell {
  // Counted from 0, as an index into the row's cells.
  size_t col;
  // Goes into the file exactly as it stands, so a value containing a comma must bring its own
  // quotes.
  std::string value;
  std::string head;
};

// Imports a file of `header`, the row `first`, one row per bad cell (`base` with that cell put in and a
// name of its own in column `name_col`) and the row `last`; every bad row fails, with its line and the
// refusal naming its column. Answers the import's data.
Json ImportWithBadRows(WaysInTest* t, const std::string& path, const std::string& header,
                       const std::string& first, const std::vector<std::string>& base, size_t name_col,
                       const std::vector<Cell>& bad, const std::string& last);

TEST_F(WaysInTest, CsvCellsOutOfBoundsFailTheirRowWithLineAndField) {
  // The price bound lies between two values used here: 999999999999.5 passes in the first good
  // row, while 1e12 fails. 1e308 is still a finite double and is refused for its size, whereas
  // 1e400 is too large for a double at all. The barcode cell holds two codes parted by ';', of
  // which only the second is too long, and that fails the whole row.
  const std::vector<Cell> bad = {
      {4, "inf", "成本价"},
      {5, "nan", "零售价"},
      {6, "-inf", "会员价"},
      {7, "1e15", "批发价"},
      {8, "1e308", "最低库存"},
      {9, "-1e308", "最高库存"},
      {4, "1e400", "成本价"},
      {4, "1e12", "成本价"},
      {1, OneOver("md_product", "product_name"), "商品名称"},
      {3, OneOver("md_product", "spec"), "规格"},
      {12, "69001;" + OneOver("md_barcode", "barcode"), "条码"},
  };
  // The good rows beside them: an empty number cell reads as 0.
  Json r = ImportWithBadRows(
      this, "/api/v1/products/import",
      "商品编码,商品名称,简称,规格,成本价,零售价,会员价,批发价,最低库存,最高库存,状态,创建时间(UTC),条码",
      "G1,好一,,,999999999999.5,,,,,,,,", {"B", "坏", "", "", "1", "2", "", "", "", "", "", "", ""}, 1,
      bad, "G2,好二,,,1,2,,,,,,,69002");
  EXPECT_EQ(r["success"], 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=1"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE product_name='好一' AND retail_price=0 AND "
                  "cost_price > 999999999999"),
            1);
  // The one barcode is 69002 of the last row; 69001 was within bounds but went with its failed
  // row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_barcode WHERE tenant_id=1"), 1);

  // The first of these cells sits in the name column itself, where it replaces the numbered name.
  const std::vector<Cell> bad_partners = {
      {0, OneOver("md_partner", "partner_name"), "名称"},
      {6, OneOver("md_partner", "default_phone"), "默认电话"},
      {5, OneOver("md_partner", "default_address"), "默认地址"},
  };
  Json p = ImportWithBadRows(this, "/api/v1/partners/import",
                             "名称,简称,类型,分类,信用代码,默认地址,默认电话,默认联系人", "甲,,supplier",
                             {"乙", "", "customer", "", "", "", "", ""}, 0, bad_partners, "丙,,customer");
  // The good rows stop after three of the eight columns, so missing cells at the end of a row are
  // no error.
  EXPECT_EQ(p["success"], 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_partner WHERE tenant_id=1"), 2);
}

// A number cell holds a decimal number as a whole, or nothing: what a spreadsheet writes around a
// figure fails its row, naming the line and the column, instead of storing 0 or the digits before it.
TEST_F(WaysInTest, CsvNumberCellsThatAreNoWholeNumberFailTheirRow) {
  // Many of these begin with something a lenient parser would accept: strtod reads 12 from "12元",
  // 1 from "1e" and 16 from "0x10". The first value is quoted because its comma would otherwise
  // split it into two cells.
  const std::vector<Cell> bad = {
      {4, "\"1,280.00\"", "成本价"}, {4, "¥12", "成本价"},   {5, "12元", "零售价"},    {6, "12.5%", "会员价"},
      {7, "(5.00)", "批发价"},        {8, "１２", "最低库存"}, {9, "abc", "最高库存"},   {4, "1 000", "成本价"},
      {4, "0x10", "成本价"},          {4, "1e", "成本价"},     {4, ".", "成本价"},       {4, "--1", "成本价"},
      {4, "1.2.3", "成本价"},         {4, "+", "成本价"},      {4, "nan", "成本价"},
  };
  // The good rows mark what still counts as a number: a sign, a dot with digits on one side only,
  // an exponent, and spaces around the figure.
  Json r = ImportWithBadRows(
      this, "/api/v1/products/import", "商品编码,商品名称,简称,规格,成本价,零售价,会员价,批发价,最低库存,最高库存",
      "G1,好一,,,12,-3.5,+2,.5,1e3,7.", {"B", "坏", "", "", "", "", "", "", "", ""}, 1, bad, "G2,好二,,, 8 ,,,,,");
  EXPECT_EQ(r["success"], 2);
  // Refusals come in file order, so error i belongs to bad[i]. The message shows the cell after
  // CSV unquoting, which is why the outer quotes are cut off: the 10 characters of the first value
  // become the 8 of 1,280.00. The second loop bound keeps a short error list from being read past
  // its end.
  for (size_t i = 0; i < bad.size() && i < r["errors"].size(); ++i) {
    std::string shown = bad[i].value;
    if (shown.front() == '"') shown = shown.substr(1, shown.size() - 2);
    EXPECT_EQ(r["errors"][i]["msg"], bad[i].head + " 不是数字: " + shown);
  }
  // Only the good rows are stored: whole numbers as written, empty cells as 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=1"), 2);
  // Comparing with = is exact here, since each of these values has an exact binary form: ".5" is
  // 0.5, "1e3" is 1000 and "7." is 7.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE product_name='好一' AND cost_price=12 AND "
                  "retail_price=-3.5 AND member_price=2 AND wholesale_price=0.5 AND min_stock=1000 AND "
                  "max_stock=7"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE product_name='好二' AND cost_price=8 AND "
                  "retail_price=0 AND member_price=0 AND wholesale_price=0 AND min_stock=0 AND max_stock=0"),
            1);
}

Json ImportWithBadRows(WaysInTest* t, const std::string& path, const std::string& header,
                       const std::string& first, const std::vector<std::string>& base, size_t name_col,
                       const std::vector<Cell>& bad, const std::string& last) {
  std::string csv = header + "\n" + first + "\n";
  for (size_t i = 0; i < bad.size(); ++i) {
    // A fresh copy for each row, so one bad cell does not carry over into the next row.
    std::vector<std::string> cells = base;
    // The number is appended before the bad cell is put in; the other way round, a bad value meant
    // for the name column would be changed by it.
    cells[name_col] += std::to_string(i);
    cells[bad[i].col] = bad[i].value;
    for (size_t k = 0; k < cells.size(); ++k) csv += (k ? "," : "") + cells[k];
    csv += "\n";
  }
  csv += last + "\n";
  Json r = t->Import(path, csv);
  // Failed rows do not fail the request: the code is 0 and the refusals are listed in the data.
  EXPECT_EQ(r["code"], 0) << r.dump();
  const Json& data = r["data"];
  EXPECT_EQ(data["failed"], static_cast<int>(bad.size()));
  EXPECT_EQ(data["errors"].size(), bad.size()) << r.dump();
  for (size_t i = 0; i < bad.size() && i < data["errors"].size(); ++i) {
    const Json& e = data["errors"][i];
    EXPECT_EQ(e["line"], static_cast<int>(i) + 3) << bad[i].value.substr(0, 20);
    // The space ends the column's name, so a longer name with the same beginning does not match.
    EXPECT_TRUE(e["msg"].get<std::string>().starts_with(bad[i].head + " ")) << e.dump();
  }
  // `data` refers into the local `r`; returning by value copies it before `r` is gone.
  return data;
}

// Each document holds a valid category, a good row and a bad row, and goes to both the migration
// import and the backup restore. The rows counted after the loop show whether any part of a
// refused document was kept.
TEST_F(WaysInTest, DocumentsCarryingABadValueAreRefusedWholeAndChangeNothing) {
  Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (71, 1, 'K', 'kept')");
  struct Case {
    std::string key;  // the array
    Json good;        // row 0
    Json bad;         // row 1, its field `field` set to `literal`
    std::string field;
    // JSON text rather than a Json value, because a Json number cannot hold 1e400. Text values
    // come from dump() and so bring their quotes.
    std::string literal;
  };
  const Json product = {{"id", "11"}, {"product_code", "C1"}, {"product_name", "n1"}};
  // The second row gets its own id, code and name, so that the bad field is the only thing wrong
  // with it.
  Json product2 = product;
  product2["id"] = "12";
  product2["product_code"] = "C2";
  product2["product_name"] = "n2";
  const Json expense = {{"id", "21"}, {"expense_no", "E1"}, {"category", "rent"}, {"amount", 1}};
  Json expense2 = expense;
  expense2["id"] = "22";
  expense2["expense_no"] = "E2";
  const Json partner = {{"id", "31"}, {"partner_name", "p1"}, {"partner_type", "supplier"}};
  Json partner2 = partner;
  partner2["id"] = "32";
  partner2["partner_name"] = "p2";
  // The two sort_order values are whole numbers of different excess: 1000000000000 fits 64 bits
  // but not 32, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer.
  const std::vector<Case> cases = {
      {"products", product, product2, "cost_price", "1e400"},
      {"products", product, product2, "cost_price", "1e15"},
      {"products", product, product2, "retail_price", "-1e300"},
      {"products", product, product2, "min_stock", "1e308"},
      {"products", product, product2, "max_stock", "-1e308"},
      {"products", product, product2, "member_price", "1e12"},
      {"products", product, product2, "sort_order", "1000000000000"},
      {"products", product, product2, "sort_order", "18446744073709551615"},
      {"products", product, product2, "product_name", Json(OneOver("md_product", "product_name")).dump()},
      {"partners", partner, partner2, "remark", Json(OneOver("md_partner", "remark")).dump()},
      {"fin_expenses", expense, expense2, "amount", "9e20"},
  };
  for (const auto& c : cases) {
    Json bad = c.bad;
    bad[c.field] = "__BAD__";
    std::string doc = Json{{"version", 1},
                           {"categories", Json::array({{{"id", "1"}, {"category_name", "cat"}}})},
                           {c.key, Json::array({c.good, bad})}}
                          .dump();
    // The 9 characters are the 7 of the marker and its two quotes, so the literal lands bare:
    // "cost_price":"__BAD__" becomes "cost_price":1e400.
    doc.replace(doc.find("\"__BAD__\""), 9, c.literal);
    // Rows are counted from 0, so products[1].cost_price names the bad row and not the good one
    // before it.
    const std::string where = c.key + "[1]." + c.field;
    SCOPED_TRACE(where + " = " + c.literal.substr(0, 20));

    auto imported = api_->PostRaw("/api/v1/migrate/import", doc, token_);
    EXPECT_EQ(imported.code(), 10001) << imported.body.dump();
    EXPECT_NE(imported.message().find(where), std::string::npos) << imported.message();
    // The same text goes up as an uncompressed file. Restore must begin its message with the path
    // after a fixed prefix, while the import's message need only contain it.
    Json restored = Upload(*api_, "/api/v1/backup/restore", "backup.json", doc, token_);
    EXPECT_EQ(restored["code"], 10001) << restored.dump();
    EXPECT_TRUE(restored["message"].get<std::string>().starts_with("数据格式错误: " + where))
        << restored.dump();
  }
  // Every refused document carried a valid category ahead of its bad row, so a single stored one
  // would mean that a document was applied in part.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_category WHERE tenant_id=1"), 0);
  // The one product is row 71 from before: a refused restore has not cleared what the tenant had.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_partner WHERE tenant_id=1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_expense WHERE tenant_id=1"), 0);

  // The same document with the value in bounds goes in.
  std::string doc = Json{{"version", 1}, {"products", Json::array({product, product2})}}.dump();
  auto ok = api_->PostRaw("/api/v1/migrate/import", doc, token_);
  EXPECT_EQ(ok.code(), 0) << ok.body.dump();
  // The kept product and the two new ones: an import adds to what is there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=1"), 3);
}

TEST_F(WaysInTest, NumbersNoJsonCarriesBackUpAsNullAndRestoreIntoAFreshProgram) {
  if (api_->db().driver() == "mysql") GTEST_SKIP() << "a MariaDB DOUBLE column holds no infinity";
  // SQLite keeps the infinities written by hand (NaN it stores as NULL).
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name, cost_price, retail_price, "
      "min_stock) VALUES (81, 1, 'INF', '无穷', 9e999, -9e999, 2.5)");
  // Makes sure the literal 9e999 was stored as an infinity; otherwise the nulls expected below
  // would prove nothing.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE id=81 AND cost_price > 1e308"), 1);

  auto exported = client_->Get("/api/v1/migrate/export", Auth(token_));
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  // An infinity written out as a bare word would make the whole body unparseable, so this checks
  // the complete export and not just the two prices.
  const Json env = Json::parse(exported->body, nullptr, false);
  ASSERT_FALSE(env.is_discarded()) << exported->body.substr(0, 400);
  const Json& p = env["data"]["products"][0];
  EXPECT_TRUE(p["cost_price"].is_null());
  EXPECT_TRUE(p["retail_price"].is_null());
  // A finite number beside them is exported unchanged.
  EXPECT_EQ(p["min_stock"], 2.5);

  auto backup = client_->Get("/api/v1/backup/export", Auth(token_));
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->status, 200);

  // A fresh program restores the backup and imports the export: null reads back as the column's 0.
  testing::ApiServer fresh("saas");
  http::handler::RegisterMigrationRoutes(fresh.tenant(), fresh.repos());
  fresh.Start();
  // The backup's bytes are passed on as they were received. They were made by tenant 1 and are
  // restored by tenant 5, so the rows must land under the tenant that restores them.
  Json restored =
      Upload(fresh, "/api/v1/backup/restore", "backup.json.gz", backup->body, Boss(fresh, 5, 500));
  ASSERT_EQ(restored["code"], 0) << restored.dump();
  auto imported = fresh.Post("/api/v1/migrate/import", env["data"], Boss(fresh, 6, 600));
  ASSERT_EQ(imported.code(), 0) << imported.body.dump();
  // One row from the restore under tenant 5 and one from the import under tenant 6, so both paths
  // have to turn null into 0.
  auto rows = fresh.db().Get<int64_t>(
      "SELECT COUNT(*) FROM md_product WHERE tenant_id IN (5, 6) AND product_name='无穷' AND cost_price=0 "
      "AND "
      "retail_price=0 AND min_stock=2.5");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 2);
}

TEST_F(WaysInTest, CreatesUnderAnUnknownParentAnswer10004AndWriteNothing) {
  // Tenant 2's rows are no parents for tenant 1.
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (61, 1, 'P', 'p'), "
      "(62, 2, 'Q', 'q')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (63, 1, 'a', 'supplier'), "
      "(64, 2, 'b', 'supplier')");
  Exec("INSERT INTO mbr_level (id, tenant_id, level_name) VALUES (65, 1, 'L'), (66, 2, 'M')");
  auto store =
      api_->Post("/api/v1/stores", Json{{"store_code", "S1"}, {"store_name", "s"}, {"is_hq", 1}}, token_);
  ASSERT_EQ(store.code(), 0) << store.body.dump();
  // The ids of the tenant's own store and member are known only from the replies, and are spliced
  // into the paths below.
  const std::string s = store.data()["id"];
  Exec("INSERT INTO chain_store (id, tenant_id, store_code, store_name) VALUES (67, 2, 'S2', 't')");
  auto member = api_->Post("/api/v1/members", Json{{"member_name", "m"}, {"mobile", "13900000001"}}, token_);
  ASSERT_EQ(member.code(), 0) << member.body.dump();
  const std::string m = member.data()["id"];

  // Serves both lists. For a refused request `written` must count 0, for a taken one 1, so the
  // query has to find nothing beforehand. The list of taken requests ignores `code` and expects 0.
  struct Case {
    std::string name, method, path;
    Json body;
    std::string written;  // counts what the request would have written
    int code = 10004;
  };
  // Id 999 stands for a parent that does not exist, and 62, 64, 66 and 67 belong to tenant 2. Both
  // kinds get the same 10004, so the answer does not tell that another tenant has such a row. An
  // unknown parent category answers 10001 instead.
  const std::vector<Case> cases = {
      {"barcode of no product",
       "POST",
       "/api/v1/products/999/barcodes",
       {{"barcode", "123"}},
       "SELECT COUNT(*) FROM md_barcode WHERE barcode='123'"},
      {"barcode of another tenant's product",
       "POST",
       "/api/v1/products/62/barcodes",
       {{"barcode", "124"}},
       "SELECT COUNT(*) FROM md_barcode WHERE barcode='124'"},
      {"price of no store",
       "POST",
       "/api/v1/stores/999/prices",
       {{"product_id", "61"}, {"price", 5}},
       "SELECT COUNT(*) FROM chain_store_price"},
      {"price in another tenant's store",
       "POST",
       "/api/v1/stores/67/prices",
       {{"product_id", "61"}, {"price", 5}},
       "SELECT COUNT(*) FROM chain_store_price"},
      {"price of no product",
       "POST",
       "/api/v1/stores/" + s + "/prices",
       {{"product_id", "999"}, {"price", 5}},
       "SELECT COUNT(*) FROM chain_store_price"},
      {"price of another tenant's product",
       "POST",
       "/api/v1/stores/" + s + "/prices",
       {{"product_id", "62"}, {"price", 5}},
       "SELECT COUNT(*) FROM chain_store_price"},
      {"contact of no partner",
       "POST",
       "/api/v1/partners/999/contacts",
       {{"contact_name", "c"}},
       "SELECT COUNT(*) FROM md_partner_contact"},
      {"contact of another tenant's partner",
       "POST",
       "/api/v1/partners/64/contacts",
       {{"contact_name", "c"}},
       "SELECT COUNT(*) FROM md_partner_contact"},
      {"address of no partner",
       "POST",
       "/api/v1/partners/999/addresses",
       {{"address", "x"}},
       "SELECT COUNT(*) FROM md_partner_address"},
      {"address of another tenant's partner",
       "POST",
       "/api/v1/partners/64/addresses",
       {{"address", "x"}},
       "SELECT COUNT(*) FROM md_partner_address"},
      {"member of no level",
       "POST",
       "/api/v1/members",
       {{"member_name", "n"}, {"mobile", "13900000002"}, {"level_id", "999"}},
       "SELECT COUNT(*) FROM mbr_member WHERE mobile='13900000002'"},
      {"member of another tenant's level",
       "POST",
       "/api/v1/members",
       {{"member_name", "n"}, {"mobile", "13900000002"}, {"level_id", "66"}},
       "SELECT COUNT(*) FROM mbr_member WHERE mobile='13900000002'"},
      {"member moved to no level",
       "PUT",
       "/api/v1/members/" + m,
       {{"level_id", "999"}},
       "SELECT COUNT(*) FROM mbr_member WHERE level_id IS NOT NULL"},
      {"category under no parent",
       "POST",
       "/api/v1/categories",
       {{"category_name", "c"}, {"parent_id", "999"}},
       "SELECT COUNT(*) FROM md_category",
       10001},
  };
  // The cases share one database, and several count the same table, so a row written by one would
  // also fail the later ones.
  for (const auto& c : cases) {
    auto r = c.method == "PUT" ? api_->Put(c.path, c.body, token_) : api_->Post(c.path, c.body, token_);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body.dump();
    EXPECT_EQ(Count(c.written), 0) << c.name;
  }

  // Under parents of the tenant the same creates are taken.
  const std::vector<Case> taken = {
      {"barcode",
       "POST",
       "/api/v1/products/61/barcodes",
       {{"barcode", "123"}},
       "SELECT COUNT(*) FROM md_barcode WHERE barcode='123' AND product_id=61"},
      {"price",
       "POST",
       "/api/v1/stores/" + s + "/prices",
       {{"product_id", "61"}, {"price", 5}},
       "SELECT COUNT(*) FROM chain_store_price WHERE product_id=61"},
      {"contact",
       "POST",
       "/api/v1/partners/63/contacts",
       {{"contact_name", "c"}},
       "SELECT COUNT(*) FROM md_partner_contact WHERE partner_id=63"},
      {"address",
       "POST",
       "/api/v1/partners/63/addresses",
       {{"address", "x"}},
       "SELECT COUNT(*) FROM md_partner_address WHERE partner_id=63"},
      {"member",
       "POST",
       "/api/v1/members",
       {{"member_name", "n"}, {"mobile", "13900000002"}, {"level_id", "65"}},
       "SELECT COUNT(*) FROM mbr_member WHERE level_id=65"},
      {"member moved",
       "PUT",
       "/api/v1/members/" + m,
       {{"level_id", "65"}},
       "SELECT COUNT(*) FROM mbr_member WHERE level_id=65 AND mobile='13900000001'"},
  };
  // These counts filter on the parent's id, so 1 proves the link as well as the row. The barcode
  // and the mobile reuse values from refused creates, which shows that those left nothing behind.
  // The moved member is found by its mobile too, since the member created just before has the same
  // level.
  for (const auto& c : taken) {
    auto r = c.method == "PUT" ? api_->Put(c.path, c.body, token_) : api_->Post(c.path, c.body, token_);
    EXPECT_EQ(r.code(), 0) << c.name << ": " << r.body.dump();
    EXPECT_EQ(Count(c.written), 1) << c.name;
  }
}

TEST_F(WaysInTest, TillLinesOfQuantityZeroAreTaken) {
  // Only the warehouse is set up: the test adds no md_product rows for 601 to 603, and the till
  // takes lines for 601 and 602 all the same.
  Exec(
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W501', "
      "'门店仓')");
  auto line = [](const char* product, double qty) {
    return Json{{"product_id", product}, {"qty", qty}, {"sell_price", 4}, {"cost_price", 1}};
  };
  // The payment matches the lines: 0 × 4 for product 601 plus 2 × 4 for 602 makes 8.
  auto sale = api_->Post("/api/v1/pos/checkout",
                         Json{{"warehouse_id", "501"},
                              {"lines", Json::array({line("601", 0), line("602", 2)})},
                              {"payments", Json::array({{{"method_name", "现金"}, {"amount", 8}}})}},
                         token_);
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  EXPECT_EQ(sale.data()["total_qty"], 2);
  EXPECT_EQ(sale.data()["total_amount"], 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction_line WHERE product_id=601 AND qty=0 AND amount=0"),
            1);

  // Each refund names the sale above by its number, so what may be returned is judged against that
  // sale's lines.
  auto refund = [&](const char* product, double qty) {
    return api_->Post("/api/v1/pos/refund",
                      Json{{"ref_txn_no", sale.data()["txn_no"]},
                           {"warehouse_id", "501"},
                           {"lines", Json::array({line(product, qty)})}},
                      token_);
  };
  auto zero = refund("602", 0);
  ASSERT_EQ(zero.code(), 0) << zero.body.dump();
  EXPECT_EQ(zero.data()["total_amount"], 0);
  // A product sold only in a line of quantity 0 is returned 0 times at price 0, not divided by its 0 sold.
  auto none = refund("601", 0);
  ASSERT_EQ(none.code(), 0) << none.body.dump();
  // The sale's own line of 601 has price 4, so the one line at price 0 is the return.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction_line WHERE product_id=601 AND sell_price=0"), 1);
  // Lines of quantity 0 move no stock: the sale's line of 601 made no stock row, nor did its return.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE product_id=601"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE product_id=601"), 0);
  // A product the sale did not sell is no refund line, whatever its quantity.
  auto unsold = refund("603", 0);
  EXPECT_EQ(unsold.code(), 10001) << unsold.body.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction_line WHERE product_id=603"), 0);
  // Product 602 was sold, so here it is the negative quantity that is refused; the checkout below
  // refuses one as well.
  EXPECT_EQ(refund("602", -1).code(), 10001);
  auto negative = api_->Post("/api/v1/pos/checkout",
                             Json{{"warehouse_id", "501"},
                                  {"lines", Json::array({line("601", -1)})},
                                  {"payments", Json::array({{{"method_name", "现金"}, {"amount", 4}}})}},
                             token_);
  EXPECT_EQ(negative.code(), 10001);
  // The sale and the two returns of quantity 0; the three refused requests stored no transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction"), 3);
}

}  // namespace
}  // namespace norla
