/*
 * Turns report requests into calls on the report services and answers with JSON or with an Excel
 * workbook. The JSON methods read date range, paging and filters from the query; unusable paging
 * or filter ids fall back to defaults instead of failing the request. ExportReport uses the same
 * service methods, but picks one by name from a table and passes it a row sink that writes the
 * workbook while the report runs. Its steps depend on their order: find the report, check the
 * permission, open the sheet, run, finish, and only then serve the file.
 */
#include "http/handler/report_handler.h"

#include <functional>
#include <map>
#include <utility>

#include "core/download.h"
#include "core/error.h"
#include "core/json.h"
#include "core/perm.h"
#include "service/auth/service.h"

namespace norla::http::handler {

using service::report::ReportResult;
using ReportRun = core::Result<ReportResult>;

// All services share the same repositories. The excel member is not assigned here and stays as its
// own construction leaves it.
ReportServices ReportServices::Build(const repo::Repos& repos) {
  namespace r = service::report;
  ReportServices s;
  s.dashboard = std::make_shared<r::DashboardService>(repos);
  s.sales = std::make_shared<r::SalesReportService>(repos);
  s.purchase = std::make_shared<r::PurchaseReportService>(repos);
  s.inventory = std::make_shared<r::InventoryReportService>(repos);
  s.pos = std::make_shared<r::PosReportService>(repos);
  s.finance = std::make_shared<r::FinanceReportService>(repos);
  s.member = std::make_shared<r::MemberProfileService>(repos);
  return s;
}

// The two bounds are passed on as the text that was sent; neither their form nor their order is
// checked at this point.
DateRange ParseDateRange(const Context& c) { return DateRange{c.Query("from"), c.Query("to")}; }

// Bad input never fails the request. The page is held between 1 and 1000000000, which keeps the
// cast to a 32-bit int in range. The size is not clipped: anything unreadable or outside 1 to 500
// becomes 50. So page=-3 with page_size=501 gives page 1 and size 50, not 500.
std::pair<int, int> ParsePage(const Context& c) {
  int64_t page = 1, size = 50;
  const std::string p = c.Query("page"), s = c.Query("page_size");
  // The 0 only marks an unreadable page; the next line turns it into 1. It is set explicitly so
  // that nothing depends on what a failed parse leaves behind.
  if (!p.empty() && !core::ParseInt64(p, page)) page = 0;
  if (page < 1) page = 1;
  if (page > 1000000000) page = 1000000000;
  if (!s.empty() && !core::ParseInt64(s, size)) size = 50;
  if (size < 1 || size > 500) size = 50;
  return {static_cast<int>(page), static_cast<int>(size)};
}

// Absent and unreadable ids both come back as 0, so callers cannot tell them apart.
int64_t QueryID(const Context& c, const char* name) {
  int64_t v = 0;
  if (!core::ParseInt64(c.Query(name), v)) return 0;
  return v;
}

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Stops here for an empty or all-blank string. Past this point a non-blank character exists, so
  // the search from the end needs no check of its own.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: two blanks, "ab" and one blank give b = 2 and e =
  // 3, so two characters are kept.
  return s.substr(b, e - b + 1);
}

// Common end of the JSON reports: the service's error goes out as it is, a result as the report's
// JSON form.
void Answer(Context& c, const ReportRun& r) {
  if (!r.ok()) return c.Fail(r.error());
  c.OK(service::report::ToJson(*r));
}

}  // namespace

// Names the period an export covers. From 01-01 to 01-31 gives "01-01_至_01-31"; equal bounds give
// the day once, and a single bound stands alone. Without any bound the local time down to the
// minute is used, so two such exports within the same minute get the same suffix. Trimming comes
// first, so a bound of blanks counts as missing.
std::string BuildExportSuffix(std::string from, std::string to, const core::Clock& clock) {
  from = Trim(std::move(from));
  to = Trim(std::move(to));
  if (!from.empty() && !to.empty()) return from == to ? from : from + "_至_" + to;
  if (!from.empty()) return from;
  if (!to.empty()) return to;
  return core::FormatLocal(clock.Now(), "%Y%m%d_%H%M");
}

void ReportHandler::Dashboard(Context& c) {
  c.OK(service::report::ToJson(*s_.dashboard->GetDashboard(c.TenantID())));
}

void ReportHandler::Todos(Context& c) { c.OK(service::report::ToJson(s_.dashboard->GetTodos(c.TenantID()))); }

void ReportHandler::SalesDetail(Context& c) {
  auto d = ParseDateRange(c);
  auto [page, size] = ParsePage(c);
  // A partner or product that is not named goes in as 0.
  Answer(c, s_.sales->SalesDetail(c.TenantID(), d.from, d.to, QueryID(c, "partner_id"),
                                  QueryID(c, "product_id"), page, size));
}

void ReportHandler::SalesSummary(Context& c) {
  auto d = ParseDateRange(c);
  // An absent dimension means by day, and so does any value not matched below: an unknown
  // dimension is not an error. The category filter is read for the product dimension only.
  const std::string dim = c.HasQuery("dimension") ? c.Query("dimension") : "day";
  const int64_t t = c.TenantID();
  if (dim == "product")
    return Answer(c, s_.sales->SalesSummaryByProduct(t, d.from, d.to, QueryID(c, "category_id")));
  if (dim == "category") return Answer(c, s_.sales->SalesSummaryByCategory(t, d.from, d.to));
  if (dim == "customer") return Answer(c, s_.sales->SalesSummaryByCustomer(t, d.from, d.to));
  Answer(c, s_.sales->SalesSummaryByDay(t, d.from, d.to));
}

void ReportHandler::SalesProfit(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.sales->SalesProfitAnalysis(c.TenantID(), d.from, d.to));
}

void ReportHandler::PurchaseDetail(Context& c) {
  auto d = ParseDateRange(c);
  auto [page, size] = ParsePage(c);
  Answer(c, s_.purchase->PurchaseDetail(c.TenantID(), d.from, d.to, QueryID(c, "partner_id"), page, size));
}

void ReportHandler::PurchaseSummary(Context& c) {
  auto d = ParseDateRange(c);
  // Anything other than "product", including no dimension at all, gives the summary by supplier.
  if (c.Query("dimension") == "product")
    return Answer(c, s_.purchase->PurchaseSummaryByProduct(c.TenantID(), d.from, d.to));
  Answer(c, s_.purchase->PurchaseSummaryBySupplier(c.TenantID(), d.from, d.to));
}

// Reads no date range, since it reports the stock as it stands.
void ReportHandler::InventoryStock(Context& c) {
  auto [page, size] = ParsePage(c);
  Answer(c, s_.inventory->CurrentStock(c.TenantID(), QueryID(c, "warehouse_id"), QueryID(c, "category_id"),
                                       c.Query("keyword"), page, size));
}

void ReportHandler::InventoryFlow(Context& c) {
  auto d = ParseDateRange(c);
  auto [page, size] = ParsePage(c);
  Answer(c, s_.inventory->StockFlow(c.TenantID(), d.from, d.to, QueryID(c, "warehouse_id"),
                                    QueryID(c, "product_id"), c.Query("doc_no"), page, size));
}

void ReportHandler::InventoryTurnover(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.inventory->StockTurnover(c.TenantID(), d.from, d.to));
}

void ReportHandler::InventoryWarning(Context& c) { Answer(c, s_.inventory->StockWarning(c.TenantID())); }

// Takes the same warehouse, category and keyword filters as InventoryStock, but over a period and
// without paging.
void ReportHandler::InventorySummary(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.inventory->StockSummary(c.TenantID(), d.from, d.to, QueryID(c, "warehouse_id"),
                                       QueryID(c, "category_id"), c.Query("keyword")));
}

void ReportHandler::PosDaily(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.pos->DailyReport(c.TenantID(), d.from, d.to));
}

void ReportHandler::PosShift(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.pos->ShiftSummary(c.TenantID(), d.from, d.to));
}

void ReportHandler::PosPaymentMix(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.pos->PaymentMix(c.TenantID(), d.from, d.to));
}

void ReportHandler::FinanceReceivable(Context& c) { Answer(c, s_.finance->ReceivableSummary(c.TenantID())); }

void ReportHandler::FinancePayable(Context& c) { Answer(c, s_.finance->PayableSummary(c.TenantID())); }

void ReportHandler::FinanceCashflow(Context& c) {
  auto d = ParseDateRange(c);
  auto [page, size] = ParsePage(c);
  // The flow type is passed on as sent; it is not checked against known values here.
  Answer(c, s_.finance->CashflowDetail(c.TenantID(), d.from, d.to, c.Query("flow_type"), page, size));
}

void ReportHandler::FinanceExpense(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.finance->ExpenseByCategory(c.TenantID(), d.from, d.to));
}

void ReportHandler::MemberRanking(Context& c) {
  auto d = ParseDateRange(c);
  auto [page, size] = ParsePage(c);
  Answer(c, s_.member->ConsumptionRanking(c.TenantID(), d.from, d.to, page, size));
}

void ReportHandler::MemberRFM(Context& c) { Answer(c, s_.member->RFMAnalysis(c.TenantID())); }

// The member is the subject of the report, not a filter, so an unreadable id is refused instead of
// falling back to 0. The export takes the same id from the query as member_id.
void ReportHandler::MemberPreference(Context& c) {
  int64_t id = 0;
  if (!core::ParseInt64(c.Param("id"), id)) return c.Fail(errcode::ErrBadRequest);
  Answer(c, s_.member->ProductPreference(c.TenantID(), id));
}

void ReportHandler::MemberGrowth(Context& c) {
  auto d = ParseDateRange(c);
  Answer(c, s_.member->MemberGrowth(c.TenantID(), d.from, d.to));
}

// Answers with the workbook of the report named in the query. The permission is checked in here
// because it depends on the report: sales_profit needs the cost view, member_rfm the member view,
// and the cash flow the finance view.
void ReportHandler::ExportReport(Context& c) {
  const int64_t t = c.TenantID();
  const auto d = ParseDateRange(c);
  const std::string key = c.Query("report");
  using service::report::RowSink;
  using Run = std::function<ReportRun(RowSink*)>;
  // Building the table runs no report; `run` is called only for the entry that was picked. The
  // lambdas capture this function's locals by reference, so an entry must not outlive the call.
  struct Entry {
    const char* perm;
    Run run;
  };
  // The paged reports export their first 10000 rows (50000 for stock movements and cash flows).
  const std::map<std::string_view, Entry> table = {
      {"sales_detail",
       {core::perm::ReportView,
        [&](RowSink* sink) {
          // The product is fixed at 0, and page 1 with 10000 rows replaces the request's paging,
          // so the limit of 500 in ParsePage does not apply to exports.
          return s_.sales->SalesDetail(t, d.from, d.to, QueryID(c, "partner_id"), 0, 1, 10000, sink);
        }}},
      {"sales_summary_day",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.sales->SalesSummaryByDay(t, d.from, d.to, sink); }}},
      {"sales_summary_product",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.sales->SalesSummaryByProduct(t, d.from, d.to, 0, sink); }}},
      {"sales_summary_category",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.sales->SalesSummaryByCategory(t, d.from, d.to, sink); }}},
      {"sales_summary_customer",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.sales->SalesSummaryByCustomer(t, d.from, d.to, sink); }}},
      {"sales_profit",
       {core::perm::FinanceCostView,
        [&](RowSink* sink) { return s_.sales->SalesProfitAnalysis(t, d.from, d.to, sink); }}},
      {"purchase_detail",
       {core::perm::ReportView,
        [&](RowSink* sink) {
          return s_.purchase->PurchaseDetail(t, d.from, d.to, QueryID(c, "partner_id"), 1, 10000, sink);
        }}},
      {"purchase_summary_supplier",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.purchase->PurchaseSummaryBySupplier(t, d.from, d.to, sink); }}},
      {"purchase_summary_product",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.purchase->PurchaseSummaryByProduct(t, d.from, d.to, sink); }}},
      {"inventory_stock",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.inventory->CurrentStock(t, 0, 0, "", 1, 10000, sink); }}},
      {"stock_flow",
       {core::perm::ReportView,
        [&](RowSink* sink) {
          // Uses the same filters as the JSON report InventoryFlow; only the paging is fixed.
          return s_.inventory->StockFlow(t, d.from, d.to, QueryID(c, "warehouse_id"),
                                         QueryID(c, "product_id"), c.Query("doc_no"), 1, 50000, sink);
        }}},
      {"inventory_turnover",
       {core::perm::ReportView,
        [&](RowSink* sink) { return s_.inventory->StockTurnover(t, d.from, d.to, sink); }}},
      {"inventory_warning",
       {core::perm::ReportView, [&](RowSink* sink) { return s_.inventory->StockWarning(t, sink); }}},
      {"inventory_summary",
       {core::perm::ReportView,
        [&](RowSink* sink) {
          // This report is not paged, so the call sets no row limit.
          return s_.inventory->StockSummary(t, d.from, d.to, QueryID(c, "warehouse_id"),
                                            QueryID(c, "category_id"), c.Query("keyword"), sink);
        }}},
      {"pos_daily",
       {core::perm::ReportView, [&](RowSink* sink) { return s_.pos->DailyReport(t, d.from, d.to, sink); }}},
      {"pos_shift",
       {core::perm::ReportView, [&](RowSink* sink) { return s_.pos->ShiftSummary(t, d.from, d.to, sink); }}},
      {"pos_payment_mix",
       {core::perm::ReportView, [&](RowSink* sink) { return s_.pos->PaymentMix(t, d.from, d.to, sink); }}},
      {"finance_receivable",
       {core::perm::FinanceView, [&](RowSink* sink) { return s_.finance->ReceivableSummary(t, sink); }}},
      {"finance_payable",
       {core::perm::FinanceView, [&](RowSink* sink) { return s_.finance->PayableSummary(t, sink); }}},
      {"finance_cashflow",
       {core::perm::FinanceView,
        [&](RowSink* sink) {
          return s_.finance->CashflowDetail(t, d.from, d.to, c.Query("flow_type"), 1, 50000, sink);
        }}},
      {"finance_expense",
       {core::perm::FinanceView,
        [&](RowSink* sink) { return s_.finance->ExpenseByCategory(t, d.from, d.to, sink); }}},
      {"member_ranking",
       {core::perm::MemberView,
        [&](RowSink* sink) { return s_.member->ConsumptionRanking(t, d.from, d.to, 1, 10000, sink); }}},
      {"member_rfm",
       {core::perm::MemberView, [&](RowSink* sink) { return s_.member->RFMAnalysis(t, sink); }}},
      {"member_growth",
       {core::perm::MemberView,
        [&](RowSink* sink) { return s_.member->MemberGrowth(t, d.from, d.to, sink); }}},
      {"member_preference",
       {core::perm::MemberView,
        [&](RowSink* sink) { return s_.member->ProductPreference(t, QueryID(c, "member_id"), sink); }}},
  };
  auto it = table.find(key);
  // An unknown or missing report name ends here, before any permission lookup.
  if (it == table.end()) return c.Fail(errcode::ErrBadRequest);
  // In the other reports an id of 0 just filters nothing, but this one is about a single member,
  // so it needs a real id. The check comes before a workbook is opened.
  if (key == "member_preference" && QueryID(c, "member_id") < 1) return c.Fail(errcode::ErrBadRequest);
  // Done before the sheet is opened, so a refused caller leaves no file behind. A lookup that
  // fails is answered with its own error, and only a clear "no" with permission denied.
  auto held = auth_->HasPermission(t, c.UserID(), it->second.perm, c.PermVersion());
  if (!held.ok()) return c.Fail(held.error());
  if (!*held) return c.Fail(errcode::ErrPermissionDenied);

  // The rows go into the workbook file as the report reads them; the file is then streamed out.
  auto sheet = s_.excel.Open();
  if (!sheet.ok()) return c.Fail(sheet.error());
  auto result = it->second.run(sheet->get());
  // Leaving here or after a failed Finish also destroys the sheet, which takes the half-written
  // file with it.
  if (!result.ok()) return c.Fail(result.error());
  // Finish needs the result that the run returned, so it can only follow the run, and it has to
  // succeed before the file is served.
  if (auto st = (*sheet)->Finish(*result); !st.ok()) return c.Fail(st.error());
  std::string name = (*sheet)->name();
  // The extension is taken off so that the period lands in front of it: stock.xlsx for 01-01
  // becomes stock_01-01.xlsx.
  if (name.size() >= 5 && name.ends_with(".xlsx")) name.resize(name.size() - 5);
  name += "_" + BuildExportSuffix(d.from, d.to) + ".xlsx";
  // The name can hold a character outside ASCII, such as the one joining the two dates, so
  // AttachmentDisposition builds the header value instead of the name being put in directly.
  c.SetHeader(core::kContentDisposition, core::AttachmentDisposition(name));
  // The sheet removes its file when this returns; the answer reads it through the stream it opened.
  if (!c.ServeFile((*sheet)->path(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")) {
    return c.Fail(core::Error::Internal("excel: read workbook"));
  }
}

}  // namespace norla::http::handler
