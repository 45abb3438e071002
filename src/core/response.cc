#include "core/response.h"

namespace norla::core {

std::string RenderEnvelope(int code, std::string_view message, const Json* data, std::string_view request_id) {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = std::string(message);
  if (data != nullptr) j["data"] = *data;
  if (!request_id.empty()) j["request_id"] = std::string(request_id);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json PageData(Json items, int64_t total, int page, int page_size) {
  Json j = Json::object();
  j["items"] = std::move(items);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  return j;
}

}  // namespace norla::core
