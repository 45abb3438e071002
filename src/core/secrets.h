#pragma once

// Which keys of a request or a log entry hold secrets, and masking them. A key is sensitive when its
// name, in any letter case, contains "password", "secret", "token" or "authorization"
// (admin_password, api_secret, refresh_token), or has "pin" as one of its words (pin, desktop_pin,
// pinCode; not pinyin_name or shipping_address).

#include <string_view>

#include "core/json.h"

namespace norla::core {

bool IsSensitiveKey(std::string_view key);

// Whether a text that is not a JSON document (a form, a cut-off body) names a sensitive key anywhere.
bool ContainsSensitiveKeyword(std::string_view text);

// Replaces the value of every sensitive key of the objects in `v`, at any depth, by "***"; true when
// anything was replaced.
bool MaskSensitive(Json& v);

// The text that stands in for a masked value.
inline constexpr std::string_view kMasked = "***";

}  // namespace norla::core
