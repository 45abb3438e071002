#pragma once

// Replenishment suggestions for one warehouse: consumption over a look-back window from the stock
// movements, compared with the stock on hand, each product classed critical, warning or normal. The
// analysis settings are kept per tenant, in memory, behind a reader-writer lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"

namespace norla::db {
class Database;
}

namespace norla::repo {
struct Repos;
}
namespace norla::service::replenish {

struct Config {
  int SalesDaysLookback = 30;
  double SafetyFactor = 1.5;
  int DefaultLeadDays = 7;
  int TargetDaysOfStock = 14;
};
NORLA_FIELDS(Config, SalesDaysLookback, SafetyFactor, DefaultLeadDays, TargetDaysOfStock)

struct Suggestion {
  int64_t product_id = 0;
  std::string product_code{};
  std::string product_name{};
  int64_t warehouse_id = 0;
  std::string warehouse_name{};
  double current_stock = 0;
  double avg_daily_sales = 0;
  double days_of_stock = 0;
  core::NumInt64 lead_time_days = 0;
  double safety_stock = 0;
  double reorder_point = 0;
  double suggest_qty = 0;
  std::string urgency{};
};
NORLA_FIELDS(Suggestion, product_id, product_code, product_name, warehouse_id, warehouse_name, current_stock,
             avg_daily_sales, days_of_stock, lead_time_days, safety_stock, reorder_point, suggest_qty,
             urgency)

struct Summary {
  core::NumInt64 total_products = 0;
  core::NumInt64 critical_count = 0;
  core::NumInt64 warning_count = 0;
  core::NumInt64 normal_count = 0;
  double total_suggest_qty = 0;
};
NORLA_FIELDS(Summary, total_products, critical_count, warning_count, normal_count, total_suggest_qty)

// Values greater than 0 replace the current ones; the others stay.
struct ConfigChange {
  double SalesDaysLookback = 0;
  double SafetyFactor = 0;
  double DefaultLeadDays = 0;
  double TargetDaysOfStock = 0;
};

class Service {
 public:
  explicit Service(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock());
  // Over the set's database.
  explicit Service(const repo::Repos& repos);

  core::Result<std::vector<Suggestion>> Analyze(int64_t tenant_id, int64_t warehouse_id);
  core::Result<Summary> GetSummary(int64_t tenant_id, int64_t warehouse_id);
  void SetConfig(int64_t tenant_id, const ConfigChange& change);
  Config GetConfig(int64_t tenant_id) const;

 private:
  std::shared_ptr<db::Database> db_;
  const core::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, Config> configs_;
};

}  // namespace norla::service::replenish
