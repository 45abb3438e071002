// The cloud server program run as an operator starts it: from its own folder, with a configuration file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "main/program_process.h"

namespace norla::app {
namespace {

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool WaitForHealth(int port) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 300; ++i) {
    if (auto r = client.Get("/health"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// In standalone mode an unset jwt.secret is no fault: the program signs with its own secret file, so
// sign-in works, and a token outlives a restart. It listens on every interface and answers the
// loopback names of its port alike.
TEST(ServerStartTest, StandaloneWithoutSecretSignsWithItsOwnSecretFile) {
  const int port = FreePort();
  ProgramProcess p("morvel-server", {"-config", "config.yaml"});
  std::ofstream(p.dir() + "/config.yaml") << "app:\n  mode: standalone\n  port: " << port
                                          << "\ndatabase:\n  driver: sqlite\n  sqlite:\n    path: ./data\n"
                                             "log:\n  file: ./logs/norla.log\n  console: false\n";
  p.Start();
  ASSERT_TRUE(WaitForHealth(port)) << p.Logs();

  httplib::Client client("127.0.0.1", port);
  auto login =
      client.Post("/api/v1/auth/login", R"({"username":"admin","password":"admin123"})", "application/json");
  ASSERT_TRUE(login);
  auto body = core::Json::parse(login->body, nullptr, false);
  ASSERT_EQ(body.value("code", -1), 0) << login->body;
  const std::string token = body["data"].value("access_token", "");
  ASSERT_FALSE(token.empty());

  std::stringstream secret;
  secret << std::ifstream(p.dir() + "/jwt.secret").rdbuf();
  EXPECT_EQ(secret.str().size(), 64u);
  for (char ch : secret.str()) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch))) << secret.str();
  EXPECT_NE(p.Logs().find("jwt.secret: using the program's secret file"), std::string::npos) << p.Logs();

  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    auto r = client.Get("/api/v1/auth/profile",
                        {{"Host", host + ":" + std::to_string(port)}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host << ": " << r->body;
  }

  EXPECT_EQ(p.StopAndWait(), 0);
  p.Start();
  ASSERT_TRUE(WaitForHealth(port)) << p.Logs();
  auto again = client.Get("/api/v1/auth/profile", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(again);
  EXPECT_EQ(core::Json::parse(again->body).value("code", -1), 0) << again->body;
  EXPECT_EQ(p.StopAndWait(), 0);
}

}  // namespace
}  // namespace norla::app
