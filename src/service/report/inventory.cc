// Stock reports over inv_stock and the stock log inv_stock_log (created_at UTC).

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/numbers.h"
#include "service/report/services.h"

namespace norla::service::report {

using C = ColumnKind;

namespace {

// The movement columns of the period summary, in the order shown.
enum SummaryColumn { kPurchase, kPurchaseReturn, kSales, kSalesReturn, kCount, kOtherIn, kOtherOut, kTransfer };

// Each stock-log kind counts in one column with the sign that column has in
//   opening + 进货 - 进退 - 销售 + 销退 + 盘点 + 其他入 - 其他出 + 调拨 = closing,
// so that every movement lands somewhere and each row adds up: the column takes sign x (qty x direction).
// The till's sales (POS) and refunds (RTN) are sales and returns, opening stock (INIT) comes in from
// outside, and a transfer is the net of its sending (KT) and receiving (KT-IN) sides.
struct KindColumn {
  std::string_view kind;
  SummaryColumn column;
  double sign;
};
constexpr KindColumn kKindColumns[] = {
    {"CR", kPurchase, 1},       {"CT", kPurchaseReturn, -1}, {"SC", kSales, -1},    {"POS", kSales, -1},
    {"ST", kSalesReturn, 1},    {"RTN", kSalesReturn, 1},    {"KP", kCount, 1},     {"KI", kOtherIn, 1},
    {"INIT", kOtherIn, 1},      {"KO", kOtherOut, -1},       {"KT", kTransfer, 1},  {"KT-IN", kTransfer, 1},
};

// Adds one kind's sums (of qty, and of qty x direction) of one product to its columns. Rows written when
// a document is voided or unaudited ("-VOID", "-UNAUDIT" after the kind they reverse) count against the
// column of what they reverse. A kind this program does not write (a device's, an import's) is other
// stock in or out by the direction of the movement it stands for.
void FoldKind(std::string_view kind, double plain, double signed_sum, double (&columns)[8]) {
  bool reversal = false;
  for (;;) {
    if (kind.ends_with("-VOID")) {
      kind.remove_suffix(5);
    } else if (kind.ends_with("-UNAUDIT")) {
      kind.remove_suffix(8);
    } else {
      break;
    }
    reversal = true;
  }
  auto add = [&](SummaryColumn c, double v) { columns[c] = core::RoundQty(columns[c] + v); };
  for (const KindColumn& k : kKindColumns) {
    if (k.kind == kind) return add(k.column, k.sign * signed_sum);
  }
  // Directions are 1 and -1: the quantities moved in and out follow from the two sums.
  const double in = (plain + signed_sum) / 2, out = (plain - signed_sum) / 2;
  if (reversal) {
    add(kOtherIn, -out);
    add(kOtherOut, -in);
  } else {
    add(kOtherIn, in);
    add(kOtherOut, out);
  }
}

}  // namespace

Result<ReportResult> InventoryReportService::CurrentStock(int64_t tenant, int64_t warehouse_id,
                                                          int64_t category_id, const std::string& keyword,
                                                          int page, int page_size, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE s.tenant_id=:t";
  if (warehouse_id > 0) where += " AND s.warehouse_id=:wh", p.Add("wh", warehouse_id);
  if (category_id > 0) where += " AND pr.category_id=:cat", p.Add("cat", category_id);
  if (!keyword.empty()) {
    where += " AND (pr.product_name LIKE :kw OR pr.product_code LIKE :kw)";
    p.Add("kw", "%" + keyword + "%");
  }
  std::string sql =
      "SELECT pr.product_name,w.warehouse_name,s.qty,s.avg_cost,s.cost_amount AS stock_value FROM "
      "inv_stock s"
      " JOIN md_product pr ON pr.id=s.product_id AND pr.tenant_id=s.tenant_id"
      " LEFT JOIN md_warehouse w ON w.id=s.warehouse_id AND w.tenant_id=s.tenant_id" +
      where + " ORDER BY stock_value DESC,s.id" + AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("当前库存查询", {"商品", "仓库", "库存量", "成本单价", "库存金额"}, {C::kText, C::kText, C::kQty, C::kMoney, C::kMoney}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kText, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

Result<ReportResult> InventoryReportService::StockFlow(int64_t tenant, const std::string& from,
                                                       const std::string& to, int64_t warehouse_id,
                                                       int64_t product_id, const std::string& doc_no,
                                                       int page, int page_size, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE g.tenant_id=:t";
  AppendDateRange(where, p, "g.created_at", ColumnClock::kUtcStamp, from, to);
  if (warehouse_id > 0) where += " AND g.warehouse_id=:wh", p.Add("wh", warehouse_id);
  if (product_id > 0) where += " AND g.product_id=:prod", p.Add("prod", product_id);
  if (!doc_no.empty()) where += " AND g.doc_no=:no", p.Add("no", doc_no);
  std::string sql =
      "SELECT g.created_at,g.doc_no,g.biz_type,CASE WHEN g.direction=-1 THEN '出库' ELSE '入库' END,"
      "w.warehouse_name,pr.product_name,pr.product_code,g.qty,g.cost_price,COALESCE(g.amount,0),g.before_qty,"
      "g.after_qty"
      " FROM inv_stock_log g"
      " LEFT JOIN md_product pr ON pr.id=g.product_id AND pr.tenant_id=g.tenant_id"
      " LEFT JOIN md_warehouse w ON w.id=g.warehouse_id AND w.tenant_id=g.tenant_id" +
      where + " ORDER BY g.created_at DESC,g.id DESC" + AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("库存变动流水",
                     {"时间", "单据号", "类型", "方向", "仓库", "商品", "编码", "数量", "成本价", "金额",
                      "变动前", "变动后"},
                     {C::kText, C::kText, C::kText, C::kText, C::kText, C::kText, C::kText, C::kQty,
                      C::kMoney, C::kMoney, C::kQty, C::kQty},
                     sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p,
                     {K::kText, K::kText, K::kText, K::kText, K::kText, K::kText, K::kText, K::kReal,
                      K::kReal, K::kReal, K::kReal, K::kReal},
                     r, [](ReportRow& row) { row[0] = UtcToLocalText(std::get<std::string>(row[0])); }));
  return r;
}

Result<ReportResult> InventoryReportService::StockWarning(int64_t tenant, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  // The two warning texts are chosen here and ordered by their UTF-8 bytes afterwards, so every
  // "below minimum" row comes first whatever the database's collation.
  std::string sql =
      "SELECT pr.product_name,w.warehouse_name,s.qty,COALESCE(pr.min_stock,0),COALESCE(pr.max_stock,0)"
      " FROM inv_stock s"
      " JOIN md_product pr ON pr.id=s.product_id AND pr.tenant_id=s.tenant_id"
      " LEFT JOIN md_warehouse w ON w.id=s.warehouse_id AND w.tenant_id=s.tenant_id"
      " WHERE s.tenant_id=:t AND ((pr.min_stock>0 AND s.qty<pr.min_stock) OR (pr.max_stock>0 AND "
      "s.qty>pr.max_stock))"
      " ORDER BY CASE WHEN pr.min_stock>0 AND s.qty<pr.min_stock THEN 0 ELSE 1 END,pr.product_name,s.id";
  auto r = NewResult("库存预警", {"商品", "仓库", "当前库存", "最低库存", "最高库存", "预警"}, {C::kText, C::kText, C::kQty, C::kQty, C::kQty, C::kText}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kText, K::kReal, K::kReal, K::kReal}, r, [](ReportRow& row) {
    const double qty = AsDouble(row[2]), min = AsDouble(row[3]);
    row.emplace_back(std::string(min > 0 && qty < min ? "低于最低库存" : "超过最高库存"));
  }));
  return r;
}

Result<ReportResult> InventoryReportService::StockSummary(int64_t tenant, const std::string& from,
                                                          const std::string& to, int64_t warehouse_id,
                                                          int64_t category_id, const std::string& keyword,
                                                          RowSink* sink) {
  struct Agg {
    double kinds[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // by SummaryColumn
    double net = 0;
  };
  std::unordered_map<int64_t, Agg> movements;
  std::unordered_map<int64_t, double> post;

  // 1. Movements inside the period, summed per product by the database; only the groups are held.
  {
    db::Params p;
    p.Add("t", tenant);
    std::string where = " WHERE tenant_id=:t";
    AppendDateRange(where, p, "created_at", ColumnClock::kUtcStamp, from, to);
    if (warehouse_id > 0) where += " AND warehouse_id=:wh", p.Add("wh", warehouse_id);
    // Summed per product and kind by the database (two sums a row), folded into the columns here.
    std::string sql = "SELECT product_id,biz_type,SUM(qty),SUM(qty*direction) FROM inv_stock_log" + where +
                      " GROUP BY product_id,biz_type";
    auto rows = db_->Query(sql, p);
    if (!rows.ok()) return rows.error().Context("stock summary aggregation");
    while (rows->Next()) {
      const db::Row& row = rows->row();
      Agg& a = movements[row.Int64(0)];
      const double plain = row.Float64(2), signed_sum = row.Float64(3);
      FoldKind(row.Text(1), plain, signed_sum, a.kinds);
      a.net = core::RoundQty(a.net + signed_sum);
    }
    if (!rows->status().ok()) return rows->status().error().Context("stock summary aggregation");
  }

  // 2. Movements after the period, to walk today's stock back to the period's end.
  if (!to.empty()) {
    db::Params p;
    p.Add("t", tenant);
    // Strictly after the last instant the period includes.
    std::string where = " WHERE tenant_id=:t";
    if (core::IsDate(to)) {
      where += " AND created_at >= :after";
      p.Add("after", core::LocalDayEndExclusiveUTC(to));
    } else {
      where += " AND created_at > :after";
      p.Add("after", to + " 23:59:59");
    }
    if (warehouse_id > 0) where += " AND warehouse_id=:wh", p.Add("wh", warehouse_id);
    std::string sql =
        "SELECT product_id,SUM(qty*direction) FROM inv_stock_log" + where + " GROUP BY product_id";
    auto rows = db_->Query(sql, p);
    if (!rows.ok()) return rows.error().Context("stock summary post-change");
    while (rows->Next()) post[rows->row().Int64(0)] = core::RoundQty(rows->row().Float64(1));
    if (!rows->status().ok()) return rows->status().error().Context("stock summary post-change");
  }

  // 3. Every product with its stock now, streamed and joined with the two lookups above.
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE pr.tenant_id=:t";
  if (warehouse_id > 0) where += " AND s.warehouse_id=:wh", p.Add("wh", warehouse_id);
  if (category_id > 0) where += " AND pr.category_id=:cat", p.Add("cat", category_id);
  if (!keyword.empty()) {
    where += " AND (pr.product_name LIKE :kw OR pr.product_code LIKE :kw)";
    p.Add("kw", "%" + keyword + "%");
  }
  std::string sql =
      "SELECT pr.id,pr.product_name,pr.product_code,pr.spec,u.unit_name,COALESCE(SUM(s.qty),0) FROM "
      "md_product pr"
      " LEFT JOIN md_unit u ON u.id=pr.unit_id AND u.tenant_id=pr.tenant_id"
      " LEFT JOIN inv_stock s ON s.product_id=pr.id AND s.tenant_id=pr.tenant_id" +
      where +
      " GROUP BY pr.id,pr.product_name,pr.product_code,pr.spec,u.unit_name ORDER BY pr.product_code,pr.id";
  auto r = NewResult("进销存汇总表",
                     {"商品编码", "商品名称", "规格", "单位", "期初库存", "进货", "进退", "销售", "销退",
                      "盘点", "其他入", "其他出", "调拨", "期末库存"},
                     {C::kText, C::kText, C::kText, C::kText, C::kQty, C::kQty, C::kQty, C::kQty, C::kQty,
                      C::kQty, C::kQty, C::kQty, C::kQty, C::kQty},
                     sink);
  int64_t listed = 0;
  double totals[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // opening, the eight kinds, closing
  auto rows = db_->Query(sql, p);
  if (!rows.ok()) return rows.error().Context("stock summary current stock");
  static const Agg kNone;
  while (rows->Next()) {
    const db::Row& row = rows->row();
    const int64_t id = row.Int64(0);
    auto m = movements.find(id);
    const Agg& a = m == movements.end() ? kNone : m->second;
    auto pc = post.find(id);
    const double closing = core::RoundQty(row.Float64(5) - (pc == post.end() ? 0 : pc->second));
    const double opening = core::RoundQty(closing - a.net);
    bool moved = false;
    for (double k : a.kinds) moved |= (k != 0);
    if (!moved && closing == 0) continue;
    ReportRow out;
    out.reserve(14);
    out.emplace_back(row.String(2));
    out.emplace_back(row.String(1));
    out.emplace_back(row.IsNull(3) ? std::string() : row.String(3));
    out.emplace_back(row.IsNull(4) ? std::string() : row.String(4));
    out.emplace_back(opening);
    totals[0] = core::RoundQty(totals[0] + opening);
    for (int k = 0; k < 8; ++k) {
      out.emplace_back(a.kinds[k]);
      totals[k + 1] = core::RoundQty(totals[k + 1] + a.kinds[k]);
    }
    out.emplace_back(closing);
    totals[9] = core::RoundQty(totals[9] + closing);
    ++listed;
    r.Add(std::move(out));
  }
  if (!rows->status().ok()) return rows->status().error().Context("stock summary current stock");

  static const char* const kTotalKeys[10] = {"期初合计", "进货合计",   "进退合计",   "销售合计", "销退合计",
                                             "盘点合计", "其他入合计", "其他出合计", "调拨合计", "期末合计"};
  r.summary["商品数"] = listed;
  for (int k = 0; k < 10; ++k) r.summary[kTotalKeys[k]] = totals[k];
  return r;
}

Result<ReportResult> InventoryReportService::StockTurnover(int64_t tenant, const std::string& from,
                                                           const std::string& to, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "created_at", ColumnClock::kUtcStamp, from, to);
  // Summed per product first, on the ledger's index in product order (no sort, no table rows), and only
  // then named: a year of movements looks up each product once, not once per movement.
  std::string sql =
      "SELECT pr.product_name,g.inbound,g.outbound FROM (SELECT product_id,"
      "SUM(CASE WHEN direction=1 THEN qty ELSE 0 END) AS inbound,"
      "SUM(CASE WHEN direction=-1 THEN qty ELSE 0 END) AS outbound FROM inv_stock_log" +
      where + " GROUP BY product_id) g JOIN md_product pr ON pr.id=g.product_id AND pr.tenant_id=:t" +
      " ORDER BY g.outbound DESC";
  auto r = NewResult("库存周转率", {"商品", "入库", "出库"}, {C::kText, C::kQty, C::kQty}, sink);
  NORLA_TRY(ReadRows(*db_, sql, p, {Kind::kText, Kind::kReal, Kind::kReal}, r));
  return r;
}

}  // namespace norla::service::report
