/*
 * Builds the till services over the repositories, puts one shared handler in front of them and
 * registers its methods on the tenant group from a table, so that path, permission and method of a
 * route stand in one row.
 */
#include "http/handler/pos_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/pos_handler.h"
#include "service/pos/till.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterPosRoutes(RouteGroup& tenant, const repo::Repos& repos) {
  auto till = service::pos::BuildTillServices(repos);
  auto h = std::make_shared<PosHandler>(till.checkout, till.shifts, till.pending, till.staff);
  // Turns a member function into a HandlerFunc. The returned lambda holds its own copy of h, which
  // keeps the handler alive after this function has returned.
  auto bind = [h](void (PosHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = PosHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // Reading needs the shift view permission, except for the held orders, which go with retail like
  // the rest of the sales work; refunds have a code of their own.
  const Row routes[] = {
      {"POST", "/pos/checkout", perm::PosRetail, bind(&H::Checkout)},
      {"POST", "/pos/refund", perm::PosRefund, bind(&H::Refund)},
      {"GET", "/pos/transactions", perm::PosShiftView, bind(&H::ListTransactions)},
      {"GET", "/pos/transactions/:txnNo", perm::PosShiftView, bind(&H::GetTransaction)},
      {"POST", "/pos/pending", perm::PosRetail, bind(&H::CreatePending)},
      {"GET", "/pos/pending", perm::PosRetail, bind(&H::ListPending)},
      {"DELETE", "/pos/pending/:id", perm::PosRetail, bind(&H::DeletePending)},
      {"POST", "/pos/shift/start", perm::PosRetail, bind(&H::StartShift)},
      {"POST", "/pos/shift/end/:id", perm::PosRetail, bind(&H::EndShift)},
      {"GET", "/pos/shift/current", perm::PosShiftView, bind(&H::GetCurrentShift)},
      {"GET", "/pos/shifts", perm::PosShiftView, bind(&H::ListShifts)},
  };
  for (const auto& r : routes) tenant.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
