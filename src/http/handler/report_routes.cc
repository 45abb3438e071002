#include "http/handler/report_routes.h"

#include <memory>
#include <string_view>

#include "http/handler/report_handler.h"

namespace norla::http::handler {

void RegisterReportRoutes(RouteGroup& g, const repo::Repos& repos,
                          std::shared_ptr<service::auth::Service> auth) {
  auto h = std::make_shared<ReportHandler>(ReportServices::Build(repos.db), std::move(auth));
  auto bind = [h](void (ReportHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = ReportHandler;
  struct Row {
    std::string_view path, perm;
    HandlerFunc handler;
  };
  const Row routes[] = {
      {"/reports/dashboard", "ReportDashboard", bind(&H::Dashboard)},
      {"/reports/todos", "ReportDashboard", bind(&H::Todos)},
      {"/reports/sales/detail", "ReportView", bind(&H::SalesDetail)},
      {"/reports/sales/summary", "ReportView", bind(&H::SalesSummary)},
      {"/reports/sales/profit", "FinanceCostView", bind(&H::SalesProfit)},
      {"/reports/purchase/detail", "ReportView", bind(&H::PurchaseDetail)},
      {"/reports/purchase/summary", "ReportView", bind(&H::PurchaseSummary)},
      {"/reports/inventory/stock", "ReportView", bind(&H::InventoryStock)},
      {"/reports/inventory/flow", "ReportView", bind(&H::InventoryFlow)},
      {"/reports/inventory/turnover", "ReportView", bind(&H::InventoryTurnover)},
      {"/reports/inventory/warning", "ReportView", bind(&H::InventoryWarning)},
      {"/reports/inventory/summary", "ReportView", bind(&H::InventorySummary)},
      {"/reports/pos/daily", "ReportView", bind(&H::PosDaily)},
      {"/reports/pos/shift", "ReportView", bind(&H::PosShift)},
      {"/reports/pos/payment-mix", "ReportView", bind(&H::PosPaymentMix)},
      {"/reports/finance/receivable", "FinanceView", bind(&H::FinanceReceivable)},
      {"/reports/finance/payable", "FinanceView", bind(&H::FinancePayable)},
      {"/reports/finance/cashflow", "FinanceView", bind(&H::FinanceCashflow)},
      {"/reports/finance/expense", "FinanceView", bind(&H::FinanceExpense)},
      {"/reports/member/ranking", "MemberView", bind(&H::MemberRanking)},
      {"/reports/member/rfm", "MemberView", bind(&H::MemberRFM)},
      {"/reports/member/:id/preference", "MemberView", bind(&H::MemberPreference)},
      {"/reports/member/growth", "MemberView", bind(&H::MemberGrowth)},
      {"/export/report", "ReportExport", bind(&H::ExportReport)},
  };
  for (const auto& r : routes) g.Handle("GET", r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
