/*
 * Checks that NewRepos fills the claimed store slots for SQLite and refuses a driver it does not
 * know, both with a null database, since the tests look at how the set is put together and read or
 * write no rows.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "repo/repos.h"

namespace norla::repo {
namespace {

// The stores the SQLite set provides so far. An area adds its slot names here when it lands; the test
// fails if a claimed slot is left empty.
const std::set<std::string> kFilledSqliteSlots = {
    "user",
    "role",
    "permission",
    "user_role",
    "role_perm",
    "audit_log",
    "tenant",
    "product",
    "barcode",
    "category",
    "brand",
    "unit",
    "product_image",
    "partner",
    "partner_category",
    "partner_contact",
    "partner_address",
    "warehouse",
    "payment_method",
    "doc_sequence",
    "doc_header",
    "doc_line",
    "inv_stock",
    "inv_stock_log",
    "inv_count_header",
    "inv_count_line",
    "inv_price_change",
    "event_outbox",
    "pos_transaction",
    "pos_transaction_line",
    "pos_payment",
    "pos_shift",
    "pos_pending_order",
    "mbr_member",
    "mbr_level",
    "mbr_points_log",
    "mbr_recharge_log",
    "mbr_consume_log",
    "sys_config",
    "store",
    "store_user",
    "store_price_rule",
    "fin_receivable",
    "fin_payable",
    "fin_receipt",
    "fin_receipt_line",
    "fin_payment",
    "fin_payment_line",
    "fin_cashflow",
    "fin_expense",
    "fin_settlement",
    "fin_event_fail_log",
};

// Slots() pairs a slot name with a flag for whether it is filled. An empty slot passes as long as
// its name is not claimed above, but the total of 62 has to be changed whenever a slot is added or
// removed.
TEST(ReposTest, SqliteSetFillsEveryClaimedSlot) {
  auto r = NewRepos("sqlite", nullptr);
  ASSERT_TRUE(r.ok());
  auto slots = r->Slots();
  EXPECT_EQ(slots.size(), 62u);
  for (const auto& [name, filled] : slots) {
    if (kFilledSqliteSlots.contains(name)) {
      EXPECT_TRUE(filled) << name;
    }
  }
  EXPECT_FALSE(r->sync->Enabled());
}

TEST(ReposTest, UnsupportedDriver) {
  // The refusal comes back as an error value whose text repeats the driver name it was given.
  auto r = NewRepos("oracle", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unsupported database driver: oracle");
}

}  // namespace
}  // namespace norla::repo
