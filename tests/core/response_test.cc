/*
 * Pins the exact text of an answer and the HTTP status that goes with its error code.
 * RenderEnvelope builds the answer from a document, while the page helpers append to a string
 * around list text that is already JSON. Both ways must give the same bytes.
 */
#include "core/response.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace norla::core {
namespace {

// Neighbouring codes can differ, as 30004 gives 401, 30005 gives 403 and 30007 gives 500, so a
// status cannot be worked out from a code's range.
TEST(HTTPStatusTest, CodeTable) {
  struct Case {
    int code;
    int status;
  } cases[] = {{0, 200},     {10001, 400}, {10002, 401}, {30001, 401}, {30002, 401}, {30004, 401},
               {10003, 403}, {30003, 403}, {30005, 403}, {30006, 403}, {10004, 404}, {10006, 429},
               {10005, 500}, {30007, 500}, {30008, 500}, {40101, 500}, {40203, 500}, {20003, 500}};
  for (const auto& c : cases) EXPECT_EQ(HTTPStatus(c.code), c.status) << c.code;
}

TEST(EnvelopeTest, KeyOrderAndOptionalKeys) {
  EXPECT_EQ(RenderEnvelope(0, "success", nullptr, ""), R"({"code":0,"message":"success"})");
  EXPECT_EQ(RenderEnvelope(0, "", nullptr, "r1"), R"({"code":0,"message":"","request_id":"r1"})");
  Json empty = Json::array();
  EXPECT_EQ(RenderEnvelope(0, "success", &empty, "r"),
            R"({"code":0,"message":"success","data":[],"request_id":"r"})");
  // A null pointer leaves the data key out, but a pointer to a null document writes "data":null.
  Json null_list = nullptr;
  EXPECT_EQ(RenderEnvelope(0, "success", &null_list, ""), R"({"code":0,"message":"success","data":null})");
}

TEST(EnvelopeTest, PageTextIsThePageDocument) {
  struct Case {
    const char* items;
    int64_t total;
    int page, page_size;
  } cases[] = {{"null", 0, 1, 20}, {R"([{"id":"1"}])", 9007199254740993, 3, 50}, {"[]", -1, 0, 0}};
  for (const auto& c : cases) {
    Json page = PageData(Json::parse(c.items), c.total, c.page, c.page_size);
    for (const char* rid : {"r9", ""}) {
      // The items text is placed unparsed between the opening constant and the closing call, which
      // adds total, page, page_size and, unless rid is empty, request_id.
      std::string text(kPageEnvelopeOpen);
      text += c.items;
      ClosePageEnvelope(text, c.total, c.page, c.page_size, rid);
      EXPECT_EQ(text, RenderEnvelope(0, "success", &page, rid)) << c.items;
    }
  }
  EXPECT_EQ(RenderEnvelope(10001, "参数\"错误\"\n", nullptr, "a\\b"),
            R"({"code":10001,"message":"参数\"错误\"\n","request_id":"a\\b"})");
}

TEST(ErrorTest, WrapKeepsCodeAndMessage) {
  Error e = errcode::ErrNotFound.Wrap("sql: no rows");
  EXPECT_TRUE(e.Is(errcode::ErrNotFound));
  EXPECT_EQ(e.code(), 10004);
  EXPECT_EQ(e.message(), "资源不存在");
  EXPECT_EQ(e.Text(), "errcode 10004: 资源不存在: sql: no rows");
}

}  // namespace
}  // namespace norla::core
