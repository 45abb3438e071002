#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "main/desktop_app.h"
#include "main/program_process.h"

namespace norla::app {
namespace {

namespace fs = std::filesystem;

TEST(DesktopPathsTest, AbsoluteUnder) {
  struct Case {
    const char* value;
    const char* def;
    const char* want;
  } cases[] = {
      {"./db", "data", "/prog/db"},       {".\\db", "data", "/prog/db"},
      {"db", "data", "/prog/db"},         {"", "logs/norla.log", "/prog/logs/norla.log"},
      {"C:\\data", "data", "C:\\data"},   {"/var/lib/norla", "data", "/var/lib/norla"},
      {"../outside", "data", "/outside"}, {"a//b/./c", "data", "/prog/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteUnder("/prog", c.value, c.def), c.want) << c.value;
}

struct DesktopProcess : ProgramProcess {
  DesktopProcess() : ProgramProcess("morvel-desktop") {}
};

TEST(DesktopStartTest, ServesThenRefusesSecondInstanceAndStopsOnSigterm) {
  DesktopProcess p;
  p.Start();
  std::string url = p.WaitForURL();
  ASSERT_FALSE(url.empty()) << p.Logs();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);

  httplib::Client client(url);
  auto res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(core::Json::parse(res->body)["status"], "ok");
  EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "data" / "norla.db"));
  EXPECT_TRUE(fs::exists(fs::path(p.dir()) / "jwt.secret"));
  // It signs with its own secret file, so it says so and warns of no unset secret.
  EXPECT_NE(p.Logs().find("jwt.secret: using the program's secret file"), std::string::npos) << p.Logs();
  std::stringstream out;
  out << std::ifstream(p.dir() + "/stdout.log").rdbuf();
  EXPECT_EQ((out.str() + p.Logs()).find("jwt.secret is using default value"), std::string::npos) << out.str();
  // The address, plainly, for whoever started it.
  EXPECT_NE(out.str().find("morvel-desktop is serving " + url + " (open this address in a browser"),
            std::string::npos)
      << out.str();

  pid_t second = p.Spawn();
  int status = 0;
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(p.Logs().find("another instance is already running, exiting"), std::string::npos);

  EXPECT_EQ(p.StopAndWait(), 0);
  EXPECT_NE(p.Logs().find("desktop shutting down, cleaning up..."), std::string::npos);
}

// Without a window the program never loads the window layer: GTK, WebKit and their libraries cost
// tens of megabytes of resident memory the moment they are mapped.
TEST(DesktopStartTest, HeadlessProgramMapsNoWindowLibraries) {
  DesktopProcess p;
  p.Start();
  ASSERT_FALSE(p.WaitForURL().empty()) << p.Logs();
  std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
  std::string line;
  int lines = 0;
  while (std::getline(maps, line)) {
    ++lines;
    for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "morvel-window"})
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(p.StopAndWait(), 0);
}

// The whole API through the real program: the seeded administrator signs in, writes a purchase receipt
// and audits it into stock.
TEST(DesktopStartTest, SeededAdministratorPostsAReceiptIntoStock) {
  DesktopProcess p;
  p.Start();
  std::string url = p.WaitForURL();
  ASSERT_FALSE(url.empty()) << p.Logs();
  httplib::Client client(url);
  auto call = [&](const char* method, const std::string& path, const core::Json& body,
                  const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result res = std::string(method) == "GET"
                              ? client.Get(path.c_str(), headers)
                              : client.Post(path.c_str(), headers, body.dump(), "application/json");
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return core::Json();
    auto j = core::Json::parse(res->body, nullptr, false);
    EXPECT_EQ(j.value("code", -1), 0) << method << " " << path << ": " << res->body;
    return j.value("data", core::Json());
  };

  core::Json login =
      call("POST", "/api/v1/auth/login", {{"username", "admin"}, {"password", "admin123"}}, "");
  std::string token = login.value("access_token", "");
  ASSERT_FALSE(token.empty()) << login.dump();
  core::Json profile = call("GET", "/api/v1/auth/profile", {}, token);
  EXPECT_EQ(profile["user"].value("username", ""), "admin") << profile.dump();

  core::Json product =
      call("POST", "/api/v1/products", {{"product_name", "矿泉水"}, {"retail_price", 2}}, token);
  std::string product_id = product.value("id", "");
  ASSERT_FALSE(product_id.empty()) << product.dump();
  core::Json doc =
      call("POST", "/api/v1/documents",
           {{"doc_type", "CR"},
            {"status", 1},
            {"warehouse_id", "1"},
            {"lines", {{{"product_id", product_id}, {"qty", 10}, {"price", 1.5}, {"cost_price", 1.5}}}}},
           token);
  std::string doc_no = doc.value("doc_no", "");
  ASSERT_FALSE(doc_no.empty()) << doc.dump();
  call("POST", "/api/v1/documents/" + doc_no + "/audit", core::Json::object(), token);
  core::Json stock = call("GET", "/api/v1/inventory/stock?warehouse_id=1", {}, token);
  ASSERT_TRUE(stock["items"].is_array()) << stock.dump();
  ASSERT_EQ(stock["items"].size(), 1u) << stock.dump();
  EXPECT_EQ(stock["items"][0]["qty"], 10);
  EXPECT_EQ(stock["items"][0]["avg_cost"], 1.5);
  EXPECT_EQ(p.StopAndWait(), 0);
}

TEST(DesktopStartTest, BadConfigurationExitsWithStatusOne) {
  DesktopProcess p;
  std::ofstream(p.dir() + "/config.yaml") << "app:\n  mode: cloud\n";
  pid_t pid = p.Spawn();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::stringstream out;
  out << std::ifstream(p.dir() + "/stdout.log").rdbuf();
  EXPECT_NE(out.str().find("load config: "), std::string::npos) << out.str();
}

TEST(DesktopStartTest, LockThatCannotBeTakenExitsWithStatusOne) {
  DesktopProcess p;
  pid_t pid = p.Spawn(p.dir() + "/no-such-folder");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string logs = p.Logs();
  EXPECT_NE(logs.find("cannot take the single-instance lock"), std::string::npos) << logs;
  EXPECT_NE(logs.find("no-such-folder"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("another instance is already running"), std::string::npos) << logs;
}

// The web view's storage belongs to the page's origin, which carries the port: a restart serves on the
// previous port while nothing else holds it, and on a fresh one when something does.
TEST(DesktopStartTest, KeepsThePortOfThePreviousRunWhileItIsFree) {
  DesktopProcess p;
  auto run = [&] {
    std::error_code ec;
    fs::remove_all(fs::path(p.dir()) / "logs", ec);
    p.Start();
    std::string url = p.WaitForURL();
    EXPECT_FALSE(url.empty()) << p.Logs();
    {
      // A keep-alive client, as the web view is: it closes the connection itself, so the old port is
      // not left in TIME_WAIT on the server's side (the server's own socket options refuse that).
      httplib::Client client(url);
      client.set_keep_alive(true);
      auto res = client.Get("/health");
      EXPECT_TRUE(res && res->status == 200) << url;
    }
    EXPECT_EQ(p.StopAndWait(), 0);
    return url;
  };
  const std::string first = run();
  EXPECT_EQ(run(), first);

  // Another program listens there now.
  httplib::Server other;
  const int port = std::stoi(first.substr(first.rfind(':') + 1));
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", port));
  const std::string third = run();
  EXPECT_NE(third, first);
  EXPECT_EQ(third.rfind("http://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace norla::app
