/*
 * Exercises the stores for partners, their contacts, addresses and categories, and for warehouses
 * and payment methods, on a temporary database. Rows are created through the stores and read back
 * as lists of ids, so one comparison covers both filtering and order. The default flags need care:
 * clearing the old default and writing the new one are separate calls, which the tests join with
 * db::InTx so that a failure undoes both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "repo/partner_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::Partner;

// Each test gets its own fixture object, so ids can repeat from one test to the next.
class PartnerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // The assertion is fatal only to this helper: if a create fails, the helper returns and the
  // calling test carries on with the failure recorded.
  void AddPartner(int64_t id, std::string name, std::string type = "customer", int64_t sort = 0,
                  int8_t active = 1, int64_t tenant = 10) {
    Partner p;
    p.id = id;
    p.tenant_id = tenant;
    p.partner_name = std::move(name);
    p.partner_type = std::move(type);
    p.sort_order = sort;
    p.is_active = active;
    ASSERT_TRUE(r_.partner->Create(p).ok());
  }

  // Keeps the order of the rows, because the comparisons check the sequence as well as the
  // membership.
  static std::vector<int64_t> Ids(const std::vector<Partner>& v) {
    std::vector<int64_t> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  }

  testing::TempDb tdb_;
  Repos r_;
};

TEST_F(PartnerStoreTest, ListAndSearchShowLiveActivePartnersInTheirOwnOrder) {
  AddPartner(1, "Alpha Foods", "supplier");
  AddPartner(2, "Beta Mart", "customer");
  AddPartner(3, "Gamma Trade", "supplier,customer");
  AddPartner(4, "Delta", "supplier", 0, /*active=*/0);
  AddPartner(5, "Epsilon", "supplier");
  AddPartner(6, "Zeta", "supplier", /*sort=*/-1);
  AddPartner(7, "Other tenant", "supplier", 0, 1, 11);
  ASSERT_TRUE(r_.partner->SoftDelete(10, 5).ok());

  core::PageQuery q;
  // Partner 6 leads because its sort_order of -1 is below the others' 0. Partner 4 is inactive, 5
  // is deleted and 7 belongs to tenant 11, so none of them is listed or counted.
  auto list = r_.partner->List(10, q);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Ids(list->items), (std::vector<int64_t>{6, 3, 2, 1}));  // newest first within a sort_order
  EXPECT_EQ(list->total, 4);

  struct Case {
    const char* keyword;
    const char* type;
    int64_t limit;
    std::vector<int64_t> want;
  };
  // An empty keyword or type means no filter. "mart" finds "Beta Mart" whatever the case. For "a"
  // among suppliers, partners 6, 1 and 3 all match, and the limit of 2 is applied after ordering,
  // which keeps 6 and 1.
  const Case cases[] = {
      {"", "", 0, {6, 1, 2, 3}},       // oldest first within a sort_order
      {"", "supplier", 0, {6, 1, 3}},  // any type containing it
      {"", "customer", 0, {2, 3}},    {"mart", "", 0, {2}}, {"a", "supplier", 2, {6, 1}},
  };
  for (const auto& c : cases) {
    auto got = r_.partner->Search(10, c.keyword, c.type, c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Ids(*got), c.want) << c.keyword << "/" << c.type;
  }

  // An inactive live partner is still found by id; a deleted one is not.
  EXPECT_TRUE(r_.partner->GetByID(10, 4).ok());
  EXPECT_TRUE(r_.partner->GetByID(10, 5).error().IsNoRows());
  EXPECT_TRUE(r_.partner->GetByID(11, 1).error().IsNoRows());
}

TEST_F(PartnerStoreTest, SearchLimitAndListPaging) {
  for (int64_t id = 1; id <= 25; ++id) AddPartner(id, "P" + std::to_string(id));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit of 0 or below falls back to 20 rows. A limit of 500 returns all 25 partners, so more
  // than the fallback can be asked for.
  for (const auto& c : {Case{0, 20}, Case{-5, 20}, Case{3, 3}, Case{500, 25}}) {
    EXPECT_EQ(r_.partner->Search(10, "", "", c.limit)->size(), c.want) << c.limit;
  }
  core::PageQuery q;
  // Page 3 of size 10 skips the 20 newest of 25 partners and leaves the five oldest, still newest
  // first.
  q.page = 3;
  q.page_size = 10;
  auto page = r_.partner->List(10, q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 25);
  EXPECT_EQ(Ids(page->items), (std::vector<int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(PartnerStoreTest, UpdateAndSoftDelete) {
  AddPartner(1, "Alpha");
  Partner p = *r_.partner->GetByID(10, 1);
  p.partner_name = "Alpha Ltd";
  p.default_phone = "123";
  p.sync_version = 9;
  ASSERT_TRUE(r_.partner->Update(p).ok());
  auto got = r_.partner->GetByID(10, 1);
  EXPECT_EQ(got->partner_name, "Alpha Ltd");
  EXPECT_EQ(got->default_phone.str(), "123");
  EXPECT_EQ(got->sync_version, 0);

  ASSERT_TRUE(r_.partner->SoftDelete(10, 1).ok());
  // The stamp is moved to an old date by hand, so the second delete gives a visibly later one
  // without any waiting. It is read with plain SQL because GetByID hides deleted partners. The
  // stamps compare correctly as text because their fields have fixed widths and run from year to
  // second.
  ASSERT_TRUE(tdb_->Exec("UPDATE md_partner SET deleted_at='2000-01-01 00:00:00' WHERE id=1").ok());
  ASSERT_TRUE(r_.partner->SoftDelete(10, 1).ok());  // deleting again moves the stamp
  auto stamp = tdb_->Get<std::string>("SELECT deleted_at FROM md_partner WHERE id=1");
  EXPECT_GT(*stamp, "2000-01-01 00:00:00");
  // Deleting an id that does not exist is not an error.
  EXPECT_TRUE(r_.partner->SoftDelete(10, 99).ok());
}

TEST_F(PartnerStoreTest, WarehouseDefaultsAreClearedPerTenantAndInOneTransaction) {
  auto wh = [](int64_t id, int64_t tenant, const char* code, int8_t is_default) {
    model::Warehouse w;
    w.id = id;
    w.tenant_id = tenant;
    w.warehouse_code = code;
    w.warehouse_name = code;
    w.is_default = is_default;
    return w;
  };
  ASSERT_TRUE(r_.warehouse->Create(wh(100, 10, "A", 1)).ok());
  // The store accepts a second default in the same tenant. Keeping just one is the caller's duty,
  // by clearing before it writes.
  ASSERT_TRUE(r_.warehouse->Create(wh(101, 10, "B", 1)).ok());
  ASSERT_TRUE(r_.warehouse->Create(wh(102, 11, "A", 1)).ok());  // same code, other tenant
  // The clash on the code is reported as a conflict, which callers can tell from other errors.
  EXPECT_TRUE(r_.warehouse->Create(wh(103, 10, "A", 0)).error().IsConflict());

  // Clears every default of tenant 10, both A and B, and leaves the defaults of tenants 11 and 1
  // as they were.
  ASSERT_TRUE(r_.warehouse->ClearDefault(10).ok());
  auto tenant10 = r_.warehouse->ListAll(10);
  ASSERT_EQ(tenant10->size(), 2u);
  for (const auto& w : tenant10.value()) EXPECT_EQ(w.is_default, 0) << w.id;
  EXPECT_EQ(r_.warehouse->GetByID(11, 102)->is_default, 1);
  EXPECT_EQ(r_.warehouse->GetByID(1, 1)->is_default, 1);  // tenant 1's seeded default

  // Clearing the old default and writing the new one happen together or not at all.
  auto failed = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    // NORLA_TRY leaves the lambda early when clearing fails. Here clearing succeeds and the create
    // fails; returning that error makes InTx roll back, so warehouse 102 is still the default
    // afterwards.
    NORLA_TRY(r_.warehouse->ClearDefault(tx, 11));
    return r_.warehouse->Create(tx, wh(104, 11, "A", 1));  // duplicate code
  });
  EXPECT_TRUE(failed.error().IsConflict());
  EXPECT_EQ(r_.warehouse->GetByID(11, 102)->is_default, 1);

  auto ok = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    NORLA_TRY(r_.warehouse->ClearDefault(tx, 11));
    // The same id 104 can be used again because the failed attempt stored nothing.
    return r_.warehouse->Create(tx, wh(104, 11, "C", 1));
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(r_.warehouse->GetByID(11, 102)->is_default, 0);
  EXPECT_EQ(r_.warehouse->GetByID(11, 104)->is_default, 1);

  // The code is fixed once the warehouse exists: Update stores the new name and ignores "CHANGED".
  model::Warehouse w = wh(100, 10, "CHANGED", 1);
  w.warehouse_name = "Main";
  ASSERT_TRUE(r_.warehouse->Update(w).ok());
  auto got = r_.warehouse->GetByID(10, 100);
  EXPECT_EQ(got->warehouse_code, "A");
  EXPECT_EQ(got->warehouse_name, "Main");
  ASSERT_TRUE(r_.warehouse->Delete(10, 100).ok());
  EXPECT_TRUE(r_.warehouse->GetByID(10, 100).error().IsNoRows());
}

TEST_F(PartnerStoreTest, ContactsAndAddressesListTheDefaultFirst) {
  // The rows go in as 3, 1, 2, so the expected order cannot come from insertion. Contact 2 and
  // address 3 are the defaults and lead their lists; the rest follow by ascending id.
  for (int64_t id : {3, 1, 2}) {
    model::PartnerContact c{
        .id = id, .tenant_id = 10, .partner_id = 7, .contact_name = "C" + std::to_string(id)};
    c.is_default = id == 2 ? 1 : 0;
    ASSERT_TRUE(r_.partner_contact->Create(c).ok());
    model::PartnerAddress a{.id = id, .tenant_id = 10, .partner_id = 7, .address = "A" + std::to_string(id)};
    a.is_default = id == 3 ? 1 : 0;
    ASSERT_TRUE(r_.partner_address->Create(a).ok());
  }
  // A default contact of partner 8, there to show that clearing partner 7's defaults reaches no
  // other partner.
  model::PartnerContact other{
      .id = 9, .tenant_id = 10, .partner_id = 8, .contact_name = "X", .is_default = 1};
  ASSERT_TRUE(r_.partner_contact->Create(other).ok());

  auto ids = [](const auto& list) {
    std::vector<int64_t> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(*r_.partner_contact->ListByPartnerID(10, 7)), (std::vector<int64_t>{2, 1, 3}));
  EXPECT_EQ(ids(*r_.partner_address->ListByPartnerID(10, 7)), (std::vector<int64_t>{3, 1, 2}));

  // A new default contact: clear and update in one transaction.
  const model::PartnerContact third = *r_.partner_contact->GetByID(10, 3);
  auto st = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    NORLA_TRY(r_.partner_contact->ClearDefault(tx, 10, 7));
    model::PartnerContact c = third;
    c.is_default = 1;
    c.partner_id = 8;  // an update never moves a contact to another partner
    return r_.partner_contact->Update(tx, c);
  });
  ASSERT_TRUE(st.ok());
  // Contact 3 now leads, and it is still listed under partner 7 although the update carried
  // partner 8.
  EXPECT_EQ(ids(*r_.partner_contact->ListByPartnerID(10, 7)), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(r_.partner_contact->GetByID(10, 9)->is_default, 1);  // other partner untouched

  ASSERT_TRUE(r_.partner_address->ClearDefault(10, 7).ok());
  // With no default left, the order is by id alone.
  EXPECT_EQ(ids(*r_.partner_address->ListByPartnerID(10, 7)), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(r_.partner_address->Delete(10, 1).ok());
  ASSERT_TRUE(r_.partner_contact->Delete(11, 1).ok());  // another tenant: nothing
  EXPECT_EQ(r_.partner_address->ListByPartnerID(10, 7)->size(), 2u);
  EXPECT_EQ(r_.partner_contact->ListByPartnerID(10, 7)->size(), 3u);
}

TEST_F(PartnerStoreTest, CategoriesAndPaymentMethods) {
  model::PartnerCategory c{.id = 1, .tenant_id = 10, .category_name = "VIP"};
  ASSERT_TRUE(r_.partner_category->Create(c).ok());
  c.category_name = "Gold";
  ASSERT_TRUE(r_.partner_category->Update(c).ok());
  EXPECT_EQ(r_.partner_category->GetByID(10, 1)->category_name, "Gold");
  ASSERT_TRUE(r_.partner_category->Delete(10, 1).ok());
  EXPECT_TRUE(r_.partner_category->ListAll(10)->empty());

  auto seeded = r_.payment_method->ListAll(1);
  ASSERT_EQ(seeded->size(), 6u);
  EXPECT_EQ((*seeded)[0].method_code, "cash");
  // The row is copied from the seeded "cash" method. Update changes its name and active flag but
  // not its code.
  model::PaymentMethod m = (*seeded)[0];
  m.method_code = "changed";
  m.method_name = "Cash";
  m.is_active = 0;
  ASSERT_TRUE(r_.payment_method->Update(m).ok());
  auto got = r_.payment_method->GetByID(1, m.id);
  EXPECT_EQ(got->method_code, "cash");
  EXPECT_EQ(got->method_name, "Cash");
  EXPECT_EQ(got->is_active, 0);
  EXPECT_EQ(r_.payment_method->ListAll(1)->size(), 6u);  // inactive ones are listed too
}

}  // namespace
}  // namespace norla::repo
