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
//
// A refused key (a login key; for names nobody holds, the caller's address) holds one return at most:
// asked again before it, it is told the seconds left, never a later one; come back at it, it goes in
// line ahead of those that come anew (putting the last of them out when the line is full), and should
// even that not get it in, it is told to come back in a second, keeping its return. A return taken is
// gone: the key asks anew the next time. A tenant's keys (the part of a login key before its colon)
// count, for other tenants' returns, with a few seconds' worth of returns at most: so however many of
// one tenant's users keep asking, another tenant's sign-in is told to come back within those seconds,
// and those past the part go in line after those within it. Returns are this program's own: a caller
// that comes back to another copy is new there.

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

  // The longest a return is kept after its second for a caller that comes back late.
  static constexpr int kReturnGrace = 10;
  // The seconds' worth of returns of one tenant's keys that count for other tenants.
  static constexpr int kTenantReturnSeconds = 4;

  // A place for a check of `key`: at once when one is free and nobody it must not pass is in line,
  // else after waiting its turn. Nothing when the line is full, the turn looks further off than the
  // longest wait, or it has not come by then; `retry_after` then gets the seconds after which to come
  // back: the key's return, booked now unless it holds one.
  std::optional<Place> Take(std::string_view key, int& retry_after);
  // A decoy place, or nothing when they are all taken; never waits.
  std::optional<Place> TakeDecoy();
  // The Retry-After a check of a key of its own would be refused with now, or nothing when it would
  // get a place or room in line. Given an `address`, that address's return is kept as a key's is (for
  // names nobody holds): asked again before it, the seconds left; at it, not refused. Books no room.
  std::optional<int> WouldRefuse(std::string_view address = {});

  const Limits& limits() const { return limits_; }
  // Sign-ins waiting in line now.
  size_t InLine() const;
  // The returns booked now, of every key, or of the keys of one tenant.
  size_t Booked() const;
  size_t BookedBy(std::string_view tenant) const;
  // The returns booked now that `key`'s own return is behind (or shares its second with) and that count
  // for it: its tenant's, and other tenants' within their parts. 0 when it holds none.
  size_t ReturnsAhead(std::string_view key) const;
  // The most returns of one tenant's keys that count for other tenants: its part while the line takes
  // in as many a second as it has room for.
  size_t LargestPart() const;

 private:
  struct Waiter {
    std::string key;
    bool returning = false;  // comes back at its return: ahead of those new
    bool past_part = false;  // that return was booked past its tenant's part
    int64_t due = 0;         // the second of that return
    bool granted = false;    // mu_
    bool put_out = false;    // mu_: taken out of a full line for one that came back
    std::condition_variable cv;
  };
  struct Booking {
    int64_t second = 0;
    std::string tenant;
    bool past_part = false;  // booked while its tenant held its part: counts for that tenant only
  };
  struct TenantReturns {
    size_t booked = 0;
    size_t within_part = 0;
  };

  size_t HeldBy(std::string_view key) const;
  // Gives free places to those in line, in their order, passing over keys that hold their part.
  void Grant();
  // What a check costs, as far as is known now: lately, or longer while one under way has taken longer.
  double CheckMs() const;
  // Whether a sign-in with `in_line` in line (itself included) is refused rather than left waiting.
  bool Full(size_t in_line) const;
  // How many sign-ins the places get through in a second, as far as is known now.
  double PerSecond() const;
  // The sign-ins the line can hold at once, places included.
  double Room() const;
  // Kept free in each second for those that come back a little late, into the next one, or anew.
  double Slack() const;
  // The returns of one tenant's keys that count for other tenants now.
  double Part() const;
  // The seconds after which a sign-in of `tenant` refused at second `now` should come back: the first
  // second the line will have room for it, among the returns that count for it.
  int NextReturn(int64_t now, std::string_view tenant);
  // The Retry-After of `key` refused at second `now`: its own return's, else one booked now.
  int Refuse(const std::string& key, int64_t now);
  // Forgets the booking `it` (of booked_) in the counts, not in booked_.
  void Forget(const Booking& b);
  void Unbook(const std::string& key);
  // Drops the returns not come back for in time.
  void Expire(int64_t now);
  void Release(const std::string& key, bool decoy, std::chrono::steady_clock::time_point since);

  const Limits limits_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  size_t used_ = 0;                                                 // mu_
  size_t decoys_used_ = 0;                                          // mu_
  std::map<std::string, size_t, std::less<>> by_key_;               // mu_
  std::list<Waiter*> line_;                                         // mu_
  double check_ms_;                                                 // mu_: what a check takes, lately
  std::multiset<std::chrono::steady_clock::time_point> under_way_;  // mu_: when each check began
  std::chrono::steady_clock::time_point last_done_;                 // mu_: when a check last ended
  static constexpr std::chrono::seconds kTimedLately{2};
  std::map<int64_t, std::set<std::string, std::less<>>> returns_;  // mu_: keys booked per second (epoch)
  std::map<std::string, Booking, std::less<>> booked_;             // mu_: each key's return
  std::map<std::string, TenantReturns, std::less<>> tenants_;      // mu_: the returns of each tenant's keys
  std::map<std::string, int64_t, std::less<>> address_returns_;    // mu_: names nobody holds, by address
  std::multimap<int64_t, std::string> address_seconds_;            // mu_: the same by second
};

}  // namespace norla::service::auth
