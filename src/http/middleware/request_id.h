#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "http/context.h"

namespace norla::http {

// Source of request identifiers (the process's identifier generator).
using IdSource = std::function<core::Result<int64_t>()>;

// Gives every request a new identifier: context value request_id and header X-Request-ID. A header sent
// by the client is ignored. The default source is the process's identifier generator; when the source
// fails, the current time in nanoseconds stands in.
HandlerFunc RequestID(IdSource source = {});

}  // namespace norla::http
