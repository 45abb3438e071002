#include "telemetry/crash_reporter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/daily_task.h"
#include "telemetry/heartbeat.h"
#include "telemetry/machine_id.h"
#include "telemetry/purger.h"

namespace norla::telemetry {
namespace {

using std::chrono::seconds;

// An endpoint on a loopback port nobody listens on: uploads fail at once and are only logged.
constexpr char kDeadEndpoint[] = "http://127.0.0.1:9/api/v1/telemetry/crash";

struct Fixture {
  core::FakeClock clock{core::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<CrashReporter> reporter;
  explicit Fixture(int cap = 0) {
    CrashConfig cfg;
    cfg.endpoint = kDeadEndpoint;
    cfg.machine_id = "mid";
    cfg.max_per_process = cap;
    cfg.clock = &clock;
    reporter = std::make_shared<CrashReporter>(cfg);
  }
  ~Fixture() { reporter->WaitIdle(std::chrono::seconds(15)); }
};

TEST(CrashReporterTest, CooldownPerFingerprintCountsOnlyAcceptedReports) {
  Fixture f;
  auto boom = CrashValue::Text("boom");
  const std::string stack = "main()\n\t/src/a.cc:10\n";
  EXPECT_TRUE(f.reporter->Report(boom, stack));
  f.clock.Advance(seconds(30));
  EXPECT_FALSE(f.reporter->Report(boom, stack));  // within 60 s: refused, time not moved
  f.clock.Advance(seconds(31));
  EXPECT_TRUE(f.reporter->Report(boom, stack));  // 61 s after the first
  EXPECT_TRUE(f.reporter->Report(CrashValue::Text("other"), "x()\n\t/src/b.cc:1\n"));
  EXPECT_EQ(f.reporter->count(), 3);
}

TEST(CrashReporterTest, RefusalsDoNotCount) {
  Fixture f(2);
  EXPECT_FALSE(f.reporter->Report(CrashValue::Text(""), "s"));
  EXPECT_FALSE(f.reporter->Report(CrashValue::Null(), "s"));
  EXPECT_EQ(f.reporter->count(), 0);
  EXPECT_TRUE(f.reporter->Report(CrashValue::Text("a"), "/a"));
  EXPECT_TRUE(f.reporter->Report(CrashValue::Text("b"), "/b"));
  EXPECT_FALSE(f.reporter->Report(CrashValue::Text("c"), "/c"));  // the cap
  CrashConfig off_cfg;
  off_cfg.machine_id = "m";
  CrashReporter off(off_cfg);
  EXPECT_FALSE(off.Report(CrashValue::Text("a"), "/a"));  // no endpoint: never sends
}

// Crashes on many threads at once, each with its own fingerprint: exactly the cap is accepted, however
// the threads interleave.
TEST(CrashReporterTest, ConcurrentCrashesNeverPassTheCap) {
  struct Case {
    int cap, threads, per_thread;
  } cases[] = {{1, 8, 4}, {5, 16, 8}, {30, 16, 8}};
  for (const Case& c : cases) {
    Fixture f(c.cap);
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < c.per_thread; ++i) {
          const std::string where = "/t" + std::to_string(t) + "/" + std::to_string(i);
          if (f.reporter->Report(CrashValue::Text("boom " + where), where)) ++accepted;
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), c.cap) << c.cap;
    EXPECT_EQ(f.reporter->count(), c.cap) << c.cap;
  }
}

// Shutdown joins the upload tasks (none is left running to log after it) and refuses later reports.
TEST(CrashReporterTest, ShutdownJoinsUploadsAndRefusesLaterReports) {
  Fixture f;
  EXPECT_TRUE(f.reporter->Report(CrashValue::Text("a"), "/a"));
  EXPECT_TRUE(f.reporter->Report(CrashValue::Text("b"), "/b"));
  f.reporter->Shutdown();
  EXPECT_TRUE(f.reporter->WaitIdle(std::chrono::milliseconds(0)));  // joined: nothing in flight
  EXPECT_FALSE(f.reporter->Report(CrashValue::Text("c"), "/c"));
  EXPECT_EQ(f.reporter->count(), 2);
  f.reporter->Shutdown();  // idempotent
}

TEST(CrashReporterTest, PayloadKeysCutsAndFingerprint) {
  Fixture f;
  const std::string type(100, 'T');
  auto j = f.reporter->BuildPayload({type, std::string(600, 'm') + "é", false}, std::string(9000, 's'));
  const char* keys[] = {"machine_id", "app_mode", "client_version", "os",  "source",
                        "err_type",   "message",  "fingerprint",    "url", "stack"};
  ASSERT_EQ(j.size(), 10u);
  int i = 0;
  for (auto it = j.begin(); it != j.end(); ++it) EXPECT_EQ(it.key(), keys[i++]);
  EXPECT_EQ(j["err_type"].get<std::string>().size(), 80u);
  EXPECT_EQ(j["message"].get<std::string>().size(), 500u);
  EXPECT_EQ(j["stack"].get<std::string>().size(), 8000u);
  EXPECT_EQ(j["source"], "go");
  // The fingerprint is over the full type.
  EXPECT_EQ(j["fingerprint"], CrashFingerprint(type, std::string(9000, 's'), std::string(600, 'm') + "é"));
  EXPECT_NE(j["fingerprint"], CrashFingerprint(type.substr(0, 80), std::string(9000, 's'), "x"));
}

TEST(CrashReporterTest, FingerprintSubjects) {
  // The first line beginning with "/" decides; without one the message does (its first 200 bytes).
  EXPECT_EQ(CrashFingerprint("panic", "f()\n   /src/x.go:1  \r\n/src/y.go:2", "a"),
            CrashFingerprint("panic", "/src/x.go:1", "b"));
  const std::string m200(200, 'q');
  EXPECT_EQ(CrashFingerprint("E", "f()\n\tC:/src/x.go:1", m200 + "1"),
            CrashFingerprint("E", "C:\\y", m200 + "2"));
  EXPECT_NE(CrashFingerprint("E", "", "a"), CrashFingerprint("F", "", "a"));
  EXPECT_EQ(CrashFingerprint("E", "", "a").size(), 16u);
  EXPECT_EQ(MachineIDFromSource("AA:BB"), MachineIDFromSource("aa:bb"));
  EXPECT_EQ(ComputeMachineID().size(), 64u);
}

TEST(CrashReporterTest, ClassifiesExceptions) {
  auto v = CrashValue::FromException(std::runtime_error("bad"));
  EXPECT_EQ(v.type, "runtime_error");
  EXPECT_EQ(v.message, "bad");
  EXPECT_EQ(UnqualifiedTypeName("main.myErr"), "myErr");
  EXPECT_EQ(UnqualifiedTypeName("plain"), "plain");
}

// A report that must be out before the process ends waits three seconds for its upload, never the
// collector's pace: this collector holds the upload until told to answer (or a minute has passed, so
// that a report that waits for it ends too), and the upload may take minutes, so the report returns
// while its upload is still under way, however busy the machine.
TEST(CrashReporterTest, BlockingReportWaitsThreeSecondsAtMostForTheCollector) {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  httplib::Server collector;
  collector.Post("/crash", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(1), [&] { return answer; });
    res.status = 204;
  });
  const int port = collector.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { collector.listen_after_bind(); });
  auto let_it_answer = [&] {
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
  };

  CrashConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/crash";
  cfg.machine_id = "mid";
  cfg.upload_deadline = std::chrono::minutes(10);
  {
    CrashReporter reporter(cfg);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reporter.ReportBlocking(CrashValue::Text("x"), "/x"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(3)) << "waited for the upload";
    EXPECT_FALSE(reporter.WaitIdle(std::chrono::milliseconds(0))) << "returned before the collector answered";
    let_it_answer();
    EXPECT_TRUE(reporter.WaitIdle(std::chrono::minutes(1)));
  }
  collector.stop();
  serving.join();
}

// Local times in the test zone (TZ=Asia/Shanghai, no daylight saving).
core::TimePoint Local(int h, int m, int s) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 30;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(PurgerTest, ScheduleAndCutoff) {
  auto next_in = [](core::TimePoint now, int hour) { return core::NextLocalHour(now, hour) - now; };
  EXPECT_EQ(next_in(Local(2, 59, 30), 3), seconds(30));
  EXPECT_EQ(next_in(Local(3, 0, 0), 3), std::chrono::hours(24));
  EXPECT_EQ(next_in(Local(3, 0, 1), 3), std::chrono::hours(24) - seconds(1));
  PurgeConfig cfg;
  cfg.hour_local = 24;
  cfg.Normalize();
  EXPECT_EQ(cfg.retention, std::chrono::hours(24 * 90));
  EXPECT_EQ(cfg.hour_local, 3);
  core::TimePoint t;
  ASSERT_TRUE(core::ParseUTC("2025-06-30 04:00:00", t));
  EXPECT_EQ(PurgeCutoff(t, cfg.retention), "2025-04-01 04:00:00");
}

// Records the cut-offs it is asked to purge before.
class RecordingPurger : public Purger, public CrashPurger {
 public:
  core::Result<int64_t> PurgeOlderThan(std::string_view cutoff) override { return Record("beats", cutoff); }
  core::Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff) override { return Record("crashes", cutoff); }
  core::Result<int64_t> Record(const char* what, std::string_view cutoff) {
    std::lock_guard g(mu);
    asked.push_back(what + std::string(" ") + std::string(cutoff));
    changed.notify_all();
    return 0;
  }
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> asked;  // guarded by mu
};

// The purge runs when the clock still reads a moment before it was due (a wake-up on a loaded machine
// comes early or late): it cuts off at the moment it was due, and only once for it.
TEST(PurgerTest, CutsOffAtTheMomentItWasDue) {
  const core::TimePoint due = Local(4, 0, 0);
  core::FakeClock clock(due - std::chrono::milliseconds(10));  // and it stays there
  auto purger = std::make_shared<RecordingPurger>();
  PurgeConfig cfg;
  cfg.hour_local = 4;
  auto task = StartPurger(purger, cfg, clock);
  ASSERT_NE(task, nullptr);
  {
    std::unique_lock g(purger->mu);
    ASSERT_TRUE(purger->changed.wait_for(g, seconds(60), [&] { return purger->asked.size() >= 2; }));
  }
  task->Stop();
  const std::string cutoff = core::FormatUTC(due - std::chrono::hours(24 * 90));
  EXPECT_EQ(purger->asked, (std::vector<std::string>{"beats " + cutoff, "crashes " + cutoff}));
}

class FailingPurger : public Purger, public CrashPurger {
 public:
  core::Result<int64_t> PurgeOlderThan(std::string_view) override {
    ++beats;
    return core::Error::Internal("down");
  }
  core::Result<int64_t> PurgeCrashesOlderThan(std::string_view) override {
    ++crashes;
    return 0;
  }
  int beats = 0, crashes = 0;
};

TEST(PurgerTest, FailedHeartbeatPurgeSkipsTheCrashPurge) {
  FailingPurger p;
  RunPurgeOnce(p, &p, "2025-01-01 00:00:00");
  EXPECT_EQ(p.beats, 1);
  EXPECT_EQ(p.crashes, 0);
  EXPECT_EQ(StartPurger(nullptr, {}), nullptr);
}

TEST(HeartbeatTest, PayloadKeysInOrder) {
  HeartbeatConfig cfg;
  cfg.app_mode = "universal";
  cfg.client_version = "dev";
  auto j = HeartbeatPayload("m", cfg, 15);
  EXPECT_EQ(
      j.dump(),
      R"({"machine_id":"m","app_mode":"universal","client_version":"dev","os":"windows","arch":"amd64","uptime_seconds":15})");
}

}  // namespace
}  // namespace norla::telemetry
