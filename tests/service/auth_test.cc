/*
 * Exercises sign-in, tokens, lock-out, registration, permissions and tenant status through the
 * authentication service, on a migrated database and a clock that moves only when a test advances
 * it. Tests either go through the service or change rows behind its back with repositories and
 * direct SQL, which shows what its caches hold and when they let go. Switching the mode builds a
 * new service over the same data. Several tests drop a table on purpose: a store that cannot be
 * read must give a server error, not a refusal. Error codes are compared as numbers because
 * callers see them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/password.h"
#include "db/db.h"
#include "db/migrate.h"
#include "repo/identity_repo.h"
#include "repo/partner_repo.h"
#include "repo/repos.h"
#include "service/auth/lockout.h"
#include "service/auth/service.h"
#include "service/auth/token.h"
#include "support/temp_db.h"

namespace norla::service::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kept as an array so that its size is known at compile time; the key length for a hand-made
// signature is that size less the terminating zero.
constexpr char kSecret[] = "test-signing-secret";

// A migrated database (the seeded administrator's password is the default "admin123"), the store set
// over it and the service on a hand-set clock.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine of the run (SQLite, or MySQL for the suites' MySQL run).
    tdb_ = std::make_unique<testing::TempDb>();
    db_ = tdb_->db();
    // The repositories share this database handle, so direct SQL in a test sees the same data as
    // the service.
    auto r = repo::NewRepos(db_->driver(), db_);
    ASSERT_TRUE(r.ok());
    repos_ = std::move(r).value();
    // Tests start in standalone mode; those that need several tenants switch to saas first.
    UseMode("standalone");
  }

  void TearDown() override {
    // Taken down from the user to the used: service, repositories, connection, and last the
    // temporary database. Closing the database earlier would leave a live service over a closed
    // store.
    svc_.reset();
    repos_ = repo::Repos{};
    // The handle may be empty, because the framework runs TearDown even after a fatal failure in
    // SetUp.
    if (db_) db_->Close();
    db_.reset();
    tdb_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the service, so anything it had cached is gone, while the rows and the clock carry
  // on. The lifetimes set here are where the 900 seconds (15 min) and 604800 seconds (168 h)
  // checked below come from.
  void UseMode(const std::string& mode) {
    core::Config cfg;
    cfg.app.mode = mode;
    cfg.jwt.secret = kSecret;
    cfg.jwt.access_expire = 15min;
    cfg.jwt.refresh_expire = 168h;
    svc_ = Service::New(cfg, repos_, clock_);
  }

  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Reads a single integer, whether a count or a column of one row. A failed query fails the test
  // and gives -1, which no expected value equals.
  int64_t Count(const std::string& sql) {
    auto r = db_->Get<int64_t>(sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : -1;
  }

  // In these tests status 0 is a tenant awaiting approval, 1 an active one, and others are
  // suspended.
  void AddTenant(int64_t id, const std::string& code, int status) {
    model::Tenant t;
    t.id = id;
    t.tenant_name = "tenant-" + std::to_string(id);
    t.tenant_code = code;
    t.status = status;
    ASSERT_TRUE(repos_.tenant->Create(t).ok());
  }
  void AddUser(int64_t id, int64_t tenant, const std::string& name, const std::string& password,
               core::NullString mobile = {}, int status = 1) {
    model::User u;
    u.id = id;
    u.tenant_id = tenant;
    u.username = name;
    // The user row holds a hash, as sign-in checks the given password against one. The caller
    // passes plain text.
    u.password = *core::HashPassword(password, 4);
    u.mobile = std::move(mobile);
    u.status = status;
    ASSERT_TRUE(repos_.user->Create(u).ok());
  }

  // The permission check's answer; a store failure fails the test.
  bool Holds(int64_t tenant, int64_t user, const std::string& code, std::optional<int64_t> version = {}) {
    auto r = svc_->HasPermission(tenant, user, code, version);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() && *r;
  }
  // The version the token check reads for a signed-in user.
  int64_t SessionVersion(int64_t tenant, int64_t user) {
    auto pair = svc_->GenerateTokenPair(*repos_.user->GetByID(tenant, user));
    auto claims = svc_->ParseAccessToken(pair->access_token);
    auto state = svc_->CheckSession(*claims);
    EXPECT_TRUE(state.ok()) << state.error().Text();
    return state.ok() ? state->perm_version : -1;
  }

  // Tenant 0 and an empty code both mean that the request names no tenant.
  static LoginRequest Req(std::string user, std::string password, int64_t tenant = 0, std::string code = "") {
    LoginRequest r;
    r.username = std::move(user);
    r.password = std::move(password);
    r.tenant_id = tenant;
    r.tenant_code = std::move(code);
    return r;
  }

  static RegisterRequest Reg(const std::string& suffix) {
    RegisterRequest r;
    r.tenant_name = "shop " + suffix;
    r.username = "owner";
    r.password = "secret123";
    r.real_name = "Owner " + suffix;
    // Pads the suffix to eight digits after 139: "7" gives 13900000007, eleven digits. The min
    // keeps the unsigned subtraction from wrapping when a suffix is longer than eight.
    r.phone = "139" + std::string(8 - std::min<size_t>(8, suffix.size()), '0') + suffix;
    r.email = "owner@example.com";
    return r;
  }

  fs::path dir_;
  std::unique_ptr<testing::TempDb> tdb_;
  std::shared_ptr<db::Database> db_;
  repo::Repos repos_;
  // Starts at the real time and then stands still until advanced, so expiry and lock times can be
  // checked to the second. The service and the limiters read this same clock.
  core::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<Service> svc_;
};

TEST_F(AuthTest, AdministratorSignsInRefreshesAndChangesPassword) {
  // The first argument is the tenant the request already belongs to, used in standalone mode; the
  // saas tests pass 0 and name the tenant in the request.
  auto login = svc_->Login(1, Req("admin", "admin123"));
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_FALSE(login->need_select_tenant);
  EXPECT_EQ(login->tokens.expires_in, 900);
  core::Json j = LoginResultJson(*login);
  // The fields for choosing a tenant are left out of the JSON altogether when no choice is needed,
  // not sent as false or empty.
  EXPECT_FALSE(j.contains("need_select_tenant"));
  EXPECT_FALSE(j.contains("tenants"));
  EXPECT_EQ(j["expires_in"], 900);

  auto access = svc_->ParseAccessToken(login->tokens.access_token);
  ASSERT_TRUE(access.ok()) << access.error().Text();
  EXPECT_EQ(access->user_id, 1);
  EXPECT_EQ(access->tenant_id, 1);
  EXPECT_EQ(access->username, "admin");
  EXPECT_EQ(access->exp - access->iat, 900);
  auto refresh_claims = svc_->ParseToken(login->tokens.refresh_token);
  ASSERT_TRUE(refresh_claims.ok());
  EXPECT_EQ(refresh_claims->sub, "refresh");
  EXPECT_EQ(refresh_claims->exp - refresh_claims->iat, 604800);
  EXPECT_TRUE(repos_.user->GetByID(1, 1)->last_login.valid);

  // iat and exp count whole seconds, so a later second gives the refreshed token a different text.
  clock_.Advance(60s);
  auto refreshed = svc_->RefreshToken(login->tokens.refresh_token);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Text();
  EXPECT_NE(refreshed->access_token, login->tokens.access_token);
  EXPECT_TRUE(svc_->ParseAccessToken(refreshed->access_token).ok());

  // From here the old password is refused like any wrong one, and the new one signs in.
  ASSERT_TRUE(svc_->ChangePassword(1, 1, "admin123", "n3w-pass").ok());
  auto old = svc_->Login(1, Req("admin", "admin123"));
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(old.error().Is(errcode::ErrLoginFailed));
  EXPECT_TRUE(svc_->Login(1, Req("admin", "n3w-pass")).ok());
}

TEST_F(AuthTest, ChangePasswordChecksInOrder) {
  struct Case {
    std::string name;
    int64_t tenant, user;
    std::string old_pw, new_pw;
    int want_code;
    std::string want_message;
  };
  // Each case fails at a different check. The Chinese password is two characters but six UTF-8
  // bytes; it passes the length check and so reaches the old-password error. User 1 exists only in
  // tenant 1, so tenant 2 gets "not found".
  const Case cases[] = {
      {"short new password before the old one is checked", 1, 1, "wrong", "12345", 10001,
       "新密码长度至少6位"},
      {"six bytes of two characters pass the length check", 1, 1, "wrong", "中文", 30004, "原密码错误"},
      {"user of another tenant", 2, 1, "admin123", "123456", 40101, "用户不存在"},
  };
  for (const auto& c : cases) {
    auto st = svc_->ChangePassword(c.tenant, c.user, c.old_pw, c.new_pw);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), c.want_code) << c.name;
    EXPECT_EQ(st.error().message(), c.want_message) << c.name;
  }
}

TEST_F(AuthTest, FiveWrongPasswordsLockTheLogin) {
  // No sweeper is started, so the lock state changes only through the calls below and the clock.
  LoginRateLimiter limiter(db_, clock_, /*start_sweeper=*/false);
  // All five failures, the fifth included, are answered as a wrong password. The lock shows from
  // the next attempt on.
  for (int i = 0; i < 5; ++i) {
    auto r = svc_->LoginGuarded(limiter, 1, Req("admin", "wrong"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 30004) << i;
  }
  // The password is right this time, yet the lock is answered first.
  auto locked = svc_->LoginGuarded(limiter, 1, Req("admin", "admin123"));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().code(), 30005);
  EXPECT_EQ(locked.error().message(), "账户已锁定，请 15 分 0 秒后再试");
  clock_.Advance(1s);
  locked = svc_->LoginGuarded(limiter, 1, Req("admin", "admin123"));
  EXPECT_EQ(locked.error().message(), "账户已锁定，请 14 分 59 秒后再试");

  auto listed = limiter.GetLockedUsers();
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  const auto& list = *listed;
  ASSERT_EQ(list.size(), 1u);
  // The lock-out key is the tenant id and the user name joined by a colon.
  EXPECT_EQ(list[0].username, "1:admin");
  EXPECT_EQ(list[0].failures, 5);
  // One of the 900 seconds has passed.
  EXPECT_EQ(list[0].remaining_sec, 899);

  // Only 899 seconds were left, so the lock has run out. The right password then signs in and
  // leaves no lock behind.
  clock_.Advance(15min);
  EXPECT_TRUE(svc_->LoginGuarded(limiter, 1, Req("admin", "admin123")).ok());
  // A lookup that fails counts as locked here, so a store error cannot pass for an unlocked key.
  EXPECT_FALSE(limiter.IsLocked("1:admin").value_or(true));
}

TEST_F(AuthTest, SuccessClearsTheCountAndOtherRefusalsDoNotCount) {
  LoginRateLimiter limiter(db_, clock_, false);
  // Four failures, a success and four more make eight wrong passwords. Had the success not cleared
  // the count, the fifth would have locked the key.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(svc_->LoginGuarded(limiter, 1, Req("admin", "wrong")).ok());
  EXPECT_TRUE(svc_->LoginGuarded(limiter, 1, Req("admin", "admin123")).ok());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(svc_->LoginGuarded(limiter, 1, Req("admin", "wrong")).ok());
  EXPECT_FALSE(limiter.IsLocked("1:admin").value_or(true));

  // A disabled user is answered 30006 whatever the password, and never locks.
  AddUser(50, 1, "clerk", "clerkpw", {}, /*status=*/0);
  // Seven attempts, two over the limit, with wrong passwords on even turns and right ones on odd
  // turns. The same answer each time gives no hint whether the password was right.
  for (int i = 0; i < 7; ++i) {
    auto r = svc_->LoginGuarded(limiter, 1, Req("clerk", i % 2 ? "clerkpw" : "wrong"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(errcode::ErrAccountDisabled)) << r.error().Text();
  }
  EXPECT_FALSE(limiter.IsLocked("1:clerk").value_or(true));
}

TEST_F(AuthTest, ParallelGuessesCannotExceedTheLimit) {
  LoginRateLimiter limiter(db_, clock_, false);
  // The counters are atomic because the threads raise them together. Answers with other codes,
  // such as 10006 for "come back", go into neither.
  std::atomic<int> checked{0};
  std::atomic<int> locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto r = svc_->LoginGuarded(limiter, 1, Req("admin", "wrong"));
      if (!r.ok() && r.error().code() == 30004) ++checked;
      if (!r.ok() && r.error().code() == 30005) ++locked;
    });
  }
  for (auto& t : threads) t.join();
  // The others found the key locked, or were told at once to come back while the checks under way
  // filled its places; sent again one by one, they find it locked once five were checked, never more.
  EXPECT_LE(checked.load(), 5);
  // A failed lookup counts as not locked, so the loop goes on trying, but twelve turns bound it.
  for (int i = 0; i < 12 && !limiter.IsLocked("1:admin").value_or(false); ++i) {
    auto r = svc_->LoginGuarded(limiter, 1, Req("admin", "wrong"));
    ASSERT_FALSE(r.ok());
    if (r.error().code() == 30004) ++checked;
  }
  // Parallel and later checks add up to exactly five: turned-away attempts used up none of the
  // limit, and no check slipped past it.
  EXPECT_EQ(checked.load(), 5);
  EXPECT_TRUE(limiter.IsLocked("1:admin").value_or(false));
}

// Sign-ins with the right password at once are never refused as locked, whatever failures came before;
// the lock-out still locks after five wrong passwords.
TEST_F(AuthTest, SimultaneousRightPasswordsAllSignIn) {
  // Starts once from a clean key and once with four failures, where a single further failure would
  // lock it.
  for (int failed_before : {0, 4}) {
    SCOPED_TRACE(failed_before);
    LoginRateLimiter limiter(db_, clock_, false);
    for (int i = 0; i < failed_before; ++i)
      EXPECT_EQ(svc_->LoginGuarded(limiter, 1, Req("admin", "wrong")).error().code(), 30004);
    // Sized before the threads start, so each writes its own slot without a lock and nothing moves
    // in memory. A slot left at -1 fails the check below.
    std::vector<int> codes(12, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < codes.size(); ++i) {
      // The index is captured by value, since the loop variable changes while the thread runs.
      threads.emplace_back([&, i] {
        auto r = svc_->LoginGuarded(limiter, 1, Req("admin", "admin123"));
        codes[i] = r.ok() ? 0 : r.error().code();
      });
    }
    for (auto& t : threads) t.join();
    // Each is signed in, or told at once to come back while the checks under way fill the key's
    // places; never locked out, and the ones told to come back sign in when they do.
    for (size_t i = 0; i < codes.size(); ++i) {
      EXPECT_TRUE(codes[i] == 0 || codes[i] == 10006) << i << ": " << codes[i];
      if (codes[i] == 10006) {
        EXPECT_TRUE(svc_->LoginGuarded(limiter, 1, Req("admin", "admin123")).ok()) << i;
      }
    }
    // At least one attempt must get through, or an answer of "come back" to all twelve would pass
    // the loop above.
    EXPECT_GE(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_FALSE(limiter.IsLocked("1:admin").value_or(true));

    // Five more wrong passwords are all still checked, so the successes cleared the earlier four.
    // With those four kept, the second would already meet a lock.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(svc_->LoginGuarded(limiter, 1, Req("admin", "wrong")).error().code(), 30004);
    auto locked = svc_->LoginGuarded(limiter, 1, Req("admin", "admin123"));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().code(), 30005);
    EXPECT_EQ(locked.error().message(), "账户已锁定，请 15 分 0 秒后再试");
    // The next round uses the same key on the same database, so the lock is lifted before it
    // starts.
    ASSERT_TRUE(limiter.UnlockUser("1:admin").ok());
  }
}

// Both tenants have a user named "admin", so a key without the tenant would let failures in one
// lock out the other.
TEST_F(AuthTest, SaasLockoutKeyCarriesTheNamedTenant) {
  UseMode("saas");
  AddTenant(20, "200020", 1);
  AddTenant(21, "200021", 1);
  AddUser(60, 20, "admin", "pw-twenty");
  AddUser(61, 21, "admin", "pw-twentyone");
  LoginRateLimiter limiter(db_, clock_, false);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(svc_->LoginGuarded(limiter, 0, Req("admin", "wrong", 20)).ok());
  EXPECT_EQ(svc_->LoginGuarded(limiter, 0, Req("admin", "pw-twenty", 20)).error().code(), 30005);
  // Another tenant's admin, by identifier or by code, is not locked out.
  EXPECT_TRUE(svc_->LoginGuarded(limiter, 0, Req("admin", "pw-twentyone", 21)).ok());
  EXPECT_TRUE(svc_->LoginGuarded(limiter, 0, Req("admin", "pw-twentyone", 0, "200021")).ok());
  // A tenant code is resolved to its id, so naming a tenant by code or by id shares one count. An
  // unknown code falls to tenant 0.
  EXPECT_EQ(svc_->LoginKey(0, Req("admin", "x", 0, "200020")), "20:admin");
  EXPECT_EQ(svc_->LoginKey(0, Req("admin", "x", 0, "nope")), "0:admin");
}

TEST_F(AuthTest, AccessCheckRefusesOtherKindsOfTokens) {
  auto login = svc_->Login(1, Req("admin", "admin123"));
  ASSERT_TRUE(login.ok());
  // Taken from the test clock, not the system's, so hand-made claims agree with the time the
  // service judges by.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  Claims platform;
  platform.user_id = 1;
  platform.tenant_id = 1;
  platform.username = "admin";
  platform.sub = "access";
  platform.iat = now;
  platform.exp = now + 900;
  // Adds an audience to otherwise ordinary access claims. Both platform tokens are signed with the
  // service's own secret, so they can be refused only for what they claim.
  core::Json pj = ClaimsJson(platform);
  pj["aud"] = "platform";
  std::string platform_access = *SignHS256(pj, kSecret);
  // Changed after the access token was signed, so the same JSON object yields the two kinds.
  pj["sub"] = "refresh";
  std::string platform_refresh = *SignHS256(pj, kSecret);

  struct Case {
    std::string name;
    std::string token;
    int want_code;
  };
  // A genuine token of the wrong kind gives 30002, while text that is no token gives 30001.
  const Case cases[] = {
      {"refresh token", login->tokens.refresh_token, 30002},
      {"platform token", platform_access, 30002},
      {"garbage", "not.a.token", 30001},
  };
  for (const auto& c : cases) {
    auto r = svc_->ParseAccessToken(c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.want_code) << c.name;
  }
  // And the refresh takes only a tenant user's refresh token.
  EXPECT_TRUE(svc_->RefreshToken(login->tokens.access_token).error().Is(errcode::ErrRefreshTokenInvalid));
  EXPECT_TRUE(svc_->RefreshToken(platform_refresh).error().Is(errcode::ErrRefreshTokenInvalid));
}

// Builds a compact token by hand (header and payload base64url) with a given signature part.
std::string B64(std::string_view s) {
  // The URL-safe alphabet, ending in - and _. No padding is added, as compact tokens carry none.
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : s) {
    // Bits gather at the low end and leave six at a time from the top. Bits already written may
    // stay above them or be shifted out, which does no harm because the mask keeps six.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(buf >> bits) & 63]);
    }
  }
  // One or two bytes left over are filled with zero bits. For "a" (01100001), 011000 gives Y, then
  // 01 becomes 010000 and gives Q: "YQ".
  if (bits > 0) out.push_back(k[(buf << (6 - bits)) & 63]);
  return out;
}

TEST_F(AuthTest, TokenVerificationAcceptsOnlyHmacAndLiveTokens) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  Claims c;
  c.user_id = 4611686018427387903;  // beyond a double's exact range
  c.tenant_id = 1;
  c.username = "admin";
  c.sub = "access";
  c.iat = now;
  c.exp = now + 900;
  const std::string good = *SignHS256(ClaimsJson(c), kSecret);
  // Cuts out the part between the first and last dot. In "h.p.s" the dots are at 1 and 3, so one
  // character is taken from position 2.
  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);

  Claims expired = c;
  // Expiry is exclusive: a token whose exp equals the current second has already expired.
  expired.exp = now;
  // These two are edited as JSON since one lacks a claim and the other carries an extra one.
  core::Json no_exp = ClaimsJson(c);
  no_exp.erase("exp");
  core::Json not_yet = ClaimsJson(c);
  not_yet["nbf"] = now + 60;

  struct Case {
    std::string name;
    std::string token;
    bool ok;
  };
  // The "none" and RS256 tokens reuse the good payload, so only the header and signature can be at
  // fault. The tampered one keeps a good signature that was made over another payload.
  const Case cases[] = {
      {"HS256", good, true},
      {"wrong secret", *SignHS256(ClaimsJson(c), "other-secret"), false},
      {"none", B64(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", false},
      {"RS256 header", B64(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + "." + B64("sig"), false},
      {"tampered payload",
       good.substr(0, good.find('.') + 1) + B64(R"({"user_id":2})") + good.substr(good.rfind('.')), false},
      {"expired", *SignHS256(ClaimsJson(expired), kSecret), false},
      {"no expiry", *SignHS256(no_exp, kSecret), false},
      {"not valid yet", *SignHS256(not_yet, kSecret), false},
      {"two segments", "abc.def", false},
  };
  for (const auto& tc : cases) {
    auto r = svc_->ParseToken(tc.token);
    // The error is read only when there is one, so an unexpected success is reported without
    // touching it.
    EXPECT_EQ(r.ok(), tc.ok) << tc.name << (r.ok() ? "" : ": " + r.error().Text());
  }
  auto parsed = svc_->ParseToken(good);
  ASSERT_TRUE(parsed.ok());
  // The id comes back digit for digit. A trip through a double, exact only up to 2^53, would have
  // rounded it.
  EXPECT_EQ(parsed->user_id, 4611686018427387903);
  auto rs = svc_->ParseToken(B64(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + "." + B64("sig"));
  EXPECT_NE(rs.error().Text().find("unexpected signing method: RS256"), std::string::npos);
  // Expiry has its own error, so a caller can tell an old token from a forged one.
  EXPECT_TRUE(
      svc_->ParseToken(*SignHS256(ClaimsJson(expired), kSecret)).error().Is(errcode::ErrTokenExpired));
}

// Verified tokens are remembered; every later use is still judged against the clock and the secret.
TEST_F(AuthTest, RememberedTokenIsJudgedAgainOnEveryUse) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  Claims c;
  c.user_id = 7;
  c.tenant_id = 1;
  c.username = "admin";
  c.sub = "access";
  c.iat = now;
  c.exp = now + 60;
  core::Json later = ClaimsJson(c);
  // Valid only between second 30 and second 60, so the same token is refused, then accepted, then
  // expired as the clock moves.
  later["nbf"] = now + 30;
  const std::string from_later = *SignHS256(later, kSecret);
  const std::string plain = *SignHS256(ClaimsJson(c), kSecret);

  // Each token is used twice, since the second use may be answered from what the first left
  // behind. It must give the same verdict.
  for (int use = 0; use < 2; ++use) {
    EXPECT_FALSE(svc_->ParseToken(from_later).ok()) << use;
    EXPECT_TRUE(svc_->ParseToken(plain).ok()) << use;
  }
  // One second past the start time: the earlier refusals were not remembered as final.
  clock_.Advance(31s);
  for (int use = 0; use < 2; ++use) EXPECT_TRUE(svc_->ParseToken(from_later).ok()) << use;

  // A token remembered under one secret is checked in full under another.
  VerifiedTokens remembered;
  EXPECT_TRUE(remembered.Verify(plain, kSecret, clock_.Now()).ok());
  EXPECT_FALSE(remembered.Verify(plain, "rotated-secret", clock_.Now()).ok());
  // The failed check under another secret does not spoil the token for the first one.
  EXPECT_EQ(remembered.Verify(plain, kSecret, clock_.Now())->user_id, 7);

  clock_.Advance(30s);  // at the expiry second: no longer valid
  for (const auto& token : {plain, from_later}) {
    for (int use = 0; use < 2; ++use) {
      auto r = svc_->ParseToken(token);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(errcode::ErrTokenExpired)) << r.error().Text();
    }
  }
}

TEST_F(AuthTest, HS512WithTheSameSecretIsAccepted) {
  // Made with the library directly: the service itself only signs HS256.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // The service offers no way to sign this, so header, payload and signature are put together here
  // by hand.
  std::string header = B64(R"({"alg":"HS512","typ":"JWT"})");
  std::string body = B64(R"({"user_id":1,"tenant_id":1,"username":"admin","sub":"access","exp":)" +
                         std::to_string(now + 60) + R"(,"iat":)" + std::to_string(now) + "}");
  // HMAC-SHA512 over header.body.
  std::string signing_input = header + "." + body;
  // SHA-512 yields 64 bytes.
  unsigned char mac[64];
  unsigned int len = 0;
  // The key length leaves out the terminating zero. With it, the signature would be made under a
  // different key than the one the service was given.
  HMAC(EVP_sha512(), kSecret, static_cast<int>(sizeof kSecret - 1),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  // Built with an explicit length, because the raw signature may contain zero bytes that would cut
  // a plain C string short.
  std::string token = signing_input + "." + B64(std::string(reinterpret_cast<char*>(mac), len));
  auto r = svc_->ParseToken(token);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->sub, "access");
}

TEST_F(AuthTest, StandaloneRefusesRegistration) {
  auto st = svc_->Register(Reg("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), 10003);
  EXPECT_EQ(st.error().message(), "单机模式不支持注册");
  // Only the seeded tenant is there, so the refusal came without a new row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_tenant"), 1);
}

TEST_F(AuthTest, RegistrationCreatesAUsableTenant) {
  UseMode("saas");
  RegisterRequest req = Reg("7");
  // A machine id makes the registration add a device row as well, which is checked further down.
  req.machine_id = "abc";
  // A registration that went through is still answered as an error: 10003 with a message about
  // approval. The rows, not the status, tell whether it worked.
  auto st = svc_->Register(req);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), 10003);
  EXPECT_NE(st.error().message().find("审核"), std::string::npos) << st.error().message();

  // The answer carries no id, so the new tenant is looked up by its name.
  auto tid = db_->Get<int64_t>("SELECT id FROM sys_tenant WHERE tenant_name = 'shop 7'");
  ASSERT_TRUE(tid.ok());
  auto t = repos_.tenant->GetByID(*tid);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->status, 0);
  EXPECT_EQ(t->tenant_code, "100002");  // tenant 1 holds 100001
  EXPECT_EQ(t->contact_mobile.str(), req.phone);
  EXPECT_EQ(t->billing_email.str(), "owner@example.com");
  const std::string tenant = std::to_string(*tid);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role WHERE is_system = 1 AND tenant_id = " + tenant), 4);
  // The new tenant's super_admin gets 51 permissions. The next query makes sure TenantAdmin is not
  // among any of its roles' permissions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission rp JOIN sys_role r ON r.id = rp.role_id "
                  "WHERE r.role_code = 'super_admin' AND r.tenant_id = " +
                  tenant),
            51);
  EXPECT_EQ(
      Count(
          "SELECT COUNT(*) FROM sys_role_permission rp JOIN sys_role r ON r.id = rp.role_id "
          "JOIN sys_permission p ON p.id = rp.perm_id WHERE p.perm_code = 'TenantAdmin' AND r.tenant_id = " +
          tenant),
      0);
  // Exactly one default warehouse belongs to the new tenant.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM md_warehouse WHERE warehouse_code = 'WH-DEFAULT' AND is_default = 1 AND "
            "tenant_id = " +
            tenant),
      1);
  // The order is part of the expectation, so the sort values must follow this sequence too.
  auto methods = db_->Select<std::string>(
      "SELECT method_code FROM md_payment_method WHERE tenant_id = " + tenant + " ORDER BY sort_order");
  ASSERT_TRUE(methods.ok());
  EXPECT_EQ(*methods, (std::vector<std::string>{"CASH", "WECHAT", "ALIPAY", "BANK"}));
  // 2315 is the 12-bit hash of "abc", and the device name is built from the tenant's name.
  EXPECT_EQ(
      Count("SELECT hash_12bit FROM sync_device WHERE device_id = 'abc' AND device_name = 'shop 7-主机' AND "
            "tenant_id = " +
            tenant),
      2315);

  // Pending: the owner is told to wait; once the platform activates the tenant the owner signs in with
  // the tenant code, and holds super_admin's permissions.
  auto pending = svc_->Login(0, Req("owner", "secret123", 0, t->tenant_code));
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), 10003);
  model::Tenant active = *t;
  active.status = 1;
  ASSERT_TRUE(repos_.tenant->Update(active).ok());
  // Tenant status is cached, so a change written straight to the repository has to be announced
  // before the next sign-in.
  svc_->InvalidateTenantStatusCache(*tid);
  auto login = svc_->Login(0, Req("owner", "secret123", 0, t->tenant_code));
  ASSERT_TRUE(login.ok()) << login.error().Text();
  auto claims = svc_->ParseAccessToken(login->tokens.access_token);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->tenant_id, *tid);
  // The pair shows both sides: an ordinary permission is held, the one left out of the links is
  // not.
  EXPECT_TRUE(Holds(*tid, claims->user_id, "GoodsManage"));
  EXPECT_FALSE(Holds(*tid, claims->user_id, "TenantAdmin"));
  auto profile = svc_->GetProfile(*tid, claims->user_id);
  ASSERT_TRUE(profile.ok());
  ASSERT_EQ(profile->roles.size(), 1u);
  EXPECT_EQ(profile->roles[0].role_code, "super_admin");
  ASSERT_TRUE(profile->tenant.has_value());
  // The mobile number alone finds the one tenant too.
  EXPECT_TRUE(svc_->Login(0, Req(req.phone, "secret123")).ok());
}

TEST_F(AuthTest, ParallelRegistrationsGetDistinctCodes) {
  UseMode("saas");
  std::vector<std::thread> threads;
  // Ten slots exist before any thread starts, and each thread writes only its own.
  std::vector<core::Status> results(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { results[i] = svc_->Register(Reg(std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (const auto& st : results) {
    // As with a single registration, 10003 means the tenant was created and waits for approval.
    // Any other code is a real failure, for instance a clash over a code.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), 10003) << st.error().Text();
  }
  auto codes = db_->Select<std::string>("SELECT tenant_code FROM sys_tenant WHERE id <> 1");
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 10u);
  // A set drops repeats, so ten entries mean ten different codes.
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 10u);
  // Ten new tenants and the seeded one each have the role.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role WHERE role_code = 'super_admin'"), 11);
}

TEST_F(AuthTest, FailedRegistrationLeavesNothingBehind) {
  UseMode("saas");
  Exec("DROP TABLE sys_role_permission");  // seeding the roles fails half-way
  auto st = svc_->Register(Reg("9"));
  ASSERT_FALSE(st.ok());
  // The text names the stage, which shows that the failure came while seeding roles and not at an
  // earlier check.
  EXPECT_NE(st.error().Text().find("seed roles"), std::string::npos) << st.error().Text();
  // One tenant and four roles are the seeded ones. What the registration wrote before it failed is
  // gone again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_tenant"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE username = 'owner'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role"), 4);
}

TEST_F(AuthTest, SignInByMobileNumberAndTenant) {
  UseMode("saas");
  // Two active tenants and a pending one. Ann and bob share both number and password across the
  // active two; cat, in the pending tenant, and dan share a number but not a password.
  AddTenant(20, "200020", 1);
  AddTenant(21, "200021", 1);
  AddTenant(22, "200022", 0);
  AddUser(60, 20, "ann", "shared-pw", "13811112222");
  AddUser(61, 21, "bob", "shared-pw", "13811112222");
  AddUser(62, 22, "cat", "shared-pw", "13833334444");
  AddUser(63, 21, "dan", "other-pw", "13833334444");

  // Number and password fit both ann and bob, so the answer lists the two tenants and hands out no
  // token yet.
  auto choice = svc_->Login(0, Req("13811112222", "shared-pw"));
  ASSERT_TRUE(choice.ok()) << choice.error().Text();
  EXPECT_TRUE(choice->need_select_tenant);
  ASSERT_EQ(choice->tenants.size(), 2u);
  core::Json j = LoginResultJson(*choice);
  EXPECT_FALSE(j.contains("access_token"));
  // The id is sent as text, so a client that reads JSON numbers as doubles loses no digits of a
  // large one.
  EXPECT_TRUE(j["tenants"][0]["tenant_id"].is_string());

  // Two users of one tenant share a number: the password picks the user.
  AddUser(64, 21, "eve", "eve-pw", "13811112222");
  auto eve = svc_->Login(0, Req("13811112222", "eve-pw", 21));
  ASSERT_TRUE(eve.ok()) << eve.error().Text();
  EXPECT_EQ(svc_->ParseAccessToken(eve->tokens.access_token)->user_id, 64);

  // Chosen tenant, mobile number as the user name.
  auto chosen = svc_->Login(0, Req("13811112222", "shared-pw", 21));
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(svc_->ParseAccessToken(chosen->tokens.access_token)->user_id, 61);

  struct Case {
    std::string name;
    LoginRequest req;
    int want_code;
  };
  // Without a tenant, only a mobile number is accepted: eleven digits beginning with 1. The
  // pending case matches cat alone, because dan's password differs, and so answers with the state
  // of cat's tenant. A code of 0 stands for success.
  const Case cases[] = {
      {"wrong password everywhere", Req("13811112222", "nope"), 30004},
      {"user name without a tenant", Req("admin", "admin123"), 10001},
      {"ten digits", Req("1381111222", "shared-pw"), 10001},
      {"begins with 2", Req("23811112222", "shared-pw"), 10001},
      {"holds a letter", Req("1381111222a", "shared-pw"), 10001},
      {"unknown tenant code", Req("ann", "shared-pw", 0, "999999"), 10001},
      {"one candidate in a pending tenant", Req("13833334444", "shared-pw"), 10003},
      {"body tenant wins over code", Req("ann", "shared-pw", 20, "999999"), 0},
      {"tenant id 0 is no tenant", Req("ann", "shared-pw", 0), 10001},
  };
  for (const auto& c : cases) {
    auto r = svc_->Login(0, c.req);
    if (c.want_code == 0) {
      // The message is built only if the expectation fails, so the error is not read on a success.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), c.want_code) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(svc_->Login(0, Req("admin", "admin123")).error().message(),
            "账号登录必须填写账套号。如不知道账套号，请使用手机号登录或联系管理员。");
}

TEST_F(AuthTest, PermissionCacheAndInvalidation) {
  AddUser(70, 1, "clerk", "clerkpw");
  EXPECT_TRUE(Holds(1, 1, "GoodsView"));
  EXPECT_FALSE(Holds(1, 70, "GoodsView"));  // no role: an empty, cached entry

  // Written through the repository, which tells the service's cache nothing.
  ASSERT_TRUE(repos_.user_role->AssignRoles(1, 70, {3}).ok());  // cashier
  EXPECT_FALSE(Holds(1, 70, "PosRetail"));                      // still the cached entry
  svc_->InvalidatePermCache(70);
  EXPECT_FALSE(Holds(1, 70, "PosRetail"));  // cashier carries nothing yet
  ASSERT_TRUE(repos_.role_perm->AssignPerms(1, 3, {32}).ok());
  // Clears by role instead of by user, so everyone holding the role gets the new permission
  // without being named.
  svc_->InvalidatePermCacheByRole(1, 3);
  EXPECT_TRUE(Holds(1, 70, "PosRetail"));
  // Permission codes are matched with regard to case.
  EXPECT_FALSE(Holds(1, 70, "posretail"));

  // A failing store is an error (the gate answers a server error), never the run-out entry's codes.
  clock_.Advance(121s);
  Exec("DROP TABLE sys_role_permission");
  auto r = svc_->HasPermission(1, 70, "PosRetail");
  ASSERT_FALSE(r.ok());
  // Not a business error, so it cannot be mistaken for a plain "no permission".
  EXPECT_FALSE(r.error().IsBusiness());
}

// Another server changes the links: this process is told by nothing but the tenant's permission
// version, which every link write raises and the token check reads on each request.
TEST_F(AuthTest, CachedCodesLastOnlyWhileTheTenantsPermissionVersionHolds) {
  AddUser(70, 1, "clerk", "clerkpw");
  AddTenant(30, "200030", 1);
  AddUser(80, 30, "other", "otherpw");
  // Tenant 30 serves as the control: its version is read before any change and compared at the
  // end.
  const int64_t other_tenant = SessionVersion(30, 80);

  struct Step {
    std::string name;
    // Held as a function so that the write happens when the step is reached, not when the table is
    // built.
    std::function<core::Status()> change;
    bool holds;
  };
  // The steps build on each other and must run in this order. After the first the answer is still
  // no, because the role carries nothing yet, but the version must rise all the same.
  const Step steps[] = {
      {"the user is given the cashier role", [&] { return repos_.user_role->AssignRoles(1, 70, {3}); },
       false},
      {"the role is given the permission", [&] { return repos_.role_perm->AssignPerms(1, 3, {32}); }, true},
      {"the role loses its permissions", [&] { return repos_.role_perm->RemoveAllPerms(1, 3); }, false},
      {"the role has it again", [&] { return repos_.role_perm->AssignPerms(1, 3, {32}); }, true},
      {"the user loses its roles", [&] { return repos_.user_role->RemoveAllRoles(1, 70); }, false},
  };
  int64_t before = SessionVersion(1, 70);
  // Leaves a "no" cached under the starting version, which the later steps must not be answered
  // from.
  EXPECT_FALSE(Holds(1, 70, "PosRetail", before));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change().ok());
    const int64_t now = SessionVersion(1, 70);
    EXPECT_GT(now, before);
    EXPECT_EQ(Holds(1, 70, "PosRetail", now), step.holds);
    // Asked again under the same version, the cached codes answer (no store read).
    EXPECT_EQ(Holds(1, 70, "PosRetail", now), step.holds);
    // Each step is measured against the one before, so every single write has to raise the
    // version.
    before = now;
  }
  // A deleted role raises the version too; another tenant's version never moved.
  model::Role spare;
  spare.id = 9001;
  spare.tenant_id = 1;
  spare.role_name = spare.role_code = "spare";
  spare.data_scope = "SELF";
  ASSERT_TRUE(repos_.role->Create(spare).ok());
  ASSERT_TRUE(repos_.role->Delete(1, 9001).ok());
  EXPECT_GT(SessionVersion(1, 70), before);
  EXPECT_EQ(SessionVersion(30, 80), other_tenant);
}

// The token check reads the user's row on every request: a change made behind this process's back (by
// another server) holds at the next request, and a store that cannot be read is no refusal.
TEST_F(AuthTest, SessionCheckSeesEveryChangeAtTheNextRequest) {
  struct Case {
    std::string name;
    std::string change;  // %d: the user
  };
  const Case cases[] = {
      {"disabled", "UPDATE sys_user SET status = 0 WHERE id = %d"},
      {"sessions ended (password changed)",
       "UPDATE sys_user SET token_version = token_version + 1 WHERE id = %d"},
      {"deleted", "DELETE FROM sys_user WHERE id = %d"},
      {"moved to another tenant", "UPDATE sys_user SET tenant_id = 99 WHERE id = %d"},
  };
  int64_t id = 70;
  // Each case gets its own user, from 70 upwards, since the changes leave the row disabled, moved
  // or gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddUser(id, 1, "u" + std::to_string(id), "pw123456");
    auto pair = svc_->GenerateTokenPair(*repos_.user->GetByID(1, id));
    auto claims = svc_->ParseAccessToken(pair->access_token);
    ASSERT_TRUE(claims.ok());
    // The session is good before the change, so the later refusal can come only from that change.
    ASSERT_TRUE(svc_->CheckSession(*claims).ok());
    std::string sql = c.change;
    // Replaces the two characters of the placeholder with the user's id.
    sql.replace(sql.find("%d"), 2, std::to_string(id));
    Exec(sql);
    auto st = svc_->CheckSession(*claims);
    ASSERT_FALSE(st.ok());
    // All four changes give the same error, so the answer does not tell which of them happened.
    EXPECT_TRUE(st.error().Is(errcode::ErrTokenInvalid)) << st.error().Text();
    ++id;
  }

  auto pair = svc_->GenerateTokenPair(*repos_.user->GetByID(1, 1));
  auto claims = svc_->ParseAccessToken(pair->access_token);
  // Dropped only after the token was made and parsed, so the failure falls in the session check
  // itself.
  Exec("DROP TABLE sys_perm_version");
  auto st = svc_->CheckSession(*claims);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().IsBusiness()) << st.error().Text();  // a server error, not 30002
}

TEST_F(AuthTest, TenantStatusVerdicts) {
  // Tenant 4242 does not exist. Standalone mode calls it active, while saas answers not_found for
  // the same id below.
  EXPECT_TRUE(svc_->IsTenantActive(4242).active);  // standalone: anything goes
  UseMode("saas");
  AddTenant(20, "200020", 0);
  AddTenant(21, "200021", 2);
  AddTenant(22, "200022", 7);
  struct Case {
    int64_t tenant;
    bool active;
    std::string reason;
  };
  const Case cases[] = {
      {1, true, ""},           {20, false, "pending"},    {21, false, "suspended"}, {22, false, "suspended"},
      {0, false, "not_found"}, {4242, false, "not_found"}};
  // Besides checking the verdicts, this loop fills the cache. The "pending" read for tenant 20
  // after the update comes from here.
  for (const auto& c : cases) {
    auto v = svc_->IsTenantActive(c.tenant);
    EXPECT_EQ(v.active, c.active) << c.tenant;
    // Status 7 has no verdict of its own and is treated as suspended, so an unknown status never
    // counts as active.
    EXPECT_EQ(v.reason, c.reason) << c.tenant;
  }
  // Changed behind the cache's back: seen after 30 seconds, or at once after an invalidation.
  Exec("UPDATE sys_tenant SET status = 1 WHERE id = 20");
  EXPECT_EQ(svc_->IsTenantActive(20).reason, "pending");
  // One second more than the cache keeps a verdict.
  clock_.Advance(31s);
  EXPECT_TRUE(svc_->IsTenantActive(20).active);
  Exec("UPDATE sys_tenant SET status = 2 WHERE id = 20");
  svc_->InvalidateTenantStatusCache(20);
  EXPECT_EQ(svc_->IsTenantActive(20).reason, "suspended");

  // A store that cannot be read is told apart from a missing tenant, and a refresh then ends no
  // session: it answers a server error, not 30008.
  auto pair = svc_->GenerateTokenPair(*repos_.user->GetByID(1, 1));
  svc_->InvalidateTenantStatusCache(1);
  Exec("DROP TABLE sys_tenant");
  EXPECT_EQ(svc_->IsTenantActive(1).reason, "unavailable");
  auto refreshed = svc_->RefreshToken(pair->refresh_token);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_FALSE(refreshed.error().IsBusiness()) << refreshed.error().Text();
}

// The result is the low twelve bits of the 32-bit FNV-1a hash, so it lies between 0 and 4095. For
// "abc" the hash is 0x1A47E90B, and 0x90B is 2315. Empty input leaves the starting value
// unchanged, which ends in 0xDC5, or 3525.
TEST(Hash12BitTest, FnvOfMachineId) {
  EXPECT_EQ(Hash12Bit("abc"), 2315);
  EXPECT_EQ(Hash12Bit(""), static_cast<int>(2166136261u & 0xFFF));
}

}  // namespace
}  // namespace norla::service::auth
