/*
 * Writes each entry through spdlog as its message followed by its fields as compact JSON.
 */
#include "http/log.h"

#include <spdlog/spdlog.h>

namespace norla::http {

namespace {

std::string Fields(const core::Json& fields) {
  if (!fields.is_object() || fields.empty()) return {};
  // Invalid UTF-8 is replaced here; with the default handler dump would throw out of the logging
  // call.
  return " " + fields.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

void LogInfo(std::string_view message, const core::Json& fields) {
  spdlog::info("{}{}", message, Fields(fields));
}

void LogWarn(std::string_view message, const core::Json& fields) {
  spdlog::warn("{}{}", message, Fields(fields));
}

void LogError(std::string_view message, const core::Json& fields) {
  spdlog::error("{}{}", message, Fields(fields));
}

}  // namespace norla::http
