/*
 * Drives the platform console over HTTP beside the tenant routes: sign-in, tenants and their
 * users, administrators, lock-outs, the audit log and the demo tenant. The fixture seeds the first
 * administrator, starts one server and hands the same lock-out limiter to both sign-ins. Tests
 * usually take a console token first, create a tenant with it and then act as that tenant's
 * administrator, so an effect of the console is seen from the tenant's side. Where a reply cannot
 * prove the effect, they read the database, the log files or the limiter directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "http/handler/identity_routes.h"
#include "http/handler/openapi_routes.h"
#include "http/handler/platform_routes.h"
#include "http/middleware/platform_auth.h"
#include "http/middleware/request_logger.h"
#include "repo/identity_repo.h"
#include "service/admin/audit_trail.h"
#include "service/auth/lockout.h"
#include "service/platformauth/service.h"
#include "support/api_server.h"
#include "support/temp_dir.h"

namespace norla::http {
namespace {

using core::Json;
using testing::ApiServer;

constexpr char kLogin[] = "/api/v1/platform/auth/login";
constexpr char kRefresh[] = "/api/v1/platform/auth/refresh";
constexpr char kMe[] = "/api/v1/platform/auth/me";
constexpr char kTenants[] = "/api/v1/platform/tenants";
constexpr char kAdmins[] = "/api/v1/platform/admins";
constexpr char kLocked[] = "/api/v1/platform/locked-users";
constexpr char kUnlock[] = "/api/v1/platform/unlock-user";
// The administrator found in the store after Bootstrap(); every test here signs in with it first.
constexpr char kSeedName[] = "ruvo";
constexpr char kSeedPassword[] = "ruvo907815";

// The platform console beside the tenant sign-in and tenant routes, in saas mode (tenants sign in by
// their code), sharing one lock-out limiter as the real assembly does.
class PlatformApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One limiter goes to both sign-ins and to the console routes, so the console can list and
    // unlock what either sign-in has locked.
    limiter_ = std::make_shared<service::auth::LoginRateLimiter>(api_.repos().db, core::SystemClock(), false);
    auto signin = api_.router().Group("/api/v1", handler::SignInRouteChain("saas"));
    handler::RegisterSignInRoutes(signin, api_.auth(), limiter_);
    handler::RegisterIdentityRoutes(api_.tenant(), api_.repos(), api_.auth(), limiter_);
    platform_ = handler::BuildPlatformAuth(*api_.auth(), api_.repos());
    // Two groups share one prefix: this one carries no chain, for requests that come without a
    // token such as the sign-in itself; the next puts the platform token check and the audit trail
    // in front of its routes.
    auto psignin = api_.router().Group("/api/v1/platform");
    auto pgroup =
        api_.router().Group("/api/v1/platform", PlatformRouteChain(platform_, std::make_shared<service::admin::AuditTrail>(api_.repos().audit_log)));
    handler::RegisterPlatformRoutes(psignin, pgroup, api_.repos(), api_.auth(), platform_, limiter_);
    // Needs the services built above and runs before the server starts, so the first request
    // already finds an administrator to sign in as.
    ASSERT_TRUE(platform_->Bootstrap().ok());
    api_.Start();
  }

  // Sends no token and returns the whole reply, since many tests look at refusals.
  ApiServer::Reply PlatformLogin(const std::string& name, const std::string& password) {
    return api_.Post(kLogin, Json{{"username", name}, {"password", password}}, "");
  }

  // The default arguments sign in the seeded administrator. It counts as a real sign-in, so it
  // would be refused while that name is locked.
  std::string Token(const std::string& name = kSeedName, const std::string& password = kSeedPassword) {
    auto r = PlatformLogin(name, password);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("access_token", std::string());
  }

  // A tenant made by the console, with its first administrator "boss" / "secret1".
  Json CreateTenant(const std::string& token, const std::string& name) {
    // The console's answer is returned as it is: callers take "id" for console paths and
    // "tenant_code" for the tenant's own sign-in.
    auto r = api_.Post(kTenants,
                       Json{{"tenant_name", name},
                            {"contact_mobile", "13800000000"},
                            {"admin_username", "boss"},
                            {"admin_password", "secret1"}},
                       token);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data();
  }

  // In saas mode a user name is unique only together with its tenant, so the tenant code goes
  // along.
  ApiServer::Reply TenantLogin(const std::string& code, const std::string& name,
                               const std::string& password) {
    return api_.Post("/api/v1/auth/login",
                     Json{{"username", name}, {"password", password}, {"tenant_code", code}}, "");
  }

  ApiServer api_{"saas"};
  std::shared_ptr<service::auth::LoginRateLimiter> limiter_;
  std::shared_ptr<service::platformauth::Service> platform_;
};

// Two kinds of confusion are tried: a refresh token used as an access token or the reverse, and a
// tenant token used on the platform or the reverse. Having no token gives 10002, having the wrong
// one gives 30002.
TEST_F(PlatformApiTest, SignInRefreshAndTokenKinds) {
  auto r = PlatformLogin(kSeedName, kSeedPassword);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_EQ(r.data()["expires_in"], 3600);
  EXPECT_EQ(r.data()["admin"]["username"], kSeedName);
  EXPECT_EQ(r.data()["admin"]["real_name"], "岚川");
  // The stored hash must not leave with the profile either.
  EXPECT_FALSE(r.data()["admin"].contains("password"));
  // The answer shows the sign-in before this one: none yet.
  EXPECT_TRUE(r.data()["admin"]["last_login_at"].is_null());
  const std::string access = r.data()["access_token"];
  const std::string refresh = r.data()["refresh_token"];

  auto me = api_.Get(kMe, access);
  ASSERT_EQ(me.code(), 0) << me.body.dump();
  EXPECT_EQ(me.data()["username"], kSeedName);
  // The sign-in above has been recorded by now, though its own answer still showed none.
  EXPECT_TRUE(me.data()["last_login_at"].is_string());

  // Refreshing needs no access token, just the refresh token in the body.
  auto renewed = api_.Post(kRefresh, Json{{"refresh_token", refresh}}, "");
  ASSERT_EQ(renewed.code(), 0) << renewed.body.dump();
  EXPECT_EQ(api_.Get(kMe, renewed.data()["access_token"]).code(), 0);

  const std::string tenant_token = api_.SignIn(1, 100, {"SystemUserView"});
  // The requests are sent while the table is being filled, from top to bottom, and checked
  // afterwards. A wrong password and an unknown name must give the same status and code, so that
  // the answer does not tell which names exist.
  struct Case {
    const char* what;
    ApiServer::Reply reply;
    int status;
    int code;
  } cases[] = {
      {"no token", api_.Get(kMe, ""), 401, 10002},
      {"refresh token on a route", api_.Get(kMe, refresh), 401, 30002},
      {"tenant token on a platform route", api_.Get(kTenants, tenant_token), 401, 30002},
      {"access token refreshed", api_.Post(kRefresh, Json{{"refresh_token", access}}, ""), 401, 30002},
      {"tenant token refreshed", api_.Post(kRefresh, Json{{"refresh_token", tenant_token}}, ""), 401, 30002},
      // A valid token, only not a tenant user's: refreshing cannot help, so it is not "expired".
      {"platform token on a tenant route", api_.Get("/api/v1/system/users", access), 401, 30002},
      {"wrong password", PlatformLogin(kSeedName, "nope-nope"), 401, 30004},
      {"unknown name", PlatformLogin("nobody", "whatever"), 401, 30004},
      {"no password", api_.Post(kLogin, Json{{"username", kSeedName}}, ""), 400, 10001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body.dump();
    EXPECT_EQ(c.reply.code(), c.code) << c.what << ": " << c.reply.body.dump();
  }

  // Why the tenant token fails: it has no platform audience.
  auto parsed = platform_->ParseToken(tenant_token);
  ASSERT_FALSE(parsed.ok());
  // Over HTTP the refused tokens above all look like 30002; parsing the token directly gives the
  // reason as text.
  EXPECT_NE(parsed.error().Text().find("token is not a platform token"), std::string::npos)
      << parsed.error().Text();
}

TEST_F(PlatformApiTest, CreatedTenantCanBeSignedIntoByItsAdministrator) {
  const std::string token = Token();
  // The first body lacks the tenant's name, the second its administrator. Both are needed, since a
  // tenant without an administrator could not be signed into.
  EXPECT_EQ(
      api_.Post(kTenants, Json{{"admin_username", "boss"}, {"admin_password", "secret1"}}, token).code(),
      10001);
  EXPECT_EQ(api_.Post(kTenants, Json{{"tenant_name", "No admin"}}, token).code(), 10001);

  Json t = CreateTenant(token, "Corner shop");
  const std::string id = t["id"];
  const std::string code = t["tenant_code"];
  // The code is what the tenant's users type at sign-in, so its length matters to them.
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(t["status"], 1);
  // The creation answer carries no time: the field is there, but empty.
  EXPECT_EQ(t["created_at"], "");

  auto login = TenantLogin(code, "boss", "secret1");
  ASSERT_EQ(login.code(), 0) << login.body.dump();
  // The profile is asked with the tenant's own token, which shows that the account works on tenant
  // routes and belongs to the tenant just made.
  auto profile = api_.Get("/api/v1/auth/profile", login.data()["access_token"]);
  ASSERT_EQ(profile.code(), 0) << profile.body.dump();
  EXPECT_EQ(profile.data()["user"]["tenant_id"], id);
  // The first administrator must arrive with rights, or nobody in the tenant could grant them.
  EXPECT_FALSE(profile.data()["permissions"].empty());

  // Read back with live counts: the one administrator; the default warehouse and roles exist.
  auto got = api_.Get(std::string(kTenants) + "/" + id, token);
  ASSERT_EQ(got.code(), 0) << got.body.dump();
  EXPECT_EQ(got.data()["user_count"], 1);
  // Counted in the database, because the console's answer does not list roles or warehouses.
  EXPECT_GT(*api_.db().Get<int64_t>("SELECT COUNT(*) FROM sys_role WHERE tenant_id = " + id), 0);
  EXPECT_GT(*api_.db().Get<int64_t>("SELECT COUNT(*) FROM md_warehouse WHERE tenant_id = " + id), 0);

  // The creation is in the audit log of every tenant, as the platform's.
  auto audit = api_.Get("/api/v1/platform/audit-logs?keyword=platform", token);
  ASSERT_EQ(audit.code(), 0) << audit.body.dump();
  ASSERT_TRUE(audit.data()["items"].is_array());
  const Json& row = audit.data()["items"][0];
  // The "platform:" prefix keeps a console administrator apart from a tenant user of the same
  // name.
  EXPECT_EQ(row["username"], "platform:ruvo");
  EXPECT_EQ(row["action"], "CREATE");
  EXPECT_EQ(row["target_type"], "tenant");
  // The detail holds the request, so the password has to be gone from it.
  EXPECT_EQ(row["detail"].get<std::string>().find("secret1"), std::string::npos);
}

// A new tenant's first password, and any other secret of the body or the query, reaches neither the
// audit log nor a log line.
TEST_F(PlatformApiTest, TenantCreateLeavesNoSecretInTheAuditLogOrTheLogFiles) {
  namespace fs = std::filesystem;
  // A directory of its own, so that the search below reads the log lines of this test and nothing
  // else.
  const norla::testing::TempDir log_dir("norla-platform-log");
  const fs::path& dir = log_dir.path();
  core::LogConfig cfg;
  cfg.level = "debug";
  cfg.file = (dir / "norla.log").string();
  cfg.daily = true;
  log::Init(cfg);
  // The access log of the real assembly.
  api_.router().Use(RequestLogger({}));

  const std::string token = Token();
  // Secrets sit at the top level and nested under "extra", one with capitals in its name.
  // "pinyin_name" and "shipping_address" are harmless but both contain the letters "pin": masking
  // by a loose match on the name would wrongly blank them.
  const std::string body = Json{{"tenant_name", "密店"},
                                {"admin_username", "owner"},
                                {"admin_password", "abcdef12"},
                                {"pinyin_name", "mdian"},
                                {"shipping_address", "长江路 8 号"},
                                {"extra", {{"api_secret", "sec-api-31"}, {"Refresh_Token", "rt-token-41"}}}}
                               .dump();
  // A fourth secret travels in the query, which reaches the access log by another way than the
  // body.
  auto r = api_.Send("POST", std::string(kTenants) + "?refresh_token=qs-token-51", body, token);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  // The log is closed before its files are read back, so lines still held in memory are not
  // missed.
  log::Shutdown();

  auto detail = api_.db().Get<std::string>(
      "SELECT detail FROM sys_audit_log WHERE target_type = 'tenant' AND action = 'CREATE'");
  ASSERT_TRUE(detail.ok()) << detail.error().Text();
  const Json kept = Json::parse(*detail);
  // The field stays and its value is replaced, so the audit row still shows that a password was
  // given.
  EXPECT_EQ(kept["admin_password"], "***");
  EXPECT_EQ(kept["extra"]["api_secret"], "***");
  EXPECT_EQ(kept["extra"]["Refresh_Token"], "***");
  // These two must survive unchanged, or the audit log would lose ordinary data.
  EXPECT_EQ(kept["pinyin_name"], "mdian");
  EXPECT_EQ(kept["shipping_address"], "长江路 8 号");

  std::string logs;
  // Reads whatever files lie under the directory, as a daily log need not use the configured name.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path());
    logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Without this check an empty log would pass the search for secrets.
  EXPECT_NE(logs.find("/api/v1/platform/tenants"), std::string::npos) << "the request was logged";
  // Both texts are searched for the bare values, so a secret is found wherever and under whatever
  // name it was written.
  for (const std::string& text : {*detail, logs}) {
    for (const char* secret : {"abcdef12", "sec-api-31", "rt-token-41", "qs-token-51"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(PlatformApiTest, TenantEditStatusAndListing) {
  const std::string token = Token();
  Json t = CreateTenant(token, "Edit me");
  const std::string path = std::string(kTenants) + "/" + t["id"].get<std::string>();
  // The tenant's token is taken before the suspension, so the later refusal hits a session that
  // used to work.
  auto boss = TenantLogin(t["tenant_code"], "boss", "secret1");
  const std::string boss_token = boss.data()["access_token"];
  // This request succeeds while the tenant is active, so its status may be cached by the time the
  // tenant is suspended.
  ASSERT_EQ(api_.Get("/api/v1/auth/profile", boss_token).code(), 0);

  // Empty values keep what is stored.
  auto edited =
      api_.Put(path, Json{{"tenant_name", ""}, {"contact_mobile", ""}, {"contact_name", "Wu"}}, token);
  ASSERT_EQ(edited.code(), 0) << edited.body.dump();
  EXPECT_EQ(edited.data()["tenant_name"], "Edit me");
  EXPECT_EQ(edited.data()["contact_mobile"], "13800000000");
  // The one field with a value is the one that changes.
  EXPECT_EQ(edited.data()["contact_name"], "Wu");

  auto bad = api_.Put(path + "/status", Json{{"status", 5}}, token);
  // A status outside the known ones is refused as 500 with 10005, not as a 400.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.code(), 10005);
  // Suspending applies to the tenant's very next request, not after the status cache runs out.
  ASSERT_EQ(api_.Put(path + "/status", Json{{"status", 2}}, token).code(), 0);
  // The token has not expired; the tenant's new status alone turns it away.
  auto refused = api_.Get("/api/v1/auth/profile", boss_token);
  EXPECT_EQ(refused.code(), 10003) << refused.body.dump();
  // An empty object is accepted: a missing status counts as 0, as the read-back shows.
  ASSERT_EQ(api_.PutRaw(path + "/status", "{}", token).code(), 0);
  EXPECT_EQ(api_.Get(path, token).data()["status"], 0);

  auto list = api_.Get(std::string(kTenants) + "?page_size=abc&keyword=Edit", token);
  ASSERT_EQ(list.code(), 0) << list.body.dump();
  // "abc" is not a number and is echoed as 0, but the listing still answers and counts the match.
  EXPECT_EQ(list.data()["page_size"], 0);
  EXPECT_EQ(list.data()["total"], 1);
  // An id that is not a number is a bad request (10001); a number without a tenant is not found
  // (10004).
  EXPECT_EQ(api_.Get(std::string(kTenants) + "/abc", token).code(), 10001);
  EXPECT_EQ(api_.Get(std::string(kTenants) + "/999999", token).code(), 10004);
  // Changing an unknown tenant must be reported, not answered as a success that touched no row.
  auto unknown = api_.Put(std::string(kTenants) + "/999999/status", Json{{"status", 2}}, token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), 10004) << unknown.body.dump();

  auto stats = api_.Get("/api/v1/platform/stats", token);
  ASSERT_EQ(stats.code(), 0);
  // A lower bound, because the server starts with tenant data of its own besides the one made
  // here.
  EXPECT_GE(stats.data()["total_tenants"].get<int64_t>(), 2);
}

TEST_F(PlatformApiTest, TenantUsersAreEditedAndTheirPasswordsReset) {
  const std::string token = Token();
  Json t = CreateTenant(token, "Users");
  const std::string users = std::string(kTenants) + "/" + t["id"].get<std::string>() + "/users";
  auto list = api_.Get(users, token);
  ASSERT_EQ(list.code(), 0) << list.body.dump();
  // Defaults again, as no paging was sent; this list starts at 100 rows where the open API uses
  // 20.
  EXPECT_EQ(list.data()["page"], 1);
  EXPECT_EQ(list.data()["page_size"], 100);
  ASSERT_EQ(list.data()["items"].size(), 1u);
  const std::string uid = list.data()["items"][0]["id"];
  EXPECT_FALSE(list.data()["items"][0].contains("password"));
  // The user exists, but not in tenant 1: the tenant in the path is checked too, not just the user
  // id.
  EXPECT_EQ(api_.Get(std::string(kTenants) + "/1/users/" + uid, token).code(), 10004);

  // A session of the user from before the reset ends with it.
  auto before = TenantLogin(t["tenant_code"], "boss", "secret1");
  ASSERT_EQ(before.code(), 0) << before.body.dump();
  const std::string old_access = before.data()["access_token"];
  // The token must work here, or its refusal after the reset would prove nothing.
  ASSERT_EQ(api_.Get("/api/v1/system/users", old_access).code(), 0);

  // Five characters are too few. The valid reset follows, so the old password still held up to
  // that point.
  auto short_pw = api_.Put(users + "/" + uid + "/password", Json{{"new_password", "abc12"}}, token);
  EXPECT_EQ(short_pw.code(), 10001);
  ASSERT_EQ(api_.Put(users + "/" + uid + "/password", Json{{"new_password", "fresh-pass"}}, token).code(), 0);
  // The old password is now simply wrong (30004), and the token issued under it is no longer valid
  // (30002).
  EXPECT_EQ(TenantLogin(t["tenant_code"], "boss", "secret1").code(), 30004);
  EXPECT_EQ(api_.Get("/api/v1/system/users", old_access).code(), 30002);
  auto after = TenantLogin(t["tenant_code"], "boss", "fresh-pass");
  ASSERT_EQ(after.code(), 0);
  const std::string new_access = after.data()["access_token"];

  // Status 0 is taken as a value and disables the user, unlike an empty text, which tenant edits
  // treat as "keep".
  auto upd = api_.Put(users + "/" + uid, Json{{"mobile", ""}, {"real_name", "Boss"}, {"status", 0}}, token);
  ASSERT_EQ(upd.code(), 0) << upd.body.dump();
  EXPECT_EQ(upd.data()["real_name"], "Boss");
  EXPECT_EQ(upd.data()["status"], 0);
  EXPECT_NE(TenantLogin(t["tenant_code"], "boss", "fresh-pass").code(), 0);
  // This token was issued after the reset, so it is the disabling that ends it.
  EXPECT_EQ(api_.Get("/api/v1/system/users", new_access).code(), 30002);
}

// bcrypt covers 72 bytes and stops at a NUL byte: a new password beyond that is the client's mistake on
// every route that sets one, refused naming the field before anything is written.
TEST_F(PlatformApiTest, PasswordsAHashCannotCoverAreRefusedOnEveryRoute) {
  // Everything the routes need is set up first: a tenant with its administrator, and a second
  // console administrator whose password can be the target of a reset.
  const std::string root = Token();
  Json t = CreateTenant(root, "Passwords");
  const std::string tenant = std::string(kTenants) + "/" + t["id"].get<std::string>();
  const std::string boss = TenantLogin(t["tenant_code"], "boss", "secret1").data()["access_token"];
  const std::string uid = api_.Get(tenant + "/users", root).data()["items"][0]["id"];
  auto second = api_.Post(kAdmins, Json{{"username", "second"}, {"password", "second-pw"}}, root);
  ASSERT_EQ(second.code(), 0) << second.body.dump();
  const std::string second_id = second.data()["id"];

  // Every account and every password hash, in one text: what a refused request must leave as it was.
  auto stored = [&] {
    // Hashes are included, so a password replaced by a refused request shows up, not just an added
    // account. Tenant names are there for the two routes that would create a tenant.
    std::string out;
    for (const char* sql : {"SELECT id, password FROM sys_user ORDER BY id",
                            "SELECT id, password FROM platform_admin ORDER BY id",
                            "SELECT id, tenant_name FROM sys_tenant ORDER BY id"}) {
      auto rows = api_.db().Query(sql, {});
      EXPECT_TRUE(rows.ok()) << rows.error().Text();
      if (!rows.ok()) continue;
      while (rows->Next())
        out += std::to_string(rows->row().Int64(0)) + ":" + rows->row().String(1) + "\n";
    }
    // Rows are ordered by id in each query, so two snapshots of the same data compare equal as
    // text.
    return out;
  };

  // A route that sets a password, with a body that is complete but for that password. The rest has
  // to be valid, or the refusal could come from another field.
  struct Route {
    const char* method;
    std::string path;
    std::string token;
    // Used twice: as the name under which the password is put into the body, and as the name the
    // error message must mention.
    const char* field;
    Json body;  // without the field
  } routes[] = {
      {"POST", kTenants, root, "admin_password", {{"tenant_name", "New"}, {"admin_username", "boss"}}},
      {"POST", kAdmins, root, "password", {{"username", "third"}}},
      {"PUT", std::string(kAdmins) + "/" + second_id + "/password", root, "new_password", Json::object()},
      {"PUT", "/api/v1/platform/auth/password", root, "new_password", {{"old_password", kSeedPassword}}},
      {"PUT", tenant + "/users/" + uid + "/password", root, "new_password", Json::object()},
      {"POST", "/api/v1/system/users", boss, "password", {{"username", "clerk"}}},
      {"PUT", "/api/v1/auth/password", boss, "new_password", {{"old_password", "secret1"}}},
      {"POST", "/api/v1/auth/register", "", "password",
       {{"tenant_name", "Shop"}, {"username", "owner"}, {"phone", "13900000000"}, {"email", "a@b.cn"}}},
  };
  // Three ways to exceed what the hash covers. The first needs its length of 11 (6 + 1 + 4), since
  // a string built from the literal alone would end at the NUL as "secret". The last has just 25
  // characters but 25 * 3 = 75 bytes, so a limit counted in characters would let it through.
  const struct {
    const char* what;
    std::string password;
    const char* says;
  } passwords[] = {
      {"NUL byte", std::string("secret\0tail", 11), "不能包含 NUL 字符"},
      {"73 bytes", std::string(73, 'p'), "超过 72 字节"},
      {"25 three-byte characters", "密码密码密码密码密码密码密码密码密码密码密码密码密", "超过 72 字节"},
  };
  // Taken after the setup, so the tenant and the administrators made above belong to the expected
  // state.
  const std::string before = stored();
  for (const auto& r : routes) {
    // Eight routes with three passwords each make 24 requests, and none may write anything.
    for (const auto& p : passwords) {
      Json body = r.body;
      body[r.field] = p.password;
      // The NUL byte survives the trip, as dump() writes it in the JSON text as an escape.
      auto reply = api_.Send(r.method, r.path, body.dump(), r.token);
      EXPECT_EQ(reply.status, 400) << r.path << ", " << p.what << ": " << reply.body.dump();
      EXPECT_EQ(reply.code(), 10001) << r.path << ", " << p.what << ": " << reply.body.dump();
      // For the register route and 73 bytes this reads "请求参数错误: password 超过 72 字节".
      EXPECT_EQ(reply.message(), std::string("请求参数错误: ") + r.field + " " + p.says) << r.path;
    }
  }
  EXPECT_EQ(stored(), before);
  // 72 bytes are a password like any other.
  auto full = api_.Put(std::string(kAdmins) + "/" + second_id + "/password",
                       Json{{"new_password", std::string(72, 'p')}}, root);
  ASSERT_EQ(full.code(), 0) << full.body.dump();
  // Signing in proves that the longest allowed password was stored whole and is accepted again.
  EXPECT_EQ(PlatformLogin("second", std::string(72, 'p')).code(), 0);
}

// Five wrong passwords lock a login. Tenant logins are kept under "<tenant id>:<name>" and console
// logins under "platform:<name>", so the same name in two places is counted apart.
TEST_F(PlatformApiTest, LockedLoginsAreListedAndUnlocked) {
  const std::string token = Token();
  Json t = CreateTenant(token, "Locks");
  const std::string code = t["tenant_code"];
  // With nothing locked the list is null, not an empty array.
  EXPECT_TRUE(api_.Get(kLocked, token).data().is_null());

  // The fifth failure still answers 30004; the lock shows from the sixth attempt on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TenantLogin(code, "boss", "wrong-pass").code(), 30004);
  // No administrator is called "helper": names that do not exist are counted and locked as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PlatformLogin("helper", "wrong-pass").code(), 30004);
  // The password is right this time, so the refusal comes from the lock.
  auto locked = TenantLogin(code, "boss", "secret1");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.code(), 30005);

  auto list = api_.Get(kLocked, token);
  ASSERT_EQ(list.code(), 0) << list.body.dump();
  ASSERT_TRUE(list.data().is_array());
  // The key is built from the tenant's id, not from the code typed at sign-in.
  const std::string tenant_key = t["id"].get<std::string>() + ":boss";
  bool tenant_listed = false, platform_listed = false;
  for (const auto& e : list.data()) {
    // Or-ing over the rows makes the check independent of the order of the list.
    tenant_listed |= e["username"] == tenant_key;
    platform_listed |= e["username"] == "platform:helper";
    // Still 5 for the tenant login, although a sixth attempt was refused above: attempts during a
    // lock are not added.
    EXPECT_EQ(e["failures"], 5);
  }
  EXPECT_TRUE(tenant_listed) << list.body.dump();
  EXPECT_TRUE(platform_listed) << list.body.dump();

  ASSERT_EQ(api_.Post(kUnlock, Json{{"key", tenant_key}}, token).code(), 0);
  EXPECT_EQ(TenantLogin(code, "boss", "secret1").code(), 0);
  // Unlocking a key that was never locked is no error, while leaving the key out is one.
  EXPECT_EQ(api_.Post(kUnlock, Json{{"key", "never:seen"}}, token).code(), 0);
  EXPECT_EQ(api_.Post(kUnlock, Json::object(), token).code(), 10001);
}

TEST_F(PlatformApiTest, LockedPlatformLoginRefusesTheRightPasswordUntilUnlocked) {
  const std::string token = Token();
  // The console token was taken before these failures. The lock stops new sign-ins and leaves that
  // token usable, which is what allows the unlock below.
  for (int i = 0; i < 5; ++i) PlatformLogin(kSeedName, "wrong-pass");
  auto r = PlatformLogin(kSeedName, kSeedPassword);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), 30005);
  // The message tells the waiting time in minutes.
  EXPECT_NE(r.message().find("分"), std::string::npos);
  ASSERT_EQ(api_.Post(kUnlock, Json{{"key", "platform:ruvo"}}, token).code(), 0);
  EXPECT_EQ(PlatformLogin(kSeedName, kSeedPassword).code(), 0);
}

// Both sign-ins: a dozen sign-ins of one user with the right password at once all succeed (none is
// refused as locked), and five wrong passwords afterwards lock the key, listed with its five failures.
TEST_F(PlatformApiTest, SimultaneousRightPasswordsSignInAndWrongOnesStillLock) {
  // Taken before the crowd starts, so listing and unlocking do not need another sign-in under the
  // key being locked.
  const std::string token = Token();
  const std::string code = CreateTenant(token, "Crowd")["tenant_code"];
  // One of the two sign-ins, with a body that lacks the password.
  struct SignIn {
    const char* name;
    const char* path;
    Json body;
    // Compared as the ending of the listed key: the tenant's key starts with an id not known here,
    // the platform's is given whole.
    std::string key;
  };
  const SignIn sign_ins[] = {
      {"tenant", "/api/v1/auth/login", Json{{"username", "boss"}, {"tenant_code", code}}, ":boss"},
      {"platform", kLogin, Json{{"username", kSeedName}}, "platform:ruvo"},
  };
  // Matched to sign_ins by position: index 0 is the tenant's, index 1 the platform's.
  const std::string passwords[] = {"secret1", kSeedPassword};
  for (size_t n = 0; n < std::size(sign_ins); ++n) {
    const SignIn& s = sign_ins[n];
    SCOPED_TRACE(s.name);
    // Returns the code of the answer, or -1 when no answer came or it was not a JSON object. -1
    // matches none of the expected codes, so a lost connection fails the test.
    auto send = [&](const std::string& password) {
      Json body = s.body;
      body["password"] = password;
      httplib::Client client("127.0.0.1", api_.port());  // a connection of its own
      // Password hashing is slow by design, and a dozen checks at once may wait for one another on
      // a busy machine.
      client.set_read_timeout(std::chrono::minutes(5));
      auto r = client.Post(s.path, body.dump(), "application/json");
      if (!r) return -1;
      const Json answer = Json::parse(r->body, nullptr, false);
      return answer.is_object() ? answer.value("code", -1) : -1;
    };
    // Sized before the threads start: each thread writes its own element, so no lock is needed as
    // long as the vector does not grow.
    std::vector<int> codes(12, -1);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop moves on while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    for (size_t i = 0; i < codes.size(); ++i) threads.emplace_back([&, i] { codes[i] = send(passwords[n]); });
    for (auto& t : threads) t.join();
    // Each is signed in, or told at once to come back (the checks under way leave no room); never
    // locked out, and the ones told to come back sign in when they do.
    for (size_t i = 0; i < codes.size(); ++i) {
      EXPECT_TRUE(codes[i] == 0 || codes[i] == 10006) << i << ": " << codes[i];
      if (codes[i] == 10006) {
        // The crowd has been joined by now, so this attempt competes with no other.
        EXPECT_EQ(send(passwords[n]), 0) << i;
      }
    }
    // Otherwise twelve answers of "come back later" would pass as well.
    EXPECT_GE(std::count(codes.begin(), codes.end(), 0), 1);

    // All five must answer 30004. Had a sign-in of the crowd been left counted as a failure, the
    // lock would come early and one of these would read 30005.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send("wrong-pass"), 30004) << i;
    EXPECT_EQ(send(passwords[n]), 30005);
    auto list = api_.Get(kLocked, token);
    ASSERT_EQ(list.code(), 0) << list.body.dump();
    ASSERT_TRUE(list.data().is_array()) << list.body.dump();
    // Just this key: the first round unlocks its own before the second begins.
    ASSERT_EQ(list.data().size(), 1u) << list.body.dump();
    EXPECT_TRUE(list.data()[0]["username"].get<std::string>().ends_with(s.key)) << list.body.dump();
    EXPECT_EQ(list.data()[0]["failures"], 5);
    // Unlocks with the key exactly as listed, and clears the way for the next round.
    ASSERT_EQ(api_.Post(kUnlock, Json{{"key", list.data()[0]["username"]}}, token).code(), 0);
    EXPECT_EQ(send(passwords[n]), 0);
  }
}

// A store that cannot answer says nothing about the password: both sign-ins answer a server error, count
// nothing towards the lock-out, and the right password signs in as soon as the store is back.
TEST_F(PlatformApiTest, SignInWhileTheStoreIsAwayIsAServerErrorThatCountsNothing) {
  const std::string code = CreateTenant(Token(), "Away")["tenant_code"];
  auto away = [&](bool gone) {
    for (const char* table : {"platform_admin", "sys_tenant"}) {
      // away(true) renames platform_admin to platform_admin_away, and away(false) goes the
      // opposite way; the same holds for sys_tenant.
      const std::string from = gone ? table : std::string(table) + "_away";
      const std::string to = gone ? std::string(table) + "_away" : table;
      ASSERT_TRUE(api_.db().Exec("ALTER TABLE " + from + " RENAME TO " + to).ok()) << from;
    }
  };
  away(true);
  // One attempt more than the limit: if errors were counted as failures, the last round would be
  // refused as locked and not answer 500.
  for (int i = 0; i < service::auth::LoginRateLimiter::kMaxFailures + 1; ++i) {
    auto platform = PlatformLogin(kSeedName, kSeedPassword);
    EXPECT_EQ(platform.status, 500) << platform.body.dump();
    EXPECT_EQ(platform.code(), 10005) << platform.body.dump();
    auto tenant = TenantLogin(code, "boss", "secret1");
    EXPECT_EQ(tenant.status, 500) << tenant.body.dump();
    EXPECT_EQ(tenant.code(), 10005) << tenant.body.dump();
  }
  // The tables must be back before the sign-ins below can succeed.
  away(false);
  // The limiter is asked directly, so the result does not depend on a console request.
  auto locked = limiter_->GetLockedUsers();
  ASSERT_TRUE(locked.ok()) << locked.error().Text();
  EXPECT_TRUE(locked->empty());
  EXPECT_EQ(PlatformLogin(kSeedName, kSeedPassword).code(), 0);
  EXPECT_EQ(TenantLogin(code, "boss", "secret1").code(), 0);
}

TEST_F(PlatformApiTest, AdministratorsAndTheLastEnabledOne) {
  const std::string root = Token();
  auto me = api_.Get(kMe, root);
  // Needed to aim the status change at the caller itself.
  const std::string root_id = me.data()["id"];

  auto created =
      api_.Post(kAdmins, Json{{"username", "second"}, {"password", "second-pw"}, {"mobile", "139"}}, root);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  const std::string second_id = created.data()["id"];
  // The name is taken, whatever the password; the list at the end confirms that no second row was
  // made.
  EXPECT_EQ(api_.Post(kAdmins, Json{{"username", "second"}, {"password", "another"}}, root).message(),
            "用户名已存在");
  auto weak = api_.Post(kAdmins, Json{{"username", "third"}, {"password", "12345"}}, root);
  // A password of five characters gets its own code, 30007, and status 500, unlike the 10001 for
  // one that is too long.
  EXPECT_EQ(weak.code(), 30007);
  EXPECT_EQ(weak.status, 500);

  // The token of the second administrator is taken while it is enabled, for use after it has been
  // disabled.
  const std::string second = Token("second", "second-pw");
  auto status = [&](const std::string& id, const Json& body, const std::string& token) {
    return api_.Put(std::string(kAdmins) + "/" + id + "/status", body, token);
  };
  EXPECT_EQ(status(root_id, Json{{"status", 0}}, root).message(), "不能禁用自己");
  // The console accepts 0 and 1 for an administrator; 2 is a status that tenants have.
  EXPECT_EQ(status(second_id, Json{{"status", 2}}, root).message(), "状态非法");
  // Two enabled: one may go. The other is then the last, and the disabled one's still valid token
  // cannot take it away.
  ASSERT_EQ(status(second_id, Json::object(), root).code(), 0);
  // The empty body just before counted as status 0 and disabled "second". Disabling root would now
  // leave no enabled administrator, and the caller is not root, so it is the last-one rule that
  // answers and not the one against disabling oneself.
  auto last = status(root_id, Json{{"status", 0}}, second);
  EXPECT_EQ(last.code(), 10001);
  EXPECT_EQ(last.message(), "至少需要保留一个启用的平台管理员");
  // The password is right; 30006 marks a disabled account, where a wrong password gives 30004.
  EXPECT_EQ(PlatformLogin("second", "second-pw").code(), 30006);
  ASSERT_EQ(status(second_id, Json{{"status", 1}}, root).code(), 0);

  // Profile: empty values clear. Password reset: the new one only.
  ASSERT_EQ(api_.Put(std::string(kAdmins) + "/" + second_id, Json{{"real_name", "Two"}}, root).code(), 0);
  ASSERT_EQ(
      api_.Put(std::string(kAdmins) + "/" + second_id + "/password", Json{{"new_password", "renewed"}}, root)
          .code(),
      0);
  // The old password fails and the new one works, so the reset replaced it.
  EXPECT_EQ(PlatformLogin("second", "second-pw").code(), 30004);
  auto second_login = PlatformLogin("second", "renewed");
  ASSERT_EQ(second_login.code(), 0);
  EXPECT_EQ(second_login.data()["admin"]["real_name"], "Two");
  // "139" was stored at creation. The edit sent just real_name, and the missing mobile was cleared
  // with it, unlike a tenant edit, which keeps what is not given.
  EXPECT_TRUE(second_login.data()["admin"]["mobile"].is_null());
  EXPECT_EQ(api_.Put(std::string(kAdmins) + "/999/password", Json{{"new_password", "renewed"}}, root).code(),
            10004);

  auto list = api_.Get(std::string(kAdmins) + "?page_size=500", root);
  ASSERT_EQ(list.code(), 0);
  EXPECT_EQ(list.data()["page_size"], 500);
  // Root and "second"; the refused "third" left no row.
  EXPECT_EQ(list.data()["total"], 2);

  // Own password: the old one is checked first.
  EXPECT_EQ(
      api_.Put("/api/v1/platform/auth/password", Json{{"old_password", "x"}, {"new_password", "12345"}}, root)
          .code(),
      10001);
  // Six characters are long enough, so this request gets as far as the comparison with the old
  // password.
  EXPECT_EQ(api_.Put("/api/v1/platform/auth/password",
                     Json{{"old_password", "x"}, {"new_password", "123456"}}, root)
                .message(),
            "原密码不正确");
  ASSERT_EQ(api_.Put("/api/v1/platform/auth/password",
                     Json{{"old_password", kSeedPassword}, {"new_password", "changed-pw"}}, root)
                .code(),
            0);
  EXPECT_EQ(PlatformLogin(kSeedName, "changed-pw").code(), 0);

  // Every administrator change is audited, without the passwords.
  auto audit = api_.Get("/api/v1/platform/audit-logs?tenant_id=abc&page_size=100", root);
  // A tenant_id that is not a number does not make the request fail.
  ASSERT_EQ(audit.code(), 0);
  int admin_rows = 0;
  for (const auto& row : audit.data()["items"]) {
    if (row.value("target_type", "") == "platform_admin") ++admin_rows;
    // "renewed" is the password set by the reset above, searched for in rows of every kind.
    EXPECT_EQ(row.value("detail", "").find("renewed"), std::string::npos);
  }
  // The six changes that succeeded: creation, disabling, enabling, profile, password reset and
  // root's own password. It is a lower bound, so further rows do no harm.
  EXPECT_GE(admin_rows, 6);
}

// The demo tenant as the console's settings page drives it: chosen, read back from the public
// information, and reset to the sample data.
TEST_F(PlatformApiTest, DemoTenantIsChosenReadBackAndReset) {
  const norla::testing::TempDir key_dir("norla-trial");
  // Built here and not in the fixture, as no other test of this class needs the trial service.
  auto services = handler::BuildOpenAPIServices(api_.repos(), key_dir.File("secret.key"), false);
  auto pub = api_.router().Group("/api/v1");
  auto pgroup = api_.router().Group("/api/v1/platform", PlatformRouteChain(platform_, std::make_shared<service::admin::AuditTrail>(api_.repos().audit_log)));
  // The information route goes into the group without a chain, so it answers without a token,
  // while choosing and resetting need a console token.
  handler::RegisterTrialRoutes(pub, pgroup, services, "demo", "vusk482");
  const std::string token = Token();
  const std::string id = CreateTenant(token, "试用店")["id"];

  // The whole object is compared, so a field such as the tenant id showing up while the trial is
  // off would fail the test.
  EXPECT_EQ(api_.Get("/api/v1/trial/info", "").data(), (Json{{"enabled", false}}));
  // Refusals of the console's own input answer with the status their code names.
  auto none = api_.Post("/api/v1/platform/trial/reset", Json::object(), token);
  EXPECT_EQ(none.status, 400) << none.body.dump();
  // These refusals carry the HTTP status itself as their code, unlike the five-digit codes
  // elsewhere.
  EXPECT_EQ(none.code(), 400) << none.body.dump();
  EXPECT_EQ(none.message(), "试用账套未配置, 请先设置 trial.tenant_id");

  auto set = api_.Put("/api/v1/platform/trial/tenant", Json{{"tenant_id", id}}, token);
  ASSERT_EQ(set.code(), 0) << set.body.dump();
  EXPECT_EQ(set.data()["tenant_id"], id);
  // Asked without a token once more: what the console has just set is visible to the public at
  // once.
  auto info = api_.Get("/api/v1/trial/info", "");
  EXPECT_EQ(info.data()["enabled"], true);
  EXPECT_EQ(info.data()["tenant_id"], id);
  EXPECT_EQ(info.data()["username"], "demo");

  auto reset = api_.Post("/api/v1/platform/trial/reset", Json::object(), token);
  ASSERT_EQ(reset.code(), 0) << reset.body.dump();
  EXPECT_EQ(reset.data()["ok"], true);
  // The tenant was created without products, so the five are proof that the sample data was
  // written into this tenant.
  EXPECT_EQ(api_.Get(std::string(kTenants) + "/" + id, token).data()["product_count"], 5);

  // The id must come as a string. "0" and "x" are strings but name no tenant and give 400; a
  // missing id and the number 7 already fail as bad input with 10001.
  struct Case {
    Json body;
    int code;
  } refused[] = {{Json{{"tenant_id", "0"}}, 400}, {Json{{"tenant_id", "x"}}, 400}, {Json::object(), 10001},
                 {Json{{"tenant_id", 7}}, 10001}};
  for (const auto& c : refused) {
    auto r = api_.Put("/api/v1/platform/trial/tenant", c.body, token);
    EXPECT_EQ(r.code(), c.code) << c.body.dump();
    // Whichever of the two codes is used, the HTTP status is 400.
    EXPECT_EQ(r.status, 400) << c.body.dump();
  }
}

}  // namespace
}  // namespace norla::http
