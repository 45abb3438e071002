/*
 * Gives a request one decimal text as its identifier and puts it in both the response header and
 * the context before the later stages run.
 */
#include "http/middleware/request_id.h"

#include <atomic>
#include <chrono>
#include <string>

#include "core/idgen.h"

namespace norla::http {

namespace {

int64_t NanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HandlerFunc RequestID(IdSource source) {
  return [source = std::move(source)](Context& c) {
    int64_t id = 0;
    // An empty std::function tests false, which is how the default argument selects the process
    // generator.
    auto r = source ? source() : core::NextID();
    id = r.ok() ? *r : NanosNow();
    std::string text = std::to_string(id);
    c.SetHeader("X-Request-ID", text);
    c.SetRequestID(std::move(text));
    c.Next();
  };
}

}  // namespace norla::http
