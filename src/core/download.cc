#include "core/download.h"

namespace norla::core {

namespace {
bool IsASCIIAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string ToASCIIFallback(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (IsASCIIAlnum(c) || c == '(' || c == ')' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ' || c == '\t') {
      out.push_back('_');
    }
    // Every other byte, including each byte of a non-ASCII character, is dropped.
  }
  auto trimmed = [](char c) { return c == '_' || c == '-' || c == '.'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  return out.substr(b, e - b);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = IsASCIIAlnum(ch);
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AttachmentDisposition(std::string_view file_name) {
  std::string fallback = ToASCIIFallback(file_name);
  if (fallback.empty()) fallback = "download";
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + PathEscape(file_name);
}

}  // namespace norla::core
