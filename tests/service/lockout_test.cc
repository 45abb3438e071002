#include "service/auth/lockout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/password.h"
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

using Place = CheckPlaces::Place;

// Takes a place for `key` that must be free now.
Place MustTake(CheckPlaces& places, std::string_view key) {
  int retry_after = 0;
  auto p = places.Take(key, retry_after);
  if (!p) throw std::runtime_error("no place for " + std::string(key));
  return std::move(*p);
}

// Waits until `n` sign-ins wait in line.
void UntilInLine(const CheckPlaces& places, size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (places.InLine() != n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(places.InLine(), n);
}

// A password check costs a core for tens of milliseconds: a program runs a bounded number at once, one
// key takes its part only, and with no room to wait a sign-in is refused at once.
TEST(CheckPlacesTest, PlacesAreBoundedInAllAndPerKey) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  CheckPlaces places({.places = 4, .per_key = 2, .decoys = 1, .waiting = 0}, clock);
  std::list<Place> held;
  for (const char* key : {"a", "a", "b"}) held.push_back(MustTake(places, key));
  int retry_after = 0;
  EXPECT_FALSE(places.Take("a", retry_after)) << "the key's part is taken";
  EXPECT_GE(retry_after, 1);
  held.push_back(MustTake(places, "c"));
  EXPECT_FALSE(places.Take("d", retry_after)) << "every place is taken";
  EXPECT_TRUE(places.WouldRefuse());
  held.pop_front();
  EXPECT_FALSE(places.WouldRefuse());
  held.push_back(MustTake(places, "a"));
  EXPECT_FALSE(places.Take("d", retry_after));

  // Decoys have places of their own, taken from nobody and never waited for.
  auto decoy = places.TakeDecoy();
  EXPECT_TRUE(decoy);
  EXPECT_FALSE(places.TakeDecoy());
  decoy.reset();
  EXPECT_TRUE(places.TakeDecoy());
}

// A sign-in that finds every place taken waits in line, woken by the check that ends before it; a key
// holding its part lets the others behind it go first; a line that is full, or a turn that does not
// come within the longest wait, refuses.
TEST(CheckPlacesTest, WaitersTakeFreedPlacesInTurn) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  CheckPlaces places({.places = 2, .per_key = 1, .decoys = 1, .waiting = 3, .longest_wait = 60s}, clock);
  std::optional<Place> a = MustTake(places, "a");
  std::optional<Place> b = MustTake(places, "b");
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> done;
  std::shared_future<void> all_done = done.get_future().share();
  std::vector<std::thread> line;
  for (const char* key : {"a", "c", "d"}) {
    line.emplace_back([&, key] {
      int retry_after = 0;
      auto p = places.Take(key, retry_after);
      {
        std::lock_guard lock(mu);
        order.push_back(p ? key : std::string("refused ") + key);
      }
      all_done.wait();  // holds its place until then
    });
    UntilInLine(places, line.size());
  }
  int retry_after = 0;
  EXPECT_FALSE(places.Take("e", retry_after)) << "the line is full";
  EXPECT_EQ(places.InLine(), 3u);

  auto until_served = [&](size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (order.size() >= n || std::chrono::steady_clock::now() > give_up) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  b.reset();  // "a" still holds its part: "c" goes first
  until_served(1);
  a.reset();  // now the "a" in line, before "d"
  until_served(2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
  }
  EXPECT_EQ(places.InLine(), 1u);
  done.set_value();  // "c" and "a" give their places back: "d" is served
  for (auto& t : line) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d"}));

  // A turn that does not come within the longest wait is refused then (a check taken to cost 1 ms);
  // one that looks further off than that (a check taken to cost two hours, the longest wait one) at
  // once, never entering the line: it is refused, or seen waiting in line, whichever comes first.
  struct Case {
    std::chrono::milliseconds estimate, longest_wait;
    bool waits;
  };
  for (const Case& c : {Case{1ms, 50ms, true}, Case{2h, 1h, false}}) {
    CheckPlaces brief({.places = 1,
                       .per_key = 1,
                       .decoys = 1,
                       .waiting = 1,
                       .longest_wait = c.longest_wait,
                       .first_estimate = c.estimate},
                      clock);
    std::optional<Place> hold = MustTake(brief, "x");
    if (c.waits) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(brief.Take("y", retry_after));
      EXPECT_GE(std::chrono::steady_clock::now() - began, c.longest_wait);
    } else {
      std::atomic<bool> answered{false};
      std::atomic<bool> refused{false};
      std::thread asking([&] {
        int told = 0;
        refused = !brief.Take("y", told);
        answered = true;
      });
      while (!answered.load() && brief.InLine() == 0) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(answered.load()) << "refused without waiting in line";
      hold.reset();  // lets one waiting in line go
      asking.join();
      EXPECT_TRUE(refused.load());
    }
    EXPECT_EQ(brief.InLine(), 0u);
  }
}

// Sign-ins refused together are told to come back over the next seconds, as many to a second as can
// wait and be checked in it: sent back once, each finds room. A peek books nothing.
TEST(CheckPlacesTest, RefusedSignInsAreSpreadOverTheNextSeconds) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  // Two places and two in line, while a check is taken to cost 100 ms: three to a second (one of the
  // four is kept for late returns and newcomers).
  CheckPlaces places({.places = 2, .per_key = 2, .decoys = 1, .waiting = 2, .longest_wait = 60s}, clock);
  std::optional<Place> first = MustTake(places, "a");
  std::optional<Place> second = MustTake(places, "b");
  std::vector<std::thread> line;
  for (const char* key : {"c", "d"}) {
    line.emplace_back([&, key] {
      int retry_after = 0;
      (void)places.Take(key, retry_after);
    });
    UntilInLine(places, line.size());
  }
  EXPECT_EQ(places.WouldRefuse(), 1);
  EXPECT_EQ(places.WouldRefuse(), 1);
  std::vector<int> told;
  for (int i = 0; i < 10; ++i) {
    int retry_after = 0;
    EXPECT_FALSE(places.Take("k" + std::to_string(i), retry_after));
    told.push_back(retry_after);
  }
  EXPECT_EQ(told, (std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4}));
  // A second later the first second's returns are due, and the two checks under way have taken ten
  // times what a check was thought to cost: the line drains slower, and the returns go further out.
  clock.Advance(1s);
  int retry_after = 0;
  EXPECT_FALSE(places.Take("late", retry_after));
  EXPECT_EQ(retry_after, 9);
  first.reset();
  second.reset();
  for (auto& t : line) t.join();
}

// A refused key holds one return: asked again before it, it is told the seconds left, never more, and
// books nothing more; come back at it, it goes ahead of those new in line, putting the last of them out
// of a full line, and is served first. Come back and still without room, it is told a second, keeping its
// return; served, its return is gone.
TEST(CheckPlacesTest, AKeyThatComesBackWhenToldGoesAheadOfNewcomers) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  CheckPlaces places({.places = 1, .per_key = 1, .decoys = 1, .waiting = 1, .longest_wait = 60s}, clock);
  std::optional<Place> held = MustTake(places, "1:held");
  std::thread newcomer_in_line;
  std::atomic<int> newcomer_told{-1};
  auto line_up_newcomer = [&](const char* key) {
    newcomer_in_line = std::thread([&, key] {
      int retry_after = 0;
      auto p = places.Take(key, retry_after);
      newcomer_told = p ? 0 : retry_after;
    });
    UntilInLine(places, 1);
  };
  line_up_newcomer("1:first");

  int told = 0;
  EXPECT_FALSE(places.Take("1:page", told));
  ASSERT_GE(told, 1);
  EXPECT_EQ(places.Booked(), 1u);
  for (int i = 0; i < 5; ++i) {
    int again = 0;
    EXPECT_FALSE(places.Take("1:page", again));
    EXPECT_EQ(again, told) << "asked again within the same second: the same return";
  }
  EXPECT_EQ(places.Booked(), 1u) << "one return per key";
  if (told > 1) {
    clock.Advance(1s);
    int again = 0;
    EXPECT_FALSE(places.Take("1:page", again));
    EXPECT_EQ(again, told - 1) << "the seconds left";
    clock.Advance(std::chrono::seconds(told - 1));
  } else {
    clock.Advance(1s);
  }

  // Back at its second: the line is full of a newcomer, who is put out and told when to come back.
  std::optional<Place> page;
  std::thread returning([&] {
    int retry_after = 0;
    auto p = places.Take("1:page", retry_after);
    if (p) page.emplace(std::move(*p));
  });
  newcomer_in_line.join();
  EXPECT_GE(newcomer_told.load(), 1) << "the newcomer made room";
  UntilInLine(places, 1);
  held.reset();
  returning.join();
  EXPECT_TRUE(page) << "the return is served ahead";
  EXPECT_EQ(places.Booked(), 1u) << "the page's return is taken; the newcomer's booked";

  // Back at its second with the line full of others that came back: told a second, keeping its return.
  clock.Advance(std::chrono::seconds(newcomer_told.load()));
  std::thread first_back([&] {
    int retry_after = 0;
    (void)places.Take("1:first", retry_after);
  });
  UntilInLine(places, 1);
  int again = 0;
  ASSERT_FALSE(places.Take("1:another", again));
  clock.Advance(std::chrono::seconds(again));
  int once_more = 0;
  EXPECT_FALSE(places.Take("1:another", once_more)) << "the line is full of an earlier return";
  EXPECT_EQ(once_more, 1);
  EXPECT_EQ(places.BookedBy("1"), 2u) << "\"1:first\", in line, and \"1:another\"";
  page.reset();
  first_back.join();
  EXPECT_EQ(places.BookedBy("1"), 1u) << "only \"1:another\" holds one now";
  // A return not come back for is let go a while after its second.
  clock.Advance(std::chrono::seconds(CheckPlaces::kReturnGrace + 2));
  EXPECT_EQ(places.WouldRefuse(), std::nullopt);
  int last = 0;
  std::optional<Place> p = places.Take("1:late", last);
  EXPECT_TRUE(p);
  EXPECT_EQ(places.Booked(), 0u);
}

// However many keys of one tenant are refused, only the tenant's part of their returns counts for
// another tenant: its refused key is told to come back within that part's seconds, and coming back goes
// in line ahead of the first tenant's keys past the part. Names nobody holds keep one return per
// address, booking no room.
TEST(CheckPlacesTest, OneTenantsKeysCountForOthersWithinItsPartAndAnAddressKeepsOneReturn) {
  core::FakeClock clock{std::chrono::system_clock::now()};
  CheckPlaces places(
      {.places = 1, .per_key = 1, .decoys = 1, .waiting = 1, .longest_wait = 1h, .first_estimate = 100ms}, clock);
  std::optional<Place> held = MustTake(places, "2:held");
  std::thread newcomer([&] {
    int retry_after = 0;
    EXPECT_FALSE(places.Take("2:newcomer", retry_after)) << "put out of the line for those back";
  });
  UntilInLine(places, 1);
  std::vector<int> told;
  for (int i = 0; i < 40; ++i) {
    int retry_after = 0;
    EXPECT_FALSE(places.Take("2:user" + std::to_string(i), retry_after));
    told.push_back(retry_after);
  }
  EXPECT_EQ(places.BookedBy("2"), 40u);
  EXPECT_GT(*std::max_element(told.begin(), told.end()), CheckPlaces::kTenantReturnSeconds + 1)
      << "a place and one in line take in one return a second: tenant 2's own go further out";
  int other = 0;
  EXPECT_FALSE(places.Take("3:owner", other));
  // One return a second counts for tenant 3: tenant 2's part of four seconds, then its own.
  EXPECT_EQ(other, CheckPlaces::kTenantReturnSeconds + 1) << "another tenant's user, beside tenant 2's";

  // A name nobody holds, from one address: one return, booking no room.
  const auto by_address = places.WouldRefuse("10.0.0.9");
  ASSERT_TRUE(by_address);
  EXPECT_EQ(places.WouldRefuse("10.0.0.9"), by_address) << "the same return, asked again";
  EXPECT_EQ(places.Booked(), 41u);

  // Back at its second with a key of tenant 2 past the part, told the same second, back first: it goes
  // in line ahead of it.
  ASSERT_EQ(told[CheckPlaces::kTenantReturnSeconds], other);
  clock.Advance(std::chrono::seconds(other));
  std::thread late_returner([&] {
    int retry_after = 0;
    (void)places.Take("2:user" + std::to_string(CheckPlaces::kTenantReturnSeconds), retry_after);
  });
  newcomer.join();
  UntilInLine(places, 1);
  std::optional<Place> owner;
  std::thread owner_back([&] {
    int retry_after = 0;
    if (auto p = places.Take("3:owner", retry_after)) owner.emplace(std::move(*p));
  });
  UntilInLine(places, 2);
  held.reset();
  owner_back.join();
  EXPECT_TRUE(owner) << "served first";
  owner.reset();
  late_returner.join();
  clock.Advance(std::chrono::seconds(*by_address));
  EXPECT_EQ(places.WouldRefuse("10.0.0.9"), std::nullopt) << "back when told: answered as a check";

}

// Behind the lock-out, an attempt whose check finds no place answers 10006 with the seconds to come
// back, and counts for nothing; a name that no account holds (nothing checked) is answered as a wrong
// password and counted, without a place, unless a check would be refused now, when it is refused alike.
TEST_F(LockoutTest, GuardedChecksTakePlacesAndNamesNobodyHoldsTakeNone) {
  LoginRateLimiter limiter(db_, clock_, /*start_sweeper=*/false,
                           {.places = 1, .per_key = 1, .decoys = 1, .waiting = 0});
  const std::string hash = core::HashPassword("right-pw", 4).value();
  auto real = [&](PasswordChecks& checks) -> core::Result<int> {
    NORLA_ASSIGN_OR_RETURN(bool ok, checks.Verify("wrong-pw", hash));
    if (!ok) return errcode::ErrLoginFailed;
    return 1;
  };
  auto nobody = [](PasswordChecks&) -> core::Result<int> { return errcode::ErrLoginFailed; };

  int retry_after = 0;
  auto wrong = limiter.Guard("real", real, &retry_after);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code(), 30004);
  auto ghost = limiter.Guard("ghost", nobody, &retry_after);
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().message(), wrong.error().message());
  for (int i = 0; i < 3; ++i) (void)limiter.Guard("ghost", nobody);
  EXPECT_FALSE(Locked("ghost", limiter));
  (void)limiter.Guard("ghost", nobody);
  EXPECT_TRUE(Locked("ghost", limiter)) << "its failures count as anyone's";

  {
    // The one place is taken and nothing may wait: one return a second.
    auto held = MustTake(limiter.places(), "someone");
    auto busy = limiter.Guard("real", real, &retry_after);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code(), errcode::kTooManyRequests);
    EXPECT_EQ(retry_after, 1);
    auto alike = limiter.Guard("ghost2", nobody, &retry_after);
    ASSERT_FALSE(alike.ok());
    EXPECT_EQ(alike.error().code(), errcode::kTooManyRequests) << "refused as a real check would be";
    EXPECT_EQ(retry_after, 2);
    (void)limiter.Guard("real", real, &retry_after);
    EXPECT_EQ(retry_after, 1) << "asked again: its own return, no later one";
    (void)limiter.Guard("real2", real, &retry_after);
    EXPECT_EQ(retry_after, 2) << "the name nobody holds booked no return";
  }
  // Neither refusal counted.
  EXPECT_EQ(limiter.Guard("real", real).error().code(), 30004);
  EXPECT_EQ(db_->Get<int64_t>("SELECT failures FROM sys_login_attempt WHERE login_key='real'").value_or(-1), 2);
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM sys_login_attempt WHERE login_key='ghost2'").value_or(-1), 0);
}

// An attempt beyond the checks of its key under way is answered 10006 at once, without its check,
// however long those checks take; once they end the next attempt is checked.
TEST_F(LockoutTest, AttemptBeyondTheChecksUnderWayIsRefusedAtOnce) {
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) EXPECT_EQ(Admit("k", other_), Admission::kAdmitted);
  int checked = 0;
  auto check = [&](PasswordChecks&) -> core::Result<int> {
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
