#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace norla::core {

// The JSON envelope of every API answer: {"code","message"[,"data"][,"request_id"]} in that order.
// `data` is written only when non-null `data` is passed (a JSON null that is passed is written);
// request_id only when not empty.
std::string RenderEnvelope(int code, std::string_view message, const Json* data, std::string_view request_id);

// One page of a list: {"items","total","page","page_size"}.
Json PageData(Json items, int64_t total, int page, int page_size);

}  // namespace norla::core
