#include "http/handler/finance_routes.h"

#include <memory>
#include <string_view>

#include "http/handler/finance_handler.h"
#include "service/docno/docno.h"
#include "service/finance/money.h"
#include "service/finance/settlement.h"

namespace norla::http::handler {

void RegisterFinanceRoutes(RouteGroup& g, const repo::Repos& repos,
                           std::shared_ptr<service::docno::Service> docno) {
  auto h = std::make_shared<FinanceHandler>(repos,
                                            std::make_shared<service::finance::ReceiptService>(repos, docno),
                                            std::make_shared<service::finance::ExpenseService>(repos, docno),
                                            std::make_shared<service::finance::SettlementService>(repos));
  auto bind = [h](void (FinanceHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = FinanceHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  const Row routes[] = {
      {"GET", "/finance/receivables", "FinanceView", bind(&H::ListReceivables)},
      {"GET", "/finance/receivables/summary", "FinanceView", bind(&H::ReceivableSummary)},
      {"GET", "/finance/payables", "FinanceView", bind(&H::ListPayables)},
      {"GET", "/finance/payables/summary", "FinanceView", bind(&H::PayableSummary)},
      {"POST", "/finance/receipts", "FinanceManage", bind(&H::CreateReceipt)},
      {"GET", "/finance/receipts", "FinanceView", bind(&H::ListReceipts)},
      {"POST", "/finance/payments", "FinanceManage", bind(&H::CreatePayment)},
      {"GET", "/finance/payments", "FinanceView", bind(&H::ListPayments)},
      {"POST", "/finance/expenses", "FinanceManage", bind(&H::CreateExpense)},
      {"GET", "/finance/expenses", "FinanceCostView", bind(&H::ListExpenses)},
      {"GET", "/finance/cashflows", "FinanceView", bind(&H::ListCashflows)},
      {"POST", "/finance/settlement/daily", "FinanceManage", bind(&H::DailySettlement)},
      {"POST", "/finance/settlement/monthly", "FinanceManage", bind(&H::MonthlySettlement)},
      {"GET", "/finance/settlements", "FinanceView", bind(&H::ListSettlements)},
  };
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
