// Till, finance and member reports.

#include <string>
#include <utility>

#include "core/numbers.h"
#include "service/report/services.h"

namespace norla::service::report {

using C = ColumnKind;

// ---- till ---------------------------------------------------------------------------------------------

Result<ReportResult> PosReportService::DailyReport(int64_t tenant, const std::string& from,
                                                   const std::string& to, RowSink* sink) {
  // Gives one row per local day and cashier. The created_at stamps are UTC, so the range bounds
  // and the day shown both have to be turned from local days to UTC or back, or late and early
  // sales would land on the wrong date.
  const auto& d = db_->dialect();
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "created_at", ColumnClock::kUtcStamp, from, to);
  // The same expression is put in the select list and in GROUP BY, so rows are grouped by exactly
  // the day they show.
  const std::string day = DayOf(d, "created_at", ColumnClock::kUtcStamp);
  // Each CASE counts the other transaction type as 0, which lets sales and refunds share one row.
  // Transactions without a cashier gather under id 0, and the 2 in ORDER BY is the position of
  // that cashier column.
  std::string sql = "SELECT " + day +
                    " AS day,COALESCE(cashier_id,0),"
                    "SUM(CASE WHEN txn_type='sale' THEN 1 ELSE 0 END),"
                    "COALESCE(SUM(CASE WHEN txn_type='sale' THEN total_amount ELSE 0 END),0),"
                    "COALESCE(SUM(CASE WHEN txn_type='refund' THEN total_amount ELSE 0 END),0)"
                    " FROM pos_transaction" +
                    where + " AND txn_type IN ('sale','refund') GROUP BY " + day +
                    ",COALESCE(cashier_id,0) ORDER BY day DESC,2";
  // Six columns are declared but the query yields five; the callback below supplies the last one.
  auto r = NewResult("收银日报", {"日期", "收银员ID", "单数", "销售额", "退货额", "净额"}, {C::kText, C::kId, C::kCount, C::kMoney, C::kMoney, C::kMoney}, sink);
  using K = Kind;
  // Net is sales less refunds, so 500 sold and 80 refunded gives 420. The callback runs before the
  // row is added, so the net is rounded as money like its neighbours.
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kId, K::kInt, K::kReal, K::kReal}, r,
                     [](ReportRow& row) { row.emplace_back(AsDouble(row[3]) - AsDouble(row[4])); }));
  return r;
}

// Lists shifts one by one with no grouping, so two shifts on the same day stay two rows.
Result<ReportResult> PosReportService::ShiftSummary(int64_t tenant, const std::string& from,
                                                    const std::string& to, RowSink* sink) {
  const auto& d = db_->dialect();
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  // A shift's start_time is written in local time.
  AppendDateRange(where, p, "start_time", ColumnClock::kLocalStamp, from, to);
  // The last column is counted cash less expected cash: 980 counted against 1000 expected shows
  // -20, a shortage, and a surplus is positive. Missing amounts count as 0.
  std::string sql =
      "SELECT shift_no," + DayOf(d, "start_time", ColumnClock::kLocalStamp) +
      ",cashier_id,COALESCE(total_sales,0),COALESCE(total_refunds,0),COALESCE(cash_actual,0),"
      "COALESCE(cash_expected,0),COALESCE(cash_actual,0)-COALESCE(cash_expected,0) FROM pos_shift" +
      where + " ORDER BY start_time DESC,id DESC";
  auto r = NewResult(
      "交班汇总", {"班次号", "日期", "收银员ID", "销售额", "退货额", "实点现金", "应有现金", "长短款"}, {C::kText, C::kText, C::kId, C::kMoney, C::kMoney, C::kMoney, C::kMoney, C::kMoney}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p,
                     {K::kText, K::kText, K::kId, K::kReal, K::kReal, K::kReal, K::kReal, K::kReal}, r));
  return r;
}

// Works in two passes, because a method's share needs the total of all methods before the first
// row can be written.
Result<ReportResult> PosReportService::PaymentMix(int64_t tenant, const std::string& from,
                                                  const std::string& to, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "created_at", ColumnClock::kUtcStamp, from, to);
  // What the shop kept: the tendered amount less the change handed back.
  std::string sql =
      "SELECT COALESCE(method_name,'') AS m,COALESCE(SUM(amount-COALESCE(change_amount,0)),0) AS kept"
      " FROM pos_payment" +
      where + " GROUP BY COALESCE(method_name,'') ORDER BY kept DESC";
  // This intermediate result has no sink and no column kinds, so its rows stay in memory and keep
  // their unrounded sums. Passing the caller's sink here would stream rows that lack the share
  // column.
  ReportResult raw;
  NORLA_TRY(ReadRows(*db_, sql, p, {Kind::kText, Kind::kReal}, raw));
  double total = 0;
  for (const auto& row : raw.rows) total += AsDouble(row[1]);
  auto r = NewResult("支付方式占比", {"支付方式", "金额", "占比%"}, {C::kText, C::kMoney, C::kText}, sink);
  // With 300 and 100 kept, the total is 400 and the shares read "75.0" and "25.0". The share is
  // text, so Add leaves it as formatted.
  for (auto& row : raw.rows) {
    double amount = AsDouble(row[1]);
    r.Add({std::move(row[0]), amount, Share(amount, total)});
  }
  return r;
}

// ---- finance ------------------------------------------------------------------------------------------

namespace {

// Voided items (status 9) owe nothing and are left out.
Result<ReportResult> Balances(db::Executor& ex, int64_t tenant, const char* table, ReportResult r) {
  // Takes the prepared result by value, with its headers and sink, fills it and hands it back;
  // this way receivables and payables differ only in table and wording.
  db::Params p;
  p.Add("t", tenant);
  // A table name cannot be a bound parameter, so it is joined into the text; it must stay a fixed
  // literal, as both callers pass. COALESCE on status keeps rows whose status is NULL, since
  // NULL<>9 is not true and would drop them. Grouping includes the stored name, so a partner
  // recorded under two names gets two rows.
  std::string sql = std::string(
                        "SELECT COALESCE(partner_name,''),COALESCE(SUM(total_amount),0),"
                        "COALESCE(SUM(COALESCE(paid_amount,0)),0),"
                        "COALESCE(SUM(total_amount-COALESCE(paid_amount,0)),0) AS bal FROM ") +
                    table +
                    " WHERE tenant_id=:t AND COALESCE(status,0)<>9"
                    " GROUP BY partner_id,COALESCE(partner_name,'') ORDER BY bal DESC,partner_id";
  // A failed query returns its error here and the partly filled result is dropped.
  NORLA_TRY(ReadRows(ex, sql, p, {Kind::kText, Kind::kReal, Kind::kReal, Kind::kReal}, r));
  return r;
}

}  // namespace

// No date range is applied: the figures cover all items that are not voided, with the largest
// balance first.
Result<ReportResult> FinanceReportService::ReceivableSummary(int64_t tenant, RowSink* sink) {
  return Balances(*db_, tenant, "fin_receivable",
                  NewResult("应收汇总", {"客户", "应收总额", "已收", "余额"}, {C::kText, C::kMoney, C::kMoney, C::kMoney}, sink));
}

// The same computation as for receivables, over what is owed to suppliers.
Result<ReportResult> FinanceReportService::PayableSummary(int64_t tenant, RowSink* sink) {
  return Balances(*db_, tenant, "fin_payable",
                  NewResult("应付汇总", {"供应商", "应付总额", "已付", "余额"}, {C::kText, C::kMoney, C::kMoney, C::kMoney}, sink));
}

// An empty flow_type lists all types. The flow_date column holds a plain local date, so the bounds
// are compared without any time zone shift and the last day is included.
Result<ReportResult> FinanceReportService::CashflowDetail(int64_t tenant, const std::string& from,
                                                          const std::string& to, const std::string& flow_type,
                                                          int page, int page_size, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "flow_date", ColumnClock::kLocalDate, from, to);
  if (!flow_type.empty()) where += " AND flow_type=:ft", p.Add("ft", flow_type);
  // The id breaks ties between entries of one date. Without it their order could change between
  // queries, and a row could show on two pages or on none.
  std::string sql =
      "SELECT flow_date,flow_type,category,amount,payment_method,ref_no,remark FROM fin_cashflow" + where +
      " ORDER BY flow_date DESC,id DESC" + AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("收支明细", {"日期", "类型", "分类", "金额", "支付方式", "单据号", "备注"}, {C::kText, C::kText, C::kText, C::kMoney, C::kText, C::kText, C::kText}, sink);
  using K = Kind;
  NORLA_TRY(
      ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kReal, K::kText, K::kText, K::kText}, r));
  return r;
}

// Needs the total before any share, so it reads the groups first and builds the report from them,
// as PaymentMix does.
Result<ReportResult> FinanceReportService::ExpenseByCategory(int64_t tenant, const std::string& from,
                                                             const std::string& to, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "expense_date", ColumnClock::kLocalDate, from, to);
  // NULL and empty categories fall into one group; grouping on the bare column would list them as
  // two blank rows.
  std::string sql = "SELECT COALESCE(category,''),COALESCE(SUM(amount),0) AS total FROM fin_expense" + where +
                    " GROUP BY COALESCE(category,'') ORDER BY total DESC";
  // Holds the groups without a sink; only the finished rows below go to the caller's.
  ReportResult raw;
  NORLA_TRY(ReadRows(*db_, sql, p, {Kind::kText, Kind::kReal}, raw));
  double total = 0;
  for (const auto& row : raw.rows) total += AsDouble(row[1]);
  auto r = NewResult("费用统计", {"分类", "金额", "占比%"}, {C::kText, C::kMoney, C::kText}, sink);
  // An expense of 250 in a total of 1000 shows "25.0". When the total is zero or negative, Share
  // gives "0.0" for each row.
  for (auto& row : raw.rows) {
    double amount = AsDouble(row[1]);
    r.Add({std::move(row[0]), amount, Share(amount, total)});
  }
  return r;
}

// ---- members ------------------------------------------------------------------------------------------

std::string RfmSegment(int64_t f, double m) {
  // The tests run from top to bottom and the first match wins, so their order is part of the rule.
  // No purchases decides the segment whatever the amount.
  if (f == 0) return "沉睡客户";
  // Both limits must be met: 6000 spent in 3 purchases fails here on frequency and falls to the
  // next test, which looks at the amount alone.
  if (m >= 5000 && f >= 10) return "重要价值客户";
  if (m >= 2000) return "重要发展客户";
  // Reached only with less than 2000 spent, so frequency decides: 4 purchases end here, 5 go on to
  // the last segment.
  if (f < 5) return "一般发展客户";
  return "一般价值客户";
}

// Starts from the consumption log, so members with no entry in the range are absent. The level is
// a left join, which keeps members who have none.
Result<ReportResult> MemberProfileService::ConsumptionRanking(int64_t tenant, const std::string& from,
                                                              const std::string& to, int page, int page_size,
                                                              RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE cl.tenant_id=:t";
  AppendDateRange(where, p, "cl.created_at", ColumnClock::kUtcStamp, from, to);
  std::string sql =
      "SELECT m.member_name,m.mobile,lv.level_name,COUNT(cl.id),COALESCE(SUM(cl.consume_amount),0) AS total"
      " FROM mbr_consume_log cl"
      " JOIN mbr_member m ON m.id=cl.member_id AND m.tenant_id=cl.tenant_id"
      " LEFT JOIN mbr_level lv ON lv.id=m.level_id AND lv.tenant_id=m.tenant_id" +
      where + " GROUP BY m.id,m.member_name,m.mobile,lv.level_name ORDER BY total DESC,m.id" +
      AppendPage(db_->dialect(), p, page, page_size);
  auto r = NewResult("会员消费排行", {"会员", "手机", "等级", "消费次数", "消费金额", "客单价"}, {C::kText, C::kText, C::kText, C::kCount, C::kMoney, C::kMoney}, sink);
  using K = Kind;
  // The average is the amount over the number of entries: 250 over 3 gives 83.33. The count column
  // must be read as kInt, because std::get throws when the cell holds another type.
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kInt, K::kReal}, r, [](ReportRow& row) {
    const auto n = std::get<int64_t>(row[3]);
    row.emplace_back(n > 0 ? core::roundTwo(AsDouble(row[4]) / static_cast<double>(n)) : 0.0);
  }));
  return r;
}

// Starts from the members and joins the log loosely, so those who never bought are listed too.
// COUNT(cl.id) skips the NULL of such a row and gives 0, where COUNT(*) would give 1 and
// RfmSegment would miss its no-purchase case.
Result<ReportResult> MemberProfileService::RFMAnalysis(int64_t tenant, RowSink* sink) {
  db::Params p;
  p.Add("t", tenant);
  std::string sql =
      "SELECT m.member_name,m.mobile,MAX(cl.created_at),COUNT(cl.id),COALESCE(SUM(cl.consume_amount),0) AS "
      "mon"
      " FROM mbr_member m"
      " LEFT JOIN mbr_consume_log cl ON cl.member_id=m.id AND cl.tenant_id=m.tenant_id"
      " WHERE m.tenant_id=:t GROUP BY m.id,m.member_name,m.mobile ORDER BY mon DESC,m.id";
  auto r =
      NewResult("RFM 分析", {"会员", "手机", "最近消费(R)", "消费频次(F)", "消费金额(M)", "RFM分组"}, {C::kText, C::kText, C::kText, C::kCount, C::kMoney, C::kText}, sink);
  using K = Kind;
  // The segment is chosen from the amount as summed, before Add rounds the cell for display.
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kText, K::kText, K::kInt, K::kReal}, r, [](ReportRow& row) {
    row[2] = UtcToLocalText(std::get<std::string>(row[2]));
    row.emplace_back(RfmSegment(std::get<int64_t>(row[3]), AsDouble(row[4])));
  }));
  return r;
}

// Counts new members per local day, oldest first. Days on which nobody joined have no row; they
// are not filled with 0.
Result<ReportResult> MemberProfileService::MemberGrowth(int64_t tenant, const std::string& from,
                                                        const std::string& to, RowSink* sink) {
  const auto& d = db_->dialect();
  db::Params p;
  p.Add("t", tenant);
  std::string where = " WHERE tenant_id=:t";
  AppendDateRange(where, p, "created_at", ColumnClock::kUtcStamp, from, to);
  const std::string day = DayOf(d, "created_at", ColumnClock::kUtcStamp);
  std::string sql =
      "SELECT " + day + " AS day,COUNT(*) FROM mbr_member" + where + " GROUP BY " + day + " ORDER BY day";
  auto r = NewResult("会员增长趋势", {"日期", "新增会员"}, {C::kText, C::kCount}, sink);
  NORLA_TRY(ReadRows(*db_, sql, p, {Kind::kText, Kind::kInt}, r));
  return r;
}

// Ranks what one member bought by amount over all dates. Refund transactions are not read, so they
// do not lower the figures.
Result<ReportResult> MemberProfileService::ProductPreference(int64_t tenant, int64_t member_id,
                                                             RowSink* sink) {
  db::Params p;
  p.Add("t", tenant).Add("m", member_id);
  // COUNT(*) counts sale lines, not sales: a product on two lines of one receipt counts twice.
  std::string sql =
      // The member's sales first (their index), then their lines: never the tenant's every line.
      "SELECT l.product_name,COALESCE(SUM(l.qty),0),COALESCE(SUM(l.amount),0) AS amt,COUNT(*)"
      " FROM pos_transaction t"
      " CROSS JOIN pos_transaction_line l ON l.tenant_id=t.tenant_id AND l.txn_no=t.txn_no"
      " WHERE t.tenant_id=:t AND t.txn_type='sale' AND t.member_id=:m"
      " GROUP BY l.product_id,l.product_name ORDER BY amt DESC,l.product_id" +
      AppendPage(db_->dialect(), p, 1, 10);
  auto r = NewResult("商品偏好 Top10", {"商品", "数量", "金额", "购买次数"}, {C::kText, C::kQty, C::kMoney, C::kCount}, sink);
  using K = Kind;
  NORLA_TRY(ReadRows(*db_, sql, p, {K::kText, K::kReal, K::kReal, K::kInt}, r));
  return r;
}

}  // namespace norla::service::report
