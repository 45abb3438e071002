#include "service/auth/lockout.h"

#include <exception>

#include "core/logger.h"

namespace norla::service::auth {

std::string LockedMessage(int64_t remaining_sec) {
  if (remaining_sec < 0) remaining_sec = 0;
  return "账户已锁定，请 " + std::to_string(remaining_sec / 60) + " 分 " +
         std::to_string(remaining_sec % 60) + " 秒后再试";
}

LoginRateLimiter::LoginRateLimiter(const core::Clock& clock, bool start_sweeper) : clock_(clock) {
  if (start_sweeper) sweeper_ = std::thread([this] { Run(); });
}

LoginRateLimiter::~LoginRateLimiter() { Stop(); }

void LoginRateLimiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void LoginRateLimiter::Run() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lock, kSweepInterval, [this] { return stopping_; })) break;
    lock.unlock();
    try {
      Sweep();
    } catch (const std::exception& e) {
      log::Warn("login lock-out clean-up failed", {log::Err(e.what())});
    } catch (...) {
      log::Warn("login lock-out clean-up failed", {log::Err("unknown exception")});
    }
    lock.lock();
  }
}

void LoginRateLimiter::CountFailureLocked(const std::string& key, core::TimePoint now) {
  auto it = attempts_.find(key);
  if (it == attempts_.end() || now - it->second.first_at > kWindow) {
    attempts_[key] = Entry{1, now, core::TimePoint{}};
    return;
  }
  Entry& e = it->second;
  ++e.failures;
  if (e.failures >= kMaxFailures) e.locked_at = now;
}

int64_t LoginRateLimiter::RemainingLocked(const Entry& e, core::TimePoint now) const {
  if (!e.locked()) return 0;
  auto left = kLockDuration - (now - e.locked_at);
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

void LoginRateLimiter::RecordFailure(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  CountFailureLocked(std::string(key), clock_.Now());
}

bool LoginRateLimiter::IsLocked(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end() || !it->second.locked()) return false;
  if (clock_.Now() - it->second.locked_at <= kLockDuration) return true;
  attempts_.erase(it);
  return false;
}

void LoginRateLimiter::ResetKey(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attempts_.find(key);
  if (it != attempts_.end()) attempts_.erase(it);
}

void LoginRateLimiter::UnlockUser(std::string_view key) { ResetKey(key); }

std::vector<LockedUser> LoginRateLimiter::GetLockedUsers() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.Now();
  std::vector<LockedUser> out;
  for (const auto& [key, e] : attempts_) {
    if (!e.locked() || now - e.locked_at >= kLockDuration) continue;
    out.push_back(LockedUser{key, e.failures, core::FormatLocal(e.locked_at),
                             static_cast<int>(RemainingLocked(e, now))});
  }
  return out;
}

int64_t LoginRateLimiter::RemainingLockSeconds(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return 0;
  return RemainingLocked(it->second, clock_.Now());
}

LoginRateLimiter::Attempt LoginRateLimiter::Reserve(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.Now();
  std::string k(key);
  auto it = attempts_.find(k);
  if (it != attempts_.end() && it->second.locked()) {
    if (now - it->second.locked_at <= kLockDuration) return Attempt{true, RemainingLocked(it->second, now)};
    attempts_.erase(it);
  }
  CountFailureLocked(k, now);
  return Attempt{};
}

void LoginRateLimiter::Release(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  Entry& e = it->second;
  if (--e.failures <= 0) {
    attempts_.erase(it);
    return;
  }
  if (e.failures < kMaxFailures) e.locked_at = core::TimePoint{};
}

void LoginRateLimiter::Sweep() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.Now();
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    const Entry& e = it->second;
    bool drop = e.locked() ? now - e.locked_at > kLockDuration : now - e.first_at > kWindow;
    it = drop ? attempts_.erase(it) : std::next(it);
  }
}

}  // namespace norla::service::auth
