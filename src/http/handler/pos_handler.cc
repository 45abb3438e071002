/*
 * Answers the till's requests: a method reads the body, path or query, calls one of the till
 * services with the caller's tenant id, and writes either the service's error or its result.
 * Requests that record something for a cashier (checkout, refund, opening a shift, holding an
 * order) settle the cashier through Cashier first. Ending a shift and deleting a held order work
 * differently: they hand the service a Caller with the user's id and a flag for acting on others'
 * records. The handler keeps no state between requests.
 */
#include "http/handler/pos_handler.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/perm.h"
#include "http/handler/masterdata_bind.h"
#include "service/pos/checkout.h"
#include "service/pos/shift.h"
#include "service/pos/till.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

// The bad-request code with a message of its own: the cashier does not exist or is disabled. Being
// a function-local static, it is built on first use and so does not depend on the order in which
// globals of other translation units are initialised.
const core::Error& ErrUnknownCashier() {
  static const core::Error e = core::Error::New(errcode::ErrBadRequest.code(), "收银员不存在或已停用");
  return e;
}

// A decimal query filter; anything else filters nothing.
int64_t QueryInt(const Context& c, const char* name) {
  // Whatever a failed parse leaves in v is not used: the failure path returns a plain 0.
  int64_t v = 0;
  if (!core::ParseInt64(c.Query(name), v)) return 0;
  return v;
}

// Checks the JSON as it was sent, not the bound record. A missing key, a null, an object and an
// empty array all count as no list.
bool NonEmptyList(const core::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_array() && !it->empty();
}

// Also true for an empty string, since all_of holds over no characters; EndShift relies on that to
// accept a request without a body.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
}

}  // namespace

PosHandler::PosHandler(std::shared_ptr<service::pos::CheckoutService> checkout,
                       std::shared_ptr<service::pos::ShiftService> shifts,
                       std::shared_ptr<service::pos::PendingService> pending,
                       std::shared_ptr<service::pos::TillStaff> staff)
    : checkout_(std::move(checkout)),
      shifts_(std::move(shifts)),
      pending_(std::move(pending)),
      staff_(std::move(staff)) {}

// The staff lookup runs only when the body names someone else. For user 7, a cashier_id of 0 or 7
// gives 7 at once; 9 gives 9 if that user is active in the tenant, and the error otherwise.
core::Result<int64_t> PosHandler::Cashier(const Context& c, int64_t named) {
  if (named == 0 || named == c.UserID()) return c.UserID();
  if (!staff_->IsActiveUser(c.TenantID(), named)) return ErrUnknownCashier();
  return named;
}

// The permission that opens the shift list also stands for the right to act for other cashiers.
bool PosHandler::MayActForOthers(const Context& c) {
  return staff_->HasPermission(c.UserID(), perm::PosShiftView);
}

// The cheap checks come first, so an incomplete sale is refused before the staff lookup and before
// the checkout service is called.
void PosHandler::Checkout(Context& c) {
  service::pos::CheckoutReq req;
  auto body = BindBody(c, req);
  if (!body.ok()) return c.Fail(body.error());
  if (req.warehouse_id == 0 || !NonEmptyList(*body, "lines") || !NonEmptyList(*body, "payments")) {
    return c.Fail(errcode::ErrBadRequest);
  }
  auto cashier = Cashier(c, req.cashier_id);
  if (!cashier.ok()) return c.Fail(cashier.error());
  // The service must see the resolved id, not the 0 that stands for the signed-in user.
  req.cashier_id = *cashier;
  auto t = checkout_->Checkout(c.TenantID(), req);
  if (!t.ok()) return c.Fail(t.error());
  c.OK(core::ToJson(*t));
}

// Follows the same steps as Checkout, but needs the number of the transaction it refers to and
// does not ask for a payments list.
void PosHandler::Refund(Context& c) {
  service::pos::RefundReq req;
  auto body = BindBody(c, req);
  if (!body.ok()) return c.Fail(body.error());
  if (req.ref_txn_no.empty() || req.warehouse_id == 0 || !NonEmptyList(*body, "lines")) {
    return c.Fail(errcode::ErrBadRequest);
  }
  auto cashier = Cashier(c, req.cashier_id);
  if (!cashier.ok()) return c.Fail(cashier.error());
  req.cashier_id = *cashier;
  auto t = checkout_->Refund(c.TenantID(), req);
  if (!t.ok()) return c.Fail(t.error());
  c.OK(core::ToJson(*t));
}

void PosHandler::ListTransactions(Context& c) {
  core::PageQuery q = c.PageQuery();
  // The type goes through as sent, while an id such as "abc" becomes 0 and filters nothing instead
  // of failing the request.
  auto page = checkout_->ListTransactions(c.TenantID(), q, c.Query("txn_type"), QueryInt(c, "cashier_id"),
                                          QueryInt(c, "member_id"));
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void PosHandler::GetTransaction(Context& c) {
  auto d = checkout_->GetTransaction(c.TenantID(), c.Param("txnNo"));
  if (!d.ok()) return c.Fail(d.error());
  core::Json data = core::Json::object();
  data["transaction"] = core::ToJson(d->transaction);
  data["lines"] = core::JsonListOrNull(d->lines);
  data["payments"] = core::JsonListOrNull(d->payments);
  c.OK(data);
}

void PosHandler::StartShift(Context& c) {
  service::pos::StartShiftReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  auto cashier = Cashier(c, req.cashier_id);
  if (!cashier.ok()) return c.Fail(cashier.error());
  req.cashier_id = *cashier;
  auto s = shifts_->StartShift(c.TenantID(), req);
  if (!s.ok()) return c.Fail(s.error());
  c.OK(core::ToJson(*s));
}

void PosHandler::EndShift(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  service::pos::EndShiftReq req;
  // No body ends the shift with nothing counted; a body that is there must be a valid one, so that a
  // garbled count never closes the drawer at 0.
  if (!Blank(c.Body())) {
    if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  }
  // Whose shift this is has not been read yet, so the handler cannot decide here; it passes the
  // caller's id together with the flag and leaves the comparison to the service.
  service::pos::Caller caller{c.UserID(), false};
  caller.may_act_for_others = MayActForOthers(c);
  auto s = shifts_->EndShift(c.TenantID(), *id, req, caller);
  if (!s.ok()) return c.Fail(s.error());
  c.OK(core::ToJson(*s));
}

// Takes no cashier from the request; another cashier's shifts are reached through ListShifts and
// its filter.
void PosHandler::GetCurrentShift(Context& c) {
  auto s = shifts_->GetCurrent(c.TenantID(), c.UserID());
  if (!s.ok()) return c.Fail(s.error());
  c.OK(core::ToJson(*s));
}

void PosHandler::ListShifts(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = shifts_->ListShifts(c.TenantID(), q, QueryInt(c, "cashier_id"));
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void PosHandler::CreatePending(Context& c) {
  service::pos::CreatePendingReq req;
  if (auto body = BindBody(c, req); !body.ok()) return c.Fail(body.error());
  // Only an empty cart is refused here; what the cart holds is not looked at.
  if (req.cart_data.empty()) return c.Fail(errcode::ErrBadRequest);
  auto cashier = Cashier(c, req.cashier_id);
  if (!cashier.ok()) return c.Fail(cashier.error());
  req.cashier_id = *cashier;
  auto o = pending_->Create(c.TenantID(), req);
  if (!o.ok()) return c.Fail(o.error());
  c.OK(core::ToJson(*o));
}

void PosHandler::ListPending(Context& c) {
  auto list = pending_->List(c.TenantID(), c.UserID());
  if (!list.ok()) return c.Fail(list.error());
  c.OK(core::JsonListOrNull(*list));
}

// Passes a Caller for the same reason as EndShift, and answers without data on success.
void PosHandler::DeletePending(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  service::pos::Caller caller{c.UserID(), false};
  caller.may_act_for_others = MayActForOthers(c);
  auto st = pending_->Delete(c.TenantID(), *id, caller);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

}  // namespace norla::http::handler
