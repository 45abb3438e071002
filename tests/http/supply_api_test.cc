// The supplier portal, document exports, product and partner CSV files with the pinyin back-fill, and
// replenishment suggestions, over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/csv.h"
#include "core/json.h"
#include "db/columns.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/supply_routes.h"
#include "http/handler/sync_routes.h"
#include "http/handler/transfer_handler.h"
#include "model/partner.h"
#include "model/product.h"
#include "repo/document_repo.h"
#include "repo/product_repo.h"
#include "support/api_server.h"
#include "support/attachment.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;

class SupplyApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document services come first because both the document routes and the supply routes are
    // registered with them.
    docs_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), docs_);
    // Portal routes get a group of their own beside the tenant group: suppliers authenticate with
    // a supplier token, staff with a sign-in token, and neither token opens the other's routes.
    http::RouteGroup portal = api_.router().Group("/api/v1/supplier-portal");
    http::handler::RegisterSupplyRoutes(api_.tenant(), portal, api_.repos(), docs_);
    api_.Start();
    token_ = Staff(1, 100);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_.port());
    // Imports of a thousand rows and of a file at the size limit pass through this client, so it
    // waits up to 60 seconds for an answer.
    client_->set_read_timeout(60, 0);
  }

  // Signs a user in to the given tenant with the purchase, inventory, goods and partner
  // permissions listed here, and returns the bearer token. A test that calls a route needing
  // another permission must add it to this list.
  std::string Staff(int64_t tenant, int64_t user) {
    return api_.SignIn(
        tenant, user,
        {"PurchaseView", "PurchaseCreate", "PurchaseEdit", "PurchaseAudit", "PurchaseVoid", "InventoryView",
         "InventoryAdjust", "GoodsView", "GoodsManage", "PartnerView", "PartnerManage"});
  }

  // A failed ASSERT inside a helper returns from the helper only, so the test body carries on
  // after a failed statement; the SQL is printed to show which one it was.
  void Exec(const std::string& sql) { ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql; }

  httplib::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // A raw GET (files, portal answers outside the envelope).
  httplib::Result RawGet(const std::string& path, const httplib::Headers& headers) {
    return client_->Get(path, headers);
  }

  // Parses without exceptions and turns malformed text into null. Looking up a key in that null
  // yields null again, so a bad body shows up as a failed comparison and not as a thrown error.
  static Json Parse(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }

  // Posts the file as the form field "file".
  Json Upload(const std::string& path, const std::string& content, const std::string& token) {
    // The route looks for the field name "file"; an upload under another name is refused, as
    // ProductImportRowsAndRefusals checks.
    httplib::MultipartFormDataItems items = {{"file", content, "data.csv", "text/csv"}};
    auto r = client_->Post(path, Auth(token), items);
    // Without a response there is no body to read, so the helper records the failure and returns
    // null.
    EXPECT_TRUE(r);
    return r ? Parse(r->body) : Json(nullptr);
  }

  // Creates a document through the API and returns its number. It needs the rows of Warehouse(),
  // whose ids 501 and 601 are written into the body.
  std::string CreateDoc(const std::string& type, int64_t partner, const std::string& remark, int lines = 1) {
    Json body{{"doc_type", type},
              {"warehouse_id", "501"},
              {"warehouse_name", "主仓"},
              {"status", 1},
              {"remark", remark},
              {"partner_id", std::to_string(partner)},
              {"partner_name", "P" + std::to_string(partner)},
              {"doc_date", "2025-03-01"}};
    Json ls = Json::array();
    // Quantities run 2, 3, 4 and so on at price 1.5, so three lines come to 9 pieces and an amount
    // of 13.5, the total that the workbook test looks for.
    for (int i = 0; i < lines; ++i)
      ls.push_back(Json{{"product_id", "601"}, {"qty", 2 + i}, {"price", 1.5}, {"cost_price", 1}});
    body["lines"] = ls;
    auto r = api_.Post("/api/v1/documents", body, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("doc_no", std::string());
  }

  // Audits the document through the API. The supplier can ship a document only after this step.
  void Audit(const std::string& no) {
    auto r = api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_);
    ASSERT_EQ(r.code(), 0) << r.body.dump();
  }

  // Seeds the one warehouse and the one product that CreateDoc refers to; call it before the first
  // CreateDoc of a test.
  void Warehouse() {
    Exec(
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W1', "
        "'主仓')");
    Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price) "
        "VALUES (601, 1, 'C-1', '可乐', 3)");
  }

  // One entry of a workbook, through unzip.
  static std::string Entry(const std::string& bytes, const std::string& name) {
    // The directory lives until the function returns, so the file is still there while unzip reads
    // it.
    const norla::testing::TempDir dir("norla-xlsx");
    const auto file = dir.path() / "book.xlsx";
    {
      // The inner block closes the stream, which puts the last buffered bytes on disk before unzip
      // opens the file.
      std::ofstream out(file, std::ios::binary);
      out << bytes;
    }
    // The option -p sends the entry's bytes to standard output, and error text is dropped. An
    // entry that does not exist therefore comes back as an empty string, so callers need a
    // positive check beside any check that some text is absent.
    std::string cmd = "unzip -p '" + file.string() + "' '" + name + "' 2>/dev/null";
    std::string text;
    // Reads until fread returns 0, appending by count so that the data needs no terminator. If
    // popen fails, the result stays empty.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      ::pclose(p);
    }
    return text;
  }

  // Cloud mode: each signed-in user works in its own tenant.
  testing::ApiServer api_{"saas"};
  http::handler::DocumentServices docs_;
  std::string token_;
  // Members are destroyed in reverse order of declaration, so the client goes before the server in
  // api_ that it talks to.
  std::unique_ptr<httplib::Client> client_;
};

// ---- supplier portal --------------------------------------------------------------------------------

TEST_F(SupplyApiTest, SupplierTokenSeesOnlyItsPurchaseDocumentsAndShipsOnce) {
  // Two suppliers with documents of several types and states: the tests below separate what
  // partner 701 may see from what it may ship.
  Warehouse();
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (701, 1, '甲供应', "
      "'supplier')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (702, 1, '乙供应', 'both')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (703, 1, '丙客户', "
      "'customer')");
  const std::string order = CreateDoc("CD", 701, "");
  const std::string receipt = CreateDoc("CR", 701, "");
  // Only the receipt is audited here. The order stays merely saved, so the same ship call can be
  // shown to refuse one and accept the other.
  Audit(receipt);
  // A purchase return of the same supplier. It belongs to 701, yet the portal neither lists nor
  // opens it.
  const std::string ret = CreateDoc("CT", 701, "");
  const std::string other = CreateDoc("CD", 702, "");

  // The first token is issued only to be replaced: the second call for the same partner makes it
  // useless, which the 401 below confirms.
  auto first = api_.Post("/api/v1/supplier/token", Json{{"partner_id", "701"}, {"valid_days", 1}}, token_);
  ASSERT_EQ(first.code(), 0) << first.body.dump();
  auto issued = api_.Post("/api/v1/supplier/token", Json{{"partner_id", "701"}}, token_);
  ASSERT_EQ(issued.code(), 0);
  const std::string token = issued.data()["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(issued.data()["id"], "0");
  // Only the hash is stored, one row per partner.
  EXPECT_EQ(*api_.db().Get<int64_t>("SELECT COUNT(*) FROM supplier_token WHERE partner_id=701"), 1);
  // The stored value must differ from the issued one, so the plain token can be had only from the
  // answer that issued it.
  EXPECT_NE(*api_.db().Get<std::string>("SELECT token FROM supplier_token WHERE partner_id=701"), token);
  EXPECT_EQ(RawGet("/api/v1/supplier-portal/orders", Auth(first.data()["token"]))->status, 401);

  // A page_size that is not a number is no error; the page falls back to 20 rows.
  auto list = RawGet("/api/v1/supplier-portal/orders?page_size=abc", Auth(token));
  ASSERT_EQ(list->status, 200) << list->body;
  Json data = Parse(list->body)["data"];
  // Two of the four documents: the return is of a type the portal does not show, and the last
  // order belongs to partner 702.
  EXPECT_EQ(data["total"], 2);
  EXPECT_EQ(data["page_size"], 20);
  std::set<std::string> seen;
  for (const auto& row : data["items"]) {
    seen.insert(row["doc_no"].get<std::string>());
    EXPECT_EQ(row["ship_status"], 0);
  }
  EXPECT_EQ(seen, (std::set<std::string>{order, receipt}));
  // The query parameter works like the header; a header without "Bearer " is ignored.
  EXPECT_EQ(RawGet("/api/v1/supplier-portal/orders?token=" + token, {{"Authorization", token}})->status, 200);

  struct Refusal {
    httplib::Headers headers;
    std::string msg;
  };
  // No header and an empty bearer value count as missing. A staff token and a supplier token with
  // one character added are both present but unknown, so they get the other message.
  for (const auto& r : std::vector<Refusal>{{{}, "missing supplier token"},
                                            {{{"Authorization", "Bearer "}}, "missing supplier token"},
                                            {Auth(token_), "invalid or expired token"},
                                            {Auth(token + "0"), "invalid or expired token"}}) {
    auto res = RawGet("/api/v1/supplier-portal/orders", r.headers);
    EXPECT_EQ(res->status, 401);
    // The comparison covers the whole object, so an added or renamed key fails. Portal refusals
    // use the key "msg", where the tenant routes use "message".
    EXPECT_EQ(Parse(res->body), (Json{{"code", 401}, {"msg", r.msg}}));
  }
  // A supplier token opens no tenant route.
  EXPECT_EQ(api_.Get("/api/v1/partners", token).status, 401);

  auto detail = RawGet("/api/v1/supplier-portal/orders/" + order, Auth(token));
  EXPECT_EQ(Parse(detail->body)["data"]["lines"][0]["qty"], 2);
  // A return, another supplier's order and a number that does not exist give the same code, so the
  // code does not tell a supplier which foreign numbers are real.
  for (const std::string& no : {ret, other, std::string("NOPE")}) {
    EXPECT_EQ(Parse(RawGet("/api/v1/supplier-portal/orders/" + no, Auth(token))->body)["code"], 10004) << no;
  }

  // Posts an empty body and returns the answer's code. The lambda returns by value, so the code is
  // copied out before the parsed temporary goes away.
  auto ship = [&](const std::string& no) {
    return Parse(
        client_->Post("/api/v1/supplier-portal/orders/" + no + "/ship", Auth(token), "", "text/plain")
            ->body)["code"];
  };
  EXPECT_EQ(ship(order), 10001);  // saved, not yet audited
  EXPECT_EQ(ship(other), 10001);  // another supplier's
  EXPECT_EQ(ship(receipt), 0);
  EXPECT_EQ(ship(receipt), 10001);  // once only
  // Shipping leaves its trace in the remark: the mark is appended with its leading space even when
  // the remark was empty.
  EXPECT_EQ(*api_.db().Get<std::string>("SELECT remark FROM biz_doc_header WHERE doc_no='" + receipt + "'"),
            " [已发货]");
  // A remark that fills its column gives way at its end to the mark.
  const size_t room = db::TextColumnLimit("biz_doc_header", "remark")->max;
  // Filled with whole four-byte characters until one more would pass the limit, so at most 3 bytes
  // stay free and the 12-byte mark cannot fit without a cut.
  std::string full;
  while (full.size() + 4 <= room) full += "\xF0\x9F\x93\xA6";
  // Written straight to the table, with the long text as a bound parameter, before the order is
  // audited and shipped.
  ASSERT_TRUE(api_.db()
                  .Exec("UPDATE biz_doc_header SET remark=:r WHERE doc_no=:no", {{"r", full}, {"no", order}})
                  .ok());
  Audit(order);
  EXPECT_EQ(ship(order), 0);
  const std::string marked =
      *api_.db().Get<std::string>("SELECT remark FROM biz_doc_header WHERE doc_no=:no", {{"no", order}});
  EXPECT_LE(marked.size(), room);
  // With 12 bytes set aside for the mark, stepping back to a whole four-byte character wastes at
  // most 3 more. The bound of 16 allows for that and still fails if much more of the remark is
  // lost.
  EXPECT_GT(marked.size(), room - 16);
  EXPECT_TRUE(marked.ends_with(" [已发货]"));
  // What stands before the mark must equal the start of the original text, so characters were
  // dropped from the end only and none was split.
  EXPECT_EQ(full.compare(0, marked.size() - std::string_view(" [已发货]").size(), marked, 0,
                         marked.size() - std::string_view(" [已发货]").size()),
            0);

  // An expired token is refused.
  Exec("UPDATE supplier_token SET expires_at='2001-01-01 00:00:00' WHERE partner_id=701");
  EXPECT_EQ(RawGet("/api/v1/supplier-portal/orders", Auth(token))->status, 401);
}

// Follows tokens from issue to removal: the partner must belong to the caller's tenant, its type
// decides whether the portal opens, and deleting it ends access.
TEST_F(SupplyApiTest, TokensFollowThePartner) {
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (701, 1, '甲', 'supplier')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (703, 1, '丙', 'customer')");
  // This partner belongs to tenant 2, while token_ belongs to tenant 1.
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (704, 2, '丁', 'supplier')");
  auto issue = [&](const Json& body) { return api_.Post("/api/v1/supplier/token", body, token_); };
  EXPECT_EQ(issue(Json{{"partner_id", "704"}}).code(), 10004);  // another tenant's
  EXPECT_EQ(issue(Json{{"partner_id", 701}}).code(), 10001);    // a bare number
  EXPECT_EQ(issue(Json::object()).code(), 10001);
  // A negative number of days does not produce a token that is already expired; the default period
  // is used instead, which the check below requires to be longer than 89 days.
  auto days = issue(Json{{"partner_id", "701"}, {"valid_days", -3}});
  ASSERT_EQ(days.code(), 0);
  const std::string expires = days.data()["expires_at"];
  EXPECT_EQ(expires.size(), 19u);
  // Both stamps have the same fixed-width form of 19 characters, so comparing them as strings
  // orders them by time.
  EXPECT_GT(expires, core::FormatLocal(core::SystemClock().Now() + std::chrono::hours(24 * 89)));

  // A customer's token does not open the portal.
  auto customer = issue(Json{{"partner_id", "703"}});
  // Issuing succeeds for a customer as well; the partner's type is enforced when the token is used
  // at the portal.
  ASSERT_EQ(customer.code(), 0);
  EXPECT_EQ(RawGet("/api/v1/supplier-portal/orders", Auth(customer.data()["token"]))->status, 401);

  auto supplier = issue(Json{{"partner_id", "701"}});
  const std::string token = supplier.data()["token"];
  // The token must work before the partner is deleted, otherwise the 401 afterwards would prove
  // nothing about the deletion.
  ASSERT_EQ(RawGet("/api/v1/supplier-portal/orders", Auth(token))->status, 200);
  // Deleting the partner removes its tokens; the portal refuses the old one.
  ASSERT_EQ(api_.Delete("/api/v1/partners/701", token_).code(), 0);
  EXPECT_EQ(*api_.db().Get<int64_t>("SELECT COUNT(*) FROM supplier_token WHERE partner_id=701"), 0);
  auto refused = RawGet("/api/v1/supplier-portal/orders", Auth(token));
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(Parse(refused->body)["msg"], "invalid or expired token");

  // Revoking is idempotent.
  EXPECT_EQ(api_.Delete("/api/v1/supplier/token/703", token_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/supplier/token/703", token_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/supplier/token/x1", token_).code(), 10001);
}

// ---- document exports -------------------------------------------------------------------------------

TEST_F(SupplyApiTest, DocumentPageAndWorkbook) {
  Warehouse();
  // The remark carries markup to test escaping, and the three lines fix the row numbers and the
  // total checked in the workbook.
  const std::string no = CreateDoc("CR", 701, "<script>alert('x')</script>", 3);
  auto page = RawGet("/api/v1/documents/" + no + "/export", Auth(token_));
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // Two checks belong together: the raw tag must be absent and its escaped form present. The first
  // alone would also pass if the page left the remark out.
  EXPECT_EQ(page->body.find("<script>alert"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page->body.find("采购入库单"), std::string::npos);
  // The document was created without a related document number, so the page leaves out that label
  // as well as the value.
  EXPECT_EQ(page->body.find("关联单号"), std::string::npos);

  // The format is given in capitals here and as "excel" further down; both are accepted.
  auto book = RawGet("/api/v1/documents/" + no + "/export?format=XLSX", Auth(token_));
  ASSERT_EQ(book->status, 200);
  EXPECT_TRUE(norla::testing::NamesBoth(book->get_header_value("Content-Disposition"), "采购入库单_" + no, ".xlsx"));
  // A workbook keeps cell text in a shared table and only refers to it from the sheet. Positions
  // and numbers are therefore looked up in the sheet, and wording in the shared strings.
  const std::string sheet = Entry(book->body, "xl/worksheets/sheet1.xml");
  const std::string strings = Entry(book->body, "xl/sharedStrings.xml");
  const std::string styles = Entry(book->body, "xl/styles.xml");
  // Some checks below ask that a text be absent, which an empty sheet would satisfy, so the test
  // stops here if extraction gave nothing.
  ASSERT_FALSE(sheet.empty());
  // The title is merged across the nine columns A to I.
  EXPECT_NE(sheet.find("<mergeCell ref=\"A1:I1\"/>"), std::string::npos);
  EXPECT_NE(strings.find("采购入库单 " + no), std::string::npos);
  // Lines in rows 7 to 9, row 10 empty, the totals in row 11.
  EXPECT_NE(sheet.find("<c r=\"A9\""), std::string::npos);
  EXPECT_EQ(sheet.find("<row r=\"10\""), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"A11\""), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"H11\""), std::string::npos);
  EXPECT_NE(sheet.find("<v>13.5</v>"), std::string::npos);  // total amount (2+3+4) x 1.5
  EXPECT_NE(strings.find("合计"), std::string::npos);
  // Format 4 is one of the built-in number formats of the workbook standard: two decimals with
  // thousands separators.
  EXPECT_NE(styles.find("numFmtId=\"4\""), std::string::npos);
  EXPECT_NE(styles.find("E8EEF7"), std::string::npos);

  EXPECT_EQ(RawGet("/api/v1/documents/" + no + "/export?format=excel", Auth(token_))->status, 200);
  auto pdf = Parse(RawGet("/api/v1/documents/" + no + "/export?format=pdf", Auth(token_))->body);
  EXPECT_EQ(pdf["message"], "format 仅支持 html | xlsx");
  // The format is just as wrong here, but the unknown document number decides the answer, so it
  // takes precedence over the format error.
  EXPECT_EQ(Parse(RawGet("/api/v1/documents/NOPE/export?format=pdf", Auth(token_))->body)["code"], 10004);
}

TEST_F(SupplyApiTest, DocumentListWorkbook) {
  Warehouse();
  // Keeps the number of the last sales document, whose creation stamp is compared below.
  std::string last;
  for (int i = 0; i < 3; ++i) last = CreateDoc("SC", 703, "");
  // A purchase receipt that the filter on SC must leave out; it makes the unfiltered export count
  // 4 and not 3.
  CreateDoc("CR", 701, "");
  auto book = RawGet("/api/v1/documents/export?doc_type=SC", Auth(token_));
  ASSERT_EQ(book->status, 200) << book->body;
  EXPECT_TRUE(norla::testing::NamesBoth(book->get_header_value("Content-Disposition"), "销售出库单列表_", ".xlsx"));
  const std::string sheet = Entry(book->body, "xl/worksheets/sheet1.xml");
  const std::string strings = Entry(book->body, "xl/sharedStrings.xml");
  EXPECT_NE(strings.find("销售出库单列表 (导出 3 条)"), std::string::npos);
  EXPECT_NE(sheet.find("<mergeCell ref=\"A1:L1\"/>"), std::string::npos);
  // The three documents end in row 6, row 7 is not written at all, and row 8 follows after the
  // gap. With another number of documents these rows shift.
  EXPECT_NE(sheet.find("<c r=\"C6\""), std::string::npos);
  EXPECT_EQ(sheet.find("<row r=\"7\""), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"I8\""), std::string::npos);
  // The stored UTC creation stamp is written in the local time people read.
  auto doc = api_.repos().doc_header->GetByDocNo(1, last);
  ASSERT_TRUE(doc.ok());
  const std::string local = core::UTCStampToLocal(doc->created_at);
  // The angle brackets pin the stamp as the full text of a string element, not as part of a longer
  // one.
  EXPECT_NE(strings.find(">" + local + "<"), std::string::npos) << local;
  // On a machine whose zone is UTC both stamps are the same text, so the absence of the stored one
  // can be asked for only when they differ.
  if (local != doc->created_at) {
    EXPECT_EQ(strings.find(">" + doc->created_at + "<"), std::string::npos);
  }

  auto all = RawGet("/api/v1/documents/export", Auth(token_));
  EXPECT_NE(Entry(all->body, "xl/sharedStrings.xml").find("单据列表 (导出 4 条)"), std::string::npos);
  // A page of several types exports exactly those, as its list asks for them (doc_types).
  CreateDoc("ST", 703, "");
  // Three SC and one ST make 4. In the second case only the CR matches, which also shows that the
  // encoded blank after the comma is ignored. In the third an empty doc_types counts as not given,
  // so doc_type applies and the title names that type.
  struct Case {
    const char* query;
    const char* title;
  } cases[] = {{"doc_types=SD,SC,ST", "单据列表 (导出 4 条)"},
               {"doc_types=CD,%20CR,CT", "单据列表 (导出 1 条)"},
               {"doc_type=ST&doc_types=", "销售退货单列表 (导出 1 条)"}};
  for (const auto& c : cases) {
    auto some = RawGet(std::string("/api/v1/documents/export?") + c.query, Auth(token_));
    ASSERT_EQ(some->status, 200) << c.query;
    const std::string texts = Entry(some->body, "xl/sharedStrings.xml");
    EXPECT_NE(texts.find(c.title), std::string::npos) << c.query;
  }
  auto sales = Entry(RawGet("/api/v1/documents/export?doc_types=SD,SC,ST", Auth(token_))->body,
                     "xl/sharedStrings.xml");
  // The type names in the rows confirm the filter itself, since the title carries only the count.
  EXPECT_EQ(sales.find("采购入库单"), std::string::npos);
  EXPECT_NE(sales.find("销售退货单"), std::string::npos);
  // A status that is not a number is refused, unlike the page_size of the portal, which falls back
  // to its default.
  EXPECT_EQ(Parse(RawGet("/api/v1/documents/export?status=abc", Auth(token_))->body)["message"],
            "status 参数无效");
}

// ---- product and partner files ------------------------------------------------------------------------

TEST_F(SupplyApiTest, ThousandProductsRoundTripThroughTheFile) {
  std::map<std::string, std::vector<std::string>> want;  // code -> name, short, spec, prices, barcodes
  for (int i = 0; i < 1000; ++i) {
    model::Product p;
    p.id = 10000 + i;
    p.tenant_id = 1;
    p.product_code = "P" + std::to_string(i);
    // The first names are the hard ones for CSV: one that a spreadsheet would run as a formula,
    // and one with a comma, quotes and a line break that must be quoted to survive.
    p.product_name = i == 0   ? "=1+1"
                     : i == 1 ? "逗号,\"引号\"\n换行"
                     : i == 2 ? " 前空格"
                              : "商品" + std::to_string(i);
    // Product 2 gets a name that starts with a minus, another character that makes spreadsheets
    // read a cell as a formula.
    if (i == 2) p.product_name = "-负号开头";
    // Two products in three have no short name and four in five no spec, so the comparison below
    // also covers null, which must not come back as an empty string.
    if (i % 3 == 0) p.short_name = core::NullString("简" + std::to_string(i));
    if (i % 5 == 0) p.spec = core::NullString("500ml");
    // Prices run from 0.00 to 9.99. The division gives the double nearest to the two-decimal
    // value, the same one that parsing the printed price gives, so exact comparison works.
    p.cost_price = i / 100.0;  // cent prices, as a till or form stores them
    // The sums stay between 8192 and 16384, where doubles are evenly spaced. Adding a whole number
    // there is exact, so these prices too equal what parsing their two-decimal text gives.
    p.retail_price = 12345.67 + i;
    p.member_price = 0.1;
    p.wholesale_price = 3;
    p.min_stock = 1.5;
    p.max_stock = 99;
    ASSERT_TRUE(api_.repos().product->Create(p).ok());
    // One barcode per product, with a number derived from the same counter so that the copy can be
    // checked without a lookup table.
    model::Barcode b;
    b.id = 50000 + i;
    b.tenant_id = 1;
    b.product_id = p.id;
    b.barcode = "69" + std::to_string(1000000 + i);
    ASSERT_TRUE(api_.repos().barcode->Create(b).ok());
  }
  auto file = RawGet("/api/v1/products/export", Auth(token_));
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(norla::testing::NamesBoth(file->get_header_value("Content-Disposition"), "商品_", ".csv"));
  // The byte order mark lets spreadsheets recognise the file as UTF-8; the import has to accept it
  // too, since this very body is uploaded below.
  ASSERT_TRUE(file->body.starts_with(core::kUTF8BOM));
  // The file keeps the stored UTC stamp, and its header says which clock that is.
  EXPECT_NE(file->body.find(",状态,创建时间(UTC),条码\n"), std::string::npos);
  // An apostrophe in front makes a spreadsheet show the name as text. The import must take it off
  // again, which the comparison of names below verifies.
  EXPECT_NE(file->body.find("\nP0,'=1+1,"), std::string::npos);
  EXPECT_NE(file->body.find(",'-负号开头,"), std::string::npos);
  // Prices are written with two decimals whatever their value: 0.1 becomes 0.10 and 3 becomes
  // 3.00.
  EXPECT_NE(file->body.find(",0.10,3.00,"), std::string::npos);

  // Into another tenant: every row created, every field as it was.
  const std::string other = Staff(2, 200);
  Json result = Upload("/api/v1/products/import", file->body, other);
  ASSERT_EQ(result["code"], 0) << result.dump().substr(0, 500);
  EXPECT_EQ(result["data"]["success"], 1000);
  // With no failed row the errors field is null, not an empty array.
  EXPECT_EQ(result["data"]["errors"], nullptr);
  // Both lists are sorted by product code, which the import keeps, so the original and its copy
  // stand at the same index.
  auto rows =
      api_.db().Select<model::Product>("SELECT * FROM md_product WHERE tenant_id=1 ORDER BY product_code");
  auto copies =
      api_.db().Select<model::Product>("SELECT * FROM md_product WHERE tenant_id=2 ORDER BY product_code");
  ASSERT_EQ(copies->size(), 1000u);
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& a = (*rows)[i];
    const auto& b = (*copies)[i];
    ASSERT_EQ(a.product_code, b.product_code);
    EXPECT_EQ(a.product_name, b.product_name);
    EXPECT_EQ(a.short_name, b.short_name);
    EXPECT_EQ(a.spec, b.spec);
    EXPECT_EQ(a.cost_price, b.cost_price);
    EXPECT_EQ(a.retail_price, b.retail_price);
    EXPECT_EQ(a.member_price, b.member_price);
    EXPECT_EQ(a.min_stock, b.min_stock);
    // Barcodes are looked up under the copy's own id within tenant 2, not under the id of the
    // original.
    auto codes = api_.repos().barcode->ListByProductID(2, b.id);
    ASSERT_EQ(codes->size(), 1u);
    // The original's id gives back the counter: id 10007 is product 7, whose barcode is 691000007.
    EXPECT_EQ((*codes)[0].barcode, "69" + std::to_string(1000000 + (a.id - 10000)));
  }
  // Again into the same tenant: every name exists.
  Json again = Upload("/api/v1/products/import", file->body, other);
  // Importing the same file twice is harmless: a name that exists is skipped, not updated and not
  // counted as a failure.
  EXPECT_EQ(again["data"]["skipped"], 1000);
  EXPECT_EQ(again["data"]["success"], 0);
}

// First the uploads refused as a whole, then one file whose rows are created, skipped, failed or
// passed over one by one.
TEST_F(SupplyApiTest, ProductImportRowsAndRefusals) {
  struct Case {
    std::string name, body;
    int code;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"header only", "商品编码,商品名称\n", 10001, "CSV 至少需要表头与一行数据"},
      {"empty", "", 10001, "CSV 至少需要表头与一行数据"},
      {"stray quote", "a,b\nx,y\"z\n", 10001, "CSV 解析失败: "},
  };
  for (const auto& c : refusals) {
    Json r = Upload("/api/v1/products/import", c.body, token_);
    EXPECT_EQ(r["code"], c.code) << c.name;
    // Only the start of the message is compared, because a parse error goes on with its details.
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message)) << c.name << r.dump();
  }
  auto none = client_->Post("/api/v1/products/import", Auth(token_),
                            httplib::MultipartFormDataItems{{"other", "x", "a.csv", "text/csv"}});
  EXPECT_EQ(Parse(none->body)["message"], "未上传文件");

  // A deleted product still holds its code, so the row below that reuses USED must fail.
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name, deleted_at) "
      "VALUES (900, 1, 'USED', '旧', '2024-01-01 00:00:00')");
  // The header is a single meaningless cell and rows differ in length: columns are taken by
  // position, and fields left off at the end count as empty.
  const std::string csv = std::string(core::kUTF8BOM) +
                          "h\n"
                          ", 甲 , s ,,  ,3\n"     // line 2: generated code, trimmed, empty price 0
                          "USED,乙\n"             // line 3: code of a deleted product
                          "\n"                    // skipped, not counted
                          "Q1,\"丙\n多行\"\n"     // line 4
                          "Q2,甲\n"               // line 5: name created by line 2
                          "Q3,\n"                 // passed over
                          "Q4,丁,,, abc \n";      // line 7: a price that is no number
  Json r = Upload("/api/v1/products/import", csv, token_);
  ASSERT_EQ(r["code"], 0) << r.dump();
  // Six rows carry data: 甲 and the two-line name are created, the second 甲 is skipped, USED and
  // the bad price fail, and the row without a name appears in none of the counts.
  EXPECT_EQ(r["data"]["success"], 2);
  EXPECT_EQ(r["data"]["skipped"], 1);
  EXPECT_EQ(r["data"]["failed"], 2);
  EXPECT_EQ(r["data"]["errors"][0]["line"], 3);
  // In the system's words, not the database's.
  EXPECT_EQ(r["data"]["errors"][0]["msg"], "创建失败: 商品编码已存在");
  // Line numbers count records, not lines of text: the blank line is left out and the quoted name
  // with a line break counts once, so the row on the ninth line of text is reported as 7.
  EXPECT_EQ(r["data"]["errors"][1]["line"], 7);
  EXPECT_EQ(r["data"]["errors"][1]["msg"], "成本价 不是数字: abc");
  auto made = api_.db().Get<model::Product>("SELECT * FROM md_product WHERE product_name='甲'");
  ASSERT_TRUE(made.ok());
  // The row had no code, so the import made one.
  EXPECT_TRUE(made->product_code.starts_with("SP"));
  EXPECT_TRUE(made->product_code.ends_with("000"));
  EXPECT_EQ(made->short_name, core::NullString("s"));
  // An empty optional text is stored as null, while the blank price in the same row becomes 0.
  EXPECT_FALSE(made->spec.valid);
  EXPECT_EQ(made->cost_price, 0);
  EXPECT_EQ(made->retail_price, 3);
  // The import fills the pinyin as well: j is the initial of 甲 (jia).
  EXPECT_EQ(made->pinyin_name, core::NullString("j"));
}

// A file saved in a local code page (GBK, as spreadsheets on Chinese systems save CSV) is refused
// whole, naming the first line that is not UTF-8, and nothing of it is stored.
TEST_F(SupplyApiTest, ImportsRefuseFilesThatAreNotUTF8) {
  struct Case {
    std::string name, path, body, table;
    int line;
  };
  // The bad bytes sit in the header, in a later row after a good one, or in a three-byte character
  // cut after its second byte. The last case also shows that a byte order mark in front is not
  // itself the fault.
  const std::vector<Case> cases = {
      {"products in GBK", "/api/v1/products/import",
       "\xC9\xCC\xC6\xB7\xB1\xE0\xC2\xEB,\xC9\xCC\xC6\xB7\xC3\xFB\xB3\xC6\nA1,\xC6\xBB\xB9\xFB\n",
       "md_product", 1},
      {"products, one GBK row", "/api/v1/products/import",
       "code,name\nA1,apple\nA2,\xC6\xBB\xB9\xFB\nA3,pear\n", "md_product", 3},
      {"partners in GBK", "/api/v1/partners/import",
       "\xCD\xF9\xC0\xB4\xB5\xA5\xCE\xBB\xC3\xFB\xB3\xC6\n\xBC\xD7\xB7\xBD,,supplier\n", "md_partner", 1},
      {"partners, a cut character after a BOM", "/api/v1/partners/import",
       std::string(core::kUTF8BOM) + "name\nok,,supplier\n\xE7\x94,,customer\n", "md_partner", 3},
  };
  for (const auto& c : cases) {
    const std::string count = "SELECT COUNT(*) FROM " + c.table;
    // Counted before and after, because good rows that precede the bad line must not be stored
    // either.
    const int64_t before = *api_.db().Get<int64_t>(count);
    Json r = Upload(c.path, c.body, token_);
    EXPECT_EQ(r["code"], 10001) << c.name << r.dump();
    EXPECT_EQ(r["message"], "文件不是 UTF-8 编码（第 " + std::to_string(c.line) +
                                " 行），请将文件另存为 UTF-8 格式的 CSV 后重新导入")
        << c.name;
    EXPECT_EQ(*api_.db().Get<int64_t>(count), before) << c.name;
  }
}

// The import writes its rows in batches, each row still created or refused as if written alone: a
// refused row takes nothing of the batch with it, a second row of a name waits for the first's outcome,
// and every created row (only those) reaches the change log.
class ProductImportTest : public SupplyApiTest {
 protected:
  // Overriding SetUp replaces the base version, which must therefore be called by hand. The change
  // log is installed first, so it is in place before routes are registered and requests arrive.
  void SetUp() override {
    http::handler::InstallChangeLog(api_.repos());
    SupplyApiTest::SetUp();
  }
};

TEST_F(ProductImportTest, RowsInBatchesKeepTheirOwnOutcome) {
  // TAKEN is live, so both its code and its name block later rows; USED is deleted, and it is its
  // code that blocks.
  Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (901, 1, 'TAKEN', '已有')");
  Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name, deleted_at) "
      "VALUES (902, 1, 'USED', '旧', '2024-01-01 00:00:00')");
  std::string csv = "h\n";
  csv += "USED,丁\n";  // line 2: refused (a deleted product's code)
  csv += "D1,丁\n";    // line 3: created, the first 丁 having failed
  csv += "D2,丁\n";    // line 4: skipped
  for (int i = 0; i < 596; ++i) csv += "N" + std::to_string(i) + ",名" + std::to_string(i) + "\n";  // 5..600
  csv += "TAKEN,戊\n";  // line 601: refused (a live product's code)
  csv += "E1,已有\n";   // line 602: skipped (the catalogue's name)
  csv += "E2,名5\n";    // line 603: skipped (created by line 10)
  csv += "E3,戊\n";     // line 604: created
  Json r = Upload("/api/v1/products/import", csv, token_);
  ASSERT_EQ(r["code"], 0) << r.dump().substr(0, 500);
  EXPECT_EQ(r["data"]["success"], 598);
  EXPECT_EQ(r["data"]["skipped"], 3);
  EXPECT_EQ(r["data"]["failed"], 2);
  // An ASSERT, because the next lines index both entries.
  ASSERT_EQ(r["data"]["errors"].size(), 2u);
  EXPECT_EQ(r["data"]["errors"][0]["line"], 2);
  EXPECT_EQ(r["data"]["errors"][1]["line"], 601);
  for (const auto& e : r["data"]["errors"]) {
    EXPECT_TRUE(e["msg"].get<std::string>().starts_with("创建失败: ")) << e.dump();
  }
  auto count = [&](const std::string& sql) { return *api_.db().Get<int64_t>(sql); };
  // The 598 created rows plus the seeded TAKEN; the deleted product is left out by the condition.
  EXPECT_EQ(count("SELECT COUNT(*) FROM md_product WHERE tenant_id = 1 AND deleted_at IS NULL"), 599);
  EXPECT_EQ(count("SELECT COUNT(*) FROM md_product WHERE tenant_id = 1 AND product_name = '丁'"), 1);
  // The row before it with the same name 戊 failed, and a failed row must not reserve its name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM md_product WHERE tenant_id = 1 AND product_code = 'E3'"), 1);
  // One log entry for each created row. The two seeded products were inserted by raw SQL and add
  // nothing here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE tenant_id = 1 AND table_name = 'md_product' "
                  "AND operation = 'INSERT'"),
            598);
  // The join goes from logged ids to product codes, so an entry for either refused code would be
  // found.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM sync_changelog s JOIN md_product p ON p.id = s.record_id "
            "WHERE s.tenant_id = 1 AND s.table_name = 'md_product' AND p.product_code IN ('TAKEN', 'USED')"),
      0);
}

TEST_F(SupplyApiTest, ImportLimitCountsTheRealBytes) {
  const std::string head = "h\nX1,大文件,";
  // Padding fills the short name with blanks up to the limit, less one byte for the line end. The
  // size of head is in bytes, so the three characters of the name count as nine.
  std::string at_limit = head + std::string(http::handler::kImportFileLimit - head.size() - 1, ' ') + "\n";
  ASSERT_EQ(at_limit.size(), http::handler::kImportFileLimit);
  // The form around the file makes the request longer than the limit, yet it is accepted: only the
  // file's own bytes count, and the limit itself is still allowed.
  EXPECT_EQ(Upload("/api/v1/products/import", at_limit, token_)["data"]["success"], 1);
  // One byte more is enough to be refused.
  Json over = Upload("/api/v1/products/import", at_limit + " ", token_);
  EXPECT_EQ(over["code"], 10001);
  EXPECT_EQ(over["message"], "文件超过 10MB");
}

// Partners may share a name when their types differ: 甲 exists here as supplier and as customer,
// and both must arrive in the other tenant.
TEST_F(SupplyApiTest, PartnersOfEveryTypeRoundTrip) {
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, default_phone, category_name) "
      "VALUES (701, 1, '甲', 'supplier', '+86 10 1234', '=HYPERLINK(\"x\")')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (702, 1, '甲', 'customer')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, short_name) VALUES (703, 1, '乙', "
      "'both', '乙简')");
  auto file = RawGet("/api/v1/partners/export", Auth(token_));
  ASSERT_EQ(file->status, 200);
  EXPECT_TRUE(norla::testing::NamesBoth(file->get_header_value("Content-Disposition"), "往来单位_", ".csv"));
  // Two treatments apply in turn: the apostrophe goes in front of the formula, then the field is
  // quoted and its inner quotes doubled.
  EXPECT_NE(file->body.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos);
  // A leading plus is treated like a formula too, so an international phone number gets the
  // apostrophe.
  EXPECT_NE(file->body.find(",'+86 10 1234,"), std::string::npos);
  auto suppliers = RawGet("/api/v1/partners/export?partner_type=supplier", Auth(token_));
  // Two line ends are the header and one supplier; the partner of type both is not part of the
  // supplier export.
  EXPECT_EQ(std::count(suppliers->body.begin(), suppliers->body.end(), '\n'), 2);

  const std::string other = Staff(2, 200);
  Json r = Upload("/api/v1/partners/import", file->body, other);
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["success"], 3);
  struct Row {
    std::string partner_name, partner_type;
    core::NullString short_name, default_phone, category_name;
  };
  // Sorted by type the rows come as both, customer, supplier, which fixes the indexes used below.
  auto rows =
      api_.db().Select<model::Partner>("SELECT * FROM md_partner WHERE tenant_id=2 ORDER BY partner_type");
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].partner_type, "both");
  EXPECT_EQ((*rows)[0].short_name, core::NullString("乙简"));
  EXPECT_EQ((*rows)[2].partner_type, "supplier");
  // The apostrophes added by the export are gone, so phone and category are stored as they were.
  EXPECT_EQ((*rows)[2].default_phone, core::NullString("+86 10 1234"));
  EXPECT_EQ((*rows)[2].category_name, core::NullString("=HYPERLINK(\"x\")"));
  EXPECT_EQ(Upload("/api/v1/partners/import", file->body, other)["data"]["skipped"], 3);
}

TEST_F(SupplyApiTest, PinyinBackfillWritesOnlyThePinyin) {
  // Raw SQL leaves the pinyin unset, which is what the back-fill is there to repair.
  for (int i = 0; i < 250; ++i) {
    Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (" +
         std::to_string(3000 + i) + ", 1, 'B" + std::to_string(i) + "', '可乐" + std::to_string(i) + "')");
  }
  // A name made only of symbols has no pinyin to write, so this row is not counted: the answer
  // says 250, not 251.
  Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (3999, 1, 'SYM', '***')");
  Exec(
      "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, pinyin_name) VALUES (701, 1, "
      "'供应商', 'supplier', 'old')");
  auto r = api_.Post("/api/v1/products/backfill-pinyin", Json::object(), token_);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_EQ(r.data(), (Json{{"products_updated", 250}, {"partners_updated", 1}}));
  // Id 3007 is the product named 可乐7: the initials k and l, and the digit kept as it is.
  EXPECT_EQ(*api_.db().Get<std::string>("SELECT pinyin_name FROM md_product WHERE id=3007"), "kl7");
  // An existing value is no obstacle: the old text gives way to the initials of 供应商.
  EXPECT_EQ(*api_.db().Get<std::string>("SELECT pinyin_name FROM md_partner WHERE id=701"), "gys");
  auto again = api_.Post("/api/v1/products/backfill-pinyin", Json::object(), token_);
  // The counts cover rows that changed, so a second run over the same data reports zero.
  EXPECT_EQ(again.data(), (Json{{"products_updated", 0}, {"partners_updated", 0}}));
}

// ---- replenishment ----------------------------------------------------------------------------------

TEST_F(SupplyApiTest, ReplenishmentFollowsOutboundMovements) {
  Exec(
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W1', "
      "'主仓')");
  const std::string now = core::FormatUTC(core::SystemClock().Now());
  // Forty days back lies outside the period over which consumption is summed, which is 30 days by
  // the figures below: 60 consumed gives 2 a day.
  const std::string old = core::FormatUTC(core::SystemClock().Now() - std::chrono::hours(24 * 40));
  // The lambda below takes it by reference and raises it after each use, so movements get distinct
  // ids.
  int64_t log_id = 1;
  // Writes one stock movement; direction -1 is outbound and 1 inbound. The warehouse defaults to
  // 501, the one analysed.
  auto move = [&](int64_t product, int direction, double qty, const std::string& at,
                  int64_t warehouse = 501) {
    Exec(
        "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, "
        "qty, "
        "created_at) VALUES (" +
        std::to_string(log_id++) + ", 1, " + std::to_string(warehouse) + ", " + std::to_string(product) +
        ", 'D', 'SC', " + std::to_string(direction) + ", " + std::to_string(qty) + ", '" + at + "')");
  };
  // The product id doubles as the row id, so call this at most once per product.
  auto stock = [&](int64_t product, double qty) {
    Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty) VALUES (" +
         std::to_string(product) + ", 1, 501, " + std::to_string(product) + ", " + std::to_string(qty) + ")");
  };
  // Each of 1..4 consumed 60 in the window (avg 2): stocks 10, 30, 40, 60.
  const double stocks[] = {10, 30, 40, 60};
  for (int p = 1; p <= 4; ++p) {
    Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (" + std::to_string(p) +
         ", 1, 'R" + std::to_string(p) + "', '品" + std::to_string(p) + "')");
    move(p, -1, 40, now);
    move(p, -1, 20, now);
    move(p, 1, 100, now);   // inbound: not consumption
    move(p, -1, 500, old);  // outside the window
    stock(p, stocks[p - 1]);
  }
  // Its 90 consumed makes 3 a day, more than any other product here, which puts it first in the
  // list.
  move(5, -1, 90, now);      // no product row, no stock row: critical
  move(6, -1, 9, now, 502);  // another warehouse

  auto r = api_.Get("/api/v1/replenish/analyze?warehouse_id=501", token_);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  // Products 1, 2, 3 and 5 remain. Product 4 has 60 in stock and needs nothing, and product 6
  // moved only in warehouse 502.
  ASSERT_EQ(r.data()["total"], 4);
  struct Want {
    std::string product_id, urgency;
    double suggest;
  };
  // The expected quantities fit a target of safety stock plus twice the demand of the lead time:
  // 21 + 14 + 14 = 49, less stocks of 10, 30 and 40, gives 39, 19 and 9. Product 5 has 31.5 + 21 +
  // 21 = 73.5 and no stock, so 74.
  const Want want[] = {
      {"5", "critical", 74}, {"1", "critical", 39}, {"2", "warning", 19}, {"3", "normal", 9}};
  const Json& items = r.data()["items"];
  std::map<std::string, Json> by_id;
  // Products 1 to 3 consumed the same amount, so only the first place is checked by position and
  // the rest are looked up by id.
  for (const auto& it : items) by_id[it["product_id"]] = it;
  EXPECT_EQ(items[0]["product_id"], "5");  // largest consumption first
  for (const auto& w : want) {
    // Checked before indexing, since the map's operator[] would add an empty entry for an absent
    // id.
    ASSERT_TRUE(by_id.count(w.product_id)) << w.product_id;
    EXPECT_EQ(by_id[w.product_id]["urgency"], w.urgency) << w.product_id;
    EXPECT_EQ(by_id[w.product_id]["suggest_qty"], w.suggest) << w.product_id;
  }
  EXPECT_EQ(by_id["1"]["avg_daily_sales"], 2);
  // Safety stock is 1.5 x 7 days x 2 a day = 21, and the reorder point adds the 14 used during the
  // lead time. Stock 10 lies below the first, 30 between the two and 40 above both, matching
  // critical, warning and normal.
  EXPECT_EQ(by_id["1"]["safety_stock"], 21);
  EXPECT_EQ(by_id["1"]["reorder_point"], 35);
  // Stock 10 at 2 a day lasts 5 days.
  EXPECT_EQ(by_id["1"]["days_of_stock"], 5);
  EXPECT_EQ(by_id["1"]["lead_time_days"], 7);
  EXPECT_EQ(by_id["1"]["warehouse_name"], "主仓");
  // Without a stock row the quantity counts as 0, and without a product row the name is empty; the
  // product is still reported.
  EXPECT_EQ(by_id["5"]["current_stock"], 0);
  EXPECT_EQ(by_id["5"]["product_name"], "");

  auto summary = api_.Get("/api/v1/replenish/summary?warehouse_id=501", token_);
  // The total is 74 + 39 + 19 + 9 = 141, the sum over the same four products as in the analysis.
  EXPECT_EQ(summary.data(), (Json{{"total_products", 4},
                                  {"critical_count", 2},
                                  {"warning_count", 1},
                                  {"normal_count", 1},
                                  {"total_suggest_qty", 141}}));
  auto empty = api_.Get("/api/v1/replenish/analyze?warehouse_id=999", token_);
  // A warehouse without movements is no error; its items are null, not an empty array.
  EXPECT_EQ(empty.data(), (Json{{"items", nullptr}, {"total", 0}}));
  // Absent, zero and not a number are refused alike.
  for (const std::string q : {"", "?warehouse_id=0", "?warehouse_id=x"}) {
    EXPECT_EQ(api_.Get("/api/v1/replenish/analyze" + q, token_).message(), "warehouse_id is required");
  }

  // Settings are the tenant's own; values of 0 or below keep the setting.
  ASSERT_EQ(
      api_.Put("/api/v1/replenish/config", Json{{"safetyfactor", 2.5}, {"SalesDaysLookback", -5}}, token_)
          .code(),
      0);
  // The lead time is a whole number of days, so a fraction is refused, whereas the safety factor
  // above may have one.
  EXPECT_EQ(api_.Put("/api/v1/replenish/config", Json{{"DefaultLeadDays", 1.5}}, token_).code(), 10001);
  auto changed = api_.Get("/api/v1/replenish/analyze?warehouse_id=501", token_);
  for (const auto& it : changed.data()["items"]) {
    if (it["product_id"] == "1") {
      // The key in small letters took effect. The lookback of -5 did not, since the daily average
      // used here is still 2.
      EXPECT_EQ(it["safety_stock"], 35);  // 2.5 x 7 x 2
    }
  }
  const std::string other = Staff(2, 200);
  // If this factor of 9 reached tenant 1, its safety stock would become 9 x 7 x 2 = 126; the check
  // below still expects 35.
  EXPECT_EQ(api_.Put("/api/v1/replenish/config", Json{{"SafetyFactor", 9}}, other).code(), 0);
  auto mine = api_.Get("/api/v1/replenish/analyze?warehouse_id=501", token_);
  for (const auto& it : mine.data()["items"]) {
    if (it["product_id"] == "1") {
      EXPECT_EQ(it["safety_stock"], 35);
    }
  }
}

}  // namespace
}  // namespace norla
