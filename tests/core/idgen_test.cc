#include "core/idgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace norla::core {
namespace {

using std::chrono::milliseconds;

TimePoint AtEpochPlus(int64_t ms) { return TimePoint(milliseconds(IdGenerator::kEpochMillis + ms)); }

// A clock that shows `base` for its first `reads_before_tick` reads and base + 1 ms afterwards, so a
// test can use up a millisecond and watch the generator move on to the next one.
class TickingClock : public Clock {
 public:
  TickingClock(TimePoint base, int reads_before_tick) : base_(base), left_(reads_before_tick) {}
  TimePoint Now() const override {
    ++reads_;
    return left_-- > 0 ? base_ : base_ + milliseconds(1);
  }
  int reads() const { return reads_; }

 private:
  TimePoint base_;
  mutable int left_;
  mutable int reads_ = 0;
};

std::unique_ptr<IdGenerator> MustNew(int64_t node, const Clock& clock) {
  auto gen = IdGenerator::New(node, clock);
  EXPECT_TRUE(gen.ok());
  return std::move(gen).value();
}

TEST(IdGeneratorTest, NodeRange) {
  FakeClock clock(AtEpochPlus(1));
  struct Case {
    int64_t node;
    bool ok;
  } cases[] = {{0, true}, {4095, true}, {4096, false}, {-1, false}};
  for (const auto& c : cases) {
    auto gen = IdGenerator::New(c.node, clock);
    EXPECT_EQ(gen.ok(), c.ok) << c.node;
    if (!c.ok) {
      EXPECT_EQ(gen.error().Text(), "device ID must be between 0 and 4095, got " + std::to_string(c.node));
    }
  }
}

TEST(IdGeneratorTest, BitLayout) {
  FakeClock clock(AtEpochPlus(1));
  EXPECT_EQ(*MustNew(0, clock)->NextID(), 4194304);  // 1 << 22
  EXPECT_EQ(*MustNew(4095, clock)->NextID(), (int64_t{1} << 22) | (int64_t{4095} << 10));

  // Far in the future the top bit is still clear.
  clock.Set(AtEpochPlus((int64_t{1} << 41) - 1));
  int64_t id = *MustNew(0, clock)->NextID();
  EXPECT_GT(id, 0);
  EXPECT_EQ(id >> 22, (int64_t{1} << 41) - 1);
}

TEST(IdGeneratorTest, SequenceWrapsIntoNextMillisecond) {
  // 1024 identifiers fit in the millisecond; the 1025th must wait for the clock to move on.
  TickingClock clock(AtEpochPlus(5), 1024 + 3);
  auto gen = MustNew(0, clock);
  for (int64_t seq = 0; seq < 1024; ++seq) {
    auto id = gen->NextID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(*id, (int64_t{5} << 22) | seq) << seq;
  }
  auto next = gen->NextID();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, int64_t{6} << 22);  // next millisecond, sequence 0
  EXPECT_GT(clock.reads(), 1025);      // it re-read the clock while waiting
}

TEST(IdGeneratorTest, ClockGoingBackIsAnErrorUntilItCatchesUp) {
  FakeClock clock(AtEpochPlus(10'000));
  auto gen = MustNew(0, clock);
  int64_t first = *gen->NextID();

  clock.Set(AtEpochPlus(9'000));
  for (int i = 0; i < 2; ++i) {
    auto id = gen->NextID();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Text(), "clock moved backwards: last=10000, now=9000");
  }

  clock.Set(AtEpochPlus(10'000));  // same millisecond again: continues the sequence
  EXPECT_EQ(*gen->NextID(), first + 1);
  clock.Set(AtEpochPlus(10'001));
  EXPECT_EQ(*gen->NextID(), int64_t{10'001} << 22);
}

TEST(IdGeneratorTest, ConcurrentCallersGetUniqueIncreasingIds) {
  auto gen = MustNew(7, SystemClock());
  constexpr int kThreads = 8, kPerThread = 3000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(gen->NextID().value_or(-1));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (int64_t id : ids) {
      ASSERT_GT(id, 0);
      EXPECT_EQ((id >> 10) & 4095, 7);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(IdGeneratorTest, LeasedNodeIsUsedOnlyUntilTheLeaseEnds) {
  FakeClock clock(AtEpochPlus(1));
  auto gen = MustNew(0, clock);
  const auto now = clock.Steady();  // lease ends are measured in the clock's steady time
  struct Step {
    const char* name;
    int64_t node;
    std::chrono::steady_clock::duration left;  // of the lease, from now
    bool issues;
  };
  const Step steps[] = {
      {"held", 7, std::chrono::hours(1), true},
      {"run out", 7, -milliseconds(1), false},
      {"renewed", 7, std::chrono::hours(1), true},
      {"moved to another node", 9, std::chrono::hours(1), true},
      {"the new one runs out as well", 9, milliseconds(0), false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(gen->Lease(step.node, now + step.left).ok());
    EXPECT_EQ(gen->node(), step.node);
    clock.Advance(milliseconds(1));
    auto id = gen->NextID();
    ASSERT_EQ(id.ok(), step.issues);
    if (id.ok()) {
      EXPECT_EQ((*id >> 10) & 4095, step.node);
    } else {
      EXPECT_TRUE(id.error().IsUnavailable());
      EXPECT_NE(id.error().Text().find("identifier node lease of node " + std::to_string(step.node)),
                std::string::npos);
    }
  }
  EXPECT_FALSE(gen->Lease(4096, now).ok());
  EXPECT_EQ(gen->node(), 9);
}

// A lease also bounds the milliseconds its identifiers carry (what its holder recorded for the next
// one), and a new holder whose clock is behind its predecessor's issues after the predecessor's last.
TEST(IdGeneratorTest, LeaseBoundsTheMillisecondsAndANewHolderStartsAfterTheLastOne) {
  FakeClock clock(AtEpochPlus(1000));
  auto gen = MustNew(0, clock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_EQ(gen->Millis(), 1000);
  ASSERT_TRUE(gen->Lease(5, until, 1005).ok());
  EXPECT_EQ(*gen->NextID() >> 22, 1000);
  clock.Advance(milliseconds(6));  // the clock jumped past what the lease recorded
  auto past = gen->NextID();
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().IsUnavailable());
  ASSERT_TRUE(gen->Lease(5, until, 2000).ok());  // renewed: recorded further
  EXPECT_EQ(*gen->NextID() >> 22, 1006);

  // The node's previous holder may have issued up to 60,000: this clock is behind it.
  gen->StartAfter(60000);
  EXPECT_EQ(gen->Millis(), 60001);
  gen->StartAfter(100);  // an earlier one moves nothing
  EXPECT_EQ(gen->Millis(), 60001);
  ASSERT_TRUE(gen->Lease(6, until, 61001).ok());
  EXPECT_EQ(*gen->NextID() >> 22, 60001);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(*gen->NextID() >> 22, 60002);  // and goes on with the clock
}

TEST(IdGeneratorTest, ProcessWideGenerator) {
  auto a = NextID();
  ASSERT_TRUE(a.ok());
  int64_t b = MustNextID();
  EXPECT_GT(b, *a);
  EXPECT_EQ((b >> 10) & 4095, 0);  // node 0
}

}  // namespace
}  // namespace norla::core
