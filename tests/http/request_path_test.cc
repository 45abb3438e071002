// The shared request path over the real server: bodies without a length, body limits, slow clients,
// ended sessions, bad input, foreign origins and file modes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log_writers.h"
#include "core/password.h"
#include "http/handler/identity_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/member_routes.h"
#include "http/middleware/loopback.h"
#include "http/middleware/request_logger.h"
#include "http/setup.h"
#include "service/auth/lockout.h"
#include "support/api_server.h"
#include "support/raw_conn.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;
using testing::RawConn;
using testing::StatusOf;

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test route with a file route's limit, and one that echoes what it received.
    api_.tenant().Handle(
        "POST", "/test/upload", {},
        [](http::Context& c) {
          // Other files of request bodies this process holds open: a copy would have left the one the
          // body arrived in.
          int copies = 0;
          for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.find("/norla-body-") != std::string::npos && target != c.BodyFile()) ++copies;
          }
          c.OK(Json{{"size", c.BodySize()},
                    {"spilled", !c.BodyFile().empty()},
                    {"head", c.BodyHead(5)},
                    {"copies", copies}});
        },
        "", http::BodyLimit{.bytes = size_t{12} << 20, .code = 0, .message = {}});
    api_.router().Root().POST("/echo", [](http::Context& c) { c.OK(Json{{"size", c.Body().size()}}); });
    api_.router().Root().GET("/probe", [](http::Context& c) { c.String(200, "ok"); });
    // A route with a large limit reachable without a token: the limit must not be granted.
    api_.router().Root().Handle(
        "POST", "/open-upload", {}, [](http::Context& c) { c.OK(); }, "",
        http::BodyLimit{.bytes = size_t{12} << 20, .code = 0, .message = {}});
    http::handler::RegisterIdentityRoutes(api_.tenant(), api_.repos(), api_.auth(),
                                          std::make_shared<service::auth::LoginRateLimiter>(api_.repos().db));
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterMemberRoutes(api_.tenant(), api_.repos());
    http::ServerSettings s;
    s.threads = 4;  // fewer workers than slow clients below
    // Long enough that slow clients holding workers would starve the health checks below.
    s.head_timeout = std::chrono::milliseconds(8000);
    // Quiet keep-alive connections stay open as long as a case runs: a case that holds them does not
    // depend on how soon a busy machine gets through the requests beside them.
    s.keep_alive_timeout = std::chrono::minutes(10);
    api_.Start(s);
  }

  // How long a read waits for an answer that must come: only a hung server lets it run out.
  static constexpr std::chrono::seconds kAnswerWait{60};

  testing::ApiServer api_;
};

TEST_F(RequestPathTest, PostWithoutLengthIsAnEmptyBodyAnsweredAtOnce) {
  RawConn conn(api_.port());
  ASSERT_TRUE(conn.ok());
  // The next request follows on the same connection at once: a server that waited for a body without a
  // length would take it for that body (and answer once the body's time ran out, if at all). Answered
  // as two requests, the first with an empty body, it was not held, however busy the machine.
  ASSERT_TRUE(
      conn.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab"));
  std::string answers;
  while (answers.find(R"("size":2)") == std::string::npos && !conn.closed()) {
    const std::string more = conn.Read(kAnswerWait);
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_EQ(StatusOf(answers), 200) << answers;
  const size_t empty = answers.find(R"("size":0)");
  EXPECT_NE(empty, std::string::npos) << answers;
  EXPECT_GT(answers.find(R"("size":2)", empty == std::string::npos ? 0 : empty), empty)
      << "then the second, on the same connection: " << answers;
}

TEST_F(RequestPathTest, OversizedDeclaredBodyIsRefusedBeforeItIsRead) {
  const std::string token = api_.SignIn(1, 100, {});
  struct Case {
    const char* name;
    std::string path;
    size_t length;
    std::string auth;
    int status;
  };
  const Case cases[] = {
      {"anonymous, JSON route", "/echo", size_t{100} << 20, "", 413},
      {"anonymous, large route not granted", "/open-upload", size_t{10} << 20, "", 413},
      {"signed in, over the route's limit", "/api/v1/test/upload", size_t{100} << 20, token, 413},
  };
  for (const auto& c : cases) {
    RawConn conn(api_.port());
    ASSERT_TRUE(conn.ok());
    std::string head =
        "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!c.auth.empty()) head += "Authorization: Bearer " + c.auth + "\r\n";
    head += "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    // Only the head is sent: the answer must come without the body.
    ASSERT_TRUE(conn.Send(head));
    std::string answer = conn.Read(std::chrono::seconds(5));
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer;
  }
  // Asking first (Expect: 100-continue) gets the refusal instead of the go-ahead.
  RawConn conn(api_.port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(size_t{100} << 20) + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(conn.Read(std::chrono::seconds(5))), 413);
}

TEST_F(RequestPathTest, LargeBodyPassesOnAGrantedRouteAndGoesToATemporaryFile) {
  const std::string token = api_.SignIn(1, 100, {});
  httplib::Client cli("127.0.0.1", api_.port());
  cli.set_read_timeout(60, 0);
  cli.set_write_timeout(60, 0);
  const std::string body = "START" + std::string(size_t{10} << 20, 'x');
  auto r = cli.Post("/api/v1/test/upload", {{"Authorization", "Bearer " + token}}, body,
                    "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json j = Json::parse(r->body);
  EXPECT_EQ(j["data"]["size"], body.size());
  EXPECT_EQ(j["data"]["spilled"], true);
  EXPECT_EQ(j["data"]["head"], "START");
  // Stored once: the file the poller received it into is the body file the route reads.
  EXPECT_EQ(j["data"]["copies"], 0);
  // A chunked body is held to the same limits.
  auto big = cli.Post(
      "/echo",
      [](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk(1 << 20, 'y');
        if (offset >= (size_t{6} << 20)) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  if (big) {
    EXPECT_EQ(big->status, 413);
  }
}

TEST_F(RequestPathTest, TricklingClientsHoldNoWorkerAndRunOutOfTime) {
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(api_.port()));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("GET /probe HTTP/1.1\r\nHo"));
  }
  // Each also trickles a small body: waited for in the poller, not in a worker.
  std::vector<std::unique_ptr<RawConn>> slow_bodies;
  for (int i = 0; i < 20; ++i) {
    slow_bodies.push_back(std::make_unique<RawConn>(api_.port()));
    ASSERT_TRUE(slow_bodies.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  }
  httplib::Client cli("127.0.0.1", api_.port());
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(3, 0);
  for (int i = 0; i < 5; ++i) {
    auto r = cli.Get("/probe");
    ASSERT_TRUE(r) << "the health check waited behind the slow clients";
    EXPECT_EQ(r->status, 200);
  }
  // Past the head time the slow ones are answered 408 and closed.
  std::string answer = slow.front()->Read(std::chrono::seconds(20));
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  answer = slow_bodies.front()->Read(std::chrono::seconds(20));
  EXPECT_EQ(StatusOf(answer), 408) << answer;
}

TEST_F(RequestPathTest, QuietKeepAliveConnectionsGiveTheirWorkersToWaitingRequests) {
  // As many quiet keep-alive connections as workers, each just answered: every worker waits on one of
  // them for its next request. Another client's requests must still be answered, again and again, and
  // the quiet connections must still be served afterwards.
  std::vector<std::unique_ptr<RawConn>> quiet;
  for (int i = 0; i < 4; ++i) {
    quiet.push_back(std::make_unique<RawConn>(api_.port()));
    ASSERT_TRUE(quiet.back()->Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(StatusOf(quiet.back()->Read(kAnswerWait)), 200);
  }
  // Were a worker held by each quiet connection, none would be free for these before one of those
  // closed, minutes away: answered while all stay open, they did not wait for them, however busy the
  // machine.
  for (int i = 0; i < 20; ++i) {
    RawConn other(api_.port());
    ASSERT_TRUE(other.Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(StatusOf(other.Read(kAnswerWait)), 200) << "request " << i;
  }
  for (auto& q : quiet) {
    ASSERT_TRUE(q->Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(q->Read(kAnswerWait)), 200);
  }
}

TEST_F(RequestPathTest, EndedSessionsRefuseTheirTokensAtOnce) {
  const std::string admin = api_.SignIn(1, 100, {"SystemUserManage", "SystemUserView"});
  // The users whose sessions end, each with a real password so it can sign in again.
  auto hash = core::HashPassword("secret1", 4);
  ASSERT_TRUE(hash.ok());
  struct Session {
    int64_t id;
    std::string access;
    std::string refresh;
  };
  auto session = [&](int64_t id) {
    api_.SignIn(1, id, {"SystemUserView"});
    EXPECT_TRUE(api_.repos().user->UpdatePassword(1, id, *hash).ok());
    auto user = api_.repos().user->GetByID(1, id);
    auto pair = api_.auth()->GenerateTokenPair(*user);
    EXPECT_TRUE(pair.ok());
    Session s{id, pair->access_token, pair->refresh_token};
    EXPECT_EQ(api_.Get("/api/v1/auth/profile", s.access).code(), 0);  // cached as working
    return s;
  };
  Session disabled = session(201), deleted = session(202), changed = session(203);

  ASSERT_EQ(api_.Put("/api/v1/system/users/201", Json{{"status", 2}}, admin).code(), 0);
  ASSERT_EQ(api_.Delete("/api/v1/system/users/202", admin).code(), 0);
  ASSERT_EQ(api_.Put("/api/v1/auth/password", Json{{"old_password", "secret1"}, {"new_password", "secret2"}},
                     changed.access)
                .code(),
            0);

  for (const Session* s : {&disabled, &deleted, &changed}) {
    auto r = api_.Get("/api/v1/system/users", s->access);
    EXPECT_EQ(r.status, 401) << s->id;
    EXPECT_EQ(r.code(), 30002) << s->id;
  }
  EXPECT_EQ(api_.auth()->RefreshToken(disabled.refresh).error().code(), 30006);
  EXPECT_EQ(api_.auth()->RefreshToken(deleted.refresh).error().code(), 30008);
  EXPECT_EQ(api_.auth()->RefreshToken(changed.refresh).error().code(), 30008);

  // A new sign-in after the change works, and its tokens refresh.
  auto user = api_.repos().user->GetByID(1, 203);
  auto fresh = api_.auth()->GenerateTokenPair(*user);
  EXPECT_EQ(api_.Get("/api/v1/auth/profile", fresh->access_token).code(), 0);
  EXPECT_TRUE(api_.auth()->RefreshToken(fresh->refresh_token).ok());
}

TEST_F(RequestPathTest, UniqueConflictsAnswerAClearFourHundred) {
  const std::string token = api_.SignIn(
      1, 100, {"InventoryAdjust", "InventoryView", "SystemRoleManage", "MemberManage", "MemberView"});
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::string text;
  };
  const Case cases[] = {
      {"warehouse code", "/api/v1/warehouses", Json{{"warehouse_code", "W1"}, {"warehouse_name", "a"}},
       "仓库编码"},
      {"role code", "/api/v1/system/roles", Json{{"role_name", "r"}, {"role_code", "dup_role"}}, "角色"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(api_.Post(c.path, c.body, token).code(), 0) << c.name;
    auto again = api_.Post(c.path, c.body, token);
    EXPECT_GE(again.status, 400) << c.name;
    EXPECT_LT(again.status, 500) << c.name << " " << again.body.dump();
    EXPECT_NE(again.message().find(c.text), std::string::npos) << c.name << " " << again.body.dump();
  }
  // Member mobiles: a second member with a taken mobile answers the member area's own code and
  // text, and so does moving a member onto a taken mobile (the table's unique key, not a 10005).
  auto a = api_.Post("/api/v1/members", Json{{"member_name", "a"}, {"mobile", "13900000001"}}, token);
  ASSERT_EQ(a.code(), 0) << a.body.dump();
  auto b = api_.Post("/api/v1/members", Json{{"member_name", "b"}, {"mobile", "13900000002"}}, token);
  ASSERT_EQ(b.code(), 0) << b.body.dump();
  auto dup = api_.Post("/api/v1/members", Json{{"member_name", "c"}, {"mobile", "13900000001"}}, token);
  EXPECT_NE(dup.code(), 10005);
  EXPECT_NE(dup.message().find("手机号"), std::string::npos) << dup.body.dump();
  auto moved = api_.Put("/api/v1/members/" + b.data()["id"].get<std::string>(),
                        Json{{"member_name", "b"}, {"mobile", "13900000001"}}, token);
  EXPECT_NE(moved.code(), 10005) << moved.body.dump();
  EXPECT_NE(moved.message().find("手机号"), std::string::npos) << moved.body.dump();
}

TEST_F(RequestPathTest, NullableFieldsWriteAValueOrNull) {
  const std::string token = api_.SignIn(1, 100, {"SystemUserManage"});
  auto r = api_.Post("/api/v1/system/users", Json{{"username", "new_user"}, {"password", "secret1"}}, token);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_TRUE(r.data()["created_by"].is_null()) << r.body.dump();
}

// A body must keep coming at the minimum rate once its grace time has passed: one that does not is
// ended by the poller with 408, long before the time its declared length would allow at that rate.
TEST(SlowBodyTest, BodiesBelowTheMinimumRateAreEnded) {
  testing::ApiServer api;
  api.router().Root().POST("/echo", [](http::Context& c) { c.OK(Json{{"size", c.Body().size()}}); });
  http::ServerSettings s;
  s.threads = 2;
  s.body_grace = std::chrono::milliseconds(300);
  s.body_min_rate = 1024;  // a million bytes would have over 16 minutes
  api.Start(s);
  // A body this large is taken only from a caller whose token verifies.
  const std::string token = api.SignIn(1, 100, {});
  RawConn conn(api.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Length: 1000000\r\n\r\nab"));
  const std::string answer = conn.Read(std::chrono::seconds(60));
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  // The same body sent whole is taken.
  httplib::Client cli("127.0.0.1", api.port());
  cli.set_read_timeout(60, 0);
  auto r = cli.Post("/echo", {{"Authorization", "Bearer " + token}}, std::string(1000000, ' '),
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("size":1000000)"), std::string::npos) << r->body;
}

// A streamed answer (an export written page by page) runs past the allowance a fixed-size answer gets,
// and past the idle time, while the client keeps taking it; only a client that takes nothing for the
// idle time loses it. The slow reader keeps reading for twice the server's idle time before the stream
// is let end; the stalled reader waits until the server has given up on a write before it reads again.
TEST(StreamedAnswerTest, RunsAsLongAsTheClientReadsAndEndsWhenItStops) {
  // More than loopback's socket buffers can hold, so the server's sends wait on the reader.
  constexpr size_t kChunk = 64 * 1024, kStalledTotal = size_t{8} << 20;
  constexpr auto kIdle = std::chrono::seconds(2);
  struct Case {
    const char* name;
    std::chrono::milliseconds every;  // the reader's pause before each read
    bool stalls;                      // after the first few reads, until the server gave up a write
  };
  const Case cases[] = {
      {"reads slowly, never idle for long", std::chrono::milliseconds(2), false},
      {"stops reading past the idle time", std::chrono::milliseconds(0), true},
  };
  for (const auto& c : cases) {
    auto refused = std::make_shared<std::atomic<bool>>(false);
    // The slow reader's stream goes on until the reader has read for longer than the idle time.
    auto enough = std::make_shared<std::atomic<bool>>(c.stalls);
    testing::ApiServer api;
    api.router().Root().GET("/stream", [refused, enough](http::Context& ctx) {
      ctx.raw_response().status = 200;
      ctx.raw_response().set_chunked_content_provider(
          "text/plain", [refused, enough, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            static const std::string chunk(kChunk, '#');
            if (enough->load() && sent >= kStalledTotal) {
              sink.done();
              return true;
            }
            sent += chunk.size();
            if (sink.write(chunk.data(), chunk.size())) return true;
            refused->store(true);
            return false;
          });
    });
    http::ServerSettings s;
    s.body_grace = std::chrono::milliseconds(100);  // what a fixed-size answer of no length would get
    s.write_timeout = kIdle;
    api.Start(s);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small window, so the server's sends wait on this client rather than fill the socket buffers.
    int window = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(api.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const std::string head = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    size_t got = 0;
    std::string tail;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    // The cap only ends a hung run.
    const auto cap = start + std::chrono::seconds(180);
    for (int reads = 0; !ended && std::chrono::steady_clock::now() < cap; ++reads) {
      std::this_thread::sleep_for(c.every);
      if (!enough->load() && std::chrono::steady_clock::now() - start > 2 * kIdle) enough->store(true);
      if (c.stalls && reads == 4) {
        while (!refused->load() && std::chrono::steady_clock::now() < cap)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(refused->load()) << c.name << ": the server kept waiting on a client that took nothing";
      }
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(std::count(buf, buf + n, '#'));
      // The last chunk of a chunked answer, which may arrive split over two reads.
      tail = (tail + std::string(buf, static_cast<size_t>(n)))
                 .substr(std::max<size_t>(tail.size() + n, 16) - 16);
      ended = tail.ends_with("\r\n0\r\n\r\n");
    }
    ::close(fd);
    if (c.stalls) {
      EXPECT_LT(got, kStalledTotal) << c.name;
      EXPECT_FALSE(ended) << c.name;
    } else {
      EXPECT_TRUE(ended) << c.name;
      EXPECT_FALSE(refused->load()) << c.name;
      EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kIdle) << c.name << ": proves nothing";
    }
  }
}

// The standalone chain: a foreign page may read nothing and post nothing.
TEST(StandaloneOriginTest, ForeignOriginWritesAreRefused) {
  http::ServerOptions options;
  options.mode = "standalone";
  auto setup = http::Setup(options, "1.0.0");
  setup.router->Root().POST("/api/v1/test/write", [](http::Context& c) { c.OK(); });
  http::Server server(*setup.router);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  httplib::Client cli("127.0.0.1", *port);
  struct Case {
    const char* method;
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"POST", "http://evil.example", 403}, {"POST", "null", 403},
      {"POST", "http://" + host, 200},      {"POST", "", 200},
      {"GET", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Host", host}};
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto r = std::string(c.method) == "GET" ? cli.Get("/health", h)
                                            : cli.Post("/api/v1/test/write", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.origin << " " << r->body;
  }
  server.Stop();
  setup.cleanup();
}

TEST(RequestLoggerTest, EncodedSecretKeysAreMasked) {
  EXPECT_EQ(http::MaskQuery("access%5Ftoken=abc&page=1"), "access%5Ftoken=***&page=1");
  EXPECT_EQ(http::MaskQuery("%74oken=abc"), "%74oken=***");
  EXPECT_EQ(http::MaskQuery("Token=abc"), "Token=***");
  EXPECT_EQ(http::MaskQuery("page=2&size=3"), "page=2&size=3");
}

TEST(SignInLogTest, NamesAreCutAndShortNamesHidden) {
  EXPECT_EQ(service::auth::LogSafeName("1234"), "***(4)");  // a PIN
  EXPECT_EQ(service::auth::LogSafeName("administrator"), "a***(13)");
  EXPECT_EQ(service::auth::LogSafeName("张三丰大侠客"), "张***(6)");
  EXPECT_LT(service::auth::LogSafeName(std::string(20 << 20, 'x')).size(), 32u);
}

TEST(FileModeTest, DatabaseAndFoldersAreTheOwnersOnly) {
  const norla::testing::TempDir tmp("norla-mode");
  const std::filesystem::path& dir = tmp.path();
  {
    db::DbSettings s;
    s.driver = "sqlite";
    s.sqlite_path = (dir / "data").string();
    auto db = db::Database::Open(s);
    ASSERT_TRUE(db.ok()) << db.error().Text();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "data" / "norla.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    log::DailyFileWriter daily((dir / "logs" / "app.log").string(), 7, core::SystemClock());
    ASSERT_TRUE(daily.Write("line\n").ok());
    log::SizeRotatingWriter sized((dir / "logs2" / "err.log").string(), 1 << 20, 0, 0, core::SystemClock());
    ASSERT_TRUE(sized.Write("line\n").ok());
    sized.Close();
  }
  for (const char* folder : {"logs", "logs2"}) {
    ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    for (const auto& f : std::filesystem::directory_iterator(dir / folder)) {
      ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
    }
  }
}

}  // namespace
}  // namespace norla
