/*
 * Declares one handler object whose methods take a request context and answer through it. The
 * methods share no state beyond three service pointers, which are set at construction and not
 * changed afterwards, so a single instance can serve the whole route table.
 */
#pragma once

// The finance endpoints under /finance: the ledgers and their partner summaries, receipts, payments,
// expenses, cash flows and period settlements.

#include <memory>

#include "http/context.h"

namespace norla::service::finance {
// Forward declarations are enough for the shared_ptr members; code that creates or calls the
// services has to include their headers.
class ExpenseService;
class ReceiptService;
class SettlementService;
}  // namespace norla::service::finance

namespace norla::http::handler {

class FinanceHandler {
 public:
  // The pointers are not checked here or in the methods, so pass three non-null services.
  FinanceHandler(std::shared_ptr<service::finance::ReceiptService> receipts,
                 std::shared_ptr<service::finance::ExpenseService> expenses,
                 std::shared_ptr<service::finance::SettlementService> settlements)
      : receipt_svc_(std::move(receipts)),
        expense_svc_(std::move(expenses)),
        settlement_svc_(std::move(settlements)) {}

  void ListReceivables(Context& c);
  void ReceivableSummary(Context& c);
  void ListPayables(Context& c);
  void PayableSummary(Context& c);
  void CreateReceipt(Context& c);
  void ListReceipts(Context& c);
  void CreatePayment(Context& c);
  void ListPayments(Context& c);
  void CreateExpense(Context& c);
  void ListExpenses(Context& c);
  void ListCashflows(Context& c);
  void DailySettlement(Context& c);
  void MonthlySettlement(Context& c);
  void ListSettlements(Context& c);

 private:
  std::shared_ptr<service::finance::ReceiptService> receipt_svc_;
  std::shared_ptr<service::finance::ExpenseService> expense_svc_;
  std::shared_ptr<service::finance::SettlementService> settlement_svc_;
};

}  // namespace norla::http::handler
