#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "http/middleware/metrics.h"
#include "http/middleware/ratelimit.h"
#include "http/middleware/request_logger.h"

namespace norla::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiterTest, SlidingWindowAdmitsAgainOnlyWhenOldestStampLeaves) {
  core::FakeClock clock(core::TimePoint{} + std::chrono::hours(1000));
  GlobalRateLimiter limiter(3, seconds(60), clock, /*start_sweeper=*/false);
  EXPECT_TRUE(limiter.Allow("a"));  // t=0
  clock.Advance(seconds(10));
  EXPECT_TRUE(limiter.Allow("a"));  // t=10
  EXPECT_TRUE(limiter.Allow("a"));  // t=10
  EXPECT_FALSE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));  // keys are independent
  // A burst of refusals is not recorded and does not lengthen the refusal.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(seconds(2));
    EXPECT_FALSE(limiter.Allow("a"));
  }
  clock.Set(core::TimePoint{} + std::chrono::hours(1000) + seconds(59));
  EXPECT_FALSE(limiter.Allow("a"));
  // Exactly 60 s after the first stamp it no longer counts.
  clock.Advance(seconds(1));
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(RateLimiterTest, SweepDropsIdleKeysAndStopJoins) {
  core::FakeClock clock(core::TimePoint{} + std::chrono::hours(1000));
  GlobalRateLimiter limiter(5, seconds(60), clock, /*start_sweeper=*/true);
  limiter.Allow("a");
  clock.Advance(seconds(30));
  limiter.Allow("b");
  clock.Advance(seconds(31));
  limiter.Sweep();
  EXPECT_EQ(limiter.KeyCount(), 1u);
  limiter.Stop();  // returns at once although the sweeper waits a whole window
  limiter.Stop();
}

TEST(RateLimiterTest, ConcurrentClientsKeepTheirOwnCounts) {
  // Many threads at once, on one shared key and on keys of their own: the shared key admits exactly
  // the limit, every own key exactly its requests, whatever shard the keys land in.
  core::FakeClock clock(core::TimePoint{} + std::chrono::hours(1000));
  constexpr int kLimit = 200, kThreads = 8, kTries = 100;
  GlobalRateLimiter limiter(kLimit, seconds(60), clock, /*start_sweeper=*/false);
  std::atomic<int> shared_admitted{0}, own_refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        if (limiter.Allow("10.0.0.1")) ++shared_admitted;
        if (!limiter.Allow("10.1." + std::to_string(t) + "." + std::to_string(i % 50))) ++own_refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_admitted.load(), kLimit);
  EXPECT_EQ(own_refused.load(), 0);
  EXPECT_EQ(limiter.KeyCount(), 1u + kThreads * 50);
}

TEST(HttpRequestLoggerTest, MasksTokenLikeQueryValues) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"token=abc.def", "token=***"},
      {"page=1&token=abc&keyword=tok", "page=1&token=***&keyword=tok"},
      {"access_token=x&refresh_token=y", "access_token=***&refresh_token=***"},
      {"keyword=token&page=2", "keyword=token&page=2"},
      {"TOKEN=abc", "TOKEN=***"},
      {"flag&token=", "flag&token=***"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskQuery(tc.in), tc.want) << tc.in;
}

TEST(HttpMetricsTest, RendersSortedEscapedKeysWithIntegerAverages) {
  MetricsStore store;
  store.Record("GET /b", 3, 200);
  store.Record("GET /b", 4, 503);
  store.Record("POST /a\"q\\", 1, 200);
  const std::string text = store.Render();
  EXPECT_LT(text.find("path=\"/b\""), text.find("path=\"/a\\\"q\\\\\"") == std::string::npos
                                          ? std::string::npos
                                          : text.size());  // both present
  EXPECT_NE(text.find("http_requests_total{method=\"POST\",path=\"/a\\\"q\\\\\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("http_errors_total{method=\"GET\",path=\"/b\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("http_request_duration_ms_avg{method=\"GET\",path=\"/b\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("http_request_duration_ms_max{method=\"GET\",path=\"/b\"} 4\n"), std::string::npos);
  // Keys in byte order: "GET ..." before "POST ...".
  EXPECT_LT(text.find("method=\"GET\""), text.find("method=\"POST\""));
  EXPECT_NE(text.find("\n\n# HELP process_uptime_seconds Server uptime\n"), std::string::npos);
}

}  // namespace
}  // namespace norla::http
