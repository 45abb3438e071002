#pragma once

// Generated codes of new products ("SP…") and warehouses ("WH…"): the prefix and the current Unix time
// in milliseconds modulo 10^9. A create whose code hits the unique key draws again: the next few tries
// take the following milliseconds' values, so two creates within one millisecond get consecutive codes;
// later tries jump a random distance ahead, so that many creates at once (an import, several tills, a
// load of clients on the cloud) do not all step through the same values together and run out of tries.

#include <string>
#include <string_view>

#include "core/clock.h"

namespace norla::service::masterdata {

// How many codes a create tries before it reports the conflict.
inline constexpr int kGeneratedCodeTries = 16;

// The code of try `attempt` (0 for the first).
std::string GeneratedCode(std::string_view prefix, const core::Clock& clock, int attempt = 0);

}  // namespace norla::service::masterdata
