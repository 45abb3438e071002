/*
 * Builds JSON response envelopes as text. RenderEnvelope serialises a document and hands it to
 * RenderEnvelopeText, which also takes data already rendered. For pages, PageData builds the data
 * as a document, while ClosePageEnvelope finishes an envelope whose items the caller has already
 * written to the string.
 */
#include "core/response.h"

namespace norla::core {

std::string RenderEnvelope(int code, std::string_view message, const Json* data,
                           std::string_view request_id) {
  if (data == nullptr) return RenderEnvelopeText(code, message, nullptr, request_id);
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  std::string text = data->dump(-1, ' ', false, Json::error_handler_t::replace);
  return RenderEnvelopeText(code, message, &text, request_id);
}

std::string RenderEnvelopeText(int code, std::string_view message, const std::string* data_text,
                               std::string_view request_id) {
  // Written piece by piece: the text is the one of the document {code, message, data, request_id},
  // without copying the data into a document of its own first.
  std::string out;
  out.reserve(48 + message.size() + (data_text ? data_text->size() : 0) + request_id.size());
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  AppendJsonString(out, message);
  if (data_text != nullptr) {
    out += ",\"data\":";
    // Copied in verbatim, so it must already be one complete JSON value.
    out += *data_text;
  }
  if (!request_id.empty()) {
    out += ",\"request_id\":";
    AppendJsonString(out, request_id);
  }
  out.push_back('}');
  return out;
}

Json PageData(Json items, int64_t total, int page, int page_size) {
  Json j = Json::object();
  j["items"] = std::move(items);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  return j;
}

void ClosePageEnvelope(std::string& out, int64_t total, int page, int page_size,
                       std::string_view request_id) {
  out += ",\"total\":";
  AppendJsonInt(out, total);
  out += ",\"page\":";
  AppendJsonInt(out, page);
  out += ",\"page_size\":";
  AppendJsonInt(out, page_size);
  // Closes the data object the caller left open; the last brace closes the envelope, so request_id
  // lands outside data.
  out.push_back('}');
  if (!request_id.empty()) {
    out += ",\"request_id\":";
    AppendJsonString(out, request_id);
  }
  out.push_back('}');
}

}  // namespace norla::core
