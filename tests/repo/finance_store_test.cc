/*
 * Tests the finance repositories: receivables and payables with their settlement, receipt and
 * payment lines, cashflows, expenses, period settlements and the log of failed events. Rows are
 * written through the repositories and read back, and only insertion stamps are changed by direct
 * SQL, because the database fills them. Settle, Update and the mark calls report success even when
 * the tenant or row does not match, so the tests read the row again to see whether anything
 * changed. Date ranges follow two rules: ledger sums exclude the upper date, while cashflow and
 * expense ranges include that whole day.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/types.h"
#include "db/db.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::FinCashflow;
using model::FinEventFailLog;
using model::FinPayable;
using model::FinReceivable;
using model::FinSettlement;

class FinanceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // Stores an open item whose balance equals its total, whatever status is passed, so tests can
  // build combinations such as a settled item that still has a balance. It uses EXPECT because
  // ASSERT works only in functions returning void. The returned value is the item as written,
  // without what the database filled in.
  FinReceivable Recv(int64_t id, double total, int8_t status = 0, core::NullInt64 partner = 1,
                     int64_t tenant = 10) {
    FinReceivable it;
    it.id = id;
    it.tenant_id = tenant;
    it.receivable_no = "AR" + std::to_string(id);
    it.doc_no = "SD" + std::to_string(id);
    it.partner_id = partner;
    it.partner_name = partner.valid ? "P" + std::to_string(partner.value) : core::NullString{};
    it.total_amount = total;
    it.balance = total;
    it.status = status;
    EXPECT_TRUE(r_.fin_receivable->Create(it).ok()) << id;
    return it;
  }

  // Sets a row's insertion stamp, which the database fills itself.
  void Stamp(const char* table, int64_t id, const char* created_at) {
    // A table name cannot be a bound parameter, so it is joined into the text; callers pass fixed
    // names. A failing ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(tdb_->Exec(std::string("UPDATE ") + table + " SET created_at=:c WHERE id=:id",
                           {{"c", created_at}, {"id", id}})
                    .ok());
  }

  testing::TempDb tdb_;
  Repos r_;
};

TEST_F(FinanceStoreTest, LedgerReadsAreScopedAndReportMissingRows) {
  Recv(1, 100);
  auto got = r_.fin_receivable->GetByID(10, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->receivable_no, "AR1");
  EXPECT_DOUBLE_EQ(got->balance, 100);
  EXPECT_EQ(got->created_at.size(), 19u);
  EXPECT_EQ(r_.fin_receivable->GetByDocNo(10, "SD1")->id, 1);
  EXPECT_TRUE(r_.fin_receivable->GetByID(11, 1).error().IsNoRows());  // another tenant
  EXPECT_TRUE(r_.fin_receivable->GetByID(10, 99).error().IsNoRows());
  EXPECT_TRUE(r_.fin_receivable->GetByDocNo(10, "SD99").error().IsNoRows());

  // The copy changes only its id, so the refusal comes from the repeated number. Moving the same
  // copy to tenant 11 is enough for it to be stored.
  FinReceivable dup = *got;
  dup.id = 2;
  EXPECT_FALSE(r_.fin_receivable->Create(dup).ok());  // the tenant already holds the number
  dup.tenant_id = 11;
  EXPECT_TRUE(r_.fin_receivable->Create(dup).ok());  // numbers are per tenant
}

TEST_F(FinanceStoreTest, LedgerListFiltersAndPagesAsGiven) {
  Recv(1, 10, 0, 1);
  Recv(2, 20, 1, 1);
  Recv(3, 30, 0, 2);
  Recv(4, 40, 2, 2);
  Recv(5, 50, 0, 1, 11);  // another tenant
  struct Case {
    int page, size;
    int64_t partner;
    int8_t status;
    std::vector<int64_t> ids;
    int64_t total;
  };
  // Partner 0 and status -1 switch their filters off, while status 0 is a real filter. Page and
  // size are used as given: page 2 of size 3 skips ids 4, 3 and 2 and leaves id 1. The total
  // ignores paging.
  const Case cases[] = {
      {1, 20, 0, -1, {4, 3, 2, 1}, 4},  // every status and partner, newest first (ties by id)
      {1, 20, 0, 0, {3, 1}, 2},         // open only, not partly settled
      {1, 20, 1, -1, {2, 1}, 2},        // one partner
      {0, 2, 0, -1, {4, 3}, 4},         // page 0 reads from the first row
      {2, 3, 0, -1, {1}, 4},            // the last, partial page
      {1, 0, 0, -1, {}, 4},             // page size 0: no rows, full total
      {1, -1, 0, -1, {4, 3, 2, 1}, 4},  // negative page size: every row
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.page = c.page;
    q.page_size = c.size;
    auto got = r_.fin_receivable->List(10, q, c.partner, c.status);
    ASSERT_TRUE(got.ok());
    std::vector<int64_t> ids;
    for (const auto& it : got->items) ids.push_back(it.id);
    // The status is cast because an int8_t would be printed as a character.
    EXPECT_EQ(ids, c.ids) << c.page << "/" << c.size << " p" << c.partner << " s" << int(c.status);
    EXPECT_EQ(got->total, c.total);
    // Unlike the document header list, which corrects the query in place, this one leaves the
    // caller's values alone.
    EXPECT_EQ(q.page_size, c.size);  // not normalised
  }
}

// Settle adds to what is paid and takes from the balance in the stored row. A refused settlement
// is not an error: the call succeeds and its value is false, so callers must check both.
TEST_F(FinanceStoreTest, SettleIsRelativeAndGuarded) {
  Recv(1, 100);
  struct Case {
    int64_t tenant, id;
    double amount;
    bool changed;
    double paid, balance;
    int8_t status;
  };
  // Each case starts from the state the previous one left. After 30.1 the balance is 69.9, so 70
  // is refused and 69.9 is accepted, which closes the item with status 2. The final amount of 0 is
  // not beyond the balance of 0, so another rule refuses it.
  const Case cases[] = {
      {10, 1, 30.1, true, 30.1, 69.9, 1},
      {11, 1, 10, false, 30.1, 69.9, 1},  // another tenant's item: untouched
      {10, 1, 70, false, 30.1, 69.9, 1},  // beyond the balance
      {10, 99, 1, false, 30.1, 69.9, 1},  // missing
      {10, 1, 69.9, true, 100, 0, 2},     // settled in full
      {10, 1, 0, false, 100, 0, 2},       // a settled item takes no more
  };
  for (const auto& c : cases) {
    auto changed = r_.fin_receivable->Settle(c.tenant, c.id, c.amount);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, c.changed) << c.amount;
    auto got = r_.fin_receivable->GetByID(10, 1);
    EXPECT_DOUBLE_EQ(got->paid_amount, c.paid) << c.amount;
    // EXPECT_DOUBLE_EQ leaves almost no room near zero, so a rounding residue after paying 30.1
    // and 69.9 would fail here.
    EXPECT_DOUBLE_EQ(got->balance, c.balance) << c.amount;
    EXPECT_EQ(got->status, c.status) << c.amount;
  }
  // Two of the six calls changed the row, and only those raise the version.
  EXPECT_EQ(r_.fin_receivable->GetByID(10, 1)->sync_version, 2);
  Recv(2, 50, 9);  // voided
  // The balance of 50 would cover the 10, so it is the status 9 that refuses it.
  EXPECT_FALSE(*r_.fin_receivable->Settle(10, 2, 10));
}

TEST_F(FinanceStoreTest, SettleInsideTransactionsAddsUpAndRollsBack) {
  FinPayable p;
  p.id = 1;
  p.tenant_id = 10;
  p.payable_no = "AP1";
  p.total_amount = 100;
  p.balance = 100;
  ASSERT_TRUE(r_.fin_payable->Create(p).ok());
  // Two settlements computed from the same earlier read both count.
  for (double x : {20.0, 30.0}) {
    // InTx commits when the handler returns ok. The macro returns from the lambda on an error,
    // which is why the lambda declares core::Status as its return type.
    auto st = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
      NORLA_ASSIGN_OR_RETURN(bool ok, r_.fin_payable->Settle(tx, 10, 1, x));
      EXPECT_TRUE(ok);
      return core::Ok();
    });
    ASSERT_TRUE(st.ok());
  }
  // A handler that fails after settling leaves the item as it was.
  auto failed = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    // Succeeds inside the transaction and would close the item, since 50 is still open. The error
    // returned afterwards makes InTx roll it back.
    NORLA_ASSIGN_OR_RETURN(bool ok, r_.fin_payable->Settle(tx, 10, 1, 50));
    EXPECT_TRUE(ok);
    return core::Error::NoRows();
  });
  EXPECT_FALSE(failed.ok());
  auto got = r_.fin_payable->GetByID(10, 1);
  // 20 and 30 were committed and the last 50 was undone, so the item is still partly settled with
  // status 1.
  EXPECT_DOUBLE_EQ(got->paid_amount, 50);
  EXPECT_DOUBLE_EQ(got->balance, 50);
  EXPECT_EQ(got->status, 1);
}

TEST_F(FinanceStoreTest, UpdateWritesSettlementFieldsOfTheTenantsItem) {
  FinReceivable it = Recv(1, 100);
  it.paid_amount = 40;
  it.balance = 60;
  it.status = 1;
  it.remark = "part";
  it.total_amount = 999;  // not written
  it.tenant_id = 11;
  // The call reports ok although no row matches, so the status is read again to show that nothing
  // was written.
  ASSERT_TRUE(r_.fin_receivable->Update(it).ok());  // another tenant: nothing
  EXPECT_EQ(r_.fin_receivable->GetByID(10, 1)->status, 0);
  it.tenant_id = 10;
  ASSERT_TRUE(r_.fin_receivable->Update(it).ok());
  auto got = r_.fin_receivable->GetByID(10, 1);
  EXPECT_DOUBLE_EQ(got->balance, 60);
  EXPECT_DOUBLE_EQ(got->total_amount, 100);
  EXPECT_EQ(got->remark, core::NullString("part"));
  // Two Update calls but version 1: the one for tenant 11 did not count.
  EXPECT_EQ(got->sync_version, 1);
}

// Local dates turn into the UTC bounds of those local days, in whatever zone the process runs.
TEST_F(FinanceStoreTest, LedgerSumByDateRangeUsesLocalDays) {
  // Turns a local time into the UTC text that created_at holds, so the expectations below hold in
  // any zone. A failed parse is reported with EXPECT because the lambda returns a value.
  auto utc = [](const char* local) {
    core::TimePoint t;
    EXPECT_TRUE(core::ParseLocal(local, t)) << local;
    return core::FormatUTC(t);
  };
  // Amounts are powers of ten, so a sum names its rows: 111 is ids 1, 2 and 3, and tenant 11's row
  // would add 1000.
  Recv(1, 1);
  Stamp("fin_receivable", 1, utc("2026-01-01 23:00:00").c_str());
  Recv(2, 10, 9);
  // In a zone eight hours ahead of UTC this is stored as 2026-01-01 23:30:00. Comparing the stored
  // text with plain dates would count it on the wrong day.
  Stamp("fin_receivable", 2, utc("2026-01-02 07:30:00").c_str());  // voided still counts
  Recv(3, 100);
  Stamp("fin_receivable", 3, utc("2026-01-03 00:00:00").c_str());
  Recv(4, 1000, 0, 1, 11);
  Stamp("fin_receivable", 4, utc("2026-01-02 07:30:00").c_str());  // another tenant
  struct Case {
    std::string from;
    std::string to;
    double sum;
  };
  // The lower bound is included and the upper one is not: id 3 sits exactly at midnight of the 3rd
  // and is left out of the first case. In the stamp case the bounds equal the stamps of ids 1 and
  // 2, and only id 1 counts.
  const Case cases[] = {
      {"2026-01-02", "2026-01-03", 10},
      {"2026-01-01", "2026-01-02", 1},
      {"2026-01-01", "2026-01-04", 111},
      // Stamps are compared as they stand: from the first to the second, exclusive.
      {utc("2026-01-01 23:00:00"), utc("2026-01-02 07:30:00"), 1},
      {"2026-01-01", "", 0},  // an empty upper bound matches nothing
  };
  for (const auto& c : cases) {
    auto sum = r_.fin_receivable->SumByDateRange(10, c.from, c.to);
    ASSERT_TRUE(sum.ok());
    EXPECT_DOUBLE_EQ(*sum, c.sum) << c.from << " " << c.to;
  }
}

// Only statuses 0 and 1 count, and balances are added per partner before the positive ones are
// kept. Partner 2 has -10 and 30 and shows 20, while partner 3 has -5 and 5 and disappears.
TEST_F(FinanceStoreTest, SumByPartnerKeepsPositiveOpenBalances) {
  Recv(1, 100, 0, 1);
  Recv(2, 0, 0, 1);
  Recv(3, -10, 0, 2);
  Recv(4, 30, 1, 2);
  Recv(5, -5, 0, 3);
  Recv(6, 5, 0, 3);   // nets out
  Recv(7, 80, 2, 4);  // settled only
  Recv(8, 70, 9, 1);  // voided: not counted
  Recv(9, 7, 0, core::NullInt64{});
  auto got = r_.fin_receivable->SumByPartner(10);
  ASSERT_TRUE(got.ok());
  std::vector<std::pair<int64_t, double>> rows;
  for (const auto& b : *got) rows.emplace_back(b.partner_id, b.balance);
  // Sorted here so that the test does not depend on the order in which partners are returned.
  std::sort(rows.begin(), rows.end());
  // The item without a partner is reported under partner id 0.
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, double>>{{0, 7}, {1, 100}, {2, 20}}));
}

TEST_F(FinanceStoreTest, MoneyDocsAndLinesStayWithTheirTenant) {
  model::FinReceipt rc;
  rc.id = 1;
  rc.tenant_id = 10;
  rc.receipt_no = "RC1";
  rc.total_amount = 50;
  ASSERT_TRUE(r_.fin_receipt->Create(rc).ok());
  EXPECT_FALSE(r_.fin_receipt->Create(rc).ok());
  core::PageQuery q;
  EXPECT_EQ(r_.fin_receipt->List(10, q)->total, 1);
  EXPECT_TRUE(r_.fin_receipt->List(11, q)->items.empty());

  for (int64_t i = 1; i <= 3; ++i) {
    model::FinReceiptLine l;
    l.id = i;
    // The third line carries the same receipt number but belongs to tenant 11, so the list for
    // tenant 10 must stop at two.
    l.tenant_id = i == 3 ? 11 : 10;
    l.receipt_no = "RC1";
    l.receivable_id = i;
    l.receivable_no = "AR" + std::to_string(i);
    l.amount = 10;
    ASSERT_TRUE(r_.fin_receipt_line->Create(l).ok());
  }
  auto lines = r_.fin_receipt_line->ListByReceiptNo(10, "RC1");
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].receivable_no, "AR1");

  model::FinPaymentLine pl;
  pl.id = 9;
  pl.tenant_id = 10;
  pl.payment_no = "PM1";
  pl.payable_id = 1;
  pl.payable_no = "AP1";
  pl.amount = 5;
  ASSERT_TRUE(r_.fin_payment_line->Create(pl).ok());
  EXPECT_EQ(r_.fin_payment_line->ListByPaymentNo(10, "PM1")->size(), 1u);
  EXPECT_TRUE(r_.fin_payment_line->ListByPaymentNo(11, "PM1")->empty());
}

TEST_F(FinanceStoreTest, CashflowDateBoundsCoverWholeDays) {
  struct Row {
    const char* type;
    double amount;
    core::NullString date;
  };
  // The third row falls on the evening of the last day and is negative, so both the day bound and
  // plain addition show in the sums. The last row has no date.
  const Row rows[] = {
      {"income", 100, "2024-05-01"}, {"income", 50, "2024-05-31"}, {"income", -30, "2024-05-31 18:00:00"},
      {"expense", 20, "2024-05-15"}, {"income", 7, "2024-06-01"},  {"income", 1000, core::NullString{}},
  };
  int64_t id = 0;
  for (const auto& row : rows) {
    FinCashflow f;
    f.id = ++id;
    f.tenant_id = 10;
    f.flow_no = "CF" + std::to_string(id);
    f.flow_type = row.type;
    f.category = "sale";
    f.amount = row.amount;
    f.flow_date = row.date;
    ASSERT_TRUE(r_.fin_cashflow->Create(f).ok());
  }
  struct Case {
    const char* type;
    FinDateRange range;
    double sum;
    int64_t count;
  };
  // Amounts are added as stored, whatever the type: with no type filter the expense of 20 raises
  // May from 120 to 140. With the bound at noon on the 31st, the -30 from 18:00 drops out and 100,
  // 50 and 20 make 170.
  const Case cases[] = {
      {"income", {"2024-05-01", "2024-05-31"}, 120, 3},  // the evening of the 31st included
      {"", {"2024-05-01", "2024-05-31"}, 140, 4},
      {"", {"", ""}, 1147, 6},                    // no bound: undated flows count too
      {"income", {"2024-06-01", ""}, 7, 1},       // any bound drops undated flows
      {"", {"", "2024-05-31 12:00:00"}, 170, 3},  // a stamp bound as it stands
  };
  for (const auto& c : cases) {
    auto sum = r_.fin_cashflow->SumByDateRange(10, c.type, c.range);
    ASSERT_TRUE(sum.ok());
    EXPECT_DOUBLE_EQ(*sum, c.sum) << c.type << " " << c.range.from << ".." << c.range.to;
    core::PageQuery q;
    // Large enough to hold all six rows on one page, so the number of items can be compared with
    // the total.
    q.page_size = 100;
    // All rows have the category "sale", so this extra filter removes nothing and the list can be
    // checked against the same cases as the sum.
    auto list = r_.fin_cashflow->List(10, q, c.type, "sale", c.range);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->total, c.count) << c.type << " " << c.range.from << ".." << c.range.to;
    EXPECT_EQ(static_cast<int64_t>(list->items.size()), c.count);
  }
  // A sum over no rows is 0, not an error.
  EXPECT_DOUBLE_EQ(*r_.fin_cashflow->SumByDateRange(11, "", {}), 0);
}

TEST_F(FinanceStoreTest, ExpenseListFiltersByCategoryAndDay) {
  const char* dates[] = {"2024-05-01", "2024-05-02 09:00:00", "2024-05-03"};
  for (int64_t i = 0; i < 3; ++i) {
    model::FinExpense e;
    e.id = i + 1;
    e.tenant_id = 10;
    e.expense_no = "EX" + std::to_string(i);
    e.category = i == 0 ? "rent" : "power";
    e.amount = 10;
    e.expense_date = dates[i];
    ASSERT_TRUE(r_.fin_expense->Create(e).ok());
  }
  core::PageQuery q;
  // A range that starts and ends on the same day covers all of it, including the row stamped
  // 09:00.
  EXPECT_EQ(r_.fin_expense->List(10, q, "", {"2024-05-02", "2024-05-02"})->total, 1);
  EXPECT_EQ(r_.fin_expense->List(10, q, "power", {})->total, 2);
  // The filters are combined: the only rent row is dated the 1st, before the lower bound.
  EXPECT_EQ(r_.fin_expense->List(10, q, "rent", {"2024-05-02", ""})->total, 0);
}

// A settlement is identified by tenant, period type and period key. Upsert writes over the
// existing row, Create refuses a period that exists, and Update changes only the tenant's own row.
TEST_F(FinanceStoreTest, SettlementUpsertOverwritesThePeriodOnce) {
  FinSettlement s;
  s.id = 1;
  s.tenant_id = 10;
  s.period_type = "daily";
  s.period_key = "2024-05-01";
  s.total_income = 100;
  s.net_cashflow = 100;
  ASSERT_TRUE(r_.fin_settlement->Upsert(s).ok());
  EXPECT_TRUE(r_.fin_settlement->GetByPeriod(10, "daily", "2024-05-02").error().IsNoRows());

  FinSettlement again = s;
  again.id = 2;  // a rerun draws a new id; the row keeps its own
  again.total_income = 150;
  again.total_expense = 20;
  again.net_cashflow = 130;
  again.status = 1;
  again.settled_by = 7;
  again.settled_at = "2024-05-02 01:00:00";
  ASSERT_TRUE(r_.fin_settlement->Upsert(again).ok());
  auto got = r_.fin_settlement->GetByPeriod(10, "daily", "2024-05-01");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, 1);
  EXPECT_DOUBLE_EQ(got->total_income, 150);
  EXPECT_DOUBLE_EQ(got->net_cashflow, 130);
  EXPECT_EQ(got->status, 1);
  EXPECT_EQ(got->settled_by, core::NullInt64(7));
  // The first insert leaves the version at 0 and the overwrite raises it to 1.
  EXPECT_EQ(got->sync_version, 1);

  again.id = 3;
  EXPECT_FALSE(r_.fin_settlement->Create(again).ok());  // plain insert of a settled period
  got->total_income = 1;
  got->tenant_id = 11;
  ASSERT_TRUE(r_.fin_settlement->Update(*got).ok());  // another tenant: nothing
  got->tenant_id = 10;
  ASSERT_TRUE(r_.fin_settlement->Update(*got).ok());
  got = r_.fin_settlement->GetByPeriod(10, "daily", "2024-05-01");
  EXPECT_DOUBLE_EQ(got->total_income, 1);
  // One step above the 1 from the overwrite: the Update for tenant 11 changed nothing.
  EXPECT_EQ(got->sync_version, 2);

  // Naming the tuple type on the first entry lets the second be written as bare braces.
  for (auto [id, type, key] :
       {std::tuple<int64_t, const char*, const char*>{4, "daily", "2024-05-02"}, {5, "monthly", "2024-05"}}) {
    FinSettlement o;
    o.id = id;
    o.tenant_id = 10;
    o.period_type = type;
    o.period_key = key;
    ASSERT_TRUE(r_.fin_settlement->Create(o).ok());
  }
  core::PageQuery q;
  auto list = r_.fin_settlement->List(10, q, "");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> keys;
  for (const auto& it : list->items) keys.push_back(it.period_key);
  // This is descending text order: "2024-05" is a prefix of the daily keys and therefore sorts
  // below them.
  EXPECT_EQ(keys, (std::vector<std::string>{"2024-05-02", "2024-05-01", "2024-05"}));
  EXPECT_EQ(r_.fin_settlement->List(10, q, "monthly")->total, 1);
}

TEST_F(FinanceStoreTest, EventFailLogPendingIsOldestFirst) {
  // Ids are not created in ascending order, and id 3 gets the oldest stamp, so sorting by id alone
  // would give 1, 2, 3 and fail.
  for (int64_t id : {3, 1, 2}) {
    FinEventFailLog e;
    e.id = id;
    e.tenant_id = 10;
    e.event_type = "DocumentAudited";
    e.error_msg = "boom";
    ASSERT_TRUE(r_.fin_event_fail_log->Create(e).ok());
    Stamp("fin_event_fail_log", id, id == 3 ? "2024-05-01 00:00:00" : "2024-05-02 00:00:00");
  }
  // Reads the pending entries afresh on each call, so the same lambda shows the effect of every
  // mark below.
  auto ids = [&] {
    std::vector<int64_t> out;
    auto pending = r_.fin_event_fail_log->ListPending(10, 10);
    EXPECT_TRUE(pending.ok());
    for (const auto& e : *pending) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 1, 2}));  // equal stamps by id
  EXPECT_EQ(r_.fin_event_fail_log->ListPending(10, 1)->size(), 1u);
  EXPECT_TRUE(r_.fin_event_fail_log->ListPending(11, 10)->empty());

  ASSERT_TRUE(r_.fin_event_fail_log->MarkProcessed(11, 3).ok());  // another tenant: nothing
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 1, 2}));
  ASSERT_TRUE(r_.fin_event_fail_log->MarkProcessed(10, 3).ok());
  ASSERT_TRUE(r_.fin_event_fail_log->MarkAbandoned(10, 2).ok());
  ASSERT_TRUE(r_.fin_event_fail_log->IncrRetry(10, 1, "again").ok());
  // Processed and abandoned entries leave the pending list, while a retry only raises the counter
  // and replaces the message, so id 1 is still waiting.
  EXPECT_EQ(ids(), (std::vector<int64_t>{1}));
  core::PageQuery q;
  auto list = r_.fin_event_fail_log->List(10, q);
  ASSERT_TRUE(list.ok());
  // List keeps the finished entries, so it still counts all three.
  EXPECT_EQ(list->total, 3);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items[0].id, 2);  // newest first, equal stamps by id descending
  EXPECT_EQ(list->items[0].status, 2);
  EXPECT_EQ(list->items[1].id, 1);
  EXPECT_EQ(list->items[1].retry_count, 1);
  EXPECT_EQ(list->items[1].error_msg, core::NullString("again"));
  // Id 3 was marked processed, which is stored as 1; the abandoned id 2 above has 2.
  EXPECT_EQ(list->items[2].status, 1);
}

}  // namespace
}  // namespace norla::repo
