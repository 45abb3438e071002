// Chain stores on the engine of the run: local stamps, the headquarters rules of the store, and the
// price-rule replacement that must come out the same on both engines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/store_repo.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::Store;
using model::StorePriceRule;
using model::StoreUser;

// GoogleTest builds a new fixture object for each test, so every test opens its own TempDb and can
// reuse ids such as 1 and 2 without clashing.
class ChainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // The name is built from s.store_code because the parameter has already been moved from and no
  // longer holds a dependable value.
  static Store Shop(int64_t id, std::string code, int8_t hq = 0, int8_t status = 1, int64_t tenant = 10) {
    Store s;
    s.id = id;
    s.tenant_id = tenant;
    s.store_code = std::move(code);
    s.store_name = "shop " + s.store_code;
    s.is_hq = hq;
    s.status = status;
    return s;
  }

  // Declared before r_ because members are destroyed in reverse order: the repositories go first,
  // then the database they were built over.
  testing::TempDb tdb_;
  Repos r_;
};

TEST_F(ChainStoreTest, StoresListHeadquartersFirstAndKeepItOnDelete) {
  ASSERT_TRUE(r_.store->Create(Shop(1, "B2", 0, 0)).ok());
  ASSERT_TRUE(r_.store->Create(Shop(2, "A1")).ok());
  ASSERT_TRUE(r_.store->Create(Shop(3, "Z9", 1)).ok());
  ASSERT_TRUE(r_.store->Create(Shop(4, "A1", 0, 1, 11)).ok());  // same code, other tenant
  // The id is new, but tenant 10 already holds A1 through id 2, so uniqueness rests on tenant plus
  // code.
  EXPECT_FALSE(r_.store->Create(Shop(5, "A1")).ok());

  core::PageQuery q;
  auto page = r_.store->List(10, q);
  ASSERT_TRUE(page.ok());
  // List counts the disabled B2 as well, giving 3, while ListAll below returns only the two
  // enabled stores.
  EXPECT_EQ(page->total, 3);
  std::vector<std::string> codes;
  for (const auto& s : page->items) codes.push_back(s.store_code);
  // Z9 would come last by code, yet leads through is_hq. The rest follow by code, not in the order
  // they were inserted.
  EXPECT_EQ(codes, (std::vector<std::string>{"Z9", "A1", "B2"}));
  auto all = r_.store->ListAll(10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);  // the disabled one left out
  EXPECT_EQ((*all)[0].store_code, "Z9");

  // Deleting the headquarters reports ok although the row stays, so a caller cannot take ok as
  // proof of removal.
  ASSERT_TRUE(r_.store->Delete(10, 3).ok());
  EXPECT_TRUE(r_.store->GetByID(10, 3).ok());
  ASSERT_TRUE(r_.store->Delete(10, 2).ok());
  EXPECT_TRUE(r_.store->GetByID(10, 2).error().IsNoRows());
  EXPECT_EQ(r_.store->GetHQ(10)->id, 3);
  // Tenant 11 does own a store, id 4, but its is_hq is 0.
  EXPECT_TRUE(r_.store->GetHQ(11).error().IsNoRows());
}

TEST_F(ChainStoreTest, StampsAreLocalTimeAndUpdateLeavesCodeAlone) {
  ASSERT_TRUE(r_.store->Create(Shop(1, "A1")).ok());
  auto s = r_.store->GetByID(10, 1);
  ASSERT_TRUE(s.ok());
  core::TimePoint stamp;
  // Nineteen characters hold "YYYY-MM-DD HH:MM:SS". Cutting there drops whatever an engine may
  // append after the seconds.
  ASSERT_TRUE(core::ParseLocal(s->created_at.substr(0, 19), stamp)) << s->created_at;
  // The stamp is read as local time and compared with the clock, so one written in UTC would be
  // off by the zone's offset. Where local time is UTC the two cannot be told apart.
  auto drift =
      std::chrono::abs(std::chrono::duration_cast<std::chrono::minutes>(stamp - core::SystemClock().Now()));
  EXPECT_LE(drift.count(), 5) << s->created_at;

  Store changed = *s;
  changed.store_code = "XX";
  changed.store_name = "renamed";
  changed.address = core::NullString("road");
  changed.status = 0;
  ASSERT_TRUE(r_.store->Update(changed).ok());
  auto after = r_.store->GetByID(10, 1);
  EXPECT_EQ(after->store_code, "A1");
  EXPECT_EQ(after->store_name, "renamed");
  EXPECT_EQ(after->address, core::NullString("road"));
  EXPECT_EQ(after->status, 0);
}

TEST_F(ChainStoreTest, AssignmentsAreUniqueAndRemovalIsQuiet) {
  ASSERT_TRUE(r_.store_user->Assign(StoreUser{1, 10, 100, 7}).ok());
  // A fresh id does not help: store 100 and user 7 are already paired in this tenant.
  EXPECT_FALSE(r_.store_user->Assign(StoreUser{2, 10, 100, 7}).ok());
  ASSERT_TRUE(r_.store_user->Assign(StoreUser{3, 10, 101, 7}).ok());
  EXPECT_EQ(r_.store_user->ListByStore(10, 100)->size(), 1u);
  EXPECT_EQ(r_.store_user->ListByUser(10, 7)->size(), 2u);
  // User 7 belongs to stores 100 and 101 here, and the check leaves open which of them is
  // returned.
  EXPECT_EQ(r_.store_user->GetUserStore(10, 7)->user_id, 7);
  EXPECT_TRUE(r_.store_user->Remove(10, 100, 99).ok());
  ASSERT_TRUE(r_.store_user->Remove(10, 100, 7).ok());
  EXPECT_TRUE(r_.store_user->ListByStore(10, 100)->empty());
}

TEST_F(ChainStoreTest, PriceRuleUpsertReplacesTheRuleWithTheNewOne) {
  StorePriceRule r{1, 10, 100, 500, 9.9, 8, "", ""};
  ASSERT_TRUE(r_.store_price_rule->Upsert(r).ok());
  // The replacement carries its own id, and the stored rule must take it over. The zero min_price
  // must overwrite the earlier 8 and not be read as "leave unchanged".
  r.id = 2;
  r.price = 12.5;
  r.min_price = 0;
  ASSERT_TRUE(r_.store_price_rule->Upsert(r).ok());
  ASSERT_TRUE(r_.store_price_rule->Upsert(StorePriceRule{3, 10, 100, 400, 1, 0, "", ""}).ok());
  auto got = r_.store_price_rule->GetByStoreProduct(10, 100, 500);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, 2);
  EXPECT_DOUBLE_EQ(got->price, 12.5);
  EXPECT_DOUBLE_EQ(got->min_price, 0);
  EXPECT_FALSE(got->created_at.empty());

  core::PageQuery q;
  auto page = r_.store_price_rule->ListByStore(10, 100, q);
  ASSERT_TRUE(page.ok());
  // Three upserts leave two rows, so replacing the rule for product 500 kept no second copy.
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].product_id, 400);
  EXPECT_EQ(page->items[1].product_id, 500);

  ASSERT_TRUE(r_.store_price_rule->Delete(10, 100, 500).ok());
  // The rule is already gone, and deleting it again is still ok.
  EXPECT_TRUE(r_.store_price_rule->Delete(10, 100, 500).ok());
  EXPECT_TRUE(r_.store_price_rule->GetByStoreProduct(10, 100, 500).error().IsNoRows());
  core::PageQuery q2;
  EXPECT_EQ(r_.store_price_rule->ListByStore(10, 999, q2)->total, 0);
}

}  // namespace
}  // namespace norla::repo
