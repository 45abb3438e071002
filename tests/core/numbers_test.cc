#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/response.h"

namespace norla::core {
namespace {

TEST(RoundTwoTest, HalvesAwayFromZeroOnTheBinaryValue) {
  struct Case {
    double in;
    double want;
  } cases[] = {
      {0.125, 0.13},
      {-0.125, -0.13},  // exact halves go away from zero
      {0.005, 0.01},
      {-0.005, -0.01},
      {2.5, 2.5},
      {1.234, 1.23},
      {-1.235, -1.24},
      // The half is judged on the computed double x * 100: 1.005 * 100 is 100.49999999999999, so it
      // rounds down, while 2.675 * 100 comes out as exactly 267.5 and rounds up.
      {1.005, 1.0},
      {-1.005, -1.0},
      {2.675, 2.68},
      {-2.675, -2.68},
      {3 * 1.005, 3.01},
      {3 * 0.333, 1.0},
      {0.1 + 0.2, 0.3},
      {0, 0},
      {-0.001, 0},
      {123456789.125, 123456789.13},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTwo(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(roundTwo(std::numeric_limits<double>::quiet_NaN())));
  // A negative residue rounds to 0, never to -0 (written "-0.0" in JSON, "-0" in a workbook).
  EXPECT_FALSE(std::signbit(roundTwo(-0.001)));
  EXPECT_FALSE(std::signbit(roundTwo(-2.220446049250313e-16)));
}

TEST(RoundQtyTest, KeepsFourDecimalsAndDropsResidue) {
  struct Case {
    double in, want;
  } cases[] = {
      {11.450000000000001, 11.45},
      {0.1 + 0.2, 0.3},
      {1.2345, 1.2345},
      {2.71828, 2.7183},
      {-2.71828, -2.7183},
      {0.00004, 0},
      {1e11 + 0.5, 1e11 + 0.5},
      {(0.1 + 0.2) - 0.3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundQty(c.in), c.want) << c.in;
  EXPECT_FALSE(std::signbit(RoundQty(-2.220446049250313e-16)));
  EXPECT_FALSE(std::signbit(RoundQty(-0.00004)));
}

TEST(FormatGTest, ShortestLikePercentG) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1e6, "1e+06"},
      {0.5, "0.5"},
      {12, "12"},
      {123456, "123456"},
      {1.5e-05, "1.5e-05"},
      {-3, "-3"},
      {0, "0"},
      {0.0001, "0.0001"},
      {1234567, "1.234567e+06"},
      {123456.7, "123456.7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-2.5e-7, "-2.5e-07"},
      {99.99, "99.99"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.want;
}

TEST(FormatShortestTest, IntegralWithoutFraction) {
  EXPECT_EQ(FormatShortest(3), "3");
  EXPECT_EQ(FormatShortest(-0.5), "-0.5");
  EXPECT_EQ(FormatShortest(0.1 + 0.2), "0.30000000000000004");
}

// The envelope as the answer writers produce it for the edge cases clients rely on.
TEST(EnvelopeShapeTest, EdgeCases) {
  // A failure with no business error: 10005 "内部错误", HTTP 500, no data key.
  EXPECT_EQ(RenderEnvelope(10005, "内部错误", nullptr, "rid"),
            R"({"code":10005,"message":"内部错误","request_id":"rid"})");
  EXPECT_EQ(HTTPStatus(10005), 500);

  // A wrapped predefined error answers with its own code and message, never the added detail.
  Error wrapped = errcode::ErrNotFound.Wrap("sql: no rows in result set");
  EXPECT_EQ(HTTPStatus(wrapped.code()), 404);
  EXPECT_EQ(RenderEnvelope(wrapped.code(), wrapped.message(), nullptr, ""),
            R"({"code":10004,"message":"资源不存在"})");

  for (auto [code, status] : {std::pair{30005, 403}, {30007, 500}, {40101, 500}, {0, 200}, {20003, 500}})
    EXPECT_EQ(HTTPStatus(code), status) << code;

  // Data values keep their forms: identifiers as text, integral doubles without ".0", empty objects.
  Json data = Json::object();
  data["id"] = "4194304";
  data["amount"] = 12.0;
  data["rate"] = 0.1;
  data["extra"] = Json::object();
  EXPECT_EQ(RenderEnvelope(0, "success", &data, ""),
            R"({"code":0,"message":"success","data":{"id":"4194304","amount":12,"rate":0.1,"extra":{}}})");

  // Invalid UTF-8 in a message must not abort the answer.
  std::string bad = "bad \xff byte";
  std::string out = RenderEnvelope(10001, bad, nullptr, "");
  EXPECT_EQ(out.rfind(R"({"code":10001,"message":"bad )", 0), 0u);
}

TEST(EnvelopeShapeTest, PageDataKeepsKeyOrder) {
  Json page = PageData(Json(nullptr), 0, 1, 100);
  EXPECT_EQ(page.dump(), R"({"items":null,"total":0,"page":1,"page_size":100})");
  Json items = Json::array({Json{{"id", "1"}}});
  EXPECT_EQ(
      RenderEnvelope(0, "success", &(page = PageData(items, 9007199254740993, 2, 20)), ""),
      R"({"code":0,"message":"success","data":{"items":[{"id":"1"}],"total":9007199254740993,"page":2,"page_size":20}})");
}

}  // namespace
}  // namespace norla::core
