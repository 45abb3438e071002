// The dashboard's cache: fresh for 30 seconds per tenant, and never holding a computation that lost a
// query.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/clock.h"
#include "db/db.h"
#include "service/report/dashboard.h"
#include "support/temp_db.h"

namespace norla {
namespace {

using service::report::DashboardService;

class DashboardCacheTest : public ::testing::Test {
 protected:
  void Sale(int64_t tenant, const std::string& no, double amount) {
    core::TimePoint t;
    ASSERT_TRUE(core::ParseLocal(core::TodayLocal(clock_) + " 07:30:00", t));
    auto r = tdb_.db()->Exec(
        "INSERT INTO pos_transaction (id,tenant_id,txn_no,txn_type,total_amount,created_at) VALUES "
        "(:id,:t,:no,'sale',:a,:c)",
        {{"id", ++next_id_}, {"t", tenant}, {"no", no}, {"a", amount}, {"c", core::FormatUTC(t)}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // The rows carry their own ids: only SQLite fills in a missing one.
  int64_t next_id_ = 0;
  testing::TempDb tdb_;
  core::FakeClock clock_{std::chrono::system_clock::now()};
  DashboardService svc_{tdb_.db(), clock_};
};

TEST_F(DashboardCacheTest, FreshForThirtySecondsPerTenant) {
  Sale(1, "A", 10);
  EXPECT_EQ(svc_.GetDashboard(1)->today_sales, 10);
  Sale(1, "B", 5);
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(svc_.GetDashboard(1)->today_sales, 10);  // still the stored figures
  EXPECT_EQ(svc_.GetDashboard(2)->today_sales, 0);   // another tenant never gets them
  clock_.Advance(std::chrono::seconds(20));          // 30 s after the store: stale
  EXPECT_EQ(svc_.GetDashboard(1)->today_sales, 15);
}

TEST_F(DashboardCacheTest, AFailedComputationIsNotKept) {
  Sale(1, "A", 10);
  ASSERT_TRUE(tdb_.db()->Exec("ALTER TABLE pos_transaction_line RENAME TO pos_line_away").ok());
  auto failed = svc_.GetDashboard(1);
  EXPECT_EQ(failed->today_sales, 10);   // the parts that worked still answer
  EXPECT_EQ(failed->today_profit, 10);  // the lost cost counts as 0
  ASSERT_TRUE(tdb_.db()->Exec("ALTER TABLE pos_line_away RENAME TO pos_transaction_line").ok());
  Sale(1, "B", 5);
  EXPECT_EQ(svc_.GetDashboard(1)->today_sales, 15);  // recomputed at once, not served from the cache
}

// 0.1 + 0.2 is 0.30000000000000004 in binary: the dashboard's money is in cents wherever it is summed.
TEST_F(DashboardCacheTest, MoneyIsInCentsWithoutBinaryResidue) {
  Sale(1, "A", 0.1);
  Sale(1, "B", 0.2);
  auto d = svc_.GetDashboard(1);
  EXPECT_EQ(d->today_sales, 0.3);
  EXPECT_EQ(d->today_avg_ticket, 0.15);
  EXPECT_EQ(d->today_profit, 0.3);
  ASSERT_FALSE(d->sales_trend.series.empty());
  EXPECT_EQ(d->sales_trend.series[0].data.back(), 0.3);

  for (auto [id, balance] : {std::pair{1, 0.1}, std::pair{2, 0.2}}) {
    auto r = tdb_.db()->Exec(
        "INSERT INTO fin_receivable (id,tenant_id,receivable_no,partner_id,total_amount,paid_amount,balance,"
        "status) VALUES (:id,1,:no,1,:b,0,:b,0)",
        {{"id", id}, {"no", "AR" + std::to_string(id)}, {"b", balance}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(svc_.GetTodos(1).unpaid_receivables_amount, 0.3);
}

}  // namespace
}  // namespace norla
