#pragma once

#include <chrono>
#include <condition_variable>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "http/context.h"

namespace norla::http {

// A sliding log per client key: at most `limit` admissions in any `window`. Refused requests are not
// recorded, so a burst of refusals does not lengthen the refusal. A background sweeper drops stamps that
// left the window (and keys left empty) once per window; it stops when the limiter is stopped or
// destroyed. Keys are spread over independently locked shards, so requests from different clients
// never wait for each other.
class GlobalRateLimiter {
 public:
  GlobalRateLimiter(int limit, std::chrono::milliseconds window, const core::Clock& clock = core::SystemClock(),
                    bool start_sweeper = true);
  ~GlobalRateLimiter();
  GlobalRateLimiter(const GlobalRateLimiter&) = delete;
  GlobalRateLimiter& operator=(const GlobalRateLimiter&) = delete;

  bool Allow(const std::string& key);
  // One sweep now (the sweeper's work).
  void Sweep();
  // Signals the sweeper and joins it; idempotent.
  void Stop();

  size_t KeyCount() const;

 private:
  void SweepLoop();

  static constexpr size_t kShards = 64;
  // A key's admission times that may still count, oldest first. A vector rather than a deque: most
  // keys hold a stamp or two, and a deque's first block alone is half a kilobyte.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<core::TimePoint>> requests;
  };
  Shard& ShardOf(const std::string& key);

  std::array<Shard, kShards> shards_;
  const int limit_;
  const std::chrono::milliseconds window_;
  const core::Clock& clock_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// Refuses a client over the limit with 10006 "请求过于频繁" (HTTP 429).
HandlerFunc RateLimit(std::shared_ptr<GlobalRateLimiter> limiter);

}  // namespace norla::http
