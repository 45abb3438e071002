#include "core/pinyin.h"

#include <gtest/gtest.h>

namespace norla::core {
namespace {

TEST(InitialsTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"可口可乐 330ml", "kkkl330ml"},
      {"ABC饮料", "abcyl"},
      {"", ""},
      {"  ,.!？、（）—— ", ""},
      {"Coca-Cola 可乐", "cocacolakl"},
      // Polyphonic characters take their first reading (乐 lè, 行 xíng); zh/ch/sh give z/c/s.
      {"快乐银行沙池中", "klyxscz"},
      // Readings that start with a toned vowel or a syllabic consonant: 爱 ài, 鹅 é, 呣 ḿ.
      {"爱鹅呣", "aem"},
      // Traditional forms and Extension B have readings too: 銀 yín, U+20000 hē.
      {"銀行\U00020000", "yxh"},
      // Han characters without a reading add nothing (a radical, the iteration mark, ideographic zero)
      // and are not kept as letters either.
      {"⺀々〇", ""},
      // Other scripts: letters kept in lower case, decimal digits kept, symbols dropped.
      {"ÀÉÎ Straße", "àéîstraße"},
      {"Молоко ΑΒΓ", "молокоαβγ"},
      {"٣٤５６", "٣٤５６"},
      {"¥12.5元/kg ©®", "125ykg"},
      {"ｺｶｺｰﾗ", "ｺｶｺｰﾗ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Initials(c.in), c.want) << c.in;
}

TEST(InitialsTest, MalformedUTF8IsDropped) {
  EXPECT_EQ(Initials(std::string("a\xff"
                                 "b\xe4\xb8"
                                 "c",
                                 6)),
            "abc");
  EXPECT_EQ(Initials("\xc0\xaf"
                     "x"),
            "x");  // overlong encoding of '/'
}

}  // namespace
}  // namespace norla::core
