#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/password.h"
#include "db/db.h"
#include "db/migrate.h"
#include "http/handler/identity_routes.h"
#include "http/middleware/audit.h"
#include "http/middleware/recovery.h"
#include "http/middleware/tenant_chain.h"
#include "http/router.h"
#include "http/server.h"
#include "model/identity.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/lockout.h"
#include "service/auth/service.h"
#include "support/temp_db.h"

namespace norla::http {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The identity routes behind the real tenant chain, over a migrated database whose administrator has
// the default password, served on a loopback port.
class IdentityApiTest : public ::testing::Test {
 protected:
  // The serving threads of an eight-core machine, whatever this one has.
  static constexpr size_t kWorkers = 32;

  void SetUp() override { Start("standalone"); }

  // `places`: the password checks' places, when not those of a program serving with kWorkers threads.
  void Start(const std::string& mode, std::optional<service::auth::CheckPlaces::Limits> places = {}) {
    // The engine of the run (SQLite, or MySQL for the suites' MySQL run).
    tdb_ = std::make_unique<testing::TempDb>();
    db_ = tdb_->db();
    repos_ = *repo::NewRepos(db_->driver(), db_);

    core::Config cfg;
    cfg.app.mode = mode;
    cfg.jwt.secret = "api-test-secret";
    cfg.jwt.access_expire = 15min;
    cfg.jwt.refresh_expire = 168h;
    auth_ = service::auth::Service::New(cfg, repos_);
    // As a program serving with kWorkers threads has it (http::Setup), unless given.
    limiter_ = std::make_shared<service::auth::LoginRateLimiter>(
        repos_.db, core::SystemClock(), false,
        places.value_or(service::auth::LoginRateLimiter::PlacesFor(kWorkers)));

    router_ = std::make_unique<Router>();
    router_->Use(Recovery());
    router_->SetPermissionGate(PermissionGate(auth_));
    auto signin = router_->Group("/api/v1", handler::SignInRouteChain(mode));
    auto tenant = router_->Group("/api/v1", handler::TenantRouteChain(auth_, repos_, mode));
    handler::RegisterSignInRoutes(signin, auth_, limiter_);
    handler::RegisterIdentityRoutes(tenant, repos_, auth_, limiter_);
    ServerSettings serving;
    serving.threads = kWorkers;
    server_ = std::make_unique<Server>(*router_, serving);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    router_.reset();
    auth_.reset();
    repos_ = repo::Repos{};
    if (db_) db_->Close();
    db_.reset();
    tdb_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Reply {
    int status = 0;
    Json body;
    int code() const { return body.is_object() ? body.value("code", -1) : -1; }
    std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
    const Json& data() const { return body["data"]; }
  };

  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& auth_header = "") {
    httplib::Headers h;
    if (!auth_header.empty()) h.emplace("Authorization", auth_header);
    httplib::Result r = method == "GET"    ? client_->Get(path, h)
                        : method == "POST" ? client_->Post(path, h, body, "application/json")
                        : method == "PUT"  ? client_->Put(path, h, body, "application/json")
                                           : client_->Delete(path, h, body, "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& token,
             const Json& body = {}) {
    return Send(method, path, body.is_null() ? "" : body.dump(), "Bearer " + token);
  }

  std::string SignIn(const std::string& user, const std::string& password) {
    auto r = Send("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.code() == 0 ? r.data()["access_token"].get<std::string>() : "";
  }

  int64_t Count(const std::string& sql) { return db_->Get<int64_t>(sql).value_or(-1); }

  fs::path dir_;
  std::unique_ptr<testing::TempDb> tdb_;
  std::shared_ptr<db::Database> db_;
  repo::Repos repos_;
  std::shared_ptr<service::auth::Service> auth_;
  std::shared_ptr<service::auth::LoginRateLimiter> limiter_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

TEST_F(IdentityApiTest, SignInProfileAndPasswordChange) {
  auto bad = Send("POST", "/api/v1/auth/login", "not json");
  EXPECT_EQ(bad.code(), 10001);
  EXPECT_EQ(bad.status, 400);
  auto number_tenant =
      Send("POST", "/api/v1/auth/login", R"({"username":"admin","password":"admin123","tenant_id":1})");
  EXPECT_EQ(number_tenant.code(), 10001);  // identifiers travel as decimal texts

  std::string token = SignIn("admin", "admin123");
  ASSERT_FALSE(token.empty());
  auto profile = Call("GET", "/api/v1/auth/profile", token);
  ASSERT_EQ(profile.code(), 0) << profile.body.dump();
  EXPECT_EQ(profile.data()["user"]["username"], "admin");
  EXPECT_EQ(profile.data()["user"]["id"], "1");
  EXPECT_EQ(profile.data()["user"]["role_id"], "1");
  EXPECT_EQ(profile.data()["user"]["tenant_code"], "100001");
  EXPECT_TRUE(profile.data()["permissions"].is_array());

  auto short_pw =
      Call("PUT", "/api/v1/auth/password", token, {{"old_password", "admin123"}, {"new_password", "12345"}});
  EXPECT_EQ(short_pw.code(), 10001);
  EXPECT_EQ(short_pw.message(), "请求参数错误");
  auto changed = Call("PUT", "/api/v1/auth/password", token,
                      {{"old_password", "admin123"}, {"new_password", "n3w-pass"}});
  EXPECT_EQ(changed.code(), 0);
  EXPECT_EQ(changed.message(), "密码修改成功");
  EXPECT_FALSE(changed.body.contains("data"));
  EXPECT_FALSE(SignIn("admin", "n3w-pass").empty());

  auto reg = Send("POST", "/api/v1/auth/register",
                  Json{{"tenant_name", "x"},
                       {"username", "u"},
                       {"password", "secret1"},
                       {"phone", "13900000000"},
                       {"email", "a@b.cn"}}
                      .dump());
  EXPECT_EQ(reg.code(), 10003);
  EXPECT_EQ(reg.message(), "单机模式不支持注册");
}

TEST_F(IdentityApiTest, LockOutOverHttp) {
  for (int i = 0; i < 5; ++i) {
    auto r = Send("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong"})");
    EXPECT_EQ(r.code(), 30004);
    EXPECT_EQ(r.status, 401);
  }
  auto r = Send("POST", "/api/v1/auth/login", R"({"username":"admin","password":"admin123"})");
  EXPECT_EQ(r.code(), 30005);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.message().starts_with("账户已锁定，请 1")) << r.message();
}

// One answer of a flood: HTTP status, code and Retry-After.
struct FloodAnswer {
  int status = 0;
  int code = -1;
  std::string retry_after;
};

// `n` sign-ins with `body` sent at once, each on a connection of its own; `meanwhile` runs once they
// are all on their way.
std::vector<FloodAnswer> Flood(int port, int n, const std::string& body, const std::function<void()>& meanwhile) {
  std::vector<FloodAnswer> out(n);
  std::atomic<int> started{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < n; ++i) {
    crowd.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::minutes(5));
      ++started;
      auto r = client.Post("/api/v1/auth/login", body, "application/json");
      if (!r) return;
      out[i].status = r->status;
      out[i].code = Json::parse(r->body, nullptr, false).value("code", -1);
      out[i].retry_after = r->get_header_value("Retry-After");
    });
  }
  while (started.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  meanwhile();
  for (auto& t : crowd) t.join();
  return out;
}

// Floods and crowds of sign-ins: each keeps the machine's cores busy with its own clients, so they never
// run beside each other (tests/CMakeLists.txt gives them one lock), only beside other tests. What they
// assert holds however busy the machine is: counts and orders, never how fast.
class SignInLoadTest : public IdentityApiTest {};

// A flood of one user's sign-ins, wrong or right, leaves everyone else served: what the lock-out cannot
// check now is answered 10006 (HTTP 429, Retry-After) at once instead of waiting in a worker, no more
// wrong passwords are checked than the limit, and another user signs in meanwhile.
TEST_F(SignInLoadTest, FloodOfOneUsersSignInsLeavesOthersServed) {
  const std::string token = SignIn("admin", "admin123");
  ASSERT_EQ(Call("POST", "/api/v1/system/users", token, Json{{"username", "clerk"}, {"password", "clerk-pw-1"}})
                .code(),
            0);
  struct Case {
    const char* password;
    std::set<int> allowed;
  };
  const Case cases[] = {
      {"wrong", {30004, 30005, 10006}},  // 30005 once five were counted
      {"admin123", {0, 10006}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(limiter_->UnlockUser("1:admin").ok());
    int other = -1;
    int profile = -1;
    auto answers = Flood(port_, 200, Json{{"username", "admin"}, {"password", c.password}}.dump(), [&] {
      other = Send("POST", "/api/v1/auth/login", R"({"username":"clerk","password":"clerk-pw-1"})").code();
      profile = Call("GET", "/api/v1/auth/profile", token).code();
    });
    EXPECT_EQ(other, 0) << c.password << ": another user's sign-in during the flood";
    EXPECT_EQ(profile, 0) << c.password;
    std::map<int, int> by_code;
    for (const auto& a : answers) {
      ++by_code[a.code];
      EXPECT_TRUE(c.allowed.contains(a.code)) << c.password << ": " << a.code;
      if (a.code == 10006) {
        EXPECT_EQ(a.status, 429);
        EXPECT_EQ(a.retry_after, "1");
      }
    }
    EXPECT_LE(by_code[30004], 5) << "no more wrong passwords checked than the limit";
    if (c.allowed.contains(0)) {
      EXPECT_GE(by_code[0], 1);
    }
  }
}

// Checks left under way by a program that has ended hold the key back no longer: the user signs in at
// once, and 60 wrong passwords at once afterwards lock the key without holding anyone else back.
TEST_F(SignInLoadTest, ChecksLeftByAnEndedProgramHoldNothingBack) {
  const std::string token = SignIn("admin", "admin123");
  ASSERT_EQ(Call("POST", "/api/v1/system/users", token, Json{{"username", "clerk"}, {"password", "clerk-pw-1"}})
                .code(),
            0);
  ASSERT_TRUE(db_->Exec("INSERT INTO sys_login_check (login_key, holder, checking, checking_until) "
                        "VALUES ('1:admin', 'an-ended-program', 5, :until)",
                        {{"until", int64_t{1} << 62}})
                  .ok());
  EXPECT_EQ(Send("POST", "/api/v1/auth/login", R"({"username":"admin","password":"admin123"})").code(), 0);
  int other = -1;
  auto answers = Flood(port_, 60, R"({"username":"admin","password":"wrong"})", [&] {
    other = Send("POST", "/api/v1/auth/login", R"({"username":"clerk","password":"clerk-pw-1"})").code();
  });
  EXPECT_EQ(other, 0);
  std::map<int, int> by_code;
  for (const auto& a : answers) ++by_code[a.code];
  EXPECT_EQ(by_code[30004] + by_code[30005] + by_code[10006], 60);
  EXPECT_GE(by_code[30004], 1) << "the ended program's checks held none back";
  EXPECT_LE(by_code[30004], 5);
}

// A sign-in sent as the web client sends it: again after each Retry-After of a 10006, as often as told,
// until it has been told to wait a minute in all. Its last code and message, and the seconds it was told;
// `each_refusal`, when given, runs after each 10006 before it waits.
struct SignedIn {
  int code = -1;
  std::string message;
  int waited = 0;
  std::vector<int> told;
};
SignedIn SignInAsTheClientDoes(int port, const std::string& body,
                               const std::function<void()>& each_refusal = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::minutes(5));
  SignedIn out;
  for (;;) {
    auto r = client.Post("/api/v1/auth/login", body, "application/json");
    if (!r) return out;
    const Json answer = Json::parse(r->body, nullptr, false);
    out.code = answer.value("code", -1);
    out.message = answer.value("message", "");
    if (out.code != 10006) return out;
    if (each_refusal) each_refusal();
    const int wait = std::stoi(r->get_header_value("Retry-After"));
    if (out.waited + wait > 60) return out;
    out.told.push_back(wait);
    out.waited += wait;
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

std::string Told(const SignedIn& p) {
  std::string out = "(" + p.message + ") ";
  for (int t : p.told) out += std::to_string(t) + " ";
  return out;
}

// A crowd of right sign-ins sent at the same moment, as a shop's tills at opening time: many users, or
// the tills of one cashier account. Each, coming back when told as the page does, is in within the
// minute the page waits, however slow the machine's checks (how soon: bench/signin_flood.py, crowd40
// and tills8).
TEST_F(SignInLoadTest, ACrowdOfRightSignInsIsInWithinThePagesMinute) {
  const std::string token = SignIn("admin", "admin123");
  constexpr int kUsers = 40;
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/system/users", token,
                   Json{{"username", "till" + std::to_string(i)}, {"password", "till-pw-" + std::to_string(i)}})
                  .code(),
              0);
  }
  struct Case {
    const char* name;
    int sign_ins;
    bool one_user;
  };
  for (const Case& c : {Case{"40 different users", kUsers, false}, Case{"8 of one user", 8, true}}) {
    std::vector<SignedIn> got(c.sign_ins);
    std::latch ready(c.sign_ins);
    std::vector<std::thread> crowd;
    for (int i = 0; i < c.sign_ins; ++i) {
      const int user = c.one_user ? 0 : i;
      crowd.emplace_back([&, i, user] {
        const std::string body = Json{{"username", "till" + std::to_string(user)},
                                      {"password", "till-pw-" + std::to_string(user)}}
                                     .dump();
        ready.arrive_and_wait();
        got[i] = SignInAsTheClientDoes(port_, body);
      });
    }
    for (auto& t : crowd) t.join();
    for (int i = 0; i < c.sign_ins; ++i) {
      EXPECT_EQ(got[i].code, 0) << c.name << ": sign-in " << i << " told " << Told(got[i]);
    }
  }
}

// Sign-ins of names that no account holds check no password and take no place a real check needs:
// while 64 clients send them without pause, another user's 20 sign-ins are each in at once. Theirs are
// answered as wrong passwords are, and count as failures of their keys alike (some lock).
TEST_F(SignInLoadTest, NamesNobodyHoldsLeaveTheChecksToRealAccounts) {
  const std::string token = SignIn("admin", "admin123");
  ASSERT_EQ(Call("POST", "/api/v1/system/users", token, Json{{"username", "clerk"}, {"password", "clerk-pw-1"}})
                .code(),
            0);
  const std::string wrong =
      Send("POST", "/api/v1/auth/login", R"({"username":"clerk","password":"not-it"})").message();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> ghosts;
  std::set<std::string> messages;
  std::vector<std::thread> sprayers;
  for (int i = 0; i < 64; ++i) {
    sprayers.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(std::chrono::minutes(5));
      for (int k = 0; !stop.load(); ++k) {
        const std::string name = "ghost-" + std::to_string(i) + "-" + std::to_string(k % 3);
        auto r = client.Post("/api/v1/auth/login", Json{{"username", name}, {"password", "guess"}}.dump(),
                             "application/json");
        if (!r) continue;
        Json body = Json::parse(r->body, nullptr, false);
        std::lock_guard lock(mu);
        ++ghosts[body.value("code", -1)];
        if (body.value("code", -1) == 30004) messages.insert(body.value("message", ""));
      }
    });
  }
  std::vector<int> codes;
  for (int i = 0; i < 20; ++i) {
    codes.push_back(Send("POST", "/api/v1/auth/login", R"({"username":"clerk","password":"clerk-pw-1"})").code());
  }
  stop = true;
  for (auto& t : sprayers) t.join();
  EXPECT_EQ(codes, std::vector<int>(20, 0));
  EXPECT_GT(ghosts[30004], 0);
  EXPECT_GT(ghosts[30005], 0) << "failures of names nobody holds lock their keys";
  EXPECT_EQ(ghosts[30004] + ghosts[30005], [&] {
    int all = 0;
    for (const auto& [code, n] : ghosts) all += n;
    return all;
  }()) << "every one answered as a wrong password, or its key locked";
  EXPECT_EQ(messages, std::set<std::string>{wrong});
}

// Clients that sign in again and again with right passwords, never waiting for a Retry-After, until
// stopped: `clients` of them for each body.
class Loopers {
 public:
  Loopers(int port, const std::vector<std::string>& bodies, int clients) {
    for (const std::string& body : bodies) {
      for (int i = 0; i < clients; ++i) {
        threads_.emplace_back([this, port, body] {
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(std::chrono::minutes(5));
          while (!stop_.load()) {
            auto r = client.Post("/api/v1/auth/login", body, "application/json");
            if (r) ++answered_;
          }
        });
      }
    }
    // Under way before anyone else asks.
    while (answered_.load() < static_cast<int>(bodies.size())) std::this_thread::sleep_for(1ms);
  }
  ~Loopers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

// While 24 users sign in over and over without waiting (two clients each), a user signing in through
// the page, coming back when told, is in within the minute the page waits: its return is kept for it,
// ahead of those that ask anew, however often they ask.
TEST_F(SignInLoadTest, APageThatComesBackWhenToldIsInWhileOthersLoop) {
  const std::string token = SignIn("admin", "admin123");
  std::vector<std::string> bodies;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "loop" + std::to_string(i);
    ASSERT_EQ(
        Call("POST", "/api/v1/system/users", token, Json{{"username", name}, {"password", name + "-pw"}}).code(),
        0);
    bodies.push_back(Json{{"username", name}, {"password", name + "-pw"}}.dump());
  }
  const std::string page = bodies.back();
  bodies.pop_back();
  Loopers loopers(port_, bodies, 2);
  const SignedIn got = SignInAsTheClientDoes(port_, page);
  EXPECT_EQ(got.code, 0) << "told " << Told(got) << "while the loopers were answered " << loopers.answered()
                         << " times";
  EXPECT_LE(got.waited, 60);
}

// Waits until the keys of `tenant` hold `n` returns at least.
void UntilBooked(const service::auth::CheckPlaces& places, std::string_view tenant, size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (places.BookedBy(tenant) < n && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(places.BookedBy(tenant), n);
}

// While one tenant's users sign in over and over without waiting, another tenant's owner signing in as
// the page does is in within the minute the page waits, and each time it is told to come back it waits
// behind no more of that tenant's returns than the tenant's part, however many of its users loop: here
// more than the part of a line of two places and two waiting holds. Beside one user's 36 clients,
// another user of the same tenant waits behind that user's one return at most. Counted, not timed: the
// seconds those returns take depend on how fast the machine checks (bench/signin_flood.py, loop18x2b
// and loop1x36).
TEST_F(SignInLoadTest, OneTenantsLoopingUsersKeepAnotherTenantBehindItsPartAtMost) {
  const std::string hash = core::HashPassword("same-pw-1").value();
  struct Case {
    const char* name;
    int looping_users;
    int clients;
    int64_t tenant;  // of the one signing in
    const char* user;
  };
  const Case cases[] = {
      {"another tenant's owner beside one tenant's 18 users", 18, 2, 3, "owner"},
      {"another user of the tenant beside one user's 36 clients", 1, 36, 2, "manager"},
  };
  for (const Case& c : cases) {
    TearDown();
    Start("saas", service::auth::CheckPlaces::Limits{
                      .places = 2, .per_key = 1, .decoys = 1, .waiting = 2, .first_estimate = 0ms});
    int64_t next_id = 5000;
    auto user = [&](int64_t tenant, const std::string& name) {
      model::User u;
      u.id = ++next_id;
      u.tenant_id = tenant;
      u.username = name;
      u.password = hash;
      u.status = 1;
      EXPECT_TRUE(repos_.user->Create(u).ok());
      return Json{
          {"username", name}, {"password", "same-pw-1"}, {"tenant_code", std::to_string(800000 + tenant)}}
          .dump();
    };
    for (int64_t id : {2, 3}) {
      model::Tenant t;
      t.id = id;
      t.tenant_name = "tenant " + std::to_string(id);
      t.tenant_code = std::to_string(800000 + id);
      t.status = model::kTenantActive;
      ASSERT_TRUE(repos_.tenant->Create(t).ok());
    }
    std::vector<std::string> looping;
    for (int i = 0; i < c.looping_users; ++i) looping.push_back(user(2, "clerk" + std::to_string(i)));
    const std::string signing_in = user(c.tenant, c.user);
    const std::string key = std::to_string(c.tenant) + ":" + c.user;

    const service::auth::CheckPlaces& places = limiter_->places();
    const size_t most_ahead = std::min<size_t>(c.looping_users, places.LargestPart());
    Loopers loopers(port_, looping, c.clients);
    // The looping keys hold more returns than may count for the one signing in, or one each.
    UntilBooked(places, "2", std::min<size_t>(c.looping_users, most_ahead + 1));
    size_t ahead = 0;
    const SignedIn got =
        SignInAsTheClientDoes(port_, signing_in, [&] { ahead = std::max(ahead, places.ReturnsAhead(key)); });
    EXPECT_EQ(got.code, 0) << c.name << ": told " << Told(got);
    EXPECT_LE(ahead, most_ahead) << c.name << ": told " << Told(got) << "while tenant 2's keys held "
                                 << places.BookedBy("2") << " returns";
  }
}

TEST_F(IdentityApiTest, TokenCheckOfTheTenantRoutes) {
  std::string token = SignIn("admin", "admin123");
  auto login = Send("POST", "/api/v1/auth/login", R"({"username":"admin","password":"admin123"})");
  std::string refresh = login.data()["refresh_token"];

  struct Case {
    std::string name;
    std::string path;
    std::string header;
    int want_code;
  };
  const Case cases[] = {
      {"no token", "/api/v1/auth/profile", "", 10002},
      {"bearer token", "/api/v1/auth/profile", "Bearer " + token, 0},
      {"query token", "/api/v1/auth/profile?token=" + token, "", 0},
      {"the bare word falls back to the query", "/api/v1/auth/profile?token=" + token, "Bearer", 0},
      {"lower-case bearer falls back to the query", "/api/v1/auth/profile?token=" + token, "bearer " + token,
       0},
      {"lower-case bearer without a query token", "/api/v1/auth/profile", "bearer " + token, 10002},
      {"refresh token", "/api/v1/auth/profile", "Bearer " + refresh, 30002},
      {"garbage", "/api/v1/auth/profile", "Bearer abc.def.ghi", 30001},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", c.path, "", c.header);
    EXPECT_EQ(r.code(), c.want_code) << c.name << ": " << r.body.dump();
  }

  // The refresh endpoint hands out a working pair.
  auto refreshed = Send("POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(refreshed.code(), 0);
  EXPECT_EQ(refreshed.data()["expires_in"], 900);
  EXPECT_EQ(Call("GET", "/api/v1/auth/profile", refreshed.data()["access_token"]).code(), 0);
}

TEST_F(IdentityApiTest, StandaloneWorksOnTenantOne) {
  // A token of tenant 7 acts on tenant 1 in standalone mode.
  model::User u;
  u.id = 900;
  u.tenant_id = 7;
  u.username = "seven";
  u.password = "x";
  ASSERT_TRUE(repos_.user->Create(u).ok());  // a token's user must exist for its token to work
  auto token = *auth_->GenerateTokenPair(u);
  auto r = Call("POST", "/api/v1/system/roles", token.access_token, {{"role_name", "r"}, {"role_code", "r"}});
  EXPECT_EQ(r.code(), 30003);  // user 900 holds nothing
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sys_audit_log WHERE tenant_id = 1 AND user_id = 900 AND action = 'CREATE'"),
      1);
}

TEST_F(IdentityApiTest, UsersRolesAndPermissions) {
  std::string admin = SignIn("admin", "admin123");
  auto created = Call("POST", "/api/v1/system/users", admin,
                      {{"username", "clerk"}, {"password", "clerk-pw"}, {"real_name", "Clerk"}});
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  EXPECT_FALSE(created.data().contains("password"));
  std::string clerk_id = created.data()["id"];
  std::string clerk = SignIn("clerk", "clerk-pw");

  // No role yet: the gate refuses, and the refused write is audited with the body's secret masked.
  EXPECT_EQ(Call("GET", "/api/v1/system/users", clerk).code(), 30003);
  auto refused = Call("POST", "/api/v1/system/users", clerk, {{"username", "x"}, {"password", "topsecret"}});
  EXPECT_EQ(refused.code(), 30003);
  EXPECT_EQ(refused.status, 403);
  auto detail = db_->Get<std::string>("SELECT detail FROM sys_audit_log WHERE user_id = " + clerk_id);
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(*detail, R"({"password":"***","username":"x"})");

  // A role carrying SystemUserView, given to the clerk: the gate opens at once.
  auto role = Call("POST", "/api/v1/system/roles", admin, {{"role_name", "Viewer"}, {"role_code", "viewer"}});
  ASSERT_EQ(role.code(), 0);
  EXPECT_EQ(role.data()["data_scope"], "SELF");
  std::string role_id = role.data()["id"];
  auto platform_only =
      Call("PUT", "/api/v1/system/roles/" + role_id + "/permissions", admin, {{"perm_ids", {"1", "48"}}});
  EXPECT_EQ(platform_only.code(), 10003);
  EXPECT_EQ(platform_only.message(), "权限 TenantAdmin 为平台级，租户角色不可分配");
  EXPECT_EQ(
      Call("PUT", "/api/v1/system/roles/" + role_id + "/permissions", admin, {{"perm_ids", {"x"}}}).code(),
      10001);
  EXPECT_EQ(
      Call("PUT", "/api/v1/system/roles/" + role_id + "/permissions", admin, {{"perm_ids", {"1"}}}).code(),
      0);
  EXPECT_EQ(
      Call("PUT", "/api/v1/system/users/" + clerk_id + "/roles", admin, {{"role_ids", {role_id}}}).code(), 0);
  auto list = Call("GET", "/api/v1/system/users?page_size=500", clerk);
  ASSERT_EQ(list.code(), 0) << list.body.dump();
  EXPECT_EQ(list.data()["page_size"], 100);
  EXPECT_EQ(list.data()["total"], 3);  // admin, the desktop user and the clerk
  auto perms = Call("GET", "/api/v1/system/roles/" + role_id + "/permissions", admin);
  EXPECT_EQ(perms.data()["perm_ids"], Json({"1"}));

  // Roles in use or built in stay.
  EXPECT_EQ(Call("DELETE", "/api/v1/system/roles/" + role_id, admin).code(), 40202);
  EXPECT_EQ(Call("PUT", "/api/v1/system/roles/1", admin, {{"role_name", "x"}}).code(), 40203);
  EXPECT_EQ(Call("DELETE", "/api/v1/system/roles/1", admin).code(), 40203);
  EXPECT_EQ(Call("PUT", "/api/v1/system/roles/999", admin, {{"role_name", "x"}}).code(), 40201);
  EXPECT_EQ(
      Call("PUT", "/api/v1/system/users/" + clerk_id + "/roles", admin, {{"role_ids", Json::array()}}).code(),
      0);
  EXPECT_EQ(Call("GET", "/api/v1/system/users", clerk).code(), 30003);
  auto deleted = Call("DELETE", "/api/v1/system/roles/" + role_id, admin);
  EXPECT_EQ(deleted.code(), 0);
  EXPECT_EQ(deleted.message(), "删除成功");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = " + role_id), 0);

  auto catalogue = Call("GET", "/api/v1/system/permissions", admin);
  ASSERT_EQ(catalogue.code(), 0);
  EXPECT_EQ(catalogue.data().size(), 51u);  // the catalogue without TenantAdmin

  // Status alone disables the user and clears the profile texts.
  auto updated = Call("PUT", "/api/v1/system/users/" + clerk_id, admin, {{"status", 0}});
  ASSERT_EQ(updated.code(), 0);
  EXPECT_EQ(updated.data()["status"], 0);
  EXPECT_TRUE(updated.data()["real_name"].is_null());
  EXPECT_EQ(Call("PUT", "/api/v1/system/users/abc", admin, {{"status", 0}}).code(), 10001);

  auto audit = Call("GET", "/api/v1/system/audit-logs?keyword=CREATE", admin);
  ASSERT_EQ(audit.code(), 0);
  EXPECT_GE(audit.data()["total"].get<int>(), 3);
  const Json& first = audit.data()["items"][0];
  EXPECT_TRUE(first["id"].is_string());
  EXPECT_FALSE(first.contains("target_id"));
}

TEST(AuditHelpersTest, RouteInfo) {
  struct Case {
    std::string path, module, type, id;
  };
  const Case cases[] = {
      {"/api/v1", "", "", ""},
      {"/api/v1/pos", "pos", "pos", ""},
      {"/api/v1/pos/checkout", "pos", "checkout", ""},
      {"/api/v1/members/123", "members", "members", "123"},
      {"/api/v1/members/123/recharge", "members", "recharge", "123"},
      {"/api/v1/system/users/55", "system", "users", ""},
      {"/api/v1/documents/CR2026011300010001", "documents", "CR2026011300010001", ""},
  };
  for (const auto& c : cases) {
    auto info = ExtractRouteInfo(c.path);
    EXPECT_EQ(info.module, c.module) << c.path;
    EXPECT_EQ(info.target_type, c.type) << c.path;
    EXPECT_EQ(info.target_id, c.id) << c.path;
  }
  EXPECT_EQ(MethodToAction("POST"), "CREATE");
  EXPECT_EQ(MethodToAction("PATCH"), "");
}

TEST(AuditHelpersTest, Redaction) {
  const std::string long_json = R"({"password":"x","note":")" + std::string(5000, 'a') + "\"}";
  const std::string long_plain = R"({"note":")" + std::string(5000, 'a') + "\"}";
  struct Case {
    std::string name, body, want;
  };
  const Case cases[] = {
      {"nested and any case", R"({"username":"u","Password":"p","profile":{"token":12345}})",
       R"({"Password":"***","profile":{"token":"***"},"username":"u"})"},
      {"numbers as written", R"({"amount":1.10,"big":12345678901234567890})",
       R"({"amount":1.10,"big":12345678901234567890})"},
      {"arrays and escapes", R"([{"secret":null},"<a&b>"])", R"([{"secret":"***"},"\u003ca\u0026b\u003e"])"},
      {"trailing text ignored", R"({"a":1} trailing)", R"({"a":1})"},
      {"cut json with a keyword", long_json.substr(0, kAuditBodyLimit),
       "[redacted:invalid json containing sensitive keyword]"},
      {"cut json without one", long_plain.substr(0, kAuditBodyLimit), long_plain.substr(0, kAuditBodyLimit)},
      {"form with a token field", "token=abc&x=1", "[redacted:non-json body containing sensitive keyword]"},
      {"plain text", "hello", "hello"},
      {"blank", "  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSensitive(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace norla::http
