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
// The success answer of one page written in one buffer around its items: kPageEnvelopeOpen, the items'
// JSON text, then ClosePageEnvelope give RenderEnvelope(0, "success", PageData(items, ...), request_id).
inline constexpr std::string_view kPageEnvelopeOpen = R"({"code":0,"message":"success","data":{"items":)";
void ClosePageEnvelope(std::string& out, int64_t total, int page, int page_size, std::string_view request_id);

}  // namespace norla::core
