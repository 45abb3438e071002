#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace norla::testing {

// The number of threads this process runs now: whether a background task really started or ended.
// A sanitizer's runtime starts a thread of its own when the process makes its first thread, so one is
// made and joined before the first count: that thread then stays out of the differences tests take.
inline size_t ThreadCount() {
  [[maybe_unused]] static const bool runtime_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace norla::testing
