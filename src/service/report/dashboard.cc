/*
 * Computes the sales dashboard and the to-do counters of a tenant from the database. GetDashboard
 * first looks in a per-tenant cache; on a miss it runs six tasks in parallel, waits for them,
 * combines till sales with delivery documents and stores the result if no query failed. Query
 * failures are logged or flagged and do not reach the caller as errors. GetTodos also queries in
 * parallel but keeps nothing, so each call reads again. The cache is shared between requests and
 * used under its mutex, while the queries run outside it.
 */
#include "service/report/dashboard.h"

#include <chrono>
#include <future>
#include <map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "core/numbers.h"

namespace norla::service::report {
namespace {

constexpr auto kFresh = std::chrono::seconds(30);

// The local date `days` days from `date` ("YYYY-MM-DD"); noon keeps daylight-saving shifts off the date.
std::string AddDays(const std::string& date, int days) {
  core::TimePoint t;
  if (!core::ParseLocal(date + " 12:00:00", t)) return date;
  return core::FormatLocal(t + std::chrono::hours(24) * days, "%Y-%m-%d");
}

core::Json DocCountsJson(const DocCounts& c) {
  return core::Json{
      {"total", c.total}, {"purchase", c.purchase}, {"sales", c.sales}, {"stock_adj", c.stock_adj}};
}

// A scalar read that logs `what` on failure; ok is cleared then.
template <class T>
T Scalar(db::Executor& ex, std::string_view sql, const db::Params& p, const char* what, bool& ok,
         int64_t tenant = 0, bool with_tenant = false) {
  auto r = ex.Get<T>(sql, p);
  if (r.ok()) return *r;
  // No row is a normal answer, worth the zero value, and leaves ok as it was.
  if (r.error().IsNoRows()) return T{};
  // The flag is cleared here and never set to true, so several reads can share one and a later
  // success does not hide an earlier failure.
  ok = false;
  if (what != nullptr) {
    if (with_tenant) {
      log::Warn(what, {log::Err(r.error()), {"tenant", tenant}});
    } else {
      log::Warn(what, {log::Err(r.error())});
    }
  }
  return T{};
}

// Counts products, not stock rows: one that is short in two warehouses counts once. The comparison
// is per row, so stock elsewhere does not make up for it, and a min_stock of 0 means no warning.
constexpr char kStockWarningsSql[] =
    "SELECT COUNT(DISTINCT s.product_id) FROM inv_stock s"
    " JOIN md_product p ON p.id=s.product_id AND p.tenant_id=s.tenant_id"
    " WHERE s.tenant_id=:t AND p.min_stock>0 AND s.qty<p.min_stock AND p.is_active=1";

}  // namespace

core::Json ToJson(const DashboardData& d) {
  return core::Json{{"today_sales", d.today_sales},           {"today_orders", d.today_orders},
                    {"today_avg_ticket", d.today_avg_ticket}, {"today_profit", d.today_profit},
                    {"sales_trend", ToJson(d.sales_trend)},   {"top_products", ToJson(d.top_products)},
                    {"category_mix", ToJson(d.category_mix)}, {"stock_warnings", d.stock_warnings},
                    {"expiring_items", d.expiring_items},     {"product_count", d.product_count},
                    {"partner_count", d.partner_count},       {"doc_count", d.doc_count},
                    {"member_count", d.member_count},         {"transaction_count", d.transaction_count},
                    {"stock_sku_count", d.stock_sku_count}};
}

core::Json ToJson(const TodoSummary& t) {
  return core::Json{{"drafts", DocCountsJson(t.drafts)},
                    {"pending_audit", DocCountsJson(t.pending_audit)},
                    {"low_stock", t.low_stock},
                    {"overdue_receivables", t.overdue_receivables},
                    {"overdue_payables", t.overdue_payables},
                    {"unpaid_receivables_amount", t.unpaid_receivables_amount},
                    {"unpaid_payables_amount", t.unpaid_payables_amount},
                    {"generated_at", t.generated_at}};
}

// Lays out the axis first with a zero for each day, then adds the till sales and the SC documents
// into the same slots, so days without sales still show and a day with both holds their sum.
ChartData DashboardService::BuildSalesTrend(int64_t tenant, int days, bool& ok) {
  ChartData c;
  c.type = "line";
  c.title = "近" + std::to_string(days) + "日销售趋势";
  const std::string today = core::TodayLocal(clock_);
  // Today is one of the days, hence the minus one: 7 days ending on 2024-03-10 start on
  // 2024-03-04.
  const std::string start = AddDays(today, -(days - 1));
  std::map<std::string, size_t> pos;
  for (int i = 0; i < days; ++i) {
    std::string day = AddDays(start, i);
    // The full date is the key for matching query rows, while the label drops the year: 2024-03-05
    // is shown as 03-05.
    pos[day] = c.labels.size();
    c.labels.push_back(day.size() > 5 ? day.substr(5) : day);
  }
  ChartSeries s{"销售额", std::vector<double>(c.labels.size(), 0.0)};
  auto add = [&](std::string_view sql, const db::Params& p, const char* what) {
    auto rows = db_->Query(sql, p);
    if (rows.ok()) {
      while (rows->Next()) {
        // Neither query has an upper date limit, so rows dated after today find no slot here and
        // are skipped.
        auto it = pos.find(rows->row().String(0));
        if (it != pos.end()) s.data[it->second] = core::roundTwo(s.data[it->second] + rows->row().Float64(1));
      }
    }
    // Covers both a query that did not start and one that broke off while its rows were read; in
    // the latter case the amounts already added stay, and ok tells the caller.
    const core::Status st = rows.ok() ? rows->status() : core::Status(rows.error());
    if (!st.ok()) {
      ok = false;
      log::Warn(what, {log::Err(st.error())});
    }
  };
  const auto& d = db_->dialect();
  // The same expression must stand in SELECT and GROUP BY, and its text must match the keys in
  // pos, or the rows are dropped as unknown days.
  const std::string day = DayOf(d, "created_at", ColumnClock::kUtcStamp);
  add("SELECT " + day +
          ",COALESCE(SUM(total_amount),0) FROM pos_transaction"
          " WHERE tenant_id=:t AND txn_type='sale' AND created_at>=:from GROUP BY " +
          day,
      db::Params{{"t", tenant}, {"from", core::LocalDayStartUTC(start)}},
      "dashboard: POS sales trend query failed");
  add("SELECT doc_date,COALESCE(SUM(total_amount),0) FROM biz_doc_header"
      " WHERE tenant_id=:t AND doc_type='SC' AND status=2 AND doc_date>=:from GROUP BY doc_date",
      db::Params{{"t", tenant}, {"from", start}}, "dashboard: SC sales trend query failed");
  c.series.push_back(std::move(s));
  return c;
}

namespace {

// Runs a two-column query, label then amount, and turns it into a chart with one series. The
// points keep the order of the SQL, so sorting and grouping are up to the caller's statement.
ChartData TodayChart(db::Executor& ex, std::string_view sql, int64_t tenant, const std::string& from_utc,
                     const std::string& to_utc, const char* type, const char* title, const char* series,
                     const char* what, bool& ok) {
  ChartData c;
  c.type = type;
  c.title = title;
  ChartSeries s{series, {}};
  // limit and offset serve the top list; the category mix has no limit and ignores them.
  auto rows =
      ex.Query(sql, {{"t", tenant}, {"from", from_utc}, {"to", to_utc}, {"limit", 10}, {"offset", 0}});
  std::vector<std::string> labels;
  if (rows.ok()) {
    while (rows->Next()) {
      labels.push_back(rows->row().IsNull(0) ? std::string() : rows->row().String(0));
      s.data.push_back(core::roundTwo(rows->row().Float64(1)));
    }
  }
  const core::Status st = rows.ok() ? rows->status() : core::Status(rows.error());
  if (!st.ok()) {
    // Clears what was read before the error, so the chart is either complete or empty, never a
    // part of the ranking.
    ok = false;
    log::Warn(what, {log::Err(st.error())});
    labels.clear();
    s.data.clear();
  }
  c.labels = std::move(labels);
  c.series.push_back(std::move(s));
  return c;
}

}  // namespace

// Groups by the product name stored on the receipt line, not by product id, so two products with
// the same name share a bar. The end of the window is exclusive.
ChartData DashboardService::BuildTopProducts(int64_t tenant, const std::string& from_utc,
                                             const std::string& to_utc, bool& ok) {
  const std::string sql =
      "SELECT COALESCE(l.product_name,'') AS name,COALESCE(SUM(l.amount),0) AS amt FROM pos_transaction_line "
      "l"
      " JOIN pos_transaction t ON t.txn_no=l.txn_no AND t.tenant_id=l.tenant_id"
      " WHERE t.tenant_id=:t AND t.txn_type='sale' AND t.created_at>=:from AND t.created_at<:to"
      " GROUP BY COALESCE(l.product_name,'') ORDER BY amt DESC" +
      std::string(db_->dialect().LimitOffset());
  return TodayChart(*db_, sql, tenant, from_utc, to_utc, "bar", "商品销售Top10", "销售额",
                    "dashboard: top products query failed", ok);
}

// The left joins keep lines whose product or category cannot be found; they are gathered under the
// fallback label instead of vanishing from the mix.
ChartData DashboardService::BuildCategoryMix(int64_t tenant, const std::string& from_utc,
                                             const std::string& to_utc, bool& ok) {
  const std::string sql =
      "SELECT COALESCE(c.category_name,'未分类') AS cat,COALESCE(SUM(l.amount),0) AS amt FROM "
      "pos_transaction_line l"
      " JOIN pos_transaction t ON t.txn_no=l.txn_no AND t.tenant_id=l.tenant_id"
      " LEFT JOIN md_product p ON p.id=l.product_id AND p.tenant_id=l.tenant_id"
      " LEFT JOIN md_category c ON c.id=p.category_id AND c.tenant_id=l.tenant_id"
      " WHERE t.tenant_id=:t AND t.txn_type='sale' AND t.created_at>=:from AND t.created_at<:to"
      " GROUP BY COALESCE(c.category_name,'未分类') ORDER BY amt DESC";
  return TodayChart(*db_, sql, tenant, from_utc, to_utc, "pie", "分类销售占比", "金额",
                    "dashboard: category mix query failed", ok);
}

std::shared_ptr<const DashboardData> DashboardService::GetDashboard(int64_t tenant) {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(tenant);
    // Callers share one const object through the pointer, so a hit copies no data. The lock ends
    // with this block: two requests that miss together both compute, and the later one to finish
    // replaces the entry.
    if (it != cache_.end() && clock_.Now() - it->second.fetched_at < kFresh) return it->second.data;
  }

  const std::string today = core::TodayLocal(clock_);
  const std::string tomorrow = AddDays(today, 1);
  // pos_transaction.created_at is UTC: today's window is the UTC span of the local day.
  const std::string from_utc = core::LocalDayStartUTC(today);
  const std::string to_utc = core::LocalDayEndExclusiveUTC(today);
  auto out = std::make_shared<DashboardData>();
  db::Executor& ex = *db_;

  struct Totals {
    double sum = 0, cost = 0;
    int64_t count = 0;
    bool ok = true;
  };
  auto till = std::async(std::launch::async, [&] {
    Totals t;
    db::Params p{{"t", tenant}, {"from", from_utc}, {"to", to_utc}};
    auto r = ex.Query(
        "SELECT COALESCE(SUM(total_amount),0),COUNT(*) FROM pos_transaction"
        " WHERE tenant_id=:t AND txn_type='sale' AND created_at>=:from AND created_at<:to",
        p);
    core::Status st = r.ok() ? core::Status() : core::Status(r.error());
    if (r.ok() && r->Next()) {
      t.sum = core::roundTwo(r->row().Float64(0));
      t.count = r->row().Int64(1);
    }
    if (r.ok() && !r->status().ok()) st = r->status();
    if (!st.ok()) {
      t.ok = false;
      log::Warn("dashboard: today POS query failed", {log::Err(st.error())});
    }
    t.cost = Scalar<double>(
        ex,
        "SELECT COALESCE(SUM(l.cost_price*l.qty),0) FROM pos_transaction_line l"
        " JOIN pos_transaction t ON t.txn_no=l.txn_no AND t.tenant_id=l.tenant_id"
        " WHERE t.tenant_id=:t AND t.txn_type='sale' AND t.created_at>=:from AND t.created_at<:to",
        p, "dashboard: today cost query failed", t.ok);
    return t;
  });
  auto deliveries = std::async(std::launch::async, [&] {
    Totals t;
    // Documents are matched by local date and not by a UTC stamp, hence today and tomorrow as
    // limits in place of the UTC window.
    auto r = ex.Query(
        "SELECT COALESCE(SUM(total_amount),0),COUNT(*) FROM biz_doc_header"
        " WHERE tenant_id=:t AND doc_type='SC' AND status=2 AND doc_date>=:from AND doc_date<:to",
        {{"t", tenant}, {"from", today}, {"to", tomorrow}});
    core::Status st = r.ok() ? core::Status() : core::Status(r.error());
    if (r.ok() && r->Next()) {
      t.sum = core::roundTwo(r->row().Float64(0));
      t.count = r->row().Int64(1);
    }
    if (r.ok() && !r->status().ok()) st = r->status();
    if (!st.ok()) {
      t.ok = false;
      log::Warn("dashboard: today SC query failed", {log::Err(st.error())});
    }
    return t;
  });
  // Each flag is written by one task and read after that task's get(), so no lock is needed. They
  // are declared before the futures that refer to them: a std::async future waits in its
  // destructor, so on an exception the tasks finish before the flags go away.
  bool trend_ok = true, top_ok = true, mix_ok = true, counts_ok = true;
  auto trend = std::async(std::launch::async, [&] { return BuildSalesTrend(tenant, 7, trend_ok); });
  auto top =
      std::async(std::launch::async, [&] { return BuildTopProducts(tenant, from_utc, to_utc, top_ok); });
  auto mix =
      std::async(std::launch::async, [&] { return BuildCategoryMix(tenant, from_utc, to_utc, mix_ok); });
  auto counts = std::async(std::launch::async, [&] {
    // Serves as a carrier for the count fields, which are copied out one by one below. The reads
    // run one after another in this task, and the ones given a null text fail without a log line
    // but still clear the flag.
    DashboardData c;
    db::Params p{{"t", tenant}};
    c.product_count = Scalar<int64_t>(
        ex, "SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND is_active=1", p, nullptr, counts_ok);
    c.partner_count = Scalar<int64_t>(
        ex, "SELECT COUNT(*) FROM md_partner WHERE tenant_id=:t AND is_active=1", p, nullptr, counts_ok);
    c.doc_count =
        Scalar<int64_t>(ex, "SELECT COUNT(*) FROM biz_doc_header WHERE tenant_id=:t", p, nullptr, counts_ok);
    c.member_count =
        Scalar<int64_t>(ex, "SELECT COUNT(*) FROM mbr_member WHERE tenant_id=:t", p, nullptr, counts_ok);
    c.transaction_count =
        Scalar<int64_t>(ex, "SELECT COUNT(*) FROM pos_transaction WHERE tenant_id=:t", p, nullptr, counts_ok);
    c.stock_sku_count =
        Scalar<int64_t>(ex, "SELECT COUNT(DISTINCT product_id) FROM inv_stock WHERE tenant_id=:t AND qty>0",
                        p, nullptr, counts_ok);
    c.stock_warnings =
        Scalar<int64_t>(ex, kStockWarningsSql, p, "dashboard: stock warnings query failed", counts_ok);
    return c;
  });

  const Totals t = till.get();
  const Totals dl = deliveries.get();
  out->sales_trend = trend.get();
  out->top_products = top.get();
  out->category_mix = mix.get();
  const DashboardData c = counts.get();
  out->product_count = c.product_count;
  out->partner_count = c.partner_count;
  out->doc_count = c.doc_count;
  out->member_count = c.member_count;
  out->transaction_count = c.transaction_count;
  out->stock_sku_count = c.stock_sku_count;
  out->stock_warnings = c.stock_warnings;

  // Money as the pages show it, in cents: sums of many amounts carry binary residue.
  out->today_sales = core::roundTwo(t.sum + dl.sum);
  out->today_orders = t.count + dl.count;
  // No orders leaves the average at its initial value and avoids dividing by zero. With 300.00
  // from 4 till sales and 200.00 from 1 delivery the ticket is 500.00 / 5 = 100.00.
  if (out->today_orders > 0)
    out->today_avg_ticket = core::roundTwo(out->today_sales / static_cast<double>(out->today_orders));
  out->today_profit = core::roundTwo(out->today_sales - core::roundTwo(t.cost));

  // A computation that lost a query answers its zeros this once but is never kept: the next request
  // tries again instead of serving the zeros for 30 seconds.
  if (t.ok && dl.ok && trend_ok && top_ok && mix_ok && counts_ok) {
    std::lock_guard lock(mu_);
    // Age counts from the end of the computation. From here on the object is shared with other
    // requests, so it must not be changed.
    cache_[tenant] = Entry{out, clock_.Now()};
  }
  return out;
}

TodoSummary DashboardService::GetTodos(int64_t tenant) {
  TodoSummary s;
  s.generated_at = core::NowLocalText(clock_);
  const std::string today = core::TodayLocal(clock_);
  db::Executor& ex = *db_;

  {
    auto rows = ex.Query(
        "SELECT status,CASE WHEN doc_type IN ('CD','CR','CT') THEN 'purchase'"
        " WHEN doc_type IN ('SD','SC','ST') THEN 'sales'"
        " WHEN doc_type IN ('KI','KO','KP','KT','KJ') THEN 'stock_adj' ELSE 'other' END AS area,COUNT(*)"
        " FROM biz_doc_header WHERE tenant_id=:t AND status IN (0,1) GROUP BY status,area",
        {{"t", tenant}});
    if (rows.ok()) {
      while (rows->Next()) {
        const db::Row& row = rows->row();
        DocCounts& dc = row.Int64(0) == 0 ? s.drafts : s.pending_audit;
        const std::string area = row.String(1);
        const int64_t n = row.Int64(2);
        // Types outside the three groups come as 'other' and count in the total alone, so total
        // can exceed the sum of the parts: 3 purchase and 2 other give a total of 5.
        dc.total += n;
        if (area == "purchase") dc.purchase += n;
        if (area == "sales") dc.sales += n;
        if (area == "stock_adj") dc.stock_adj += n;
      }
    }
    const core::Status st = rows.ok() ? rows->status() : core::Status(rows.error());
    if (!st.ok()) log::Warn("todos: doc counts query failed", {log::Err(st.error()), {"tenant", tenant}});
  }

  struct Owed {
    int64_t overdue = 0;
    double unpaid = 0;
  };
  // Voided items (status 9) owe nothing, whatever balance they were left with.
  auto owed = [&](const char* table, const char* what) {
    // An item due today is not yet overdue, and one without a due date never is, though its
    // balance still counts as unpaid.
    Owed o;
    // The table name is joined into the text because SQL cannot bind an identifier; the calls
    // below pass fixed literals, and the values go through parameters.
    auto rows = ex.Query(std::string("SELECT COALESCE(SUM(CASE WHEN due_date IS NOT NULL AND due_date<:today"
                                     " THEN 1 ELSE 0 END),0),COALESCE(SUM(balance),0) FROM ") +
                             table + " WHERE tenant_id=:t AND balance>0 AND COALESCE(status,0)<>9",
                         {{"t", tenant}, {"today", today}});
    if (rows.ok() && rows->Next()) {
      o.overdue = rows->row().Int64(0);
      o.unpaid = core::roundTwo(rows->row().Float64(1));
    }
    const core::Status st = rows.ok() ? rows->status() : core::Status(rows.error());
    if (!st.ok()) log::Warn(what, {log::Err(st.error()), {"tenant", tenant}});
    return o;
  };
  auto low = std::async(std::launch::async, [&] {
    // Scalar requires a flag, but nothing is cached here, so its value is dropped and a failure
    // shows as zero with a warning in the log.
    bool ok = true;
    return Scalar<int64_t>(ex, kStockWarningsSql, db::Params{{"t", tenant}}, "todos: low stock query failed",
                           ok, tenant, true);
  });
  auto recv = std::async(std::launch::async,
                         [&] { return owed("fin_receivable", "todos: receivables query failed"); });
  auto pay =
      std::async(std::launch::async, [&] { return owed("fin_payable", "todos: payables query failed"); });
  s.low_stock = low.get();
  const Owed r = recv.get(), p = pay.get();
  s.overdue_receivables = r.overdue;
  s.unpaid_receivables_amount = r.unpaid;
  s.overdue_payables = p.overdue;
  s.unpaid_payables_amount = p.unpaid;
  return s;
}

}  // namespace norla::service::report
