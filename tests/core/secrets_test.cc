/*
 * Covers finding and hiding secrets by key name: one check takes a single key, one searches raw
 * text, and one walks a JSON document and masks values in place.
 */
#include "core/secrets.h"

#include <gtest/gtest.h>

namespace norla::core {
namespace {

// Letter case is ignored, and "pin" counts only as a word of its own: pin_hash, pinCode and
// userPIN match, while pinyin_name, spinner and shipping_address merely contain the letters.
TEST(SecretsTest, WhichKeysAreSensitive) {
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {"password", true},       {"admin_password", true}, {"Old_Password", true}, {"api_secret", true},
      {"refresh_token", true},  {"accessToken", true},    {"Authorization", true}, {"pin", true},
      {"desktop_pin", true},    {"pinCode", true},        {"userPIN", true},       {"pin_hash", true},
      {"pinyin_name", false},   {"shipping_address", false}, {"spinner", false},   {"username", false},
      {"token_count", true},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveKey(c.key), c.want) << c.key;
}

TEST(SecretsTest, TextsNamingASensitiveKey) {
  EXPECT_TRUE(ContainsSensitiveKeyword("user_password=x&a=1"));
  EXPECT_TRUE(ContainsSensitiveKeyword("{\"Refresh_Token\":\"abc"));
  EXPECT_TRUE(ContainsSensitiveKeyword("pin=1234"));
  EXPECT_FALSE(ContainsSensitiveKeyword("pinyin=kkkl&ship=shipping"));
}

TEST(SecretsTest, MaskingReachesEveryDepthAndLeavesOtherKeys) {
  Json v = Json::parse(R"({"admin_password":"abcdef12","pinyin_name":"kkkl","shipping_address":"一路1号",
      "profile":{"api_secret":{"a":1},"list":[{"refresh_token":5,"n":1}]},"desktop_pin":"1234"})");
  // The result tells whether anything was masked. A sensitive key loses its whole value whatever
  // the type, so the object {"a":1} and the number 5 both become "***".
  EXPECT_TRUE(MaskSensitive(v));
  EXPECT_EQ(v.dump(), Json::parse(R"({"admin_password":"***","pinyin_name":"kkkl","shipping_address":"一路1号",
      "profile":{"api_secret":"***","list":[{"refresh_token":"***","n":1}]},"desktop_pin":"***"})").dump());
  Json plain = Json::parse(R"({"a":[1,{"b":"c"}]})");
  EXPECT_FALSE(MaskSensitive(plain));
}

}  // namespace
}  // namespace norla::core
