// The API description served under /swagger/ in dev builds: built from the route table, so it must
// name every registered route once, with the gate the route really has.

#include "http/swagger.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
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
        client("127.0.0.1", Port(server)) {}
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

TEST(Swagger, DocumentDescribesEveryRegisteredRoute) {
  Served s("dev");
  auto r = s.client.Get("/swagger/doc.json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const Json doc = Json::parse(r->body);
  // CI lints the served document with an independent validator from this copy.
  if (const char* out = std::getenv("NORLA_SWAGGER_OUT"); out && *out) std::ofstream(out) << r->body;
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "墨维店面管理系统 API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  EXPECT_EQ(doc["host"], "localhost:8080");

  size_t operations = 0;
  for (const auto& [path, ops] : doc["paths"].items()) operations += ops.size();
  const auto& table = s.setup.router->Table();
  EXPECT_EQ(operations, table.size());

  // Spot checks of the gate and the path form.
  const auto& create = doc["paths"]["/system/users/{id}"]["put"];
  EXPECT_EQ(create["x-permission"], "SystemUserManage");
  EXPECT_EQ(create["x-group"], "tenant");
  EXPECT_EQ(create["security"][0].contains("BearerAuth"), true);
  EXPECT_EQ(create["parameters"][0]["name"], "id");
  EXPECT_EQ(create["parameters"][0]["in"], "path");
  EXPECT_TRUE(doc["paths"]["/auth/login"]["post"]["security"].empty());
  EXPECT_TRUE(doc["paths"]["/../../open/v1/products"]["get"]["security"][0].contains("OpenAPIKey"));

  // Answer shapes: a route with a recorded shape states it inside the envelope, one without states the
  // bare envelope.
  ASSERT_NE(http::AnswerShape("GET", "/api/v1/products"), nullptr);
  const auto& products = doc["paths"]["/products"]["get"]["responses"]["200"]["schema"];
  EXPECT_EQ(products["properties"]["data"]["$ref"], "#/definitions/get_api_v1_products_data");
  EXPECT_EQ(doc["definitions"]["get_api_v1_products_data"], *http::AnswerShape("GET", "/api/v1/products"));
  EXPECT_EQ(doc["paths"]["/version"]["get"]["responses"]["400"]["schema"]["$ref"], "#/definitions/Envelope");
  EXPECT_FALSE(doc["paths"]["/../../health"]["get"]["responses"]["200"].contains("schema"));
  size_t shaped = 0;
  for (const auto& r : table) shaped += http::AnswerShape(r.method, r.pattern) != nullptr;
  EXPECT_GT(shaped, 100u);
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

TEST(Swagger, ShapeMismatch) {
  const Json shape = Json::parse(R"({"type": "object", "required": ["id"], "additionalProperties": false,
    "properties": {"id": {"type": "string"}, "price": {"type": "number", "x-nullable": true},
                   "lines": {"type": "array", "items": {"type": "object", "additionalProperties": {"type": "number"}}}}})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": "1", "price": 2.5, "lines": [{"7": 1}]})", ""},
      {R"({"id": "1", "price": null})", ""},
      {R"({"id": 1})", "data.id: string expected, got integer"},
      {R"({"price": 1})", "data.id: missing"},
      {R"({"id": "1", "price": "2.50"})", "data.price: number expected, got string"},
      {R"({"id": "1", "lines": [{"7": 1}, {"8": "x"}]})", "data.lines[1].8: number expected, got string"},
      {R"({"id": "1", "extra": true})", "data.extra: not in the stated shape"},
      {R"(null)", "data: object expected, got null"},
  };
  for (const auto& [answer, expected] : cases)
    EXPECT_EQ(http::ShapeMismatch(shape, Json::parse(answer)), expected) << answer;
}

}  // namespace
}  // namespace norla
