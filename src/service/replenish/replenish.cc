/*
 * Turns stock movements into restocking suggestions for one warehouse. Analyze takes a copy of the
 * tenant's settings, sums outgoing quantities per product over the look-back window, matches them
 * in memory with the stock on hand, and works out urgency and order quantity for each product
 * sold. GetSummary runs the same analysis and tallies its result, so it costs the same queries.
 * The settings map is the shared mutable state, guarded by a reader-writer lock that is not held
 * while the database is queried.
 */
#include "service/replenish/replenish.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/logger.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/repos.h"

namespace norla::service::replenish {

Service::Service(const repo::Repos& repos) : Service(repos.db) {}

namespace {

struct SalesRow {
  int64_t product_id = 0;
  std::string product_code{};
  std::string product_name{};
  double total_sold = 0;
};
NORLA_FIELDS(SalesRow, product_id, product_code, product_name, total_sold)

struct StockRow {
  int64_t product_id = 0;
  double qty = 0;
};
NORLA_FIELDS(StockRow, product_id, qty)

double RoundOne(double x) { return std::round(x * 10) / 10; }

// The local calendar date `days` days before now, YYYY-MM-DD.
std::string LocalDateDaysAgo(core::TimePoint now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  // The day may go to zero or below; mktime normalises it, so 15 March 2024 less 30 days, day -15,
  // becomes 14 February.
  lt.tm_mday -= days;
  lt.tm_hour = 12;  // away from any daylight-saving edge
  lt.tm_isdst = -1;
  std::time_t back = std::mktime(&lt);
  std::tm out{};
  localtime_r(&back, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

}  // namespace

Service::Service(std::shared_ptr<db::Database> db, const core::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

Config Service::GetConfig(int64_t tenant_id) const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(tenant_id);
  // A tenant without saved settings gets the defaults, and no entry is created by asking.
  return it == configs_.end() ? Config{} : it->second;
}

void Service::SetConfig(int64_t tenant_id, const ConfigChange& change) {
  std::unique_lock lock(mu_);
  Config& c = configs_[tenant_id];
  // Integers are capped so that the window arithmetic never overflows.
  auto whole = [](double v) { return static_cast<int>(std::min(v, 36500.0)); };
  // A fraction is cut off, so 7.9 days becomes 7, and a value below 1 leaves the setting alone.
  // The look-back therefore stays at least 1, which Analyze needs because it divides by it.
  if (change.SalesDaysLookback >= 1) c.SalesDaysLookback = whole(change.SalesDaysLookback);
  if (change.SafetyFactor > 0) c.SafetyFactor = change.SafetyFactor;
  if (change.DefaultLeadDays >= 1) c.DefaultLeadDays = whole(change.DefaultLeadDays);
  if (change.TargetDaysOfStock >= 1) c.TargetDaysOfStock = whole(change.TargetDaysOfStock);
}

core::Result<std::vector<Suggestion>> Service::Analyze(int64_t tenant_id, int64_t warehouse_id) {
  const Config cfg = GetConfig(tenant_id);
  // The stamps are UTC: the window starts at local midnight of its first day, moved to UTC.
  const std::string since = core::LocalDayStartUTC(LocalDateDaysAgo(clock_.Now(), cfg.SalesDaysLookback));

  auto sales = db_->Select<SalesRow>(
      "SELECT l.product_id AS product_id, COALESCE(MAX(p.product_code),'') AS product_code,"
      " COALESCE(MAX(p.product_name),'') AS product_name,"
      " ABS(SUM(CASE WHEN l.direction=-1 THEN l.qty ELSE 0 END)) AS total_sold"
      " FROM inv_stock_log l LEFT JOIN md_product p ON p.id=l.product_id AND p.tenant_id=l.tenant_id"
      " WHERE l.tenant_id=:tenant AND l.warehouse_id=:warehouse AND l.created_at>=:since"
      " GROUP BY l.product_id"
      " HAVING ABS(SUM(CASE WHEN l.direction=-1 THEN l.qty ELSE 0 END))>0"
      " ORDER BY total_sold DESC, l.product_id",
      {{"tenant", tenant_id}, {"warehouse", warehouse_id}, {"since", since}});
  if (!sales.ok()) return core::Error::Internal("query sales: " + sales.error().Text());
  if (sales->empty()) return std::vector<Suggestion>{};

  auto stock = db_->Select<StockRow>(
      "SELECT product_id, qty FROM inv_stock WHERE tenant_id=:tenant AND warehouse_id=:warehouse",
      {{"tenant", tenant_id}, {"warehouse", warehouse_id}});
  if (!stock.ok()) return core::Error::Internal("query stock: " + stock.error().Text());
  std::unordered_map<int64_t, double> on_hand;
  for (const auto& s : *stock) on_hand[s.product_id] = s.qty;

  auto name =
      db_->Get<std::string>("SELECT warehouse_name FROM md_warehouse WHERE tenant_id=:tenant AND id=:id",
                            {{"tenant", tenant_id}, {"id", warehouse_id}});
  // A failed name lookup costs the label alone; the suggestions are still returned under a
  // placeholder name.
  const std::string warehouse_name = name.ok() ? *name : std::string("未知仓库");

  const double L = cfg.SalesDaysLookback, F = cfg.SafetyFactor, D = cfg.DefaultLeadDays,
               G = cfg.TargetDaysOfStock;
  std::vector<Suggestion> out;
  for (const auto& r : *sales) {
    auto it = on_hand.find(r.product_id);
    // A product sold but without a stock row counts as zero on hand, and so ends up critical.
    const double stock_qty = it == on_hand.end() ? 0 : it->second;
    const double avg = r.total_sold / L;
    const double days = avg > 0 ? stock_qty / avg : 0;
    const double safety = F * (D * avg);
    const double reorder = D * avg + safety;
    // With the default settings and 60 sold, avg is 2, safety 1.5 * 14 = 21 and reorder 35. A
    // stock of 20 lasts 10 days, so it is a warning, and 28 + 21 - 20 = 29 are suggested.
    const double suggest = std::ceil(std::max(0.0, G * avg + safety - stock_qty));
    std::string urgency = "normal";
    if (stock_qty <= 0 || days <= D) {
      urgency = "critical";
    } else if (stock_qty <= reorder) {
      urgency = "warning";
    }
    // Normal products stay listed while they are below target: in the same example a stock of 40
    // is kept with 9 suggested, and 49 or more is dropped.
    if (urgency == "normal" && suggest <= 0) continue;
    Suggestion s;
    s.product_id = r.product_id;
    s.product_code = r.product_code;
    s.product_name = r.product_name;
    s.warehouse_id = warehouse_id;
    s.warehouse_name = warehouse_name;
    s.current_stock = stock_qty;
    // Rounding happens on the way out, after the classification used the exact values, so a shown
    // number can sit on the other side of a limit.
    s.avg_daily_sales = core::roundTwo(avg);
    s.days_of_stock = RoundOne(days);
    s.lead_time_days = cfg.DefaultLeadDays;
    s.safety_stock = RoundOne(safety);
    s.reorder_point = RoundOne(reorder);
    s.suggest_qty = suggest;
    s.urgency = std::move(urgency);
    out.push_back(std::move(s));
  }
  log::Info("replenishment analysis complete",
            {{"tenant_id", tenant_id}, {"warehouse_id", warehouse_id}, {"suggestions", out.size()}});
  return out;
}

core::Result<Summary> Service::GetSummary(int64_t tenant_id, int64_t warehouse_id) {
  auto list = Analyze(tenant_id, warehouse_id);
  if (!list.ok()) return list.error();
  Summary s;
  // Counts the listed suggestions, so well-stocked products that Analyze dropped are not in it.
  s.total_products = static_cast<int64_t>(list->size());
  for (const auto& x : *list) {
    if (x.urgency == "warning") {
      s.warning_count = s.warning_count + 1;
    } else if (x.urgency == "critical") {
      s.critical_count = s.critical_count + 1;
    } else {
      s.normal_count = s.normal_count + 1;
    }
    s.total_suggest_qty += x.suggest_qty;
  }
  return s;
}

}  // namespace norla::service::replenish
