/*
 * Turns requests on the finance endpoints into calls on the receipt, expense and settlement
 * services and writes the results back through the request context. The paged lists read paging
 * and filters from the query and answer through AnswerPage, while the creating methods first bind
 * and check a JSON body and stop if that fails. Tenant and user are taken from the context rather
 * than from the body, and a service error goes to Fail unchanged.
 */
#include "http/handler/finance_handler.h"

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "http/handler/masterdata_bind.h"
#include "service/finance/money.h"
#include "service/finance/settlement.h"

namespace norla::http::handler {

namespace {

namespace fin = service::finance;

// Callers keep the normalized query in a local and use it twice, for the service call and for the
// answer, so both start from the same page and size.
core::PageQuery Page(const Context& c) {
  core::PageQuery q = c.PageQuery();
  q.Normalize();
  return q;
}

// A partner filter: a decimal number above 0, anything else lists every partner.
int64_t PartnerFilter(const Context& c) {
  int64_t id = 0;
  // A text that does not parse gives 0, the value for no filter; a negative number does parse and
  // is passed on as it is.
  if (!core::ParseInt64(c.Query("partner_id"), id)) return 0;
  return id;
}

// A status filter: missing or empty lists every status; otherwise the low eight bits of the number
// (a text that is not one reads as 0) as a signed byte, negative listing every status.
int8_t StatusFilter(const Context& c) {
  const std::string s = c.Query("status");
  if (s.empty()) return -1;
  int64_t v = 0;
  if (!core::ParseInt64(s, v)) v = 0;
  // Only the low byte survives: 2 stays 2, 258 (0x102) also becomes 2, and 255 (0xFF) becomes -1,
  // which lists every status just as a missing parameter does.
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF));
}

template <class Page>
void AnswerPage(Context& c, const core::Result<Page>& page, const core::PageQuery& q) {
  if (!page.ok()) return c.Fail(page.error());
  // An empty page answers null for its items, not an empty array; the total comes from the
  // service.
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

// The body bound and checked against its rules; false (and 10001 answered) when either fails.
template <class Req>
bool BindChecked(Context& c, Req& req) {
  if (auto bound = BindBody(c, req); !bound.ok()) {
    // The bind error is passed on whole because it may name the field that was out of bounds; a
    // failed rule check below answers the plain bad-request error.
    c.Fail(bound.error());
    return false;
  }
  if (!fin::Validate(req).ok()) {
    c.Fail(errcode::ErrBadRequest);
    return false;
  }
  return true;
}

}  // namespace

void FinanceHandler::ListReceivables(Context& c) {
  auto q = Page(c);
  AnswerPage(c, receipt_svc_->ListReceivables(c.TenantID(), q, PartnerFilter(c), StatusFilter(c)), q);
}

void FinanceHandler::ReceivableSummary(Context& c) {
  auto rows = receipt_svc_->ReceivableSummary(c.TenantID());
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

void FinanceHandler::ListPayables(Context& c) {
  auto q = Page(c);
  AnswerPage(c, receipt_svc_->ListPayables(c.TenantID(), q, PartnerFilter(c), StatusFilter(c)), q);
}

void FinanceHandler::PayableSummary(Context& c) {
  auto rows = receipt_svc_->PayableSummary(c.TenantID());
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

void FinanceHandler::CreateReceipt(Context& c) {
  fin::CreateReceiptReq req;
  if (!BindChecked(c, req)) return;
  auto r = receipt_svc_->CreateReceipt(c.TenantID(), req, c.UserID());
  if (!r.ok()) return c.Fail(r.error());
  c.OK(core::ToJson(*r));
}

void FinanceHandler::ListReceipts(Context& c) {
  auto q = Page(c);
  AnswerPage(c, receipt_svc_->ListReceipts(c.TenantID(), q), q);
}

void FinanceHandler::CreatePayment(Context& c) {
  fin::CreatePaymentReq req;
  if (!BindChecked(c, req)) return;
  auto r = receipt_svc_->CreatePayment(c.TenantID(), req, c.UserID());
  if (!r.ok()) return c.Fail(r.error());
  c.OK(core::ToJson(*r));
}

void FinanceHandler::ListPayments(Context& c) {
  auto q = Page(c);
  AnswerPage(c, receipt_svc_->ListPayments(c.TenantID(), q), q);
}

void FinanceHandler::CreateExpense(Context& c) {
  fin::CreateExpenseReq req;
  if (!BindChecked(c, req)) return;
  auto r = expense_svc_->CreateExpense(c.TenantID(), req, c.UserID());
  if (!r.ok()) return c.Fail(r.error());
  c.OK(core::ToJson(*r));
}

void FinanceHandler::ListExpenses(Context& c) {
  auto q = Page(c);
  AnswerPage(
      c, expense_svc_->ListExpenses(c.TenantID(), q, c.Query("category"), c.Query("from"), c.Query("to")), q);
}

void FinanceHandler::ListCashflows(Context& c) {
  auto q = Page(c);
  AnswerPage(c,
             expense_svc_->ListCashflows(c.TenantID(), q, c.Query("flow_type"), c.Query("category"),
                                         c.Query("from"), c.Query("to")),
             q);
}

// The day comes from the query string, although the route is a POST, and goes to the service as
// unparsed text; a missing date arrives there as whatever Query gives for it.
void FinanceHandler::DailySettlement(Context& c) {
  auto r = settlement_svc_->GenerateDailySettlement(c.TenantID(), c.Query("date"), c.UserID());
  if (!r.ok()) return c.Fail(r.error());
  c.OK(core::ToJson(*r));
}

void FinanceHandler::MonthlySettlement(Context& c) {
  auto r = settlement_svc_->GenerateMonthlySettlement(c.TenantID(), c.Query("year_month"), c.UserID());
  if (!r.ok()) return c.Fail(r.error());
  c.OK(core::ToJson(*r));
}

void FinanceHandler::ListSettlements(Context& c) {
  auto q = Page(c);
  AnswerPage(c, settlement_svc_->ListSettlements(c.TenantID(), q, c.Query("period_type")), q);
}

}  // namespace norla::http::handler
