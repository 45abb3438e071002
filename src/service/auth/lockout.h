#pragma once

// The login lock-out: 5 failed sign-ins of one login key within 5 minutes lock that key for 15 minutes.
// One instance is shared by the tenant and the platform sign-in; the platform console lists and unlocks
// keys. State lives in memory only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"

namespace norla::service::auth {

// One locked key as the console lists it.
struct LockedUser {
  std::string username;  // the whole login key, prefix included
  int failures = 0;
  std::string locked_at;  // local time, YYYY-MM-DD HH:MM:SS
  int remaining_sec = 0;
};
NORLA_FIELDS(LockedUser, username, failures, locked_at, remaining_sec)

// The 30005 message for a lock with `remaining_sec` seconds left: "账户已锁定，请 %d 分 %d 秒后再试".
std::string LockedMessage(int64_t remaining_sec);

class LoginRateLimiter {
 public:
  static constexpr std::chrono::minutes kWindow{5};
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kLockDuration{15};
  static constexpr std::chrono::minutes kSweepInterval{10};

  // Starts the clean-up task (every 10 minutes) unless `start_sweeper` is false. The clock must outlive
  // the limiter.
  explicit LoginRateLimiter(const core::Clock& clock = core::SystemClock(), bool start_sweeper = true);
  ~LoginRateLimiter();
  LoginRateLimiter(const LoginRateLimiter&) = delete;
  LoginRateLimiter& operator=(const LoginRateLimiter&) = delete;

  // Stops and joins the clean-up task; idempotent. Call before the process tears down.
  void Stop();

  // Counts one failure; the fifth within the window locks (each further one renews the lock).
  void RecordFailure(std::string_view key);
  // Whether the key is locked; a lock that has run out is removed with its count.
  bool IsLocked(std::string_view key);
  // Forgets the key (after a successful sign-in).
  void ResetKey(std::string_view key);
  // Forgets the key (the console's unlock).
  void UnlockUser(std::string_view key);
  // Every key whose lock is still in force, in no particular order.
  std::vector<LockedUser> GetLockedUsers();
  // Whole seconds of the lock left, 0 when not locked.
  int64_t RemainingLockSeconds(std::string_view key);

  // The check and the count of one attempt in one step, so that parallel guesses cannot slip past the
  // limit between "is it locked?" and "count the failure". A locked key answers locked with the
  // remaining seconds and counts nothing. Otherwise the attempt is counted as a failure at once
  // (possibly locking the key for later attempts); the caller then settles it with ResetKey on success,
  // leaves it counted on a wrong password, or hands it back with Release for any other outcome.
  struct Attempt {
    bool locked = false;
    int64_t remaining_sec = 0;
  };
  Attempt Reserve(std::string_view key);
  void Release(std::string_view key);

  // Runs one clean-up pass now (what the task does every 10 minutes).
  void Sweep();

 private:
  struct Entry {
    int failures = 0;
    core::TimePoint first_at{};
    core::TimePoint locked_at{};  // the epoch means not locked
    bool locked() const { return locked_at != core::TimePoint{}; }
  };

  void CountFailureLocked(const std::string& key, core::TimePoint now);
  int64_t RemainingLocked(const Entry& e, core::TimePoint now) const;
  void Run();

  const core::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> attempts_;  // guarded by mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread sweeper_;
};

}  // namespace norla::service::auth
