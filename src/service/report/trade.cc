// Sales and purchase reports over audited sales deliveries (SC) and purchase receipts (CR).

#include <algorithm>
#include <string>
#include <utility>

#include "core/numbers.h"
#include "service/report/services.h"

namespace norla::service::report {
namespace {

// The documents in scope first, then their lines: a period's documents are found on their own index
// and each brings its few lines, instead of every line of the tenant looking up its document. (SQLite
// keeps the tables of a CROSS JOIN in the order written; MySQL reads it as a plain join and picks the
// same order from its statistics.)
constexpr char kLinesJoin[] =
    " FROM biz_doc_header h CROSS JOIN biz_doc_line l ON l.tenant_id=h.tenant_id AND l.doc_no=h.doc_no";
constexpr char kProductJoin[] = " LEFT JOIN md_product p ON p.id=l.product_id AND p.tenant_id=l.tenant_id";

// The document scope, then the date bounds (doc_date is a local date), each only when given.
std::string Scope(db::Params& params, int64_t tenant, const char* doc_type, const std::string& from,
                  const std::string& to) {
  std::string where = " WHERE h.tenant_id=:t AND h.doc_type=:dt AND h.status=2";
  params.Add("t", tenant).Add("dt", doc_type);
  AppendDateRange(where, params, "h.doc_date", ColumnClock::kLocalDate, from, to);
  return where;
}

// A page of the lines of the documents in scope, newest document first, then by document number and
// line, without sorting every line of the period: the documents with a matching line are taken in that
// order first, as many as the page could need (each gives at least one line), and only their lines are
// sorted. A product above 0 keeps only its lines, and only documents that have one.
std::string PagedLines(const db::Dialect& d, db::Params& params, std::string_view columns,
                       const std::string& where, int64_t product_id, int page, int page_size) {
  page = std::max(page, 1);
  page_size = std::max(page_size, 1);
  const std::string page_sql = AppendPage(d, params, page, page_size);
  params.Add("docs", static_cast<int64_t>(page) * page_size);
  std::string doc_has_line =
      " AND EXISTS (SELECT 1 FROM biz_doc_line x WHERE x.tenant_id=h.tenant_id AND x.doc_no=h.doc_no";
  std::string line_filter;
  if (product_id > 0) {
    params.Add("prod", product_id);
    doc_has_line += " AND x.product_id=:prod";
    line_filter = " AND l.product_id=:prod";
  }
  return "SELECT " + std::string(columns) +
         " FROM (SELECT h.tenant_id,h.doc_no,h.doc_date,h.partner_name FROM biz_doc_header h" + where +
         doc_has_line +
         ") ORDER BY h.doc_date DESC,h.doc_no ASC LIMIT :docs) h"
         " CROSS JOIN biz_doc_line l ON l.tenant_id=h.tenant_id AND l.doc_no=h.doc_no" +
         line_filter + " ORDER BY h.doc_date DESC,h.doc_no ASC,l.line_no ASC" + page_sql;
}

}  // namespace

Result<ReportResult> SalesReportService::SalesDetail(int64_t tenant, const std::string& from,
                                                     const std::string& to, int64_t partner_id,
                                                     int64_t product_id, int page, int page_size,
                                                     RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  if (partner_id > 0) where += " AND h.partner_id=:pid", p.Add("pid", partner_id);
  const std::string sql =
      PagedLines(db_->dialect(), p,
                 "h.doc_no,h.doc_date,h.partner_name,l.product_name,l.qty,l.price,l.amount,l.cost_price",
                 where, product_id, page, page_size);
  auto r = NewResult("销售明细", {"单据号", "日期", "客户", "商品", "数量", "单价", "金额", "成本价"}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p,
                     {K::kText, K::kText, K::kText, K::kText, K::kReal, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByDay(int64_t tenant, const std::string& from,
                                                           const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  std::string sql =
      "SELECT h.doc_date,COUNT(DISTINCT h.id),COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.amount),0)-COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + where + " GROUP BY h.doc_date ORDER BY h.doc_date DESC";
  auto r = NewResult("销售汇总(按日)", {"日期", "单数", "总量", "总额", "毛利"}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kInt, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByProduct(int64_t tenant, const std::string& from,
                                                               const std::string& to, int64_t category_id,
                                                               RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  // The product row is looked up only to filter by its category.
  std::string product_join;
  if (category_id > 0) {
    where += " AND p.category_id=:cat", p.Add("cat", category_id);
    product_join = kProductJoin;
  }
  std::string sql =
      "SELECT l.product_name,COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + product_join + where +
      " GROUP BY l.product_id,l.product_name ORDER BY 3 DESC";
  auto r = NewResult("销售汇总(按商品)", {"商品", "数量", "金额", "毛利", "毛利率%"}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal}, r, [](ReportRow& row) {
    const double amount = AsDouble(row[2]), cost = AsDouble(row[3]);
    row[3] = amount - cost;
    row.emplace_back(Margin(amount, cost));
  }));
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByCategory(int64_t tenant, const std::string& from,
                                                                const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  // Summed per product first, then each product's sums go to its category: a year's lines look up
  // their product once per product, not once per line. Lines whose product or category is gone form one
  // group "未分类".
  std::string sql =
      "SELECT COALESCE(c.category_name,'未分类') AS cat,COALESCE(SUM(g.qty),0),COALESCE(SUM(g.amount),0)"
      " FROM (SELECT l.product_id,SUM(l.qty) AS qty,SUM(l.amount) AS amount" +
      std::string(kLinesJoin) + where +
      " GROUP BY l.product_id) g"
      " LEFT JOIN md_product p ON p.id=g.product_id AND p.tenant_id=:t"
      " LEFT JOIN md_category c ON c.id=p.category_id AND c.tenant_id=:t"
      " GROUP BY COALESCE(c.category_name,'未分类') ORDER BY 3 DESC";
  ReportResult raw;
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal}, raw));
  double total = 0;
  for (const auto& row : raw.rows) total += AsDouble(row[2]);
  auto r = NewResult("销售汇总(按分类)", {"分类", "数量", "金额", "占比%"}, sink);
  for (auto& row : raw.rows) {
    double amount = AsDouble(row[2]);
    r.Add({std::move(row[0]), row[1], amount, Share(amount, total)});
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
                                                                const std::string& to, RowSink* sink) {
  return ByPartner(*db_, tenant, "SC", from, to,
                   NewResult("销售汇总(按客户)", {"客户", "单数", "金额"}, sink));
}

Result<ReportResult> SalesReportService::SalesProfitAnalysis(int64_t tenant, const std::string& from,
                                                             const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  std::string sql =
      "SELECT "
      "l.product_name,COALESCE(AVG(l.price),0),COALESCE(AVG(l.cost_price),0),COALESCE(SUM(l.amount),0),"
      "COALESCE(SUM(l.cost_price*l.qty),0),COALESCE(SUM(l.amount),0)-COALESCE(SUM(l.cost_price*l.qty),0)" +
      std::string(kLinesJoin) + where + " GROUP BY l.product_id,l.product_name ORDER BY 6 DESC";
  auto r = NewResult("销售毛利分析", {"商品", "均价", "均成本", "收入", "成本", "毛利", "毛利率%"}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal, K::kReal, K::kReal}, r,
                     [](ReportRow& row) {
                       const double revenue = AsDouble(row[3]), cost = AsDouble(row[4]);
                       row[1] = core::roundTwo(AsDouble(row[1]));
                       row[2] = core::roundTwo(AsDouble(row[2]));
                       row.emplace_back(Margin(revenue, cost));
                     }));
  return r;
}

Result<ReportResult> PurchaseReportService::PurchaseDetail(int64_t tenant, const std::string& from,
                                                           const std::string& to, int64_t partner_id,
                                                           int page, int page_size, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "CR", from, to);
  if (partner_id > 0) where += " AND h.partner_id=:pid", p.Add("pid", partner_id);
  // Lines of one date come in document and line order (any order would do).
  const std::string sql = PagedLines(
      db_->dialect(), p, "h.doc_no,h.doc_date,h.partner_name,l.product_name,l.qty,l.price,l.amount", where, 0,
      page, page_size);
  auto r = NewResult("采购明细", {"单据号", "日期", "供应商", "商品", "数量", "单价", "金额"}, sink);
  using K = Kind;
  NORLA_TRY(
      ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kText, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryBySupplier(int64_t tenant, const std::string& from,
                                                                      const std::string& to, RowSink* sink) {
  return ByPartner(*db_, tenant, "CR", from, to,
                   NewResult("采购汇总(按供应商)", {"供应商", "单数", "金额"}, sink));
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryByProduct(int64_t tenant, const std::string& from,
                                                                     const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "CR", from, to);
  std::string sql =
      "SELECT l.product_name,COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0),COALESCE(AVG(l.price),0)" +
      std::string(kLinesJoin) + where + " GROUP BY l.product_id,l.product_name ORDER BY 3 DESC";
  auto r = NewResult("采购汇总(按商品)", {"商品", "数量", "金额", "均价"}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kReal}, r,
                     [](ReportRow& row) { row[3] = core::roundTwo(AsDouble(row[3])); }));
  return r;
}

}  // namespace norla::service::report
