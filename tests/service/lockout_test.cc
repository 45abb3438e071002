#include "service/auth/lockout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/clock.h"
#include "core/json.h"
#include "support/threads.h"

namespace norla::service::auth {
namespace {

using namespace std::chrono_literals;

class LockoutTest : public ::testing::Test {
 protected:
  void Fail(int n) {
    for (int i = 0; i < n; ++i) limiter_.RecordFailure("1:admin");
  }
  core::FakeClock clock_{std::chrono::system_clock::now()};
  LoginRateLimiter limiter_{clock_, /*start_sweeper=*/false};
};

TEST_F(LockoutTest, FifthFailureWithinTheWindowLocks) {
  Fail(4);
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
  Fail(1);
  EXPECT_TRUE(limiter_.IsLocked("1:admin"));
  EXPECT_EQ(limiter_.RemainingLockSeconds("1:admin"), 900);
  clock_.Advance(500ms);
  EXPECT_EQ(limiter_.RemainingLockSeconds("1:admin"), 899);
  EXPECT_EQ(LockedMessage(899), "账户已锁定，请 14 分 59 秒后再试");
  EXPECT_FALSE(limiter_.IsLocked("platform:admin"));  // another key
}

TEST_F(LockoutTest, FailureAfterTheWindowStartsANewCount) {
  Fail(4);
  clock_.Advance(5min + 1s);
  Fail(1);
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
  Fail(3);
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
  Fail(1);
  EXPECT_TRUE(limiter_.IsLocked("1:admin"));
}

TEST_F(LockoutTest, LockRunsForFifteenMinutesThenGoesWithItsCount) {
  Fail(5);
  clock_.Advance(900s);
  EXPECT_TRUE(limiter_.IsLocked("1:admin"));
  clock_.Advance(1ms);
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
  // The entry went with the lock: four more failures do not lock again.
  Fail(4);
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
}

TEST_F(LockoutTest, ListAndUnlock) {
  EXPECT_TRUE(core::JsonListOrNull(limiter_.GetLockedUsers()).is_null());
  Fail(5);
  auto list = limiter_.GetLockedUsers();
  ASSERT_EQ(list.size(), 1u);
  core::Json j = core::ToJson(list[0]);
  EXPECT_EQ(j["username"], "1:admin");
  EXPECT_EQ(j["failures"], 5);
  EXPECT_EQ(j["remaining_sec"], 900);
  EXPECT_EQ(j["locked_at"].get<std::string>().size(), 19u);
  limiter_.UnlockUser("1:admin");
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
  EXPECT_TRUE(limiter_.GetLockedUsers().empty());
}

TEST_F(LockoutTest, ReserveCountsUpFrontAndReleaseHandsBack) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter_.Reserve("k").locked);
  // The fifth reservation is counted, so a sixth one running beside it is refused.
  EXPECT_FALSE(limiter_.Reserve("k").locked);
  auto sixth = limiter_.Reserve("k");
  EXPECT_TRUE(sixth.locked);
  EXPECT_EQ(sixth.remaining_sec, 900);
  // The fifth turned out not to be a wrong password: handing it back lifts the lock.
  limiter_.Release("k");
  EXPECT_FALSE(limiter_.IsLocked("k"));
  EXPECT_FALSE(limiter_.Reserve("k").locked);
  EXPECT_TRUE(limiter_.IsLocked("k"));
}

TEST_F(LockoutTest, SweepKeepsLiveEntries) {
  Fail(5);
  for (int i = 0; i < 4; ++i) limiter_.RecordFailure("counting");
  clock_.Advance(4min);
  limiter_.Sweep();
  EXPECT_TRUE(limiter_.IsLocked("1:admin"));
  limiter_.RecordFailure("counting");  // still within its window: the fifth
  EXPECT_TRUE(limiter_.IsLocked("counting"));
  clock_.Advance(16min);
  limiter_.Sweep();
  EXPECT_TRUE(limiter_.GetLockedUsers().empty());
  limiter_.RecordFailure("1:admin");
  EXPECT_FALSE(limiter_.IsLocked("1:admin"));
}

// Stop ends and joins the clean-up task without waiting out its ten-minute interval; the limiter itself
// keeps working.
TEST(LockoutSweeperTest, StopsAndJoins) {
  const size_t threads = testing::ThreadCount();
  LoginRateLimiter limiter;  // with its clean-up task
  EXPECT_EQ(testing::ThreadCount(), threads + 1);
  auto stopped = std::async(std::launch::async, [&limiter] {
    limiter.Stop();
    limiter.Stop();  // idempotent; the destructor stops too
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(testing::ThreadCount(), threads);
  for (int i = 0; i < LoginRateLimiter::kMaxFailures; ++i) limiter.RecordFailure("x");
  EXPECT_TRUE(limiter.IsLocked("x"));
}

}  // namespace
}  // namespace norla::service::auth
