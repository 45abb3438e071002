/*
 * Checks how settings are written, versioned and read per tenant through the sys_config
 * repository. Each test fills its own temporary database through Upsert and reads back with Get or
 * ListByPrefix, so most checks cover a write and a read together. A setting is identified by
 * tenant and key: its first write creates the row, and later ones change that row and raise its
 * sync_version. The same rule has to hold when several threads write a new key at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "repo/config_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::SysConfig;

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // The type defaults to "string", so only the test that follows type changes needs to pass one.
  static SysConfig Setting(int64_t id, int64_t tenant, std::string key, std::string value,
                           std::string type = "string") {
    SysConfig c;
    c.id = id;
    c.tenant_id = tenant;
    c.config_key = std::move(key);
    c.config_value = std::move(value);
    c.config_type = std::move(type);
    c.description = "d";
    return c;
  }

  testing::TempDb tdb_;
  Repos r_;
};

// The steps build on one another, since all write the same key: each expected version is the
// previous one plus one, and the id stays 1 whatever id the caller passes.
TEST_F(ConfigStoreTest, UpsertInsertsAtVersionOneAndRaisesItOnEveryWrite) {
  struct Step {
    int64_t id;
    const char *value, *type;
    int64_t want_version;
  };
  const Step steps[] = {
      {1, "false", "bool", 1},
      {2, "true", "bool", 2},  // the stored id stays
      {3, "true", "bool", 3},  // the same value still counts
      {4, "{}", "json", 4},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(
        r_.sys_config->Upsert(Setting(s.id, 10, "sales.disallow_negative_stock", s.value, s.type)).ok());
    auto got = r_.sys_config->Get(10, "sales.disallow_negative_stock");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->id, 1);
    EXPECT_EQ(got->config_value, s.value);
    EXPECT_EQ(got->config_type, s.type);
    EXPECT_EQ(got->sync_version, s.want_version);
    EXPECT_EQ(got->updated_at.size(), 19u);
  }
  // Stamps have whole seconds, so two quick writes could carry the same one. Moving the stored
  // stamp far back makes the next write visibly later, and the fixed-width format lets a text
  // comparison order the times.
  ASSERT_TRUE(tdb_->Exec("UPDATE sys_config SET updated_at='2000-01-01 00:00:00'").ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(5, 10, "sales.disallow_negative_stock", "x")).ok());
  EXPECT_GT(r_.sys_config->Get(10, "sales.disallow_negative_stock")->updated_at, "2000-01-01 00:00:00");
}

// The risky moment is the first write, when several threads may all find no row and try to insert
// it. None of them may report an error for losing that race.
TEST_F(ConfigStoreTest, ConcurrentFirstWritesOfOneKeyAllSucceed) {
  constexpr int kThreads = 8;
  std::atomic<int> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. Each thread
    // waits on go, so that the writes start close together and not one by one as threads are
    // created.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (!r_.sys_config->Upsert(Setting(100 + t, 10, "pos.receipt.template", std::to_string(t))).ok())
        ++errors;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  // One insert at version 1 and seven raises give 8. A lost update would leave a lower number.
  EXPECT_EQ(r_.sys_config->Get(10, "pos.receipt.template")->sync_version, kThreads);
}

TEST_F(ConfigStoreTest, ReadsAreTheTenantsOwn) {
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(1, 0, "app.global", "g")).ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(2, 10, "pos.b", "b")).ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(3, 10, "pos.a", "a")).ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(4, 10, "posx", "x")).ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(5, 10, "sales.c", "c")).ok());
  ASSERT_TRUE(r_.sys_config->Upsert(Setting(6, 11, "pos.a", "other")).ok());

  EXPECT_TRUE(r_.sys_config->Get(10, "app.global").error().IsNoRows());  // no fallback to tenant 0
  EXPECT_EQ(r_.sys_config->Get(0, "app.global")->config_value, "g");
  EXPECT_TRUE(r_.sys_config->Get(10, "missing").error().IsNoRows());

  // Collects the keys in the order the repository returns them, so the comparisons below check
  // sorting as well as matching.
  auto keys = [&](const char* prefix) {
    std::vector<std::string> out;
    auto list = r_.sys_config->ListByPrefix(10, prefix);
    EXPECT_TRUE(list.ok());
    for (const auto& c : list.value()) out.push_back(c.config_key);
    return out;
  };
  EXPECT_EQ(keys("pos."), (std::vector<std::string>{"pos.a", "pos.b"}));
  // An empty prefix matches all keys of tenant 10, but neither tenant 0's app.global nor tenant
  // 11's pos.a.
  EXPECT_EQ(keys(""), (std::vector<std::string>{"pos.a", "pos.b", "posx", "sales.c"}));
  EXPECT_EQ(keys("pos_"), (std::vector<std::string>{"pos.a", "pos.b", "posx"}));  // _ is a wildcard
  EXPECT_TRUE(keys("none").empty());

  ASSERT_TRUE(r_.sys_config->Delete(10, "pos.a").ok());
  ASSERT_TRUE(r_.sys_config->Delete(10, "pos.a").ok());  // nothing left: no error
  EXPECT_TRUE(r_.sys_config->Get(10, "pos.a").error().IsNoRows());
  // Tenant 11 holds the same key, which must survive both deletes made for tenant 10.
  EXPECT_EQ(r_.sys_config->Get(11, "pos.a")->config_value, "other");
}

}  // namespace
}  // namespace norla::repo
