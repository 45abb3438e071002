// The bounds of bound request records: numbers refused while decoding, texts held to their columns
// and marked fields to zero and up, each refusal naming its field by its path in the body.

#include "core/bounds.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/numbers.h"

namespace norla::core {
namespace {

struct Line {
  std::string name;
  std::string note;
  double qty = 0;
  double price = 0;
  static constexpr std::string_view kTable = "line_table";
  static constexpr FieldRule kFieldRules[] = {NotNegative("qty"), StoredIn("note", "other_table.memo")};
};
NORLA_FIELDS(Line, name, note, qty, price)

struct Order {
  std::string title;
  NullString remark;
  NumInt64 points = 0;
  int level = 0;
  NullFloat64 discount;
  FlexInt64 count;
  std::vector<std::string> tags;
  std::vector<Line> lines;
  static constexpr std::string_view kTable = "order_table";
  static constexpr FieldRule kFieldRules[] = {StoredIn("tags", "tag_table.tag")};
};
NORLA_FIELDS(Order, title, remark, points, level, discount, count, tags, lines)

// A small schema: characters for the short columns, bytes for the memo.
std::optional<TextLimit> Lookup(std::string_view table, std::string_view column) {
  if (table == "order_table" && column == "title") return TextLimit{4, false};
  if (table == "order_table" && column == "remark") return TextLimit{6, true};
  if (table == "tag_table" && column == "tag") return TextLimit{3, false};
  if (table == "line_table" && column == "name") return TextLimit{2, false};
  if (table == "other_table" && column == "memo") return TextLimit{5, true};
  return std::nullopt;
}

// Decodes and checks as the HTTP binding does; "" when both pass, else the message.
std::string Bind(const std::string& text) {
  Order o;
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error().message();
  Status st = FromJson(*parsed, o);
  if (st.ok()) st = CheckBounds(o, &Lookup);
  return st.ok() ? "" : (st.error().code() == 10001 ? st.error().message() : "code " + std::to_string(st.error().code()));
}

TEST(RequestBoundsTest, NumbersBeyondWhatARequestMayCarryNameTheirField) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"discount":1e308})", "请求参数错误: discount 超出允许范围"},
      {R"({"discount":-1e308})", "请求参数错误: discount 超出允许范围"},
      // Past the range of a double the document itself does not parse.
      {R"({"discount":1e400})", "请求参数错误"},
      {R"({"discount":1e12})", "请求参数错误: discount 超出允许范围"},
      {R"({"discount":-999999999999.99})", ""},
      {R"({"lines":[{"qty":1},{"price":1e300}]})", "请求参数错误: lines[1].price 超出允许范围"},
      {R"({"points":9223372036854775808})", "请求参数错误: points 超出允许范围"},  // 2^63
      // A plain integer is a count: held to the magnitude of money, not merely to 64 bits.
      {R"({"points":9223372036854775807})", "请求参数错误: points 超出允许范围"},
      {R"({"points":-1000000000000})", "请求参数错误: points 超出允许范围"},
      {R"({"points":999999999999})", ""},
      {R"({"level":2147483648})", "请求参数错误: level 超出允许范围"},
      {R"({"count":18446744073709551615})", "请求参数错误: count 超出允许范围"},
      // Not a number where one belongs stays the plain binding failure.
      {R"({"points":"x"})", "请求参数错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bind(c.body), c.want) << c.body;
}

TEST(RequestBoundsTest, TextsFitTheirColumnsAndMarkedFieldsAreNotNegative) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      // Characters, not bytes, where the column counts characters: four Han characters fit.
      {R"({"title":"四个汉字"})", ""},
      {R"({"title":"五个汉字啊"})", "请求参数错误: title 超过 4 个字符"},
      // Bytes where the column counts bytes.
      {R"({"remark":"汉字"})", ""},
      {R"({"remark":"汉字a"})", "请求参数错误: remark 超过 6 字节"},
      {R"({"remark":null,"title":null})", ""},
      // A list of texts held to the column its rule names, each element by its place.
      {R"({"tags":["abc","abcd"]})", "请求参数错误: tags[1] 超过 3 个字符"},
      // The records of a list by their own table and rules.
      {R"({"lines":[{"name":"ab"},{"name":"abc"}]})", "请求参数错误: lines[1].name 超过 2 个字符"},
      {R"({"lines":[{"note":"123456"}]})", "请求参数错误: lines[0].note 超过 5 字节"},
      {R"({"lines":[{"qty":0},{"qty":-0.5}]})", "请求参数错误: lines[1].qty 不能为负数"},
      {R"({"lines":[{"price":-3}]})", ""},
      // A text of a column the schema does not limit passes whatever its length.
      {R"({"lines":[{"name":"ab","price":1}],"count":-1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bind(c.body), c.want) << c.body;
}

// A record built from a file's row has had no decoder hold its numbers: the record check holds them.
TEST(RequestBoundsTest, ARecordNotReadFromJsonHasItsNumbersHeldToo) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Order order;
    const char* want;
  };
  auto with = [](auto set) {
    Order o;
    o.lines.resize(2);
    set(o);
    return o;
  };
  const Case cases[] = {
      {"in bounds", with([](Order& o) { o.lines[1].price = -999999999999.5; }), ""},
      {"infinite", with([&](Order& o) { o.lines[1].price = inf; }),
       "请求参数错误: lines[1].price 超出允许范围"},
      {"not a number", with([](Order& o) { o.lines[0].qty = std::numeric_limits<double>::quiet_NaN(); }),
       "请求参数错误: lines[0].qty 超出允许范围"},
      {"a nullable one", with([](Order& o) { o.discount = NullFloat64(1e12); }),
       "请求参数错误: discount 超出允许范围"},
      {"a null one", with([](Order& o) { o.discount = NullFloat64(); }), ""},
      {"negative and marked", with([](Order& o) { o.lines[0].qty = -1; }),
       "请求参数错误: lines[0].qty 不能为负数"},
  };
  for (const auto& c : cases) {
    Status st = CheckBounds(c.order, &Lookup);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(SaturatingInt64Test, EveryDoubleConverts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {0, 0},
      {-2.9, -2},
      {1e18, 1000000000000000000},
      {9223372036854775807.0, INT64_MAX},  // rounds to 2^63
      {-9223372036854775808.0, INT64_MIN},
      {1e308, INT64_MAX},
      {-1e308, INT64_MIN},
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace norla::core
