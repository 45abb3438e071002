// Hostile input on the whole API, answered alike on SQLite and MariaDB: numbers no column or sum can
// hold, texts one character over their column and bodies past the size at which they leave memory.
// Each refusal is 10001 naming the field, and nothing is written.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/bounds.h"
#include "core/idgen.h"
#include "core/json.h"
#include "db/columns.h"
#include "http/handler/migration_routes.h"
#include "http/server.h"
#include "http/setup.h"
#include "support/api_server.h"
#include "service/admin/audit_outbox.h"
#include "support/lost_lease.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;

// Replaces every "__N__" of a body text with the number as written.
std::string WithNumber(std::string text, const std::string& number) {
  for (size_t at = text.find("__N__"); at != std::string::npos; at = text.find("__N__", at + number.size()))
    text.replace(at, 5, number);
  return text;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class RequestBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = data_.SignInWithEveryPermission(1, 100);

    http::ServerOptions options;
    options.mode = "standalone";
    options.rate_limit_per_minute = 1000000;
    options.run_finance_dispatcher = false;
    setup_ = http::Setup(options, data_.repos(), data_.auth(), "1.0.0");
    http::ServerSettings settings;
    // The slow clients below are ended by the tests, not by the minimum rate; their bodies declare far
    // more than they send, and hold their room as declared, so the room and the connections are ample
    // here whatever the machine's disk and descriptor limit.
    settings.body_grace = std::chrono::minutes(5);
    settings.spool_limit = uint64_t{1} << 40;
    settings.max_connections = 4096;
    server_ = std::make_unique<http::Server>(*setup_.router, settings);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);

    warehouse_ = std::to_string(*data_.db().Get<int64_t>("SELECT MIN(id) FROM md_warehouse WHERE tenant_id = 1"));
    auto product = Post("/api/v1/products", R"({"product_name":"矿泉水","retail_price":2})");
    ASSERT_EQ(product.code(), 0) << product.body.dump();
    product_ = product.data()["id"];
    auto member = Post("/api/v1/members", R"({"member_name":"张三","mobile":"13900000001"})");
    ASSERT_EQ(member.code(), 0) << member.body.dump();
    member_ = member.data()["id"];
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (setup_.cleanup) setup_.cleanup();
  }

  testing::ApiServer::Reply Send(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Headers h = {{"Authorization", "Bearer " + token_}};
    auto r = method == "PUT" ? client_->Put(path, h, body, "application/json")
                             : client_->Post(path, h, body, "application/json");
    testing::ApiServer::Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  testing::ApiServer::Reply Post(const std::string& path, const std::string& body) {
    return Send("POST", path, body);
  }

  int64_t Count(const std::string& table) {
    return *data_.db().Get<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE tenant_id = 1");
  }
  // The rows of the tables a route writes, to see that a refusal wrote none of them.
  std::vector<int64_t> Counts(const std::vector<std::string>& tables) {
    std::vector<int64_t> out;
    for (const auto& t : tables) out.push_back(Count(t));
    return out;
  }

  // The fixtures' identifiers in a body text: "__P__" the product, "__W__" the warehouse.
  std::string Fill(std::string text) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"__P__", product_}, {"__W__", warehouse_}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 5, value);
    }
    return text;
  }

  testing::ApiServer data_{"standalone"};
  http::SetupResult setup_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_, warehouse_, product_, member_;
};

struct Route {
  const char* name;
  std::string path;
  std::string body;  // "__N__" is the number under test
  std::string field;
  std::vector<std::string> tables;
};

TEST_F(RequestBoundsTest, HostileNumbersAreRefusedNamingTheFieldAndWriteNothing) {
  const std::string checkout = "/api/v1/pos/checkout";
  const std::string sale = R"({"warehouse_id":"__W__","lines":[{"product_id":"__P__","product_name":"矿泉水",)";
  const std::vector<std::string> till = {"pos_transaction", "pos_transaction_line", "pos_payment", "inv_stock_log"};
  const std::vector<Route> routes = {
      {"expense", "/api/v1/finance/expenses", R"({"category":"房租","amount":__N__,"payment_method":"现金"})",
       "amount", {"fin_expense", "fin_cashflow"}},
      {"till quantity", checkout, sale + R"("qty":__N__,"sell_price":2}],"payments":[{"method_name":"现金","amount":2}]})",
       "lines[0].qty", till},
      {"till price", checkout, sale + R"("qty":1,"sell_price":__N__}],"payments":[{"method_name":"现金","amount":2}]})",
       "lines[0].sell_price", till},
      {"till payment", checkout, sale + R"("qty":1,"sell_price":2}],"payments":[{"method_name":"现金","amount":__N__}]})",
       "payments[0].amount", till},
      {"recharge", "/api/v1/members/" + member_ + "/recharge", R"({"amount":__N__,"remark":"充值"})", "amount",
       {"mbr_recharge_log"}},
      {"document line", "/api/v1/documents",
       R"({"doc_type":"CR","warehouse_id":"__W__","lines":[{"product_id":"__P__","qty":__N__,"price":3}]})",
       "lines[0].qty", {"biz_doc_header", "biz_doc_line"}},
      {"product price", "/api/v1/products", R"({"product_name":"可乐","retail_price":__N__})", "retail_price",
       {"md_product", "md_barcode"}},
  };
  // NaN and Infinity are not JSON, and 1e400 is past a double: the parser refuses them before any field
  // is read.
  const std::vector<std::string> numbers = {"1e308", "-1e308",  "1e400", "-1e400", "9223372036854775808",
                                            "1e12",  "-1e12", "NaN",   "Infinity", "-Infinity"};
  for (const auto& route : routes) {
    for (const auto& n : numbers) {
      SCOPED_TRACE(std::string(route.name) + " " + n);
      const auto before = Counts(route.tables);
      auto r = Post(route.path, Fill(WithNumber(route.body, n)));
      EXPECT_EQ(r.status, 400) << r.body.dump();
      EXPECT_EQ(r.code(), 10001);
      const bool parsed = n.find("Inf") == std::string::npos && n != "NaN" && n.find("e400") == std::string::npos;
      EXPECT_EQ(r.message(), parsed ? "请求参数错误: " + route.field + " 超出允许范围" : "请求参数错误");
      EXPECT_EQ(Counts(route.tables), before);
    }
    // The same body with a sane number is taken: the refusals above were the numbers'.
    SCOPED_TRACE(route.name);
    const auto before = Counts(route.tables);
    auto ok = Post(route.path, Fill(WithNumber(route.body, "12.5")));
    EXPECT_EQ(ok.code(), 0) << ok.body.dump();
    EXPECT_GT(Counts(route.tables)[0], before[0]);
  }

  // An integer past the 64-bit range, and quantities below zero where a sale or refund has none.
  struct Case {
    const char* name;
    std::string path, body, message;
  } cases[] = {
      {"points past int64", checkout,
       sale + R"("qty":1,"sell_price":2}],"payments":[{"method_name":"现金","amount":2}],"points_used":9223372036854775808})",
       "请求参数错误: points_used 超出允许范围"},
      {"negative sale quantity", checkout,
       sale + R"("qty":-3,"sell_price":2}],"payments":[{"method_name":"现金","amount":2}]})",
       "请求参数错误: lines[0].qty 不能为负数"},
      {"negative refund quantity", "/api/v1/pos/refund",
       R"({"ref_txn_no":"POS1","warehouse_id":"__W__","lines":[{"product_id":"__P__","qty":-1,"sell_price":2}]})",
       "请求参数错误: lines[0].qty 不能为负数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Counts(till);
    auto r = Post(c.path, Fill(c.body));
    EXPECT_EQ(r.code(), 10001) << r.body.dump();
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(Counts(till), before);
  }
}

TEST_F(RequestBoundsTest, TextsOneCharacterOverTheirColumnAreRefused) {
  // md_product.product_name holds 255 characters on MySQL, whatever their bytes; SQLite is held to the same.
  const std::string fits = Repeat("货", 255);
  const std::string over = Repeat("货", 256);
  auto taken = Post("/api/v1/products", Json{{"product_name", fits}}.dump());
  ASSERT_EQ(taken.code(), 0) << taken.body.dump();
  EXPECT_EQ(*data_.db().Get<std::string>("SELECT product_name FROM md_product WHERE id = " +
                                         taken.data()["id"].get<std::string>()),
            fits);

  const std::string sale_line = R"({"warehouse_id":"__W__","payments":[{"method_name":"现金","amount":2}],"lines":[)";
  struct Case {
    const char* name;
    std::string method, path, body, message;
    std::string table;
  } cases[] = {
      {"product name", "POST", "/api/v1/products", Json{{"product_name", over}}.dump(),
       "请求参数错误: product_name 超过 255 个字符", "md_product"},
      {"barcode of a new product", "POST", "/api/v1/products",
       Json{{"product_name", "条码长"}, {"barcodes", {"690", std::string(192, '1')}}}.dump(),
       "请求参数错误: barcodes[1] 超过 191 个字符", "md_product"},
      {"till line text", "POST", "/api/v1/pos/checkout",
       sale_line + R"({"product_id":"__P__","qty":1,"sell_price":2,"unit":")" + Repeat("瓶", 256) + "\"}]}",
       "请求参数错误: lines[0].unit 超过 255 个字符", "pos_transaction"},
      {"member name", "POST", "/api/v1/members", Json{{"member_name", over}, {"mobile", "13900000002"}}.dump(),
       "请求参数错误: member_name 超过 255 个字符", "mbr_member"},
      {"document remark past TEXT", "POST", "/api/v1/documents",
       Json{{"doc_type", "CR"}, {"remark", std::string(65536, 'r')}, {"warehouse_id", warehouse_},
            {"lines", {{{"product_id", product_}, {"qty", 1}}}}}
           .dump(),
       "请求参数错误: remark 超过 65535 字节", "biz_doc_header"},
      {"expense date", "POST", "/api/v1/finance/expenses",
       Json{{"category", "房租"}, {"amount", 1}, {"payment_method", "现金"}, {"expense_date", std::string(33, '2')}}
           .dump(),
       "请求参数错误: expense_date 超过 32 个字符", "fin_expense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count(c.table);
    auto r = Send(c.method, c.path, Fill(c.body));
    EXPECT_EQ(r.status, 400) << r.body.dump().substr(0, 300);
    EXPECT_EQ(r.code(), 10001);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(Count(c.table), before);
  }
  // A void reason read from the body by hand is held to its column too.
  auto doc = Post("/api/v1/documents",
                  Fill(R"({"doc_type":"CR","warehouse_id":"__W__","lines":[{"product_id":"__P__","qty":1}]})"));
  ASSERT_EQ(doc.code(), 0) << doc.body.dump();
  const std::string no = doc.data()["doc_no"];
  auto voided = Post("/api/v1/documents/" + no + "/void", Json{{"reason", over}}.dump());
  EXPECT_EQ(voided.message(), "请求参数错误: reason 超过 255 个字符");
}

// Texts the program builds from texts that fit their columns are stored whole on both engines: a
// member sale's product summary and the change log's snapshot of a record with a full TEXT column.
TEST_F(RequestBoundsTest, TextsBuiltFromFullTextsAreStoredWhole) {
  Json lines = Json::array();
  for (int i = 0; i < 12; ++i)
    lines.push_back({{"product_id", product_}, {"product_name", Repeat("货", 200)}, {"qty", 1}, {"sell_price", 2}});
  auto sale = Post("/api/v1/pos/checkout", Json{{"warehouse_id", warehouse_},
                                                 {"member_id", member_},
                                                 {"lines", lines},
                                                 {"payments", {{{"method_name", "现金"}, {"amount", 24}}}}}
                                               .dump());
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  auto summary = data_.db().Get<std::string>("SELECT product_summary FROM mbr_consume_log WHERE txn_no = '" +
                                             sale.data()["txn_no"].get<std::string>() + "'");
  ASSERT_TRUE(summary.ok()) << summary.error().Text();
  EXPECT_EQ(Json::parse(*summary).size(), 12u);

  const std::string remark(65535, 'm');
  auto partner = Post("/api/v1/partners", Json{{"partner_name", "长备注"}, {"partner_type", "supplier"}, {"remark", remark}}.dump());
  ASSERT_EQ(partner.code(), 0) << partner.body.dump().substr(0, 300);
  auto snapshot = data_.db().Get<std::string>(
      "SELECT data_snapshot FROM sync_changelog WHERE table_name = 'md_partner' AND record_id = " +
      partner.data()["id"].get<std::string>() + " ORDER BY version DESC LIMIT 1");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  EXPECT_EQ(Json::parse(*snapshot)["remark"], remark);
}

// A member sale of 90 lines with names of 255 characters is taken and summarised whole on both engines,
// and a backup taken after it restores into an empty tenant.
TEST_F(RequestBoundsTest, ALongMemberSaleIsBackedUpAndRestored) {
  Json lines = Json::array();
  for (int i = 0; i < 90; ++i)
    lines.push_back(
        {{"product_id", product_}, {"product_name", Repeat("货", 255)}, {"qty", 1}, {"sell_price", 2}});
  auto sale = Post("/api/v1/pos/checkout", Json{{"warehouse_id", warehouse_},
                                                {"member_id", member_},
                                                {"lines", lines},
                                                {"payments", {{{"method_name", "现金"}, {"amount", 180}}}}}
                                               .dump());
  ASSERT_EQ(sale.code(), 0) << sale.body.dump().substr(0, 300);
  const std::string summary_sql = "SELECT product_summary FROM mbr_consume_log WHERE tenant_id = ";
  auto summary = data_.db().Get<std::string>(summary_sql + "1");
  ASSERT_TRUE(summary.ok()) << summary.error().Text();
  EXPECT_EQ(Json::parse(*summary).size(), 90u);

  auto backup = client_->Get("/api/v1/backup/export", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->status, 200);
  const std::string whole = *summary;
  testing::ApiServer fresh("saas");
  http::handler::RegisterMigrationRoutes(fresh.tenant(), fresh.repos());
  fresh.Start();
  const std::string boss = fresh.SignIn(5, 500, {"SystemBackup"});
  httplib::Client to("127.0.0.1", fresh.port());
  to.set_read_timeout(120, 0);
  httplib::MultipartFormDataItems file = {{"file", backup->body, "backup.json.gz", "application/gzip"}};
  auto restored = to.Post("/api/v1/backup/restore", {{"Authorization", "Bearer " + boss}}, file);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body.substr(0, 300);
  EXPECT_EQ(*fresh.db().Get<std::string>(summary_sql + "5"), whole);
}

TEST_F(RequestBoundsTest, BodiesPastTheSpillSizeAreReadWhole) {
  // A create padded past 3 MiB with white space (valid JSON) is read from the file it spilled to.
  const std::string padded = "{\"product_name\":\"大件\"," + std::string(3 << 20, ' ') + "\"retail_price\":9}";
  auto big = Post("/api/v1/products", padded);
  ASSERT_EQ(big.code(), 0) << big.body.dump();
  EXPECT_EQ(big.data()["retail_price"], 9);

  // A document of 1,500 lines of 2 KiB each.
  Json lines = Json::array();
  for (int i = 0; i < 1500; ++i)
    lines.push_back({{"product_id", product_}, {"qty", i + 1}, {"price", 1}, {"remark", std::string(2048, 'x')}});
  const std::string doc = Json{{"doc_type", "CR"}, {"warehouse_id", warehouse_}, {"lines", lines}}.dump();
  ASSERT_GT(doc.size(), size_t{3} << 20);
  auto created = Post("/api/v1/documents", doc);
  ASSERT_EQ(created.code(), 0) << created.body.dump().substr(0, 300);
  EXPECT_EQ(*data_.db().Get<int64_t>("SELECT COUNT(*) FROM biz_doc_line WHERE doc_no = '" +
                                     created.data()["doc_no"].get<std::string>() + "'"),
            1500);

  // A sync upload of 3 MiB: a thousand new brands, each snapshot padded with white space.
  auto device = Post("/api/v1/sync/register-device", R"({"device_name":"收银台","device_type":"pos"})");
  ASSERT_EQ(device.code(), 0) << device.body.dump();
  const std::string device_id = device.data()["device_id"];
  Json changes = Json::array();
  for (int i = 0; i < 1000; ++i) {
    const int64_t id = 7100000000000 + i;
    changes.push_back({{"table_name", "md_brand"},
                       {"record_id", std::to_string(id)},
                       {"operation", "INSERT"},
                       {"data_snapshot", Json{{"id", id}, {"brand_name", "牌" + std::to_string(i)}}.dump() +
                                             std::string(3200, ' ')},
                       {"device_id", device_id}});
  }
  const std::string upload = Json{{"device_id", device_id}, {"changes", changes}}.dump();
  ASSERT_GT(upload.size(), size_t{3} << 20);
  auto up = Post("/api/v1/sync/upload", upload);
  ASSERT_EQ(up.code(), 0) << up.body.dump().substr(0, 300);
  EXPECT_EQ(up.data()["applied"], 1000);
  EXPECT_EQ(*data_.db().Get<int64_t>("SELECT COUNT(*) FROM md_brand WHERE id >= 7100000000000"), 1000);

  // Past the JSON routes' limit (4 MiB) the body is refused unread, whatever it holds.
  const int64_t products = Count("md_product");
  auto refused = Post("/api/v1/products", "{\"product_name\":\"超大\"," + std::string(5 << 20, ' ') + "}");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.code(), 413);
  EXPECT_EQ(refused.message(), "请求体过大");
  EXPECT_EQ(Count("md_product"), products);
}


// A head that declares a body and sends none of it, as a slow or hostile client begins.
std::string DeclaringHead(const std::string& path, int port, uint64_t length, const std::string& token = "") {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Each route takes bodies up to its own limit: the sign-in routes and paths no route takes small ones,
// JSON routes the default, file and whole-tenant routes theirs, and every route beyond the small limit
// only from a caller whose token verifies. A request declaring a length past it is answered at once,
// before any of the body is sent (a path no route takes with 404, a signed-in route with its token
// check).
TEST_F(RequestBoundsTest, DeclaredLengthsPastTheRouteLimitAreRefusedAtOnce) {
  const int port = server_->port();
  struct Case {
    const char* name;
    std::string path;
    uint64_t length;
    bool signed_in;
    int status, code;
  };
  const uint64_t small = http::kSmallBodyLimit, json = http::kDefaultBodyLimit;
  const Case cases[] = {
      {"sign-in", "/api/v1/auth/login", small + 1, false, 413, 413},
      {"sign-in, 4 MB", "/api/v1/auth/login", 4000000, false, 413, 413},
      {"platform sign-in", "/api/v1/platform/auth/login", small + 1, false, 413, 413},
      {"telemetry intake", "/api/v1/telemetry/heartbeat", small + 1, false, 413, 413},
      {"no route", "/api/v1/no-such-route", small + 1, false, 404, 404},
      {"JSON route", "/api/v1/products", json + 1, true, 413, 413},
      // More than a route open to anyone takes, from a caller without a token: its token check answers.
      {"JSON route, anonymous", "/api/v1/products", small + 1, false, 401, 10002},
      {"import, anonymous", "/api/v1/products/import", json + 1, false, 401, 10002},
      {"import", "/api/v1/products/import", (size_t{10} << 20) + (size_t{64} << 10) + 1, true, 400, 10001},
      {"backup restore", "/api/v1/backup/restore", (size_t{201} << 20) + 1, true, 400, 10001},
      {"migration import", "/api/v1/migrate/import", (size_t{512} << 20) + 1, true, 400, 10001},
  };
  for (const auto& c : cases) {
    testing::RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(DeclaringHead(c.path, port, c.length, c.signed_in ? token_ : "")));
    const std::string answer = conn.Read(std::chrono::seconds(30));
    EXPECT_EQ(testing::StatusOf(answer), c.status) << c.name << ": " << answer;
    EXPECT_NE(answer.find("\"code\":" + std::to_string(c.code)), std::string::npos) << c.name << ": " << answer;
  }
}

// Clients that send their bodies a few bytes at a time wait in the poller, not in a worker: hundreds of
// them on one address cost sockets and memory while signed-in requests go on being answered.
TEST_F(RequestBoundsTest, TricklingBodiesLeaveSignedInRequestsAnswered) {
  const int port = server_->port();
  std::vector<std::unique_ptr<testing::RawConn>> trickling;
  auto open = [&](const std::string& head, const std::string& start) {
    trickling.push_back(std::make_unique<testing::RawConn>(port));
    ASSERT_TRUE(trickling.back()->ok());
    ASSERT_TRUE(trickling.back()->Send(head + start));
  };
  // Sign-in bodies the route takes, and 4 MB bodies into a JSON route from signed-in callers.
  for (int i = 0; i < 100; ++i) open(DeclaringHead("/api/v1/auth/login", port, 60000), R"({"us)");
  for (int i = 0; i < 50; ++i)
    open(DeclaringHead("/api/v1/products", port, 4000000, token_), R"({"product_name":")");
  // And 200 that declare 4 MB to the sign-in route, and 50 to a JSON route without a token (more than
  // any route takes from a caller without one): each refused without waiting for its body.
  std::vector<std::unique_ptr<testing::RawConn>> refused;
  for (int i = 0; i < 250; ++i) {
    refused.push_back(std::make_unique<testing::RawConn>(port));
    ASSERT_TRUE(refused.back()->ok());
    ASSERT_TRUE(refused.back()->Send(
        DeclaringHead(i < 200 ? "/api/v1/auth/login" : "/api/v1/products", port, 4000000) + "{"));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& t : trickling) ASSERT_TRUE(t->Send("x"));
    for (int i = 0; i < 5; ++i) {
      auto r = client_->Get("/api/v1/products", {{"Authorization", "Bearer " + token_}});
      ASSERT_TRUE(r) << "a signed-in request went unanswered beside the slow clients";
      EXPECT_EQ(r->status, 200);
    }
    auto created = Post("/api/v1/brands", Json{{"brand_name", "牌" + std::to_string(round)}}.dump());
    EXPECT_EQ(created.code(), 0) << created.body.dump();
  }
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(testing::StatusOf(refused[i]->Read(std::chrono::seconds(30))), i < 200 ? 413 : 401);
}

// What a request brings into a bounded column (its user agent, its path) is kept as far as the column
// holds it, as valid UTF-8, so a write's audit row is always written; and so are the telemetry rows.
TEST_F(RequestBoundsTest, RequestValuesAreClippedToTheirColumns) {
  const std::string long_agent = Repeat("浏览器/", 500);  // 2,000 characters
  const std::string bad_agent = "agent \xff\xfe end";
  const std::string digits(300, '9'), letters(300, 'q');
  struct Case {
    const char* name;
    std::string method, path, agent;
    std::string table, column, sent;  // the column and what it was given
    bool fills = true;                // cut at the column's limit (else at a smaller one of its own)
  };
  const Case cases[] = {
      {"long user agent", "POST", "/api/v1/brands", long_agent, "sys_audit_log", "user_agent", long_agent},
      {"user agent not UTF-8", "PUT", "/api/v1/brands/1", bad_agent, "sys_audit_log", "user_agent",
       "agent \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"long target id", "DELETE", "/api/v1/brands/" + digits, "t", "sys_audit_log", "target_id", digits},
      {"long target type", "PUT", "/api/v1/brands/" + letters, "t", "sys_audit_log", "target_type", letters},
      {"heartbeat user agent", "POST", "/api/v1/telemetry/heartbeat", long_agent, "telemetry_heartbeats",
       "user_agent", long_agent, false},
      {"crash user agent", "POST", "/api/v1/telemetry/crash", bad_agent, "telemetry_crashes", "user_agent",
       "agent \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const auto& c : cases) {
    const int64_t before = *data_.db().Get<int64_t>("SELECT COUNT(*) FROM " + c.table);
    httplib::Headers h = {{"Authorization", "Bearer " + token_}, {"User-Agent", c.agent}};
    const std::string body = R"({"brand_name":"牌","machine_id":"m1","source":"web"})";
    auto r = c.method == "PUT"      ? client_->Put(c.path, h, body, "application/json")
             : c.method == "DELETE" ? client_->Delete(c.path, h)
                                    : client_->Post(c.path, h, body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_LT(r->status, 500) << c.name << ": " << r->body;
    ASSERT_EQ(*data_.db().Get<int64_t>("SELECT COUNT(*) FROM " + c.table), before + 1) << c.name << ": no row";
    auto stored = data_.db().Get<std::string>("SELECT " + c.column + " FROM " + c.table +
                                              " ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(stored.ok()) << c.name;
    const auto limit = db::TextColumnLimit(c.table, c.column);
    ASSERT_TRUE(limit.has_value()) << c.name;
    EXPECT_TRUE(c.sent.starts_with(*stored)) << c.name << ": " << *stored;
    EXPECT_LE(core::CountChars(*stored), limit->max) << c.name;
    if (c.fills) {
      EXPECT_EQ(core::CountChars(*stored), std::min(limit->max, core::CountChars(c.sent))) << c.name;
    }
  }
}

// Without an identifier node no audit row can be written: an audited update or delete is refused
// (503, 10005) and changes nothing, rather than succeed without its row.
TEST_F(RequestBoundsTest, AuditedWritesWaitForTheirAuditRow) {
  auto brand = Post("/api/v1/brands", R"({"brand_name":"原名"})");
  ASSERT_EQ(brand.code(), 0) << brand.body.dump();
  const std::string path = "/api/v1/brands/" + brand.data()["id"].get<std::string>();
  const auto rows = [&] { return *data_.db().Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log"); };
  const auto name = [&] {
    return *data_.db().Get<std::string>("SELECT brand_name FROM md_brand WHERE id = " +
                                         brand.data()["id"].get<std::string>());
  };
  norla::testing::LostLease lease;
  const int64_t before = rows();
  ASSERT_TRUE(lease.Lose().ok());
  httplib::Headers h = {{"Authorization", "Bearer " + token_}};
  auto put = client_->Put(path, h, R"({"brand_name":"新名"})", "application/json");
  auto del = client_->Delete(path, h);
  for (const auto* r : {&put, &del}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 503) << (*r)->body;
    EXPECT_EQ(Json::parse((*r)->body)["code"], 10005) << (*r)->body;
  }
  EXPECT_EQ(name(), "原名");
  EXPECT_EQ(rows(), before);
  ASSERT_TRUE(lease.Regain().ok());
  auto again = Send("PUT", path, R"({"brand_name":"新名"})");
  EXPECT_EQ(again.code(), 0) << again.body.dump();
  EXPECT_EQ(name(), "新名");
  EXPECT_EQ(rows(), before + 1);
}

// A write commits before its audit row is written: a row the database then refuses (an outage, a
// failover; here its table is away) waits in the program's outbox and is written once the database
// takes it again, by the same run or, after a restart in between, by the next; a row written again is
// not doubled.
TEST_F(RequestBoundsTest, AuditRowsTheDatabaseRefusedAreWrittenOnceItIsBack) {
  testing::TempDir outbox("norla-audit-outbox");
  struct Running {
    http::SetupResult setup;
    std::unique_ptr<http::Server> server;
    std::unique_ptr<httplib::Client> client;
    ~Running() {
      if (server) server->Stop();
      if (setup.cleanup) setup.cleanup();
    }
  };
  auto start = [&] {
    http::ServerOptions options;
    options.mode = "standalone";
    options.rate_limit_per_minute = 1000000;
    options.run_finance_dispatcher = false;
    options.audit_outbox_dir = outbox.path().string();
    auto run = std::make_unique<Running>();
    run->setup = http::Setup(options, data_.repos(), data_.auth(), "1.0.0");
    run->server = std::make_unique<http::Server>(*run->setup.router, http::ServerSettings{});
    auto port = run->server->Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    run->client = std::make_unique<httplib::Client>("127.0.0.1", port.ok() ? *port : 0);
    return run;
  };
  const auto rows = [&](const std::string& name) {
    return *data_.db().Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log WHERE detail LIKE '%" + name + "%'");
  };
  const auto kept = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(outbox.path()))
      if (e.path().extension() == ".json") files.push_back(e.path());
    return files;
  };
  // The background replay retries with a growing pause: waited for, not timed (ctest bounds the run).
  const auto wait_for_row = [&](const std::string& name) {
    while (rows(name) == 0 && kept().size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  const auto table_away = [&](bool away) {
    ASSERT_TRUE(data_.db()
                    .Exec(away ? "ALTER TABLE sys_audit_log RENAME TO sys_audit_log_away"
                               : "ALTER TABLE sys_audit_log_away RENAME TO sys_audit_log")
                    .ok());
  };
  const httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  const auto create = [&](Running& run, const std::string& name) {
    auto r = run.client->Post("/api/v1/brands", auth, Json{{"brand_name", name}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body)["code"], 0) << r->body;
    EXPECT_EQ(*data_.db().Get<int64_t>("SELECT COUNT(*) FROM md_brand WHERE brand_name = '" + name + "'"), 1);
  };

  // The database back while the program runs.
  auto run = start();
  table_away(true);
  create(*run, "外存牌一");
  ASSERT_EQ(kept().size(), 1u);
  table_away(false);
  wait_for_row("外存牌一");
  EXPECT_EQ(rows("外存牌一"), 1);
  EXPECT_TRUE(kept().empty());

  // The program stopped before the database came back: the next run writes what the last one kept.
  table_away(true);
  create(*run, "外存牌二");
  create(*run, "外存牌三");
  run.reset();
  const auto files = kept();
  ASSERT_EQ(files.size(), 2u);
  const std::string again = (outbox.path() / "again").string();
  std::filesystem::copy_file(files.front(), again);
  table_away(false);
  run = start();
  wait_for_row("外存牌三");
  EXPECT_EQ(rows("外存牌二"), 1);
  EXPECT_EQ(rows("外存牌三"), 1);
  run.reset();

  // A row written again (a replay that ended before its file was removed) stays one row.
  std::filesystem::rename(again, files.front());
  service::admin::AuditOutbox replay(outbox.path(), data_.repos().audit_log);
  ASSERT_TRUE(replay.Replay().ok());
  EXPECT_EQ(replay.Pending(), 0u);
  EXPECT_EQ(rows("外存牌二") + rows("外存牌三"), 2);
}

}  // namespace
}  // namespace norla
