#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norla::core {

// A lock whose waits can have a limit, as std::timed_mutex offers, built from a std::mutex and a
// condition variable: the timed waits of std::timed_mutex (pthread_mutex_clocklock) are invisible to
// GCC 12's ThreadSanitizer, which then reports every unlock after one as the unlock of an unlocked
// mutex, and those false reports hide real ones. Any thread may unlock it.
class TimedLock {
 public:
  void lock() {
    std::unique_lock g(mu_);
    freed_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock g(mu_);
    if (!freed_.wait_until(g, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    // Every waiter: one whose wait is just ending might otherwise take the only wake-up with it.
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;  // guarded by mu_
};

// A lock per key (a tenant's sheet, a cashier), dropped once nobody holds it; its waits can have a
// limit (try_lock_for). Hold the answer for as long as the key must stay locked:
// `auto m = locks.Get(key); std::lock_guard g(*m);`.
class KeyedLocks {
 public:
  std::shared_ptr<TimedLock> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<TimedLock>> locks_;  // guarded by mu_
};

}  // namespace norla::core
