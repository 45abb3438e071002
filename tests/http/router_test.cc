/*
 * Drives the router in process: requests are built by hand, passed to Router::Serve, and the
 * status, body and Location header of the response are compared. The fixture's routes answer with
 * the pattern and parameters they were matched by, so a table row shows which route won as well as
 * that one did. The chain tests build their own routers and record the order in which middleware,
 * permission gate, stages and handler run. The last test calls ResolveClientIP directly, without a
 * router.
 */
#include <httplib.h>
// The resolver headers httplib pulls in define DELETE as a macro; the route group has a method of
// that name.
#undef DELETE

#include <gtest/gtest.h>

#include "http/router.h"

namespace norla::http {
namespace {

// A handler that answers the matched pattern and parameters, so a table can check both.
HandlerFunc Echo() {
  // The body is the pattern followed by " name=value" for each parameter. A request for
  // /api/v1/documents/PO20250101 therefore answers "/api/v1/documents/:docNo docNo=PO20250101",
  // while a literal route answers its bare pattern.
  return [](Context& c) {
    std::string body = c.RoutePattern();
    for (const auto& [k, v] : c.Params()) body += " " + k + "=" + v;
    c.String(200, body);
  };
}

// Each test gets a fresh fixture and so a fresh router, which lets a test add routes of its own
// without changing what the others match.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Patterns given to the group are relative to its prefix, but RoutePattern() reports the full
    // one, so the tables expect /api/v1 in front.
    auto api = router_.Group("/api/v1");
    api.GET("/documents/:docNo", Echo());
    api.PUT("/documents/:docNo", Echo());
    api.DELETE("/documents/:docNo", Echo());
    // Registered after the parameter route on purpose: the literal must still win.
    api.GET("/documents/next-no", Echo());
    api.GET("/documents/export", Echo());
    api.GET("/products", Echo());
    api.POST("/products", Echo());
    api.GET("/products/:id", Echo());
    api.GET("/products/:id/stock", Echo());
    api.GET("/products/recycle-bin", Echo());
    api.POST("/pos/checkout", Echo());
    api.GET("/sync/devices/", Echo());  // a route whose own form ends in a slash
    // The catch-all value keeps its leading slash: /uploads/ yields filepath=/, and /uploads
    // without the slash is redirected instead of matched.
    router_.Root().GET("/uploads/*filepath", Echo());
    router_.Root().GET("/health", Echo());
    router_.Root().GET("/", Echo());
  }

  struct Answer {
    int status;
    std::string body;
    std::string location;
  };

  // Runs one request through the router without a socket. An absent Location header comes back as
  // an empty string, so callers can compare it without asking whether it was set.
  Answer Serve(const std::string& method, const std::string& path, const std::string& query = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // The query goes into the target alone, since path must stay the bare path that is matched.
    // The redirect cases with a query rely on this: it is the one place the router can find it.
    req.target = path + (query.empty() ? "" : "?" + query);
    req.remote_addr = "10.0.0.1";
    httplib::Response res;
    router_.Serve(req, res);
    return {res.status, res.body, res.get_header_value("Location")};
  }

  Router router_;
};

TEST_F(RouterTest, MatchesTable) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // pattern and parameters, or the 404 JSON
  };
  // Compared as exact text, so the key order and the lack of spaces in the 404 JSON are part of
  // the expectation.
  const std::string not_found = R"({"code":404,"message":"not found"})";
  // The last rows mark the edges of matching: a parameter does not take an empty segment
  // (/documents//), a longer path does not match its prefix (/stock/more), and a target of * that
  // has no leading slash is an ordinary 404.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/documents/next-no", 200, "/api/v1/documents/next-no"},
      {"GET", "/api/v1/documents/export", 200, "/api/v1/documents/export"},
      {"GET", "/api/v1/documents/PO20250101", 200, "/api/v1/documents/:docNo docNo=PO20250101"},
      // The literal has no PUT/DELETE: the parameter route takes them.
      {"PUT", "/api/v1/documents/next-no", 200, "/api/v1/documents/:docNo docNo=next-no"},
      {"DELETE", "/api/v1/documents/next-no", 200, "/api/v1/documents/:docNo docNo=next-no"},
      {"GET", "/api/v1/products", 200, "/api/v1/products"},
      {"GET", "/api/v1/products/recycle-bin", 200, "/api/v1/products/recycle-bin"},
      {"GET", "/api/v1/products/42", 200, "/api/v1/products/:id id=42"},
      // A literal branch that leads nowhere falls back to the parameter.
      {"GET", "/api/v1/products/recycle-bin/stock", 200, "/api/v1/products/:id/stock id=recycle-bin"},
      {"GET", "/api/v1/products/42/stock", 200, "/api/v1/products/:id/stock id=42"},
      {"GET", "/uploads/apk/android/app.apk", 200, "/uploads/*filepath filepath=/apk/android/app.apk"},
      {"GET", "/uploads/", 200, "/uploads/*filepath filepath=/"},
      {"GET", "/", 200, "/"},
      {"GET", "/health", 200, "/health"},
      {"GET", "/api/v1/sync/devices/", 200, "/api/v1/sync/devices/"},
      // No 405: a method a path lacks is an unmatched path.
      {"DELETE", "/api/v1/products", 404, not_found},
      {"POST", "/health", 404, not_found},
      {"GET", "/api/v1/nothing-here", 404, not_found},
      {"GET", "/api/v1/products/42/stock/more", 404, not_found},
      {"GET", "/api/v1/documents//", 404, not_found},
      {"GET", "*", 404, not_found},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Answer a = Serve(tc.method, tc.path);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
  }
}

TEST_F(RouterTest, RedirectsOtherTrailingSlashForm) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string location;
  };
  // GET is sent on with 301 and POST with 307, because 307 obliges the client to repeat the same
  // method and body. The query must arrive as it was sent: a%20b stays encoded.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/products/", "", 301, "/api/v1/products"},
      {"GET", "/api/v1/products/", "page=2&keyword=a%20b", 301, "/api/v1/products?page=2&keyword=a%20b"},
      {"POST", "/api/v1/pos/checkout/", "", 307, "/api/v1/pos/checkout"},
      {"POST", "/api/v1/products/", "", 307, "/api/v1/products"},
      {"GET", "/api/v1/products/42/", "", 301, "/api/v1/products/42"},
      {"GET", "/api/v1/sync/devices", "", 301, "/api/v1/sync/devices/"},
      {"GET", "/uploads", "", 301, "/uploads/"},
      {"GET", "/health/", "", 301, "/health"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Answer a = Serve(tc.method, tc.path, tc.query);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.location, tc.location);
  }
  // The redirect is per method: no PUT route exists under either form.
  EXPECT_EQ(Serve("PUT", "/api/v1/products/").status, 404);
}

TEST_F(RouterTest, RedirectNeverLeavesTheSite) {
  Router r;
  r.Root().GET("/:a", Echo());
  // "//evil.example/" without its slash would be a scheme-relative URL to another host.
  httplib::Request req;
  req.method = "GET";
  req.path = "//evil.example/";
  req.target = req.path;
  httplib::Response res;
  r.Serve(req, res);
  // Any answer other than 301 is accepted here; the rule is just that a redirect's Location must
  // not begin with two slashes.
  if (res.status == 301) {
    EXPECT_FALSE(res.get_header_value("Location").starts_with("//"));
  }
}

TEST_F(RouterTest, RefusesDuplicateAndMalformedPatterns) {
  // Differs from the fixture's /products/:id in the parameter's name alone. Both match the same
  // paths, so it counts as a duplicate and throws at registration.
  EXPECT_THROW(router_.Root().GET("/api/v1/products/:pid", Echo()), std::logic_error);
  EXPECT_THROW(router_.Root().GET("/health", Echo()), std::logic_error);
  EXPECT_THROW(router_.Root().GET("/files/*rest/more", Echo()), std::logic_error);
  EXPECT_THROW(router_.Handle("GET", "no-slash", {Echo()}), std::logic_error);
  // Same pattern, other method: fine.
  EXPECT_NO_THROW(router_.Root().POST("/health", Echo()));
}

TEST(RouterChainTest, RunsGlobalGroupGateRouteStagesThenHandlerAndAfterWorkSeesFinalStatus) {
  Router r;
  std::vector<std::string> trace;
  // Next() returns once the rest of the chain has run, which is why the second push sees the
  // status set by the handler (201) or by the gate (403).
  r.Use([&](Context& c) {
    trace.push_back("global>");
    c.Next();
    trace.push_back("<global " + std::to_string(c.StatusCode()));
  });
  r.SetPermissionGate([&](std::string_view code) {
    // The code is copied into the handler because a string_view does not own its text and the
    // handler runs later, during Serve.
    return [&, code = std::string(code)](Context& c) {
      trace.push_back("gate " + code);
      if (code == "Denied") c.AbortWithError(errcode::ErrPermissionDenied);
    };
  });
  auto g = r.Group("/api/v1", {[&](Context&) { trace.push_back("group"); }});
  // The code is the last argument, yet its gate runs before the route's own stage. Stages that do
  // not call Next() still let the chain go on.
  g.Handle("GET", "/ok", {[&](Context&) { trace.push_back("stage"); }},
           [&](Context& c) {
             trace.push_back("handler");
             c.Status(201);
           },
           "GoodsView");
  g.GET("/denied", [&](Context&) { trace.push_back("handler"); }, "Denied");

  httplib::Request req;
  req.method = "GET";
  req.path = req.target = "/api/v1/ok";
  httplib::Response res;
  r.Serve(req, res);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "group", "gate GoodsView", "stage", "handler", "<global 201"}));

  // Both requests write to the same trace, so it is emptied between them; the second also gets a
  // new response.
  trace.clear();
  req.path = req.target = "/api/v1/denied";
  httplib::Response res2;
  r.Serve(req, res2);
  // The abort skips the handler, but the global middleware still finishes its second half.
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "group", "gate Denied", "<global 403"}));
  EXPECT_NE(res2.body.find("30003"), std::string::npos);
}

TEST(RouterChainTest, RouteWithCodeButNoGateInstalledRefuses) {
  Router r;
  bool ran = false;
  r.Group("/api/v1").GET("/products", [&](Context& c) { ran = true; c.OK(); }, "GoodsView");
  httplib::Request req;
  req.method = "GET";
  req.path = req.target = "/api/v1/products";
  httplib::Response res;
  r.Serve(req, res);
  // A permission code with no gate to check it closes the route: the handler must not run at all.
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.status, 403);
}

TEST(HttpClientIPTest, ForwardedHeadersCountOnlyFromLoopbackPeer) {
  struct Case {
    std::string peer, xff, xri, want;
  };
  // With a loopback peer the first X-Forwarded-For entry wins, but one entry that is not an IP
  // discards the whole header and X-Real-IP is tried. If that is unusable too, the peer itself is
  // the answer.
  const std::vector<Case> cases = {
      {"203.0.113.5", "1.2.3.4", "5.6.7.8", "203.0.113.5"},
      {"127.0.0.1", "1.2.3.4, 10.0.0.1", "5.6.7.8", "1.2.3.4"},
      {"::1", "2001:db8::1", "", "2001:db8::1"},
      {"127.0.0.1", "1.2.3.4, not-an-ip", "5.6.7.8", "5.6.7.8"},
      {"127.0.0.1", "", "garbage", "127.0.0.1"},
      {"127.0.0.1", "", "", "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.peer + " | " + tc.xff + " | " + tc.xri);
    EXPECT_EQ(ResolveClientIP(tc.peer, tc.xff, tc.xri), tc.want);
  }
}

}  // namespace
}  // namespace norla::http
