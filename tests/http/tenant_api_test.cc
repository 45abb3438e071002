/*
 * Drives the routes through which a tenant reads its own record, edits it and opens its books, by
 * sending HTTP requests to a test server. The fixture runs that server in standalone mode, and the
 * last test builds one in saas mode, because the mode decides which tenant a token works on. Tests
 * sign in with chosen permission codes, send a request, then compare the reply with the stored
 * row, read through the repository. SQL run directly on the database prepares states that the
 * routes are then checked against.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "db/db.h"
#include "http/handler/tenant_handler.h"
#include "repo/identity_repo.h"
#include "support/api_server.h"

namespace norla::http {
namespace {

using core::Json;
using testing::ApiServer;

constexpr char kMe[] = "/api/v1/tenant/me";
constexpr char kOpen[] = "/api/v1/tenant/open-books";

class TenantApiTest : public ::testing::Test {
 protected:
  // The routes are registered before Start, so they are in place when the first request arrives.
  void SetUp() override {
    handler::RegisterOwnTenantRoutes(api_.tenant(), api_.repos());
    api_.Start();
  }

  // The row must exist, because the lookup's result is dereferenced at once. Reading it here shows
  // what was stored, not what a reply claims.
  model::Tenant Stored(int64_t id) { return *api_.repos().tenant->GetByID(id); }

  void Exec(const std::string& sql) {
    auto r = api_.db().Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  ApiServer api_;  // standalone
};

// In standalone mode every token works on tenant 1, whatever tenant it names; reading needs no
// permission code, and the user count is the live number of enabled users.
TEST_F(TenantApiTest, ReadAnswersTheScopedTenantToAnySignedInUser) {
  std::string token = api_.SignIn(7, 700, {});
  // Counted before the disabled user 901 goes in: a reply that counted every user would be one too
  // high.
  int64_t enabled =
      *api_.db().Get<int64_t>("SELECT COUNT(*) FROM sys_user WHERE tenant_id = 1 AND status = 1");
  Exec("INSERT INTO sys_user (id, tenant_id, username, password, status) VALUES (901, 1, 'off', 'x', 0)");

  auto r = api_.Get(kMe, token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.data()["id"], "1");
  EXPECT_EQ(r.data()["tenant_name"], Stored(1).tenant_name);
  EXPECT_EQ(r.data()["is_opened"], 0);
  EXPECT_EQ(r.data()["user_count"], enabled);

  // No permission code is needed, but a sign-in is: without a token the answer is 10002.
  EXPECT_EQ(api_.Get(kMe, "").code(), 10002);
}

TEST_F(TenantApiTest, EditNeedsConfigRightAndReplacesContacts) {
  std::string plain = api_.SignIn(1, 100, {});
  std::string admin = api_.SignIn(1, 101, {"SystemConfigManage"});
  // All three contacts start with a value, so the nulls seen later come from the edit and not from
  // columns that were empty anyway.
  Exec(
      "UPDATE sys_tenant SET tenant_name = 'Old shop', contact_name = 'Li', contact_mobile = '138', "
      "billing_email = 'a@b.c' WHERE id = 1");

  auto refused = api_.Put(kMe, Json{{"tenant_name", "X"}}, plain);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), 30003);
  EXPECT_EQ(Stored(1).tenant_name, "Old shop");

  // Only a name: the name changes and the three contact fields become null.
  auto r = api_.Put(kMe, Json{{"tenant_name", "New shop"}}, admin);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_EQ(r.data()["tenant_name"], "New shop");
  EXPECT_TRUE(r.data()["contact_name"].is_null());
  EXPECT_TRUE(r.data()["contact_mobile"].is_null());
  EXPECT_TRUE(r.data()["billing_email"].is_null());
  model::Tenant t = Stored(1);
  EXPECT_EQ(t.tenant_name, "New shop");
  EXPECT_FALSE(t.contact_name.valid);
  EXPECT_FALSE(t.contact_mobile.valid);
  EXPECT_FALSE(t.billing_email.valid);

  // An empty name keeps the stored one; contacts are taken as sent.
  r = api_.Put(kMe, Json{{"tenant_name", ""}, {"contact_name", "Wang"}, {"billing_email", "w@x.y"}}, admin);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  t = Stored(1);
  EXPECT_EQ(t.tenant_name, "New shop");
  EXPECT_EQ(t.contact_name.str(), "Wang");
  EXPECT_FALSE(t.contact_mobile.valid);
  EXPECT_EQ(t.billing_email.str(), "w@x.y");
  // An edit leaves the opening state and the status alone.
  EXPECT_EQ(t.is_opened, 0);
  EXPECT_EQ(t.status, 1);

  // "[]" is valid JSON but no object, and the last body has a name of the wrong type; both are
  // refused like text that does not parse.
  struct Case {
    const char* name;
    std::string body;
  } bad[] = {{"not json", "tenant_name=x"},
             {"empty body", ""},
             {"array", "[]"},
             {"number name", R"({"tenant_name":5})"}};
  for (const auto& c : bad) {
    auto b = api_.PutRaw(kMe, c.body, admin);
    EXPECT_EQ(b.code(), 10001) << c.name;
    EXPECT_EQ(b.status, 400) << c.name;
  }
  EXPECT_EQ(Stored(1).contact_name.str(), "Wang");
}

TEST_F(TenantApiTest, BooksOpenOnceAndKeepTheFirstTime) {
  // Each token holds just one right, so the refusal below shows that the right to edit the tenant
  // does not open its books.
  std::string plain = api_.SignIn(1, 100, {"SystemConfigManage"});
  std::string admin = api_.SignIn(1, 101, {"SystemRoleManage"});

  auto refused = api_.Post(kOpen, Json::object(), plain);
  EXPECT_EQ(refused.code(), 30003);
  EXPECT_EQ(Stored(1).is_opened, 0);

  auto first = api_.Post(kOpen, Json::object(), admin);
  ASSERT_EQ(first.code(), 0) << first.body.dump();
  EXPECT_EQ(api_.Get(kMe, plain).data()["is_opened"], 1);
  // A fixed past time makes a second write visible; two openings within the same second could
  // otherwise store equal times.
  Exec("UPDATE sys_tenant SET opened_at = '2026-01-02 03:04:05' WHERE id = 1");

  auto second = api_.Post(kOpen, Json::object(), admin);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.code(), 10001);
  EXPECT_EQ(second.message(), "该账套已开账，无法重复操作");
  EXPECT_EQ(Stored(1).opened_at.str(), "2026-01-02 03:04:05");
}

// Outside standalone mode the token's own tenant is the one read, edited and opened.
TEST(TenantApiSaasTest, TokenTenantIsTheScope) {
  ApiServer api("saas");
  handler::RegisterOwnTenantRoutes(api.tenant(), api.repos());
  api.Start();
  std::string token = api.SignIn(7, 700, {"SystemConfigManage", "SystemRoleManage"});

  auto r = api.Get(kMe, token);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_EQ(r.data()["id"], "7");
  ASSERT_EQ(api.Post(kOpen, Json::object(), token).code(), 0);
  EXPECT_EQ(api.repos().tenant->GetByID(7)->is_opened, 1);
  // Tenant 1, the one standalone mode would have used, stays unopened.
  EXPECT_EQ(api.repos().tenant->GetByID(1)->is_opened, 0);
}

}  // namespace
}  // namespace norla::http
