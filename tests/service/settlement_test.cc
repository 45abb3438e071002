/*
 * Checks that a settlement sums one tenant's cash flows, receivables and payables over a local day
 * or month and keeps one row per period. Cash flows are matched by their date text, receivables
 * and payables by their UTC creation stamp, so the tests place rows on both sides of the period's
 * ends. Flow and Item write the source rows into a temporary database, the service sums them, and
 * ExpectTotals compares the answer. A fake clock set to local noon supplies the default day and
 * the settled stamp.
 */
#include "service/finance/settlement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "db/db.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "support/lost_lease.h"
#include "support/temp_db.h"

namespace norla::service::finance {
namespace {

using model::FinSettlement;

constexpr int64_t kTenant = 7;

TEST(SettlementPeriodTest, BoundsOfDaysAndMonths) {
  struct Case {
    bool monthly;
    // first and last are the inclusive ends as dates, while next is the day after last and serves
    // as the exclusive end.
    const char *key, *first, *next, *last;
  };
  // A key that is no real date does not fail: all three bounds become the key itself, as with
  // "2026-02-30". A bad month key gets "-01" appended first, so "2026-13" gives "2026-13-01" three
  // times. "2026-3" is bad as well, because the month needs two digits.
  const Case cases[] = {
      {false, "2026-03-10", "2026-03-10", "2026-03-11", "2026-03-10"},
      {false, "2026-12-31", "2026-12-31", "2027-01-01", "2026-12-31"},
      {false, "2028-02-28", "2028-02-28", "2028-02-29", "2028-02-28"},
      {false, "someday", "someday", "someday", "someday"},
      {false, "2026-02-30", "2026-02-30", "2026-02-30", "2026-02-30"},
      {true, "2028-02", "2028-02-01", "2028-03-01", "2028-02-29"},
      {true, "2026-02", "2026-02-01", "2026-03-01", "2026-02-28"},
      {true, "2026-12", "2026-12-01", "2027-01-01", "2026-12-31"},
      {true, "2026-13", "2026-13-01", "2026-13-01", "2026-13-01"},
      {true, "2026-3", "2026-3-01", "2026-3-01", "2026-3-01"},
  };
  for (const auto& c : cases) {
    PeriodBounds p = c.monthly ? MonthlyPeriod(c.key) : DailyPeriod(c.key);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.first, c.first) << c.key;
    EXPECT_EQ(p.next, c.next) << c.key;
    EXPECT_EQ(p.last, c.last) << c.key;
  }
}

class SettlementTest : public ::testing::Test {
 protected:
  SettlementTest() {
    // EXPECT, because ASSERT contains a return and cannot be used in a constructor.
    EXPECT_TRUE(core::ParseLocal("2026-03-10 12:00:00", now_));
    clock_.Set(now_);
    repos_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    svc_ = std::make_unique<SettlementService>(repos_, clock_);
  }

  void Flow(const char* type, double amount, const char* date) {
    model::FinCashflow f;
    f.id = core::MustNextID();
    f.tenant_id = kTenant;
    f.flow_no = "CF" + std::to_string(f.id);
    f.flow_type = type;
    f.amount = amount;
    // An empty date leaves the column null. Other text is stored unchecked, which lets a test file
    // a flow under "someday".
    if (*date) f.flow_date = core::NullString(date);
    ASSERT_TRUE(repos_.fin_cashflow->Create(f).ok());
  }

  // A receivable (or payable) created at a local wall-clock time, stamped in UTC as the store writes
  // its stamps.
  void Item(bool payable, double total, const char* created_local, int8_t status = 0) {
    core::TimePoint t;
    ASSERT_TRUE(core::ParseLocal(created_local, t)) << created_local;
    const std::string created_utc = core::FormatUTC(t);
    const int64_t id = core::MustNextID();
    if (payable) {
      model::FinPayable p;
      p.id = id;
      p.tenant_id = kTenant;
      p.payable_no = "AP" + std::to_string(id);
      p.total_amount = total;
      p.status = status;
      ASSERT_TRUE(repos_.fin_payable->Create(p).ok());
    } else {
      model::FinReceivable r;
      r.id = id;
      r.tenant_id = kTenant;
      r.receivable_no = "AR" + std::to_string(id);
      r.total_amount = total;
      r.status = status;
      ASSERT_TRUE(repos_.fin_receivable->Create(r).ok());
    }
    // The stamp is set after Create, so the chosen time stands whatever Create stored. The table
    // name is joined into the text because SQL parameters can stand for values but not for names.
    ASSERT_TRUE(tdb_->Exec(std::string("UPDATE ") + (payable ? "fin_payable" : "fin_receivable") +
                               " SET created_at=:c WHERE id=:id",
                           {{"c", created_utc}, {"id", id}})
                    .ok());
  }

  static void ExpectTotals(const FinSettlement& s, double income, double expense, double receivable,
                           double payable) {
    EXPECT_DOUBLE_EQ(s.total_income, income) << s.period_key;
    EXPECT_DOUBLE_EQ(s.total_expense, expense) << s.period_key;
    EXPECT_DOUBLE_EQ(s.total_receivable, receivable) << s.period_key;
    EXPECT_DOUBLE_EQ(s.total_payable, payable) << s.period_key;
    // The net figure is derived from the two expected sums, so callers never pass it; 100 in and
    // 30 out must give 70.
    EXPECT_DOUBLE_EQ(s.net_cashflow, income - expense) << s.period_key;
    EXPECT_EQ(s.status, 1);
  }

  core::TimePoint now_;
  core::FakeClock clock_{core::TimePoint{}};
  // Members are destroyed in reverse order, so the service goes first and the database it works on
  // outlives it.
  testing::TempDb tdb_;
  repo::Repos repos_;
  std::unique_ptr<SettlementService> svc_;
};

// The local day 2026-03-10 runs from its local midnight to the next, whatever UTC times those are (in
// Asia/Shanghai 2026-03-09 16:00 to 2026-03-10 16:00 UTC).
TEST_F(SettlementTest, DailyCountsTheLocalDay) {
  Flow("income", 100, "2026-03-10");
  Flow("income", 7, "2026-03-11");
  Flow("expense", 30, "2026-03-10");
  Flow("expense", 1, "");                     // no date: no period
  Item(false, 200, "2026-03-10 07:00:00");
  Item(false, 50, "2026-03-10 00:00:00", 9);  // midnight, voided: counted in full
  Item(false, 11, "2026-03-09 23:59:59");
  Item(false, 13, "2026-03-11 00:00:00");
  Item(true, 80, "2026-03-10 23:59:59");

  auto s = svc_->GenerateDailySettlement(kTenant, "2026-03-10", 42);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->period_type, "daily");
  EXPECT_EQ(s->period_key, "2026-03-10");
  // Receivables are 200 + 50: midnight belongs to the day it starts. The 11 falls one second too
  // early and the 13 exactly at the next midnight, so both stay out, while the payable in the last
  // second counts.
  ExpectTotals(*s, 100, 30, 250, 80);
  EXPECT_EQ(s->settled_by, core::NullInt64(42));
  // The settled stamp is local time, unlike the UTC creation stamps that Item writes.
  EXPECT_EQ(s->settled_at, core::NullString("2026-03-10 12:00:00"));
  EXPECT_EQ(s->created_at, "");  // answered as built

  auto next = svc_->GenerateDailySettlement(kTenant, "2026-03-11", 42);
  ASSERT_TRUE(next.ok());
  // The 7 and the 13 left out of the day before appear here, so a row on the boundary lands in
  // exactly one day.
  ExpectTotals(*next, 7, 0, 13, 0);
}

TEST_F(SettlementTest, MonthlyCountsTheLocalMonthOfALeapFebruary) {
  Flow("income", 10, "2028-02-01");
  Flow("income", 20, "2028-02-29");
  Flow("income", 40, "2028-03-01");
  Flow("expense", 5, "2028-01-31");
  Item(false, 100, "2028-02-01 00:00:00");
  Item(false, 3, "2028-01-31 23:59:59");
  Item(false, 200, "2028-02-29 23:59:59");
  Item(true, 9, "2028-03-01 00:00:00");

  auto s = svc_->GenerateMonthlySettlement(kTenant, "2028-02", 0);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->period_type, "monthly");
  EXPECT_EQ(s->period_key, "2028-02");
  // Income is 10 + 20 and receivables 100 + 200, from the first and the last day of the month. The
  // remaining rows lie just outside, in January or March, and must not add to any sum.
  ExpectTotals(*s, 30, 0, 300, 0);
  // A user id of 0 is stored as null, not as user 0.
  EXPECT_FALSE(s->settled_by.valid);
}

TEST_F(SettlementTest, RunningAgainUpdatesTheSameRow) {
  Flow("income", 100, "2026-03-10");
  auto first = svc_->GenerateDailySettlement(kTenant, "", 1);  // empty key: today, local
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->period_key, "2026-03-10");
  ExpectTotals(*first, 100, 0, 0, 0);

  Flow("expense", 40, "2026-03-10");
  // Moving the clock makes the second settled stamp differ, which proves that the rerun rewrote
  // it.
  clock_.Set(now_ + std::chrono::hours(3));
  auto second = svc_->GenerateDailySettlement(kTenant, "2026-03-10", 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->sync_version, first->sync_version + 1);
  EXPECT_EQ(second->settled_by, core::NullInt64(2));
  EXPECT_EQ(second->settled_at, core::NullString("2026-03-10 15:00:00"));
  // The rerun answers the stored row with its creation stamp, 19 characters as in "2026-03-10
  // 12:00:00"; a first run leaves that field empty.
  EXPECT_EQ(second->created_at.size(), 19u);
  ExpectTotals(*second, 100, 40, 0, 0);

  core::PageQuery q;
  auto all = svc_->ListSettlements(kTenant, q, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 1);
}

TEST_F(SettlementTest, AKeyThatIsNoDateCountsOnlyThatText) {
  Flow("income", 5, "someday");
  Flow("income", 7, "2026-03-10");
  Item(false, 100, "2026-03-10 09:00:00");
  auto s = svc_->GenerateDailySettlement(kTenant, "someday", 1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->period_key, "someday");
  // The flow dated "someday" equals the key and counts. The receivable has a real creation time,
  // which cannot fall in a period without real bounds, so its sum stays 0.
  ExpectTotals(*s, 5, 0, 0, 0);

  auto empty = svc_->GenerateMonthlySettlement(kTenant, "2026-07", 1);
  ASSERT_TRUE(empty.ok());
  // A period without any rows still settles, with zeros, and is not an error.
  ExpectTotals(*empty, 0, 0, 0, 0);
}

TEST_F(SettlementTest, ConcurrentFirstRunsBothSucceed) {
  Flow("income", 100, "2026-03-10");
  // The threads just count successes, and the checks run after all have been joined. This keeps
  // the test's assertions on the main thread.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (svc_->GenerateDailySettlement(kTenant, "2026-03-10", 1).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto row = repos_.fin_settlement->GetByPeriod(kTenant, "daily", "2026-03-10");
  ASSERT_TRUE(row.ok());
  // One run inserts the row at version 0 and the other three each raise it by one. A lower number
  // would mean a lost update.
  EXPECT_EQ(row->sync_version, 3);
}

TEST_F(SettlementTest, ListsNewestPeriodFirstByType) {
  // Settled out of order on purpose, so a list in order of insertion would fail the checks below.
  for (const char* day : {"2026-03-08", "2026-03-10", "2026-03-09"}) {
    ASSERT_TRUE(svc_->GenerateDailySettlement(kTenant, day, 1).ok());
  }
  ASSERT_TRUE(svc_->GenerateMonthlySettlement(kTenant, "2026-03", 1).ok());
  core::PageQuery q;
  auto daily = svc_->ListSettlements(kTenant, q, "daily");
  ASSERT_TRUE(daily.ok());
  ASSERT_EQ(daily->items.size(), 3u);
  EXPECT_EQ(daily->items[0].period_key, "2026-03-10");
  EXPECT_EQ(daily->items[2].period_key, "2026-03-08");
  // An empty type lists both kinds together: three daily rows and one monthly.
  EXPECT_EQ(svc_->ListSettlements(kTenant, q, "")->total, 4);
  EXPECT_EQ(svc_->ListSettlements(kTenant + 1, q, "")->total, 0);
}

// Without an identifier node a settlement is refused for now (the request edge answers 503), not
// reported as a fault, and nothing is stored.
TEST_F(SettlementTest, WithoutAnIdentifierNodeASettlementWaits) {
  // Must come before the lease is lost, because Flow itself takes a new identifier.
  Flow("income", 100, "2026-03-10");
  norla::testing::LostLease lease;
  ASSERT_TRUE(lease.Lose().ok());
  auto daily = svc_->GenerateDailySettlement(kTenant, "2026-03-10", 1);
  auto monthly = svc_->GenerateMonthlySettlement(kTenant, "2026-03", 1);
  for (const auto* r : {&daily, &monthly}) {
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().IsUnavailable()) << r->error().Text();
  }
  // The lease is regained before the count, and the last call then settles the same day, showing
  // that the refusal was temporary.
  ASSERT_TRUE(lease.Regain().ok());
  core::PageQuery q;
  EXPECT_EQ(svc_->ListSettlements(kTenant, q, "")->total, 0);
  EXPECT_TRUE(svc_->GenerateDailySettlement(kTenant, "2026-03-10", 1).ok());
}

}  // namespace
}  // namespace norla::service::finance
