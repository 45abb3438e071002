/*
 * Converts identifiers and JSON between text and values, in support of the templates in
 * core/json.h. The append functions add to the caller's buffer, so a record is written piece by
 * piece with no document built; AppendJsonDocument is the slower path, and AppendJsonString falls
 * back on it for malformed UTF-8. Both paths must give the same text.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <charconv>

#include "core/text.h"

namespace norla::core {

std::string IdToString(int64_t id) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room and its error code is ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, id);
  (void)ec;
  return std::string(buf, p);
}

bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over here: "+5" gives 5.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return false;  // "+" alone or "+-5"
  }
  // Parse into a local so that a failure leaves `out` as it was.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Stopping short of the end refuses "12x"; a value beyond 64 bits comes back as an error code.
  if (ec != std::errc() || p != e) return false;
  out = v;
  return true;
}

namespace json_detail {
void Fail(std::string_view field, std::string_view want, const char* got) {
  throw JsonDecodeError(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, field, want));
}
}  // namespace json_detail

void AppendJsonDocument(std::string& out, const Json& j) {
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Kept so that the malformed case can drop everything this call has written, opening quote
  // included.
  const size_t start = out.size();
  out.push_back('"');
  // Bytes that need no escaping are copied in runs that only quotes, backslashes and control
  // characters end; multi-byte sequences are checked to be well-formed as the run passes them.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = UTF8SequenceLength(s, i);
      if (n == 0) {
        // Malformed text: written the way the document writer replaces it.
        out.resize(start);
        AppendJsonDocument(out, Json(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    // The next run starts after the escaped byte, which is thereby not copied raw.
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

void AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // Below 2^53 the cast is exact: 2.0 is written as 2, and -0.0 as 0.
    out += "null";
  } else if (std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15) {
    AppendJsonInt(out, static_cast<int64_t>(d));
  } else {
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
  }
}

Result<Json> ParseJson(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New(errcode::kBadRequest, "请求参数错误").Wrap("invalid JSON");
  return j;
}

}  // namespace norla::core
