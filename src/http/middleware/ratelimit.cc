#include "http/middleware/ratelimit.h"

#include "core/logger.h"

namespace norla::http {

GlobalRateLimiter::GlobalRateLimiter(int limit, std::chrono::milliseconds window, const core::Clock& clock,
                                     bool start_sweeper)
    : limit_(limit), window_(window), clock_(clock) {
  if (start_sweeper) sweeper_ = std::thread([this] { SweepLoop(); });
}

GlobalRateLimiter::~GlobalRateLimiter() { Stop(); }

bool GlobalRateLimiter::Allow(const std::string& key) {
  const core::TimePoint now = clock_.Now();
  const core::TimePoint cutoff = now - window_;
  std::lock_guard lock(mu_);
  auto& stamps = requests_[key];
  // Stamps are kept oldest first, so expired ones are all at the front.
  while (!stamps.empty() && stamps.front() <= cutoff) stamps.pop_front();
  if (static_cast<int>(stamps.size()) < limit_) {
    stamps.push_back(now);
    return true;
  }
  return false;
}

void GlobalRateLimiter::Sweep() {
  const core::TimePoint cutoff = clock_.Now() - window_;
  std::lock_guard lock(mu_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto& stamps = it->second;
    while (!stamps.empty() && stamps.front() <= cutoff) stamps.pop_front();
    if (stamps.empty()) {
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t GlobalRateLimiter::KeyCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void GlobalRateLimiter::SweepLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, window_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      Sweep();
    } catch (const std::exception& e) {
      log::Error("rate limiter sweep failed", {{"error", e.what()}});
    }
    lock.lock();
  }
}

void GlobalRateLimiter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

HandlerFunc RateLimit(std::shared_ptr<GlobalRateLimiter> limiter) {
  return [limiter = std::move(limiter)](Context& c) {
    if (!limiter->Allow(c.ClientIP())) {
      c.AbortWithError(errcode::ErrTooManyRequests);
      return;
    }
    c.Next();
  };
}

}  // namespace norla::http
