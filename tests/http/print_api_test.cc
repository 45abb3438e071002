// Receipt template, printer list, receipt printing and the scale over HTTP; printing goes to the
// in-memory spooler, and to a real CUPS raw queue when the test script started one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler/device_routes.h"
#include "http/handler/pos_routes.h"
#include "model/config.h"
#include "repo/config_repo.h"
#include "service/printer/spooler.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// The name sent is the id with a "p" in front. The receipt test expects 可乐 for 701, the name in
// md_product, so a receipt that took its names from the request would show p701 and fail.
Json Line(const std::string& product, double qty, double price) {
  return Json{{"product_id", product}, {"product_name", "p" + product}, {"qty", qty}, {"sell_price", price}};
}

// Keeps two pointers to spoolers: spooler_ is the in-memory one whose jobs the tests read, used_
// is the one the routes print to. Without a constructor argument both are the same object.
class PrintApiTest : public ::testing::Test {
 protected:
  // used_ falls back to spooler_, so spooler_ must stay declared before it: members are
  // initialised in the order of their declaration, whatever order is written here.
  explicit PrintApiTest(std::shared_ptr<service::printer::Spooler> spooler = nullptr)
      : spooler_(std::make_shared<service::printer::MemorySpooler>(
            std::vector<std::string>{"Receipt", "Office"}, "Receipt")),
        used_(spooler ? spooler : spooler_) {}

  // Routes are registered before Start(). Of the two users, token_ may write the template and the
  // scale settings; cashier_ holds PosRetail alone and serves for selling, printing and the
  // refusals with 30003.
  void SetUp() override {
    http::handler::RegisterPosRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterDeviceRoutes(api_.tenant(), api_.repos(), "standalone", used_);
    api_.Start();
    token_ = api_.SignIn(1, 100, {"PosRetail", "PrintManage", "SystemConfigManage"});
    cashier_ = api_.SignIn(1, 101, {"PosRetail"});
  }

  // A sale of lines worth 100 with a discount of 5, one named product and one weighed line.
  std::string Sale() {
    // Product 701 gets a master row and 702 none, so the receipt names the first line and leaves
    // the 16 name columns of the weighed one blank. The ids are fixed: call Sale() once per test.
    auto ok = api_.db().Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (701, 1, 'C1', '可乐')");
    EXPECT_TRUE(ok.ok());
    ok = api_.db().Exec(
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W501', "
        "'门店仓')");
    EXPECT_TRUE(ok.ok());
    // 2 x 46.5 = 93 and 0.35 x 20 = 7 make 100; less the discount of 5 the customer owes 95, hands
    // over 100 and gets 5 back. The receipt tests look for these figures.
    auto r =
        api_.Post("/api/v1/pos/checkout",
                  Json{{"warehouse_id", "501"},
                       {"discount_amount", 5},
                       {"lines", Json::array({Line("701", 2, 46.5), Line("702", 0.35, 20)})},
                       {"payments",
                        Json::array({Json{{"method_name", "现金"}, {"amount", 100}, {"change_amount", 5}}})}},
                  cashier_);
    // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("txn_no", std::string());
  }

  // A paper of 0 leaves paper_width out of the request, and the template's width then decides.
  testing::ApiServer::Reply Print(const std::string& txn, const std::string& printer, int paper = 0) {
    Json body{{"txn_no", txn}, {"printer_name", printer}};
    if (paper != 0) body["paper_width"] = paper;
    return api_.Post("/api/v1/pos/print/receipt", body, cashier_);
  }

  std::shared_ptr<service::printer::MemorySpooler> spooler_;
  std::shared_ptr<service::printer::Spooler> used_;
  testing::ApiServer api_;
  std::string token_, cashier_;
};

TEST_F(PrintApiTest, TemplateIsNormalisedLimitedAndReadLeniently) {
  auto empty = api_.Get("/api/v1/pos/receipt-template", cashier_);
  ASSERT_EQ(empty.code(), 0);
  // Comparing the dumped text fixes the order of the fields as well as their defaults.
  EXPECT_EQ(empty.data().dump(),
            R"({"shop_name":"","address":"","phone":"","title":"","footer":"","show_operator":false,)"
            R"("show_member":false,"qrcode_content":"","paper_width":0,"font_size":""})");

  // Four cases in one request: spaces round the name are trimmed, a width and a font size outside
  // the accepted values become 0 and empty, and an unknown key is dropped.
  auto put = api_.Put("/api/v1/pos/receipt-template",
                      Json{{"shop_name", "  小店 <A&B> "},
                           {"paper_width", 76},
                           {"font_size", "huge"},
                           {"updated_at", "2024-01-01"},
                           {"show_member", true}},
                      token_);
  ASSERT_EQ(put.code(), 0) << put.body.dump();
  EXPECT_EQ(put.data()["shop_name"], "小店 <A&B>");
  EXPECT_EQ(put.data()["paper_width"], 0);
  EXPECT_EQ(put.data()["font_size"], "");
  EXPECT_FALSE(put.data().contains("updated_at"));
  // Looks at the row behind the route: <, & and > are stored as six-byte escapes, while the answer
  // above gave the plain characters back.
  auto row = api_.repos().sys_config->Get(1, "pos.receipt.template");
  ASSERT_TRUE(row.ok());
  EXPECT_NE(row->config_value.find("\\u003cA\\u0026B\\u003e"), std::string::npos) << row->config_value;
  EXPECT_EQ(row->config_type, "json");

  // The escapes count: a footer that pushes the stored form one byte over the limit is refused.
  const std::string base =
      R"({"shop_name":"","address":"","phone":"","title":"","footer":"","show_operator":false,)"
      R"("show_member":false,"qrcode_content":"","paper_width":80,"font_size":""})";
  // base must carry the same width 80 as the requests. If it has B bytes, the footer has 4096 - B
  // - 4 characters, and its & takes 5 bytes more than one character, so the whole comes to 4097.
  std::string footer(4096 - base.size() - 6 + 2, 'x');
  footer.replace(0, 1, "&");  // 1 character, 6 bytes stored
  auto big = api_.Put("/api/v1/pos/receipt-template", Json{{"footer", footer}, {"paper_width", 80}}, token_);
  EXPECT_EQ(big.code(), 10001);
  EXPECT_EQ(big.message(), "模板内容过大,请精简");
  // One x less makes exactly 4096 bytes, which is still accepted.
  footer.pop_back();
  EXPECT_EQ(
      api_.Put("/api/v1/pos/receipt-template", Json{{"footer", footer}, {"paper_width", 80}}, token_).code(),
      0);
  // A width sent as text is refused on writing, while the same text already in the store is
  // tolerated on reading, as the end of this test shows.
  EXPECT_EQ(api_.Put("/api/v1/pos/receipt-template", Json{{"paper_width", "80"}}, token_).code(), 10001);
  EXPECT_EQ(api_.Put("/api/v1/pos/receipt-template", Json{{"shop_name", "x"}}, cashier_).code(), 30003);

  // A stored width written as text loads as 0 with the other fields kept.
  model::SysConfig c;
  c.id = 77;
  c.tenant_id = 1;
  c.config_key = "pos.receipt.template";
  c.config_value = R"({"shop_name":"S","paper_width":"80","footer":"F"})";
  c.config_type = "json";
  // Writing through the repository goes round the route's checks, which would refuse this value.
  ASSERT_TRUE(api_.repos().sys_config->Upsert(c).ok());
  auto loaded = api_.Get("/api/v1/pos/receipt-template", cashier_);
  EXPECT_EQ(loaded.data()["shop_name"], "S");
  EXPECT_EQ(loaded.data()["footer"], "F");
  EXPECT_EQ(loaded.data()["paper_width"], 0);
}

TEST_F(PrintApiTest, PrintsTheStoredSaleInLocalTime) {
  ASSERT_EQ(api_.Put("/api/v1/pos/receipt-template", Json{{"shop_name", "小店"}, {"footer", "再见"}}, token_)
                .code(),
            0);
  std::string txn = Sale();
  auto printers = api_.Get("/api/v1/pos/print/printers", cashier_);
  ASSERT_EQ(printers.code(), 0);
  EXPECT_EQ(printers.data()["printers"], Json::array({"Receipt", "Office"}));
  EXPECT_EQ(printers.data()["default_printer"], "Receipt");
  EXPECT_EQ(printers.data()["print_service"], "");

  // With the spooler's chunk set to 7 the receipt must still end up as one job, and printed_bytes
  // must equal its full size.
  spooler_->SetChunk(7);
  auto r = Print(txn, "Receipt");
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  ASSERT_EQ(spooler_->Jobs().size(), 1u);
  const std::string bytes = spooler_->Jobs()[0].data;
  EXPECT_EQ(r.data()["printed_bytes"], bytes.size());
  EXPECT_EQ(r.data()["printer"], "Receipt");

  // The time is read from the stored row, since the test cannot know the second in which the sale
  // was booked. The first 19 characters are the date and time; whatever follows is cut off before
  // parsing.
  auto created =
      api_.db().Get<std::string>("SELECT created_at FROM pos_transaction WHERE txn_no=:n", {{"n", txn}});
  ASSERT_TRUE(created.ok());
  core::TimePoint t;
  ASSERT_TRUE(core::ParseUTC(created->substr(0, 19), t));
  // Each amount line fills 32 columns, a Chinese character counting as two: "小计:" is 5, plus 21
  // spaces and the 6 of "100.00". The ¥ counts as two as well: 5 + 20 + 7. The 实收 line is the 100
  // handed over less the change of 5.
  for (const std::string& want :
       {std::string("小店\n"), "时间:" + std::string(8, ' ') + core::FormatLocal(t) + "\n",
        "小计:" + std::string(21, ' ') + "100.00\n", "优惠:" + std::string(22, ' ') + "-5.00\n",
        "合计:" + std::string(20, ' ') + "¥95.00\n", "可乐" + std::string(12, ' ') + "    x2     93.00\n",
        std::string(16, ' ') + " x0.35      7.00\n", "支付方式:" + std::string(19, ' ') + "现金\n",
        "实收:" + std::string(22, ' ') + "95.00\n", "找零:" + std::string(23, ' ') + "5.00\n",
        std::string("再见\n"), std::string(32, '=') + "\n"}) {
    EXPECT_NE(bytes.find(want), std::string::npos) << want;
  }
  // The sale has no member, so the member and points lines are left out rather than printed empty.
  EXPECT_EQ(bytes.find("会员:"), std::string::npos);
  EXPECT_EQ(bytes.find("本次积分:"), std::string::npos);
}

TEST_F(PrintApiTest, PaperWidthAndRefusals) {
  std::string txn = Sale();
  // Prints one receipt and returns the length of its first ruler, from the first "==" to the end
  // of that line, which is the number of columns used.
  auto width_of = [&](int request_paper) {
    size_t before = spooler_->Jobs().size();
    auto r = Print(txn, "Office", request_paper);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    // Without a new job the answer is 0, which fails the caller's check; going on would measure
    // the previous receipt or read the back of an empty list.
    if (spooler_->Jobs().size() != before + 1) return size_t{0};
    const std::string b = spooler_->Jobs().back().data;  // a copy: Jobs() answers a fresh list
    size_t start = b.find("==");
    return b.find('\n', start) - start;
  };
  // Nothing is stored yet, so a request without a width gets 32 columns; 80 gives 48, and the
  // unsupported 76 falls back to 32.
  EXPECT_EQ(width_of(0), 32u);
  EXPECT_EQ(width_of(80), 48u);
  EXPECT_EQ(width_of(76), 32u);
  ASSERT_EQ(api_.Put("/api/v1/pos/receipt-template", Json{{"paper_width", 80}}, token_).code(), 0);
  // The stored 80 now applies when the request names no width, and a width in the request still
  // wins over it.
  EXPECT_EQ(width_of(0), 48u);
  EXPECT_EQ(width_of(58), 32u);

  // Taken after the successful prints: the refusals below must leave this count unchanged.
  const size_t jobs = spooler_->Jobs().size();
  auto unknown = Print("POS-NONE", "Receipt");
  EXPECT_EQ(unknown.code(), 10005);
  // rfind from position 0 tests for a prefix, as the rest of the message comes from the lookup.
  EXPECT_EQ(unknown.message().rfind("生成小票失败: fetch transaction: ", 0), 0u) << unknown.message();
  EXPECT_EQ(Print(txn, "").code(), 10001);
  EXPECT_EQ(Print("", "Receipt").code(), 10001);
  // Only a listed printer: the name is handed to the print system as it stands.
  auto stray = Print(txn, "../../etc/passwd");
  EXPECT_EQ(stray.code(), 10001);
  EXPECT_EQ(api_.PostRaw("/api/v1/pos/print/receipt", "{", cashier_).code(), 10001);
  EXPECT_EQ(spooler_->Jobs().size(), jobs);

  // Comes last because nothing in the test switches the failure off again.
  spooler_->FailListing("spooler down");
  auto failed = api_.Get("/api/v1/pos/print/printers", cashier_);
  EXPECT_EQ(failed.code(), 10005);
  EXPECT_EQ(failed.message(), "枚举打印机失败: spooler down");
}

TEST(PrintApiSaasTest, ServerPrintersAreRefusedInCloudMode) {
  auto spooler =
      std::make_shared<service::printer::MemorySpooler>(std::vector<std::string>{"Receipt"}, "Receipt");
  testing::ApiServer api("saas");
  // The POS routes are not registered here, so the template route read at the end belongs to the
  // device routes.
  http::handler::RegisterDeviceRoutes(api.tenant(), api.repos(), "saas", spooler);
  api.Start();
  std::string token = api.SignIn(7, 700, {"PosRetail"});
  EXPECT_EQ(api.Get("/api/v1/pos/print/printers", token).code(), 10001);
  // The printer is a listed one and the sale is unknown, which gives 10005 in standalone mode. The
  // 10001 therefore shows that the mode is checked before the sale is looked up.
  EXPECT_EQ(
      api.Post("/api/v1/pos/print/receipt", Json{{"txn_no", "x"}, {"printer_name", "Receipt"}}, token).code(),
      10001);
  EXPECT_TRUE(spooler->Jobs().empty());
  // The template stays the tenant's own.
  EXPECT_EQ(api.Get("/api/v1/pos/receipt-template", token).code(), 0);
}

TEST_F(PrintApiTest, ScaleEndpoints) {
  auto status = api_.Get("/api/v1/scale/status", cashier_);
  ASSERT_EQ(status.code(), 0);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(status.data(), (Json{{"connected", false}, {"last_reading", nullptr}}));
  EXPECT_EQ(
      api_.Put("/api/v1/scale/config", Json{{"port", "COM3"}, {"baud_rate", 9600}, {"protocol", 1}}, cashier_)
          .code(),
      30003);
  ASSERT_EQ(
      api_.Put("/api/v1/scale/config", Json{{"port", "COM3"}, {"baud_rate", 9600}, {"protocol", 1}}, token_)
          .code(),
      0);
  auto w = api_.Post("/api/v1/scale/weigh", Json{{"raw_data", "ST,GS,+001.250kg"}}, cashier_);
  ASSERT_EQ(w.code(), 0) << w.body.dump();
  EXPECT_EQ(w.data(), (Json{{"weight", 1.25}, {"unit", "kg"}, {"stable", true}}));
  // The reading is kept between requests, so a later status call shows the last weight.
  EXPECT_EQ(api_.Get("/api/v1/scale/status", cashier_).data()["last_reading"]["weight"], 1.25);
  // 1.255 x 12.8 = 16.064, rounded to 16.06; the weight itself keeps its three decimals.
  auto price = api_.Post("/api/v1/scale/calculate", Json{{"weight", 1.255}, {"unit_price", 12.8}}, cashier_);
  EXPECT_EQ(price.data(), (Json{{"price", 16.06}, {"weight", 1.255}, {"unit_price", 12.8}}));

  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/v1/scale/weigh", Json{{"raw_data", "ST,GS"}}},
           {"/api/v1/scale/weigh", Json{{"raw_data", ""}}},
           {"/api/v1/scale/calculate", Json{{"weight", 0}, {"unit_price", 1}}},
           {"/api/v1/scale/calculate", Json{{"weight", 1}, {"unit_price", -1}}}}) {
    auto r = api_.Post(path, body, cashier_);
    EXPECT_EQ(r.code(), 10001) << body.dump();
    EXPECT_EQ(r.status, 400);
  }
  // The refused readings have not overwritten the last good one.
  EXPECT_EQ(api_.Get("/api/v1/scale/status", cashier_).data()["last_reading"]["weight"], 1.25);
}

// The real print system: a private scheduler with a raw queue that writes into a file
// (scripts/cups-test-server.sh, started by scripts/test.sh).
class CupsPrintTest : public PrintApiTest {
 protected:
  // Static because it runs while the base class is still waiting for its argument. A null result
  // makes the base use the in-memory spooler, so the fixture can be built without a scheduler.
  static std::shared_ptr<service::printer::Spooler> Cups() {
    const char* server = std::getenv("NORLA_TEST_CUPS_SERVER");
    if (server == nullptr || *server == '\0') return nullptr;
    ::setenv("CUPS_SERVER", server, 1);
    // The CUPS library takes its server from the environment, so the variable is set before the
    // spooler is made. It stays set for the rest of the process.
    return service::printer::NewCupsSpooler();
  }
  CupsPrintTest() : PrintApiTest(Cups()) {}
};

TEST_F(CupsPrintTest, ReceiptBytesReachTheQueueFile) {
  const char* queue = std::getenv("NORLA_TEST_CUPS_QUEUE");
  const char* file = std::getenv("NORLA_TEST_CUPS_FILE");
  if (std::getenv("NORLA_TEST_CUPS_SERVER") == nullptr || queue == nullptr || file == nullptr) {
    GTEST_SKIP()
        << "no CUPS scheduler for the tests (scripts/cups-test-server.sh start sets NORLA_TEST_CUPS_*)";
  }
  auto printers = api_.Get("/api/v1/pos/print/printers", cashier_);
  ASSERT_EQ(printers.code(), 0) << printers.body.dump();
  EXPECT_NE(printers.data()["printers"].dump().find(queue), std::string::npos) << printers.body.dump();
  EXPECT_EQ(printers.data()["default_printer"], queue);
  EXPECT_EQ(printers.data()["print_service"], "CUPS");

  std::string txn = Sale();
  auto r = Print(txn, queue, 80);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  const size_t printed = r.data()["printed_bytes"].get<size_t>();
  // The scheduler writes the job a moment later.
  std::string content;
  // Polls for at most 100 x 100 ms, about ten seconds, and opens the file afresh each time to see
  // what has been written since.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    content = ss.str();
    if (content.size() >= printed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Equality, not "at least": the raw queue must pass the bytes on unchanged, and the file must
  // hold this job alone.
  ASSERT_EQ(content.size(), printed);
  // The length is given so that the comparison covers exactly these control bytes; the last check
  // does the same for the six closing ones.
  EXPECT_EQ(content.substr(0, 2), std::string("\x1b\x40", 2));
  EXPECT_NE(content.find("¥95.00\n"), std::string::npos);
  EXPECT_NE(content.find(std::string(48, '=')), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 6), std::string("\x1b\x64\x04\x1d\x56\x01", 6));
}

}  // namespace
}  // namespace norla
