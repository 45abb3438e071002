// The assembled router served over real HTTP on 127.0.0.1 with a random port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "core/idgen.h"
#include "core/json.h"
#include "http/middleware/recovery.h"
#include "http/server.h"
#include "http/setup.h"
#include "support/lost_lease.h"
#include "support/temp_dir.h"

namespace norla::http {
namespace {

namespace fs = std::filesystem;

// Handlers run on the server's threads, so the count is atomic. `last` is a plain string, read
// only after the response to the crashed request has come back.
class CountingReporter : public CrashReporter {
 public:
  void ReportPanic(std::string_view error_text, std::string_view) override {
    ++calls;
    // Copies the text, since a string_view does not keep the characters it points to alive.
    last = std::string(error_text);
  }
  std::atomic<int> calls{0};
  std::string last;
};

// A temporary program folder: a secret beside the upload folder, one upload, and a link out of it.
class TempFolder {
 public:
  TempFolder() {
    const fs::path& top = dir_.path();
    fs::create_directories(top / "uploads" / "apk");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any request can read it.
    std::ofstream(top / "jwt.secret") << "0123456789abcdef";
    std::ofstream(top / "uploads" / "apk" / "app.apk") << "APKDATA";
    fs::create_symlink(top / "jwt.secret", top / "uploads" / "secret-link");
    // Links back to the folder above, so uploads/up/jwt.secret resolves to the secret without any
    // ".." in the path.
    fs::create_directory_symlink(top, top / "uploads" / "up");
  }
  fs::path root() const { return dir_.path(); }

 private:
  norla::testing::TempDir dir_{"norla-http"};
};

// Each test calls Start itself, because mode, version and origins differ between tests. GoogleTest
// builds a new fixture per test, so folder, router and port are not carried over.
class ApiTest : public ::testing::Test {
 protected:
  // `bind` is the listener's address: the desktop binds loopback, the server program every interface.
  void Start(std::string mode = "standalone", std::string version = "dev",
             std::vector<std::string> origins = {}, const std::string& bind = "127.0.0.1") {
    reporter_ = std::make_shared<CountingReporter>();
    InstallCrashReporter(reporter_);
    ServerOptions opts;
    opts.mode = std::move(mode);
    opts.allowed_origins = std::move(origins);
    opts.upload_dir = (folder_.root() / "uploads").string();
    setup_ = http::Setup(opts, version);
    // The test routes join the router Setup built, so they run behind the same middleware as the
    // real ones. They are added before the server starts listening.
    setup_.router->Group("/api/v1").GET("/test/boom", [](Context&) -> void { throw std::runtime_error("boom"); });
    setup_.router->Group("/api/v1").GET("/test/ok", [](Context& c) { c.OK(core::Json{{"n", 1}}); });
    // A write's new identifier, drawn as the services do: the throwing call and the error value.
    setup_.router->Group("/api/v1").GET("/test/new-id", [](Context& c) {
      c.OK(core::Json{{"id", std::to_string(core::MustNextID())}});
    });
    setup_.router->Group("/api/v1").GET("/test/new-id-value", [](Context& c) {
      auto id = core::NextID();
      if (!id.ok()) return c.Fail(id.error());
      c.OK(core::Json{{"id", std::to_string(*id)}});
    });
    server_ = std::make_unique<Server>(*setup_.router);
    // Port 0 lets the system pick a free port. The one really bound comes back as the result and
    // is kept for the client, Origin() and the Host checks.
    auto port = server_->Start(bind, 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  void TearDown() override {
    // The server stops before cleanup runs, so no request is still using what cleanup takes down.
    // The pointer is null if Start never got that far or the test has already reset it.
    if (server_) server_->Stop();
    if (setup_.cleanup) setup_.cleanup();
    InstallCrashReporter(nullptr);
  }

  // `r` must hold a response, so callers assert it first; a body that is not JSON makes parse
  // throw.
  static core::Json Body(const httplib::Result& r) { return core::Json::parse(r->body); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Members are destroyed in reverse order: client and server go before the setup that holds the
  // router, and the folder goes last.
  TempFolder folder_;
  std::shared_ptr<CountingReporter> reporter_;
  SetupResult setup_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

TEST_F(ApiTest, UnmatchedApiPathsAnswerJSON404) {
  Start();
  // Compared as text, so the body has exactly these two keys in this order, and no request_id.
  const std::string want = R"({"code":404,"message":"not found"})";
  // None of these may fall through to the front-end, which answers other unknown paths with
  // index.html and 200.
  for (const char* path : {"/api/v1/nothing-here", "/swagger/no-such-page.js", "/api/"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // An existing path under a method it lacks is unmatched too (no 405).
  auto r = client_->Delete("/api/v1/app/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, want);
}

TEST_F(ApiTest, RootAnswersCarryVersionAndMode) {
  Start("standalone", "1.4.0");
  auto h = client_->Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // /health answers a bare object, while the /api/v1 routes below wrap theirs in code and data.
  EXPECT_EQ(h->body, R"({"status":"ok","version":"1.4.0"})");
  auto info = client_->Get("/api/v1/app/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, R"({"code":0,"data":{"mode":"standalone","version":"1.4.0"}})");
  auto off = client_->Get("/api/v1/offline/status");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body, R"({"code":0,"data":{"enabled":false}})");
  // Not a dev build: no metrics route, so the front-end answers it.
  auto m = client_->Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Cache-Control"), "no-cache");
  EXPECT_NE(m->body.find("<html"), std::string::npos);
}

TEST_F(ApiTest, EmptyVersionMeansDev) {
  // The empty string overrides Start's own default, so the "dev" expected here has to come from
  // the program and not from the fixture.
  Start("standalone", "");
  auto h = client_->Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(Body(h)["version"], "dev");
}

TEST_F(ApiTest, ThrowingHandlerAnswersCrashEnvelopeAndServerGoesOn) {
  Start();
  auto r = client_->Get("/api/v1/test/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  core::Json body = Body(r);
  EXPECT_EQ(body["code"], 500);
  // The client gets a general message; the exception's own text, "boom", is looked for in the
  // crash report instead.
  EXPECT_EQ(body["message"], "服务器内部错误");
  // Header and body must name the same request, so that either one is enough to identify it.
  EXPECT_EQ(body["request_id"], r->get_header_value("X-Request-ID"));
  EXPECT_EQ(reporter_->calls.load(), 1);
  EXPECT_NE(reporter_->last.find("GET /api/v1/test/boom: boom"), std::string::npos);
  // The crashed request left the metrics alone; the server still answers.
  auto m = client_->Get("/metrics");
  ASSERT_TRUE(m);
  // Start() leaves the version at "dev", so /metrics is the real metrics route here and not the
  // front-end page.
  EXPECT_EQ(m->body.find("/api/v1/test/boom"), std::string::npos);
  auto ok = client_->Get("/api/v1/test/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A server program whose identifier node lease ran out refuses writes for now: 503 with 10005, no crash
// report; once it holds a node again the same requests succeed.
TEST_F(ApiTest, WithoutAnIdentifierNodeWritesAnswer503AndNoCrash) {
  Start();
  // The server runs inside the test process, so losing the lease here also affects the identifiers
  // its handlers draw.
  norla::testing::LostLease lease;
  ASSERT_TRUE(lease.Lose().ok());
  for (const char* path : {"/api/v1/test/new-id", "/api/v1/test/new-id-value"}) {
    SCOPED_TRACE(path);
    // Repeated so that the refusal is seen to last for as long as the lease is lost, not just on
    // the first try.
    for (int i = 0; i < 3; ++i) {
      auto r = client_->Get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      core::Json body = Body(r);
      EXPECT_EQ(body["code"], 10005);
      EXPECT_EQ(body["message"], "服务暂不可用，请稍后重试");
    }
  }
  // One of the two routes refuses by throwing, yet unlike /test/boom that must not count as a
  // crash.
  EXPECT_EQ(reporter_->calls.load(), 0);
  ASSERT_TRUE(lease.Regain().ok());
  for (const char* path : {"/api/v1/test/new-id", "/api/v1/test/new-id-value"}) {
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
  }
}

TEST_F(ApiTest, RequestIDIsNewForEveryRequestAndEndsUpInTheEnvelope) {
  Start();
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto r = client_->Get("/api/v1/test/ok", {{"X-Request-ID", "client-chosen"}});
    ASSERT_TRUE(r);
    const std::string id = r->get_header_value("X-Request-ID");
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id, "client-chosen");
    EXPECT_EQ(Body(r)["request_id"], id);
    seen.insert(id);
  }
  // The set drops duplicates, so five entries mean five different identifiers.
  EXPECT_EQ(seen.size(), 5u);
  // Refusals carry it too.
  auto nf = client_->Get("/api/v1/nothing");
  ASSERT_TRUE(nf);
  // Only the header can be checked: the body of this 404 holds just code and message.
  EXPECT_FALSE(nf->get_header_value("X-Request-ID").empty());
}

TEST_F(ApiTest, The201stRequestInAMinuteIsRefused) {
  Start("saas");
  for (int i = 0; i < 200; ++i) {
    auto r = client_->Get("/health");
    ASSERT_TRUE(r);
    // ASSERT stops at the first early refusal, and i + 1 gives its number counted from one.
    ASSERT_EQ(r->status, 200) << "request " << i + 1;
  }
  auto r = client_->Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  core::Json body = Body(r);
  EXPECT_EQ(body["code"], 10006);
  EXPECT_EQ(body["message"], "请求过于频繁");
  EXPECT_FALSE(r->get_header_value("X-Request-ID").empty());
  // The refusal still carries the CORS header; without it a browser would keep the 429 from the
  // page that asked.
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(ApiTest, StandaloneCORSAdmitsOnlyTheLocalOrigin) {
  Start("standalone");
  auto foreign = client_->Get("/api/v1/test/ok", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  // A simple request from a foreign origin is answered without the header, whereas its preflight
  // below is refused with 403.
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  auto foreign_pre = client_->Options("/api/v1/test/ok", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign_pre);
  EXPECT_EQ(foreign_pre->status, 403);
  // Another port on loopback is another origin.
  auto other_port = client_->Get("/health", {{"Origin", "http://127.0.0.1:1"}});
  ASSERT_TRUE(other_port);
  EXPECT_FALSE(other_port->has_header("Access-Control-Allow-Origin"));

  auto local = client_->Get("/api/v1/test/ok", {{"Origin", Origin()}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), Origin());
  // No route has this path, yet the answer is 204 and not 404: a preflight is settled before
  // routes are matched.
  auto local_pre = client_->Options("/api/v1/anything", {{"Origin", Origin()}});
  ASSERT_TRUE(local_pre);
  EXPECT_EQ(local_pre->status, 204);
  EXPECT_EQ(local_pre->get_header_value("Access-Control-Max-Age"), "86400");
}

TEST_F(ApiTest, SaasCORSFollowsTheAllowList) {
  Start("saas", "dev", {"https://shop.example", "*"});
  auto ok = client_->Get("/health", {{"Origin", "https://shop.example"}});
  ASSERT_TRUE(ok);
  // The matching origin itself is sent back, not "*".
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "https://shop.example");
  // "*" after the first entry is an ordinary entry.
  auto other = client_->Options("/health", {{"Origin", "https://other.example"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

TEST_F(ApiTest, SaasEmptyAllowListMeansAnyOrigin) {
  Start("saas");
  auto r = client_->Get("/health");
  ASSERT_TRUE(r);
  // The request sent no Origin header; the answer carries "*" all the same.
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  // saas mode has no Host guard.
  auto h = client_->Get("/health", {{"Host", "shop.example"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(ApiTest, StandaloneServesOnlyTheLoopbackNamesOfItsPort) {
  // Whether the listener is bound to loopback (the desktop) or to every interface (the server
  // program), the three loopback names of the port are served alike and nothing else is.
  for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(bind);
    Start("standalone", "dev", {}, bind);
    const std::string port = std::to_string(port_);
    // A port sure to differ from the bound one: 1, or 2 should the bound port be 1.
    const std::string other = std::to_string(port_ == 1 ? 2 : 1);
    // Each entry misses in some way: a foreign name, no port, another port, the wildcard address,
    // a zero before the port, a trailing character, another loopback address. The std::string
    // wrappers give the list a single element type.
    for (std::string host :
         {"evil.example:" + port, std::string("evil.example"), "127.0.0.1:" + other, "0.0.0.0:" + port,
          "127.0.0.1:0" + port, "127.0.0.1:" + port + "x", "127.0.0.2:" + port, std::string("[::1]")}) {
      SCOPED_TRACE(host);
      auto r = client_->Get("/health", {{"Host", host}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(Body(r)["code"], 10003);
    }
    // "LocalHost" shows that the name is compared without regard to case.
    for (std::string name : {"127.0.0.1", "localhost", "LocalHost", "[::1]"}) {
      SCOPED_TRACE(name);
      auto r = client_->Get("/health", {{"Host", name + ":" + port}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // The page on that name is this run's own: CORS answers it and its writes pass.
      const std::string origin = "http://" + name + ":" + port;
      auto cors = client_->Get("/health", {{"Host", name + ":" + port}, {"Origin", origin}});
      ASSERT_TRUE(cors);
      EXPECT_EQ(cors->get_header_value("Access-Control-Allow-Origin"), origin);
      auto write = client_->Post("/api/v1/auth/login", {{"Host", name + ":" + port}, {"Origin", origin}},
                                 R"({"username":"nobody","password":"x"})", "application/json");
      ASSERT_TRUE(write);
      // The login itself may well fail; what matters is only that the Host and Origin checks let
      // the write through.
      EXPECT_NE(write->status, 403);
    }
    // The Host header is left to the client, so only the Origin is foreign here, even though its
    // port is the right one.
    auto foreign_write = client_->Post("/api/v1/auth/login", {{"Origin", "http://evil.example:" + port}},
                                       R"({"username":"nobody","password":"x"})", "application/json");
    ASSERT_TRUE(foreign_write);
    EXPECT_EQ(foreign_write->status, 403);
    server_->Stop();
    server_.reset();
    if (setup_.cleanup) setup_.cleanup();
    // Empties cleanup as well, so neither the next Start nor TearDown runs it a second time.
    setup_ = {};
  }
}

TEST_F(ApiTest, UploadsServeOnlyFilesInsideTheFolder) {
  Start();
  client_->set_url_encode(false);  // send the encoded paths exactly as written
  auto file = client_->Get("/uploads/apk/app.apk");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "APKDATA");
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/vnd.android.package-archive");
  auto head = client_->Head("/uploads/apk/app.apk");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "APKDATA" is 7 bytes: HEAD reports the length GET would send.
  EXPECT_EQ(head->get_header_value("Content-Length"), "7");

  // %2F decodes to "/" and %2E to ".", so the first four try to leave the folder by the path
  // alone, the last two through the links made in TempFolder.
  for (const char* path : {"/uploads/..%2Fjwt.secret", "/uploads/%2E%2E/jwt.secret", "/uploads/apk/..%2F..%2Fjwt.secret",
                           "/uploads/%2Fetc%2Fpasswd", "/uploads/secret-link", "/uploads/up/jwt.secret"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.find("0123456789abcdef"), std::string::npos);
  }
  // A missing file (or a folder) is not listed: the front-end answers.
  for (const char* path : {"/uploads/apk/missing.apk", "/uploads/apk/"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<html"), std::string::npos);
  }
}

TEST_F(ApiTest, FrontEndPathsAnswerIndexHTML) {
  Start();
  // Even a missing script gets the page with 200, so the front-end can handle paths the server
  // does not know.
  for (const char* path : {"/", "/pos/checkout", "/index.html", "/assets/missing.js"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<html"), std::string::npos);
  }
}

TEST_F(ApiTest, MetricsKeepOneEntryPerRoutePatternAndOneForUnmatched) {
  Start();
  // /health is asked twice, and three paths have no route of their own, which gives the 2 and the
  // 3 expected below.
  for (const char* path : {"/health", "/health", "/nowhere/1", "/nowhere/2", "/api/v1/x"}) ASSERT_TRUE(client_->Get(path));
  auto m = client_->Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The closing newline pins the whole number: without it, a count of 20 would match too.
  EXPECT_NE(m->body.find("http_requests_total{method=\"GET\",path=\"/health\"} 2\n"), std::string::npos);
  EXPECT_NE(m->body.find("http_requests_total{method=\"GET\",path=\"unmatched\"} 3\n"), std::string::npos);
  // Raw paths must not become labels, or the metrics would grow with every new path a client asks
  // for.
  EXPECT_EQ(m->body.find("/nowhere"), std::string::npos);
  EXPECT_NE(m->body.find("process_uptime_seconds "), std::string::npos);
}

}  // namespace
}  // namespace norla::http
