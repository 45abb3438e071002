/*
 * Builds one ReportHandler over its report services and registers its methods as GET routes on the
 * route group it is given. A table pairs each path with a permission code and a bound method, and
 * one loop hands the rows to the router. The handler is owned jointly by the registered closures,
 * so it outlives this function and its services serve all the requests.
 */
#include "http/handler/report_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/report_handler.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterReportRoutes(RouteGroup& g, const repo::Repos& repos,
                          std::shared_ptr<service::auth::Service> auth) {
  auto h = std::make_shared<ReportHandler>(ReportServices::Build(repos), std::move(auth));
  // The closure copies the shared pointer rather than capturing a reference, because h is a local
  // that is gone by the time a request arrives.
  auto bind = [h](void (ReportHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = ReportHandler;
  struct Row {
    std::string_view path, perm;
    HandlerFunc handler;
  };
  // Sales profit asks for FinanceCostView while the other sales routes ask for ReportView, so a
  // user can hold the sales reports without it. A new row must name the code that fits its data,
  // not just its path prefix.
  const Row routes[] = {
      {"/reports/dashboard", perm::ReportDashboard, bind(&H::Dashboard)},
      {"/reports/todos", perm::ReportDashboard, bind(&H::Todos)},
      {"/reports/sales/detail", perm::ReportView, bind(&H::SalesDetail)},
      {"/reports/sales/summary", perm::ReportView, bind(&H::SalesSummary)},
      {"/reports/sales/profit", perm::FinanceCostView, bind(&H::SalesProfit)},
      {"/reports/purchase/detail", perm::ReportView, bind(&H::PurchaseDetail)},
      {"/reports/purchase/summary", perm::ReportView, bind(&H::PurchaseSummary)},
      {"/reports/inventory/stock", perm::ReportView, bind(&H::InventoryStock)},
      {"/reports/inventory/flow", perm::ReportView, bind(&H::InventoryFlow)},
      {"/reports/inventory/turnover", perm::ReportView, bind(&H::InventoryTurnover)},
      {"/reports/inventory/warning", perm::ReportView, bind(&H::InventoryWarning)},
      {"/reports/inventory/summary", perm::ReportView, bind(&H::InventorySummary)},
      {"/reports/pos/daily", perm::ReportView, bind(&H::PosDaily)},
      {"/reports/pos/shift", perm::ReportView, bind(&H::PosShift)},
      {"/reports/pos/payment-mix", perm::ReportView, bind(&H::PosPaymentMix)},
      {"/reports/finance/receivable", perm::FinanceView, bind(&H::FinanceReceivable)},
      {"/reports/finance/payable", perm::FinanceView, bind(&H::FinancePayable)},
      {"/reports/finance/cashflow", perm::FinanceView, bind(&H::FinanceCashflow)},
      {"/reports/finance/expense", perm::FinanceView, bind(&H::FinanceExpense)},
      {"/reports/member/ranking", perm::MemberView, bind(&H::MemberRanking)},
      {"/reports/member/rfm", perm::MemberView, bind(&H::MemberRFM)},
      {"/reports/member/:id/preference", perm::MemberView, bind(&H::MemberPreference)},
      {"/reports/member/growth", perm::MemberView, bind(&H::MemberGrowth)},
      {"/export/report", perm::ReportExport, bind(&H::ExportReport)},
  };
  // The method is fixed to GET here, so a report route with another method needs a column in Row.
  for (const auto& r : routes) g.Handle("GET", r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
