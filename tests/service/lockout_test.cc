#include "service/auth/lockout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "db/db.h"
#include "db/live_mark.h"
#include "support/temp_db.h"
#include "support/threads.h"

namespace norla::service::auth {
namespace {

using namespace std::chrono_literals;
using Admission = LoginRateLimiter::Admission;
using Outcome = LoginRateLimiter::Outcome;

// Two limiters over one database stand for two servers sharing it: they have nothing in common but the
// database.
class LockoutTest : public ::testing::Test {
 protected:
  void Fail(int n, LoginRateLimiter& limiter) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(limiter.RecordFailure("1:admin").ok());
  }
  void Fail(int n) { Fail(n, limiter_); }
  bool Locked(std::string_view key, LoginRateLimiter& limiter) {
    auto r = limiter.IsLocked(key);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() && *r;
  }
  bool Locked(std::string_view key) { return Locked(key, limiter_); }
  int64_t Remaining(std::string_view key) {
    auto r = limiter_.RemainingLockSeconds(key);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.value_or(-1);
  }
  std::vector<LockedUser> List(LoginRateLimiter& limiter) {
    auto r = limiter.GetLockedUsers();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.value_or({});
  }
  Admission::Kind Admit(std::string_view key, LoginRateLimiter& limiter) {
    auto r = limiter.Admit(key);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->kind : Admission::kBusy;
  }
  Admission::Kind Admit(std::string_view key) { return Admit(key, limiter_); }
  void Settle(std::string_view key, Outcome outcome, LoginRateLimiter& limiter) {
    ASSERT_TRUE(limiter.Settle(key, outcome).ok());
  }
  void Settle(std::string_view key, Outcome outcome) { Settle(key, outcome, limiter_); }
  int64_t Rows() { return db_->Get<int64_t>("SELECT COUNT(*) FROM sys_login_attempt").value_or(-1); }

  testing::TempDb tdb_;
  std::shared_ptr<db::Database> db_ = tdb_.db();
  core::FakeClock clock_{std::chrono::system_clock::now()};
  LoginRateLimiter limiter_{db_, clock_, /*start_sweeper=*/false};
  LoginRateLimiter other_{db_, clock_, /*start_sweeper=*/false};
};

TEST_F(LockoutTest, FifthFailureWithinTheWindowLocks) {
  Fail(4);
  EXPECT_FALSE(Locked("1:admin"));
  Fail(1);
  EXPECT_TRUE(Locked("1:admin"));
  EXPECT_EQ(Remaining("1:admin"), 900);
  clock_.Advance(500ms);
  EXPECT_EQ(Remaining("1:admin"), 899);
  EXPECT_EQ(LockedMessage(899), "账户已锁定，请 14 分 59 秒后再试");
  EXPECT_FALSE(Locked("platform:admin"));  // another key
  EXPECT_FALSE(Locked("1:Admin"));         // keys are compared as they are, on both engines
}

TEST_F(LockoutTest, FailureAfterTheWindowStartsANewCount) {
  Fail(4);
  clock_.Advance(5min + 1s);
  Fail(1);
  EXPECT_FALSE(Locked("1:admin"));
  Fail(3);
  EXPECT_FALSE(Locked("1:admin"));
  Fail(1);
  EXPECT_TRUE(Locked("1:admin"));
}

TEST_F(LockoutTest, LockRunsForFifteenMinutesThenGoesWithItsCount) {
  Fail(5);
  clock_.Advance(900s);
  EXPECT_TRUE(Locked("1:admin"));
  clock_.Advance(1ms);
  EXPECT_FALSE(Locked("1:admin"));
  // The entry went with the lock: four more failures do not lock again.
  Fail(4);
  EXPECT_FALSE(Locked("1:admin"));
}

TEST_F(LockoutTest, ListAndUnlock) {
  EXPECT_TRUE(core::JsonListOrNull(List(limiter_)).is_null());
  Fail(5);
  auto list = List(limiter_);
  ASSERT_EQ(list.size(), 1u);
  core::Json j = core::ToJson(list[0]);
  EXPECT_EQ(j["username"], "1:admin");
  EXPECT_EQ(j["failures"], 5);
  EXPECT_EQ(j["remaining_sec"], 900);
  EXPECT_EQ(j["locked_at"].get<std::string>().size(), 19u);
  ASSERT_TRUE(limiter_.UnlockUser("1:admin").ok());
  EXPECT_FALSE(Locked("1:admin"));
  EXPECT_TRUE(List(limiter_).empty());
}

// What one server counts, locks and unlocks holds on every other server over the same database.
TEST_F(LockoutTest, ServersSharingTheDatabaseShareTheCounts) {
  Fail(3, limiter_);
  Fail(2, other_);
  EXPECT_TRUE(Locked("1:admin", limiter_));
  EXPECT_TRUE(Locked("1:admin", other_));
  ASSERT_EQ(List(other_).size(), 1u);
  EXPECT_EQ(Admit("1:admin", other_), Admission::kLocked);
  ASSERT_TRUE(other_.UnlockUser("1:admin").ok());
  EXPECT_FALSE(Locked("1:admin", limiter_));
  // Checks under way on one server hold back attempts on the other.
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i)
    EXPECT_EQ(Admit("k", limiter_), Admission::kAdmitted);
  EXPECT_EQ(Admit("k", other_), Admission::kBusy);
  Settle("k", Outcome::kOther, limiter_);
  EXPECT_EQ(Admit("k", other_), Admission::kAdmitted);
}

// An admitted check counts only once its password turned out wrong; while the failures and the checks
// under way reach the limit, further attempts are held back, never answered as locked.
TEST_F(LockoutTest, ChecksUnderWayHoldBackWithoutLocking) {
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k"), Admission::kAdmitted) << i;
  EXPECT_EQ(Admit("k"), Admission::kBusy);
  EXPECT_FALSE(Locked("k"));
  EXPECT_TRUE(List(limiter_).empty());

  // A success clears what was counted; the other checks stay under way.
  Settle("k", Outcome::kSignedIn);
  EXPECT_EQ(Admit("k"), Admission::kAdmitted);
  EXPECT_EQ(Admit("k"), Admission::kBusy);

  // Four wrong passwords: one check at a time is left.
  for (int i = 0; i < 4; ++i) Settle("k", Outcome::kWrongPassword);
  EXPECT_FALSE(Locked("k"));
  EXPECT_EQ(Admit("k"), Admission::kBusy);
  Settle("k", Outcome::kOther);
  EXPECT_EQ(Admit("k"), Admission::kAdmitted);
  EXPECT_EQ(Admit("k"), Admission::kBusy);

  // The fifth wrong password locks.
  Settle("k", Outcome::kWrongPassword);
  auto locked = limiter_.Admit("k");
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ(locked->kind, Admission::kLocked);
  EXPECT_EQ(locked->remaining_sec, 900);

  // The last check ends as a success: the key is clean again, and nothing is left of it.
  Settle("k", Outcome::kSignedIn);
  EXPECT_FALSE(Locked("k"));
  EXPECT_EQ(Rows(), 0);
}

// A server that stopped in the middle of its checks holds nothing back past their term.
TEST_F(LockoutTest, ChecksLapseAfterTheirTerm) {
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i)
    EXPECT_EQ(Admit("k", other_), Admission::kAdmitted);
  EXPECT_EQ(Admit("k"), Admission::kBusy);
  clock_.Advance(LoginRateLimiter::kCheckTerm + 1ms);
  EXPECT_EQ(Admit("k"), Admission::kAdmitted);
  // Settled late, the lapsed checks leave the count at none, not below.
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) Settle("k", Outcome::kOther, other_);
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k"), Admission::kAdmitted) << i;
  EXPECT_EQ(Admit("k"), Admission::kBusy);
}

// Checks left by a program that has ended (killed in the middle of them, say) count for nothing at
// once, here as on its restart: only a running program's checks hold a key back.
TEST_F(LockoutTest, ChecksOfAnEndedProgramCountForNothing) {
  ASSERT_TRUE(db_->Exec("INSERT INTO sys_login_check (login_key, holder, checking, checking_until) "
                        "VALUES ('k', 'an-ended-program', 5, :until)",
                        {{"until", int64_t{1} << 62}})
                  .ok());
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k"), Admission::kAdmitted) << i;
  EXPECT_EQ(Admit("k"), Admission::kBusy);
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM sys_login_check WHERE holder='an-ended-program'").value_or(-1),
            0);
  // The clean-up drops them too, and keeps the running program's own.
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) Settle("k", Outcome::kOther);
  ASSERT_TRUE(db_->Exec("INSERT INTO sys_login_check (login_key, holder, checking, checking_until) "
                        "VALUES ('k2', 'an-ended-program', 5, :until)",
                        {{"until", int64_t{1} << 62}})
                  .ok());
  EXPECT_EQ(Admit("k3"), Admission::kAdmitted);
  ASSERT_TRUE(limiter_.Sweep().ok());
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM sys_login_check").value_or(-1), 1);
}

// Over MySQL, another program's checks hold the key back while that program runs, and count for
// nothing the moment its connections go (a program that is killed takes them with it).
TEST_F(LockoutTest, AnotherProgramsChecksCountWhileItRuns) {
  if (tdb_.driver() != "mysql") GTEST_SKIP() << "one program owns a SQLite file";
  std::shared_ptr<db::Database> second(
      testing::detail::OpenMysql(testing::detail::WithDatabase(testing::TestMysqlDsn(),
                                                               testing::detail::MysqlSlots::Get().slot_name()))
          .release());
  LoginRateLimiter there(second, clock_, /*start_sweeper=*/false);
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k", there), Admission::kAdmitted);
  EXPECT_EQ(Admit("k"), Admission::kBusy);
  EXPECT_EQ(Admit("k"), Admission::kBusy);

  // The other program is killed: its connections go with it (closed, it takes no new one).
  const std::string holder = db::LiveMark::For(second)->holder();
  second->Close();
  const std::string lock_of = "COALESCE(IS_USED_LOCK(SHA1(CONCAT(DATABASE(), ':', 'live:', :h))), 0)";
  auto conn = db_->Get<int64_t>("SELECT " + lock_of, {{"h", holder}});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_NE(*conn, 0);
  ASSERT_TRUE(db_->Exec("KILL CONNECTION " + std::to_string(*conn)).ok());
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (db_->Get<int64_t>("SELECT " + lock_of, {{"h", holder}}).value_or(0) != 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Admit("k"), Admission::kAdmitted);
}

// A password check costs a core for tens of milliseconds: the program runs a bounded number at once,
// of which one key takes its part only, and an attempt that finds no place is refused at once.
TEST_F(LockoutTest, PlacesForChecksAreBoundedInAllAndPerKey) {
  LoginRateLimiter limiter(db_, clock_, /*start_sweeper=*/false, {4, 2});
  std::vector<std::optional<LoginRateLimiter::Slot>> held;
  for (const char* key : {"a", "a", "b"}) {
    held.push_back(limiter.TakeSlot(key));
    ASSERT_TRUE(held.back()) << key;
  }
  EXPECT_FALSE(limiter.TakeSlot("a")) << "the key's part is taken";
  auto c = limiter.TakeSlot("c");
  ASSERT_TRUE(c);
  EXPECT_FALSE(limiter.TakeSlot("d")) << "every place is taken";
  held.front().reset();
  auto again = limiter.TakeSlot("a");
  EXPECT_TRUE(again) << "a place given back is free again";
  EXPECT_FALSE(limiter.TakeSlot("d"));

  // Behind the lock-out, a refused attempt answers 10006 without its check.
  int checked = 0;
  auto check = [&]() -> core::Result<int> {
    ++checked;
    return 1;
  };
  auto refused = limiter.Guard("a", check);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), errcode::kTooManyRequests);
  EXPECT_EQ(checked, 0);
}

// An attempt beyond the checks of its key under way is answered 10006 at once, without its check,
// however long those checks take; once they end the next attempt is checked.
TEST_F(LockoutTest, AttemptBeyondTheChecksUnderWayIsRefusedAtOnce) {
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k", other_), Admission::kAdmitted);
  int checked = 0;
  auto check = [&]() -> core::Result<int> {
    ++checked;
    return 1;
  };
  for (int i = 0; i < 60; ++i) {
    auto r = limiter_.Guard("k", check);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), errcode::kTooManyRequests);
  }
  EXPECT_EQ(checked, 0);
  EXPECT_FALSE(Locked("k"));
  Settle("k", Outcome::kOther, other_);
  auto r = limiter_.Guard("k", check);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(checked, 1);
}

TEST_F(LockoutTest, SweepKeepsLiveEntries) {
  Fail(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter_.RecordFailure("counting").ok());
  EXPECT_EQ(Admit("checking"), Admission::kAdmitted);
  clock_.Advance(4min);
  ASSERT_TRUE(limiter_.Sweep().ok());
  EXPECT_TRUE(Locked("1:admin"));
  ASSERT_TRUE(limiter_.RecordFailure("counting").ok());  // still within its window: the fifth
  EXPECT_TRUE(Locked("counting"));
  clock_.Advance(16min);
  ASSERT_TRUE(limiter_.Sweep().ok());
  EXPECT_TRUE(List(limiter_).empty());
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(limiter_.RecordFailure("1:admin").ok());
  EXPECT_FALSE(Locked("1:admin"));
}

// Stop ends and joins the clean-up task without waiting out its ten-minute interval (and, over MySQL,
// the keeper of the program's live mark); the limiter itself keeps working.
TEST(LockoutSweeperTest, StopsAndJoins) {
  testing::TempDb tdb;
  const size_t threads = testing::ThreadCount();
  LoginRateLimiter limiter(tdb.db());  // with its clean-up task
  EXPECT_EQ(testing::ThreadCount(), threads + (tdb.driver() == "mysql" ? 2 : 1));
  auto stopped = std::async(std::launch::async, [&limiter] {
    limiter.Stop();
    limiter.Stop();  // idempotent; the destructor stops too
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(testing::ThreadCount(), threads);
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) ASSERT_TRUE(limiter.RecordFailure("x").ok());
  auto locked = limiter.IsLocked("x");
  ASSERT_TRUE(locked.ok());
  EXPECT_TRUE(*locked);
}

}  // namespace
}  // namespace norla::service::auth
