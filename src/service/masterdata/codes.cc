#include "service/masterdata/codes.h"

#include <chrono>
#include <random>

namespace norla::service::masterdata {

namespace {
// Tries that step one millisecond at a time before the random jumps begin.
constexpr int kSteppedTries = 4;
constexpr int64_t kModulus = 1000000000;
}  // namespace

std::string GeneratedCode(std::string_view prefix, const core::Clock& clock, int attempt) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  int64_t offset = attempt;
  if (attempt > kSteppedTries) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    offset += std::uniform_int_distribution<int64_t>(1, 100000)(rng);
  }
  std::string out(prefix);
  out += std::to_string((ms % kModulus + offset) % kModulus);
  return out;
}

}  // namespace norla::service::masterdata
