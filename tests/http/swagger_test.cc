// The API description served under /swagger/ in dev builds: built from the route table, so it must
// name every registered route once, with the gate the route really has and the answers it can give.
// That the recorded answers of the API suites fit it is checked by api_answers_check
// (check_answers.mjs) over every answer the suites receive.

#include "http/swagger.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>

#include "core/json.h"
#include "http/server.h"
#include "http/setup.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

struct Served {
  testing::ApiServer data{"standalone"};
  http::SetupResult setup;
  http::Server server;
  httplib::Client client;

  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.mode = "standalone";
    o.run_finance_dispatcher = false;
    return o;
  }
  explicit Served(const std::string& version)
      : setup(http::Setup(Options(), data.repos(), data.auth(), version)),
        server(*setup.router),
        client("127.0.0.1", Port(server)) {
    // The document is assembled at the first request, which takes seconds on a loaded machine or under a
    // sanitizer: the client waits for it (ctest bounds the test) instead of its default 5 s.
    client.set_read_timeout(std::chrono::seconds(120));
  }
  ~Served() {
    server.Stop();
    setup.cleanup();
  }
  static int Port(http::Server& s) {
    auto port = s.Start("127.0.0.1", 0);
    if (!port.ok()) throw std::runtime_error("start");
    return *port;
  }
};

// The statuses the document states for an operation.
std::set<std::string> Statuses(const Json& op) {
  std::set<std::string> out;
  for (const auto& [status, response] : op["responses"].items()) out.insert(status);
  return out;
}

TEST(Swagger, DocumentDescribesEveryRegisteredRoute) {
  Served s("dev");
  auto r = s.client.Get("/swagger/doc.json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const Json doc = Json::parse(r->body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "墨维店面管理系统 API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["basePath"], "/");
  EXPECT_EQ(doc["host"], "localhost:8080");

  size_t operations = 0;
  for (const auto& [path, ops] : doc["paths"].items()) {
    operations += ops.size();
    // Full paths, never climbing out of a base path.
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
    EXPECT_EQ(path.front(), '/') << path;
  }
  EXPECT_EQ(operations, s.setup.router->Table().size());

  // The gate and the path form.
  const auto& update = doc["paths"]["/api/v1/system/users/{id}"]["put"];
  EXPECT_EQ(update["x-permission"], "SystemUserManage");
  EXPECT_EQ(update["x-group"], "tenant");
  EXPECT_EQ(update["security"][0].contains("BearerAuth"), true);
  EXPECT_EQ(update["parameters"][0]["name"], "id");
  EXPECT_EQ(update["parameters"][0]["in"], "path");
  EXPECT_TRUE(doc["paths"]["/api/v1/auth/login"]["post"]["security"].empty());
  EXPECT_TRUE(doc["paths"]["/open/v1/products"]["get"]["security"][0].contains("OpenAPIKey"));

  // A recorded answer with data: the envelope around a named data schema.
  const auto& products = doc["paths"]["/api/v1/products"]["get"]["responses"]["200"]["schema"];
  EXPECT_EQ(products["properties"]["data"]["$ref"], "#/definitions/get_api_v1_products_data");
  EXPECT_EQ(products["properties"]["code"]["enum"], Json::array({0}));
  EXPECT_EQ(products["additionalProperties"], false);
  EXPECT_TRUE(doc["definitions"].contains("get_api_v1_products_data"));
  // /health answers its own object, not the envelope.
  const auto& health = doc["paths"]["/health"]["get"]["responses"]["200"]["schema"];
  ASSERT_TRUE(health.contains("$ref"));
  const auto& health_schema = doc["definitions"][health["$ref"].get<std::string>().substr(14)];
  // Its keys are described (required only where a record's field list says so: its writer is none).
  EXPECT_TRUE(health_schema["properties"].contains("status"));
  EXPECT_TRUE(health_schema["properties"].contains("version"));
  // The shared error answers are described once, with the error envelope.
  EXPECT_EQ(doc["responses"]["NotFound"]["schema"]["$ref"], "#/definitions/Error");
  EXPECT_EQ(doc["definitions"]["Error"]["required"], Json::array({"code", "message"}));
  EXPECT_FALSE(doc["definitions"]["Error"]["properties"].contains("data"));
  // A download states its file type next to the JSON of its error answers.
  const auto& export_op = doc["paths"]["/api/v1/export/report"]["get"];
  EXPECT_EQ(
      export_op["produces"],
      Json::array({"application/json", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}));
  EXPECT_EQ(export_op["responses"]["200"]["schema"]["type"], "file");
}

// Which error statuses an operation states: those of the stages in front of it (host and origin
// checks, rate limit and recovery for all; the body stage for methods with a body; the token check for
// signed-in groups; a missing record for the API and for routes with path parameters), plus those the
// suites saw.
TEST(Swagger, ErrorStatusesOfEachKindOfRoute) {
  Served s("dev");
  auto r = s.client.Get("/swagger/doc.json");
  ASSERT_TRUE(r);
  const Json doc = Json::parse(r->body);
  using Set = std::set<std::string>;
  const struct {
    const char* path;
    const char* method;
    Set has;
    Set lacks;
  } cases[] = {
      {"/health", "get", {"200", "403", "429", "500"}, {"400", "401", "404", "413"}},
      {"/swagger/{any}", "get", {"200", "404", "500"}, {"401", "413"}},
      {"/api/v1/app/info", "get", {"200", "400", "404", "429"}, {"401", "413"}},
      {"/api/v1/auth/login", "post", {"200", "400", "401", "403", "408", "413", "429", "500"}, {}},
      {"/api/v1/products", "get", {"200", "400", "401", "403", "404", "429", "500"}, {"408", "413"}},
      {"/api/v1/products", "post", {"200", "400", "401", "403", "404", "408", "413", "429", "500"}, {}},
      {"/open/v1/products", "get", {"200", "401", "403", "404", "429", "500"}, {"413"}},
      {"/api/v1/platform/tenants/{id}", "put", {"200", "400", "401", "404", "413"}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(doc["paths"].contains(c.path) && doc["paths"][c.path].contains(c.method)) << c.path;
    const Set statuses = Statuses(doc["paths"][c.path][c.method]);
    for (const auto& want : c.has)
      EXPECT_TRUE(statuses.count(want)) << c.method << " " << c.path << " " << want;
    for (const auto& not_want : c.lacks)
      EXPECT_FALSE(statuses.count(not_want)) << c.method << " " << c.path << " " << not_want;
    for (const auto& [status, response] : doc["paths"][c.path][c.method]["responses"].items()) {
      if (status >= "400" && response.contains("$ref")) {
        const std::string ref = response["$ref"];
        EXPECT_TRUE(doc["responses"].contains(ref.substr(ref.rfind('/') + 1))) << ref;
      }
    }
  }
}

TEST(Swagger, PageOnlyInDevBuilds) {
  {
    Served dev("dev");
    for (const char* path : {"/swagger/index.html", "/swagger/"}) {
      auto r = dev.client.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 200) << path;
      EXPECT_NE(r->body.find("doc.json"), std::string::npos) << path;
    }
    // The page's script and style come from the program itself (when the build had swagger-ui).
    if (!http::EmbeddedSwaggerUi().empty()) {
      for (const char* path : {"/swagger/swagger-ui-bundle.js", "/swagger/swagger-ui.css"}) {
        auto r = dev.client.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_GT(r->body.size(), 1000u) << path;
      }
    }
    auto missing = dev.client.Get("/swagger/nothing.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
  Served release("1.2.3");
  for (const char* path : {"/swagger/index.html", "/swagger/doc.json", "/swagger/swagger-ui-bundle.js"}) {
    auto r = release.client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(Json::parse(r->body)["message"], "not found") << path;
  }
}

TEST(Swagger, TagOfEachArea) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/inventory/stocktake/:id/diff", "盘点管理"},
      {"/api/v1/inventory/stock", "库存"},
      {"/api/v1/replenish/analyze", "智能补货"},
      {"/api/v1/supplier/token", "供应商门户"},
      {"/api/v1/supplier-portal/orders", "供应商门户-外部"},
      {"/api/v1/offline/status", "离线模式"},
      {"/api/v1/member-levels", "会员"},
      {"/api/v1/api-keys", "Open API"},
      {"/open/v1/products", "Open API"},
      {"/api/v1/platform/tenants", "SaaS管理"},
      {"/api/v1/productsx", "系统"},  // whole segments only
      {"/health", "系统"},
  };
  for (const auto& [pattern, tag] : cases) EXPECT_EQ(http::SwaggerTag(pattern), tag) << pattern;
}

}  // namespace
}  // namespace norla
