/*
 * Runs the telemetry and app-version repositories against a temporary database and checks what
 * their queries return. A telemetry test writes rows through the store, moves their created_at to
 * a chosen time with direct SQL, then queries a window starting at some moment. That order matters
 * because the helper finds the row to move by its highest id, straight after the insert. The
 * app-version tests reuse the same fixture but supply their own ids and read results through the
 * repository set. The results under test depend on the time windows, row limits, tie-breaking
 * between rows and the zone of the stored stamps.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/telemetry_repo.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::AppVersion;
using model::TelemetryCrash;
using model::TelemetryHeartbeat;

// Gives each test its own database and store. The helpers use fatal assertions inside void
// functions, so a failed insert ends the helper and marks the test failed, but the test body
// itself continues.
class TelemetryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewRepos(tdb_.driver(), tdb_.db());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    repos_ = std::move(r).value();
    store_ = repos_.telemetry;
    ASSERT_NE(store_, nullptr);
  }

  // A heartbeat stamped at `at` (UTC text).
  void Beat(const std::string& machine, const std::string& at, const std::string& mode = "universal",
            const std::string& version = "1.0.0", const std::string& ip = "10.0.0.1") {
    TelemetryHeartbeat h;
    h.machine_id = machine;
    h.app_mode = mode;
    h.client_version = version;
    h.os = "windows";
    h.ip = ip;
    // The heartbeat is inserted without a time of its own and restamped afterwards, so a test can
    // place it in any window.
    ASSERT_TRUE(store_->Insert(h).ok());
    Restamp("telemetry_heartbeats", at);
  }

  void Crash(const std::string& machine, const std::string& fp, const std::string& at,
             const std::string& message = "boom") {
    TelemetryCrash c;
    c.machine_id = machine;
    c.fingerprint = fp;
    c.message = message;
    c.err_type = "TypeError";
    c.source = "web";
    ASSERT_TRUE(store_->InsertCrash(c).ok());
    Restamp("telemetry_crashes", at);
  }

  // Moves the newest row of `table` (a fixed name of this fixture) to `at`.
  void Restamp(const std::string& table, const std::string& at) {
    // The highest id is the row just inserted, which holds because a test inserts from one thread.
    // The table name is joined into the SQL since a bound parameter can stand only for a value, as
    // the time and id below do.
    auto id = tdb_->Get<int64_t>("SELECT MAX(id) FROM " + table);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    ASSERT_TRUE(
        tdb_->Exec("UPDATE " + table + " SET created_at = :c WHERE id = :id", {{"c", at}, {"id", *id}}).ok());
  }

  testing::TempDb tdb_;
  Repos repos_;
  std::shared_ptr<TelemetryRepo> store_;
};

// With no rows the list queries succeed with empty results and the count is 0; only the lookup of
// a single crash by id reports an error, the no-rows one.
TEST_F(TelemetryStoreTest, EmptyStoreGivesEmptyListsAndZero) {
  EXPECT_EQ(*store_->CountDistinctMachinesSince("2000-01-01 00:00:00"), 0);
  EXPECT_TRUE(store_->CountDistinctByDaySince("2000-01-01 00:00:00")->empty());
  EXPECT_TRUE(store_->CountDistinctByModeSince("2000-01-01 00:00:00")->empty());
  EXPECT_TRUE(store_->CountDistinctByVersionSince("2000-01-01 00:00:00", 0)->empty());
  EXPECT_TRUE(store_->ListRecentMachines("2000-01-01 00:00:00", 0)->empty());
  EXPECT_TRUE(store_->ListCrashGroups("2000-01-01 00:00:00", 0)->empty());
  EXPECT_EQ(store_->ListCrashes("2000-01-01 00:00:00", 0, 0)->total, 0);
  EXPECT_TRUE(store_->GetCrashByID(1).error().IsNoRows());
}

TEST_F(TelemetryStoreTest, DistinctCountsAndRecentMachinesTakeTheLatestBeat) {
  // Days cycle through 1, 2, 3 while seconds and versions climb. The last insert, i = 9, lands on
  // 2026-03-01 10:00:09, but the latest time belongs to i = 8, 2026-03-03 10:00:08. Highest id and
  // latest time are thus different rows.
  for (int i = 0; i < 10; ++i)
    Beat("m1", "2026-03-0" + std::to_string(i % 3 + 1) + " 10:00:0" + std::to_string(i), "universal",
         "1.0." + std::to_string(i), "10.0.0." + std::to_string(i));
  Beat("m2", "2026-03-02 08:00:00", "free", "1.0.0");
  Beat("old", "2026-02-01 00:00:00", "cloud", "0.9.0");  // before the window

  const std::string since = "2026-03-01 00:00:00";
  EXPECT_EQ(*store_->CountDistinctMachinesSince(since), 2);
  auto modes = store_->CountDistinctByModeSince(since);
  ASSERT_EQ(modes->size(), 2u);
  // Ten beats from m1 count once for its mode, since machines are counted and not rows.
  EXPECT_EQ((*modes)[0].count, 1);
  auto days = store_->CountDistinctByDaySince(since);
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[0].day, "2026-03-01");
  EXPECT_EQ((*days)[1].day, "2026-03-02");
  // March 2 has m1 (i = 1, 4, 7) and m2, so two distinct machines.
  EXPECT_EQ((*days)[1].count, 2);

  auto recent = store_->ListRecentMachines(since, 0);
  ASSERT_EQ(recent->size(), 2u);
  const auto& m1 = (*recent)[0];
  EXPECT_EQ(m1.machine_id, "m1");
  EXPECT_EQ(m1.heartbeat_n, 10);
  EXPECT_EQ(m1.client_version, "1.0.9");  // the row with the highest id
  EXPECT_EQ(m1.ip, "10.0.0.9");
  // last_seen is the greatest time over the machine's rows, here from i = 8, while version and
  // address come from i = 9.
  EXPECT_EQ(m1.last_seen, "2026-03-03 10:00:08");
}

TEST_F(TelemetryStoreTest, VersionCountsHonourTheLimit) {
  for (int i = 0; i < 25; ++i)
    Beat("m" + std::to_string(i), "2026-03-01 00:00:00", "universal", "v" + std::to_string(i));
  // All 25 versions fall in the window, so the limit alone decides the size: 0 gives 20 rows, and
  // 3 gives 3.
  EXPECT_EQ(store_->CountDistinctByVersionSince("2026-01-01 00:00:00", 0)->size(), 20u);
  EXPECT_EQ(store_->CountDistinctByVersionSince("2026-01-01 00:00:00", 3)->size(), 3u);
}

TEST_F(TelemetryStoreTest, BlockingTwiceKeepsTheFirstTimeAndWipesHeartbeats) {
  Beat("bad", "2026-03-01 00:00:00");
  Beat("good", "2026-03-01 00:00:00");
  Crash("bad", "fp", "2026-03-01 00:00:00");
  ASSERT_TRUE(store_->BlockMachine("bad", "first", 7).ok());
  // Backdates the first block, so that a second block writing a fresh time would show up in the
  // check on created_at below.
  ASSERT_TRUE(tdb_->Exec("UPDATE telemetry_blocklist SET created_at = '2026-01-01 01:02:03'").ok());
  ASSERT_TRUE(store_->BlockMachine("bad", "second", 9).ok());
  // A zero and a negative paging argument still return the one blocked row instead of an error or
  // an empty page.
  auto list = store_->ListBlocked(0, -5);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->total, 1);
  EXPECT_EQ(list->items[0].reason, "second");
  EXPECT_EQ(list->items[0].created_by, 9);
  EXPECT_EQ(list->items[0].created_at, "2026-01-01T01:02:03Z");
  EXPECT_TRUE(*store_->IsBlocked("bad"));
  EXPECT_FALSE(*store_->IsBlocked("good"));
  // Only "good" is left in the heartbeats, even with a window reaching back to 2000.
  EXPECT_EQ(*store_->CountDistinctMachinesSince("2000-01-01 00:00:00"), 1);
  EXPECT_EQ(store_->ListCrashes("2000-01-01 00:00:00", 50, 0)->total, 1);  // crash reports stay
  ASSERT_TRUE(store_->UnblockMachine("bad").ok());
  // Unblocking a machine that is no longer blocked succeeds as well, so the call can be repeated.
  ASSERT_TRUE(store_->UnblockMachine("bad").ok());
  EXPECT_FALSE(*store_->IsBlocked("bad"));
}

TEST_F(TelemetryStoreTest, CrashListsAndGroups) {
  Crash("a", "fp1", "2026-03-01 00:00:01", "first");
  Crash("b", "fp1", "2026-03-01 00:00:02", "second");
  Crash("a", "fp1", "2026-03-01 00:00:03", "third");
  Crash("a", "fp2", "2026-03-01 00:00:04", "other");
  // fp3 lies before the window, so it appears neither in the groups nor in the page total of 4.
  Crash("a", "fp3", "2026-02-01 00:00:00", "old");

  auto groups = store_->ListCrashGroups("2026-03-01 00:00:00", 0);
  ASSERT_EQ(groups->size(), 2u);
  // The fp1 group holds three crashes from machines a and b, and shows the message and time of its
  // newest row. It comes first although fp2 has the later crash.
  EXPECT_EQ((*groups)[0].fingerprint, "fp1");
  EXPECT_EQ((*groups)[0].count, 3);
  EXPECT_EQ((*groups)[0].machines, 2);
  EXPECT_EQ((*groups)[0].message, "third");
  EXPECT_EQ((*groups)[0].last_seen, "2026-03-01 00:00:03");

  // Limit 2, offset 1, newest first: "other" is skipped, then "third" and "second" are returned.
  // The total still counts all 4 rows in the window.
  auto page = store_->ListCrashes("2026-03-01 00:00:00", 2, 1);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 4);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].message, "third");
  // Crash rows come back in the T...Z form, while a group's last_seen above keeps the stored text.
  EXPECT_EQ(page->items[0].created_at, "2026-03-01T00:00:03Z");
  auto one = store_->GetCrashByID(page->items[0].id);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->machine_id, "a");
  EXPECT_EQ(one->created_at, "2026-03-01T00:00:03Z");
}

TEST_F(TelemetryStoreTest, PurgeKeepsTheRowAtTheCutoff) {
  Beat("m", "2025-04-01 03:59:59");
  Beat("m", "2025-04-01 04:00:00");
  Crash("m", "fp", "2025-04-01 03:59:59");
  Crash("m", "fp", "2025-04-01 04:00:00");
  // The cutoff is exclusive: 03:59:59 is deleted and 04:00:00 stays, so one row goes from each
  // table.
  EXPECT_EQ(*store_->PurgeOlderThan("2025-04-01 04:00:00"), 1);
  EXPECT_EQ(*store_->PurgeCrashesOlderThan("2025-04-01 04:00:00"), 1);
  EXPECT_EQ(*store_->CountDistinctMachinesSince("2025-04-01 04:00:00"), 1);
  EXPECT_EQ(store_->ListCrashes("2000-01-01 00:00:00", 50, 0)->total, 1);
}

TEST_F(TelemetryStoreTest, NewRowsAreStampedInUTC) {
  Beat("m", "2026-01-01 00:00:00");
  // This row is not restamped, so its created_at is the one given at insert. The other row, dated
  // 2026-01-01, is kept out of the count by its machine id.
  TelemetryHeartbeat h;
  h.machine_id = "now";
  ASSERT_TRUE(store_->Insert(h).ok());
  // Two minutes either side allow for a slow run, yet a stamp in local time hours away from UTC
  // would fall outside.
  const std::string before = core::FormatUTC(core::SystemClock().Now() - std::chrono::minutes(2));
  const std::string after = core::FormatUTC(core::SystemClock().Now() + std::chrono::minutes(2));
  auto n = tdb_->Get<int64_t>(
      "SELECT COUNT(*) FROM telemetry_heartbeats WHERE machine_id = 'now' AND created_at >= :a AND "
      "created_at <= :b",
      {{"a", before}, {"b", after}});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
}

// Adds a helper for app versions on top of the telemetry fixture, whose SetUp has already filled
// the repository set.
class AppVersionStoreTest : public TelemetryStoreTest {
 protected:
  void Add(int64_t id, const std::string& platform, int64_t code, int published,
           const std::string& pkg = "") {
    AppVersion v;
    v.id = id;
    v.platform = platform;
    v.package_name = pkg;
    // The version text is the code in decimal, so rows differ only in the fields a test passes.
    v.version = std::to_string(code);
    v.version_code = code;
    v.min_version = "0.0.0";
    v.is_published = published;
    ASSERT_TRUE(repos_.app_version->Create(v).ok());
  }
};

TEST_F(AppVersionStoreTest, LatestChecksPreferCodeThenId) {
  auto& s = *repos_.app_version;
  Add(1, "android", 100, 1, "p");
  Add(2, "android", 100, 1, "p");
  Add(3, "android", 999, 0, "p");  // unpublished never wins
  Add(4, "windows", 500, 1, "p");
  // Rows 1 and 2 tie on code 100, so the higher id wins.
  EXPECT_EQ((*s.LatestPublished("android"))->id, 2);
  EXPECT_FALSE(s.LatestPublished("ios")->has_value());
  EXPECT_EQ((*s.LatestByPackage("p", "android"))->id, 2);
  EXPECT_EQ((*s.LatestByPackage(" p ", ""))->id, 4);  // the package on every platform
  // Blank text is trimmed to nothing, and without a package there is no match, whereas a blank
  // platform merely drops the platform filter.
  EXPECT_FALSE(s.LatestByPackage("  ", " ")->has_value());
}

TEST_F(AppVersionStoreTest, ListBoundsAndStampsAreLocal) {
  auto& s = *repos_.app_version;
  // Odd numbers go to android (13 rows) and even ones to ios (12 rows), all unpublished.
  for (int i = 1; i <= 25; ++i) Add(i, i % 2 ? "android" : "ios", i, 0);
  auto all = s.List("", "", 1, 500);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 25);
  // Asking for 500 rows gives 20, while the total still counts all 25.
  EXPECT_EQ(all->items.size(), 20u);
  EXPECT_EQ(all->items[0].platform, "android");
  EXPECT_EQ(all->items[0].version_code, 25);
  // The platform is trimmed before matching, and page 0 is accepted.
  EXPECT_EQ(s.List("", " ios ", 0, 5)->total, 12);
  EXPECT_TRUE(s.List("none", "", 1, 20)->items.empty());

  // Read before the update, so the new updated_at cannot be earlier. The texts run from year to
  // second, so comparing them as strings compares times.
  const std::string local_before = core::NowLocalText();
  ASSERT_TRUE(s.SetPublished(1, true).ok());
  auto one = s.GetByID(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->is_published, 1);
  // Local (Asia/Shanghai in the tests), not UTC: within a minute of the local clock.
  EXPECT_GE(one->updated_at.substr(0, 16), local_before.substr(0, 16));
  EXPECT_GE(one->created_at.substr(0, 13), local_before.substr(0, 13));
  ASSERT_TRUE(s.Delete(1).ok());
  EXPECT_TRUE(s.GetByID(1).error().IsNoRows());
}

}  // namespace
}  // namespace norla::repo
