#pragma once

// Supplier tokens (issued and revoked by the shop's staff) and the supplier portal's three routes,
// which take the tenant and the supplier only from the token the portal chain admitted.

#include <memory>

#include "http/context.h"

namespace norla::service::supplier {
class Service;
}

namespace norla::http::handler {

class SupplierHandler {
 public:
  explicit SupplierHandler(std::shared_ptr<service::supplier::Service> portal) : portal_(std::move(portal)) {}

  void GenerateToken(Context& c);
  void RevokeToken(Context& c);
  void PortalListOrders(Context& c);
  void PortalGetOrderDetail(Context& c);
  void PortalConfirmShipment(Context& c);

 private:
  std::shared_ptr<service::supplier::Service> portal_;
};

}  // namespace norla::http::handler
