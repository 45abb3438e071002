#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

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

// Runs `n` threads of `body(thread index)` started together.
template <class F>
void RunTogether(int n, F body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

}  // namespace norla::testing
