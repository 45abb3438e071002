#include "core/download.h"

namespace norla::core {

namespace {
bool IsASCIIAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The trailing ".abc" parts of a name whose characters are ASCII letters and digits, dots included;
// the whole name is never its own extension.
size_t ExtensionStart(std::string_view name) {
  size_t start = name.size();
  for (size_t end = name.size(); end > 0;) {
    size_t dot = name.find_last_of('.', end - 1);
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == end) break;
    bool plain = true;
    for (size_t i = dot + 1; i < end && plain; ++i) plain = IsASCIIAlnum(name[i]);
    if (!plain) break;
    start = end = dot;
  }
  return start;
}

// ASCII letters, digits and ( ) - . _ kept, blanks as _, the rest dropped, ends trimmed of _ - .
std::string PlainStem(std::string_view name) {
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
}  // namespace

std::string ToASCIIFallback(std::string_view name) {
  const size_t ext = ExtensionStart(name);
  std::string stem = PlainStem(name.substr(0, ext));
  if (stem.empty()) stem = "download";
  return stem.append(name.substr(ext));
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
  return "attachment; filename=\"" + ToASCIIFallback(file_name) + "\"; filename*=UTF-8''" + PathEscape(file_name);
}

}  // namespace norla::core
