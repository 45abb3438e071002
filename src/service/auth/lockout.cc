#include "service/auth/lockout.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "db/db.h"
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
  int64_t checking = 0;
  int64_t checking_until = 0;
  bool operator==(const AttemptRow&) const = default;
};
NORLA_FIELDS(AttemptRow, login_key, failures, first_at, locked_at, checking, checking_until)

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

// What no longer holds at `now` is dropped: checks past their term, a lock that has run out (with its
// count), and an unlocked count whose window has passed (the next failure would start anew).
void Expire(AttemptRow& r, int64_t now) {
  if (r.checking_until < now) r.checking = 0;
  if (r.checking <= 0) {
    r.checking = 0;
    r.checking_until = 0;
  }
  if (Locked(r) && now - r.locked_at > kLockMs)
    r = AttemptRow{r.login_key, 0, 0, 0, r.checking, r.checking_until};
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

bool Empty(const AttemptRow& r) { return r.failures <= 0 && !Locked(r) && r.checking <= 0; }

constexpr char kSelectSql[] =
    "SELECT login_key, failures, first_at, locked_at, checking, checking_until FROM sys_login_attempt "
    "WHERE login_key=:k";

// Runs `change` on the key's row (an empty one when there is none) in a transaction that holds the row,
// then stores what it left: the row, or nothing when nothing is left to keep. With `create` the row is
// made first, so that two programs starting the first count of a key wait for each other.
template <class R>
Result<R> Change(db::Database& database, std::string_view key, bool create, int64_t now,
                 const std::function<R(AttemptRow&)>& change) {
  return db::InTx(database, [&](db::Tx& tx) -> Result<R> {
    const db::Dialect& d = tx.dialect();
    if (create) {
      // Made, or when it is there taken for this transaction at once: an insert that only ignored the
      // row would share its lock with another such insert, and both would then wait for each other to
      // write it.
      static const db::PerDialect kMake([](const db::Dialect& dialect) {
        return "INSERT INTO sys_login_attempt (login_key) VALUES (:k)" +
               dialect.Upsert({"login_key"}, {"login_key"});
      });
      auto made = tx.Exec(kMake(d), {{"k", key}});
      if (!made.ok()) return made.error();
    }
    AttemptRow row;
    bool found = true;
    static const db::PerDialect kHold(
        [](const db::Dialect& dialect) { return kSelectSql + std::string(dialect.ForUpdate()); });
    auto got = tx.Get<AttemptRow>(kHold(d), {{"k", key}});
    if (got.ok()) {
      row = std::move(got).value();
    } else if (got.error().IsNoRows()) {
      found = false;
      row.login_key = std::string(key);
    } else {
      return got.error();
    }
    const AttemptRow before = row;
    Expire(row, now);
    R out = change(row);
    if (Empty(row)) {
      if (!found) return out;
      auto gone = tx.Exec("DELETE FROM sys_login_attempt WHERE login_key=:k", {{"k", key}});
      if (!gone.ok()) return gone.error();
      return out;
    }
    if (found && row == before) return out;
    static const db::PerDialect kWrite([](const db::Dialect& dialect) {
      return "INSERT INTO sys_login_attempt (login_key, failures, first_at, locked_at, checking, "
             "checking_until) VALUES (:k, :f, :fa, :la, :c, :cu)" +
             dialect.Upsert({"login_key"},
                            {"failures", "first_at", "locked_at", "checking", "checking_until"});
    });
    auto put = tx.Exec(kWrite(d), {{"k", key},
                                   {"f", row.failures},
                                   {"fa", row.first_at},
                                   {"la", row.locked_at},
                                   {"c", row.checking},
                                   {"cu", row.checking_until}});
    if (!put.ok()) return put.error();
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

LoginRateLimiter::LoginRateLimiter(std::shared_ptr<db::Database> db, const core::Clock& clock,
                                   bool start_sweeper)
    : db_(std::move(db)), clock_(clock) {
  if (start_sweeper) sweeper_ = std::thread([this] { Run(); });
}

LoginRateLimiter::LoginRateLimiter(const repo::Repos& repos) : LoginRateLimiter(repos.db) {}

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
  return Done(Change<Unit>(*db_, key, false, NowMillis(), [](AttemptRow& r) {
    // Checks under way stay counted until they end.
    r = AttemptRow{r.login_key, 0, 0, 0, r.checking, r.checking_until};
    return Unit{};
  }));
}

Status LoginRateLimiter::UnlockUser(std::string_view key) { return ResetKey(key); }

Result<std::vector<LockedUser>> LoginRateLimiter::GetLockedUsers() {
  const int64_t now = NowMillis();
  auto rows = db_->Select<AttemptRow>(
      "SELECT login_key, failures, first_at, locked_at, checking, checking_until FROM sys_login_attempt "
      "WHERE locked_at>:since",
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

Result<LoginRateLimiter::Admission> LoginRateLimiter::Admit(std::string_view key) {
  const int64_t now = NowMillis();
  return Change<Admission>(*db_, key, true, now, [now](AttemptRow& r) {
    if (Locked(r)) return Admission{Admission::kLocked, RemainingSeconds(r, now)};
    if (r.failures + r.checking >= kMaxFailures) return Admission{Admission::kBusy, 0};
    ++r.checking;
    r.checking_until = now + kCheckTermMs;
    return Admission{Admission::kAdmitted, 0};
  });
}

Status LoginRateLimiter::Settle(std::string_view key, Outcome outcome) {
  const int64_t now = NowMillis();
  Status st = Done(Change<Unit>(*db_, key, outcome == Outcome::kWrongPassword, now, [&](AttemptRow& r) {
    if (r.checking > 0) --r.checking;
    if (r.checking == 0) r.checking_until = 0;
    if (outcome == Outcome::kWrongPassword) CountFailure(r, now);
    if (outcome == Outcome::kSignedIn) r = AttemptRow{r.login_key, 0, 0, 0, r.checking, r.checking_until};
    return Unit{};
  }));
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    ++settled_;
  }
  settled_cv_.notify_all();
  return st;
}

Result<LoginRateLimiter::Admission> LoginRateLimiter::AdmitOrWait(std::string_view key) {
  const auto give_up = std::chrono::steady_clock::now() + kHoldBack;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(settled_mu_);
      seen = settled_;
    }
    auto admitted = Admit(key);
    if (!admitted.ok() || admitted->kind != Admission::kBusy) return admitted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return admitted;
    // Another look once a check of this program ends, or after a short while for those of others.
    std::unique_lock<std::mutex> lock(settled_mu_);
    settled_cv_.wait_until(lock, std::min(give_up, now + std::chrono::milliseconds(100)),
                           [&] { return settled_ != seen; });
  }
}

Status LoginRateLimiter::Sweep() {
  const int64_t now = NowMillis();
  auto gone = db_->Exec(
      "DELETE FROM sys_login_attempt WHERE (checking=0 OR checking_until<:now) AND "
      "((locked_at<>0 AND locked_at<:lock_end) OR (locked_at=0 AND first_at<:window_end))",
      {{"now", now}, {"lock_end", now - kLockMs}, {"window_end", now - kWindowMs}});
  if (!gone.ok()) return gone.error();
  return core::Ok();
}

}  // namespace norla::service::auth
