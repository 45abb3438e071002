/*
 * Wraps write requests so that each one answered below 500 is offered to the audit trail as a row.
 * AuditStep draws the row's identifier, runs the rest of the chain, then builds the row from the
 * request and lets a fill callback add its own columns; AuditLog supplies the callback that takes
 * them from the path and the signed-in user. The body goes through RedactSensitive, which parses
 * JSON into a Value tree, masks members by key and encodes the tree again, or falls back to a
 * keyword check when there is no tree to mask.
 */
#include "http/middleware/audit.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "core/text.h"
#include "db/columns.h"
#include "model/identity.h"
#include "service/admin/audit_trail.h"

namespace norla::http {
namespace {

using core::ContainsSensitiveKeyword;
using core::IsSensitiveKey;

// A decoded JSON value that keeps numbers exactly as written, so that masking changes nothing but the
// masked values.
struct Value {
  // A default Value is null, which ParseValue relies on when it reads the literal null.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // number lexeme, decoded string, or "true"/"false"
  std::vector<Value> items;
  std::map<std::string, Value> fields;  // sorted by bytes; a repeated key keeps its last value
};

// Recursive descent over a view it does not own, so the text must outlive the parser. i_ moves
// forward as input is consumed, and an empty optional from any step means the text is malformed
// and is passed straight up.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Stops after the first complete value. Text behind it is not looked at, and so is absent from
  // what is encoded later.
  std::optional<Value> ParseFirst() {
    SkipWS();
    return ParseValue(0);
  }

 private:
  // Bounds the recursion on hostile or broken nesting. Mask and Encode recurse over the same tree,
  // so this limit bounds their stack use too.
  static constexpr int kMaxDepth = 512;

  void SkipWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Consumes the text only on a full match, so a failed try leaves i_ in place for the next one.
  bool Literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  // Expects i_ on the first byte of the value, so callers skip whitespace before the call. The
  // first byte picks the branch, and whatever fits none of them is tried as a number.
  std::optional<Value> ParseValue(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return std::nullopt;
    Value v;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Value::kObject;
      SkipWS();
      if (Eat('}')) return v;
      while (true) {
        SkipWS();
        auto key = ParseString();
        if (!key) return std::nullopt;
        SkipWS();
        if (!Eat(':')) return std::nullopt;
        SkipWS();
        auto member = ParseValue(depth + 1);
        if (!member) return std::nullopt;
        v.fields[*key] = std::move(*member);
        SkipWS();
        // A comma must be followed by another key, because the loop goes back to ParseString; a
        // trailing comma as in {"a":1,} is therefore refused.
        if (Eat(',')) continue;
        if (Eat('}')) return v;
        return std::nullopt;
      }
    }
    if (c == '[') {
      ++i_;
      v.kind = Value::kArray;
      SkipWS();
      if (Eat(']')) return v;
      while (true) {
        SkipWS();
        auto item = ParseValue(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        SkipWS();
        if (Eat(',')) continue;
        if (Eat(']')) return v;
        return std::nullopt;
      }
    }
    if (c == '"') {
      auto str = ParseString();
      if (!str) return std::nullopt;
      v.kind = Value::kString;
      v.text = std::move(*str);
      return v;
    }
    for (std::string_view lit : {"true", "false"}) {
      if (Literal(lit)) {
        v.kind = Value::kBool;
        v.text = std::string(lit);
        return v;
      }
    }
    if (Literal("null")) return v;
    return ParseNumber();
  }

  // Checks the JSON number grammar but converts nothing: 1.50 or a 30-digit integer is kept letter
  // for letter, where a double would alter it.
  std::optional<Value> ParseNumber() {
    size_t start = i_;
    Eat('-');
    auto digits = [&] {
      size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - b;
    };
    // A leading zero stands alone. For [01] the number ends after 0, and the array then fails on
    // the 1, which is neither a comma nor a bracket.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (Eat('.') && digits() == 0) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (digits() == 0) return std::nullopt;
    }
    Value v;
    v.kind = Value::kNumber;
    v.text = std::string(s_.substr(start, i_ - start));
    return v;
  }

  // Writes one code point as one to four UTF-8 bytes. For 0xE9 the second branch gives 0xC0 | 3 =
  // 0xC3 and 0x80 | 0x29 = 0xA9.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<uint32_t> Hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= h - '0';
      else if (h >= 'a' && h <= 'f')
        v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v |= h - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> ParseString() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      // Raw control characters are not allowed inside a JSON string. The cast matters where char
      // is signed, since bytes of UTF-8 text would otherwise be negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return std::nullopt;
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            auto lo = Hex4();
            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              // The second escape was no low surrogate, so it is given back and read again on its
              // own; only the first becomes U+FFFD.
              i_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          AppendUTF8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Masks in place by key name, at any depth. Values under other keys are searched for nested
// members but otherwise stay as they are.
void Mask(Value& v) {
  if (v.kind == Value::kObject) {
    for (auto& [key, member] : v.fields) {
      if (IsSensitiveKey(key)) {
        // The whole member is replaced, so an object or array under a sensitive key disappears
        // with its contents and becomes a plain string.
        member = Value{};
        member.kind = Value::kString;
        member.text = core::kMasked;
      } else {
        Mask(member);
      }
    }
  } else if (v.kind == Value::kArray) {
    for (auto& item : v.items) Mask(item);
  }
}

// Writes a quoted JSON string. Besides what JSON requires, the characters <, > and & are escaped
// so that the text can sit inside HTML; other bytes from 0x20 up pass through unchanged, apart
// from the two separators handled below.
void EncodeString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // Line and paragraph separators break scripts that embed the text.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two remaining bytes of the separator; the loop's own step passes the first.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes compact JSON, with members in the byte order of the map and not in the order they were
// sent.
void Encode(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      out += "null";
      break;
    case Value::kBool:
    case Value::kNumber:
      out += v.text;
      break;
    case Value::kString:
      EncodeString(out, v.text);
      break;
    case Value::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        Encode(out, v.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.fields) {
        if (!first) out.push_back(',');
        first = false;
        EncodeString(out, key);
        out.push_back(':');
        Encode(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

// Drops one leading slash and keeps empty parts, so "/a/b/" gives "a", "b" and "". The views point
// into path and live only as long as it does.
std::vector<std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

core::NullString NullIfEmpty(std::string s) {
  return s.empty() ? core::NullString() : core::NullString(std::move(s));
}

}  // namespace

// The comparison is exact. An empty result tells AuditStep to let the request through without a
// row.
std::string MethodToAction(std::string_view method) {
  if (method == "POST") return "CREATE";
  if (method == "PUT") return "UPDATE";
  if (method == "DELETE") return "DELETE";
  return "";
}

// Skips the first two segments and takes the third as the module. With /a/b/orders/42/items the
// target type is items and the id 42; with /a/b/orders/42 it is orders and 42; with
// /a/b/orders/export it is export with no id. Shorter paths leave all fields empty.
RouteInfo ExtractRouteInfo(std::string_view path) {
  auto parts = SplitPath(path);
  RouteInfo info;
  if (parts.size() < 3) return info;
  info.module = std::string(parts[2]);
  if (parts.size() == 3) {
    info.target_type = info.module;
    return info;
  }
  const bool numeric = IsNumeric(parts[3]);
  if (parts.size() == 4) {
    info.target_type = numeric ? info.module : std::string(parts[3]);
  } else {
    info.target_type = std::string(numeric ? parts[4] : parts[3]);
  }
  if (numeric) info.target_id = std::string(parts[3]);
  return info;
}

// Returns the body in a form that can be stored. JSON that parses comes back re-encoded, so its
// spacing and key order may differ from what was sent even when nothing was masked.
std::string RedactSensitive(std::string_view body) {
  std::string_view trimmed = core::TrimSpace(body);
  if (trimmed.empty()) return std::string(body);
  if (trimmed.front() == '{' || trimmed.front() == '[') {
    auto value = Parser(trimmed).ParseFirst();
    if (value) {
      Mask(*value);
      std::string out;
      Encode(out, *value);
      return out;
    }
    // Without a tree, single members cannot be masked, so one keyword replaces the whole text. An
    // object cut off by the body limit before its closing brace also ends up here.
    if (ContainsSensitiveKeyword(trimmed)) return "[redacted:invalid json containing sensitive keyword]";
    return std::string(body);
  }
  if (ContainsSensitiveKeyword(trimmed)) return "[redacted:non-json body containing sensitive keyword]";
  return std::string(body);
}

// The returned handler owns copies of its arguments and is reused for every request, so fill must
// not keep state tied to one of them. The failure text is the log message for both a missing
// identifier and a failed record.
HandlerFunc AuditStep(std::shared_ptr<service::admin::AuditTrail> trail, std::string failure,
                      std::function<void(const Context&, model::AuditLog&)> fill) {
  return [trail = std::move(trail), failure = std::move(failure), fill = std::move(fill)](Context& c) {
    const std::string action = MethodToAction(c.Method());
    if (action.empty()) return c.Next();
    // The row's identifier is drawn first: without one (the identifier node's lease is lost) no row
    // could be written, and an audited write must not happen without its row. It is refused as every
    // write is then (10005, HTTP 503).
    auto id = core::NextID();
    if (!id.ok()) {
      if (!id.error().IsUnavailable()) log::Error(failure, {log::Err(id.error())});
      return c.AbortWithError(id.error());
    }
    c.Next();
    // A server error leaves no row, while requests refused with a 4xx status are recorded.
    if (c.StatusCode() >= 500) return;
    // Read after the chain: the route's body stage reads the body under the limit it grants (a package
    // upload's, say), after the header checks, which a read before it would have refused. Only the head
    // is kept for the row.
    std::string kept;
    if (c.ReadBody() == BodyStatus::kOK) kept = c.BodyHead(kAuditBodyLimit);

    model::AuditLog row;
    row.id = *id;
    row.action = action;
    row.detail = NullIfEmpty(kept.empty() ? std::string() : RedactSensitive(kept));
    row.ip = core::NullString(c.ClientIP());
    row.user_agent = NullIfEmpty(c.Header("User-Agent"));
    // Runs before the clipping below, so that the columns it sets are cut to size as well.
    fill(c, row);
    // What the request brought (its address, its user agent, its path) is kept as far as its column
    // holds it, so that a long or malformed value never costs the row.
    db::ClipToColumns(row, "sys_audit_log");
    // The handlers have already run by now, so a failed record is logged and does not change the
    // outcome of the request.
    if (auto st = trail->Record(row); !st.ok()) log::Error(failure, {log::Err(st.error())});
  };
}

HandlerFunc AuditLog(std::shared_ptr<service::admin::AuditTrail> trail) {
  return AuditStep(std::move(trail),
                   "failed to create audit log", [](const Context& c, model::AuditLog& row) {
                     RouteInfo info = ExtractRouteInfo(c.Path());
                     row.tenant_id = c.TenantID();
                     // An id of 0 means no user is known, and the column is then left at its
                     // default.
                     if (c.UserID() != 0) row.user_id = c.UserID();
                     row.username = NullIfEmpty(c.Username());
                     row.module = NullIfEmpty(info.module);
                     row.target_type = NullIfEmpty(info.target_type);
                     row.target_id = NullIfEmpty(info.target_id);
                   });
}

}  // namespace norla::http
