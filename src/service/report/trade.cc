// Sales and purchase reports over audited sales deliveries (SC) and purchase receipts (CR).

#include <string>
#include <utility>

#include "core/numbers.h"
#include "service/report/services.h"

namespace norla::service::report {

using C = ColumnKind;
namespace {

constexpr char kLinesJoin[] =
    " FROM biz_doc_line l JOIN biz_doc_header h ON h.doc_no=l.doc_no AND h.tenant_id=l.tenant_id";
constexpr char kProductJoin[] = " LEFT JOIN md_product p ON p.id=l.product_id AND p.tenant_id=l.tenant_id";
constexpr char kCategoryJoin[] = " LEFT JOIN md_category c ON c.id=p.category_id AND c.tenant_id=l.tenant_id";

// The document scope, then the date bounds (doc_date is a local date), each only when given.
std::string Scope(db::Params& params, int64_t tenant, const char* doc_type, const std::string& from,
                  const std::string& to) {
  std::string where = " WHERE h.tenant_id=:t AND h.doc_type=:dt AND h.status=2";
  params.Add("t", tenant).Add("dt", doc_type);
  AppendDateRange(where, params, "h.doc_date", ColumnClock::kLocalDate, from, to);
  return where;
}

}  // namespace

Result<ReportResult> SalesReportService::SalesDetail(int64_t tenant, const std::string& from,
                                                     const std::string& to, int64_t partner_id,
                                                     int64_t product_id, int page, int page_size) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  if (partner_id > 0) where += " AND h.partner_id=:pid", p.Add("pid", partner_id);
  if (product_id > 0) where += " AND l.product_id=:prod", p.Add("prod", product_id);
  std::string sql =
      "SELECT h.doc_no,h.doc_date,h.partner_name,l.product_name,l.qty,l.price,l.amount,l.cost_price" +
      std::string(kLinesJoin) + where + " ORDER BY h.doc_date DESC,h.doc_no ASC,l.line_no ASC" +
      AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("销售明细", {"单据号", "日期", "客户", "商品", "数量", "单价", "金额", "成本价"},
                     {C::kText, C::kText, C::kText, C::kText, C::kQty, C::kMoney, C::kMoney, C::kMoney});
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p,
                     {K::kText, K::kText, K::kText, K::kText, K::kReal, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByDay(int64_t tenant, const std::string& from,
                                                           const std::string& to) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  std::string sql =
      "SELECT h.doc_date,COUNT(DISTINCT h.id),COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.amount),0)-COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + where + " GROUP BY h.doc_date ORDER BY h.doc_date DESC";
  auto r = NewResult("销售汇总(按日)", {"日期", "单数", "总量", "总额", "毛利"},
                     {C::kText, C::kCount, C::kQty, C::kMoney, C::kMoney});
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kInt, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByProduct(int64_t tenant, const std::string& from,
                                                               const std::string& to, int64_t category_id) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  if (category_id > 0) where += " AND p.category_id=:cat", p.Add("cat", category_id);
  std::string sql =
      "SELECT l.product_name,COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + kProductJoin + where +
      " GROUP BY l.product_id,l.product_name ORDER BY 3 DESC";
  ReportResult raw;
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal}, raw));
  auto r = NewResult("销售汇总(按商品)", {"商品", "数量", "金额", "毛利", "毛利率%"},
                     {C::kText, C::kQty, C::kMoney, C::kMoney, C::kRate});
  for (auto& row : raw.rows) {
    double amount = AsDouble(row[2]), cost = AsDouble(row[3]);
    r.rows.push_back({std::move(row[0]), row[1], amount, amount - cost, Margin(amount, cost)});
  }
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByCategory(int64_t tenant, const std::string& from,
                                                                const std::string& to) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  // Lines whose product or category is gone form one group "未分类".
  std::string sql =
      "SELECT COALESCE(c.category_name,'未分类') AS cat,COALESCE(SUM(l.qty),0),"
      "COALESCE(SUM(l.amount),0)" +
      std::string(kLinesJoin) + kProductJoin + kCategoryJoin + where +
      " GROUP BY COALESCE(c.category_name,'未分类') ORDER BY 3 DESC";
  ReportResult raw;
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal}, raw));
  double total = 0;
  for (const auto& row : raw.rows) total += AsDouble(row[2]);
  auto r = NewResult("销售汇总(按分类)", {"分类", "数量", "金额", "占比%"},
                     {C::kText, C::kQty, C::kMoney, C::kText});
  for (auto& row : raw.rows) {
    double amount = AsDouble(row[2]);
    r.rows.push_back({std::move(row[0]), row[1], amount, Share(amount, total)});
  }
  return r;
}

namespace {

Result<ReportResult> ByPartner(db::Executor& ex, int64_t tenant, const char* doc_type,
                               const std::string& from, const std::string& to, ReportResult r) {
  db::Params p;
  std::string where = Scope(p, tenant, doc_type, from, to);
  std::string sql =
      "SELECT h.partner_name,COUNT(DISTINCT h.id),COALESCE(SUM(h.total_amount),0) FROM biz_doc_header h" +
      where + " GROUP BY h.partner_id,h.partner_name ORDER BY 3 DESC";
  NORLA_TRY(ReadRows(ex, sql, p, {Kind::kText, Kind::kInt, Kind::kReal}, r));
  return r;
}

}  // namespace

Result<ReportResult> SalesReportService::SalesSummaryByCustomer(int64_t tenant, const std::string& from,
                                                                const std::string& to) {
  return ByPartner(*db_, tenant, "SC", from, to,
                   NewResult("销售汇总(按客户)", {"客户", "单数", "金额"}, {C::kText, C::kCount, C::kMoney}));
}

Result<ReportResult> SalesReportService::SalesProfitAnalysis(int64_t tenant, const std::string& from,
                                                             const std::string& to) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  std::string sql =
      "SELECT "
      "l.product_name,COALESCE(AVG(l.price),0),COALESCE(AVG(l.cost_price),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.cost_price*l.qty),0),COALESCE(SUM(l.amount),0)-COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + where + " GROUP BY l.product_id,l.product_name ORDER BY 6 DESC";
  ReportResult raw;
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal, K::kReal, K::kReal}, raw));
  auto r = NewResult("销售毛利分析", {"商品", "均价", "均成本", "收入", "成本", "毛利", "毛利率%"},
                     {C::kText, C::kMoney, C::kMoney, C::kMoney, C::kMoney, C::kMoney, C::kRate});
  for (auto& row : raw.rows) {
    double revenue = AsDouble(row[3]), cost = AsDouble(row[4]);
    r.rows.push_back({std::move(row[0]), core::roundTwo(AsDouble(row[1])), core::roundTwo(AsDouble(row[2])),
                      revenue, cost, row[5], Margin(revenue, cost)});
  }
  return r;
}

Result<ReportResult> PurchaseReportService::PurchaseDetail(int64_t tenant, const std::string& from,
                                                           const std::string& to, int64_t partner_id,
                                                           int page, int page_size) {
  db::Params p;
  std::string where = Scope(p, tenant, "CR", from, to);
  if (partner_id > 0) where += " AND h.partner_id=:pid", p.Add("pid", partner_id);
  std::string sql = "SELECT h.doc_no,h.doc_date,h.partner_name,l.product_name,l.qty,l.price,l.amount" +
                    std::string(kLinesJoin) + where + " ORDER BY h.doc_date DESC" +
                    AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("采购明细", {"单据号", "日期", "供应商", "商品", "数量", "单价", "金额"},
                     {C::kText, C::kText, C::kText, C::kText, C::kQty, C::kMoney, C::kMoney});
  using K = Kind;
  NORLA_TRY(
      ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kText, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryBySupplier(int64_t tenant, const std::string& from,
                                                                      const std::string& to) {
  return ByPartner(
      *db_, tenant, "CR", from, to,
      NewResult("采购汇总(按供应商)", {"供应商", "单数", "金额"}, {C::kText, C::kCount, C::kMoney}));
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryByProduct(int64_t tenant, const std::string& from,
                                                                     const std::string& to) {
  db::Params p;
  std::string where = Scope(p, tenant, "CR", from, to);
  std::string sql =
      "SELECT l.product_name,COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),COALESCE(AVG(l.price),0)" +
      std::string(kLinesJoin) + where + " GROUP BY l.product_id,l.product_name ORDER BY 3 DESC";
  auto r = NewResult("采购汇总(按商品)", {"商品", "数量", "金额", "均价"},
                     {C::kText, C::kQty, C::kMoney, C::kMoney});
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal}, r));
  for (auto& row : r.rows) row[3] = core::roundTwo(AsDouble(row[3]));
  return r;
}

}  // namespace norla::service::report
