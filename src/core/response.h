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
// The same with the data already written as JSON text (nullptr: no data).
std::string RenderEnvelopeText(int code, std::string_view message, const std::string* data_text,
                               std::string_view request_id);

// One page of a list: {"items","total","page","page_size"}.
Json PageData(Json items, int64_t total, int page, int page_size);
// The text of PageData with the items already written as JSON text.
std::string PageDataText(std::string_view items_text, int64_t total, int page, int page_size);

}  // namespace norla::core
