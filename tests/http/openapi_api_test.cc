// API keys, webhooks and notifications on the tenant routes, and the signed open read API: what a
// client that signs as documented sees, and what a wrong, stale, over-limit or out-of-scope request
// gets.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler/identity_routes.h"
#include "http/handler/openapi_routes.h"
#include "http/middleware/openapi_auth.h"
#include "http/middleware/tenant_chain.h"
#include "repo/openapi_repo.h"
#include "service/auth/lockout.h"
#include "service/openapi/service.h"
#include "service/trialtenant/service.h"
#include "support/api_server.h"
#include "support/temp_dir.h"

namespace norla::http {
namespace {

using core::Json;
using norla::testing::ApiServer;

// Runs the open API and the tenant routes on one ApiServer in saas mode, so a key made through the
// tenant routes can be used at once on /open/v1. Members are destroyed in reverse order of
// declaration: clock_ comes first and so outlives the server whose route chain was built with it,
// and key_dir_ outlives the services whose key file lies in it.
class OpenAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Webhook hosts are looked up in a table: the test asks no name server.
    service::openapi::SetHostResolver([](const std::string& host, std::vector<std::string>& out) {
      // The literal loopback address resolves to itself; another host, such as
      // hooks.example.invalid, leaves the list empty and returns false. The webhook test relies on
      // both: the first must be refused as a target, the second must still be accepted.
      if (host == "127.0.0.1") out.push_back(host);
      return !out.empty();
    });
    // The key file lies in this test's own temporary directory, so sealed secrets of one test do
    // not depend on a file left by another.
    services_ = handler::BuildOpenAPIServices(api_.repos(), (key_dir_.path() / "secret.key").string(), false);
    handler::RegisterNotifyAndKeyRoutes(api_.tenant(), api_.repos(), services_);
    RouteGroup open = api_.router().Group("/open/v1", handler::OpenAPIRouteChain(services_, cleanups_, clock_));
    handler::RegisterOpenAPIRoutes(open, api_.repos());
    // Both route sets are registered before the server starts, and the client is made after, when
    // the port is asked for.
    api_.Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_.port());
    admin_a_ = api_.SignIn(2, 201, {"APIKeyManage", "WebhookManage"});
    admin_b_ = api_.SignIn(3, 301, {"APIKeyManage", "WebhookManage"});
    // Each tenant gets the sample data set, so both have products, partners, stock and a member.
    ASSERT_TRUE(services_.trial->ResetTenant(2).ok());
    // A fatal failure in SetUp() makes gtest skip the test body, so the counts checked later (5
    // products, 2 partners, 1 member) are not compared against a half-filled tenant.
    ASSERT_TRUE(services_.trial->ResetTenant(3).ok());
  }

  // The host resolver is set through a free function and would outlast the fixture, so it is put
  // back here. The cleanups run while services_ and api_ still exist, since members are destroyed
  // after TearDown() returns.
  void TearDown() override {
    service::openapi::SetHostResolver(nullptr);
    client_.reset();
    for (auto& stop : cleanups_) stop();
  }

  // What the creation reply hands out. The secret has to be kept from that reply, because the key
  // list does not show it again.
  struct Key {
    std::string key;
    std::string secret;
  };

  // Makes a key through the tenant route as the user of the token, so the key belongs to that
  // user's tenant. EXPECT is used because gtest's ASSERT macros return void and cannot stand in a
  // function that returns a value.
  Key CreateKey(const std::string& token, Json body) {
    auto r = api_.Post("/api/v1/api-keys", body, token);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return {r.data().value("api_key", ""), r.data().value("api_secret", "")};
  }

  // Whole seconds of the frozen clock, so a stamp of Now() - 300 is exactly 300 seconds old when
  // the server judges it.
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  // Signs as a client does: METHOD + path + timestamp + body under the secret.
  ApiServer::Reply Open(const Key& k, const std::string& target, int64_t ts = 0,
                        const std::function<void(httplib::Headers&)>& tamper = {}) {
    // 0 stands for "now", which means a test cannot send a stamp of 0 through this helper.
    if (ts == 0) ts = Now();
    // The query stays out of the signature: "/open/v1/products?page=0" is signed as
    // "/open/v1/products". Without a '?' find() gives npos and substr() takes the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::string stamp = std::to_string(ts);
    // A GET has no body, so the signed text ends with the stamp: "GET", then "/open/v1/products",
    // then the seconds, with no separators between them.
    httplib::Headers h = {{"X-Api-Key", k.key},
                          {"X-Timestamp", stamp},
                          {"X-Signature", computeHMACSHA256(k.secret, "GET" + path + stamp)}};
    // Runs after signing, so a changed header no longer matches what was signed, or is missing
    // altogether.
    if (tamper) tamper(h);
    auto r = client_->Get(target, h);
    ApiServer::Reply out;
    if (!r) return out;
    out.status = r->status;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // fails on its checks and not on a throw.
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }

  // The open API's clock stands still at a whole second: a stamp exactly at the edge of the allowed
  // age stays at the edge however long the request takes to arrive.
  core::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  norla::testing::TempDir key_dir_{"norla-openapi"};
  ApiServer api_{"saas"};
  handler::OpenAPIServices services_;
  std::vector<std::function<void()>> cleanups_;
  std::unique_ptr<httplib::Client> client_;
  std::string admin_a_;
  std::string admin_b_;
};

TEST_F(OpenAPITest, SignedClientReadsItsTenantsData) {
  Key k = CreateKey(admin_a_, {{"key_name", "erp"}, {"permissions", "products,partners,inventory,orders,members"}});
  // The lengths are part of what clients rely on: 32 characters for the key, 64 for the secret.
  ASSERT_EQ(k.key.size(), 32u);
  ASSERT_EQ(k.secret.size(), 64u);

  auto products = Open(k, "/open/v1/products");
  ASSERT_EQ(products.status, 200) << products.body.dump();
  EXPECT_EQ(products.code(), 0);
  EXPECT_EQ(products.data()["total"], 5);
  // No paging was asked for, so these are the defaults: page 1 with 20 rows.
  EXPECT_EQ(products.data()["page"], 1);
  EXPECT_EQ(products.data()["page_size"], 20);
  ASSERT_EQ(products.data()["items"].size(), 5u);
  // Ids travel as JSON strings, hence "2" and not 2.
  for (const auto& p : products.data()["items"]) EXPECT_EQ(p["tenant_id"], "2");

  // The query is not signed: paging parameters leave the signature valid and are echoed as given.
  auto paged = Open(k, "/open/v1/products?page=0&page_size=1000&keyword=%E5%8F%AF%E5%8F%A3");
  EXPECT_EQ(paged.code(), 0);
  EXPECT_EQ(paged.data()["page"], 0);
  EXPECT_EQ(paged.data()["page_size"], 1000);
  // The keyword narrows the five products to one, which shows that an unsigned query is still
  // applied.
  EXPECT_EQ(paged.data()["total"], 1);

  const std::string id = products.data()["items"][0]["id"];
  EXPECT_EQ(Open(k, "/open/v1/products/" + id).data()["id"], id);
  EXPECT_EQ(Open(k, "/open/v1/partners").data()["total"], 2);
  EXPECT_EQ(Open(k, "/open/v1/inventory").data()["total"], 5);
  EXPECT_EQ(Open(k, "/open/v1/members").data()["total"], 1);
  auto orders = Open(k, "/open/v1/orders");
  EXPECT_EQ(orders.code(), 0);
  // The sample data holds no orders. Code 0 with a total of 0 tells "allowed but empty" apart from
  // a refusal.
  EXPECT_EQ(orders.data()["total"], 0);

  // The list of keys never shows a secret, and the store holds it sealed.
  auto list = api_.Get("/api/v1/api-keys", admin_a_);
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_FALSE(list.data()[0].contains("api_secret"));
  EXPECT_EQ(list.data()[0]["permissions"], "products,partners,inventory,orders,members");
  // The key was made without expire_at, which is kept as null.
  EXPECT_TRUE(list.data()[0]["expire_at"].is_null());
  // Searching the whole reply text also catches the secret under a field name other than
  // api_secret.
  EXPECT_EQ(list.body.dump().find(k.secret), std::string::npos);
  // Reads the row past the routes, since no reply would show what the store really holds.
  auto stored = api_.repos().api_key->GetByAPIKey(k.key);
  EXPECT_EQ(stored->api_secret.find(k.secret), std::string::npos);
}

TEST_F(OpenAPITest, RefusesWrongSignatureStaleTimeAndMissingHeaders) {
  Key k = CreateKey(admin_a_, {{"key_name", "erp"}, {"permissions", "products"}});
  // One request per row against the same valid key. The window is inclusive on both sides: stamps
  // 300 s old and 300 s ahead pass, 301 s old is refused. The refusals share status 401 and code
  // 10002, so the message is what tells them apart; an unknown key gets the same message as a
  // missing signature.
  struct Case {
    const char* name;
    // Seconds the stamp lies behind the clock; a negative age lies ahead, as -300 gives Now() +
    // 300.
    int64_t age;
    std::function<void(httplib::Headers&)> tamper;
    int status;
    int code;
    const char* message;
  } cases[] = {
      {"300 s old", 300, {}, 200, 0, "success"},
      {"300 s ahead", -300, {}, 200, 0, "success"},
      {"301 s old", 301, {}, 401, 10002, "请求时间戳过期"},
      {"wrong signature", 0,
       [](httplib::Headers& h) {
         // Swapping the first character between 'a' and 'b' is certain to change it, while the
         // signature keeps its length and stays valid hex. Only the comparison itself can refuse
         // it.
         auto it = h.find("X-Signature");
         it->second[0] = it->second[0] == 'a' ? 'b' : 'a';
       },
       401, 10002, "签名验证失败"},
      {"upper-case signature", 0,
       [](httplib::Headers& h) {
         auto it = h.find("X-Signature");
         // The same digest in capitals is refused, so the comparison is exact on lower-case hex.
         // The cast to unsigned char is needed because toupper() is undefined for negative values.
         for (char& ch : it->second) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       401, 10002, "签名验证失败"},
      {"no signature", 0, [](httplib::Headers& h) { h.erase("X-Signature"); }, 401, 10002, "未登录或登录已过期"},
      {"unknown key", 0, [](httplib::Headers& h) { h.find("X-Api-Key")->second = std::string(32, '0'); }, 401,
       10002, "未登录或登录已过期"},
      {"timestamp not a number", 0, [](httplib::Headers& h) { h.find("X-Timestamp")->second = "soon"; }, 401,
       10002, "请求时间戳过期"},
  };
  for (const auto& c : cases) {
    auto r = Open(k, "/open/v1/products", Now() - c.age, c.tamper);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  // A tenant user's token is no key.
  httplib::Headers bearer = {{"Authorization", "Bearer " + admin_a_}};
  // No key headers are sent at all, just a valid tenant token.
  auto r = client_->Get("/open/v1/products", bearer);
  EXPECT_EQ(r->status, 401);
}

TEST_F(OpenAPITest, RefusesTheRequestPastTheKeysRate) {
  Key k = CreateKey(admin_a_, {{"key_name", "slow"}, {"permissions", "products"}, {"rate_limit", 3}});
  // Three requests use up the limit of 3 given at creation, so the next one must be the first
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Open(k, "/open/v1/products").code(), 0) << i;
  auto fourth = Open(k, "/open/v1/products");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.code(), 10006);
  EXPECT_EQ(fourth.message(), "请求过于频繁");
  // Another key has its own allowance.
  Key other = CreateKey(admin_a_, {{"key_name", "other"}, {"permissions", "products"}, {"rate_limit", 3}});
  // Both keys belong to the same tenant: an allowance counted per tenant would already refuse this
  // first request.
  EXPECT_EQ(Open(other, "/open/v1/products").code(), 0);
}

TEST_F(OpenAPITest, KeyReachesOnlyItsAreasAndItsTenant) {
  Key products_only = CreateKey(admin_a_, {{"key_name", "p"}, {"permissions", "products"}});
  // The signature is good and the key active, so these refusals can come from the key's areas
  // alone.
  for (const char* path : {"/open/v1/members", "/open/v1/partners", "/open/v1/inventory", "/open/v1/orders"}) {
    auto r = Open(products_only, path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.code(), 10003) << path;
  }
  // A key stored without areas (made before keys had to name one) reaches nothing.
  Key none = CreateKey(admin_a_, {{"key_name", "n"}, {"permissions", "products"}});
  // Written straight to the store, because the creation route refuses a key without areas.
  ASSERT_TRUE(api_.db().Exec("UPDATE sys_api_key SET permissions='' WHERE api_key=:k", {{"k", none.key}}).ok());
  EXPECT_EQ(Open(none, "/open/v1/products").code(), 10003);

  Key b = CreateKey(admin_b_, {{"key_name", "b"}, {"permissions", "products,inventory"}});
  auto mine = Open(b, "/open/v1/products");
  auto theirs = Open(products_only, "/open/v1/products");
  ASSERT_EQ(mine.data()["items"].size(), 5u);
  for (const auto& p : mine.data()["items"]) EXPECT_EQ(p["tenant_id"], "3");
  const std::string a_product = theirs.data()["items"][0]["id"];
  auto cross = Open(b, "/open/v1/products/" + a_product);
  // Another tenant's product answers 10004, as a record that does not exist would, and not the
  // 10003 of a missing area.
  EXPECT_EQ(cross.code(), 10004);
  // Tenant A's warehouse filters tenant B's stock down to nothing.
  auto a_stock = Open(CreateKey(admin_a_, {{"key_name", "s"}, {"permissions", "inventory"}}), "/open/v1/inventory");
  const std::string a_wh = a_stock.data()["items"][0]["warehouse_id"];
  // The key may read inventory, so the request is accepted; the foreign warehouse id just matches
  // none of B's rows.
  EXPECT_EQ(Open(b, "/open/v1/inventory?warehouse_id=" + a_wh).data()["total"], 0);
  // B's key list does not show A's keys, and B cannot delete them.
  EXPECT_TRUE(api_.Get("/api/v1/api-keys", admin_b_).data().size() == 1);
  const std::string a_key_id = api_.Get("/api/v1/api-keys", admin_a_).data()[0]["id"];
  // Deleting a foreign key still answers 0, so the reply proves nothing; the count below does.
  EXPECT_EQ(api_.Delete("/api/v1/api-keys/" + a_key_id, admin_b_).code(), 0);
  // A's three keys are "p", "n" and "s", all made in this test.
  EXPECT_EQ(api_.Get("/api/v1/api-keys", admin_a_).data().size(), 3u);
}

TEST_F(OpenAPITest, KeyCreationChecksItsFieldsAndExpiryIsEnforced) {
  // One creation request per row. An expiry must carry date and time in the form "2099-12-31
  // 23:59:59": a bare date and a day-first date are refused. One unknown area, as in
  // "products,secrets", refuses the whole list, and " , " counts as naming no area.
  struct Case {
    Json body;
    int code;
    std::string message;  // checked when not empty
  } cases[] = {
      {{{"permissions", "products"}}, 10001, ""},
      {{{"key_name", "x"}, {"permissions", "products"}, {"expire_at", "2030-01-01"}}, 10001, ""},
      {{{"key_name", "x"}, {"permissions", "products"}, {"expire_at", "31/12/2030 10:00:00"}}, 10001, ""},
      {{{"key_name", "x"}, {"permissions", "products,secrets"}}, 10001, ""},
      {{{"key_name", 5}}, 10001, ""},
      // A key without an area would be refused by every open-API route: it is not made.
      {{{"key_name", "x"}}, 10001, "请选择可访问范围"},
      {{{"key_name", "x"}, {"permissions", nullptr}}, 10001, "请选择可访问范围"},
      {{{"key_name", "x"}, {"permissions", ""}}, 10001, "请选择可访问范围"},
      {{{"key_name", "x"}, {"permissions", " , "}}, 10001, "请选择可访问范围"},
      {{{"key_name", "x"}, {"expire_at", "2099-12-31 23:59:59"}, {"permissions", "products"}}, 0, "success"},
  };
  for (const auto& c : cases) {
    auto r = api_.Post("/api/v1/api-keys", c.body, admin_a_);
    EXPECT_EQ(r.code(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message) << c.body;
    }
  }
  // Nine of the ten bodies are refused, and none of them may leave a row behind.
  EXPECT_EQ(api_.Get("/api/v1/api-keys", admin_a_).data().size(), 1u) << "only the valid key is made";
  // Without the right no key is made or listed.
  std::string clerk = api_.SignIn(2, 202, {"GoodsView"});
  // This body also lacks its areas, yet the answer is 403: the right is checked before the fields.
  EXPECT_EQ(api_.Post("/api/v1/api-keys", {{"key_name", "x"}}, clerk).status, 403);
  EXPECT_EQ(api_.Get("/api/v1/api-keys", clerk).status, 403);

  // A key that expired a minute ago (UTC) is refused.
  Key k = CreateKey(admin_a_, {{"key_name", "old"}, {"permissions", "products"}});
  // Taken from the same clock the route chain was given, and written as UTC text. Read as local
  // time, it could seem to lie hours in the future and the key would still pass.
  const std::string past = core::FormatUTC(clock_.Now() - std::chrono::minutes(1));
  ASSERT_TRUE(api_.db().Exec("UPDATE sys_api_key SET expire_at=:e WHERE api_key=:k", {{"e", past}, {"k", k.key}}).ok());
  auto r = Open(k, "/open/v1/products");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "API Key 已过期");
  // The expiry is cleared in the same statement, so the refusal that follows can only come from
  // is_active.
  ASSERT_TRUE(api_.db().Exec("UPDATE sys_api_key SET expire_at=NULL, is_active=0 WHERE api_key=:k", {{"k", k.key}}).ok());
  EXPECT_EQ(Open(k, "/open/v1/products").message(), "API Key 已停用");
}

TEST_F(OpenAPITest, WebhooksAreRegisteredWithoutShowingTheirSecret) {
  auto created = api_.Post("/api/v1/webhooks",
                           {{"webhook_name", "erp"},
                            {"url", "https://hooks.example.invalid/in"},
                            {"secret", "hook-secret-1"},
                            {"events", "order.created,member.created"}},
                           admin_a_);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  EXPECT_FALSE(created.data().contains("secret"));
  // The request did not name is_active; a new webhook starts enabled.
  EXPECT_EQ(created.data()["is_active"], 1);
  const std::string id = created.data()["id"];

  // This body and the next both lack a name and a secret. The loopback address is answered with
  // 10005, while leaving out the events gives 10001.
  EXPECT_EQ(api_.Post("/api/v1/webhooks", {{"url", "http://127.0.0.1:9/x"}, {"events", "a"}}, admin_a_).code(),
            10005);
  EXPECT_EQ(api_.Post("/api/v1/webhooks", {{"url", "https://x.example.invalid"}}, admin_a_).code(), 10001);

  // A partial update: is_active 0 is taken as a real value, while the empty url and the absent
  // events keep what is stored.
  auto updated = api_.Put("/api/v1/webhooks/" + id, {{"is_active", 0}, {"url", ""}}, admin_a_);
  ASSERT_EQ(updated.code(), 0) << updated.body.dump();
  EXPECT_EQ(updated.data()["is_active"], 0);
  EXPECT_EQ(updated.data()["url"], "https://hooks.example.invalid/in");
  EXPECT_EQ(updated.data()["events"], "order.created,member.created");

  // Looked up in the store by tenant and id: a secret must be present there, but not as the plain
  // text that was sent.
  auto stored = api_.repos().webhook->GetByID(2, std::stoll(id));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->secret.valid);
  EXPECT_EQ(stored->secret.value.find("hook-secret-1"), std::string::npos);
  auto matched = api_.repos().webhook->ListByEvent(2, "ORDER.created");
  EXPECT_TRUE(matched->empty());  // inactive now

  // The body is broken JSON, yet B gets 10004 and not 10001: whether the webhook is B's is settled
  // before the body is read.
  EXPECT_EQ(api_.PutRaw("/api/v1/webhooks/" + id, "{bad", admin_b_).code(), 10004);
  auto list = api_.Get("/api/v1/webhooks", admin_a_);
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_FALSE(list.data()[0].contains("secret"));
  // An empty webhook list comes back as null, not as an empty array.
  EXPECT_TRUE(api_.Get("/api/v1/webhooks", admin_b_).data().is_null());

  auto logs = api_.Get("/api/v1/webhooks/" + id + "/logs?page=0&page_size=500", admin_a_);
  EXPECT_EQ(logs.code(), 0);
  EXPECT_EQ(logs.data()["total"], 0);
  // Paging values are echoed as sent, here too, even page 0.
  EXPECT_EQ(logs.data()["page"], 0);
  EXPECT_EQ(logs.data()["page_size"], 500);
  EXPECT_EQ(api_.Delete("/api/v1/webhooks/" + id, admin_a_).code(), 0);
  EXPECT_TRUE(api_.Get("/api/v1/webhooks", admin_a_).data().is_null());
}

TEST_F(OpenAPITest, NotificationsOfTheUserAndOfEveryone) {
  // Both users hold no rights at all: the notification routes ask for none.
  std::string alice = api_.SignIn(2, 211, {});
  std::string bob = api_.SignIn(2, 212, {});
  // Inserts a row straight into the store. An empty user means everyone of the tenant.
  auto add = [&](int64_t id, int64_t tenant, core::NullInt64 user) {
    model::Notification n;
    n.id = id;
    n.tenant_id = tenant;
    n.user_id = user;
    n.title = "t" + std::to_string(id);
    ASSERT_TRUE(api_.repos().notification->Create(n).ok());
  };
  add(901, 2, core::NullInt64());  // everyone of tenant 2
  add(902, 2, 211);                // alice
  add(903, 2, 212);                // bob
  add(904, 3, core::NullInt64());  // another tenant

  auto count = [&](const std::string& token) {
    return api_.Get("/api/v1/notifications/unread-count", token).data()["count"];
  };
  // Alice counts 901 and 902, Bob 901 and 903; 904 belongs to tenant 3 and reaches neither.
  EXPECT_EQ(count(alice), 2);
  EXPECT_EQ(count(bob), 2);
  auto list = api_.Get("/api/v1/notifications?unread=1", alice);
  EXPECT_EQ(list.data()["total"], 2);
  // A notification without a reference leaves the field out of the reply.
  EXPECT_FALSE(list.data()["items"][0].contains("ref_type"));

  // Alice cannot mark Bob's row; marking the shared row reads it for both.
  EXPECT_EQ(api_.Put("/api/v1/notifications/903/read", Json::object(), alice).code(), 0);
  // The request on Bob's row answered 0 but changed nothing, so his count is the real check.
  EXPECT_EQ(count(bob), 2);
  EXPECT_EQ(api_.Put("/api/v1/notifications/901/read", Json::object(), alice).code(), 0);
  // The shared row has one read mark for everyone, which leaves Bob just 903.
  EXPECT_EQ(count(bob), 1);
  EXPECT_EQ(api_.Put("/api/v1/notifications/read-all", Json::object(), alice).code(), 0);
  EXPECT_EQ(count(alice), 0);
  // Read-all by Alice does not touch Bob's own row.
  EXPECT_EQ(count(bob), 1);
  // Nothing of Alice's is unread any more, yet both rows come back: "true" does not switch the
  // filter on, as "1" does.
  EXPECT_EQ(api_.Get("/api/v1/notifications?unread=true", alice).data()["total"], 2);
  auto paged = api_.Get("/api/v1/notifications?page=0&page_size=500", alice);
  EXPECT_EQ(paged.data()["page"], 0);
  EXPECT_EQ(paged.data()["page_size"], 500);
  EXPECT_EQ(api_.Put("/api/v1/notifications/abc/read", Json::object(), alice).code(), 10001);
}

// Drives the limiter without a server. The limit is passed with each call, and the window is still
// the old one at exactly 60 seconds: refused at 60, allowed at 61.
TEST(APIKeyLimiterTest, WindowRefillsAfterSixtySeconds) {
  core::FakeClock clock(std::chrono::system_clock::now());
  APIKeyLimiter limiter(clock, false);
  EXPECT_TRUE(limiter.Allow("k", 2));
  EXPECT_TRUE(limiter.Allow("k", 2));
  EXPECT_FALSE(limiter.Allow("k", 2));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(limiter.Allow("k", 2));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.Allow("k", 2));
  // A limit of 0 refuses even the first request of a key not seen before.
  EXPECT_FALSE(limiter.Allow("zero", 0));
}

// The guard protects the user named "demo" in the trial tenant, against itself and against other
// administrators, and leaves that tenant's other users alone.
TEST(DemoUserGuardTest, DemoUserKeepsPasswordAndProfile) {
  ApiServer api("saas");
  auto services = handler::BuildOpenAPIServices(api.repos(), "", false);
  HandlerChain chain = handler::TenantRouteChain(api.auth(), api.repos(), "saas");
  // Appended behind the tenant chain, so the guard runs after that chain's handlers.
  chain.push_back(handler::DemoUserGuard(services.trial, "demo"));
  RouteGroup guarded = api.router().Group("/api/v1", chain);
  handler::RegisterIdentityRoutes(guarded, api.repos(), api.auth(),
                                  std::make_shared<service::auth::LoginRateLimiter>(api.repos().db));
  api.Start();
  std::string admin = api.SignIn(2, 221, {"SystemUserManage", "SystemUserView"});
  // SignIn() makes the user under a name of its own; renaming row 221 turns it into the guarded
  // one.
  ASSERT_TRUE(api.db().Exec("UPDATE sys_user SET username='demo' WHERE id=221").ok());
  std::string other = api.SignIn(2, 222, {"SystemUserManage"});
  // The trial tenant is set after the guard was built and the server started, so the guard must
  // look it up when a request comes in.
  ASSERT_TRUE(services.trial->SetTrialTenantID(2).ok());

  auto own = api.Put("/api/v1/auth/password", {{"old_password", "x"}, {"new_password", "abcdef12"}}, admin);
  EXPECT_EQ(own.code(), 10003);
  // User 222 holds SystemUserManage, so the refusal is due to whom the edit targets, not to a
  // missing right.
  auto by_other = api.Put("/api/v1/system/users/221", {{"real_name", "changed"}}, other);
  EXPECT_EQ(by_other.code(), 10003);
  // Other users of the demo tenant are not held.
  EXPECT_NE(api.Put("/api/v1/system/users/222", {{"real_name", "fine"}}, admin).code(), 10003);
}

}  // namespace
}  // namespace norla::http
