// A tenant's uploads wait for its upload lock without holding what other tenants need: 40 tills of one
// tenant sending small uploads beside its large one leave another tenant's reads and /health to be
// answered while the large one still holds the lock, and every till's upload is taken or answered 10006
// with a Retry-After, then taken once sent again when told.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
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
Answer Send(httplib::Client& client, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = "") {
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
          {"data_snapshot", Json{{"id", id}, {"product_code", "P" + std::to_string(id)},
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
  api.router().Root().GET("/health", [](Context& c) { c.OK(Json{{"status", "ok"}}); });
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
  std::atomic<bool> large_done{false};
  Answer large_answer;
  std::thread large_upload([&] {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10min);
    client.set_write_timeout(10min);
    large_answer = Send(client, "POST", "/api/v1/sync/upload", a, large_body);
    large_done = true;
  });

  // Each till sends a one-change upload every half second until the large one is answered, then until
  // one of its own is taken, coming back when told.
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> refused{0};
  std::atomic<int> taken_during{0};
  std::vector<int> taken(kTills, 0);
  std::vector<std::thread> tills;
  for (int t = 0; t < kTills; ++t) {
    tills.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", api.port());
      client.set_read_timeout(10min);
      for (int k = 0; k < 1000; ++k) {
        const bool during = !large_done.load();
        const Json body{{"device_id", devices[t]}, {"changes", Json::array({ProductChange(devices[t], 2'000'000 + t * 1000 + k)})}};
        const Answer got = Send(client, "POST", "/api/v1/sync/upload", a, body.dump());
        if (got.code == 0) {
          ++taken[t];
          if (during) ++taken_during;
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

  // Tenant B reads its products and the server's health while the large upload holds the lock.
  int b_answered_during = 0;
  double b_worst_ms = 0;
  {
    httplib::Client client("127.0.0.1", api.port());
    client.set_read_timeout(10min);
    std::this_thread::sleep_for(1s);  // the tills are waiting by now
    while (!large_done.load()) {
      for (const char* path : {"/api/v1/products?page=1&page_size=20", "/health"}) {
        const auto began = std::chrono::steady_clock::now();
        const Answer got = Send(client, "GET", path, std::string(path) == "/health" ? "" : b);
        b_worst_ms = std::max(
            b_worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        EXPECT_EQ(got.code, 0) << path;
        if (!large_done.load()) ++b_answered_during;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  large_upload.join();
  for (auto& t : tills) t.join();
  ::testing::Test::RecordProperty("b_worst_ms", static_cast<int>(b_worst_ms));
  ::testing::Test::RecordProperty("tills_refused", refused.load());

  EXPECT_EQ(large_answer.code, 0);
  EXPECT_GT(b_answered_during, 0) << "tenant B was answered while tenant A's large upload held the lock";
  EXPECT_GT(refused.load(), 0) << "the tills beyond the tenant's share were told to come back";
  EXPECT_TRUE(faults.empty()) << faults.front();
  for (int t = 0; t < kTills; ++t) EXPECT_GE(taken[t], 1) << "till " << t << " was taken once sent again";
}

}  // namespace
}  // namespace norla::http
