#pragma once

// The password checks of sign-ins: a check costs a core for tens of milliseconds (bcrypt), so a
// program runs a bounded number at once, and a sign-in that finds them all taken may wait in line for
// one, briefly and among a bounded number of others, or is told when to come back.
//
// Only a check takes a place: a sign-in of a name that no account holds checks nothing, so it takes
// none. It runs a decoy check instead, on places of its own that never wait, so that its answer takes
// as long as a real one's (when the decoys are all taken, a flood of such names is under way, and it
// answers at once).
//
// Waiting holds the worker that serves the sign-in: the waits are bounded in number (the program's
// composition leaves the other routes a quarter of its workers) and in time, and a waiter is woken by
// the check that ends before it, never by polling. A sign-in refused here is told to come back (Retry-After)
// when the line should have room for it: those refused together are spread over the next seconds, as
// many to a second as can wait and be checked in it, so that a crowd sent back once all gets in.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace norla::service::auth {

// How a sign-in's password is checked. The lock-out (LoginRateLimiter::Guard) hands the sign-in
// services checks that take a place first; anyone else checks at once.
class PasswordChecks {
 public:
  virtual ~PasswordChecks() = default;
  // Whether `plain` matches the bcrypt `hash`; 10006 when no place for the check could be had.
  virtual core::Result<bool> Verify(std::string_view plain, std::string_view hash) = 0;
  // Checks at once, without places (callers outside the lock-out, tests).
  static PasswordChecks& Direct();
};

class CheckPlaces {
 public:
  struct Limits {
    size_t places = 2;   // checks at once
    size_t per_key = 1;  // checks of one login key at once
    size_t decoys = 1;   // decoy checks at once
    size_t waiting = 0;  // sign-ins waiting in line at once
    // The longest a sign-in waits in line; one whose turn looks further off is refused at once.
    std::chrono::milliseconds longest_wait{5000};
    // What a check is taken to cost until checks have been timed (0: the owner times one first).
    std::chrono::milliseconds first_estimate{100};
  };
  // The latest a refused sign-in is told to come back, in seconds.
  static constexpr int kLatestReturn = 60;

  // `clock` (which must outlive this) times the checks and numbers the seconds refused sign-ins are
  // told to come back in.
  CheckPlaces(const Limits& limits, const core::Clock& clock);
  CheckPlaces(const CheckPlaces&) = delete;
  CheckPlaces& operator=(const CheckPlaces&) = delete;

  // A place taken, given back (to the first in line it may go to) when destroyed.
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class CheckPlaces;
    Place(CheckPlaces* owner, std::string key, bool decoy);
    CheckPlaces* owner_;
    std::string key_;
    bool decoy_;
    std::chrono::steady_clock::time_point since_;
  };

  // A place for a check of `key`: at once when one is free and nobody it must not pass is in line,
  // else after waiting its turn. Nothing when the line is full, the turn looks further off than the
  // longest wait, or it has not come by then; `retry_after` then gets the seconds after which to come
  // back, and that return is booked.
  std::optional<Place> Take(std::string_view key, int& retry_after);
  // A decoy place, or nothing when they are all taken; never waits.
  std::optional<Place> TakeDecoy();
  // The Retry-After a check of a key of its own would be refused with now, or nothing when it would
  // get a place or room in line; books nothing.
  std::optional<int> WouldRefuse();

  const Limits& limits() const { return limits_; }
  // Sign-ins waiting in line now.
  size_t InLine() const;

 private:
  struct Waiter {
    std::string key;
    bool granted = false;  // mu_
    std::condition_variable cv;
  };

  size_t HeldBy(std::string_view key) const;
  // Gives free places to those in line, in their order, passing over keys that hold their part.
  void Grant();
  // What a check costs, as far as is known now: lately, or longer while one under way has taken longer.
  double CheckMs() const;
  // Whether a sign-in with `in_line` in line (itself included) is refused rather than left waiting.
  bool Full(size_t in_line) const;
  // The seconds after which a refused sign-in should come back, and with `book` that return counted.
  int Return(bool book);
  void Release(const std::string& key, bool decoy, std::chrono::steady_clock::time_point since);

  const Limits limits_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  size_t used_ = 0;                                 // mu_
  size_t decoys_used_ = 0;                          // mu_
  std::map<std::string, size_t, std::less<>> by_key_;  // mu_
  std::list<Waiter*> line_;                         // mu_
  double check_ms_;                                 // mu_: what a check takes, lately
  std::multiset<std::chrono::steady_clock::time_point> under_way_;  // mu_: when each check began
  std::chrono::steady_clock::time_point last_done_;                // mu_: when a check last ended
  static constexpr std::chrono::seconds kTimedLately{2};
  std::map<int64_t, size_t> returns_;               // mu_: returns booked per second (epoch)
};

}  // namespace norla::service::auth
