#pragma once

// Today's figures of a tenant for the home page, and its to-do counts. Neither ever fails: a failed
// query is logged and leaves its figure at 0. The dashboard is kept per tenant for 30 seconds, but
// only when every query of its computation succeeded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/json.h"
#include "db/db.h"
#include "service/report/report.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::report {

struct DashboardData {
  double today_sales = 0;
  int64_t today_orders = 0;
  double today_avg_ticket = 0;
  double today_profit = 0;
  ChartData sales_trend;
  ChartData top_products;
  ChartData category_mix;
  int64_t stock_warnings = 0;
  int64_t expiring_items = 0;
  int64_t product_count = 0;
  int64_t partner_count = 0;
  int64_t doc_count = 0;
  int64_t member_count = 0;
  int64_t transaction_count = 0;
  int64_t stock_sku_count = 0;
};
core::Json ToJson(const DashboardData& d);

struct DocCounts {
  int64_t total = 0, purchase = 0, sales = 0, stock_adj = 0;
};

struct TodoSummary {
  DocCounts drafts;
  DocCounts pending_audit;
  int64_t low_stock = 0;
  int64_t overdue_receivables = 0;
  int64_t overdue_payables = 0;
  double unpaid_receivables_amount = 0;
  double unpaid_payables_amount = 0;
  std::string generated_at;  // local "YYYY-MM-DD HH:MM:SS"
};
core::Json ToJson(const TodoSummary& t);

class DashboardService {
 public:
  explicit DashboardService(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock())
      : db_(std::move(db)), clock_(clock) {}
  // Over the set's database.
  explicit DashboardService(const repo::Repos& repos);

  std::shared_ptr<const DashboardData> GetDashboard(int64_t tenant);
  TodoSummary GetTodos(int64_t tenant);

  // The line chart of the last `days` local days (oldest first, labels MM-DD); ok is cleared on failure.
  ChartData BuildSalesTrend(int64_t tenant, int days, bool& ok);
  ChartData BuildTopProducts(int64_t tenant, const std::string& from_utc, const std::string& to_utc,
                             bool& ok);
  ChartData BuildCategoryMix(int64_t tenant, const std::string& from_utc, const std::string& to_utc,
                             bool& ok);

 private:
  struct Entry {
    std::shared_ptr<const DashboardData> data;
    core::TimePoint fetched_at;
  };
  std::shared_ptr<db::Database> db_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> cache_;
};

}  // namespace norla::service::report
