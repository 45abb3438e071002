/*
 * Drives the platform administrator service against a temporary database, from seeding and sign-in
 * to token checks and account rules. The fixture gives the service its repository, token settings
 * and a fake clock, and keeps the same repository so that tests can count or change rows behind
 * the service. Tests that sign in call Bootstrap first, because that puts the seed administrator
 * into the table. Tokens from Login are then decoded, altered or passed to the wrong call to see
 * which check refuses them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/password.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/auth/token.h"
#include "service/platformauth/service.h"
#include "support/temp_db.h"

namespace norla::service::platformauth {
namespace {

using core::Json;

class PlatformAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos_ = *repo::NewRepos("sqlite", tdb_.db());
    jwt_.secret = "platform-test-secret";
    jwt_.access_expire = std::chrono::minutes(15);
    jwt_.refresh_expire = std::chrono::hours(168);
    // The empty SeedAdmin makes Bootstrap fall back to the built-in account that the tests sign in
    // with.
    svc_ = std::make_unique<Service>(jwt_, repos_.platform_admin, SeedAdmin{}, clock_);
  }

  // Token claims without verifying: the middle segment.
  static Json Payload(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    std::string seg = token.substr(first + 1, second - first - 1);
    std::string b64 = seg;
    // Token segments use the URL-safe alphabet without padding. This maps them back to the
    // standard one, and the next loop pads to a multiple of four.
    for (char& ch : b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (b64.size() % 4) b64 += '=';
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Starting at -8 makes bits reach zero or more once a whole byte is there. Two characters take
    // it from -8 to -2 to 4, so the first byte is val >> 4 and bits falls to -4. Four characters
    // give three bytes and bring it back to -8.
    int val = 0, bits = -8;
    for (char ch : b64) {
      if (ch == '=') break;
      val = (val << 6) + static_cast<int>(chars.find(ch));
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return Json::parse(out);
  }

  testing::TempDb tdb_;
  repo::Repos repos_;
  core::JWTConfig jwt_;
  core::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<Service> svc_;
};

TEST_F(PlatformAuthTest, BootstrapSeedsOnceAndTheSeedSignsIn) {
  ASSERT_TRUE(svc_->Bootstrap().ok());
  ASSERT_TRUE(svc_->Bootstrap().ok());
  // The second Bootstrap finds an administrator and adds none.
  EXPECT_EQ(*repos_.platform_admin->Count(), 1);
  auto r = svc_->Login({"ruvo", "ruvo907815"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->admin.real_name.value, "岚川");
  EXPECT_EQ(r->tokens.expires_in, 900);

  Json access = Payload(r->tokens.access_token);
  EXPECT_EQ(access["aud"], Json::array({"platform"}));
  EXPECT_EQ(access["sub"], "access");
  // The difference is the lifetime in seconds, whatever the clock says: 15 minutes are 900 here,
  // and 168 hours are 604800 for the refresh token.
  EXPECT_EQ(access["exp"].get<int64_t>() - access["iat"].get<int64_t>(), 900);
  Json refresh = Payload(r->tokens.refresh_token);
  EXPECT_EQ(refresh["exp"].get<int64_t>() - refresh["iat"].get<int64_t>(), 604800);
}

TEST_F(PlatformAuthTest, AConfiguredSeedReplacesTheBuiltInOne) {
  // This service shares the table with svc_, whose Bootstrap is not called in this test. The table
  // is therefore empty, and the configured seed becomes the sole account.
  Service svc(jwt_, repos_.platform_admin, SeedAdmin{"boss", "long-secret", "Boss"}, clock_);
  ASSERT_TRUE(svc.Bootstrap().ok());
  EXPECT_FALSE(svc.Login({"ruvo", "ruvo907815"}).ok());
  EXPECT_TRUE(svc.Login({"boss", "long-secret"}).ok());
}

TEST_F(PlatformAuthTest, TokensOfOtherKindsAreRefused) {
  ASSERT_TRUE(svc_->Bootstrap().ok());
  auto login = svc_->Login({"ruvo", "ruvo907815"});
  ASSERT_TRUE(login.ok());

  // Signed with the right secret and expiring far in the future, this token has a good signature
  // and is still current. What it lacks is the "platform" audience, so the refusal must come from
  // the check of its kind.
  Json tenant_claims = {{"user_id", 5},    {"tenant_id", 1},    {"username", "u"},
                        {"sub", "access"}, {"exp", 4102444800}, {"iat", 1}};
  auto tenant_token = auth::SignHS256(tenant_claims, jwt_.secret);
  ASSERT_TRUE(tenant_token.ok());
  auto parsed = svc_->ParseToken(*tenant_token);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().Text().find("token is not a platform token"), std::string::npos);

  // "none" is no HMAC method.
  std::string header = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0";  // {"alg":"none","typ":"JWT"}
  // Takes the claims of a genuine access token by cutting off the header and then the signature.
  // Joined to the new header and an empty signature, they leave the signing method as the first
  // thing to refuse.
  std::string body = login->tokens.access_token.substr(login->tokens.access_token.find('.') + 1);
  body = body.substr(0, body.find('.'));
  auto none = svc_->ParseToken(header + "." + body + ".");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("unexpected signing method"), std::string::npos) << none.error().Text();

  // A genuine platform token, but its sub is "access", so Refresh must look at the kind as well as
  // the signature.
  auto wrong_kind = svc_->Refresh(login->tokens.access_token);
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_NE(wrong_kind.error().Text().find("token is not a refresh token"), std::string::npos);

  int64_t id = login->admin.id;
  // The status changes after the refresh token was issued, so Refresh has to read the account
  // again instead of relying on the claims.
  ASSERT_TRUE(repos_.platform_admin->UpdateStatus(id, 0).ok());
  auto disabled = svc_->Refresh(login->tokens.refresh_token);
  ASSERT_FALSE(disabled.ok());
  EXPECT_NE(disabled.error().Text().find("admin disabled"), std::string::npos);
  // A disabled administrator hears "disabled" whatever the password.
  auto r = svc_->Login({"ruvo", "wrong"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 30006);
}

// Bootstrap is not called, so a and b are the only administrators. The rule about the last enabled
// one depends on that.
TEST_F(PlatformAuthTest, AdministratorRules) {
  // Two Chinese characters are six bytes: long enough.
  auto a = svc_->CreateAdmin("cn", "密码", "", "", "");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_FALSE(a->real_name.valid);
  EXPECT_EQ(svc_->CreateAdmin("", "secret1", "", "", "").error().message(), "用户名不能为空");
  // Five bytes are one too few; the six-byte password above passes.
  EXPECT_EQ(svc_->CreateAdmin("x", "12345", "", "", "").error().code(), 30007);
  EXPECT_EQ(svc_->CreateAdmin("cn", "secret1", "", "", "").error().message(), "用户名已存在");
  auto b = svc_->CreateAdmin("b", "secret1", "B", "139", "b@x.cn");
  ASSERT_TRUE(b.ok());

  // Profile: empty clears.
  ASSERT_TRUE(svc_->UpdateAdminProfile(b->id, "B2", "", "").ok());
  auto got = *svc_->GetByID(b->id);
  EXPECT_EQ(got.real_name.value, "B2");
  EXPECT_FALSE(got.mobile.valid);
  EXPECT_EQ(svc_->UpdateAdminProfile(424242, "x", "", "").error().code(), 10004);

  // The arguments are the account to change, the acting administrator and the new status, where 1
  // enables and 0 disables.
  EXPECT_EQ(svc_->UpdateAdminStatus(b->id, a->id, 2).error().message(), "状态非法");
  EXPECT_TRUE(svc_->UpdateAdminStatus(a->id, a->id, 1).ok());
  EXPECT_EQ(svc_->UpdateAdminStatus(a->id, a->id, 0).error().message(), "不能禁用自己");
  ASSERT_TRUE(svc_->UpdateAdminStatus(b->id, a->id, 0).ok());
  // b is disabled already: disabling it again is no loss. a is the last enabled one.
  EXPECT_TRUE(svc_->UpdateAdminStatus(b->id, a->id, 0).ok());
  // Here b acts on a, so the rule against disabling oneself does not apply and the count of
  // enabled administrators decides.
  EXPECT_EQ(svc_->UpdateAdminStatus(a->id, b->id, 0).error().message(), "至少需要保留一个启用的平台管理员");

  // Both passwords are bad in this call, and the message shows that the old one is checked first.
  // With the right old password, the next call gets the length error.
  EXPECT_EQ(svc_->ChangePassword(a->id, "wrong", "123").error().message(), "原密码不正确");
  EXPECT_EQ(svc_->ChangePassword(a->id, "密码", "123").error().code(), 30007);
  ASSERT_TRUE(svc_->ChangePassword(a->id, "密码", "secret2").ok());
  ASSERT_TRUE(svc_->ResetAdminPassword(b->id, "secret3").ok());
  // A reset needs no old password. The stored value is a hash, so it is checked with
  // VerifyPassword rather than compared as text.
  EXPECT_TRUE(core::VerifyPassword("secret3", svc_->GetByID(b->id)->password));
  EXPECT_EQ(svc_->ResetAdminPassword(b->id, "12345").error().code(), 30007);
}

}  // namespace
}  // namespace norla::service::platformauth
