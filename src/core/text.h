#pragma once

#include <string>
#include <string_view>

namespace norla::core {

// Cuts `s` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string TruncateUTF8(std::string_view s, size_t max_bytes);

// `s` as valid UTF-8: every byte that does not belong to a well-formed character becomes U+FFFD.
std::string ValidUTF8(std::string_view s);
// A short excerpt of input text for a message: at most `max_bytes` bytes, cut on a character boundary
// and marked with "…" when cut. Every message that quotes what a client sent goes through it, so no
// answer or log line grows with the input.
inline constexpr size_t kExcerptBytes = 64;
std::string Excerpt(std::string_view s, size_t max_bytes = kExcerptBytes);

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and code points past U+10FFFF included). ASCII is 1.
size_t UTF8SequenceLength(std::string_view s, size_t i);
// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos.
size_t InvalidUTF8Offset(std::string_view s);
// The line (from 1) that holds byte `offset` of `s`.
size_t LineOfOffset(std::string_view s, size_t offset);

// ASCII lower-casing and trimming of spaces, tabs and line ends.
std::string ToLowerASCII(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// Compares two secrets in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal of `n` random bytes from the system's cryptographic source.
std::string RandomHex(size_t n);

}  // namespace norla::core
