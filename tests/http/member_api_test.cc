// Members, levels and recharges over HTTP: the JSON answers, paging, refusals and permission gates.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "http/handler/member_routes.h"
#include "model/member.h"
#include "repo/member_repo.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Exercises the member, level and recharge routes through a running server, mostly writing with
// one token and reading back with a view-only one, so that stored state is checked and not just
// the answer to the write. Refusals and permission gates are tables of requests run in a loop,
// followed by a read showing that refused calls left the data alone. gtest builds a new fixture
// for each test, and with it a new server, which is why the same mobile can be created again in
// several tests. The tenant isolation test stands outside the fixture because it needs a server in
// "saas" mode with two tenants.
class MemberApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterMemberRoutes(api_.tenant(), api_.repos());
    api_.Start();
    // User id 100 comes back later as the string "100" in created_by and operator_id, so changing
    // it here breaks those checks.
    admin_ = api_.SignIn(1, 100, {"MemberView", "MemberManage", "MemberRecharge"});
    viewer_ = api_.SignIn(1, 101, {"MemberView"});
  }

  // Creates a member as admin_ and returns its id, or an empty string if the answer's data has no
  // id. card_no is sent only when a card is given; several members without a card can exist side
  // by side, whereas a repeated card number is refused.
  std::string CreateMember(const std::string& mobile, const std::string& name = "Ann",
                           const std::string& card = "") {
    Json body{{"member_name", name}, {"mobile", mobile}};
    if (!card.empty()) body["card_no"] = card;
    auto r = api_.Post("/api/v1/members", body, admin_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("id", std::string());
  }

  testing::ApiServer api_;
  std::string admin_;
  std::string viewer_;
};

TEST_F(MemberApiTest, CreateGetUpdate) {
  auto created = api_.Post("/api/v1/members",
                           Json{{"member_name", "Ann"},
                                {"mobile", "13800000001"},
                                {"gender", 2},
                                {"level_id", "1"},
                                {"birthday", "1990-01-02"}},
                           admin_);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  const Json& m = created.data();
  EXPECT_EQ(m["source"], "manual");
  EXPECT_EQ(m["is_active"], 1);
  EXPECT_EQ(m["stored_balance"], 0);
  EXPECT_EQ(m["points_balance"], 0);
  // Ids travel as JSON strings in both directions; a numeric level_id is refused, as
  // MemberRefusals shows.
  EXPECT_EQ(m["level_id"], "1");
  EXPECT_EQ(m["created_by"], "100");
  EXPECT_TRUE(m["card_no"].is_null());
  // The create answer carries empty times. The stored row does have them: the GET below returns 19
  // characters, the length of a date and time to the second such as 2025-01-02 03:04:05.
  EXPECT_EQ(m["created_at"], "");
  EXPECT_EQ(m["updated_at"], "");
  EXPECT_EQ(m["sync_version"], 0);
  const std::string id = m["id"];

  auto got = api_.Get("/api/v1/members/" + id, viewer_);
  ASSERT_EQ(got.code(), 0);
  EXPECT_EQ(got.data()["birthday"], "1990-01-02");
  EXPECT_EQ(got.data()["created_at"].get<std::string>().size(), 19u);
  auto by_mobile = api_.Get("/api/v1/members/by-mobile/13800000001", viewer_);
  ASSERT_EQ(by_mobile.code(), 0) << by_mobile.body.dump();
  EXPECT_EQ(by_mobile.data()["id"], id);

  // One update that mixes the ways a field can be treated. An empty member_name and a level_id of
  // "0" count as not given and keep "Ann" and "1", while is_active 0 is a real value and is
  // stored.
  auto upd =
      api_.Put("/api/v1/members/" + id,
               Json{{"member_name", ""}, {"level_id", "0"}, {"is_active", 0}, {"wechat", "w1"}}, admin_);
  ASSERT_EQ(upd.code(), 0) << upd.body.dump();
  // A successful update answers without data, so the result has to be read back.
  EXPECT_FALSE(upd.body.contains("data"));
  got = api_.Get("/api/v1/members/" + id, viewer_);
  EXPECT_EQ(got.data()["member_name"], "Ann");
  EXPECT_EQ(got.data()["level_id"], "1");
  EXPECT_EQ(got.data()["is_active"], 0);
  // gender was created as 2 and is missing from the update, yet it reads 0 afterwards: an absent
  // gender is written as 0, not kept. A caller that wants to keep it must send it again.
  EXPECT_EQ(got.data()["gender"], 0);
  EXPECT_EQ(got.data()["wechat"], "w1");
}

TEST_F(MemberApiTest, MemberRefusals) {
  const std::string id = CreateMember("13800000001", "Ann", "C1");
  // Holds the mobile that the "update to taken mobile" case below tries to give to the first
  // member.
  CreateMember("13800000002");
  // Bodies are raw text so that broken JSON and wrongly typed fields can be sent. A taken mobile
  // has two answers with the same message: 20003 with status 500 on create, but 10001 with status
  // 400 on update.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int code;
    int status;
    const char* message;
  } cases[] = {
      {"duplicate mobile", "POST", "/api/v1/members", R"({"member_name":"B","mobile":"13800000001"})", 20003,
       500, "手机号已存在"},
      {"duplicate card", "POST", "/api/v1/members", R"({"member_name":"B","mobile":"139","card_no":"C1"})",
       10001, 400, "会员卡号已存在"},
      {"missing name", "POST", "/api/v1/members", R"({"mobile":"139"})", 10001, 400, "请求参数错误"},
      {"empty mobile", "POST", "/api/v1/members", R"({"member_name":"B","mobile":""})", 10001, 400,
       "请求参数错误"},
      {"level id as a number", "POST", "/api/v1/members",
       R"({"member_name":"B","mobile":"139","level_id":1})", 10001, 400, "请求参数错误"},
      {"not json", "POST", "/api/v1/members", "{", 10001, 400, "请求参数错误"},
      {"bad path id", "GET", "/api/v1/members/12x", "", 10001, 400, "请求参数错误"},
      {"unknown member", "GET", "/api/v1/members/123", "", 10004, 404, "资源不存在"},
      {"unknown mobile", "GET", "/api/v1/members/by-mobile/100", "", 10004, 404, "资源不存在"},
      {"update unknown", "PUT", "/api/v1/members/123", R"({"member_name":"x"})", 10004, 404, "资源不存在"},
      {"update to taken mobile", "PUT", "/api/v1/members/" + id, R"({"mobile":"13800000002"})", 10001, 400,
       "手机号已存在"},
  };
  for (const auto& c : cases) {
    auto r = api_.Send(c.method, c.path, c.body, admin_);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body.dump();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  // The refused update must not have moved the first member to the other number.
  EXPECT_EQ(api_.Get("/api/v1/members/" + id, viewer_).data()["mobile"], "13800000001");
}

TEST_F(MemberApiTest, ListPagingAndFilters) {
  for (int i = 0; i < 3; ++i) CreateMember("1380000000" + std::to_string(i), "Ann" + std::to_string(i));
  // Created last on purpose: the final check expects this member at the top of the list. The name
  // has no "Ann" in it, so the keyword cases can tell the two groups apart.
  const std::string carded = CreateMember("13900000000", "Bob", "VIP-77");
  ASSERT_EQ(api_.Put("/api/v1/members/" + carded, Json{{"level_id", "2"}, {"is_active", 0}}, admin_).code(),
            0);

  // Four members exist. Page 0 becomes 1 and a page size of 500 is cut to 100, and the answer
  // reports the corrected values. Page 2 at size 3 holds 4 - 3 = 1 item while total stays 4, since
  // total counts matches and not the page. A level_id that is not a number is ignored instead of
  // refused, and "P-7" matches inside the card number "VIP-77".
  struct Case {
    const char* name;
    std::string query;
    size_t items;
    int64_t total;
    int page, page_size;
  } cases[] = {
      {"defaults", "", 4, 4, 1, 20},
      {"clamped paging", "?page=0&page_size=500", 4, 4, 1, 100},
      {"second page", "?page=2&page_size=3", 1, 4, 2, 3},
      {"level filter keeps inactive", "?level_id=2", 1, 1, 1, 20},
      {"bad level lists all", "?level_id=abc", 4, 4, 1, 20},
      {"keyword on card only", "?keyword=P-7", 1, 1, 1, 20},
      {"keyword on name", "?keyword=Ann", 3, 3, 1, 20},
  };
  for (const auto& c : cases) {
    auto r = api_.Get("/api/v1/members" + c.query, viewer_);
    ASSERT_EQ(r.code(), 0) << c.name;
    EXPECT_EQ(r.data()["items"].size(), c.items) << c.name;
    EXPECT_EQ(r.data()["total"], c.total) << c.name;
    EXPECT_EQ(r.data()["page"], c.page) << c.name;
    EXPECT_EQ(r.data()["page_size"], c.page_size) << c.name;
  }
  auto first = api_.Get("/api/v1/members", viewer_);
  EXPECT_EQ(first.data()["items"][0]["id"], carded) << "newest first";
}

TEST_F(MemberApiTest, Levels) {
  auto seeded = api_.Get("/api/v1/member-levels", viewer_);
  ASSERT_EQ(seeded.code(), 0);
  ASSERT_TRUE(seeded.data().is_array());
  // Levels exist before the test adds one, so later sizes are compared with this count and not
  // with a fixed number.
  const size_t base = seeded.data().size();

  auto created = api_.Post(
      "/api/v1/member-levels",
      Json{{"level_name", "Top"}, {"discount_rate", 0}, {"points_rate", 0}, {"sort_order", 99}}, admin_);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  // On create a zero rate is replaced by a default: discount_rate 0 becomes 1000 and points_rate 0
  // becomes 1. The update below stores the same zeros as they are, so create and update must not
  // share this step.
  EXPECT_EQ(created.data()["discount_rate"], 1000);
  EXPECT_EQ(created.data()["points_rate"], 1);
  EXPECT_EQ(created.data()["auto_upgrade"], 0);
  EXPECT_EQ(created.data()["created_at"], "");
  const std::string id = created.data()["id"];

  auto list = api_.Get("/api/v1/member-levels", viewer_);
  ASSERT_EQ(list.data().size(), base + 1);
  // sort_order 99 puts the new level behind the ones already there; a preset level with a higher
  // value would break this check.
  EXPECT_EQ(list.data().back()["id"], id) << "ordered by sort_order";

  ASSERT_EQ(
      api_.Put("/api/v1/member-levels/" + id,
               Json{{"level_name", "Top2"}, {"discount_rate", 0}, {"points_rate", 0}, {"min_amount", 500}},
               admin_)
          .code(),
      0);
  list = api_.Get("/api/v1/member-levels", viewer_);
  // Stays null if the level is missing from the list, and then the comparisons below fail.
  Json mine;
  for (const auto& l : list.data()) {
    if (l["id"] == id) mine = l;
  }
  EXPECT_EQ(mine["level_name"], "Top2");
  EXPECT_EQ(mine["discount_rate"], 0);
  EXPECT_EQ(mine["points_rate"], 0);
  EXPECT_EQ(mine["min_amount"], 500);

  // The order matters: the level is deleted last, so "update without name" still runs against an
  // existing row and its 10001 comes from the missing name. Deleting an unknown level answers 0,
  // unlike updating one, which answers 10004.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int code;
  } cases[] = {
      {"create without name", "POST", "/api/v1/member-levels", R"({"discount_rate":900})", 10001},
      {"update without name", "PUT", "/api/v1/member-levels/" + id, R"({"sort_order":1})", 10001},
      {"update unknown", "PUT", "/api/v1/member-levels/424242", R"({"level_name":"x"})", 10004},
      {"update bad id", "PUT", "/api/v1/member-levels/x1", R"({"level_name":"x"})", 10001},
      {"delete unknown", "DELETE", "/api/v1/member-levels/42", "", 0},
      {"delete", "DELETE", "/api/v1/member-levels/" + id, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_.Send(c.method, c.path, c.body, admin_).code(), c.code) << c.name;
  }
  // Back to the starting count: the refused create added no row, and of the two deletes only the
  // one for the test's own level removed one.
  EXPECT_EQ(api_.Get("/api/v1/member-levels", viewer_).data().size(), base);
}

TEST_F(MemberApiTest, RechargeAndLogs) {
  const std::string id = CreateMember("13800000001");
  // A first recharge without a bonus, so that the second one starts from a balance of 50 and the
  // log's before_balance has something to show.
  ASSERT_EQ(api_.Post("/api/v1/members/" + id + "/recharge", Json{{"amount", 50}}, admin_).code(), 0);
  auto r = api_.Post("/api/v1/members/" + id + "/recharge",
                     Json{{"amount", 100}, {"bonus_amount", 20}, {"remark", "promo"}}, admin_);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_FALSE(r.body.contains("data"));

  auto m = api_.Get("/api/v1/members/" + id, viewer_);
  // 50 + 100 + 20 = 170: the bonus is added to the stored balance together with the amount paid.
  EXPECT_EQ(m.data()["stored_balance"], 170);
  // Recharges do not count towards total_amount or total_count, though last_consume_at is set
  // after them.
  EXPECT_EQ(m.data()["total_amount"], 0);
  EXPECT_EQ(m.data()["total_count"], 0);
  EXPECT_FALSE(m.data()["last_consume_at"].is_null());

  // A page size of 1 returns just the newest entry, while total still reports both recharges.
  auto logs = api_.Get("/api/v1/members/" + id + "/recharge-log?page_size=1", viewer_);
  ASSERT_EQ(logs.code(), 0);
  EXPECT_EQ(logs.data()["total"], 2);
  EXPECT_EQ(logs.data()["page_size"], 1);
  ASSERT_EQ(logs.data()["items"].size(), 1u);
  const Json& newest = logs.data()["items"][0];
  EXPECT_EQ(newest["change_type"], "recharge");
  // The log keeps the paid amount and the bonus apart, so after_balance is before_balance plus
  // both: 50 + 100 + 20 = 170.
  EXPECT_EQ(newest["change_amount"], 100);
  EXPECT_EQ(newest["bonus_amount"], 20);
  EXPECT_EQ(newest["before_balance"], 50);
  EXPECT_EQ(newest["after_balance"], 170);
  EXPECT_EQ(newest["remark"], "promo");
  EXPECT_EQ(newest["operator_id"], "100");
  EXPECT_EQ(newest["member_id"], id);

  // An amount must be a number above zero and a bonus must not be negative; a bonus alone is not
  // enough. A malformed member id answers 10001, a well-formed but unknown one 10004.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int code;
  } refused[] = {
      {"zero amount", "/api/v1/members/" + id + "/recharge", R"({"amount":0})", 10001},
      {"no amount", "/api/v1/members/" + id + "/recharge", R"({"bonus_amount":5})", 10001},
      {"negative amount", "/api/v1/members/" + id + "/recharge", R"({"amount":-30})", 10001},
      {"negative bonus", "/api/v1/members/" + id + "/recharge", R"({"amount":10,"bonus_amount":-1})", 10001},
      {"amount as text", "/api/v1/members/" + id + "/recharge", R"({"amount":"10"})", 10001},
      {"bad id", "/api/v1/members/1x/recharge", R"({"amount":10})", 10001},
      {"unknown member", "/api/v1/members/1/recharge", R"({"amount":10})", 10004},
  };
  for (const auto& c : refused) {
    auto a = api_.PostRaw(c.path, c.body, admin_);
    EXPECT_EQ(a.code(), c.code) << c.name << ": " << a.body.dump();
  }
  // Balance and log are both checked, because a refused recharge must leave neither a changed
  // balance nor a log entry.
  EXPECT_EQ(api_.Get("/api/v1/members/" + id, viewer_).data()["stored_balance"], 170);
  EXPECT_EQ(api_.Get("/api/v1/members/" + id + "/recharge-log", viewer_).data()["total"], 2);

  // Points are written by the till; the list reads them newest first.
  for (int i = 1; i <= 2; ++i) {
    // Written straight through the repository, so the fields the test relies on are filled by
    // hand: the row id, tenant 1 to match the signed-in users, and the member id turned from its
    // JSON string into a number.
    model::MbrPointsLog p;
    p.id = 9000 + i;
    p.tenant_id = 1;
    p.member_id = std::stoll(id);
    p.change_type = i == 1 ? "earn" : "redeem";
    p.change_points = i == 1 ? 30 : -10;
    ASSERT_TRUE(api_.repos().mbr_points_log->Create(p).ok());
  }
  auto points = api_.Get("/api/v1/members/" + id + "/points-log", viewer_);
  ASSERT_EQ(points.code(), 0);
  EXPECT_EQ(points.data()["total"], 2);
  // The second row written, 9002 with "redeem", comes before 9001 with "earn".
  EXPECT_EQ(points.data()["items"][0]["change_type"], "redeem");

  // The log lists do not look the member up first: an unknown id gives code 0 and total 0, not
  // 10004. The items may be null or an empty array, and a client has to accept both. An id that is
  // not a number is still refused.
  auto none = api_.Get("/api/v1/members/999/points-log", viewer_);
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.data()["total"], 0);
  EXPECT_TRUE(none.data()["items"].is_null() || none.data()["items"].empty());
  EXPECT_EQ(api_.Get("/api/v1/members/99x/recharge-log", viewer_).code(), 10001);
}

TEST_F(MemberApiTest, PermissionGates) {
  const std::string id = CreateMember("13800000001");
  std::string nobody = api_.SignIn(1, 102, {"GoodsView"});
  // Holds the recharge permission alone, to show that a recharge needs neither MemberView nor
  // MemberManage.
  std::string recharger = api_.SignIn(1, 103, {"MemberRecharge"});
  // Each row carries its own token. MemberRecharge is a gate of its own: a user with only
  // MemberManage gets 30003 on a recharge. A request with an empty token answers 10002, which sets
  // "not signed in" apart from "not allowed".
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string token;
    int code;
  } cases[] = {
      {"list without view", "GET", "/api/v1/members", "", nobody, 30003},
      {"get without view", "GET", "/api/v1/members/" + id, "", nobody, 30003},
      {"by mobile without view", "GET", "/api/v1/members/by-mobile/13800000001", "", nobody, 30003},
      {"points log without view", "GET", "/api/v1/members/" + id + "/points-log", "", nobody, 30003},
      {"recharge log without view", "GET", "/api/v1/members/" + id + "/recharge-log", "", nobody, 30003},
      {"levels without view", "GET", "/api/v1/member-levels", "", nobody, 30003},
      {"create with view only", "POST", "/api/v1/members", R"({"member_name":"x","mobile":"1"})", viewer_,
       30003},
      {"update with view only", "PUT", "/api/v1/members/" + id, R"({"member_name":"x"})", viewer_, 30003},
      {"recharge with view only", "POST", "/api/v1/members/" + id + "/recharge", R"({"amount":5})", viewer_,
       30003},
      {"recharge with manage", "POST", "/api/v1/members/" + id + "/recharge", R"({"amount":5})",
       api_.SignIn(1, 104, {"MemberManage"}), 30003},
      {"level create with view", "POST", "/api/v1/member-levels", R"({"level_name":"x"})", viewer_, 30003},
      {"level update with view", "PUT", "/api/v1/member-levels/1", R"({"level_name":"x"})", viewer_, 30003},
      {"level delete with view", "DELETE", "/api/v1/member-levels/1", "", viewer_, 30003},
      {"recharge with recharge", "POST", "/api/v1/members/" + id + "/recharge", R"({"amount":5})", recharger,
       0},
      {"no token", "GET", "/api/v1/members", "", std::string(), 10002},
  };
  for (const auto& c : cases) {
    auto r = api_.Send(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body.dump();
    if (c.code == 30003) {
      EXPECT_EQ(r.status, 403) << c.name;
    }
  }
  // Exactly one of the recharges of 5 may go through, the one by recharger. If a refused one had
  // been booked as well, the balance would be 10 or more.
  EXPECT_EQ(api_.Get("/api/v1/members/" + id, viewer_).data()["stored_balance"], 5);
}

TEST(MemberIsolationTest, OtherTenantsMembersAreNotFound) {
  testing::ApiServer api("saas");
  http::handler::RegisterMemberRoutes(api.tenant(), api.repos());
  api.Start();
  const std::set<std::string> perms = {"MemberView", "MemberManage", "MemberRecharge"};
  // a belongs to tenant 2 and b to tenant 3, with equal permissions, so the tenant alone explains
  // the refusals below.
  std::string a = api.SignIn(2, 200, perms);
  std::string b = api.SignIn(3, 300, perms);
  auto created = api.Post("/api/v1/members", Json{{"member_name", "B"}, {"mobile", "13800000001"}}, b);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  const std::string id = created.data()["id"];
  auto level = api.Post("/api/v1/member-levels", Json{{"level_name", "B level"}}, b);
  ASSERT_EQ(level.code(), 0);
  const std::string level_id = level.data()["id"];

  // The same mobile is free in tenant A.
  EXPECT_EQ(api.Post("/api/v1/members", Json{{"member_name", "A"}, {"mobile", "13800000001"}}, a).code(), 0);

  // All requests use tenant A's token on rows owned by tenant B. They answer as if the id did not
  // exist, 10004 and not 30003, so the answer does not reveal that the row is there. Deleting the
  // level answers 0, as for an unknown id, so only the check at the end shows that it survived.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int code;
  } cases[] = {
      {"get", "GET", "/api/v1/members/" + id, "", 10004},
      {"update", "PUT", "/api/v1/members/" + id, R"({"member_name":"taken"})", 10004},
      {"recharge", "POST", "/api/v1/members/" + id + "/recharge", R"({"amount":100})", 10004},
      {"update level", "PUT", "/api/v1/member-levels/" + level_id, R"({"level_name":"taken"})", 10004},
      {"delete level", "DELETE", "/api/v1/member-levels/" + level_id, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.Send(c.method, c.path, c.body, a).code(), c.code) << c.name;
  }
  auto list = api.Get("/api/v1/members", a);
  ASSERT_EQ(list.data()["total"], 1);
  EXPECT_EQ(list.data()["items"][0]["member_name"], "A");
  // Asking for another tenant's recharge log gives an empty list, the same as for an unknown
  // member.
  EXPECT_EQ(api.Get("/api/v1/members/" + id + "/recharge-log", a).data()["total"], 0);

  auto mine = api.Get("/api/v1/members/" + id, b);
  EXPECT_EQ(mine.data()["member_name"], "B");
  EXPECT_EQ(mine.data()["stored_balance"], 0);
  bool kept = false;
  auto levels = api.Get("/api/v1/member-levels", b);
  for (const auto& l : levels.data()) {
    // Comparing id and name together catches both a level that was deleted and one that was
    // renamed by tenant A.
    if (l["id"] == level_id && l["level_name"] == "B level") kept = true;
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace norla
