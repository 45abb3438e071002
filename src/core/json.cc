#include "core/json.h"

#include <charconv>

#include <fmt/format.h>

namespace norla::core {

std::string IdToString(int64_t id) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, id);
  (void)ec;
  return std::string(buf, p);
}

bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return false;  // "+" alone or "+-5"
  }
  // Parse into a local so that a failure leaves `out` as it was.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return false;
  out = v;
  return true;
}

namespace json_detail {
void Fail(std::string_view field, std::string_view want, const char* got) {
  throw JsonDecodeError(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, field, want));
}
}  // namespace json_detail

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New(10001, "请求参数错误").Wrap("invalid JSON");
  return j;
}

}  // namespace norla::core
