#include "http/handler/pos_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/pos_handler.h"
#include "service/pos/checkout.h"
#include "service/pos/shift.h"
#include "service/settings/settings.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterPosRoutes(RouteGroup& tenant, const repo::Repos& repos) {
  auto checkout = std::make_shared<service::pos::CheckoutService>(service::pos::CheckoutStores::From(repos));
  checkout->WithSyncTracker(repos.sync)
      .WithSettings(std::make_shared<service::settings::Service>(repos.sys_config));
  auto shifts =
      std::make_shared<service::pos::ShiftService>(repos.db, repos.pos_shift, repos.pos_transaction,
                                                   repos.pos_payment, repos.event_outbox, repos.doc_sequence);
  shifts->WithSyncTracker(repos.sync);
  auto pending =
      std::make_shared<service::pos::PendingService>(repos.db, repos.pos_pending_order, repos.doc_sequence);
  pending->WithSyncTracker(repos.sync);

  auto h = std::make_shared<PosHandler>(checkout, shifts, pending, repos);
  auto bind = [h](void (PosHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = PosHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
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
