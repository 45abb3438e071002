/*
 * Tests the text helpers behind messages shown to users: shortening a text, locating the byte and
 * line where UTF-8 breaks, and turning errors into readable wording.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace norla::core {
namespace {

TEST(TextTest, ExcerptsCutOnCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 64, "short"},
      {std::string(100, 'a'), 64, std::string(64, 'a') + "…"},
      {"甲乙丙", 4, "甲…"},  // 3 bytes a character: the second is not split
      {"甲乙丙", 9, "甲乙丙"},
  };
  // The limit counts bytes and leaves out the added "…". With max 4, the second character would
  // end at byte 6, so the cut falls back to byte 3.
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in;
}

TEST(TextTest, FindsTheFirstByteThatIsNotUTF8) {
  struct Case {
    std::string in;
    size_t offset;
    size_t line;
  } cases[] = {
      {"plain\n甲乙\n", std::string::npos, 0},
      {"a,b\n\xC6\xBB\xB9\xFB\n", 6, 2},                 // GBK (its first two bytes happen to be UTF-8)
      {"ok\nok\nx\xE7\x94", 7, 3},                       // a character cut at the end
      {"\xC0\xAF", 0, 1},                                // overlong
      {"\xED\xA0\x80", 0, 1},                            // a surrogate
      {std::string("\xF0\x9F\x98\x80") + "\xFF", 4, 1},  // four bytes, then a stray one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InvalidUTF8Offset(c.in), c.offset) << c.in;
    // Valid text gives npos, which has no line. Otherwise lines count from 1: in the GBK case one
    // newline precedes offset 6, so the line is 2.
    if (c.offset != std::string::npos) {
      EXPECT_EQ(LineOfOffset(c.in, c.offset), c.line) << c.in;
    }
  }
}

TEST(TextTest, FailuresInTheSystemsWords) {
  struct Case {
    Error e;
    std::string want;
  } cases[] = {
      {Error::Conflict("UNIQUE constraint failed: md_product.tenant_id, md_product.product_code"),
       "商品编码已存在"},
      {Error::Conflict(
           "Error 1062: Duplicate entry '1-A' for key 'uk_md_product_code'; UNIQUE constraint failed: "
           "md_product.tenant_id, md_product.product_code"),
       "商品编码已存在"},
      {Error::Conflict("something else"), "记录已存在"},
      {Error::Busy("database is locked"), "数据库繁忙，请稍后重试"},
      {Error::Internal("no such table: md_product"), "数据库或服务器内部错误"},
      {Error::New(10001, "名称不能为空").Wrap("detail"), "名称不能为空"},
  };
  // A conflict on known columns gets its own wording and any other conflict a general one. An
  // error with its own code keeps its message, without the wrapped detail.
  for (const auto& c : cases) EXPECT_EQ(SystemWords(c.e), c.want) << c.e.Text();
  EXPECT_TRUE(NotFoundOr(Error::NoRows()).Is(errcode::ErrNotFound));
  // Only the missing row is turned into ErrNotFound; a real database failure must keep its kind
  // and not look like an absent record.
  EXPECT_EQ(NotFoundOr(Error::Internal("no such table")).kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace norla::core
