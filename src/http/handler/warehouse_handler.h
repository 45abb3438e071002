#pragma once

// Warehouses and payment methods: binding and answers over the warehouse service; no per-request state.

#include <memory>

#include "http/context.h"

namespace norla::service::masterdata {
class WarehouseService;
}

namespace norla::http::handler {

class WarehouseHandler {
 public:
  explicit WarehouseHandler(std::shared_ptr<service::masterdata::WarehouseService> svc)
      : svc_(std::move(svc)) {}

  void ListWarehouses(Context& c);
  void CreateWarehouse(Context& c);
  void UpdateWarehouse(Context& c);
  void DeleteWarehouse(Context& c);

  void ListPaymentMethods(Context& c);
  void CreatePaymentMethod(Context& c);
  void UpdatePaymentMethod(Context& c);
  void DeletePaymentMethod(Context& c);

 private:
  std::shared_ptr<service::masterdata::WarehouseService> svc_;
};

}  // namespace norla::http::handler
