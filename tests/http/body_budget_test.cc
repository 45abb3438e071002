// The budget of request bodies being acted on at once: what each body takes, the order bodies get
// their turn in, the refusals, and a route's answer while the budget is taken.
#include "http/body_budget.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "http/body.h"
#include "http/handler/document_routes.h"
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
  Holder(BodyBudget& budget, size_t bytes, BodyBudget::Owner owner = {})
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
  auto all = budget.Take(100);
  ASSERT_TRUE(all);
  Holder a(budget, 10);
  Holder b(budget, 10);
  Until([&] { return budget.waiting() == 2; });
  EXPECT_FALSE(budget.Take(10)) << "a third waiting body is refused at once";
  all.reset();
  Until([&] { return a.taken() && b.taken(); });
  EXPECT_TRUE(a.got() && b.got());
  a.Release();
  b.Release();

  // Without a wait, a body that finds no room is refused at once.
  budget.Configure({100, 0ms, 2});
  auto held = budget.Take(95);
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.Take(10));
  EXPECT_TRUE(budget.Take(5));
}

// Bodies are told apart by tenant and by client address: whose owners hold less goes first, and no
// owner waits in more than its fair part of the places.
TEST(BodyBudgetTest, OwnersHoldingLessGoFirstAndWaitInTheirPartOfThePlaces) {
  const BodyBudget::Owner a{"1", "198.51.100.1"}, b{"2", "198.51.100.2"}, c{"3", "198.51.100.3"};
  BodyBudget budget({100, std::chrono::hours(1), 4});
  auto held = budget.Take(90, a);
  ASSERT_TRUE(held);
  Holder a_next(budget, 90, a);
  Until([&] { return budget.waiting() == 1; });
  // Another tenant's body fits beside the flooding one's and is taken at once, ahead of its waiting body.
  budget.Configure({100, 0ms, 4});
  auto b_first = budget.Take(10, b);
  EXPECT_TRUE(b_first);
  EXPECT_FALSE(budget.Take(10, b)) << "no room left";
  b_first.reset();
  budget.Configure({100, std::chrono::hours(1), 4});

  // A waits in two of the four places at most; the third is refused at once.
  Holder a_third(budget, 90, a);
  Until([&] { return budget.waiting() == 2; });
  EXPECT_FALSE(budget.Take(90, a));
  EXPECT_FALSE(budget.Take(90, BodyBudget::Owner{"9", a.address})) << "another tenant from A's address";
  // B takes the other two places; C, waiting in none, takes A's newest place, which is refused.
  Holder b1(budget, 20, b);
  Until([&] { return budget.waiting() == 3; });  // b1 in line before b2
  Holder b2(budget, 20, b);
  Until([&] { return budget.waiting() == 4; });
  Holder c1(budget, 20, c);
  Until([&] { return a_third.taken(); });
  EXPECT_FALSE(a_third.got());
  EXPECT_EQ(budget.waiting(), 4u);

  // When A's body is done, the owners served longest ago go first: B and C, then A (served before B
  // was), whose 90 waits for room; B's second body waits behind it.
  held.reset();
  Until([&] { return b1.taken() && c1.taken(); });
  EXPECT_TRUE(b1.got() && c1.got());
  EXPECT_FALSE(a_next.taken());
  EXPECT_FALSE(b2.taken());
  b1.Release();
  c1.Release();
  Until([&] { return a_next.taken(); });
  EXPECT_TRUE(a_next.got());
  EXPECT_FALSE(b2.taken());
  a_next.Release();
  Until([&] { return b2.taken(); });
  EXPECT_TRUE(b2.got());
}

// A document finds no hold-up in a restore or import under way; a document's body finds the budget of
// documents taken: 503 with Retry-After, the route does nothing; a small body is served meanwhile, and
// the large one once the budget is free.
class BodyBudgetApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = BodyBudget::Documents().Configure({kBodyBudgetBytes, 0ms, 8});
    services_ = handler::BuildDocumentServices(api_.repos());
    handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), services_);
    api_.Start();
    token_ = api_.SignIn(1, 100, {"PurchaseView", "PurchaseCreate"});
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                          "VALUES (501, 1, 'W1', '主仓')")
                    .ok());
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price) "
                          "VALUES (601, 1, 'C-1', '可乐', 3)")
                    .ok());
  }
  void TearDown() override { BodyBudget::Documents().Configure(saved_); }

  // A receipt of `lines` lines.
  static std::string Receipt(int lines) {
    Json doc{{"doc_type", "CR"}, {"warehouse_id", "501"}, {"lines", Json::array()}};
    for (int i = 0; i < lines; ++i)
      doc["lines"].push_back(Json{
          {"product_id", "601"}, {"qty", 1}, {"price", 2.5}, {"remark", "第 " + std::to_string(i) + " 行"}});
    return doc.dump();
  }

  httplib::Result Post(const std::string& body) {
    httplib::Client client("127.0.0.1", api_.port());
    client.set_read_timeout(std::chrono::minutes(5));
    return client.Post("/api/v1/documents", {{"Authorization", "Bearer " + token_}}, body,
                       "application/json");
  }

  int64_t Documents() { return api_.db().Get<int64_t>("SELECT COUNT(*) FROM biz_doc_header").value_or(-1); }

  BodyBudget::Settings saved_;
  testing::ApiServer api_;
  handler::DocumentServices services_;
  std::string token_;
};

// While one tenant keeps large documents in flight (one being acted on, more waiting), another
// tenant's documents are all stored.
TEST_F(BodyBudgetApiTest, AnotherTenantsDocumentsAreStoredWhileOneFloods) {
  BodyBudget::Documents().Configure({kBodyBudgetBytes, std::chrono::minutes(10), 8});
  const BodyBudget::Owner flooding{"7", "198.51.100.70"};
  // Documents of 3 MiB: each takes 120 MiB of the budget. (Declared first, the waiting ones go last.)
  std::vector<std::unique_ptr<Holder>> waiting;
  auto acted_on = BodyBudget::Documents().Take(120 * kMiB, flooding);
  ASSERT_TRUE(acted_on);
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<Holder>(BodyBudget::Documents(), 120 * kMiB, flooding));
  Until([&] { return BodyBudget::Documents().waiting() == 4; });  // its fair part of the places

  const std::string doc = Receipt(1400);  // about 90 KiB
  ASSERT_GT(doc.size(), kSmallBodyLimit);
  ASSERT_LT(doc.size(), 200 * kKiB);
  std::vector<int> codes(10, -1);
  std::vector<std::thread> posts;
  for (size_t i = 0; i < codes.size(); ++i) {
    posts.emplace_back([&, i] {
      auto r = Post(doc);
      if (r) codes[i] = Json::parse(r->body, nullptr, false).value("code", -1);
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(codes, std::vector<int>(codes.size(), 0));
  EXPECT_EQ(Documents(), static_cast<int64_t>(codes.size()));
  acted_on.reset();
  // Each waiting body lets its share go as soon as it has it: which of them takes its turn first is up
  // to the order their threads came in, so none is waited for before all are let go.
  for (auto& h : waiting) h->Allow();
  waiting.clear();
}

TEST_F(BodyBudgetApiTest, ALargeBodyFindingTheBudgetTakenIsRefusedUntilItIsFree) {
  const std::string large = Receipt(2000);
  ASSERT_GT(large.size(), kSmallBodyLimit);
  // A restore or import under way (another tenant's, say) holds no document back.
  {
    const auto saved_files = BodyBudget::Files().Configure({kBodyBudgetBytes, 0ms, 8});
    auto restoring = BodyBudget::Files().Take(kBodyBudgetBytes);
    ASSERT_TRUE(restoring);
    auto beside = Post(large);
    ASSERT_TRUE(beside);
    EXPECT_EQ(Json::parse(beside->body, nullptr, false).value("code", -1), 0) << beside->body.substr(0, 300);
    restoring.reset();
    BodyBudget::Files().Configure(saved_files);
  }
  ASSERT_EQ(Documents(), 1);
  auto taken = BodyBudget::Documents().Take(kBodyBudgetBytes);
  ASSERT_TRUE(taken);

  auto refused = Post(large);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  const Json answer = Json::parse(refused->body, nullptr, false);
  EXPECT_EQ(answer.value("code", -1), 10005) << refused->body;
  EXPECT_EQ(Documents(), 1);

  auto small = Post(Receipt(3));
  ASSERT_TRUE(small);
  EXPECT_EQ(Json::parse(small->body, nullptr, false).value("code", -1), 0) << small->body;
  EXPECT_EQ(Documents(), 2);

  taken.reset();
  auto served = Post(large);
  ASSERT_TRUE(served);
  EXPECT_EQ(Json::parse(served->body, nullptr, false).value("code", -1), 0) << served->body.substr(0, 300);
  EXPECT_EQ(Documents(), 3);
  EXPECT_EQ(BodyBudget::Documents().in_use(), 0u);
}

}  // namespace
}  // namespace norla::http
