// The whole cloud API over the smallest pool the program accepts (two MySQL connections), served by
// the workers the program gives such a pool: the routes that hold a named lock and a transaction at
// once (a tenant's registration, a device's upload, finishing a count sheet) still go through, since
// the program's live mark keeps its connection outside the pool. On SQLite the same routes run over a
// second handle on the database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "http/server.h"
#include "http/setup.h"
#include "repo/repos.h"
#include "service/auth/service.h"
#include "support/temp_db.h"

namespace norla {
namespace {

using core::Json;

// Builds the server from its parts (database handle, repositories, auth service, router, HTTP
// server) and talks to it through a real client on a loopback port. SetUp creates them in the
// order they depend on one another, and TearDown takes them down the other way round.
class SmallPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tdb_.OpenAnother(kSmallest);
    repos_ = repo::NewRepos(db_->driver(), db_).value();
    // This configuration feeds the auth service; the router gets its mode separately through the
    // options below, so the two "saas" values have to agree.
    core::Config cfg;
    cfg.app.mode = "saas";
    cfg.jwt.secret = "small-pool-test-secret-0123456789abcdef";
    cfg.jwt.access_expire = std::chrono::hours(1);
    cfg.jwt.refresh_expire = std::chrono::hours(24);
    auth_ = service::auth::Service::New(cfg, repos_);

    // Describes the same pool size as the handle opened above, so that the start-up check and the
    // worker count can be worked out from it.
    db::DbSettings pool;
    pool.driver = db_->driver();
    pool.mysql_max_open = kSmallest;
    ASSERT_TRUE(db::CheckPoolSize(pool).ok());
    // One connection fewer (2 - 1 = 1) must be refused on MySQL. For another driver the MySQL
    // limit must not matter, so there the check has to pass.
    pool.mysql_max_open = kSmallest - 1;
    EXPECT_EQ(db::CheckPoolSize(pool).ok(), db_->driver() != "mysql") << "a smaller pool is refused at start";
    // Put back before MaxServingThreads reads it; otherwise the workers would be worked out for
    // the refused size.
    pool.mysql_max_open = kSmallest;
    http::ServerSettings serving;
    serving.threads = db_->driver() == "mysql" ? db::MaxServingThreads(pool) : 0;
    http::ServerOptions options;
    options.mode = "saas";
    // The router's setup and the HTTP server are told the same number of workers.
    options.serving_threads = serving.threads;
    setup_ = http::Setup(options, repos_, auth_, "1.0.0");
    server_ = std::make_unique<http::Server>(*setup_.router, serving);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Start returns the
    // port chosen, which the client needs.
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    // A request that gets no data for 60 seconds fails in the client, so routes stuck waiting on
    // each other for a connection show up as a failed reply instead of hanging the run.
    client_->set_read_timeout(60, 0);
  }

  // The server stops first so that requests no longer use the repositories, then the setup's
  // cleanup runs, and the database closes last. GoogleTest calls TearDown even when an ASSERT
  // ended SetUp early, hence the checks for parts that were not built.
  void TearDown() override {
    if (server_) server_->Stop();
    if (setup_.cleanup) setup_.cleanup();
    if (db_) db_->Close();
  }

  // A request that got no response keeps the defaults: status 0 and code() -1, which matches none
  // of the codes expected below.
  struct Reply {
    int status = 0;
    Json body;
    // Also covers a body that is not JSON: the parse yields a discarded value, which is not an
    // object, so the result is -1.
    int code() const { return body.is_object() ? body.value("code", -1) : -1; }
    // Indexing a const object does not create a missing key, so "data" must be present. Check
    // code() first.
    const Json& data() const { return body["data"]; }
  };
  // Sends no Authorization header while token_ is empty, which is how registration and login go
  // out before anyone has signed in.
  Reply Post(const std::string& path, const Json& body) {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
    auto r = client_->Post(path, h, body.dump(), "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    // The false turns off parse exceptions, so a malformed body becomes a failed check and not a
    // thrown test.
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  // Unlike Post, this sends the bearer header unconditionally, as does Get; both are for use after
  // the login has filled token_.
  Reply Put(const std::string& path, const Json& body) {
    auto r = client_->Put(path, {{"Authorization", "Bearer " + token_}}, body.dump(), "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  Reply Get(const std::string& path) {
    auto r = client_->Get(path, {{"Authorization", "Bearer " + token_}});
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }

  static constexpr int kSmallest = 2;
  // Declared first so that it is destroyed last, after the second handle and everything built on
  // it.
  testing::TempDb tdb_;
  std::shared_ptr<db::Database> db_;
  repo::Repos repos_;
  std::shared_ptr<service::auth::Service> auth_;
  http::SetupResult setup_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

TEST_F(SmallPoolTest, RoutesHoldingALockAndATransactionGoThrough) {
  // A tenant registers (the numbering lock and the transaction that writes the tenant): it is then
  // pending review.
  auto registered = Post("/api/v1/auth/register", Json{{"tenant_name", "小池"},
                                                       {"username", "owner"},
                                                       {"password", "owner-pw-1"},
                                                       {"phone", "13900000077"},
                                                       {"email", "owner@example.cn"}});
  // The code is not 0 even though the registration went through, so the row count below is what
  // shows that the tenant was written.
  EXPECT_EQ(registered.code(), 10003) << registered.body.dump();
  // A failed query becomes -1, which cannot be mistaken for a count.
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM sys_tenant WHERE tenant_name='小池'").value_or(-1), 1);

  auto signed_in = Post("/api/v1/auth/login",
                        Json{{"username", "admin"}, {"password", "admin123"}, {"tenant_code", "100001"}});
  ASSERT_EQ(signed_in.code(), 0) << signed_in.body.dump();
  // From here on Post sends this token, so the later steps run as the signed-in admin.
  token_ = signed_in.data()["access_token"].get<std::string>();

  // A device's upload (the tenant's upload lock and its transaction).
  auto device = Post("/api/v1/sync/register-device", Json{{"device_name", "till"}});
  ASSERT_EQ(device.code(), 0) << device.body.dump();
  // The id is assigned by the server and has to appear both on the batch and on each change in it.
  const std::string device_id = device.data()["device_id"].get<std::string>();
  // The snapshot is JSON text inside a JSON string, not a nested object.
  Json changes = Json::array({Json{{"table_name", "md_brand"},
                                   {"record_id", "5001"},
                                   {"operation", "INSERT"},
                                   {"data_snapshot", R"({"id":5001,"brand_name":"好"})"},
                                   {"device_id", device_id}}});
  auto uploaded = Post("/api/v1/sync/upload", Json{{"device_id", device_id}, {"changes", changes}});
  EXPECT_EQ(uploaded.code(), 0) << uploaded.body.dump();
  // Reads the brand back from its own table, to show that the upload was applied and not merely
  // accepted.
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM md_brand WHERE id=5001").value_or(-1), 1);

  // A count sheet finished (the sheet's lock and the transaction that posts its adjustments).
  const std::string warehouse =
      std::to_string(db_->Get<int64_t>("SELECT MIN(id) FROM md_warehouse WHERE tenant_id=1").value());
  auto product = Post("/api/v1/products", Json{{"product_name", "矿泉水"}, {"retail_price", 2}});
  ASSERT_EQ(product.code(), 0) << product.body.dump();
  // Receives 10 units. The audit after it has to succeed, as it gives the count sheet a stock of
  // 10 to compare with.
  auto receipt =
      Post("/api/v1/documents",
           Json{{"doc_type", "CR"},
                {"warehouse_id", warehouse},
                {"status", 1},
                {"lines",
                 Json::array({Json{{"product_id", product.data()["id"]}, {"qty", 10}, {"cost_price", 1}}})}});
  ASSERT_EQ(receipt.code(), 0) << receipt.body.dump();
  ASSERT_EQ(
      Post("/api/v1/documents/" + receipt.data()["doc_no"].get<std::string>() + "/audit", Json::object())
          .code(),
      0);
  auto sheet = Post("/api/v1/inventory/stocktake", Json{{"warehouse_id", warehouse}});
  ASSERT_EQ(sheet.code(), 0) << sheet.body.dump();
  const std::string id = sheet.data()["id"].get<std::string>();
  auto lines = Get("/api/v1/inventory/stocktake/" + id);
  ASSERT_EQ(lines.code(), 0) << lines.body.dump();
  ASSERT_EQ(lines.data()["lines"].size(), 1u);
  ASSERT_EQ(Put("/api/v1/inventory/stocktake/" + id + "/lines",
                Json{{"lines",
                      Json::array({Json{{"line_id", lines.data()["lines"][0]["id"]}, {"actual_qty", 8}}})}})
                .code(),
            0);
  auto finished = Post("/api/v1/inventory/stocktake/" + id + "/finalize", Json::object());
  EXPECT_EQ(finished.code(), 0) << finished.body.dump();
  // This is the number of short lines, not of missing units: one line that is 2 short gives 1.
  EXPECT_EQ(finished.data()["shortage_lines"], 1);

  // A device's receipt audited on the device: its upload, at its places in the device's log, is the
  // server's audit (the shop's setting read, the engine's step and the finance booking in its transaction).
  Json header = {{"id", "5101"},
                 {"doc_no", "CR-DEV-1"},
                 {"doc_type", "CR"},
                 {"doc_date", "2026-12-18"},
                 {"warehouse_id", warehouse},
                 {"status", 1}};
  // Same header with status 2 instead of 1. Sent as an UPDATE after the two inserts, that change
  // is the audit.
  Json posted = header;
  posted["status"] = 2;
  // The versions follow the order of work on the device: header, line, then the status change. The
  // line must be there before the audit, or there would be no quantity to book.
  Json device_doc = Json::array({Json{{"version", 1},
                                      {"table_name", "biz_doc_header"},
                                      {"record_id", "5101"},
                                      {"operation", "INSERT"},
                                      {"data_snapshot", header.dump()},
                                      {"device_id", device_id}},
                                 Json{{"version", 2},
                                      {"table_name", "biz_doc_line"},
                                      {"record_id", "5102"},
                                      {"operation", "INSERT"},
                                      {"data_snapshot", Json{{"id", "5102"},
                                                             {"doc_no", "CR-DEV-1"},
                                                             {"line_no", 1},
                                                             {"product_id", product.data()["id"]},
                                                             {"qty", 5},
                                                             {"cost_price", 2}}
                                                            .dump()},
                                      {"device_id", device_id}},
                                 Json{{"version", 3},
                                      {"table_name", "biz_doc_header"},
                                      {"record_id", "5101"},
                                      {"operation", "UPDATE"},
                                      {"data_snapshot", posted.dump()},
                                      {"device_id", device_id}}});
  auto device_upload = Post("/api/v1/sync/upload", Json{{"device_id", device_id}, {"changes", device_doc}});
  ASSERT_EQ(device_upload.code(), 0) << device_upload.body.dump();
  // Refused changes are looked for separately from the code, in the reply's data.
  EXPECT_FALSE(device_upload.data().contains("refused")) << device_upload.body.dump();
  // The document number leaves out the earlier receipt of 10. An incoming 5 booked once sums to 5;
  // booked twice it would be 10, and with no rows the result could not be 5.
  EXPECT_EQ(
      db_->Get<double>("SELECT SUM(direction * qty) FROM inv_stock_log WHERE doc_no='CR-DEV-1'").value_or(-1),
      5);
}

}  // namespace
}  // namespace norla
