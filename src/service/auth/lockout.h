#pragma once

// The login lock-out: 5 wrong passwords for one login key within 5 minutes lock that key for 15
// minutes. One instance is shared by the tenant and the platform sign-in; the platform console lists
// and unlocks keys. The counts live in the database (sys_login_attempt), so every server sharing it
// counts the same failures and holds the same locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
class LiveMark;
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
  // How long a password check counts as under way at most, even while its program runs (one that
  // ended counts for nothing at once: db/live_mark.h).
  static constexpr std::chrono::seconds kCheckTerm{30};
  // The Retry-After of a sign-in refused for now (10006): a check takes a fraction of a second.
  static constexpr int kRetryAfterSeconds = 1;

  // How many password checks this program runs at once, in all and of one key. A check costs a core
  // for tens of milliseconds (bcrypt), so they are bounded: a flood of sign-ins, right or wrong,
  // leaves cores and workers to everyone else, and one key never takes more than its part.
  struct Slots {
    size_t total = 0;    // 0: half the cores, at least 2
    size_t per_key = 0;  // 0: half the total, at least 1, at most kMaxFailures
  };

  // The counts in `db`, timed by `clock` (which must outlive the limiter). Starts the clean-up task
  // (every 10 minutes) unless `start_sweeper` is false.
  explicit LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock(),
                            bool start_sweeper = true);
  // The same with `slots` places for checks.
  LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock, bool start_sweeper, Slots slots);
  // The same over the stores' database, on the system clock, with its clean-up task.
  explicit LoginRateLimiter(const repo::Repos& repos);
  ~LoginRateLimiter();
  LoginRateLimiter(const LoginRateLimiter&) = delete;
  LoginRateLimiter& operator=(const LoginRateLimiter&) = delete;

  // Stops and joins the clean-up task and lets this program's live mark go (checks admitted afterwards
  // count on this program only); idempotent. Call before the process tears down.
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
  // remaining seconds given) or the failures counted and the checks under way of running programs
  // already reach the limit (busy): parallel guesses then cannot get past the limit, yet nothing is
  // counted before a password has been found wrong. A check carries this program's live mark, so it
  // counts for nothing once the program has ended. Settle ends a check that was admitted with its
  // outcome: a wrong password counts (and may lock), a success clears the count, anything else counts
  // nothing.
  struct Admission {
    enum Kind { kAdmitted, kLocked, kBusy };
    Kind kind = kAdmitted;
    int64_t remaining_sec = 0;
  };
  enum class Outcome { kWrongPassword, kSignedIn, kOther };
  core::Result<Admission> Admit(std::string_view key);
  core::Status Settle(std::string_view key, Outcome outcome);

  // A place among this program's password checks, given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class LoginRateLimiter;
    Slot(LoginRateLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    LoginRateLimiter* owner_ = nullptr;
    std::string key_;
  };
  // A place for a check of `key` now, or nothing when the program's checks or the key's part of them
  // are all taken. Never waits.
  std::optional<Slot> TakeSlot(std::string_view key);

  // Runs `check` (a sign-in, answering core::Result<T>) for `key` behind the lock-out. A locked key
  // answers 30005 "账户已锁定，请 %d 分 %d 秒后再试" without a check; an attempt that cannot be checked now
  // (no place among this program's checks, or the key's checks under way reach the limit) answers
  // 10006 at once, without a check and without waiting. Only an answer of 30004 (wrong user name or
  // password) counts as a failure; a success clears the key.
  template <class F>
  auto Guard(std::string_view key, F&& check) -> decltype(check());

  // Runs one clean-up pass now (what the task does every 10 minutes): also drops the checks of
  // programs that have ended.
  core::Status Sweep();

 private:
  int64_t NowMillis() const;
  void Run();

  std::shared_ptr<db::Database> db_;
  const core::Clock& clock_;
  std::shared_ptr<db::LiveMark> mark_;  // until Stop
  const std::string holder_;            // the mark's holder text

  std::mutex slots_mu_;
  size_t slots_total_ = 0;
  size_t slots_per_key_ = 0;
  size_t slots_used_ = 0;                          // guarded by slots_mu_
  std::map<std::string, size_t, std::less<>> slots_by_key_;  // guarded by slots_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread sweeper_;
};

template <class F>
auto LoginRateLimiter::Guard(std::string_view key, F&& check) -> decltype(check()) {
  auto slot = TakeSlot(key);
  if (!slot) return errcode::ErrTooManyRequests;
  auto admitted = Admit(key);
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
