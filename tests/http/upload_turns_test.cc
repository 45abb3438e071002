// A tenant's uploads wait for its upload lock without holding what other tenants need: 40 tills of one
// tenant sending small uploads beside its large one, while the lock is held, leave another tenant's
// reads and /health answered, and every till's upload is taken or answered 10006 with a Retry-After,
// then taken once sent again when told.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/sync_routes.h"
#include "http/server.h"
#include "support/api_server.h"

namespace norla::http {
namespace {

using core::Json;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  int code = -1;
  int retry_after = 0;  // 0: none sent
};

// One request on a connection of the caller's own.
Answer Send(httplib::Client& client, const std::string& method, const std::string& path,
            const std::string& token, const std::string& body = "") {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto r = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
  Answer out;
  if (!r) return out;
  out.status = r->status;
  out.code = Json::parse(r->body, nullptr, false).value("code", -1);
  const std::string after = r->get_header_value("Retry-After");
  if (!after.empty()) out.retry_after = std::stoi(after);
  return out;
}

Json ProductChange(const std::string& device, int64_t id) {
  return {{"table_name", "md_product"},
          {"record_id", std::to_string(id)},
          {"operation", "INSERT"},
          {"data_snapshot", Json{{"id", id},
                                 {"product_code", "P" + std::to_string(id)},
                                 {"product_name", "p" + std::to_string(id)}}
                                .dump()},
          {"device_id", device}};
}

// Runs with the sign-in loads (tests/CMakeLists.txt): it promises what the machine's cores give a server.
TEST(UploadTurnsLoadTest, OneTenantsTillsWaitingForItsUploadLockLeaveOtherTenantsServed) {
  testing::ApiServer api("saas");
  handler::InstallChangeLog(api.repos());
  handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
  handler::RegisterSyncRoutes(api.tenant(), api.repos());
  // Answered as the server's own /health is: a plain object, no envelope.
  api.router().Root().GET("/health",
                          [](Context& c) { c.Data(200, kJSONContentType, R"({"status":"ok","version":"dev"})"); });
  // Few serving threads, as a small cloud server has: 40 tills waiting in them would hold them all.
  ServerSettings serving;
  serving.threads = 8;
  api.Start(serving);
  const std::string a = api.SignIn(2, 200, {"GoodsView", "GoodsManage", "SyncManage"});
  const std::string b = api.SignIn(3, 300, {"GoodsView", "GoodsManage"});

  constexpr int kTills = 40;
  constexpr int kLarge = 10000;
  std::vector<std::string> devices;
  for (int i = 0; i <= kTills; ++i) {
    auto r = api.Post("/api/v1/sync/register-device", Json{{"device_name", "till " + std::to_string(i)}}, a);
    ASSERT_EQ(r.code(), 0) << r.body.dump();
    devices.push_back(r.data().value("device_id", ""));
  }

  Json large = Json::array();
  for (int i = 0; i < kLarge; ++i) large.push_back(ProductChange(devices[kTills], 1'000'000 + i));
  const std::string large_body = Json{{"device_id", devices[kTills]}, {"changes", large}}.dump();

  // Another upload of the tenant holds its lock, as a large one does for seconds, until tenant B has
  // been answered: uploads waiting in every serving thread would keep B out until their waits ran out.
  std::optional<db::NamedLock> held;
  {
    auto taken = api.db().LockName("sync-upload:2", 0ms);
    ASSERT_TRUE(taken.ok()) << taken.error().Text();
    held.emplace(std::move(taken).value());
  }
  std::atomic<bool> large_done{false};
  std::atomic<int> large_code{-1};
  std::atomic<int> large_refused{0};
  std::thread large_upload([&] {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10min);
    client.set_write_timeout(10min);
    for (;;) {
      const Answer got = Send(client, "POST", "/api/v1/sync/upload", a, large_body);
      if (got.code != 10006 || got.retry_after < 1) {
        large_code = got.code;
        break;
      }
      ++large_refused;
      std::this_thread::sleep_for(std::chrono::seconds(got.retry_after));
    }
    large_done = true;
  });

  // Each till sends a one-change upload every half second until the large one is answered, then until
  // one of its own is taken, coming back when told.
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> refused{0};
  std::vector<int> taken(kTills, 0);
  std::vector<std::thread> tills;
  for (int t = 0; t < kTills; ++t) {
    tills.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", api.port());
      client.set_read_timeout(10min);
      for (int k = 0; k < 1000; ++k) {
        const Json body{{"device_id", devices[t]},
                        {"changes", Json::array({ProductChange(devices[t], 2'000'000 + t * 1000 + k)})}};
        const Answer got = Send(client, "POST", "/api/v1/sync/upload", a, body.dump());
        if (got.code == 0) {
          ++taken[t];
          if (large_done.load()) return;
        } else if (got.code == 10006 && got.status == 429 && got.retry_after >= 1) {
          ++refused;
          if (large_done.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(got.retry_after));
            continue;
          }
        } else {
          std::lock_guard lock(mu);
          faults.push_back("till " + std::to_string(t) + ": HTTP " + std::to_string(got.status) + ", code " +
                           std::to_string(got.code) + ", Retry-After " + std::to_string(got.retry_after));
          return;
        }
        std::this_thread::sleep_for(500ms);
      }
    });
  }

  // Tenant B reads its products and the server's health while every till asks.
  std::this_thread::sleep_for(1s);
  {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10min);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(Send(client, "GET", "/api/v1/products?page=1&page_size=20", b).code, 0);
      EXPECT_EQ(Send(client, "GET", "/health", "").status, 200);
    }
  }
  EXPECT_GT(refused.load(), 0) << "the tills beyond the tenant's share were told to come back";
  held.reset();
  large_upload.join();
  for (auto& t : tills) t.join();
  ::testing::Test::RecordProperty("tills_refused", refused.load());

  EXPECT_EQ(large_code.load(), 0) << "after " << large_refused.load() << " refusals";
  EXPECT_TRUE(faults.empty()) << faults.front();
  for (int t = 0; t < kTills; ++t) EXPECT_GE(taken[t], 1) << "till " << t << " was taken once sent again";
}

}  // namespace
}  // namespace norla::http
