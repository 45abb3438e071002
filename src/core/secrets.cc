#include "core/secrets.h"

#include "core/text.h"

namespace norla::core {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlnum(char c) { return IsLower(c) || IsUpper(c) || (c >= '0' && c <= '9'); }

bool HasSecretWord(std::string_view lower) {
  for (std::string_view w : {"password", "secret", "token", "authorization"})
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

// Whether "pin" is one of the words of `s`: words end at anything but a letter or digit, and where a
// lower-case letter meets an upper-case one (pinCode, userPIN). `camel` splits at case changes.
bool HasPinWord(std::string_view s, bool camel) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    const bool end = i == s.size() || !IsAlnum(s[i]) || (camel && i > start && IsLower(s[i - 1]) && IsUpper(s[i]));
    if (!end) continue;
    if (i - start == 3 && ToLowerASCII(s.substr(start, 3)) == "pin") return true;
    start = i == s.size() || IsAlnum(s[i]) ? i : i + 1;
  }
  return false;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) { return HasSecretWord(ToLowerASCII(key)) || HasPinWord(key, true); }

bool ContainsSensitiveKeyword(std::string_view text) {
  return HasSecretWord(ToLowerASCII(text)) || HasPinWord(text, false);
}

bool MaskSensitive(Json& v) {
  bool masked = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveKey(it.key())) {
        it.value() = std::string(kMasked);
        masked = true;
      } else {
        masked = MaskSensitive(it.value()) || masked;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) masked = MaskSensitive(item) || masked;
  }
  return masked;
}

}  // namespace norla::core
