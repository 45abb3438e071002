#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "http/context.h"

namespace norla::http {

// A sliding log per client key: at most `limit` admissions in any `window`. Refused requests are not
// recorded, so a burst of refusals does not lengthen the refusal. A background sweeper drops stamps that
// left the window (and keys left empty) once per window; it stops when the limiter is stopped or
// destroyed.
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

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<core::TimePoint>> requests_;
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
