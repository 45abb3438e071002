#include "desktop/window_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/desktop_prefs.h"
#include "core/json.h"
#include "desktop/shell.h"
#include "http/router.h"
#include "http/server.h"

namespace norla::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Records the window operations the bridge asks for.
class RecordingShell final : public Shell {
 public:
  core::Status Run(const WindowOptions&) override { return {}; }
  void Quit() override { Record("quit"); }
  void Hide() override { Record("hide"); }
  void Show() override { Record("show"); }
  void Maximise() override { Record("maximise"); }
  void Unmaximise() override { Record("unmaximise"); }
  void Fullscreen() override { Record("fullscreen"); }
  void Unfullscreen() override { Record("unfullscreen"); }
  void ExecJS(const std::string&) override { Record("js"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string op) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class WindowBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuitRequested().store(false);
    WindowSlot().store(nullptr);
    RegisterWindowBridge(router_);
    RegisterDesktopPrefsRoutes(router_);
    auto port = server_.Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  void TearDown() override {
    server_.Stop();
    WindowSlot().store(nullptr);
    QuitRequested().store(false);
  }

  httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
    return client_->Post("/api/v1/_desktop/window", headers, body, "application/json");
  }

  http::Router router_;
  http::Server server_{router_};
  std::unique_ptr<httplib::Client> client_;
  RecordingShell shell_;
};

TEST_F(WindowBridgeTest, GetReportsReadinessAndActions) {
  for (bool ready : {false, true}) {
    WindowSlot().store(ready ? &shell_ : nullptr);
    auto res = client_->Get("/api/v1/_desktop/window");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["code"], 0);
    EXPECT_FALSE(body.contains("message"));
    EXPECT_EQ(body["data"]["bridge_alive"], true);
    EXPECT_EQ(body["data"]["shell_ctx_ready"], ready);
    EXPECT_EQ(body["data"]["supported_actions"],
              Json::array({"fullscreen", "unfullscreen", "maximise", "unmaximise", "quit"}));
  }
}

TEST_F(WindowBridgeTest, PostAnswersInTheSpecifiedOrder) {
  struct Case {
    const char* name;
    bool ready;
    std::string body;
    int status;
    int code;
    std::string message;  // empty: a success naming the action
    std::vector<std::string> calls;
  } cases[] = {
      {"empty body", false, "", 400, 1, "invalid body", {}},
      {"empty body when ready", true, "", 400, 1, "invalid body", {}},
      {"malformed", true, "{\"action\":", 400, 1, "invalid body", {}},
      {"not an object", true, "[\"quit\"]", 400, 1, "invalid body", {}},
      {"action not a text", true, R"({"action":1})", 400, 1, "invalid body", {}},
      {"not ready", false, R"({"action":"quit"})", 503, 1, "shell window context not ready", {}},
      {"unknown before ready", false, R"({"action":"nope"})", 503, 1, "shell window context not ready", {}},
      {"fullscreen with extra key",
       true,
       R"({"action":"fullscreen","x":1})",
       200,
       0,
       "",
       {"maximise", "fullscreen"}},
      {"unfullscreen", true, R"({"action":"unfullscreen"})", 200, 0, "", {"unfullscreen", "unmaximise"}},
      {"maximise", true, R"({"action":"maximise"})", 200, 0, "", {"maximise"}},
      {"unmaximise", true, R"({"action":"unmaximise"})", 200, 0, "", {"unmaximise"}},
      {"case matters", true, R"({"action":"Maximise"})", 400, 1, "unknown action: Maximise", {}},
      {"empty action", true, R"({"action":""})", 400, 1, "unknown action: ", {}},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    WindowSlot().store(c.ready ? &shell : nullptr);
    auto res = Post(c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["code"], c.code) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(body["data"]["action"], Json::parse(c.body)["action"]) << c.name;
    } else {
      EXPECT_EQ(body["message"], c.message) << c.name;
    }
    EXPECT_EQ(shell.Calls(), c.calls) << c.name;
    EXPECT_FALSE(QuitRequested().load()) << c.name;
  }
}

TEST_F(WindowBridgeTest, QuitSetsTheFlagOnlyWhenReady) {
  auto refused = Post(R"({"action":"quit"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_FALSE(QuitRequested().load());

  WindowSlot().store(&shell_);
  auto res = Post(R"({"action":"quit"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(QuitRequested().load());
  EXPECT_EQ(shell_.Calls(), std::vector<std::string>{"quit"});
}

// Another page in the user's browser can reach 127.0.0.1 too; only the program's own page may drive
// the window or change the preference.
TEST_F(WindowBridgeTest, RefusesRequestsFromOtherPages) {
  WindowSlot().store(&shell_);
  const std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(server_.port())}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = Post(R"({"action":"maximise"})", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    // GET only: the writes belong to the one test that owns the preference file beside this program.
    auto prefs = client_->Get("/api/v1/desktop/prefs", c.headers);
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->status, c.status) << "prefs";
  }
  // Only the accepted requests reached the window.
  EXPECT_EQ(shell_.Calls().size(), 4u);
}

TEST_F(WindowBridgeTest, PrefsReadAndSave) {
  // The preference file sits beside the program, here the test program's folder.
  const fs::path file = core::desktop::PrefsFilePath();
  std::error_code ec;
  fs::remove(file, ec);
  ASSERT_TRUE(core::desktop::SaveTo(file.string(), true).ok());

  auto get = client_->Get("/api/v1/desktop/prefs");
  ASSERT_TRUE(get);
  EXPECT_EQ(Json::parse(get->body)["data"], Json({{"minimize_on_close", true}}));

  struct Case {
    const char* body;
    int code;
    bool want;  // the preference afterwards
  } cases[] = {
      {R"({"minimize_on_close":false})", 0, false},
      {"{}", 0, false},
      {"null", 0, false},  // decodes like an empty object
      {R"({"minimize_on_close":null})", 0, false},
      {R"({"minimize_on_close":"true"})", 400, false},
      {"", 400, false},
      {"[]", 400, false},
      {R"({"minimize_on_close":true})", 0, true},
  };
  for (const auto& c : cases) {
    auto res = client_->Put("/api/v1/desktop/prefs", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    Json body = Json::parse(res->body);
    EXPECT_EQ(body["code"], c.code) << c.body;
    if (c.code == 0) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(body["data"]["minimize_on_close"], c.want) << c.body;
    } else {
      EXPECT_EQ(res->status, 500) << c.body;
      EXPECT_EQ(body["message"], "invalid body") << c.body;
    }
    EXPECT_EQ(core::desktop::Get().minimize_on_close, c.want) << c.body;
    EXPECT_EQ(Json::parse(std::ifstream(file))["minimize_on_close"], c.want) << c.body;
  }
  fs::remove(file, ec);
}

}  // namespace
}  // namespace norla::desktop
