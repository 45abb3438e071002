#include "service/auth/lockout.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "db/db.h"
#include "core/password.h"
#include "core/text.h"
#include "db/live_mark.h"
#include "repo/repos.h"

namespace norla::service::auth {

namespace {

using core::Error;
using core::Result;
using core::Status;

// A key's row of sys_login_attempt. Times are milliseconds since 1970.
struct AttemptRow {
  std::string login_key;
  int64_t failures = 0;
  int64_t first_at = 0;
  int64_t locked_at = 0;  // 0: not locked
  bool operator==(const AttemptRow&) const = default;
};
NORLA_FIELDS(AttemptRow, login_key, failures, first_at, locked_at)

// One program's checks of a key under way (sys_login_check), and whether that program still runs.
struct CheckRow {
  std::string holder;
  int64_t checking = 0;
  int64_t checking_until = 0;
  int64_t live = 0;
};
NORLA_FIELDS(CheckRow, holder, checking, checking_until, live)

constexpr int64_t Millis(std::chrono::milliseconds d) { return d.count(); }
constexpr int64_t kWindowMs = Millis(LoginRateLimiter::kWindow);
constexpr int64_t kLockMs = Millis(LoginRateLimiter::kLockDuration);
constexpr int64_t kCheckTermMs = Millis(LoginRateLimiter::kCheckTerm);

bool Locked(const AttemptRow& r) { return r.locked_at != 0; }

// Whole seconds of the lock left at `now`, 0 when none.
int64_t RemainingSeconds(const AttemptRow& r, int64_t now) {
  if (!Locked(r)) return 0;
  const int64_t left = kLockMs - (now - r.locked_at);
  return left <= 0 ? 0 : left / 1000;
}

// What no longer holds at `now` is dropped: a lock that has run out (with its count), and an unlocked
// count whose window has passed (the next failure would start anew).
void Expire(AttemptRow& r, int64_t now) {
  if (Locked(r) && now - r.locked_at > kLockMs) r = AttemptRow{r.login_key, 0, 0, 0};
  if (!Locked(r) && r.failures > 0 && now - r.first_at > kWindowMs) {
    r.failures = 0;
    r.first_at = 0;
  }
}

// One failure at `now`: a count whose window has passed starts again at 1 (lifting a lock still in
// force); otherwise the fifth failure locks and each further one renews the lock.
void CountFailure(AttemptRow& r, int64_t now) {
  if (r.failures <= 0 || now - r.first_at > kWindowMs) {
    r.failures = 1;
    r.first_at = now;
    r.locked_at = 0;
    return;
  }
  ++r.failures;
  if (r.failures >= LoginRateLimiter::kMaxFailures) r.locked_at = now;
}

bool Empty(const AttemptRow& r) { return r.failures <= 0 && !Locked(r); }

constexpr char kSelectSql[] =
    "SELECT login_key, failures, first_at, locked_at FROM sys_login_attempt WHERE login_key=:k";

// The key's row (an empty one when there is none), held by the transaction until it ends. With
// `create` the row is made first, so that two programs starting the first count of a key, or checking
// it, wait for each other: every change of a key's checks is made holding it.
struct Held {
  AttemptRow row;
  AttemptRow before;
  bool found = true;
};
Result<Held> Hold(db::Tx& tx, std::string_view key, bool create, int64_t now) {
  const db::Dialect& d = tx.dialect();
  if (create) {
    // Made, or when it is there taken for this transaction at once: an insert that only ignored the
    // row would share its lock with another such insert, and both would then wait for each other to
    // write it.
    static const db::PerDialect kMake([](const db::Dialect& dialect) {
      return "INSERT INTO sys_login_attempt (login_key) VALUES (:k)" +
             dialect.Upsert({"login_key"}, {"login_key"});
    });
    NORLA_TRY(tx.Exec(kMake(d), {{"k", key}}));
  }
  Held h;
  static const db::PerDialect kHold(
      [](const db::Dialect& dialect) { return kSelectSql + std::string(dialect.ForUpdate()); });
  auto got = tx.Get<AttemptRow>(kHold(d), {{"k", key}});
  if (got.ok()) {
    h.row = std::move(got).value();
  } else if (got.error().IsNoRows()) {
    h.found = false;
    h.row.login_key = std::string(key);
  } else {
    return got.error();
  }
  h.before = h.row;
  Expire(h.row, now);
  return h;
}

// Stores what the change left of the held row: the row, or nothing when nothing is left to keep.
Status Store(db::Tx& tx, const Held& h) {
  if (Empty(h.row)) {
    if (!h.found) return core::Ok();
    NORLA_TRY(tx.Exec("DELETE FROM sys_login_attempt WHERE login_key=:k", {{"k", h.row.login_key}}));
    return core::Ok();
  }
  if (h.found && h.row == h.before) return core::Ok();
  static const db::PerDialect kWrite([](const db::Dialect& dialect) {
    return "INSERT INTO sys_login_attempt (login_key, failures, first_at, locked_at) VALUES (:k, :f, :fa, "
           ":la)" +
           dialect.Upsert({"login_key"}, {"failures", "first_at", "locked_at"});
  });
  NORLA_TRY(tx.Exec(kWrite(tx.dialect()), {{"k", h.row.login_key},
                                           {"f", h.row.failures},
                                           {"fa", h.row.first_at},
                                           {"la", h.row.locked_at}}));
  return core::Ok();
}

// Runs `change` on the key's held row and stores what it left.
template <class R>
Result<R> Change(db::Database& database, std::string_view key, bool create, int64_t now,
                 const std::function<R(AttemptRow&)>& change) {
  return db::InTx(database, [&](db::Tx& tx) -> Result<R> {
    NORLA_ASSIGN_OR_RETURN(Held h, Hold(tx, key, create, now));
    R out = change(h.row);
    NORLA_TRY(Store(tx, h));
    return out;
  });
}

struct Unit {};

Status Done(const Result<Unit>& r) { return r.ok() ? core::Ok() : Status(r.error()); }

}  // namespace

std::string LockedMessage(int64_t remaining_sec) {
  if (remaining_sec < 0) remaining_sec = 0;
  return "账户已锁定，请 " + std::to_string(remaining_sec / 60) + " 分 " +
         std::to_string(remaining_sec % 60) + " 秒后再试";
}

CheckPlaces::Limits LoginRateLimiter::PlacesFor(size_t workers) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  CheckPlaces::Limits l;
  l.places = std::max<size_t>(2, cores / 2);
  l.per_key = std::clamp<size_t>(l.places / 2, 1, kMaxFailures);
  l.decoys = std::max<size_t>(1, l.places / 2);
  l.first_estimate = std::chrono::milliseconds(0);
  if (workers == 0) return l;
  // A quarter of the workers (at least one) is left to the other routes.
  const size_t keep = std::max<size_t>(1, workers / 4);
  const size_t budget = workers > keep ? workers - keep : 1;
  l.places = std::min(l.places, budget);
  l.per_key = std::clamp<size_t>(l.places / 2, 1, kMaxFailures);
  l.decoys = std::max<size_t>(1, l.places / 2);
  l.waiting = budget > l.places + l.decoys ? budget - l.places - l.decoys : 0;
  return l;
}

namespace {

// A hash of a random text at the cost the stored ones have, and the limits with what making it took
// as the first estimate of a check, when they ask for one: with more places than cores, checks at once
// share them.
std::string DecoyHash(CheckPlaces::Limits& limits) {
  const auto began = std::chrono::steady_clock::now();
  std::string hash = core::HashPassword(core::RandomHex(16)).value_or(std::string());
  if (limits.first_estimate.count() == 0) {
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    limits.first_estimate = took * std::max<size_t>(1, (limits.places + cores - 1) / cores);
  }
  return hash;
}

}  // namespace

LoginRateLimiter::LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock,
                                   bool start_sweeper, CheckPlaces::Limits places)
    : db_(std::move(db)),
      clock_(clock),
      mark_(db::LiveMark::For(db_)),
      holder_(mark_->holder()),
      decoy_hash_(DecoyHash(places)),
      places_(places, clock) {
  if (start_sweeper) sweeper_ = std::thread([this] { Run(); });
}

LoginRateLimiter::LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock,
                                   bool start_sweeper)
    : LoginRateLimiter(std::move(db), clock, start_sweeper, PlacesFor(0)) {}

LoginRateLimiter::LoginRateLimiter(const repo::Repos& repos, const CheckPlaces::Limits& places)
    : LoginRateLimiter(repos.db, core::SystemClock(), true, places) {}

LoginRateLimiter::LoginRateLimiter(const repo::Repos& repos) : LoginRateLimiter(repos, PlacesFor(0)) {}

LoginRateLimiter::~LoginRateLimiter() { Stop(); }

void LoginRateLimiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  std::lock_guard<std::mutex> lock(stop_mu_);
  mark_.reset();
}

void LoginRateLimiter::Run() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lock, kSweepInterval, [this] { return stopping_; })) break;
    lock.unlock();
    try {
      if (auto st = Sweep(); !st.ok()) log::Warn("login lock-out clean-up failed", {log::Err(st.error())});
    } catch (const std::exception& e) {
      log::Warn("login lock-out clean-up failed", {log::Err(e.what())});
    } catch (...) {
      log::Warn("login lock-out clean-up failed", {log::Err("unknown exception")});
    }
    lock.lock();
  }
}

int64_t LoginRateLimiter::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

Status LoginRateLimiter::RecordFailure(std::string_view key) {
  const int64_t now = NowMillis();
  return Done(Change<Unit>(*db_, key, true, now, [now](AttemptRow& r) {
    CountFailure(r, now);
    return Unit{};
  }));
}

Result<bool> LoginRateLimiter::IsLocked(std::string_view key) {
  // A lock that has run out goes (Expire) with its count.
  return Change<bool>(*db_, key, false, NowMillis(), [](AttemptRow& r) { return Locked(r); });
}

Status LoginRateLimiter::ResetKey(std::string_view key) {
  // Checks under way (sys_login_check) stay counted until they end.
  return Done(Change<Unit>(*db_, key, false, NowMillis(), [](AttemptRow& r) {
    r = AttemptRow{r.login_key, 0, 0, 0};
    return Unit{};
  }));
}

Status LoginRateLimiter::UnlockUser(std::string_view key) { return ResetKey(key); }

Result<std::vector<LockedUser>> LoginRateLimiter::GetLockedUsers() {
  const int64_t now = NowMillis();
  auto rows = db_->Select<AttemptRow>(
      "SELECT login_key, failures, first_at, locked_at FROM sys_login_attempt WHERE locked_at>:since",
      {{"since", now - kLockMs}});
  if (!rows.ok()) return rows.error();
  std::vector<LockedUser> out;
  for (const AttemptRow& r : *rows) {
    if (!Locked(r) || now - r.locked_at >= kLockMs) continue;
    const core::TimePoint at{std::chrono::milliseconds(r.locked_at)};
    out.push_back(LockedUser{r.login_key, static_cast<int>(r.failures), core::FormatLocal(at),
                             static_cast<int>(RemainingSeconds(r, now))});
  }
  return out;
}

Result<int64_t> LoginRateLimiter::RemainingLockSeconds(std::string_view key) {
  const int64_t now = NowMillis();
  auto got = db_->Get<AttemptRow>(kSelectSql, {{"k", key}});
  if (!got.ok()) return got.error().IsNoRows() ? Result<int64_t>(int64_t{0}) : Result<int64_t>(got.error());
  return RemainingSeconds(*got, now);
}

namespace {

// The key's checks under way, each with whether its program still runs.
Result<std::vector<CheckRow>> Checks(db::Tx& tx, std::string_view key, const std::string& me) {
  static const db::PerDialect kChecks([](const db::Dialect& d) {
    return "SELECT holder, checking, checking_until, CASE WHEN " + d.LiveHolder("holder") +
           " THEN 1 ELSE 0 END AS live FROM sys_login_check WHERE login_key=:k";
  });
  return tx.Select<CheckRow>(kChecks(tx.dialect()), {{"k", key}, {"live_me", me}});
}

Status DropChecks(db::Tx& tx, std::string_view key, const std::string& holder) {
  NORLA_TRY(tx.Exec("DELETE FROM sys_login_check WHERE login_key=:k AND holder=:h", {{"k", key}, {"h", holder}}));
  return core::Ok();
}

}  // namespace

Result<LoginRateLimiter::Admission> LoginRateLimiter::Admit(std::string_view key) {
  const int64_t now = NowMillis();
  const std::string& me = holder_;
  return db::InTx(*db_, [&](db::Tx& tx) -> Result<Admission> {
    NORLA_ASSIGN_OR_RETURN(Held h, Hold(tx, key, true, now));
    Admission out;
    if (Locked(h.row)) {
      out = Admission{Admission::kLocked, RemainingSeconds(h.row, now)};
    } else {
      NORLA_ASSIGN_OR_RETURN(std::vector<CheckRow> checks, Checks(tx, key, me));
      int64_t under_way = 0;
      int64_t mine = 0;
      for (const CheckRow& c : checks) {
        const bool counts = c.live != 0 && c.checking > 0 && c.checking_until >= now;
        if (c.holder == me) {
          if (counts) mine = c.checking;
        } else if (!counts) {
          // Of a program that has ended, or past its term: nothing holds the key back any more.
          NORLA_TRY(DropChecks(tx, key, c.holder));
          continue;
        }
        if (counts) under_way += c.checking;
      }
      if (h.row.failures + under_way >= kMaxFailures) {
        out = Admission{Admission::kBusy, 0};
      } else {
        static const db::PerDialect kMine([](const db::Dialect& dialect) {
          return "INSERT INTO sys_login_check (login_key, holder, checking, checking_until) VALUES (:k, :h, "
                 ":c, :cu)" +
                 dialect.Upsert({"login_key", "holder"}, {"checking", "checking_until"});
        });
        NORLA_TRY(tx.Exec(kMine(tx.dialect()),
                          {{"k", key}, {"h", me}, {"c", mine + 1}, {"cu", now + kCheckTermMs}}));
      }
    }
    NORLA_TRY(Store(tx, h));
    return out;
  });
}

Status LoginRateLimiter::Settle(std::string_view key, Outcome outcome) {
  const int64_t now = NowMillis();
  const std::string& me = holder_;
  return Done(db::InTx(*db_, [&](db::Tx& tx) -> Result<Unit> {
    // The check ends and its outcome counts in one step, holding the key: no attempt is admitted in
    // between on the room the check left before its wrong password is counted.
    NORLA_ASSIGN_OR_RETURN(Held h, Hold(tx, key, true, now));
    NORLA_TRY(tx.Exec("UPDATE sys_login_check SET checking=checking-1 WHERE login_key=:k AND holder=:h AND "
                      "checking>0",
                      {{"k", key}, {"h", me}}));
    NORLA_TRY(tx.Exec("DELETE FROM sys_login_check WHERE login_key=:k AND holder=:h AND checking<=0",
                      {{"k", key}, {"h", me}}));
    if (outcome == Outcome::kWrongPassword) CountFailure(h.row, now);
    if (outcome == Outcome::kSignedIn) h.row = AttemptRow{h.row.login_key, 0, 0, 0};
    NORLA_TRY(Store(tx, h));
    return Unit{};
  }));
}

Result<bool> LoginRateLimiter::GuardedChecks::Verify(std::string_view plain, std::string_view hash) {
  auto place = places_.Take(key_, retry_after_);
  if (!place) return errcode::ErrTooManyRequests;
  ++checked_;
  return core::VerifyPassword(plain, hash);
}

bool LoginRateLimiter::GuardedChecks::Decoy() {
  if (auto refused = places_.WouldRefuse(address_)) {
    retry_after_ = *refused;
    return true;
  }
  auto place = places_.TakeDecoy();
  if (!place) return false;
  (void)core::VerifyPassword("decoy", decoy_hash_);
  return false;
}

Status LoginRateLimiter::Sweep() {
  const int64_t now = NowMillis();
  static const db::PerDialect kChecksGone([](const db::Dialect& d) {
    return "DELETE FROM sys_login_check WHERE checking<=0 OR checking_until<:now OR NOT " + d.LiveHolder("holder");
  });
  NORLA_TRY(db_->Exec(kChecksGone(db_->dialect()), {{"now", now}, {"live_me", holder_}}));
  NORLA_TRY(db_->Exec(
      "DELETE FROM sys_login_attempt WHERE (locked_at<>0 AND locked_at<:lock_end) OR "
      "(locked_at=0 AND first_at<:window_end)",
      {{"lock_end", now - kLockMs}, {"window_end", now - kWindowMs}}));
  return core::Ok();
}

}  // namespace norla::service::auth
