// Chain stores over HTTP: the headquarters rules, updates that replace whole, user assignments within
// the tenant, price rules, and the gates.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "http/handler/store_routes.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Signs in two users of tenant 1 (100 and 101) and one of tenant 2 (200). The tests use these user
// ids again in paths and bodies, so they have to match the ones given to SignIn.
class StoreApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterStoreRoutes(api_.tenant(), api_.repos());
    api_.Start();
    admin_ = api_.SignIn(1, 100, {"SystemConfigManage", "SystemUserManage", "GoodsManage", "GoodsView"});
    other_ = api_.SignIn(2, 200, {"SystemConfigManage", "SystemUserManage"});
    viewer_ = api_.SignIn(1, 101, {"GoodsView"});
    // The products the price rules below name (a rule's product is one of the tenant's).
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES "
                          "(3, 1, 'P3', 'p3'), (9, 1, 'P9', 'p9')")
                    .ok());
  }

  // Acts as tenant 1's admin unless another token is given.
  testing::ApiServer::Reply Create(const Json& body, const std::string& token = {}) {
    return api_.Post("/api/v1/stores", body, token.empty() ? admin_ : token);
  }
  // Returns the new store's id, or an empty string if there is none in the reply. It uses EXPECT
  // because GoogleTest's ASSERT macros can't be used in a function that returns a value.
  std::string CreateID(const std::string& code, int hq = 0) {
    auto r =
        Create({{"store_code", code}, {"store_name", "shop " + code}, {"is_hq", hq}, {"address", "road"}});
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("id", std::string());
  }

  testing::ApiServer api_{"saas"};
  std::string admin_, other_, viewer_;
};

TEST_F(StoreApiTest, HeadquartersAndBranches) {
  std::string early = CreateID("B0");  // a branch before any headquarters
  // A warehouse id of "0" means no warehouse and reads back as null.
  auto hq = Create({{"store_code", "HQ"}, {"store_name", "head"}, {"is_hq", 1}, {"warehouse_id", "0"}});
  ASSERT_EQ(hq.code(), 0) << hq.body.dump();
  // The headquarters is its own parent. Branches created after it point to it, while the earlier
  // B0 keeps a null parent.
  EXPECT_EQ(hq.data()["parent_id"], hq.data()["id"]);
  EXPECT_TRUE(hq.data()["warehouse_id"].is_null());
  EXPECT_EQ(hq.data()["status"], 1);
  EXPECT_EQ(hq.data()["created_at"], "");
  std::string branch = CreateID("B1");
  EXPECT_EQ(api_.Get("/api/v1/stores/" + branch, admin_).data()["parent_id"], hq.data()["id"]);
  EXPECT_TRUE(api_.Get("/api/v1/stores/" + early, admin_).data()["parent_id"].is_null());

  // Each body breaks one rule, and the codes B1 and HQ are already taken at this point.
  struct Refusal {
    Json body;
    int code;
  } refusals[] = {
      {{{"store_code", "B1"}, {"store_name", "again"}}, 10001},            // code used in the tenant
      {{{"store_code", "H2"}, {"store_name", "h"}, {"is_hq", 1}}, 10001},  // second headquarters
      {{{"store_code", "H3"}, {"store_name", "h"}, {"is_hq", 2}}, 10001},  // neither head nor branch
      {{{"store_code", ""}, {"store_name", "h"}}, 10001},                  // required field
      {{{"store_name", "h"}}, 10001},
  };
  for (const auto& r : refusals) {
    auto got = Create(r.body);
    EXPECT_EQ(got.code(), r.code) << r.body.dump();
  }
  // Store codes are unique within a tenant, so tenant 2 may use B1 as well.
  EXPECT_EQ(Create({{"store_code", "B1"}, {"store_name", "x"}}, other_).code(), 0);  // another tenant

  // Headquarters first, then by code; the list of stores in use leaves out disabled ones.
  ASSERT_EQ(api_.Put("/api/v1/stores/" + early, Json{{"store_name", "B0"}}, admin_).code(), 0);
  auto page = api_.Get("/api/v1/stores?page_size=500", admin_);
  ASSERT_EQ(page.code(), 0);
  EXPECT_EQ(page.data()["total"], 3);
  EXPECT_EQ(page.data()["page_size"], 100);
  // By code alone HQ would come last, after B0 and B1; finding it first shows that the
  // headquarters rule comes before the code.
  EXPECT_EQ(page.data()["items"][0]["store_code"], "HQ");
  EXPECT_EQ(page.data()["items"][1]["store_code"], "B0");
  auto all = api_.Get("/api/v1/stores/all", admin_);
  ASSERT_EQ(all.code(), 0);
  // Three stores less the disabled B0 leaves HQ and B1.
  ASSERT_EQ(all.data().size(), 2u);
  EXPECT_EQ(all.data()[1]["store_code"], "B1");

  // The headquarters stays; a branch goes.
  auto del = api_.Delete("/api/v1/stores/" + hq.data()["id"].get<std::string>(), admin_);
  EXPECT_EQ(del.code(), 10001);
  EXPECT_EQ(api_.Get("/api/v1/stores/" + hq.data()["id"].get<std::string>(), admin_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/stores/" + branch, admin_).code(), 0);
  auto gone = api_.Get("/api/v1/stores/" + branch, admin_);
  EXPECT_EQ(gone.code(), 10004);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(api_.Delete("/api/v1/stores/" + branch, admin_).code(), 10004);
  // Another tenant's store is not found here.
  EXPECT_EQ(api_.Delete("/api/v1/stores/" + early, other_).code(), 10004);
  // An id that is not a number is a bad request (10001), unlike a well-formed id with no store
  // behind it (10004).
  EXPECT_EQ(api_.Get("/api/v1/stores/abc", admin_).code(), 10001);
}

TEST_F(StoreApiTest, UpdateReplacesWholeAndChecksStatusFirst) {
  std::string id = CreateID("S1");
  // Leaves out the name and the address on purpose: the first is kept, the second is cleared.
  ASSERT_EQ(api_.Put("/api/v1/stores/" + id,
                     Json{{"status", 1}, {"warehouse_id", "42"}, {"contact_name", "Li"}}, admin_)
                .code(),
            0);
  auto s = api_.Get("/api/v1/stores/" + id, admin_).data();
  EXPECT_EQ(s["store_name"], "shop S1");  // an empty name keeps the old one
  EXPECT_EQ(s["warehouse_id"], "42");
  EXPECT_TRUE(s["address"].is_null());  // cleared: not in the body
  ASSERT_EQ(api_.Put("/api/v1/stores/" + id, Json{{"store_name", "new"}}, admin_).code(), 0);
  s = api_.Get("/api/v1/stores/" + id, admin_).data();
  // A status left out of the body is stored as 0, so a caller who wants the store to stay enabled
  // must send 1.
  EXPECT_EQ(s["status"], 0);
  EXPECT_TRUE(s["warehouse_id"].is_null());
  EXPECT_TRUE(s["contact_name"].is_null());
  EXPECT_EQ(s["store_code"], "S1");

  // Both the existing and the unknown store give the same status error, which shows that the
  // status is checked before the store is looked up. With a valid status the unknown id gives
  // 10004 instead.
  for (const std::string& target : {id, std::string("987654321")}) {
    auto r = api_.Put("/api/v1/stores/" + target, Json{{"status", 2}}, admin_);
    EXPECT_EQ(r.code(), 10001);
    EXPECT_EQ(r.message(), "无效的门店状态值");
  }
  EXPECT_EQ(api_.Put("/api/v1/stores/987654321", Json{{"status", 1}}, admin_).code(), 10004);
  EXPECT_EQ(api_.PutRaw("/api/v1/stores/" + id, "{", admin_).code(), 10001);
}

TEST_F(StoreApiTest, UsersAreAssignedWithinTheTenant) {
  std::string id = CreateID("S1");
  auto ok = api_.Post("/api/v1/stores/" + id + "/users", Json{{"user_id", "101"}}, admin_);
  ASSERT_EQ(ok.code(), 0) << ok.body.dump();
  // Assigning the same user twice is refused; the test leaves open with which code.
  EXPECT_NE(api_.Post("/api/v1/stores/" + id + "/users", Json{{"user_id", "101"}}, admin_).code(), 0);
  // A user of another tenant, or a store of another tenant, is not found.
  EXPECT_EQ(api_.Post("/api/v1/stores/" + id + "/users", Json{{"user_id", "200"}}, admin_).code(), 10004);
  // Here the user belongs to the caller's tenant but the store does not, the reverse of the case
  // above.
  EXPECT_EQ(api_.Post("/api/v1/stores/" + id + "/users", Json{{"user_id", "200"}}, other_).code(), 10004);
  // The user id has to be a string; the number 101 does not bind.
  EXPECT_EQ(api_.Post("/api/v1/stores/" + id + "/users", Json{{"user_id", 101}}, admin_).code(), 10001);

  auto users = api_.Get("/api/v1/stores/" + id + "/users", admin_);
  ASSERT_EQ(users.code(), 0);
  ASSERT_EQ(users.data().size(), 1u);
  EXPECT_EQ(users.data()[0]["user_id"], "101");
  EXPECT_EQ(api_.Delete("/api/v1/stores/" + id + "/users/101", admin_).code(), 0);
  // Removing an assignment that is already gone succeeds, unlike deleting a store a second time.
  EXPECT_EQ(api_.Delete("/api/v1/stores/" + id + "/users/101", admin_).code(), 0);
  // With no users left the list is null, not an empty array.
  EXPECT_TRUE(api_.Get("/api/v1/stores/" + id + "/users", admin_).data().is_null());
}

// A read that fails in the database answers as the server's fault (10005), never as "not found".
TEST_F(StoreApiTest, ReadsThatFailAnswerAsServerErrors) {
  const std::string id = CreateID("S1");
  // Each case names the table to take away and a request that has to read it.
  struct Case {
    std::string table, path;
    Json body;
  } cases[] = {
      {"chain_store", "/api/v1/stores/" + id + "/users", {{"user_id", "101"}}},
      {"md_product", "/api/v1/stores/" + id + "/prices", {{"product_id", "9"}, {"price", 5}}},
  };
  for (const auto& c : cases) {
    // Renaming the table makes the read fail with a real database error while the rows are kept
    // for later.
    auto moved = api_.db().Exec("ALTER TABLE " + c.table + " RENAME TO away_" + c.table);
    ASSERT_TRUE(moved.ok()) << c.table << ": " << moved.error().Text();
    auto r = api_.Post(c.path, c.body, admin_);
    // The name is restored before the reply is judged, so that the next case finds the schema
    // whole.
    ASSERT_TRUE(api_.db().Exec("ALTER TABLE away_" + c.table + " RENAME TO " + c.table).ok()) << c.table;
    EXPECT_EQ(r.code(), 10005) << c.table << ": " << r.body.dump();
    EXPECT_EQ(r.status, 500) << c.table;
  }
  // The same price request succeeds once the table is back, so the 10005 above came from the
  // missing table and not from the body.
  EXPECT_EQ(api_.Post(cases[1].path, cases[1].body, admin_).code(), 0);
}

TEST_F(StoreApiTest, PriceRulesReplaceAndListByProduct) {
  std::string id = CreateID("S1");
  const std::string path = "/api/v1/stores/" + id + "/prices";
  ASSERT_EQ(api_.Post(path, Json{{"product_id", "9"}, {"price", 5}, {"min_price", 4}}, admin_).code(), 0);
  auto first = api_.Get(path, viewer_);
  ASSERT_EQ(first.code(), 0);
  // Replaces the first rule for product 9 and does not merge with it: the minimum price of 4 is
  // not carried over and reads back as 0, and the rule has a new id.
  ASSERT_EQ(api_.Post(path, Json{{"product_id", "9"}, {"price", 6.5}}, admin_).code(), 0);
  ASSERT_EQ(api_.Post(path, Json{{"product_id", "3"}, {"price", 1}}, admin_).code(), 0);
  auto rules = api_.Get(path, viewer_);
  ASSERT_EQ(rules.code(), 0);
  EXPECT_EQ(rules.data()["total"], 2);
  const Json& items = rules.data()["items"];
  // Product 3 comes first although its rule was saved last: the list goes by product.
  EXPECT_EQ(items[0]["product_id"], "3");
  EXPECT_EQ(items[1]["price"], 6.5);
  EXPECT_EQ(items[1]["min_price"], 0);
  EXPECT_NE(items[1]["id"], first.data()["items"][0]["id"]);

  EXPECT_EQ(api_.Post(path, Json{{"product_id", "9"}, {"price", 0}}, admin_).code(), 10001);
  // Viewing goods lets this user read the price rules, but neither change them nor list the
  // stores.
  EXPECT_EQ(api_.Post(path, Json{{"product_id", "9"}, {"price", 1}}, viewer_).code(), 30003);
  EXPECT_EQ(api_.Get("/api/v1/stores/all", viewer_).code(), 30003);
  EXPECT_EQ(api_.Delete(path + "/9", admin_).code(), 0);
  EXPECT_EQ(api_.Delete(path + "/9", admin_).code(), 0);
  // Just the rule for product 3 is left; deleting the rule for product 9 twice did no more than
  // deleting it once.
  EXPECT_EQ(api_.Get(path, viewer_).data()["total"], 1);
  EXPECT_EQ(api_.Delete(path + "/x", admin_).code(), 10001);
}

}  // namespace
}  // namespace norla
