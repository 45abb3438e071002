#pragma once

// The login lock-out: 5 wrong passwords for one login key within 5 minutes lock that key for 15
// minutes. One instance is shared by the tenant and the platform sign-in; the platform console lists
// and unlocks keys. The counts live in the database (sys_login_attempt), so every server sharing it
// counts the same failures and holds the same locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/fields.h"
#include "core/logger.h"
#include "core/result.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
struct Repos;
}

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
  // How long a password check counts as under way at most: a server that stopped in the middle of
  // one holds no attempt of its key back for longer.
  static constexpr std::chrono::seconds kCheckTerm{30};
  // How long an attempt waits for the checks of its key under way before it is refused (10006).
  static constexpr std::chrono::seconds kHoldBack{30};

  // The counts in `db`, timed by `clock` (which must outlive the limiter). Starts the clean-up task
  // (every 10 minutes) unless `start_sweeper` is false.
  explicit LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock(),
                            bool start_sweeper = true);
  // The same over the stores' database, on the system clock, with its clean-up task.
  explicit LoginRateLimiter(const repo::Repos& repos);
  ~LoginRateLimiter();
  LoginRateLimiter(const LoginRateLimiter&) = delete;
  LoginRateLimiter& operator=(const LoginRateLimiter&) = delete;

  // Stops and joins the clean-up task; idempotent. Call before the process tears down.
  void Stop();

  // Counts one failure; the fifth within the window locks (each further one renews the lock).
  core::Status RecordFailure(std::string_view key);
  // Whether the key is locked; a lock that has run out is removed with its count.
  core::Result<bool> IsLocked(std::string_view key);
  // Forgets the key's count and lock (after a successful sign-in).
  core::Status ResetKey(std::string_view key);
  // The same (the console's unlock).
  core::Status UnlockUser(std::string_view key);
  // Every key whose lock is still in force, in no particular order.
  core::Result<std::vector<LockedUser>> GetLockedUsers();
  // Whole seconds of the lock left, 0 when not locked.
  core::Result<int64_t> RemainingLockSeconds(std::string_view key);

  // One password check of a key, in two steps. Admit lets it begin unless the key is locked (its
  // remaining seconds given) or the failures counted and the checks under way already reach the limit
  // (busy): parallel guesses then cannot get past the limit, yet nothing is counted before a password
  // has been found wrong. Settle ends a check that was admitted with its outcome: a wrong password
  // counts (and may lock), a success clears the count, anything else counts nothing.
  struct Admission {
    enum Kind { kAdmitted, kLocked, kBusy };
    Kind kind = kAdmitted;
    int64_t remaining_sec = 0;
  };
  enum class Outcome { kWrongPassword, kSignedIn, kOther };
  core::Result<Admission> Admit(std::string_view key);
  core::Status Settle(std::string_view key, Outcome outcome);

  // Runs `check` (a sign-in, answering core::Result<T>) for `key` behind the lock-out. A locked key
  // answers 30005 "账户已锁定，请 %d 分 %d 秒后再试" without a check; an attempt beyond the limit waits for
  // the checks of its key under way (up to kHoldBack, then 10006). Only an answer of 30004 (wrong user
  // name or password) counts as a failure; a success clears the key.
  template <class F>
  auto Guard(std::string_view key, F&& check) -> decltype(check());

  // Runs one clean-up pass now (what the task does every 10 minutes).
  core::Status Sweep();

 private:
  core::Result<Admission> AdmitOrWait(std::string_view key);
  int64_t NowMillis() const;
  void Run();

  std::shared_ptr<db::Database> db_;
  const core::Clock& clock_;

  // Wakes the attempts this program holds back whenever one of its checks ends (those of other
  // programs are seen at the next look).
  std::mutex settled_mu_;
  std::condition_variable settled_cv_;
  uint64_t settled_ = 0;  // guarded by settled_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread sweeper_;
};

template <class F>
auto LoginRateLimiter::Guard(std::string_view key, F&& check) -> decltype(check()) {
  auto admitted = AdmitOrWait(key);
  if (!admitted.ok()) return admitted.error();
  if (admitted->kind == Admission::kLocked)
    return core::Error::New(errcode::kAccountLocked, LockedMessage(admitted->remaining_sec));
  if (admitted->kind == Admission::kBusy) return errcode::ErrTooManyRequests;
  auto r = check();
  Outcome outcome = Outcome::kSignedIn;
  if (!r.ok())
    outcome = r.error().code() == errcode::kLoginFailed ? Outcome::kWrongPassword : Outcome::kOther;
  if (auto settled = Settle(key, outcome); !settled.ok()) {
    log::Error("login lock-out: an attempt could not be settled", {log::Err(settled.error())});
    // A wrong password that was not counted must not be answered as one: the guess would go free.
    if (outcome == Outcome::kWrongPassword) return settled.error();
  }
  return r;
}

}  // namespace norla::service::auth
