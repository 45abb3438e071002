#pragma once

#include <string_view>

#include "core/json.h"

namespace norla::http {

// Structured log entries of the HTTP layer: a message plus named fields.
void LogInfo(std::string_view message, const core::Json& fields = core::Json::object());
void LogWarn(std::string_view message, const core::Json& fields = core::Json::object());
void LogError(std::string_view message, const core::Json& fields = core::Json::object());

}  // namespace norla::http
