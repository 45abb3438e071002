/*
 * Drives the telemetry intake, the console's telemetry and release routes and the version check
 * over real HTTP, then reads the database to see what was kept. The fixture builds a fresh server
 * per test, signs in to the platform and keeps the token that the console calls pass on; intake
 * calls carry none. Because the intake answers 200 and ok even for a report it drops, those tests
 * judge by row counts and columns, not by the reply. Two tests run the real crash reporter and
 * heartbeat task against this server, and another starts further servers as desktops that ask it
 * for updates. The last tests need no server and pin version parsing and the mapping from link to
 * disk path.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "http/handler/identity_routes.h"
#include "http/handler/platform_routes.h"
#include "http/handler/telemetry_routes.h"
#include "http/handler/version_handler.h"
#include "http/middleware/platform_auth.h"
#include "http/static_files.h"
#include "repo/telemetry_repo.h"
#include "service/admin/audit_trail.h"
#include "service/auth/lockout.h"
#include "service/platformauth/service.h"
#include "support/api_server.h"
#include "support/temp_dir.h"
#include "telemetry/crash_reporter.h"
#include "telemetry/heartbeat.h"
#include "telemetry/purger.h"

namespace norla::http {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ApiServer;

// The intake, the console's telemetry and release routes and /uploads/, beside the platform sign-in.
class TelemetryApiTest : public ::testing::Test {
 protected:
  // Routes are registered before Start, and the login comes last because it needs a listening
  // server and a bootstrapped platform service. A fatal failure here makes gtest skip the test
  // body, so no test runs with an empty token_.
  void SetUp() override {
    auto limiter =
        std::make_shared<service::auth::LoginRateLimiter>(api_.repos().db, core::SystemClock(), false);
    platform_ = handler::BuildPlatformAuth(*api_.auth(), api_.repos());
    // Two groups share one prefix: psignin has no middleware, so the login can be reached without
    // a token, while pgroup runs the platform chain with its audit trail before each handler.
    auto psignin = api_.router().Group("/api/v1/platform");
    auto pgroup =
        api_.router().Group("/api/v1/platform", PlatformRouteChain(platform_, std::make_shared<service::admin::AuditTrail>(api_.repos().audit_log)));
    handler::RegisterPlatformRoutes(psignin, pgroup, api_.repos(), api_.auth(), platform_, limiter);
    // No middleware on this group: the telemetry intake and the version check answer callers that
    // hold no token.
    auto pub = api_.router().Group("/api/v1");
    handler::RegisterTelemetryRoutes(pub, pgroup, api_.repos());
    // The upload folder given here must be the one served under /uploads/ below, or the links
    // handed out for uploads would lead to no file. "1.2.3" is what GET /api/v1/version reports.
    versions_ = handler::RegisterVersionRoutes(pub, pgroup, api_.repos(), "", upload_dir_.path().string(), "1.2.3");
    auto root = api_.router().Root();
    // As the program serves it: a missing file goes to the front-end.
    root.GET(
        "/uploads/*filepath",
        UploadsHandler(upload_dir_.path().string(), FrontendFallback(std::make_shared<EmbeddedFS>(EmbeddedWeb()))));
    ASSERT_TRUE(platform_->Bootstrap().ok());
    api_.Start();
    auto r =
        api_.Post("/api/v1/platform/auth/login", Json{{"username", "ruvo"}, {"password", "ruvo907815"}}, "");
    ASSERT_EQ(r.code(), 0) << r.body.dump();
    token_ = r.data().value("access_token", std::string());
  }
  // A request with the User-Agent of a desktop program.
  httplib::Result Intake(const std::string& path, const std::string& body) {
    // Uses a client of its own so that the User-Agent is known; the heartbeat test looks for the
    // same "probe/1" in the stored row. The result is false when no response arrived, so callers
    // assert it before reading the status.
    httplib::Client cl("127.0.0.1", api_.port());
    return cl.Post(path, {{"User-Agent", "probe/1"}}, body, "application/json");
  }

  // The table name is joined into the SQL because a name cannot be a bound parameter, so pass
  // literals only. The result is dereferenced unchecked: a wrong name is not reported as a test
  // expectation.
  int64_t Count(const std::string& table) {
    return *api_.repos().DB().Get<int64_t>("SELECT COUNT(*) FROM " + table);
  }

  // Declared before api_ and so destroyed after it: the folder outlives the server whose routes
  // read and write it.
  norla::testing::TempDir upload_dir_{"norla-uploads"};
  ApiServer api_{"saas"};
  std::shared_ptr<service::platformauth::Service> platform_;
  // Kept so that a test can turn a download link into the path on disk and look at the file
  // itself.
  std::shared_ptr<handler::VersionHandler> versions_;
  std::string token_;
};

TEST_F(TelemetryApiTest, HeartbeatIntakeAcknowledgesEverythingAndStoresOnlyGoodReports) {
  // Blocked with blanks around the id, while the report below sends "blocked" without them; it is
  // dropped only if the blocklist entry is trimmed.
  ASSERT_EQ(
      api_.Post("/api/v1/platform/telemetry/blocklist", Json{{"machine_id", " blocked "}}, token_).code(), 0);
  struct Case {
    const char* body;
    // Whether the report adds a row. A blank machine_id still counts as a good report and is
    // stored as '', whereas an uptime sent as a string, a body that is not an object and a blocked
    // machine add nothing.
    bool stored;
  } cases[] = {
      {"{not json", false},
      {"", false},
      {"[1,2]", false},
      {R"({"machine_id":"a","uptime_seconds":"15"})", false},
      {R"({"machine_id":"blocked","uptime_seconds":15})", false},
      {R"({"machine_id":"   ","uptime_seconds":15})", true},
      {R"({"machine_id":" a ","app_mode":"universal","client_version":"1.0","os":"windows","arch":"amd64","uptime_seconds":15})",
       true},
  };
  int64_t expected = 0;
  for (const auto& c : cases) {
    auto r = Intake("/api/v1/telemetry/heartbeat", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 200) << c.body;
    EXPECT_EQ(Json::parse(r->body)["data"], Json({{"ok", true}})) << c.body;
    // The total is compared after each body, so a wrong insert is pinned to the body that caused
    // it. The seven cases end at 2 rows.
    expected += c.stored ? 1 : 0;
    EXPECT_EQ(Count("telemetry_heartbeats"), expected) << c.body;
  }
  // The report sent " a ", so finding it under 'a' also shows that the id is trimmed before it is
  // stored.
  auto row = api_.repos().DB().Get<std::string>(
      "SELECT user_agent FROM telemetry_heartbeats WHERE machine_id = 'a'");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, "probe/1");
  EXPECT_EQ(
      *api_.repos().DB().Get<int64_t>("SELECT COUNT(*) FROM telemetry_heartbeats WHERE machine_id = ''"), 1);
}

TEST_F(TelemetryApiTest, CrashIntakeNormalisesSourceAndCutsTheMachineId) {
  // Longer than the 128 bytes kept of a machine id, so both the blocklist entry and the report
  // below have to be cut the same way for the block to hold.
  const std::string long_id(200, 'x');
  ASSERT_EQ(api_.Post("/api/v1/platform/telemetry/blocklist", Json{{"machine_id", long_id}}, token_).code(),
            0);
  struct Case {
    // The source is trimmed and lower-cased, so " GO " is stored as "go"; an unknown one such as
    // "native", or none at all, becomes "web".
    std::string machine, source, stored_source;
    bool stored;
  } cases[] = {
      {"m1", " GO ", "go", true},
      {"m2", "native", "web", true},
      {"m3", "", "web", true},
      {long_id, "web", "", false},  // consulted with its first 128 bytes, which are blocked
  };
  for (const auto& c : cases) {
    Json body = {{"machine_id", c.machine}, {"message", std::string(600, 'm')}};
    // An empty source in the table means that the key is left out of the body, not that it is sent
    // empty.
    if (!c.source.empty()) body["source"] = c.source;
    auto r = Intake("/api/v1/telemetry/crash", body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Looks the row up by the id as it would be stored. For long_id that is 128 x's; searching for
    // all 200 would find nothing even if the block had failed.
    auto src = api_.repos().DB().Get<std::string>(
        "SELECT source FROM telemetry_crashes WHERE machine_id = :m", {{"m", c.machine.substr(0, 128)}});
    if (!c.stored) {
      EXPECT_TRUE(src.error().IsNoRows()) << c.machine;
      continue;
    }
    ASSERT_TRUE(src.ok()) << c.machine;
    EXPECT_EQ(*src, c.stored_source);
  }
  // Each message was sent with 600 characters, so a maximum of exactly 500 shows the cut.
  EXPECT_EQ(*api_.repos().DB().Get<int64_t>("SELECT MAX(LENGTH(message)) FROM telemetry_crashes"), 500);
}

TEST_F(TelemetryApiTest, StatisticsAnswerTheSixKeysOverFixtures) {
  // An empty table must give zeros and empty arrays, not nulls or missing keys. This has to run
  // before the fixtures are inserted.
  auto empty = api_.Get("/api/v1/platform/telemetry/stats", token_);
  ASSERT_EQ(empty.code(), 0) << empty.body.dump();
  EXPECT_EQ(empty.data()["active_24h"], 0);
  EXPECT_EQ(empty.data()["by_mode_30d"], Json::array());
  EXPECT_EQ(empty.data()["daily_30d"], Json::array());
  EXPECT_TRUE(empty.data()["generated_at"].get<std::string>().ends_with("Z"));

  const auto now = core::SystemClock().Now();
  auto& store = *api_.repos().telemetry;
  struct Beat {
    const char* machine;
    const char* mode;
    // The ages put one machine in each window: a within 24 hours, b (30 h) within 7 days, c (20
    // days) within 30 days and d (40 days) outside them all. Machine a beats twice to tell
    // machines from beats.
    int hours_ago;
  } beats[] = {{"a", "universal", 1},
               {"a", "universal", 2},
               {"b", "free", 30},
               {"c", "cloud", 24 * 20},
               {"d", "cloud", 24 * 40}};
  for (const auto& b : beats) {
    model::TelemetryHeartbeat h;
    h.machine_id = b.machine;
    h.app_mode = b.mode;
    h.client_version = "1.0.0";
    ASSERT_TRUE(store.Insert(h).ok());
    // The insert is not given a time, so the row is backdated afterwards. The highest id is the
    // row just inserted, as nothing else writes to the table here.
    auto id = api_.repos().DB().Get<int64_t>("SELECT MAX(id) FROM telemetry_heartbeats");
    ASSERT_TRUE(api_.repos()
                    .DB()
                    .Exec("UPDATE telemetry_heartbeats SET created_at = :c WHERE id = :id",
                          {{"c", core::FormatUTC(now - std::chrono::hours(b.hours_ago))}, {"id", *id}})
                    .ok());
  }
  auto r = api_.Get("/api/v1/platform/telemetry/stats", token_);
  ASSERT_EQ(r.code(), 0);
  const Json& d = r.data();
  for (const char* key :
       {"active_24h", "active_7d", "active_30d", "by_mode_30d", "by_version_30d", "daily_30d"})
    EXPECT_TRUE(d.contains(key)) << key;
  // Distinct machines are counted: a's two beats make 1, b brings the 7 days to 2 and c the 30
  // days to 3.
  EXPECT_EQ(d["active_24h"], 1);
  EXPECT_EQ(d["active_7d"], 2);
  EXPECT_EQ(d["active_30d"], 3);
  EXPECT_EQ(d["by_mode_30d"].size(), 3u);
  // Four beats of version 1.0.0 lie within 30 days, but they come from three machines, and the
  // count is 3.
  EXPECT_EQ(d["by_version_30d"][0]["count"], 3);
  EXPECT_EQ(d["by_version_30d"][0]["client_version"], "1.0.0");
  // Only a lower bound, since the number of days depends on the time of the run: the beats one and
  // two hours old may fall on either side of midnight.
  EXPECT_GE(d["daily_30d"].size(), 2u);
  EXPECT_EQ(d["daily_30d"].back()["day"].get<std::string>().size(), 10u);

  // A days value that is not a number falls back to 7, which covers a and b.
  auto recent = api_.Get("/api/v1/platform/telemetry/recent-machines?days=abc", token_);
  ASSERT_EQ(recent.code(), 0);
  EXPECT_EQ(recent.data()["items"].size(), 2u);  // 7 days
  EXPECT_EQ(api_.Get("/api/v1/platform/telemetry/recent-machines?days=90", token_).data()["items"].size(),
            4u);
  // 90 is the largest value accepted. 91 is not lowered to 90, which would give 4 machines, but
  // falls back to 7 days and gives 2.
  EXPECT_EQ(api_.Get("/api/v1/platform/telemetry/recent-machines?days=91", token_).data()["items"].size(),
            2u);
}

TEST_F(TelemetryApiTest, ConsoleListsAndTheirRefusals) {
  // Page 0 is raised to 1, while a page size of 1000 is taken as it is.
  auto bl = api_.Get("/api/v1/platform/telemetry/blocklist?page=0&page_size=1000", token_);
  ASSERT_EQ(bl.code(), 0);
  EXPECT_EQ(bl.data()["page"], 1);
  EXPECT_EQ(bl.data()["page_size"], 1000);
  EXPECT_EQ(bl.data()["items"], Json::array());

  // The console's refusals carry their HTTP status as their code.
  struct Case {
    std::string method, path, body;
    int code;
    const char* message;
  } cases[] = {
      {"GET", "/api/v1/platform/telemetry/crashes/0", "", 400, "invalid id"},
      {"GET", "/api/v1/platform/telemetry/crashes/abc", "", 400, "invalid id"},
      {"GET", "/api/v1/platform/telemetry/crashes/999", "", 404, "crash not found"},
      {"POST", "/api/v1/platform/telemetry/blocklist", R"({"machine_id":"  "})", 400, "machine_id required"},
      {"POST", "/api/v1/platform/telemetry/blocklist", R"({"reason":"x"})", 400, "machine_id required"},
      {"POST", "/api/v1/platform/telemetry/blocklist", "{}", 400, "machine_id required"},
      {"POST", "/api/v1/platform/telemetry/blocklist", R"({"machine_id":7})", 400, "machine_id required"},
      {"POST", "/api/v1/platform/telemetry/blocklist", "not json", 400, "machine_id required"},
  };
  // Ids 0 and abc are refused as malformed with 400; 999 is well formed, reaches the lookup and
  // gives 404. For the blocklist, a blank, missing or non-string machine_id and an unreadable body
  // all end in the same refusal.
  for (const auto& c : cases) {
    auto r = api_.Send(c.method, c.path, c.body, token_);
    EXPECT_EQ(r.status, c.code) << c.path << " " << c.body;
    EXPECT_EQ(r.code(), c.code) << c.path;
    EXPECT_EQ(r.message(), c.message) << c.path;
  }
  // Without a platform token the console's views are closed; the intake stays open.
  EXPECT_NE(api_.Get("/api/v1/platform/telemetry/stats", "").code(), 0);

  // This asserts only that an answer came back; the total of 1 below is what shows that the report
  // was stored.
  ASSERT_TRUE(Intake("/api/v1/telemetry/crash", R"({"machine_id":"m","message":"x","fingerprint":"f"})"));
  auto list = api_.Get("/api/v1/platform/telemetry/crashes?days=1", token_);
  ASSERT_EQ(list.data()["total"], 1);
  const std::string id = list.data()["items"][0]["id"];
  auto one = api_.Get("/api/v1/platform/telemetry/crashes/" + id, token_);
  EXPECT_EQ(one.data()["message"], "x");
  EXPECT_TRUE(one.data()["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(api_.Get("/api/v1/platform/telemetry/crash-groups", token_).data()["items"][0]["count"], 1);
}

TEST_F(TelemetryApiTest, PurgeDeletesExactlyWhatIsOlderThanNinetyDays) {
  const auto now = core::SystemClock().Now();
  // The cutoff and the row ages come from the same now, so the one-second margin below does not
  // depend on how long the test takes.
  const std::string cutoff = telemetry::PurgeCutoff(now, std::chrono::hours(24 * 90));
  auto& db = api_.repos().DB();
  struct Row {
    const char* table;
    // Ages sit close to the limit: 90 days and 1 second must go, 90 days less 60 seconds must
    // stay. The crash rows lie a day to either side, at 91 and 89 days.
    std::chrono::seconds age;
  } rows[] = {
      {"telemetry_heartbeats", std::chrono::hours(24 * 90) + std::chrono::seconds(1)},
      {"telemetry_heartbeats", std::chrono::hours(24 * 90) - std::chrono::seconds(60)},
      {"telemetry_heartbeats", std::chrono::hours(1)},
      {"telemetry_crashes", std::chrono::hours(24 * 91)},
      {"telemetry_crashes", std::chrono::hours(24 * 89)},
  };
  // Ids run on across both tables, so id 1 is the heartbeat just past the limit, which the last
  // check looks for by name.
  int64_t id = 1;
  for (const auto& r : rows) {
    ASSERT_TRUE(
        db.Exec(std::string("INSERT INTO ") + r.table + " (id, machine_id, created_at) VALUES (:id, 'm', :c)",
                {{"id", id++}, {"c", core::FormatUTC(now - r.age)}})
            .ok());
  }
  // Joins the repository to the two purge interfaces. RunPurgeOnce takes them as separate
  // arguments, so the same object is passed twice. It holds a reference only, and the repository
  // must outlive it.
  class Adapter : public telemetry::Purger, public telemetry::CrashPurger {
   public:
    explicit Adapter(repo::TelemetryRepo& r) : r_(r) {}
    core::Result<int64_t> PurgeOlderThan(std::string_view c) override { return r_.PurgeOlderThan(c); }
    core::Result<int64_t> PurgeCrashesOlderThan(std::string_view c) override {
      return r_.PurgeCrashesOlderThan(c);
    }
    repo::TelemetryRepo& r_;
  } adapter(*api_.repos().telemetry);
  telemetry::RunPurgeOnce(adapter, &adapter, cutoff);
  EXPECT_EQ(Count("telemetry_heartbeats"), 2);
  EXPECT_EQ(Count("telemetry_crashes"), 1);
  EXPECT_EQ(*db.Get<int64_t>("SELECT COUNT(*) FROM telemetry_heartbeats WHERE id = 1"), 0);
}

// The desktop's crash path end to end: a request that throws behind the recovery stage of one
// instance becomes exactly one report at the intake of a second instance.
TEST_F(TelemetryApiTest, ThrowingRouteSendsExactlyOneCrashReportToTheIntake) {
  // The crashing instance; api_ plays the intake. Both live in this process, and the report
  // travels between them over HTTP.
  ApiServer desktop;
  desktop.router().Root().GET("/boom", [](Context&) -> void { throw std::runtime_error("kaput"); });
  handler::InstallRequestCrashReporting();
  desktop.Start();
  telemetry::CrashConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(api_.port()) + "/api/v1/telemetry/crash";
  cfg.app_mode = "universal";
  cfg.client_version = "9.8.7";
  // Installs the reporter for the whole process, which is why it is reached through
  // InstalledReporter() and has to be taken out again below.
  telemetry::InitCrashReporter(cfg);
  auto r = desktop.Get("/boom", "");
  EXPECT_EQ(r.status, 500);
  // The 500 is returned to the caller independently of the report, so the test waits for the
  // reporter to run dry before going on.
  ASSERT_TRUE(telemetry::InstalledReporter()->WaitIdle(std::chrono::seconds(10)));
  // A second crash of the same request within the cooldown is not sent again.
  desktop.Get("/boom", "");
  // Waiting again gives a wrongly sent second report time to arrive; without it the total of 1
  // below could pass too early.
  ASSERT_TRUE(telemetry::InstalledReporter()->WaitIdle(std::chrono::seconds(10)));
  // Detaches the process-wide reporter so that later tests do not send crashes to a server that is
  // gone.
  InstallCrashReporter(nullptr);

  // The start date lies far enough back to take in every row, so the total really counts all
  // reports.
  auto list = api_.repos().telemetry->ListCrashes("2000-01-01 00:00:00", 50, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->total, 1);
  const auto& c = list->items[0];
  EXPECT_EQ(c.source, "go");
  EXPECT_EQ(c.os, "windows");
  EXPECT_EQ(c.app_mode, "universal");
  EXPECT_EQ(c.client_version, "9.8.7");
  EXPECT_EQ(c.err_type, "errorString");
  // The message is built from the place of recovery, the method and path, and the text of the
  // exception.
  EXPECT_EQ(c.message, "http.recovery GET /boom: kaput");
  EXPECT_EQ(c.fingerprint.size(), 16u);
  EXPECT_EQ(c.machine_id.size(), 64u);
  EXPECT_FALSE(c.stack.empty());
  EXPECT_EQ(c.user_agent, "morvel-desktop/9.8.7 (windows/amd64; universal)");
}

TEST_F(TelemetryApiTest, HeartbeatsArriveOnTheShortenedSchedule) {
  telemetry::HeartbeatConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(api_.port()) + "/api/v1/telemetry/heartbeat";
  cfg.app_mode = "free";
  cfg.client_version = "1.1.0";
  cfg.interval = std::chrono::milliseconds(150);  // the schedule shortened for the test
  // With a first beat after 50 ms and one every 150 ms, the third is due at about 350 ms.
  cfg.first_delay = std::chrono::milliseconds(50);
  auto task = telemetry::StartHeartbeats(cfg);
  ASSERT_NE(task, nullptr);
  // Polls rather than sleeping for a fixed time: the loop ends at the third row, and the 20
  // seconds matter only on a slow machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count("telemetry_heartbeats") < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Stopped before the rows are read, and before the server that receives the beats is torn down
  // with the fixture.
  task->Stop();
  ASSERT_GE(Count("telemetry_heartbeats"), 3);
  auto rows = api_.repos().DB().Select<model::TelemetryHeartbeat>(
      "SELECT machine_id, app_mode, client_version, os, arch, user_agent, uptime_seconds FROM "
      "telemetry_heartbeats");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].machine_id.size(), 64u);
  EXPECT_EQ((*rows)[0].app_mode, "free");
  EXPECT_EQ((*rows)[0].arch, "amd64");
  EXPECT_EQ((*rows)[0].user_agent, "morvel-desktop/1.1.0 (windows/amd64; free)");
  // An empty endpoint starts nothing.
  EXPECT_EQ(telemetry::StartHeartbeats({}), nullptr);
}

TEST_F(TelemetryApiTest, ReleaseUploadPublishCheckDownloadDelete) {
  httplib::Client cl("127.0.0.1", api_.port());
  const httplib::Headers auth{{"Authorization", "Bearer " + token_}};
  const std::string package(300000, 'P');
  // The fields are untidy on purpose of the checks below: the platform comes back trimmed and
  // lower-cased, and "/../" in the version becomes three underscores, so it cannot act as a path
  // when the file name is built from it.
  httplib::MultipartFormDataItems form = {
      {"file", package, "Setup.EXE", "application/octet-stream"},
      {"platform", "Windows ", "", ""},
      {"version", "1.2/../3", "", ""},
      {"package_name", "com.morvel.desktop.standalone", "", ""},
      {"changelog", "line1\nline2", "", ""},
  };
  std::vector<std::string> links;
  for (int i = 0; i < 2; ++i) {  // two uploads of one version never share a file
    auto up = cl.Post("/api/v1/platform/app-versions/upload", auth, form);
    ASSERT_TRUE(up);
    Json j = Json::parse(up->body);
    ASSERT_EQ(j["code"], 0) << up->body;
    EXPECT_EQ(j["data"]["version"], "1.2___3");
    EXPECT_EQ(j["data"]["platform"], "windows");
    EXPECT_EQ(j["data"]["is_published"], 0);
    EXPECT_EQ(j["data"]["file_size"], 300000);
    links.push_back(j["data"]["download_url"]);
  }
  ASSERT_NE(links[0], links[1]);
  // The link carries the host the client called and the cleaned platform and version; what follows
  // the dash differs between the two uploads.
  const std::string prefix =
      "http://127.0.0.1:" + std::to_string(api_.port()) + "/uploads/apk/windows/1.2___3-";
  EXPECT_TRUE(links[0].starts_with(prefix)) << links[0];

  auto refused =
      cl.Post("/api/v1/platform/app-versions/upload", auth,
              httplib::MultipartFormDataItems{
                  {"file", "x", "a.exe", ""}, {"platform", "web", "", ""}, {"version", "1", "", ""}});
  EXPECT_EQ(Json::parse(refused->body)["message"], "不支持的平台: web");
  // README has no extension, so the message ends with nothing after the colon.
  auto noext =
      cl.Post("/api/v1/platform/app-versions/upload", auth,
              httplib::MultipartFormDataItems{
                  {"file", "x", "README", ""}, {"platform", "ios", "", ""}, {"version", "1", "", ""}});
  EXPECT_EQ(Json::parse(noext->body)["message"], "不支持的文件类型: ");

  auto list = api_.Get("/api/v1/platform/app-versions?platform=windows", token_);
  ASSERT_EQ(list.code(), 0);
  ASSERT_EQ(list.data()["total"], 2);
  // Only this one of the two uploads is published and later deleted; the other stays unpublished
  // to the end.
  const std::string id = list.data()["items"][0]["id"];
  const std::string link = list.data()["items"][0]["download_url"];

  const std::string check =
      "/api/v1/version/check?version=1.0.0&platform=windows&package=com.morvel.desktop.standalone";
  EXPECT_FALSE(api_.Get(check, "").data()["has_update"]);  // nothing published yet
  auto pub = api_.PutRaw("/api/v1/platform/app-versions/" + id + "/publish?published=true", "", token_);
  ASSERT_EQ(pub.code(), 0);
  EXPECT_EQ(pub.data()["is_published"], true);

  auto answer = api_.Get(check, "");
  ASSERT_EQ(answer.code(), 0);
  // 1.0.0 and 1.2___3 both have the code 10000, yet an update is offered: versions are compared
  // part by part, not by their code.
  EXPECT_EQ(answer.data()["has_update"], true);
  EXPECT_EQ(answer.data()["latest_version"], "1.2___3");
  EXPECT_EQ(answer.data()["version_code"], 10000);  // "2___3" is no whole number
  EXPECT_EQ(answer.data()["download_url"], link);
  EXPECT_EQ(answer.data()["changelog"], "line1\nline2");

  // The stored link is absolute, while the client already has the host, so only the part from
  // /uploads/ on is requested.
  auto file = cl.Get(link.substr(link.find("/uploads/")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, package);

  // The path must be found and seen to exist before the delete; otherwise its absence afterwards
  // would prove nothing.
  const std::string path = versions_->LocalPathFromURL(link);
  ASSERT_TRUE(fs::exists(path)) << path;
  auto del = api_.Delete("/api/v1/platform/app-versions/" + id, token_);
  ASSERT_EQ(del.code(), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(api_.Get("/api/v1/platform/app-versions", token_).data()["total"], 1);
  // One release is left in the registry, but it was never published, so the check has nothing to
  // offer.
  EXPECT_FALSE(api_.Get(check, "").data()["has_update"]);
}

TEST_F(TelemetryApiTest, CreateUpdateAndTheCheckRules) {
  auto created = api_.Post("/api/v1/platform/app-versions",
                           Json{{"platform", "web"},
                                {"version", " 2.0.0 "},
                                {"min_version", "1.5.0"},
                                {"download_url", "pkg/x.zip"},
                                {"is_published", true},
                                {"force_update", false}},
                           token_);
  ASSERT_EQ(created.code(), 0) << created.body.dump();
  // No code was sent; it is worked out from the version as 2 * 10000 + 0 * 100 + 0.
  EXPECT_EQ(created.data()["version_code"], 20000);
  EXPECT_EQ(created.data()["download_url"], "pkg/x.zip");
  const std::string id = created.data()["id"];

  // A version_code sent as a string is refused as a bad parameter rather than converted.
  auto bad = api_.Post("/api/v1/platform/app-versions",
                       Json{{"platform", "web"}, {"version_code", "7"}, {"version", "1"}}, token_);
  EXPECT_EQ(bad.code(), 10001);
  EXPECT_TRUE(bad.message().starts_with("请求参数错误: ")) << bad.message();

  struct Case {
    std::string version;
    // An update is forced only below min_version 1.5.0, so 1.4.9 is forced and 1.9.9 is not; a
    // caller that gives no version is offered the update but never forced. 1.100.0 has the same
    // code as 2.0.0, 20000, and still counts as older.
    bool has_update, force;
  } cases[] = {{"", true, false},       {"1.4.9", true, true},   {"1.9.9", true, false},
               {"2.0.0", false, false}, {"3.0.0", false, false}, {"1.100.0", true, false}};
  for (const auto& c : cases) {
    auto r = api_.Get("/api/v1/version/check?platform=web&version=" + c.version, "");
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(r.data()["has_update"], c.has_update) << c.version;
    EXPECT_EQ(r.data()["force_update"], c.force) << c.version;
    // The link is present even when there is no update, and the relative "pkg/x.zip" is completed
    // with the address the server was called at.
    EXPECT_EQ(r.data()["download_url"], "http://127.0.0.1:" + std::to_string(api_.port()) + "/pkg/x.zip");
  }

  // An update without notes or flags clears them; an id that does not exist is "资源不存在".
  auto upd = api_.Put("/api/v1/platform/app-versions/" + id, Json{{"platform", "Web"}, {"version", "2.0.1"}},
                      token_);
  ASSERT_EQ(upd.code(), 0) << upd.body.dump();
  EXPECT_EQ(upd.data()["is_published"], 0);
  EXPECT_EQ(upd.data()["version_code"], 20001);
  EXPECT_EQ(upd.data()["min_version"], "0.0.0");
  // An unknown id gives 10004, while an id that is not a number, as in the next check, is a
  // parameter error, 10001.
  EXPECT_EQ(api_.Put("/api/v1/platform/app-versions/12345", Json{{"platform", "a"}, {"version", "1"}}, token_)
                .code(),
            10004);
  EXPECT_EQ(api_.PutRaw("/api/v1/platform/app-versions/abc/publish?published=1", "", token_).code(), 10001);
  // So is publishing or withdrawing a release that does not exist.
  for (const char* flag : {"true", "false"}) {
    auto missing =
        api_.PutRaw("/api/v1/platform/app-versions/12345/publish?published=" + std::string(flag), "", token_);
    EXPECT_EQ(missing.status, 404) << missing.body.dump();
    EXPECT_EQ(missing.code(), 10004) << missing.body.dump();
    EXPECT_EQ(missing.message(), "资源不存在");
  }
  EXPECT_EQ(api_.Get("/api/v1/version", "").data()["version"], "1.2.3");
  EXPECT_EQ(api_.Get("/api/v1/platform/app-versions?page_size=abc", token_).data()["page_size"], 0);
}

// The desktop's own registry is empty: its update check asks the built-in cloud server, and answers
// from its own registry only when the cloud cannot be reached.
TEST_F(TelemetryApiTest, DesktopUpdateCheckAsksTheCloudServer) {
  const std::string cloud = "http://127.0.0.1:" + std::to_string(api_.port());
  struct Case {
    std::string upstream;
    // The trailing slash in the second case must not change the link that comes back. The third
    // address is the cloud that cannot be reached.
    bool from_cloud;
  } cases[] = {{cloud, true}, {cloud + "/", true}, {"http://127.0.0.1:9", false}};
  // The desktops first: on MySQL a test database taken later starts from the seeds again.
  std::vector<std::unique_ptr<ApiServer>> desktops;
  for (const auto& c : cases) {
    auto desktop = std::make_unique<ApiServer>();
    auto pub = desktop->router().Group("/api/v1");
    auto plat = desktop->router().Group("/api/v1/platform");
    // Each desktop is given the cloud's address as its last argument; api_ was registered without
    // one and answers from its own registry.
    handler::RegisterVersionRoutes(pub, plat, desktop->repos(), "", (upload_dir_.path() / "desktop").string(),
                                   "1.0.0", c.upstream);
    desktop->Start();
    // The servers are kept in the vector so that they go on running until the second loop calls
    // them; their index matches that of cases.
    desktops.push_back(std::move(desktop));
  }
  ASSERT_EQ(api_.Post("/api/v1/platform/app-versions",
                      Json{{"package_name", "com.morvel.desktop.standalone"},
                           {"platform", "windows"},
                           {"version", "2.0.0"},
                           {"download_url", "/uploads/apk/windows/s.exe"},
                           {"is_published", true}},
                      token_)
                .code(),
            0);
  for (size_t i = 0; i < desktops.size(); ++i) {
    const auto& c = cases[i];
    auto r = desktops[i]->Get(
        "/api/v1/version/check?platform=windows&version=1.1.0&package=com.morvel.desktop.standalone", "");
    ASSERT_EQ(r.code(), 0) << c.upstream;
    if (c.from_cloud) {
      EXPECT_EQ(r.data()["has_update"], true) << c.upstream;
      // The release was created with a relative link. It must be completed with the cloud's
      // address, as the file is there and not on the desktop that passes the answer on.
      EXPECT_EQ(r.data()["download_url"], cloud + "/uploads/apk/windows/s.exe");
    } else {
      // The local registry's answer: a link, if any, on the desktop's own address. (On MySQL the
      // test servers of one process share a database, so the local registry may hold the release.)
      const std::string own = "http://127.0.0.1:" + std::to_string(desktops[i]->port()) + "/";
      EXPECT_TRUE(!r.data().contains("download_url") ||
                  r.data()["download_url"].get<std::string>().starts_with(own))
          << r.data().dump();
    }
  }
}

TEST(VersionCodeTest, ParsesCompareAndSaturate) {
  struct Case {
    const char* text;
    int64_t code;
  } cases[] = {{"v1.2.3", 10203},
               {"V1.2.3", 10203},
               {"1.2.3", 10203},
               {"1.2", 10200},
               {"1", 10000},
               {"", 0},
               {"abc", 0},
               {"1.2.3.4", 10200},
               {"1.2.3-beta", 10200},
               {" v1.2.3", 203},
               {"1.10.0", 11000},
               {"1.100.0", 20000},
               {"922337203685477580.0.0", INT64_MAX},
               {"-922337203685477580.0.0", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(handler::ParseVersionCode(c.text), c.code) << c.text;
  // Both sides have the code 20000, so the order can only come from comparing the parts: 1 is
  // below 2.
  EXPECT_EQ(handler::CompareVersion("1.100.0", "2.0.0"), -1);
  EXPECT_EQ(handler::CompareVersion("1.2.0", "1.2.0-beta"), -1);
  EXPECT_EQ(handler::CompareVersion("1.10.0", "1.9.9"), 1);
  // Form flags are read without regard to case or surrounding blanks.
  EXPECT_TRUE(handler::ParseBoolForm(" YES "));
  EXPECT_FALSE(handler::ParseBoolForm("no"));
}

TEST(VersionLinkTest, LocalPathsStayInsideTheUploadFolder) {
  handler::VersionHandler::Options options;
  options.upload_dir = "/srv/up";
  // No repository is needed: mapping a link uses only the options.
  handler::VersionHandler h(nullptr, options);
  struct Case {
    const char* link;
    // An empty path means that the link names no file in the folder. The scheme and host are
    // ignored, but the path must begin with /uploads/ and must not climb out with "..".
    const char* path;
  } cases[] = {
      {"/uploads/apk/windows/f.exe", "/srv/up/apk/windows/f.exe"},
      {"http://host:8080/uploads/apk/windows/f.exe", "/srv/up/apk/windows/f.exe"},
      {"/uploads/../x", ""},
      {"/other/x", ""},
      {"https://host", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.LocalPathFromURL(c.link), c.path) << c.link;
}

}  // namespace
}  // namespace norla::http
