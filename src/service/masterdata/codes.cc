#include "service/masterdata/codes.h"

#include <chrono>

namespace norla::service::masterdata {

std::string GeneratedCode(std::string_view prefix, const core::Clock& clock, int attempt) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  const int64_t v = (ms % 1000000000 + attempt) % 1000000000;
  std::string out(prefix);
  out += std::to_string(v);
  return out;
}

}  // namespace norla::service::masterdata
