// The cloud server program run as an operator starts it: from its own folder, with a configuration file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "main/program_process.h"
#include "model/identity.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"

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

// A server in standalone mode on SQLite, run from its own folder with `tmp` as its temporary folder;
// `app` holds more keys of the app section, each line indented.
std::unique_ptr<ProgramProcess> StandaloneServer(int port, const testing::TempDir& tmp,
                                                 const std::string& app = "") {
  auto p =
      std::make_unique<ProgramProcess>("morvel-server", std::vector<std::string>{"-config", "config.yaml"});
  std::ofstream(p->dir() + "/config.yaml") << "app:\n  mode: standalone\n  port: " << port << "\n"
                                           << app
                                           << "database:\n  driver: sqlite\n  sqlite:\n    path: ./data\n"
                                              "log:\n  file: ./logs/norla.log\n  console: false\n";
  p->SetEnv("TMPDIR", tmp.path().string());
  return p;
}

std::string SignIn(int port) {
  httplib::Client client("127.0.0.1", port);
  auto login =
      client.Post("/api/v1/auth/login", R"({"username":"admin","password":"admin123"})", "application/json");
  if (!login) return "";
  auto body = core::Json::parse(login->body, nullptr, false);
  return body.is_discarded() ? "" : body["data"].value("access_token", "");
}

// What the program keeps under its temporary folder: every file's path, without the lock files of the
// process folders, and their bytes in all.
struct TempFiles {
  std::vector<std::string> files;
  uint64_t bytes = 0;
};
TempFiles Listed(const fs::path& dir) {
  TempFiles out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".owner" || !it->is_regular_file(ec)) continue;
    out.files.push_back(it->path().string());
    out.bytes += it->file_size(ec);
  }
  return out;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

uint64_t DescriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stoull(line.substr(26));
  }
  return 0;
}

// A create of a product whose body, padded with white space, is `size` bytes; "" `auth` sends none.
std::string CreateRequest(int port, uint64_t size, const std::string& auth, const std::string& name) {
  std::string body = "{\"product_name\":\"" + name + "\",\"retail_price\":1}";
  body.insert(1, std::string(size - body.size(), ' '));
  std::string head = "POST /api/v1/products HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
  return head + "\r\n" + body;
}

// Hundreds of connections with no token that each begin a 4 MB body on a tenant route are answered
// from their heads and get none of the disk, while the program stays within its descriptors (raised to
// what the system allows it, 1024 here: more connections than it keeps) and a signed-in create of
// 1.5 MiB goes through as ever.
TEST(ServerStartTest, CallersWithoutATokenTakeNeitherDiskNorDescriptors) {
  const int port = FreePort();
  testing::TempDir tmp("norla-server-tmp");
  auto p = StandaloneServer(port, tmp);
  p->LimitDescriptors(512, 1024);
  p->Start();
  ASSERT_TRUE(WaitForHealth(port)) << p->Logs();
  EXPECT_EQ(DescriptorLimit(p->pid()), 1024u);
  const std::string token = SignIn(port);
  ASSERT_FALSE(token.empty()) << p->Logs();

  // From three addresses, each within the request limit of one address; the tenant from a fourth.
  const char* from[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3"};
  // The head and 256 KiB of a body that never ends.
  std::string start = CreateRequest(port, 4000000, "", "匿名");
  start.resize(start.find("\r\n\r\n") + 4 + 256 * 1024);
  std::vector<std::unique_ptr<testing::RawConn>> anonymous;
  for (int i = 0; i < 300; ++i) {
    anonymous.push_back(std::make_unique<testing::RawConn>(port, from[i % 3]));
    ASSERT_TRUE(anonymous.back()->ok());
    ASSERT_TRUE(anonymous.back()->Send(start));
  }
  const TempFiles during = Listed(tmp.path());
  EXPECT_LE(during.bytes, uint64_t{4} << 20) << during.files.size() << " files";
  EXPECT_LT(OpenDescriptors(p->pid()), DescriptorLimit(p->pid()));

  testing::RawConn tenant(port, "127.0.0.2");
  ASSERT_TRUE(tenant.Send(CreateRequest(port, 1536 * 1024, "Bearer " + token, "大件商品")));
  const std::string created = tenant.Read(std::chrono::seconds(120));
  ASSERT_EQ(testing::StatusOf(created), 200) << created.substr(0, 300);
  EXPECT_NE(created.find("\"code\":0"), std::string::npos) << created.substr(0, 300);

  // Each answered from its head: by the token check, or, past the most connections the program keeps
  // within its descriptors, closed to make room for the others.
  for (auto& a : anonymous) {
    const int status = testing::StatusOf(a->Read(std::chrono::seconds(60)));
    EXPECT_TRUE(status == 401 || status == 503) << status;
  }
  EXPECT_LT(OpenDescriptors(p->pid()), DescriptorLimit(p->pid()));
  EXPECT_EQ(p->StopAndWait(), 0);
  EXPECT_TRUE(Listed(tmp.path()).files.empty());
}

// The room for bodies in files is the configuration's: with 2 MB, one address may hold 1 MB, so a
// signed-in create of 1.5 MiB is refused (503, Retry-After) before any of it is stored, and one of
// 768 KiB is taken; nothing is left in the temporary folder.
TEST(ServerStartTest, TheRoomForBodiesInFilesIsTheConfigurations) {
  const int port = FreePort();
  testing::TempDir tmp("norla-server-tmp");
  auto p = StandaloneServer(port, tmp, "  body_spool_mb: 2\n");
  p->Start();
  ASSERT_TRUE(WaitForHealth(port)) << p->Logs();
  const std::string auth = "Bearer " + SignIn(port);
  struct Case {
    const char* name;
    uint64_t size;
    int status;
  } cases[] = {{"past an address's half", 1536 * 1024, 503}, {"within it", 768 * 1024, 200}};
  for (const auto& c : cases) {
    testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send(CreateRequest(port, c.size, auth, c.name)));
    const std::string answer = conn.Read(std::chrono::seconds(120));
    EXPECT_EQ(testing::StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(answer.find("Retry-After: 10\r\n") != std::string::npos, c.status == 503) << c.name;
    EXPECT_TRUE(Listed(tmp.path()).files.empty()) << c.name;
  }
  EXPECT_EQ(p->StopAndWait(), 0);
}

// A program killed while bodies arrive and an import is half done leaves its files in its own folder,
// which the next start removes; an audit row a killed run was keeping under its temporary name is
// written by the next, a partial one set aside. A clean stop leaves nothing.
TEST(ServerStartTest, AKilledServerLeavesNoTemporaryFilesBehind) {
  const int port = FreePort();
  testing::TempDir tmp("norla-server-tmp");
  auto p = StandaloneServer(port, tmp);
  p->Start();
  ASSERT_TRUE(WaitForHealth(port)) << p->Logs();
  const std::string token = SignIn(port);
  ASSERT_FALSE(token.empty()) << p->Logs();
  const std::string auth = "Bearer " + token;

  // Three bodies on their way in, a third of each sent.
  std::vector<std::unique_ptr<testing::RawConn>> arriving;
  for (int i = 0; i < 3; ++i) {
    arriving.push_back(std::make_unique<testing::RawConn>(port));
    const std::string request = CreateRequest(port, 3000000, auth, "半途" + std::to_string(i));
    ASSERT_TRUE(arriving.back()->Send(request.substr(0, request.find("\r\n\r\n") + 4 + 1000000)));
  }

  // An import of the tenant's own export, padded past the size kept in memory, held at its first
  // write: the test takes the database's write lock first.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  auto exported = client.Get("/api/v1/migrate/export", {{"Authorization", auth}});
  ASSERT_TRUE(exported && exported->status == 200);
  std::string document = core::Json::parse(exported->body)["data"].dump();
  document.insert(1, std::string(2 << 20, ' '));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((p->dir() + "/data/norla.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::RawConn importing(port);
  ASSERT_TRUE(
      importing.Send("POST /api/v1/migrate/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAuthorization: " + auth + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(document.size()) + "\r\n\r\n" + document));

  // Waited for, not timed: the import's rows spooled and the three bodies in files (ctest bounds it).
  const auto in_flight = [&] {
    size_t bodies = 0, imports = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("norla-migrate-")) ++imports;
      if (name.starts_with("norla-body-") && it->file_size(ec) >= 1000000) ++bodies;
    }
    return bodies >= 4 && imports >= 1;
  };
  while (!in_flight()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p->KillAndWait();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_FALSE(Listed(tmp.path()).files.empty());

  // The rows a killed run was keeping in the audit outbox: one whole, one cut short.
  const fs::path outbox = fs::path(p->dir()) / "data" / "audit-outbox";
  fs::create_directories(outbox);
  model::AuditLog row;
  row.id = 7100000000042;
  row.tenant_id = 1;
  row.username = "admin";
  row.action = "POST";
  row.module = "brands";
  row.detail = "崩溃前的牌";
  row.created_at = "2024-05-01 10:00:00";
  const std::string whole = core::ToJson(row).dump();
  std::ofstream(outbox / ".00000007100000000042.json.tmp") << whole;
  std::ofstream(outbox / ".00000007100000000043.json.tmp") << whole.substr(0, whole.size() / 2);

  p->Start();
  ASSERT_TRUE(WaitForHealth(port)) << p->Logs();
  // Only the new process's folder, empty.
  const TempFiles after = Listed(tmp.path());
  EXPECT_TRUE(after.files.empty()) << after.files.front();
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u);

  const auto written = [&] {
    sqlite3* read = nullptr;
    sqlite3_open_v2((p->dir() + "/data/norla.db").c_str(), &read, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(read, "SELECT COUNT(*) FROM sys_audit_log WHERE id = 7100000000042", -1, &st, nullptr);
    const int64_t n = st != nullptr && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(read);
    return n;
  };
  // The background replay writes it: waited for, not timed.
  while (written() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(outbox / ".00000007100000000042.json.tmp"));
  EXPECT_FALSE(fs::exists(outbox / "00000007100000000042.json"));
  EXPECT_FALSE(fs::exists(outbox / ".00000007100000000043.json.tmp"));
  EXPECT_TRUE(fs::exists(outbox / "00000007100000000043.json.tmp.bad"));

  EXPECT_EQ(p->StopAndWait(), 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace norla::app
