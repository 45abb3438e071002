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
#include "service/auth/check_places.h"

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
  // The Retry-After of a sign-in that its key's checks under way leave no room for (10006): a check
  // takes a fraction of a second. One refused for lack of a place is told when (CheckPlaces).
  static constexpr int kRetryAfterSeconds = 1;

  // The places for password checks, the decoys and the waits (check_places.h) of a program serving
  // with `workers` threads: half the cores check at once (at least 2), one key half of those, the
  // decoys half as many, and the sign-ins checking or waiting hold at most three quarters of the
  // workers, so the other routes always find a quarter of them free. 0 workers (not known): nothing
  // waits. What a check costs is timed when the limiter is made.
  static CheckPlaces::Limits PlacesFor(size_t workers);

  // The counts in `db`, timed by `clock` (which must outlive the limiter), with `places` for the
  // checks. Starts the clean-up task (every 10 minutes) unless `start_sweeper` is false.
  LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock, bool start_sweeper,
                   CheckPlaces::Limits places);
  // The same with PlacesFor(0).
  explicit LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock(),
                            bool start_sweeper = true);
  // The same over the stores' database, on the system clock, with its clean-up task.
  LoginRateLimiter(const repo::Repos& repos, const CheckPlaces::Limits& places);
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

  // The checks of one guarded sign-in: each takes a place among this program's first (CheckPlaces).
  class GuardedChecks final : public PasswordChecks {
   public:
    GuardedChecks(CheckPlaces& places, std::string_view key, const std::string& decoy_hash,
                  std::string_view address = {})
        : places_(places), key_(key), address_(address), decoy_hash_(decoy_hash) {}
    core::Result<bool> Verify(std::string_view plain, std::string_view hash) override;
    // For a sign-in that checked nothing, since no account holds its name: a check of nothing on a
    // decoy place, so that it takes as long as a wrong password does; or, when a real check would be
    // refused now, that refusal (true), so that it is answered as one would be.
    bool Decoy();
    int checked() const { return checked_; }
    // The Retry-After of a refusal (10006).
    int retry_after() const { return retry_after_; }

   private:
    CheckPlaces& places_;
    std::string_view key_;
    std::string_view address_;  // the caller's: the key of a name nobody holds
    const std::string& decoy_hash_;
    int checked_ = 0;
    int retry_after_ = kRetryAfterSeconds;
  };

  // Runs `check` (a sign-in, answering core::Result<T> for the PasswordChecks it is given) for `key` behind
  // the lock-out. A locked key answers 30005 "账户已锁定，请 %d 分 %d 秒后再试" without a check; an attempt the key's
  // checks under way leave no room for answers 10006 at once; one whose check finds no place in time
  // (CheckPlaces) answers 10006 too. `retry_after`, when given, gets the seconds a 10006 asks the client to
  // wait; `address` is the caller's, under which a name that no account holds keeps its return
  // (CheckPlaces::WouldRefuse). Only an answer of 30004 (wrong user name or password) counts as a failure,
  // also for a name that no account holds; a success clears the key.
  template <class F>
  auto Guard(std::string_view key, F&& check, int* retry_after = nullptr, std::string_view address = {})
      -> decltype(check(std::declval<PasswordChecks&>()));

  CheckPlaces& places() { return places_; }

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

  // What names that no account holds are checked against: a hash of the cost the stored ones have.
  std::string decoy_hash_;
  CheckPlaces places_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread sweeper_;
};

template <class F>
auto LoginRateLimiter::Guard(std::string_view key, F&& check, int* retry_after, std::string_view address)
    -> decltype(check(std::declval<PasswordChecks&>())) {
  using Answer = decltype(check(std::declval<PasswordChecks&>()));
  if (retry_after != nullptr) *retry_after = kRetryAfterSeconds;
  auto admitted = Admit(key);
  if (!admitted.ok()) return admitted.error();
  if (admitted->kind == Admission::kLocked)
    return core::Error::New(errcode::kAccountLocked, LockedMessage(admitted->remaining_sec));
  if (admitted->kind == Admission::kBusy) return errcode::ErrTooManyRequests;
  GuardedChecks checks(places_, key, decoy_hash_, address);
  Answer r = check(static_cast<PasswordChecks&>(checks));
  Outcome outcome = Outcome::kSignedIn;
  if (!r.ok())
    outcome = r.error().code() == errcode::kLoginFailed ? Outcome::kWrongPassword : Outcome::kOther;
  // A name that no account holds: answered like a wrong password, and counted like one.
  if (outcome == Outcome::kWrongPassword && checks.checked() == 0 && checks.Decoy()) {
    r = Answer(errcode::ErrTooManyRequests);
    outcome = Outcome::kOther;
  }
  if (!r.ok() && r.error().code() == errcode::kTooManyRequests && retry_after != nullptr)
    *retry_after = checks.retry_after();
  if (auto settled = Settle(key, outcome); !settled.ok()) {
    log::Error("login lock-out: an attempt could not be settled", {log::Err(settled.error())});
    // A wrong password that was not counted must not be answered as one: the guess would go free.
    if (outcome == Outcome::kWrongPassword) return settled.error();
  }
  return r;
}

}  // namespace norla::service::auth
