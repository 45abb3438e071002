/*
 * Runs the member, level and member journal stores against a temporary database and checks what
 * each write leaves behind by reading it back. Every test goes through the repository bundle that
 * the fixture builds over that database. The cases pin down tenant isolation, the columns an
 * update leaves alone, and writes that match no row yet report success. One test repeats the
 * writes inside a transaction that is dropped, to show that they vanish together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.h"
#include "repo/member_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::MbrLevel;
using model::MbrMember;
using model::MbrPointsLog;

// GoogleTest builds a new fixture object for each test, so the tests can all start from id 1. The
// database is declared before the repositories, which are built over a pointer to it and are
// therefore destroyed first.
class MemberStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // Without a card argument card_no stays unset, which is different from an empty text: several
  // members of one tenant may have no card, while two equal card numbers clash.
  MbrMember Member(int64_t id, std::string mobile, std::string name = "m", int64_t tenant = 10,
                   const char* card = nullptr) {
    MbrMember m;
    m.id = id;
    m.tenant_id = tenant;
    m.member_name = std::move(name);
    m.mobile = std::move(mobile);
    if (card) m.card_no = core::NullString(card);
    return m;
  }

  testing::TempDb tdb_;
  Repos r_;
};

TEST_F(MemberStoreTest, CreateReadsBackAndKeepsUniquenessPerTenant) {
  MbrMember m = Member(1, "13800000001", "Alice", 10, "C1");
  m.points_balance = 5;
  m.stored_balance = 12.5;
  m.level_id = core::NullInt64(2);
  ASSERT_TRUE(r_.mbr_member->Create(m).ok());

  auto got = r_.mbr_member->GetByID(10, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->member_name, "Alice");
  EXPECT_EQ(got->points_balance, 5);
  EXPECT_DOUBLE_EQ(got->stored_balance, 12.5);
  EXPECT_EQ(got->level_id.value, 2);
  // The test never assigns source, so this value comes from a default.
  EXPECT_EQ(got->source, "manual");
  EXPECT_FALSE(got->last_consume_at.valid);
  // 19 characters is the length of a stamp such as 2000-01-01 00:00:00.
  EXPECT_EQ(got->created_at.size(), 19u);
  EXPECT_EQ(r_.mbr_member->GetByMobile(10, "13800000001")->id, 1);
  EXPECT_EQ(r_.mbr_member->GetByCardNo(10, "C1")->id, 1);

  struct Case {
    const char* name;
    MbrMember m;
    bool ok;
  };
  // The rows run in order against a table that already holds member 1. Mobile and card number are
  // each unique within a tenant, so the same mobile is accepted under tenant 11.
  const Case cases[] = {
      {"same mobile, same tenant", Member(2, "13800000001"), false},
      {"same card, same tenant", Member(3, "13800000003", "x", 10, "C1"), false},
      {"same mobile, other tenant", Member(4, "13800000001", "x", 11), true},
      {"no card", Member(5, "13800000005"), true},
      {"no card again", Member(6, "13800000006"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(r_.mbr_member->Create(c.m).ok(), c.ok) << c.name;

  struct Miss {
    const char* name;
    core::Result<MbrMember> got;
  };
  // The lookups run while the array is filled, and the loop only inspects their results. The
  // unknown mobile is member 1's number without its last digit, so a prefix must not match.
  Miss misses[] = {
      {"id of another tenant", r_.mbr_member->GetByID(11, 1)},
      {"unknown id", r_.mbr_member->GetByID(10, 99)},
      {"unknown mobile", r_.mbr_member->GetByMobile(10, "1380000000")},
      {"card of another tenant", r_.mbr_member->GetByCardNo(11, "C1")},
  };
  for (const auto& m : misses) {
    ASSERT_FALSE(m.got.ok()) << m.name;
    EXPECT_TRUE(m.got.error().IsNoRows()) << m.name;
  }
}

TEST_F(MemberStoreTest, ListFiltersAndClampsThePage) {
  ASSERT_TRUE(r_.mbr_member->Create(Member(1, "13811112222", "Zhang", 10, "K9")).ok());
  MbrMember gold = Member(2, "13900000000", "Wang_Li");
  gold.level_id = core::NullInt64(3);
  ASSERT_TRUE(r_.mbr_member->Create(gold).ok());
  ASSERT_TRUE(r_.mbr_member->Create(Member(3, "15000001380", "li")).ok());
  ASSERT_TRUE(r_.mbr_member->Create(Member(4, "13800000000", "Other", 11)).ok());

  struct Case {
    const char* keyword;
    int64_t level;
    std::vector<int64_t> want;  // newest first: equal stamps fall back to the id
  };
  // "138" matches the start of member 1's mobile and the end of member 3's, while member 4 has it
  // too but belongs to tenant 11. "LI" and "k9" match names and cards whatever their case. A level
  // of 0 or below means no level filter; 3 keeps only member 2, whose mobile lacks "138", so both
  // filters together give nothing.
  const Case cases[] = {
      {"", 0, {3, 2, 1}}, {"", -1, {3, 2, 1}}, {"138", 0, {3, 1}}, {"%", 0, {3, 2, 1}}, {"LI", 0, {3, 2}},
      {"k9", 0, {1}},     {"", 3, {2}},        {"138", 3, {}},     {"_", 0, {3, 2, 1}}, {"nobody", 0, {}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    auto page = r_.mbr_member->List(10, q, c.level);
    ASSERT_TRUE(page.ok()) << c.keyword;
    std::vector<int64_t> ids;
    for (const auto& m : page->items) ids.push_back(m.id);
    EXPECT_EQ(ids, c.want) << c.keyword << " level " << c.level;
    // The total counts the rows left after filtering, not the tenant's whole membership.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size())) << c.keyword;
  }

  core::PageQuery q;
  // List writes the corrected paging back into the caller's query: page 0 becomes 1 and a size of
  // 500 becomes 100.
  q.page = 0;
  q.page_size = 500;
  auto page = r_.mbr_member->List(10, q, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(q.page, 1);
  EXPECT_EQ(q.page_size, 100);
  // Page 2 of size 2 skips members 3 and 2 and leaves member 1, while the total still covers all
  // three.
  q.page = 2;
  q.page_size = 2;
  page = r_.mbr_member->List(10, q, 0);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, 1);
  EXPECT_EQ(page->total, 3);
}

// Balances and sync_version are outside what Update writes. The test puts different values in the
// record, so a column wrongly added to the statement would show up in the read below.
TEST_F(MemberStoreTest, UpdateLeavesBalancesAlone) {
  MbrMember m = Member(1, "13800000001", "Alice");
  m.stored_balance = 100;
  m.points_balance = 10;
  ASSERT_TRUE(r_.mbr_member->Create(m).ok());
  m.member_name = "Alicia";
  m.is_active = 0;
  m.stored_balance = 999;
  m.points_balance = 999;
  m.sync_version = 7;
  ASSERT_TRUE(r_.mbr_member->Update(m).ok());
  auto got = r_.mbr_member->GetByID(10, 1);
  EXPECT_EQ(got->member_name, "Alicia");
  EXPECT_EQ(got->is_active, 0);
  EXPECT_DOUBLE_EQ(got->stored_balance, 100);
  EXPECT_EQ(got->points_balance, 10);
  EXPECT_EQ(got->sync_version, 0);

  m.tenant_id = 11;  // another tenant's record addresses nothing
  m.member_name = "Mallory";
  // An update that matches no row still returns ok, so a caller cannot use the status to learn
  // whether the member exists.
  ASSERT_TRUE(r_.mbr_member->Update(m).ok());
  EXPECT_EQ(r_.mbr_member->GetByID(10, 1)->member_name, "Alicia");
}

TEST_F(MemberStoreTest, BalanceChanges) {
  MbrMember m = Member(1, "13800000001");
  m.points_balance = 20;
  m.stored_balance = 50;
  ASSERT_TRUE(r_.mbr_member->Create(m).ok());

  // The arguments are amounts to add, not new values: 20 points and -50 give -30, and the spending
  // total and count grow from zero to 30.5 and 1. The call also stamps last_consume_at, which was
  // unset before.
  ASSERT_TRUE(r_.mbr_member->UpdateBalance(10, 1, -50, 0, 30.5, 1).ok());
  auto got = r_.mbr_member->GetByID(10, 1);
  EXPECT_EQ(got->points_balance, -30);  // no lower bound
  EXPECT_DOUBLE_EQ(got->total_amount, 30.5);
  EXPECT_EQ(got->total_count, 1);
  EXPECT_TRUE(got->last_consume_at.valid);
  EXPECT_EQ(got->last_consume_at.value.size(), 19u);

  ASSERT_TRUE(r_.mbr_member->UpdateBalance(11, 1, 100, 100, 100, 100).ok());  // other tenant: nothing
  ASSERT_TRUE(r_.mbr_member->UpdateBalance(10, 99, 1, 1, 1, 1).ok());         // no row: no error
  EXPECT_EQ(r_.mbr_member->GetByID(10, 1)->points_balance, -30);

  struct Case {
    const char* name;
    int64_t tenant;
    double amount;
    bool hit;
    double left;
  };
  // The rows share one balance and depend on their order: 50 stays 50, then 20 leaves 30, then 30
  // leaves exactly 0, after which even 0.01 is refused. The last row asks for 0, which the balance
  // would cover, so its miss comes from the tenant alone.
  const Case cases[] = {
      {"negative amount credits nothing", 10, -5, false, 50},
      {"enough", 10, 20, true, 30},
      {"exactly all", 10, 30, true, 0},
      {"not enough", 10, 0.01, false, 0},
      {"other tenant", 11, 0, false, 0},
  };
  for (const auto& c : cases) {
    // The status tells whether the statement ran, and the value inside tells whether the money was
    // taken. A caller must check both, since a short balance is not an error.
    auto hit = r_.mbr_member->DeductStored(c.tenant, 1, c.amount);
    ASSERT_TRUE(hit.ok()) << c.name;
    EXPECT_EQ(*hit, c.hit) << c.name;
    EXPECT_DOUBLE_EQ(r_.mbr_member->GetByID(10, 1)->stored_balance, c.left) << c.name;
  }
}

TEST_F(MemberStoreTest, WritesJoinTheCallersTransaction) {
  MbrMember m = Member(1, "13800000001");
  m.stored_balance = 10;
  ASSERT_TRUE(r_.mbr_member->Create(m).ok());
  {
    // Passing the transaction as first argument makes a store call part of it. The inner scope
    // ends the transaction before the reads below, which go to the database directly.
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(*r_.mbr_member->DeductStored(*tx, 10, 1, 10));
    ASSERT_TRUE(r_.mbr_member->UpdateBalance(*tx, 10, 1, 5, 0, 10, 1).ok());
    MbrPointsLog l;
    l.id = 1;
    l.tenant_id = 10;
    l.member_id = 1;
    l.change_type = "earn";
    ASSERT_TRUE(r_.mbr_points_log->Create(*tx, l).ok());
    // A read through the same transaction sees its uncommitted deduction.
    EXPECT_DOUBLE_EQ(r_.mbr_member->GetByID(*tx, 10, 1)->stored_balance, 0);
    // dropped without commit: rolled back
  }
  auto got = r_.mbr_member->GetByID(10, 1);
  EXPECT_DOUBLE_EQ(got->stored_balance, 10);
  EXPECT_EQ(got->points_balance, 0);
  core::PageQuery q;
  EXPECT_EQ(r_.mbr_points_log->List(10, 1, q)->total, 0);
}

TEST_F(MemberStoreTest, ListByMinAmountTakesActiveMembers) {
  struct Row {
    int64_t id;
    double amount;
    int8_t active;
  };
  // The limit of 100 is inclusive, so member 1 qualifies and 99.99 does not. Member 3 has spent
  // the most but is inactive.
  for (Row row : {Row{1, 100, 1}, Row{2, 99.99, 1}, Row{3, 500, 0}, Row{4, 100.5, 1}}) {
    MbrMember m = Member(row.id, "1380000000" + std::to_string(row.id));
    m.is_active = row.active;
    ASSERT_TRUE(r_.mbr_member->Create(m).ok());
    ASSERT_TRUE(r_.mbr_member->UpdateBalance(10, row.id, 0, 0, row.amount, 0).ok());
  }
  auto got = r_.mbr_member->ListByMinAmount(10, 100);
  ASSERT_TRUE(got.ok());
  std::vector<int64_t> ids;
  for (const auto& m : *got) ids.push_back(m.id);
  // Sorting here keeps the check independent of the order in which the store returns the rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4}));
}

TEST_F(MemberStoreTest, Levels) {
  auto seeded = r_.mbr_level->ListAll(1);
  ASSERT_TRUE(seeded.ok());
  // Tenant 1 comes with four levels in a new database, so the test creates its own under tenant
  // 10.
  ASSERT_EQ(seeded->size(), 4u);
  EXPECT_EQ((*seeded)[3].discount_rate, 900);

  MbrLevel a{.id = 20, .tenant_id = 10, .level_name = "B", .sort_order = 2};
  MbrLevel b{.id = 21, .tenant_id = 10, .level_name = "A", .points_rate = 2.5, .sort_order = 1};
  ASSERT_TRUE(r_.mbr_level->Create(a).ok());
  ASSERT_TRUE(r_.mbr_level->Create(b).ok());
  auto all = r_.mbr_level->ListAll(10);
  ASSERT_EQ(all->size(), 2u);
  // Level 21 was created second but has sort_order 1, so it is listed ahead of level 20.
  EXPECT_EQ((*all)[0].id, 21);
  EXPECT_DOUBLE_EQ((*all)[0].points_rate, 2.5);

  a.level_name = "Gold";
  a.discount_rate = 950;
  a.sync_version = 9;
  ASSERT_TRUE(r_.mbr_level->Update(a).ok());
  auto got = r_.mbr_level->GetByID(10, 20);
  EXPECT_EQ(got->level_name, "Gold");
  EXPECT_EQ(got->discount_rate, 950);
  EXPECT_EQ(got->sync_version, 0);

  // Deleting a level does not touch the members that refer to it: member 1 keeps level_id 20 after
  // the level is gone. Code that resolves a member's level must expect no row.
  MbrMember m = Member(1, "13800000001");
  m.level_id = core::NullInt64(20);
  ASSERT_TRUE(r_.mbr_member->Create(m).ok());
  ASSERT_TRUE(r_.mbr_level->Delete(11, 20).ok());  // other tenant: nothing
  EXPECT_TRUE(r_.mbr_level->GetByID(10, 20).ok());
  ASSERT_TRUE(r_.mbr_level->Delete(10, 20).ok());
  EXPECT_TRUE(r_.mbr_level->GetByID(10, 20).error().IsNoRows());
  EXPECT_EQ(r_.mbr_member->GetByID(10, 1)->level_id.value, 20);
  EXPECT_TRUE(r_.mbr_level->Delete(10, 20).ok());
}

TEST_F(MemberStoreTest, JournalsListOneMemberNewestFirst) {
  for (int64_t id : {1, 2, 3}) {
    model::MbrRechargeLog l;
    l.id = id;
    l.tenant_id = 10;
    // Entries 1 and 2 belong to member 1 and entry 3 to member 2, so the list for member 1 holds
    // two rows and starts with entry 2, whose balance is 10 * 2 = 20.
    l.member_id = id == 3 ? 2 : 1;
    l.change_type = "recharge";
    l.change_amount = 10.0 * static_cast<double>(id);
    l.after_balance = l.change_amount;
    ASSERT_TRUE(r_.mbr_recharge_log->Create(l).ok());
  }
  model::MbrConsumeLog c;
  c.id = 9;
  c.tenant_id = 10;
  c.member_id = 1;
  c.consume_type = "pos";
  c.consume_amount = 8;
  c.txn_no = core::NullString("POS1");
  ASSERT_TRUE(r_.mbr_consume_log->Create(c).ok());

  core::PageQuery q;
  q.keyword = "zzz";  // not used
  auto page = r_.mbr_recharge_log->List(10, 1, q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, 2);
  EXPECT_DOUBLE_EQ(page->items[0].after_balance, 20);
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(r_.mbr_consume_log->List(10, 1, q)->items.at(0).txn_no.value, "POS1");
  EXPECT_EQ(r_.mbr_consume_log->List(11, 1, q)->total, 0);

  // A member without entries gives a successful empty page, not a no-rows error.
  auto none = r_.mbr_points_log->List(10, 1, q);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->total, 0);
}

}  // namespace
}  // namespace norla::repo
