#include <gtest/gtest.h>

#include <string>

#include "http/handler/identity_routes.h"
#include "service/auth/lockout.h"
#include "support/api_server.h"

namespace norla::http {
namespace {

using core::Json;

// In saas mode every tenant route works on the token's tenant: a user of tenant A who names a user or
// role of tenant B by identifier must neither see nor change it.
TEST(IdentityIsolationTest, ForeignUsersAndRolesAreOutOfReach) {
  testing::ApiServer api("saas");
  auto limiter =
      std::make_shared<service::auth::LoginRateLimiter>(api.repos().db, core::SystemClock(), false);
  handler::RegisterIdentityRoutes(api.tenant(), api.repos(), api.auth(), limiter);
  api.Start();
  const std::set<std::string> perms = {"SystemUserView", "SystemUserManage", "SystemRoleManage"};
  std::string a = api.SignIn(2, 200, perms);
  std::string b = api.SignIn(3, 300, perms);

  auto user = api.Post("/api/v1/system/users", {{"username", "b-clerk"}, {"password", "secret-1"}, {"real_name", "B"}}, b);
  ASSERT_EQ(user.code(), 0) << user.body.dump();
  const std::string b_user = user.data()["id"];
  auto role = api.Post("/api/v1/system/roles", {{"role_name", "B role"}, {"role_code", "b_role"}}, b);
  ASSERT_EQ(role.code(), 0) << role.body.dump();
  const std::string b_role = role.data()["id"];
  ASSERT_EQ(api.Put("/api/v1/system/roles/" + b_role + "/permissions", {{"perm_ids", {"1"}}}, b).code(), 0);
  auto a_user = api.Post("/api/v1/system/users", {{"username", "a-clerk"}, {"password", "secret-2"}}, a);
  ASSERT_EQ(a_user.code(), 0);
  const std::string a_user_id = a_user.data()["id"];

  // Deleting a user that is not in the caller's tenant is answered like deleting a missing one: success
  // that changes nothing (checked below through tenant B's own view).
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    Json body;
    bool answers_success = false;
  } cases[] = {
      {"update user", "PUT", "/api/v1/system/users/" + b_user, {{"real_name", "taken"}, {"status", 0}}},
      {"assign roles to foreign user", "PUT", "/api/v1/system/users/" + b_user + "/roles", {{"role_ids", Json::array()}}},
      {"assign foreign role", "PUT", "/api/v1/system/users/" + a_user_id + "/roles", {{"role_ids", {b_role}}}},
      {"update role", "PUT", "/api/v1/system/roles/" + b_role, {{"role_name", "taken"}}},
      {"role permissions", "PUT", "/api/v1/system/roles/" + b_role + "/permissions", {{"perm_ids", Json::array()}}},
      {"read role permissions", "GET", "/api/v1/system/roles/" + b_role + "/permissions", nullptr},
      {"delete role", "DELETE", "/api/v1/system/roles/" + b_role, nullptr},
      {"delete user", "DELETE", "/api/v1/system/users/" + b_user, nullptr, true},
  };
  for (const auto& c : cases) {
    std::string method = c.method;
    testing::ApiServer::Reply r = method == "GET"      ? api.Get(c.path, a)
                                  : method == "DELETE" ? api.Delete(c.path, a)
                                                       : api.Put(c.path, c.body, a);
    if (c.answers_success) {
      EXPECT_EQ(r.code(), 0) << c.name << ": " << r.body.dump();
    } else {
      EXPECT_NE(r.code(), 0) << c.name << ": " << r.body.dump();
    }
  }

  // Tenant B still has its user, role, grant and link-free state exactly as it left them.
  auto users = api.Get("/api/v1/system/users", b);
  ASSERT_EQ(users.code(), 0);
  bool found = false;
  for (const auto& u : users.data()["items"]) {
    if (u["id"] == b_user) {
      found = true;
      EXPECT_EQ(u["real_name"], "B");
      EXPECT_EQ(u["status"], 1);
    }
  }
  EXPECT_TRUE(found);
  auto grants = api.Get("/api/v1/system/roles/" + b_role + "/permissions", b);
  ASSERT_EQ(grants.code(), 0);
  EXPECT_EQ(grants.data()["perm_ids"], Json({"1"}));
  auto roles = api.Get("/api/v1/system/roles", b);
  ASSERT_EQ(roles.code(), 0);
  EXPECT_NE(roles.data().dump().find("B role"), std::string::npos);
  // And tenant A's user did not get B's role.
  EXPECT_EQ(api.repos().user_role->GetRolesByUserID(std::stoll(a_user_id)).value_or({}).size(), 0u);
}

}  // namespace
}  // namespace norla::http
