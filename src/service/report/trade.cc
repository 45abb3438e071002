// Sales and purchase reports over audited sales deliveries (SC) and purchase receipts (CR).

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/numbers.h"
#include "service/report/services.h"

namespace norla::service::report {

using C = ColumnKind;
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

// One product's lines in scope, as the lines name it (identifier and name): SUM and AVG as the
// database takes them, NULLs skipped.
struct ProductLines {
  int64_t product_id = 0;
  bool named = false;  // the lines' name is not NULL
  std::string name;
  double qty = 0, amount = 0, cost = 0;  // SUM(qty), SUM(amount), SUM(cost_price*qty)
  double price_sum = 0, cost_price_sum = 0;
  int64_t prices = 0, cost_prices = 0;  // lines with a price, with a cost price
  double AvgPrice() const { return prices > 0 ? price_sum / static_cast<double>(prices) : 0; }
  double AvgCost() const { return cost_prices > 0 ? cost_price_sum / static_cast<double>(cost_prices) : 0; }
};

// The lines of the documents in scope summed per product and line name. Summed here in one pass over
// the lines rather than grouped by the database, which sorts every line of the period (most of the
// time of a year's summary) to find the groups. `joins` and `where` may name the product (alias p).
Result<std::vector<ProductLines>> SumByProduct(db::Executor& ex, const std::string& joins,
                                               const std::string& where, const db::Params& params) {
  const std::string sql = "SELECT l.product_id,l.product_name,l.qty,l.amount,l.cost_price,l.price" +
                          std::string(kLinesJoin) + joins + where;
  NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(sql, params));
  std::vector<ProductLines> out;
  std::unordered_map<int64_t, std::vector<size_t>> by_id;  // product id -> its entries (one a name)
  while (rows.Next()) {
    const db::Row& row = rows.row();
    const int64_t id = row.Int64(0);
    const bool named = !row.IsNull(1);
    const std::string_view name = named ? row.Text(1) : std::string_view();
    auto& slots = by_id[id];
    ProductLines* g = nullptr;
    for (size_t i : slots) {
      if (out[i].named == named && out[i].name == name) {
        g = &out[i];
        break;
      }
    }
    if (g == nullptr) {
      slots.push_back(out.size());
      g = &out.emplace_back();
      g->product_id = id;
      g->named = named;
      g->name.assign(name);
    }
    const double qty = row.Float64(2);
    g->qty += qty;
    if (!row.IsNull(3)) g->amount += row.Float64(3);
    if (!row.IsNull(4)) {
      const double cost_price = row.Float64(4);
      g->cost += cost_price * qty;
      g->cost_price_sum += cost_price;
      ++g->cost_prices;
    }
    if (!row.IsNull(5)) {
      g->price_sum += row.Float64(5);
      ++g->prices;
    }
  }
  NORLA_TRY(rows.status());
  return out;
}

// The groups in descending order of `key` (ties in no particular order).
template <class Key>
void SortDescending(std::vector<ProductLines>& groups, Key key) {
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const ProductLines& a, const ProductLines& b) { return key(a) > key(b); });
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
  auto r = NewResult("销售明细", {"单据号", "日期", "客户", "商品", "数量", "单价", "金额", "成本价"}, {C::kText, C::kText, C::kText, C::kText, C::kQty, C::kMoney, C::kMoney, C::kMoney}, sink);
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
  auto r = NewResult("销售汇总(按日)", {"日期", "单数", "总量", "总额", "毛利"}, {C::kText, C::kCount, C::kQty, C::kMoney, C::kMoney}, sink);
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
  NORLA_ASSIGN_OR_RETURN(auto groups, SumByProduct(*db_, product_join, where, p));
  SortDescending(groups, [](const ProductLines& g) { return g.amount; });
  auto r = NewResult("销售汇总(按商品)", {"商品", "数量", "金额", "毛利", "毛利率%"},
                     {C::kText, C::kQty, C::kMoney, C::kMoney, C::kRate}, sink);
  for (auto& g : groups)
    r.Add({std::move(g.name), g.qty, g.amount, g.amount - g.cost, Margin(g.amount, g.cost)});
  return r;
}

Result<ReportResult> SalesReportService::SalesSummaryByCategory(int64_t tenant, const std::string& from,
                                                                const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  // Summed per product first, then each product's sums go to its category: a year's lines look up
  // their product once per product, not once per line. Lines whose product or category is gone form one
  // group "未分类".
  NORLA_ASSIGN_OR_RETURN(auto groups, SumByProduct(*db_, "", where, p));
  std::unordered_map<int64_t, std::string> category_of;
  {
    NORLA_ASSIGN_OR_RETURN(auto rows,
                           db_->Query("SELECT p.id,c.category_name FROM md_product p"
                                      " JOIN md_category c ON c.id=p.category_id AND c.tenant_id=p.tenant_id"
                                      " WHERE p.tenant_id=:t",
                                      {{"t", tenant}}));
    while (rows.Next()) {
      if (!rows.row().IsNull(1)) category_of.emplace(rows.row().Int64(0), rows.row().String(1));
    }
    NORLA_TRY(rows.status());
  }
  ReportResult raw;
  std::unordered_map<std::string, size_t> row_of;
  for (const auto& g : groups) {
    auto c = category_of.find(g.product_id);
    const std::string& cat = c == category_of.end() ? std::string("未分类") : c->second;
    auto [it, added] = row_of.try_emplace(cat, raw.rows.size());
    if (added) raw.rows.push_back({cat, 0.0, 0.0});
    ReportRow& row = raw.rows[it->second];
    row[1] = AsDouble(row[1]) + g.qty;
    row[2] = AsDouble(row[2]) + g.amount;
  }
  std::stable_sort(raw.rows.begin(), raw.rows.end(),
                   [](const ReportRow& a, const ReportRow& b) { return AsDouble(a[2]) > AsDouble(b[2]); });
  double total = 0;
  for (const auto& row : raw.rows) total += AsDouble(row[2]);
  auto r = NewResult("销售汇总(按分类)", {"分类", "数量", "金额", "占比%"}, {C::kText, C::kQty, C::kMoney, C::kText}, sink);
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
      where + " GROUP BY h.partner_id,h.partner_name ORDER BY 3 DESC,h.partner_id";
  NORLA_TRY(ReadRows(ex, sql, p, {Kind::kText, Kind::kInt, Kind::kReal}, r));
  return r;
}

}  // namespace

Result<ReportResult> SalesReportService::SalesSummaryByCustomer(int64_t tenant, const std::string& from,
                                                                const std::string& to, RowSink* sink) {
  return ByPartner(*db_, tenant, "SC", from, to,
                   NewResult("销售汇总(按客户)", {"客户", "单数", "金额"}, {C::kText, C::kCount, C::kMoney}, sink));
}

Result<ReportResult> SalesReportService::SalesProfitAnalysis(int64_t tenant, const std::string& from,
                                                             const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "SC", from, to);
  NORLA_ASSIGN_OR_RETURN(auto groups, SumByProduct(*db_, "", where, p));
  SortDescending(groups, [](const ProductLines& g) { return g.amount - g.cost; });
  auto r = NewResult("销售毛利分析", {"商品", "均价", "均成本", "收入", "成本", "毛利", "毛利率%"}, {C::kText, C::kMoney, C::kMoney, C::kMoney, C::kMoney, C::kMoney, C::kRate}, sink);
  for (auto& g : groups) {
    r.Add({std::move(g.name), core::roundTwo(g.AvgPrice()), core::roundTwo(g.AvgCost()), g.amount, g.cost,
           g.amount - g.cost, Margin(g.amount, g.cost)});
  }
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
  auto r = NewResult("采购明细", {"单据号", "日期", "供应商", "商品", "数量", "单价", "金额"}, {C::kText, C::kText, C::kText, C::kText, C::kQty, C::kMoney, C::kMoney}, sink);
  using K = Kind;
  NORLA_TRY(
      ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kText, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryBySupplier(int64_t tenant, const std::string& from,
                                                                      const std::string& to, RowSink* sink) {
  return ByPartner(*db_, tenant, "CR", from, to,
                   NewResult("采购汇总(按供应商)", {"供应商", "单数", "金额"}, {C::kText, C::kCount, C::kMoney}, sink));
}

Result<ReportResult> PurchaseReportService::PurchaseSummaryByProduct(int64_t tenant, const std::string& from,
                                                                     const std::string& to, RowSink* sink) {
  db::Params p;
  std::string where = Scope(p, tenant, "CR", from, to);
  NORLA_ASSIGN_OR_RETURN(auto groups, SumByProduct(*db_, "", where, p));
  SortDescending(groups, [](const ProductLines& g) { return g.amount; });
  auto r = NewResult("采购汇总(按商品)", {"商品", "数量", "金额", "均价"}, {C::kText, C::kQty, C::kMoney, C::kMoney}, sink);
  for (auto& g : groups) r.Add({std::move(g.name), g.qty, g.amount, core::roundTwo(g.AvgPrice())});
  return r;
}

}  // namespace norla::service::report
