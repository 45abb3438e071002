// Warehouses and payment methods over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/warehouse_handler.h"
#include "service/masterdata/warehouse.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Drives the warehouse and payment method routes through a running server and checks the answer
// codes as well as what later reads show. SetUp registers the routes, adds one more create route
// on a fixed clock, starts the server and signs in the token the warehouse calls use. Defaults()
// and Create() carry the warehouse checks: a write goes in, then the whole code-to-flag map is
// compared, so a lost, extra or doubly flagged warehouse fails the test. The tests build on the
// rows present at start, WH001 as default and six payment methods.
class MasterDataWarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    // The same handler on a fixed clock, so that two creates fall into one millisecond.
    auto fixed = std::make_shared<http::handler::WarehouseHandler>(
        std::make_shared<service::masterdata::WarehouseService>(api_.repos(), clock_));
    // The path is relative to the tenant router; requests reach it as
    // /api/v1/test/fixed-clock/warehouses. The lambda's shared_ptr keeps the handler alive after
    // SetUp returns.
    api_.tenant().POST("/test/fixed-clock/warehouses",
                       [fixed](http::Context& c) { fixed->CreateWarehouse(c); });
    api_.Start();
    token_ = api_.SignIn(1, 5, {"InventoryView", "InventoryAdjust"});
  }

  // warehouse_code -> is_default of every warehouse of tenant 1.
  std::map<std::string, int> Defaults() {
    std::map<std::string, int> out;
    auto list = api_.Get("/api/v1/warehouses", token_);
    for (const auto& w : list.data()) {
      out[w["warehouse_code"].get<std::string>()] = w["is_default"].get<int>();
    }
    return out;
  }
  // Expects success and returns the new id as a string, ready to be appended to a path.
  std::string Create(const Json& body) {
    auto r = api_.Post("/api/v1/warehouses", body, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data()["id"].get<std::string>();
  }

  // Declared before api_, so it is destroyed after the server whose extra route uses a service
  // built on it.
  core::FakeClock clock_{core::TimePoint(std::chrono::milliseconds(1765012345678))};
  testing::ApiServer api_;
  std::string token_;
};

TEST_F(MasterDataWarehouseTest, DefaultSwitching) {
  using M = std::map<std::string, int>;
  EXPECT_EQ(Defaults(), (M{{"WH001", 1}}));
  const std::string w2 = Create({{"warehouse_code", "W2"}, {"warehouse_name", "二号"}, {"is_default", 1}});
  EXPECT_EQ(Defaults(), (M{{"WH001", 0}, {"W2", 1}}));
  // With no is_default key the new warehouse gets 0, and W2 stays the default.
  const std::string w3 = Create({{"warehouse_code", "W3"}, {"warehouse_name", "三号"}});
  EXPECT_EQ(Defaults(), (M{{"WH001", 0}, {"W2", 1}, {"W3", 0}}));

  // A refused insert (code in use) keeps the old default.
  auto dup = api_.Post("/api/v1/warehouses",
                       Json{{"warehouse_code", "W3"}, {"warehouse_name", "x"}, {"is_default", 1}}, token_);
  EXPECT_EQ(dup.code(), 10001);
  EXPECT_EQ(dup.message(), "仓库编码已存在");
  EXPECT_EQ(Defaults(), (M{{"WH001", 0}, {"W2", 1}, {"W3", 0}}));

  ASSERT_EQ(api_.Put("/api/v1/warehouses/" + w3, Json{{"is_default", 1}, {"address", "路"}}, token_).code(),
            0);
  EXPECT_EQ(Defaults(), (M{{"WH001", 0}, {"W2", 0}, {"W3", 1}}));
  // Without the key the flag stays; is_default 0 leaves the tenant without a default.
  auto named = api_.Put("/api/v1/warehouses/" + w3, Json{{"warehouse_name", "三号仓"}}, token_);
  EXPECT_EQ(named.data()["is_default"], 1);
  // The address set by the previous PUT is null again: leaving out address clears it, while
  // leaving out is_default keeps the flag.
  EXPECT_TRUE(named.data()["address"].is_null());
  ASSERT_EQ(api_.Put("/api/v1/warehouses/" + w3, Json{{"is_default", 0}, {"is_active", 0}}, token_).code(),
            0);
  EXPECT_EQ(Defaults(), (M{{"WH001", 0}, {"W2", 0}, {"W3", 0}}));
  EXPECT_EQ(api_.Get("/api/v1/warehouses", token_).data().size(), 3u);  // inactive rows listed too

  ASSERT_EQ(api_.Delete("/api/v1/warehouses/" + w2, token_).code(), 0);
  // Deleting an unknown id also answers 0, so the code alone does not prove a removal. The PUT on
  // W2 below does, by answering 10004.
  EXPECT_EQ(api_.Delete("/api/v1/warehouses/9999", token_).code(), 0);
  EXPECT_EQ(api_.Put("/api/v1/warehouses/" + w2, Json::object(), token_).code(), 10004);
  // The name is required. The code is not: the next test sends only a name and gets a generated
  // code.
  EXPECT_EQ(api_.Post("/api/v1/warehouses", Json{{"warehouse_code", "W9"}}, token_).code(), 10001);
}

TEST_F(MasterDataWarehouseTest, GeneratedCodesWithinOneMillisecondBothSucceed) {
  std::set<std::string> codes;
  for (int i = 0; i < 2; ++i) {
    auto r = api_.Post("/api/v1/test/fixed-clock/warehouses", Json{{"warehouse_name", "auto"}}, token_);
    ASSERT_EQ(r.code(), 0) << r.body.dump();
    codes.insert(r.data()["warehouse_code"].get<std::string>());
  }
  // The code is WH plus the last eight digits of the clock's milliseconds: 1765012345678 gives
  // 12345678. The clock stands still, so the second create has to move on to 12345679.
  EXPECT_EQ(codes, (std::set<std::string>{"WH12345678", "WH12345679"}));
}

TEST_F(MasterDataWarehouseTest, PaymentMethods) {
  const std::string nobody = api_.SignIn(1, 6, {});
  const std::string admin = api_.SignIn(1, 8, {"SystemConfigManage"});
  auto list = api_.Get("/api/v1/payment-methods", nobody);
  ASSERT_EQ(list.code(), 0);
  // Listing needs a signed-in user but no permission; the writes below need SystemConfigManage.
  EXPECT_EQ(list.data().size(), 6u);

  const Json body = {{"method_name", "赊账"}, {"method_code", "credit"}, {"sort_order", 9}};
  EXPECT_EQ(api_.Post("/api/v1/payment-methods", body, nobody).code(), 30003);
  EXPECT_EQ(api_.Post("/api/v1/payment-methods", Json{{"method_name", "x"}}, admin).code(), 10001);
  auto made = api_.Post("/api/v1/payment-methods", body, admin);
  ASSERT_EQ(made.code(), 0);
  EXPECT_EQ(made.data()["is_active"], 1);
  const std::string path = "/api/v1/payment-methods/" + made.data()["id"].get<std::string>();

  EXPECT_EQ(api_.Put(path, Json{{"sort_order", 0}}, nobody).code(), 30003);
  auto kept = api_.Put(path, Json{{"is_active", 0}}, admin);
  // Still 9, which shows two things: the refused PUT of 0 changed nothing, and an absent
  // sort_order is kept. The explicit 0 sent below is stored.
  EXPECT_EQ(kept.data()["sort_order"], 9);
  EXPECT_EQ(kept.data()["method_name"], "赊账");
  EXPECT_EQ(api_.Put(path, Json{{"sort_order", 0}}, admin).data()["sort_order"], 0);
  EXPECT_EQ(api_.Delete(path, nobody).code(), 30003);
  ASSERT_EQ(api_.Delete(path, admin).code(), 0);
  EXPECT_EQ(api_.Put(path, Json::object(), admin).code(), 10004);
}

}  // namespace
}  // namespace norla
