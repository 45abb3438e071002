#pragma once

#include <string>
#include <string_view>

namespace norla::core {

// Cuts `s` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string TruncateUTF8(std::string_view s, size_t max_bytes);

// `s` as valid UTF-8: every byte that does not belong to a well-formed character becomes U+FFFD.
std::string ValidUTF8(std::string_view s);

// ASCII lower-casing and trimming of spaces, tabs and line ends.
std::string ToLowerASCII(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// Compares two secrets in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal of `n` random bytes from the system's cryptographic source.
std::string RandomHex(size_t n);

}  // namespace norla::core
