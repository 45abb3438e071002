#pragma once

// Generated codes of new products ("SP…") and warehouses ("WH…"): the prefix and the current Unix time
// in milliseconds modulo 10^9. A create whose code hits the unique key draws again with the next value
// of the same form, so two creates within one millisecond both get a code.

#include <string>
#include <string_view>

#include "core/clock.h"

namespace norla::service::masterdata {

// How many codes a create tries before it reports the conflict.
inline constexpr int kGeneratedCodeTries = 5;

// The code of try `attempt` (0 for the first).
std::string GeneratedCode(std::string_view prefix, const core::Clock& clock, int attempt = 0);

}  // namespace norla::service::masterdata
