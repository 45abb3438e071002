/*
 * Builds the finance services and one handler over the repository set, then registers a table of
 * routes on the given group. A row joins method, path, permission code and a member function of
 * the handler, so adding an endpoint means adding a row.
 */
#include "http/handler/finance_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/finance_handler.h"
#include "service/docno/docno.h"
#include "service/finance/money.h"
#include "service/finance/settlement.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterFinanceRoutes(RouteGroup& g, const repo::Repos& repos,
                           std::shared_ptr<service::docno::Service> docno) {
  // Receipts and expenses get the same numbering service, so their numbers come from one source;
  // settlements take none.
  auto h = std::make_shared<FinanceHandler>(std::make_shared<service::finance::ReceiptService>(repos, docno),
                                            std::make_shared<service::finance::ExpenseService>(repos, docno),
                                            std::make_shared<service::finance::SettlementService>(repos));
  // The returned closure holds its own copy of h, so the handler and its services live as long as
  // a registered route does, after this function has returned.
  auto bind = [h](void (FinanceHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = FinanceHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // Reads ask for FinanceView and writes for FinanceManage, except the expense list, which needs
  // FinanceCostView: a user with FinanceView alone sees cash flows but not that list.
  const Row routes[] = {
      {"GET", "/finance/receivables", perm::FinanceView, bind(&H::ListReceivables)},
      {"GET", "/finance/receivables/summary", perm::FinanceView, bind(&H::ReceivableSummary)},
      {"GET", "/finance/payables", perm::FinanceView, bind(&H::ListPayables)},
      {"GET", "/finance/payables/summary", perm::FinanceView, bind(&H::PayableSummary)},
      {"POST", "/finance/receipts", perm::FinanceManage, bind(&H::CreateReceipt)},
      {"GET", "/finance/receipts", perm::FinanceView, bind(&H::ListReceipts)},
      {"POST", "/finance/payments", perm::FinanceManage, bind(&H::CreatePayment)},
      {"GET", "/finance/payments", perm::FinanceView, bind(&H::ListPayments)},
      {"POST", "/finance/expenses", perm::FinanceManage, bind(&H::CreateExpense)},
      {"GET", "/finance/expenses", perm::FinanceCostView, bind(&H::ListExpenses)},
      {"GET", "/finance/cashflows", perm::FinanceView, bind(&H::ListCashflows)},
      {"POST", "/finance/settlement/daily", perm::FinanceManage, bind(&H::DailySettlement)},
      {"POST", "/finance/settlement/monthly", perm::FinanceManage, bind(&H::MonthlySettlement)},
      {"GET", "/finance/settlements", perm::FinanceView, bind(&H::ListSettlements)},
  };
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
