// The budget of request bodies being acted on at once: what each body takes, the order bodies get
// their turn in, the refusals, and a route's answer while the budget is taken.
#include "http/body_budget.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "http/body.h"
#include "http/handler/document_routes.h"
#include "http/handler/supply_routes.h"
#include "support/api_server.h"

namespace norla::http {
namespace {

using core::Json;
using namespace std::chrono_literals;
constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

TEST(BodyShareBytesTest, ByKindAndSize) {
  struct Case {
    const char* name;
    size_t size;
    size_t route_limit;
    bool multipart;
    size_t want;
  };
  const Case cases[] = {
      {"a small body", kSmallBodyLimit, 0, false, 0},
      {"a small file", kSmallBodyLimit, size_t{512} << 20, false, 0},
      {"past the small limit", kSmallBodyLimit + 1, 0, false, (kSmallBodyLimit + 1) * kParsedBodyFactor},
      {"a document of 1.5 MiB", 3 * kMiB / 2, 0, false, 60 * kMiB},
      {"the largest JSON body", kDefaultBodyLimit, 0, false, kBodyBudgetBytes},
      {"a form of 2 MiB", 2 * kMiB, 0, true, 2 * kMiB},
      {"a restore of 100 KiB", 100 * kKiB, (size_t{200} << 20) + kMiB, true, kBodyBudgetBytes},
      {"an import of 200 MiB", size_t{200} << 20, size_t{512} << 20, false, kBodyBudgetBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyShareBytes(c.size, c.route_limit, c.multipart), c.want) << c.name;
}

// Waits (as long as a test may run) until `done` holds: the other thread has got as far as it can.
void Until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

// A share taken on a thread of its own, kept until released.
class Holder {
 public:
  Holder(BodyBudget& budget, size_t bytes, std::string owner = {})
      : thread_([this, &budget, bytes, owner] {
          auto share = budget.Take(bytes, owner);
          got_ = share.has_value();
          taken_ = true;
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return release_; });
        }) {}
  ~Holder() { Release(); }
  bool taken() const { return taken_; }
  bool got() const { return got_; }
  // Lets the share go once it is taken, without waiting for that.
  void Allow() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }
  void Release() {
    Allow();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> got_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::thread thread_;
};

TEST(BodyBudgetTest, SharesWaitTheirTurnInOrder) {
  BodyBudget budget({100, std::chrono::hours(1), 8});
  auto first = budget.Take(60);
  ASSERT_TRUE(first);
  auto second = budget.Take(40);  // fits beside it
  ASSERT_TRUE(second);
  EXPECT_EQ(budget.in_use(), 100u);

  // A body past the room waits, and one after it waits behind it even where it would fit, so that a
  // large body is never passed over for good by smaller ones.
  Holder large(budget, 70);
  Until([&] { return budget.waiting() == 1; });
  second.reset();
  budget.Configure({100, 0ms, 8});
  EXPECT_FALSE(budget.Take(10)) << "would fit, but comes after the large one";
  budget.Configure({100, std::chrono::hours(1), 8});
  Holder small(budget, 10);
  Until([&] { return budget.waiting() == 2; });
  EXPECT_FALSE(large.taken());
  first.reset();
  Until([&] { return large.taken() && small.taken(); });
  EXPECT_TRUE(large.got());
  EXPECT_TRUE(small.got());
  EXPECT_EQ(budget.in_use(), 80u);
  // More than the whole budget takes the whole budget, once nothing else holds a share.
  Holder whole(budget, 1000);
  Until([&] { return budget.waiting() == 1; });
  large.Release();
  small.Release();
  Until([&] { return whole.taken(); });
  EXPECT_TRUE(whole.got());
  EXPECT_EQ(budget.in_use(), 100u);
  whole.Release();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(BodyBudgetTest, RefusedWhenManyWaitOrTheWaitRunsOut) {
  BodyBudget budget({100, std::chrono::hours(1), 2});
  // Two owners hold the whole: the budget's two parts.
  auto p = budget.Take(100, "p");
  auto q = budget.Take(100, "q");
  ASSERT_TRUE(p && q);
  Holder a(budget, 10, "a");
  Until([&] { return budget.waiting() == 1; });
  Holder b(budget, 10, "b");
  Until([&] { return budget.waiting() == 2; });
  EXPECT_FALSE(budget.Take(10, "c")) << "a third waiting body is refused at once";
  p.reset();
  Until([&] { return a.taken() && b.taken(); });
  EXPECT_TRUE(a.got() && b.got());
  a.Release();
  b.Release();

  // Without a wait, a body that finds no room is refused at once.
  budget.Configure({100, 0ms, 2});
  auto held = budget.Take(95, "p");
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.Take(10, "r")) << "past the whole";
  EXPECT_TRUE(budget.Take(5, "r"));
  q.reset();
  EXPECT_FALSE(budget.Take(10, "p")) << "past its owner's part";
  EXPECT_TRUE(budget.Take(5, "p"));
}

TEST(BodyOwnerTest, ATenantWhereThereIsOneElseTheAddress) {
  struct Case {
    const char* name;
    int64_t tenant_a;
    const char* address_a;
    int64_t tenant_b;
    const char* address_b;
    bool same;
  };
  const Case cases[] = {
      {"two tenants behind one address", 1, "203.0.113.9", 2, "203.0.113.9", false},
      {"one tenant from two addresses", 1, "203.0.113.9", 1, "198.51.100.4", true},
      {"a tenant and the address it sends from", 1, "203.0.113.9", 0, "203.0.113.9", false},
      {"no tenant, one address", 0, "203.0.113.9", 0, "203.0.113.9", true},
      {"no tenant, two addresses", 0, "203.0.113.9", 0, "198.51.100.4", false},
      {"tenant 12 and the address 12", 12, "", 0, "12", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyOwner(c.tenant_a, c.address_a) == BodyOwner(c.tenant_b, c.address_b), c.same) << c.name;
  }
}

// No owner holds more than its part, half of the budget, so another's body finds room beside the most
// one owner may hold, at once: its owner's part holds a flooding owner's next bodies back, and they hold
// no other owner's back. Of those that wait for room, whose owner holds less goes first, and no owner
// waits in more than its fair part of the places.
TEST(BodyBudgetTest, NoOwnerHoldsMoreThanItsPartOrWaitsInMoreThanItsPlaces) {
  BodyBudget budget({100, std::chrono::hours(1), 4});
  auto a_whole = budget.Take(1000, "a");  // the largest body: an owner's whole part
  ASSERT_TRUE(a_whole);
  Holder a_next(budget, 10, "a");
  Until([&] { return budget.waiting() == 1; });
  // Another owner's largest body finds room at once, ahead of the flooding owner's waiting one.
  budget.Configure({100, 0ms, 4});
  auto b_whole = budget.Take(100, "b");
  EXPECT_TRUE(b_whole);
  EXPECT_EQ(budget.in_use(), 200u);
  EXPECT_FALSE(budget.Take(10, "c")) << "two owners hold the whole";
  b_whole.reset();
  EXPECT_TRUE(budget.Take(10, "b")) << "beside a body waiting for its own owner's";
  budget.Configure({100, std::chrono::hours(1), 4});

  // A waits in two of the four places at most; its third is refused at once.
  Holder a_third(budget, 90, "a");
  Until([&] { return budget.waiting() == 2; });
  EXPECT_FALSE(budget.Take(90, "a"));
  // B and C fill the budget; C's second and D's first wait for room.
  auto b = budget.Take(60, "b");
  auto c = budget.Take(40, "c");
  ASSERT_TRUE(b && c);
  Holder c2(budget, 40, "c");
  Until([&] { return budget.waiting() == 3; });
  Holder d(budget, 40, "d");
  Until([&] { return budget.waiting() == 4; });
  // Every place is taken: E, waiting in none, takes A's newest place, which is refused.
  Holder e(budget, 40, "e");
  Until([&] { return a_third.taken(); });
  EXPECT_FALSE(a_third.got());
  EXPECT_EQ(budget.waiting(), 4u);
  // Room for one: D and E hold nothing and were never served, C holds 40; D came first.
  b.reset();
  Until([&] { return d.taken(); });
  EXPECT_TRUE(d.got());
  EXPECT_FALSE(e.taken());
  EXPECT_FALSE(c2.taken());
  // Room for one more: E and C hold nothing now, E was never served.
  c.reset();
  Until([&] { return e.taken(); });
  EXPECT_TRUE(e.got());
  EXPECT_FALSE(c2.taken());
  d.Release();
  Until([&] { return c2.taken(); });
  EXPECT_TRUE(c2.got());
  // A's next, held back by its own part all along, goes once A's body is done.
  EXPECT_FALSE(a_next.taken());
  a_whole.reset();
  Until([&] { return a_next.taken(); });
  EXPECT_TRUE(a_next.got());
}

// Two tenants on one cloud server, one of them flooding it with large bodies: documents, and product
// imports (a file route's, each taking a tenant's whole part of the budget of files). The flooding
// tenant's bodies being acted on are held by the test for as long as it runs, so that any body of the
// other tenant that waited for one of them would never be served.
class BodyBudgetApiTest : public ::testing::Test {
 protected:
  static constexpr int64_t kA = 1, kB = 2;

  void SetUp() override {
    saved_documents_ = BodyBudget::Documents().Configure({kBodyBudgetBytes, 0ms, 8});
    saved_files_ = BodyBudget::Files().Configure({kBodyBudgetBytes, 0ms, 8});
    services_ = handler::BuildDocumentServices(api_.repos());
    handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), services_);
    RouteGroup portal = api_.router().Group("/api/v1/supplier-portal");
    handler::RegisterSupplyRoutes(api_.tenant(), portal, api_.repos(), services_);
    api_.Start();
    for (const int64_t t : {kA, kB}) {
      tokens_[t] = api_.SignIn(t, 100 * t, {"PurchaseView", "PurchaseCreate", "GoodsView", "GoodsManage"});
      const std::string id = std::to_string(t);
      ASSERT_TRUE(
          api_.db()
              .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (50" +
                    id + ", " + id + ", 'W1', '主仓')")
              .ok());
      ASSERT_TRUE(
          api_.db()
              .Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price) "
                    "VALUES (60" +
                    id + ", " + id + ", 'C-1', '可乐', 3)")
              .ok());
    }
  }
  void TearDown() override {
    BodyBudget::Documents().Configure(saved_documents_);
    BodyBudget::Files().Configure(saved_files_);
  }

  // A receipt of `lines` lines into tenant's warehouse.
  static std::string Receipt(int64_t tenant, int lines) {
    const std::string id = std::to_string(tenant);
    Json doc{{"doc_type", "CR"}, {"warehouse_id", "50" + id}, {"lines", Json::array()}};
    for (int i = 0; i < lines; ++i)
      doc["lines"].push_back(Json{{"product_id", "60" + id},
                                  {"qty", 1},
                                  {"price", 2.5},
                                  {"remark", "第 " + std::to_string(i) + " 行"}});
    return doc.dump();
  }

  // A product file of `rows` products whose codes start with `prefix` (about 80 bytes a row).
  static std::string ProductFile(const std::string& prefix, int rows) {
    std::string csv = "商品编码,商品名称,简称,规格\n";
    for (int i = 0; i < rows; ++i) {
      char code[32];
      std::snprintf(code, sizeof(code), "%s-%05d", prefix.c_str(), i);
      csv += std::string(code) + ",Imported product " + code + " of a large file,," + std::string(24, 'x') +
             "\n";
    }
    return csv;
  }

  // The envelope code of one request of `tenant` from `address` (sent as the loopback proxy's
  // X-Forwarded-For), -1 for no answer.
  int Send(int64_t tenant, const std::string& address, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", api_.port());
    client.set_read_timeout(std::chrono::minutes(5));
    client.set_write_timeout(std::chrono::minutes(5));
    const httplib::Headers headers{{"Authorization", "Bearer " + tokens_[tenant]},
                                   {"X-Forwarded-For", address}};
    auto code = [](const httplib::Result& r) {
      return r ? Json::parse(r->body, nullptr, false).value("code", -1) : -1;
    };
    if (path == kImport) {
      return code(
          client.Post(path, headers, httplib::MultipartFormDataItems{{"file", body, "p.csv", "text/csv"}}));
    }
    return code(client.Post(path, headers, body, "application/json"));
  }

  int64_t Count(const std::string& table, int64_t tenant) {
    return api_.db()
        .Get<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE tenant_id = " + std::to_string(tenant))
        .value_or(-1);
  }

  static constexpr const char* kDocuments = "/api/v1/documents";
  static constexpr const char* kImport = "/api/v1/products/import";
  BodyBudget::Settings saved_documents_, saved_files_;
  testing::ApiServer api_{"saas"};
  handler::DocumentServices services_;
  std::map<int64_t, std::string> tokens_;
};

// Tenant A floods the server from five clients, behind B's address or from addresses of its own, while
// its bodies being acted on hold all A may hold of the budget (as an import, or a document of 4 MiB,
// does): A's next bodies wait in A's places, or are refused when they are all taken. Tenant B's
// documents and imports, sent meanwhile, are all stored at once: none waits for any of A's bodies, and
// none is refused for them. A's own are served once its bodies are done.
TEST_F(BodyBudgetApiTest, AnotherTenantsDocumentsAndImportsAreStoredWhileOneFloods) {
  struct Case {
    const char* name;
    const char* flood;  // the route A floods
    bool behind_bs_address;
  };
  const Case cases[] = {
      {"A floods imports behind B's address", kImport, true},
      {"A floods documents from five addresses", kDocuments, false},
      {"A floods documents behind B's address", kDocuments, true},
  };
  const std::string b_address = "203.0.113.9";  // a load balancer's, say
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const bool imports = c.flood == std::string(kImport);
    BodyBudget& flooded = imports ? BodyBudget::Files() : BodyBudget::Documents();
    flooded.Configure({kBodyBudgetBytes, std::chrono::minutes(1), 8});
    const auto address_of_a = [&](int client) {
      return c.behind_bs_address ? b_address : "198.51.100." + std::to_string(70 + client);
    };
    auto acted_on = flooded.Take(kBodyBudgetBytes, BodyOwner(kA, address_of_a(0)));
    ASSERT_TRUE(acted_on);
    const std::string a_body = imports ? ProductFile("A" + std::to_string(round), 1000) : Receipt(kA, 1400);
    ASSERT_GT(a_body.size(), kSmallBodyLimit);
    std::atomic<bool> flooding{true};
    std::mutex mu;
    std::map<int, int> a_codes;
    std::vector<std::thread> a_clients;
    for (int i = 0; i < 5; ++i) {
      a_clients.emplace_back([&, i] {
        while (flooding) {
          const int code = Send(kA, address_of_a(i), c.flood, a_body);
          std::lock_guard lock(mu);
          ++a_codes[code];
          if (code != 0) std::this_thread::sleep_for(20ms);
        }
      });
    }
    Until([&] { return flooded.waiting() == 4; });  // A's fair part of the places

    // B: four documents at once, and four imports one after another.
    const std::string doc = Receipt(kB, 1400);  // about 90 KiB: 3.6 MiB of the budget
    ASSERT_GT(doc.size(), kSmallBodyLimit);
    std::vector<int> codes(8, -1);
    std::vector<std::thread> b_clients;
    for (int i = 0; i < 4; ++i)
      b_clients.emplace_back([&, i] { codes[i] = Send(kB, b_address, kDocuments, doc); });
    b_clients.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        const std::string file = ProductFile("B" + std::to_string(round) + std::to_string(i), 1000);
        codes[4 + i] = Send(kB, b_address, kImport, file);
      }
    });
    for (auto& t : b_clients) t.join();
    EXPECT_EQ(codes, std::vector<int>(codes.size(), 0));
    EXPECT_EQ(Count("biz_doc_header", kB), 4 * round);
    EXPECT_EQ(Count("md_product", kB), 1 + 4000 * round);
    EXPECT_EQ(flooded.waiting(), 4u) << "A's bodies still wait";

    acted_on.reset();
    flooding = false;
    for (auto& t : a_clients) t.join();
    // A's waiting bodies were served once its body was done; the others were told to come back.
    for (const auto& [code, n] : a_codes) EXPECT_TRUE(code == 0 || code == 10005) << code << " x" << n;
    EXPECT_GE(a_codes[0], 4);
    EXPECT_EQ(BodyBudget::Documents().in_use() + BodyBudget::Files().in_use(), 0u);
  }
}

// A large body finding the budget of documents held by other tenants: 503 with Retry-After, the route
// does nothing; a small body is served meanwhile, and the large one once the budget is free. A restore
// or import under way holds no document back.
TEST_F(BodyBudgetApiTest, ALargeBodyFindingTheBudgetTakenIsRefusedUntilItIsFree) {
  const std::string large = Receipt(kA, 2000);
  ASSERT_GT(large.size(), kSmallBodyLimit);
  const std::string address = "127.0.0.1";
  {
    auto restoring = BodyBudget::Files().Take(kBodyBudgetBytes, BodyOwner(kA, address));
    ASSERT_TRUE(restoring);
    EXPECT_EQ(Send(kA, address, kDocuments, large), 0);
  }
  ASSERT_EQ(Count("biz_doc_header", kA), 1);
  // Two other tenants hold the whole.
  auto taken = BodyBudget::Documents().Take(kBodyBudgetBytes, BodyOwner(7, address));
  auto also = BodyBudget::Documents().Take(kBodyBudgetBytes, BodyOwner(8, address));
  ASSERT_TRUE(taken && also);

  httplib::Client client("127.0.0.1", api_.port());
  auto refused =
      client.Post(kDocuments, {{"Authorization", "Bearer " + tokens_[kA]}}, large, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  EXPECT_EQ(Json::parse(refused->body, nullptr, false).value("code", -1), 10005) << refused->body;
  EXPECT_EQ(Count("biz_doc_header", kA), 1);

  EXPECT_EQ(Send(kA, address, kDocuments, Receipt(kA, 3)), 0);
  EXPECT_EQ(Count("biz_doc_header", kA), 2);

  taken.reset();
  EXPECT_EQ(Send(kA, address, kDocuments, large), 0);
  EXPECT_EQ(Count("biz_doc_header", kA), 3);
  also.reset();
  EXPECT_EQ(BodyBudget::Documents().in_use(), 0u);
}

}  // namespace
}  // namespace norla::http
