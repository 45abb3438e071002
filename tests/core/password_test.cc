/*
 * Exercises password hashing from both sides: HashPassword makes a salted bcrypt string,
 * VerifyPassword checks a plain text against one. Fresh hashes are made and verified within a
 * test, while fixed strings show which foreign or broken hashes are accepted or refused. Cost 4,
 * the lowest accepted here, keeps tests quick, as each step up doubles bcrypt's work.
 */
#include "core/password.h"

#include <gtest/gtest.h>

namespace norla::core {
namespace {

TEST(PasswordTest, HashAndVerify) {
  auto hash = HashPassword("s3cret-密码");
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  // 60 characters are 7 for "$2b$10$", 22 of salt and 31 of checksum.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(VerifyPassword("s3cret-密码", *hash));
  EXPECT_FALSE(VerifyPassword("s3cret-密", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));

  // A fresh salt every time.
  auto again = HashPassword("s3cret-密码");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*hash, *again);
  EXPECT_TRUE(VerifyPassword("s3cret-密码", *again));
}

TEST(PasswordTest, CostIsKept) {
  auto hash = HashPassword("pw", 4);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  EXPECT_TRUE(VerifyPassword("pw", *hash));
}

TEST(PasswordTest, RefusedInputs) {
  // bcrypt uses at most 72 bytes, so a longer password is refused when hashing instead of losing
  // its tail unnoticed. Verifying is more lenient: the long foreign vector below still matches.
  EXPECT_FALSE(HashPassword(std::string(73, 'a'), 4).ok());
  EXPECT_TRUE(HashPassword(std::string(72, 'a'), 4).ok());
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4).ok());
  EXPECT_FALSE(HashPassword("pw", 3).ok());
  EXPECT_FALSE(HashPassword("pw", 32).ok());
}

// Hashes written by other bcrypt implementations (published test vectors), in all three prefixes.
TEST(PasswordTest, VerifiesForeignHashes) {
  struct Case {
    const char* hash;
    std::string plain;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored"},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(VerifyPassword(c.plain, c.hash)) << c.hash;
    // The extra character goes in front because one appended after byte 72 would be ignored, and
    // the long vector would still match.
    EXPECT_FALSE(VerifyPassword("x" + c.plain, c.hash)) << c.hash;
  }
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
  auto good = HashPassword("pw", 4);
  ASSERT_TRUE(good.ok());
  const std::string cases[] = {
      "",
      "pw",
      good->substr(0, 29),  // setting only, no checksum
      good->substr(0, 59),  // one character short
      "$1$salt$hash",       // another scheme
      "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
      "$2b$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // cost out of range
  };
  for (const auto& h : cases) EXPECT_FALSE(VerifyPassword("pw", h)) << h;
}

}  // namespace
}  // namespace norla::core
