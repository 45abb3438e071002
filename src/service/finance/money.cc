/*
 * Records money spent, received and paid out, and pairs each such document with an entry in the
 * cash book. A request is checked first, then document numbers and identifiers are drawn, and then
 * one transaction writes the rows, so a refused request uses up no number and a failed write
 * leaves no half-booked document. Receipts and payments share one template, CreateMoneyDoc, which
 * also settles the receivables or payables their lines name; the two Kind structs supply what
 * differs. Expenses settle nothing and take a shorter path of their own. The listing and summary
 * methods hand their arguments straight to the repositories.
 */
#include "service/finance/money.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "service/docno/docno.h"

namespace norla::service::finance {

using core::Error;
using core::Result;
using core::Status;

namespace {

// These three share the bad-request code and differ in their text, so a caller that must tell them
// apart cannot do it by code.
const Error kItemClosed = Error::New(errcode::ErrBadRequest.code(), "单据已结清或已作废");
const Error kOverBalance = Error::New(errcode::ErrBadRequest.code(), "金额超过未结余额");
const Error kOtherPartner = Error::New(errcode::ErrBadRequest.code(), "单据不属于该往来单位");

// Optional text left empty is stored as NULL rather than as an empty string, so queries on these
// columns have one form of "not given" to deal with.
core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}
// Zero and negative identifiers mean "none" and become NULL: a receipt sent with partner_id 0 is
// stored without a partner.
core::NullInt64 NullIfNotPositive(int64_t v) { return v > 0 ? core::NullInt64(v) : core::NullInt64(); }

// Business errors pass as they are, and so does the lack of an identifier node (the write waits: 503);
// a unique key that refused the write met a number another writer took after it was drawn, which a
// second try draws anew; anything else is wrapped behind 10005.
Error Internal(const Error& e) {
  if (e.IsBusiness() || e.IsUnavailable()) return e;
  return (e.IsConflict() ? docno::ErrNumberTaken() : errcode::ErrInternal).Wrap(e);
}

// Nothing here hands a number back when a later step fails, so a series may show gaps; code that
// reads the numbers must not expect them to be consecutive.
Result<std::string> DrawNo(docno::Service& docno, int64_t tenant_id, const docno::Series& series) {
  auto no = docno.Confirm(tenant_id, series);
  if (!no.ok()) return Internal(no.error());
  return no;
}

// Goes through Internal so that a missing identifier node reaches the caller as unavailable rather
// than as an internal error.
Result<int64_t> NewID() {
  auto id = core::NextID();
  if (!id.ok()) return Internal(id.error());
  return id;
}

// The member pointer names the field that holds the item's identifier, so one check serves both
// receivable_id and payable_id.
template <class LineReq>
Status ValidateMoneyDoc(const std::vector<LineReq>& lines, int64_t LineReq::*item_id) {
  if (lines.empty()) return errcode::ErrBadRequest;
  for (const auto& l : lines) {
    // Written as !(amount > 0) rather than amount <= 0 so that NaN, for which every comparison is
    // false, is refused along with zero and negative amounts.
    if (l.*item_id == 0 || !(l.amount > 0)) return errcode::ErrBadRequest;
  }
  return core::Ok();
}

// One checked line: the item as read and the amount to settle on it.
template <class Item>
struct Allocation {
  // A snapshot read before the transaction. Its balance may be out of date by the time of the
  // write, so later steps take just the identifier and number from it and leave the balance to
  // Settle.
  Item item;
  double amount = 0;
};

// Reads and checks every line before anything is written. Lines naming one item add up against its
// balance.
template <class Item, class Ledger, class LineReq>
Result<std::vector<Allocation<Item>>> CheckLines(Ledger& ledger, int64_t tenant_id, int64_t partner_id,
                                                 const std::vector<LineReq>& lines,
                                                 int64_t LineReq::*item_id) {
  // Keeps the order of the request's lines; CreateMoneyDoc relies on that when it pairs
  // allocations and stored lines by index.
  std::vector<Allocation<Item>> out;
  // Running total per item. With a balance of 100.00, lines of 60.00 and 50.00 on one item would
  // each pass alone; here the second brings the sum to 110.00 and is refused.
  std::map<int64_t, double> taken;
  for (const auto& l : lines) {
    auto item = ledger.GetByID(tenant_id, l.*item_id);
    if (!item.ok()) {
      // A missing item is the request's mistake and is reported as not found; any other read error
      // is wrapped as internal.
      if (item.error().IsNoRows()) return errcode::ErrNotFound.Wrap("no item " + std::to_string(l.*item_id));
      return errcode::ErrInternal.Wrap(item.error());
    }
    if (item->status != 0 && item->status != 1) return kItemClosed;
    // Without a partner in the request the check is skipped, and the lines may then name items of
    // different partners. With one, an item that has no partner is refused too.
    if (partner_id > 0 && (!item->partner_id.valid || item->partner_id.value != partner_id))
      return kOtherPartner;
    // Amounts are kept in cents; one that rounds to nothing would settle nothing.
    const double amount = core::roundTwo(l.amount);
    // For example, 0.004 passes ValidateMoneyDoc but rounds to 0.00 and is refused here.
    if (!(amount > 0)) return errcode::ErrBadRequest;
    double& sum = taken[item->id];
    // Rounding after each addition, and the balance below as well, keeps binary fractions from
    // deciding: 0.1 + 0.2 is slightly above 0.3 as a double and would otherwise exceed a balance
    // of 0.30.
    sum = core::roundTwo(sum + amount);
    if (sum > core::roundTwo(item->balance)) return kOverBalance;
    // The item is moved out, so every check that reads it has to stand above this line.
    out.push_back({std::move(item).value(), amount});
  }
  return out;
}

// What differs between receipts and payments.
struct ReceiptKind {
  using Doc = model::FinReceipt;
  using Line = model::FinReceiptLine;
  using Item = model::FinReceivable;
  static constexpr docno::Series kSeries = docno::kReceipt;
  static constexpr std::string_view kFlowType = "income";
  static constexpr std::string_view kCategory = kCategoryReceipt;
  static void SetNo(Doc& d, const std::string& no) { d.receipt_no = no; }
  // Copies the item's number next to its identifier, so a stored line can be shown without reading
  // the item. The caller still has to set the identifier, tenant and amount.
  static Line MakeLine(const std::string& no, const Item& item) {
    Line l;
    l.receipt_no = no;
    l.receivable_id = item.id;
    l.receivable_no = item.receivable_no;
    return l;
  }
};

// Mirrors ReceiptKind for payables. CreateMoneyDoc uses the same names on both, so a member it
// needs must be added to both structs.
struct PaymentKind {
  using Doc = model::FinPayment;
  using Line = model::FinPaymentLine;
  using Item = model::FinPayable;
  static constexpr docno::Series kSeries = docno::kPayment;
  static constexpr std::string_view kFlowType = "expense";
  static constexpr std::string_view kCategory = kCategoryPayment;
  static void SetNo(Doc& d, const std::string& no) { d.payment_no = no; }
  static Line MakeLine(const std::string& no, const Item& item) {
    Line l;
    l.payment_no = no;
    l.payable_id = item.id;
    l.payable_no = item.payable_no;
    return l;
  }
};

// Kind, Req and LineReq are given by the caller and the repository types are deduced. Everything
// that can be refused or drawn beforehand comes before the transaction, which keeps the time its
// locks are held short.
template <class Kind, class Req, class LineReq, class Ledger, class DocRepo, class LineRepo>
Result<typename Kind::Doc> CreateMoneyDoc(db::Database& database, docno::Service& numbers,
                                          const core::Clock& clock, Ledger& ledger, DocRepo& docs,
                                          LineRepo& line_repo, repo::FinCashflowRepo& cashflows,
                                          int64_t tenant_id, const Req& req, int64_t operator_id,
                                          int64_t LineReq::*item_id) {
  NORLA_TRY(ValidateMoneyDoc(req.lines, item_id));
  using Item = typename Kind::Item;
  NORLA_ASSIGN_OR_RETURN(auto allocations,
                         (CheckLines<Item>(ledger, tenant_id, req.partner_id, req.lines, item_id)));

  // The total is the sum of the lines as they are stored, so header, lines and entry always agree.
  double total = 0;
  // Two lines of 10.004 are stored as 10.00 each and total 20.00; adding the raw amounts would
  // give 20.008, rounded to 20.01, and the header would disagree with its lines.
  for (const auto& a : allocations) total += a.amount;
  total = core::roundTwo(total);

  // Numbers come from their own counter writes, which must not run inside the transaction below.
  NORLA_ASSIGN_OR_RETURN(std::string doc_no, DrawNo(numbers, tenant_id, Kind::kSeries));
  // Both numbers are drawn after CheckLines has passed, so a request refused there leaves the two
  // series untouched.
  NORLA_ASSIGN_OR_RETURN(std::string flow_no, DrawNo(numbers, tenant_id, docno::kCashflow));

  typename Kind::Doc doc;
  NORLA_ASSIGN_OR_RETURN(doc.id, NewID());
  doc.tenant_id = tenant_id;
  Kind::SetNo(doc, doc_no);
  doc.partner_id = NullIfNotPositive(req.partner_id);
  // The name is taken from the request as sent; it is not compared with the partner of the items.
  doc.partner_name = NullIfEmpty(req.partner_name);
  doc.total_amount = total;
  doc.payment_method = NullIfEmpty(req.payment_method);
  doc.operator_id = NullIfNotPositive(operator_id);
  doc.remark = NullIfEmpty(req.remark);

  std::vector<typename Kind::Line> lines;
  lines.reserve(allocations.size());
  for (const auto& a : allocations) {
    auto line = Kind::MakeLine(doc_no, a.item);
    NORLA_ASSIGN_OR_RETURN(line.id, NewID());
    line.tenant_id = tenant_id;
    line.amount = a.amount;
    lines.push_back(std::move(line));
  }

  model::FinCashflow flow;
  NORLA_ASSIGN_OR_RETURN(flow.id, NewID());
  flow.tenant_id = tenant_id;
  flow.flow_no = flow_no;
  flow.flow_type = std::string(Kind::kFlowType);
  flow.category = core::NullString(std::string(Kind::kCategory));
  flow.amount = total;
  flow.payment_method = doc.payment_method;
  // Ties the cash-book entry to its document by number. Amount, method, partner and operator are
  // copied from the document for the same reason: the two must tell the same story.
  flow.ref_no = core::NullString(doc_no);
  flow.partner_id = doc.partner_id;
  flow.partner_name = doc.partner_name;
  flow.operator_id = doc.operator_id;
  flow.flow_date = core::NullString(core::TodayLocal(clock));

  // Items are settled in identifier order, whatever the order of the lines, so two receipts over the
  // same items lock them in one order and never deadlock.
  std::vector<size_t> by_item(lines.size());
  // Indices are sorted instead of the lines, so the lines are still written in the order of the
  // request. Lines on items 9, 4 and 7 give the order 1, 2, 0 and settle items 4, 7, 9.
  for (size_t i = 0; i < by_item.size(); ++i) by_item[i] = i;
  std::sort(by_item.begin(), by_item.end(),
            [&](size_t a, size_t b) { return allocations[a].item.id < allocations[b].item.id; });
  Status st = db::InTx(database, [&](db::Tx& tx) -> Status {
    NORLA_TRY(docs.Create(tx, doc));
    for (const auto& line : lines) NORLA_TRY(line_repo.Create(tx, line));
    for (size_t i : by_item) {
      // An item named by two lines is settled twice, once for each line's amount. CheckLines read
      // the balance outside this transaction, so its answer is not enough and the result here
      // decides; a refusal also undoes the document and lines written above.
      NORLA_ASSIGN_OR_RETURN(bool settled,
                             ledger.Settle(tx, tenant_id, allocations[i].item.id, lines[i].amount));
      // Another settlement or a void got there between the check and this write.
      if (!settled) return kOverBalance;
    }
    return cashflows.Create(tx, flow);
  });
  // A number conflict leaves here as ErrNumberTaken, and calling the whole function again draws
  // fresh numbers; repeating just the transaction would meet the same conflict.
  if (!st.ok()) return Internal(st.error());
  return doc;
}

}  // namespace

Status Validate(const CreateExpenseReq& req) {
  // An expense must name its payment method, which receipts and payments may leave out.
  if (req.category.empty() || !(req.amount > 0) || req.payment_method.empty()) return errcode::ErrBadRequest;
  // An empty date is accepted because CreateExpense replaces it with today's.
  if (!req.expense_date.empty() && !core::IsDate(req.expense_date)) return errcode::ErrBadRequest;
  return core::Ok();
}

// Gives callers the check that CreateMoneyDoc runs itself, without reading any item: a request
// that passes may still be refused for its partner or balance.
Status Validate(const CreateReceiptReq& req) {
  return ValidateMoneyDoc(req.lines, &ReceiptLineReq::receivable_id);
}

Status Validate(const CreatePaymentReq& req) {
  return ValidateMoneyDoc(req.lines, &PaymentLineReq::payable_id);
}

// ---- ExpenseService ---------------------------------------------------------------------------------

ExpenseService::ExpenseService(const repo::Repos& repos, std::shared_ptr<docno::Service> docno,
                               const core::Clock& clock)
    : db_(repos.db),
      expenses_(repos.fin_expense),
      cashflows_(repos.fin_cashflow),
      docno_(std::move(docno)),
      clock_(clock) {}

Result<model::FinExpense> ExpenseService::CreateExpense(int64_t tenant_id, const CreateExpenseReq& req,
                                                        int64_t operator_id) {
  NORLA_TRY(Validate(req));
  NORLA_ASSIGN_OR_RETURN(std::string expense_no, DrawNo(*docno_, tenant_id, docno::kExpense));
  // Worked out once and used for both the expense and its cash-book entry, so the two agree even
  // if midnight passes in between.
  const std::string date = req.expense_date.empty() ? core::TodayLocal(clock_) : req.expense_date;

  model::FinExpense e;
  NORLA_ASSIGN_OR_RETURN(e.id, NewID());
  e.tenant_id = tenant_id;
  e.expense_no = expense_no;
  e.category = req.category;
  e.amount = core::roundTwo(req.amount);
  e.payment_method = NullIfEmpty(req.payment_method);
  e.expense_date = core::NullString(date);
  e.operator_id = NullIfNotPositive(operator_id);
  e.remark = NullIfEmpty(req.remark);

  // Drawn before the transaction for the same reason as in CreateMoneyDoc.
  NORLA_ASSIGN_OR_RETURN(std::string flow_no, DrawNo(*docno_, tenant_id, docno::kCashflow));
  model::FinCashflow flow;
  NORLA_ASSIGN_OR_RETURN(flow.id, NewID());
  flow.tenant_id = tenant_id;
  flow.flow_no = flow_no;
  flow.flow_type = "expense";
  // The entry takes the expense's own category, whereas receipts and payments are filed under one
  // fixed category each.
  flow.category = core::NullString(e.category);
  flow.amount = e.amount;
  flow.payment_method = e.payment_method;
  flow.ref_no = core::NullString(expense_no);
  flow.operator_id = e.operator_id;
  flow.flow_date = core::NullString(date);

  // Expense and entry are committed together, so the cash book does not miss an expense or show
  // one that was not stored.
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    NORLA_TRY(expenses_->Create(tx, e));
    return cashflows_->Create(tx, flow);
  });
  if (!st.ok()) return Internal(st.error());
  return e;
}

Result<repo::Paged<model::FinExpense>> ExpenseService::ListExpenses(int64_t tenant_id, core::PageQuery& q,
                                                                    std::string_view category,
                                                                    std::string_view from,
                                                                    std::string_view to) {
  return expenses_->List(tenant_id, q, category, repo::FinDateRange{from, to});
}

// Reads the cash book as a whole, so the result can include entries of receipts and payments and
// those booked by the event handlers, besides expenses.
Result<repo::Paged<model::FinCashflow>> ExpenseService::ListCashflows(int64_t tenant_id, core::PageQuery& q,
                                                                      std::string_view flow_type,
                                                                      std::string_view category,
                                                                      std::string_view from,
                                                                      std::string_view to) {
  return cashflows_->List(tenant_id, q, flow_type, category, repo::FinDateRange{from, to});
}

// ---- ReceiptService ---------------------------------------------------------------------------------

ReceiptService::ReceiptService(const repo::Repos& repos, std::shared_ptr<docno::Service> docno,
                               const core::Clock& clock)
    : db_(repos.db),
      receivables_(repos.fin_receivable),
      payables_(repos.fin_payable),
      receipts_(repos.fin_receipt),
      receipt_lines_(repos.fin_receipt_line),
      payments_(repos.fin_payment),
      payment_lines_(repos.fin_payment_line),
      cashflows_(repos.fin_cashflow),
      docno_(std::move(docno)),
      clock_(clock) {}

// The member pointer has to match the ledger passed: receivable_id goes with receivables_, as
// payable_id goes with payables_ in CreatePayment.
Result<model::FinReceipt> ReceiptService::CreateReceipt(int64_t tenant_id, const CreateReceiptReq& req,
                                                        int64_t operator_id) {
  return CreateMoneyDoc<ReceiptKind, CreateReceiptReq, ReceiptLineReq>(
      *db_, *docno_, clock_, *receivables_, *receipts_, *receipt_lines_, *cashflows_, tenant_id, req,
      operator_id, &ReceiptLineReq::receivable_id);
}

// The amount stays positive in the cash book, as for a receipt; the flow type "expense" is what
// marks the money as going out.
Result<model::FinPayment> ReceiptService::CreatePayment(int64_t tenant_id, const CreatePaymentReq& req,
                                                        int64_t operator_id) {
  return CreateMoneyDoc<PaymentKind, CreatePaymentReq, PaymentLineReq>(
      *db_, *docno_, clock_, *payables_, *payments_, *payment_lines_, *cashflows_, tenant_id, req,
      operator_id, &PaymentLineReq::payable_id);
}

Result<repo::Paged<model::FinReceipt>> ReceiptService::ListReceipts(int64_t tenant_id, core::PageQuery& q) {
  return receipts_->List(tenant_id, q);
}

Result<repo::Paged<model::FinPayment>> ReceiptService::ListPayments(int64_t tenant_id, core::PageQuery& q) {
  return payments_->List(tenant_id, q);
}

Result<repo::Paged<model::FinReceivable>> ReceiptService::ListReceivables(int64_t tenant_id, core::PageQuery& q,
                                                                         int64_t partner_id, int8_t status) {
  return receivables_->List(tenant_id, q, partner_id, status);
}

Result<repo::Paged<model::FinPayable>> ReceiptService::ListPayables(int64_t tenant_id, core::PageQuery& q,
                                                                   int64_t partner_id, int8_t status) {
  return payables_->List(tenant_id, q, partner_id, status);
}

Result<std::vector<model::PartnerBalance>> ReceiptService::ReceivableSummary(int64_t tenant_id) {
  return receivables_->SumByPartner(tenant_id);
}

Result<std::vector<model::PartnerBalance>> ReceiptService::PayableSummary(int64_t tenant_id) {
  return payables_->SumByPartner(tenant_id);
}

}  // namespace norla::service::finance
