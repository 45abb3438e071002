#include "http/middleware/ratelimit.h"

#include <malloc.h>

#include <algorithm>
#include <functional>

#include "core/logger.h"

namespace norla::http {

GlobalRateLimiter::GlobalRateLimiter(int limit, std::chrono::milliseconds window, const core::Clock& clock,
                                     bool start_sweeper)
    : limit_(limit), window_(window), clock_(clock) {
  if (start_sweeper) sweeper_ = std::thread([this] { SweepLoop(); });
}

GlobalRateLimiter::~GlobalRateLimiter() { Stop(); }

namespace {

// Keys dropped by one sweep after which freed memory is handed back to the system.
constexpr size_t kTrimAfterKeys = 1000;

// Drops the stamps at or before `cutoff` (all at the front: stamps are kept oldest first).
void DropExpired(std::vector<core::TimePoint>& stamps, core::TimePoint cutoff) {
  auto keep = std::find_if(stamps.begin(), stamps.end(), [cutoff](core::TimePoint t) { return t > cutoff; });
  stamps.erase(stamps.begin(), keep);
}

}  // namespace

GlobalRateLimiter::Shard& GlobalRateLimiter::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

bool GlobalRateLimiter::Allow(const std::string& key) {
  const core::TimePoint now = clock_.Now();
  const core::TimePoint cutoff = now - window_;
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto& stamps = shard.requests[key];
  DropExpired(stamps, cutoff);
  if (static_cast<int>(stamps.size()) < limit_) {
    stamps.push_back(now);
    return true;
  }
  return false;
}

void GlobalRateLimiter::Sweep() {
  const core::TimePoint cutoff = clock_.Now() - window_;
  size_t dropped = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.requests.begin(); it != shard.requests.end();) {
      auto& stamps = it->second;
      DropExpired(stamps, cutoff);
      if (stamps.empty()) {
        it = shard.requests.erase(it);
        ++dropped;
      } else {
        if (stamps.capacity() > 2 * stamps.size() + 8) stamps.shrink_to_fit();
        ++it;
      }
    }
    // A burst of distinct clients leaves a large bucket array behind; let it shrink.
    if (shard.requests.bucket_count() > 4 * (shard.requests.size() + 16)) shard.requests.rehash(0);
  }
  // A crowd of clients gone quiet leaves its memory in the allocator's free lists; give it back.
  if (dropped >= kTrimAfterKeys) ::malloc_trim(0);
}

size_t GlobalRateLimiter::KeyCount() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.requests.size();
  }
  return n;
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
