// What a request may take of the server before anything about its caller is known: a caller without a
// token that verifies gets no more than the routes open to everyone take (in memory, never a byte of
// the disk); bodies waiting in temporary files share a bound, of which one tenant (one client address,
// for a caller of no tenant) holds at most half; and past the most connections, idle and unproven ones
// make room for signed-in requests. On SQLite and MariaDB alike.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/server.h"
#include "http/setup.h"
#include "support/api_server.h"
#include "support/raw_conn.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class BodyRoomTest : public ::testing::Test {
 protected:
  explicit BodyRoomTest(std::string mode = "standalone") : mode_(std::move(mode)) {}

  void SetUp() override {
    token_ = data_.SignInWithEveryPermission(1, 100);
    http::ServerOptions options;
    options.mode = mode_;
    options.rate_limit_per_minute = 1000000;
    options.run_finance_dispatcher = false;
    setup_ = http::Setup(options, data_.repos(), data_.auth(), "1.0.0");
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (setup_.cleanup) setup_.cleanup();
  }

  // Serves with `settings`; the slow clients below are ended by the tests, not by the time limits.
  void Start(http::ServerSettings settings) {
    settings.temp_dir = spool_.path().string();
    settings.head_timeout = std::chrono::minutes(5);
    settings.body_grace = std::chrono::minutes(5);
    server_ = std::make_unique<http::Server>(*setup_.router, settings);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }

  // A product create whose body, padded with white space, is `size` bytes; the head alone when
  // `head_only`.
  std::string Create(const std::string& name, uint64_t size, const std::string& auth, bool head_only = false,
                     bool expect = false, const std::string& query = "") {
    std::string body = "{\"product_name\":\"" + name + "\",\"retail_price\":1}";
    body.insert(1, std::string(size - body.size(), ' '));
    std::string head =
        "POST /api/v1/products" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    if (expect) head += "Expect: 100-continue\r\n";
    head += "\r\n";
    return head_only ? head : head + body;
  }

  // The body of a create as Create made it, without its head.
  static std::string BodyOf(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
  }

  static Json Envelope(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? Json() : Json::parse(answer.substr(at + 4), nullptr, false);
  }

  int64_t Products(const std::string& name) {
    return *data_.db().Get<int64_t>("SELECT COUNT(*) FROM md_product WHERE product_name = :n", {{"n", name}});
  }

  // What the server left in its temporary folder.
  std::vector<std::string> Spooled() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(spool_.path())) out.push_back(e.path().string());
    return out;
  }

  std::string mode_;
  testing::ApiServer data_{"standalone"};
  testing::TempDir spool_{"norla-body-room"};
  http::SetupResult setup_;
  std::unique_ptr<http::Server> server_;
  std::string token_;
  int port_ = 0;
};

// A caller whose token does not verify, wherever it puts one, is answered as soon as its head shows a
// body past the routes open to everyone (here the token check's 401), the connection closed after
// the answer, and nothing of its body is stored; a token that verifies, in the header or the query,
// may send the route's own limit.
TEST_F(BodyRoomTest, CallersWithoutATokenThatVerifiesNeverReachTheDisk) {
  Start({});
  const std::string forged =
      "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJleHAiOjQxMDI0NDQ4MDB9.bm90LXNpZ25lZA";
  struct Case {
    const char* name;
    std::string auth, query;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"no token", "", "", false, 401},
      {"a token signed by no one here", forged, "", false, 401},
      {"a forged token in the query", "", "?token=not.a.token", false, 401},
      {"no token, chunked", "", "", true, 401},
      {"a token in the header", "Bearer " + token_, "", false, 200},
      {"a token in the query", "", "?token=" + token_, false, 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "来客" + std::to_string(++n);
    testing::RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    std::string request = Create(name, 4000000, c.auth, false, false, c.query);
    if (c.chunked) {
      const std::string body = BodyOf(request);
      std::string head = request.substr(0, request.size() - body.size());
      head.replace(head.find("Content-Length: 4000000"), 23, "Transfer-Encoding: chunked");
      request = head;
      for (size_t at = 0; at < body.size(); at += 16384) {
        const std::string piece = body.substr(at, 16384);
        char size[16];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        request += size + piece + "\r\n";
      }
      request += "0\r\n\r\n";
    }
    if (c.status == 200) {
      ASSERT_TRUE(conn.Send(request));
    } else {
      // The head and the first 96 KiB: the answer must not wait for the rest.
      ASSERT_TRUE(conn.Send(request.substr(0, request.find("\r\n\r\n") + 4 + 96 * 1024)));
    }
    const std::string answer = conn.Read(std::chrono::seconds(60));
    EXPECT_EQ(testing::StatusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_EQ(Products(name), c.status == 200 ? 1 : 0);
    if (c.status != 200) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
      EXPECT_TRUE(conn.Read(std::chrono::seconds(60)).empty() && conn.closed());
    }
    EXPECT_EQ(Spooled(), std::vector<std::string>{});
  }
}

// Bodies waiting in files share the bound, and one tenant holds at most half of it: past either the
// body is refused (503 with Retry-After) before any of it is stored, and what was reserved is given back
// once each request is done, so the same bodies are taken again afterwards. A chunked body is on disk
// twice while it is read (its bytes and the decoded copy), so it counts twice.
TEST_F(BodyRoomTest, BodiesPastTheSpoolBoundAreRefusedWithRetryAfter) {
  http::ServerSettings settings;
  settings.spool_limit = 3 * kMiB;  // one address: 1.5 MiB
  Start(settings);
  const std::string auth = "Bearer " + token_;
  const auto send = [&](testing::RawConn& conn, const std::string& request) {
    EXPECT_TRUE(conn.Send(request));
    return conn.Read(std::chrono::seconds(60));
  };
  const auto refused = [&](const std::string& answer, const char* what) {
    EXPECT_EQ(testing::StatusOf(answer), 503) << what << ": " << answer.substr(0, 300);
    EXPECT_NE(answer.find("Retry-After: 10\r\n"), std::string::npos) << what;
    EXPECT_EQ(Envelope(answer).value("code", 0), 10005) << what;
  };
  const auto taken = [&](const std::string& answer, const char* what) {
    EXPECT_EQ(testing::StatusOf(answer), 200) << what << ": " << answer.substr(0, 300);
    EXPECT_EQ(Envelope(answer).value("code", -1), 0) << what;
  };

  // One at a time.
  struct Case {
    const char* name;
    uint64_t size;
    bool chunked;
    bool taken;
  };
  const Case cases[] = {
      {"within an address's half", kMiB + kMiB / 4, false, true},
      {"past an address's half", 2 * kMiB, false, false},
      {"past the whole bound", 3 * kMiB + kMiB / 2, false, false},
      {"chunked, within half when counted twice", kMiB / 2, true, true},
      {"chunked, past half when counted twice", kMiB, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "大件" + std::to_string(++n);
    testing::RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    // A declared body is refused from its head: the body is not sent.
    std::string request = Create(name, c.size, auth, !c.taken && !c.chunked);
    if (c.chunked) {
      const std::string body = BodyOf(request);
      request = request.substr(0, request.size() - body.size());
      request.replace(request.find("Content-Length: "), 16 + std::to_string(c.size).size(),
                      "Transfer-Encoding: chunked");
      char size[16];
      std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
      request += size + body + "\r\n0\r\n\r\n";
    }
    const std::string answer = send(conn, request);
    if (c.taken) {
      taken(answer, c.name);
    } else {
      refused(answer, c.name);
    }
    EXPECT_EQ(Products(name), c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(Spooled(), std::vector<std::string>{}) << c.name;
  }

  // At once: a body on its way in holds its room (its head asks first, so its room is reserved when the
  // server answers "100 Continue"); a second of the same tenant finds its half taken, from the same
  // address or another.
  testing::RawConn holding(port_);
  const std::string held = Create("占位", kMiB + kMiB / 4, auth, false, true);
  ASSERT_TRUE(holding.Send(held.substr(0, held.find("\r\n\r\n") + 4)));
  ASSERT_EQ(testing::StatusOf(holding.Read(std::chrono::seconds(60))), 100);
  {
    testing::RawConn same(port_);
    refused(send(same, Create("同址", kMiB, auth, true)), "same address");
    testing::RawConn other(port_, "127.0.0.2");
    ASSERT_TRUE(other.ok());
    refused(send(other, Create("他址", kMiB, auth, true)), "another address");
  }
  taken(send(holding, BodyOf(held)), "the body that held its room");
  EXPECT_EQ(Products("同址") + Products("他址") + Products("占位"), 1);
  // Everything given back: the tenant's whole half is there again.
  testing::RawConn again(port_);
  taken(send(again, Create("再来", kMiB + kMiB / 4, auth)), "after the others");
  EXPECT_EQ(Spooled(), std::vector<std::string>{});
}

// Two tenants of a cloud server.
class TenantsBodyRoomTest : public BodyRoomTest {
 protected:
  TenantsBodyRoomTest() : BodyRoomTest("saas") {}
};

// Tenant X opens connections, from many addresses or from the one Y sends from too, each sending only
// the head of a request that declares a large body: the room those bodies reserve is counted against X,
// so X holds at most half of the room (the rest of its heads are refused at once), and tenant Y's body,
// sent meanwhile, is taken. X's bodies that held their room are taken when they come, and everything is
// given back after.
TEST_F(TenantsBodyRoomTest, OneTenantsDeclaredBodiesLeaveTheOtherHalfOfTheRoomToOthers) {
  http::ServerSettings settings;
  settings.spool_limit = 8 * kMiB;  // one tenant: 4 MiB, four of X's bodies
  Start(settings);
  const std::string x = "Bearer " + data_.SignInWithEveryPermission(2, 200);
  const std::string y = "Bearer " + token_;
  struct Case {
    const char* name;
    bool one_address;  // X's connections all come from the address Y's do
  };
  const Case cases[] = {{"X from 18 addresses", false}, {"X and Y from one address", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<std::unique_ptr<testing::RawConn>> held;
    std::vector<std::string> bodies;
    int refused = 0;
    for (int i = 0; i < 18; ++i) {
      const std::string from = c.one_address ? "127.0.0.1" : "127.0.0." + std::to_string(10 + i);
      auto conn = std::make_unique<testing::RawConn>(port_, from.c_str());
      ASSERT_TRUE(conn->ok());
      const std::string request =
          Create("X" + std::to_string(round) + "-" + std::to_string(i), kMiB, x, false, true);
      ASSERT_TRUE(conn->Send(request.substr(0, request.find("\r\n\r\n") + 4)));
      const std::string answer = conn->Read(std::chrono::seconds(60));
      if (testing::StatusOf(answer) == 100) {
        held.push_back(std::move(conn));
        bodies.push_back(BodyOf(request));
      } else {
        EXPECT_EQ(testing::StatusOf(answer), 503) << answer.substr(0, 300);
        ++refused;
      }
    }
    EXPECT_EQ(held.size(), 4u);
    EXPECT_EQ(refused, 14);

    // Y's document of 1.75 MiB, from an address of its own and from the one X sends from.
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
      testing::RawConn conn(port_, from);
      ASSERT_TRUE(conn.ok());
      const std::string name = "Y" + std::to_string(round) + from;
      ASSERT_TRUE(conn.Send(Create(name, kMiB * 7 / 4, y)));
      const std::string answer = conn.Read(std::chrono::seconds(60));
      EXPECT_EQ(testing::StatusOf(answer), 200) << from << ": " << answer.substr(0, 300);
      EXPECT_EQ(Products(name), 1) << from;
    }

    for (size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(held[i]->Send(bodies[i]));
      EXPECT_EQ(testing::StatusOf(held[i]->Read(std::chrono::seconds(60))), 200);
    }
    held.clear();
    EXPECT_EQ(Spooled(), std::vector<std::string>{});
  }
  // All given back: X's whole half is there again.
  testing::RawConn again(port_);
  const std::string answer = [&] {
    EXPECT_TRUE(again.Send(Create("X-again", 4 * kMiB, x)));
    return again.Read(std::chrono::seconds(60));
  }();
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer.substr(0, 300);
}

// Past the most connections, the poller closes those that are idle or show no token that verifies,
// nearest their deadline first, to make room: a flood of connections that never finish their heads
// leaves signed-in requests answered, and a signed-in body on its way in is kept.
TEST_F(BodyRoomTest, ConnectionsPastTheMostMakeRoomForSignedInRequests) {
  http::ServerSettings settings;
  settings.max_connections = 16;
  Start(settings);
  const std::string auth = "Bearer " + token_;

  testing::RawConn upload(port_);
  const std::string request = Create("慢传", kMiB, auth, false, true);
  const std::string body = BodyOf(request);
  ASSERT_TRUE(upload.Send(request.substr(0, request.find("\r\n\r\n") + 4)));
  ASSERT_EQ(testing::StatusOf(upload.Read(std::chrono::seconds(60))), 100);
  ASSERT_TRUE(upload.Send(body.substr(0, body.size() / 2)));

  std::vector<std::unique_ptr<testing::RawConn>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<testing::RawConn>(port_));
    ASSERT_TRUE(flood.back()->ok());
    ASSERT_TRUE(flood.back()->Send("POST /api/v1/products HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get("/api/v1/products", {{"Authorization", auth}});
    ASSERT_TRUE(r) << "a signed-in request found no room";
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // Each connection was made room for when it arrived, before the requests after it were read.
  int closed = 0;
  for (auto& f : flood) closed += f->ClosedByPeer() ? 1 : 0;
  EXPECT_GE(closed, 40 + 2 - 16);
  EXPECT_FALSE(upload.ClosedByPeer());

  ASSERT_TRUE(upload.Send(body.substr(body.size() / 2)));
  const std::string answer = upload.Read(std::chrono::seconds(60));
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer.substr(0, 300);
  EXPECT_EQ(Products("慢传"), 1);
}

}  // namespace
}  // namespace norla
