#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace norla::core {

// bcrypt hash of a password in its standard text form ("$2b$10$" + 53 characters), with a salt from
// the system's cryptographic random source. bcrypt reads only 72 bytes, so a longer password (or one
// holding a NUL byte) is refused rather than silently cut (10001, CheckPassword of core/bounds.h); a
// cost outside 4..31 is refused too.
Result<std::string> HashPassword(std::string_view plain, int cost = 10);

// Whether `plain` matches a bcrypt hash ("$2a$", "$2b$" or "$2y$", as other bcrypt implementations
// write them). The comparison takes the same time wherever the texts differ; a malformed hash never
// matches.
bool VerifyPassword(std::string_view plain, std::string_view hash);

}  // namespace norla::core
