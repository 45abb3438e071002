#pragma once

#include <string>
#include <string_view>

namespace norla::core {

// The lower-case search initials stored with product and partner names: for each character, a Han
// character gives the first letter of its (first) Mandarin reading, or nothing when it has none; any
// other letter or decimal digit, of any script, is kept in lower case; everything else is dropped.
// "可口可乐 330ml" -> "kkkl330ml", "ABC饮料" -> "abcyl". Bytes that are not valid UTF-8 are dropped.
// At most kMaxInitials characters are kept: what the pinyin_name columns hold.
inline constexpr size_t kMaxInitials = 191;
std::string Initials(std::string_view text);

}  // namespace norla::core
