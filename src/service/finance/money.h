#pragma once

// Money entered by hand: expenses (each with an expense entry in the cash flow), receipts that settle
// receivables and payments that settle payables (each with one cash-flow entry), and their lists.
//
// A receipt or payment checks every line before it writes anything: the item exists for the tenant,
// is open or partly settled, the lines' amounts do not exceed its balance, and it belongs to the
// partner the receipt names (when it names one). The header, its lines, the settlement of the items
// and the cash-flow entry are then written in one transaction, the items settled relative to what is
// stored so that a concurrent settlement of the same item is never lost.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/finance.h"
#include "repo/common.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
struct Repos;
class FinReceivableRepo;
class FinPayableRepo;
class FinReceiptRepo;
class FinReceiptLineRepo;
class FinPaymentRepo;
class FinPaymentLineRepo;
class FinCashflowRepo;
class FinExpenseRepo;
}  // namespace norla::repo
namespace norla::service::docno {
class Service;
}

namespace norla::service::finance {

// Cash-flow categories of receipts and payments.
inline constexpr std::string_view kCategoryReceipt = "应收回款";
inline constexpr std::string_view kCategoryPayment = "应付付款";

struct CreateExpenseReq {
  std::string category;
  double amount = 0;
  std::string payment_method;
  std::string expense_date;  // YYYY-MM-DD; empty: today (local)
  std::string remark;
  static constexpr std::string_view kTable = "fin_expense";
};
NORLA_FIELDS(CreateExpenseReq, category, amount, payment_method, expense_date, remark)

struct ReceiptLineReq {
  int64_t receivable_id = 0;
  double amount = 0;
};
NORLA_FIELDS(ReceiptLineReq, receivable_id, amount)

struct CreateReceiptReq {
  int64_t partner_id = 0;
  std::string partner_name;
  std::string payment_method;
  std::string remark;
  std::vector<ReceiptLineReq> lines;
  static constexpr std::string_view kTable = "fin_receipt";
};
NORLA_FIELDS(CreateReceiptReq, partner_id, partner_name, payment_method, remark, lines)

struct PaymentLineReq {
  int64_t payable_id = 0;
  double amount = 0;
};
NORLA_FIELDS(PaymentLineReq, payable_id, amount)

struct CreatePaymentReq {
  int64_t partner_id = 0;
  std::string partner_name;
  std::string payment_method;
  std::string remark;
  std::vector<PaymentLineReq> lines;
  static constexpr std::string_view kTable = "fin_payment";
};
NORLA_FIELDS(CreatePaymentReq, partner_id, partner_name, payment_method, remark, lines)

// The rules of the bodies (required texts, amounts above 0, at least one line, every line naming an
// item); ErrBadRequest when one is broken.
core::Status Validate(const CreateExpenseReq& req);
core::Status Validate(const CreateReceiptReq& req);
core::Status Validate(const CreatePaymentReq& req);

class ExpenseService {
 public:
  // The clock gives today's local date; it must outlive the service.
  ExpenseService(const repo::Repos& repos, std::shared_ptr<docno::Service> docno,
                 const core::Clock& clock = core::SystemClock());

  // Refuses a broken body or an expense_date that is not YYYY-MM-DD (10001) before drawing a number;
  // a failed number or write is 10005 and leaves nothing behind. Answers the row as built (created_at
  // empty).
  core::Result<model::FinExpense> CreateExpense(int64_t tenant_id, const CreateExpenseReq& req,
                                                int64_t operator_id);
  // Empty texts filter nothing; from and to are whole days, both included.
  core::Result<repo::Paged<model::FinExpense>> ListExpenses(int64_t tenant_id, core::PageQuery& q,
                                                            std::string_view category, std::string_view from,
                                                            std::string_view to);
  core::Result<repo::Paged<model::FinCashflow>> ListCashflows(int64_t tenant_id, core::PageQuery& q,
                                                              std::string_view flow_type,
                                                              std::string_view category,
                                                              std::string_view from, std::string_view to);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::FinExpenseRepo> expenses_;
  std::shared_ptr<repo::FinCashflowRepo> cashflows_;
  std::shared_ptr<docno::Service> docno_;
  const core::Clock& clock_;
};

class ReceiptService {
 public:
  ReceiptService(const repo::Repos& repos, std::shared_ptr<docno::Service> docno,
                 const core::Clock& clock = core::SystemClock());

  // 10001 for a broken body or a line the item cannot take, 10004 for a line naming no item of the
  // tenant, 10005 for a failed read, number or write; in every failure nothing is written.
  core::Result<model::FinReceipt> CreateReceipt(int64_t tenant_id, const CreateReceiptReq& req,
                                                int64_t operator_id);
  core::Result<model::FinPayment> CreatePayment(int64_t tenant_id, const CreatePaymentReq& req,
                                                int64_t operator_id);
  core::Result<repo::Paged<model::FinReceipt>> ListReceipts(int64_t tenant_id, core::PageQuery& q);
  core::Result<repo::Paged<model::FinPayment>> ListPayments(int64_t tenant_id, core::PageQuery& q);

  // The ledgers, newest first: partner_id above 0 filters by partner, status 0 or more by status (-1 =
  // every status).
  core::Result<repo::Paged<model::FinReceivable>> ListReceivables(int64_t tenant_id, core::PageQuery& q,
                                                                  int64_t partner_id, int8_t status);
  core::Result<repo::Paged<model::FinPayable>> ListPayables(int64_t tenant_id, core::PageQuery& q,
                                                            int64_t partner_id, int8_t status);
  // Open balance per partner over open and partly settled items; only groups above 0, in no particular
  // order.
  core::Result<std::vector<model::PartnerBalance>> ReceivableSummary(int64_t tenant_id);
  core::Result<std::vector<model::PartnerBalance>> PayableSummary(int64_t tenant_id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::FinReceivableRepo> receivables_;
  std::shared_ptr<repo::FinPayableRepo> payables_;
  std::shared_ptr<repo::FinReceiptRepo> receipts_;
  std::shared_ptr<repo::FinReceiptLineRepo> receipt_lines_;
  std::shared_ptr<repo::FinPaymentRepo> payments_;
  std::shared_ptr<repo::FinPaymentLineRepo> payment_lines_;
  std::shared_ptr<repo::FinCashflowRepo> cashflows_;
  std::shared_ptr<docno::Service> docno_;
  const core::Clock& clock_;
};

}  // namespace norla::service::finance
