#pragma once

#include <cstddef>
#include <filesystem>

namespace norla::testing {

// The number of threads this process runs now: whether a background task really started or ended.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace norla::testing
