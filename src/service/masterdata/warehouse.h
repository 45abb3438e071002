#pragma once

// Warehouses and payment methods of a tenant. Every read and write names the tenant, so an identifier
// of another tenant's row behaves as a missing row. Every row written here is reported to the sync
// tracker after its write.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/partner.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::masterdata {

// The body of creating and updating a warehouse.
struct WarehouseReq {
  std::string warehouse_code;  // empty on create: a generated "WH…" code
  std::string warehouse_name;  // required on create; empty on update keeps the stored name
  std::string address;         // empty stores null
  int8_t is_default = 0;
  int8_t is_active = 0;
  static constexpr std::string_view kTable = "md_warehouse";
};
NORLA_FIELDS(WarehouseReq, warehouse_code, warehouse_name, address, is_default, is_active)

// The body of creating and updating a payment method.
struct PaymentMethodReq {
  std::string method_name;
  std::string method_code;
  int8_t is_active = 0;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_payment_method";
};
NORLA_FIELDS(PaymentMethodReq, method_name, method_code, is_active, sort_order)

// Which optional keys an update body carried (a 0 is a value, not absence).
struct Present {
  bool is_default = false;
  bool is_active = false;
  bool sort_order = false;
};

class WarehouseService {
 public:
  explicit WarehouseService(const repo::Repos& repos, const core::Clock& clock = core::SystemClock());

  core::Result<std::vector<model::Warehouse>> ListWarehouses(int64_t tenant_id) const;
  // ErrNotFound when the tenant has no such warehouse.
  core::Result<model::Warehouse> GetWarehouse(int64_t tenant_id, int64_t id) const;
  // A new default clears the old one in the same transaction, so a refused insert (a code already in
  // use) leaves the old default in place. A generated code that hits the unique key draws again.
  core::Result<model::Warehouse> CreateWarehouse(int64_t tenant_id, const WarehouseReq& req);
  // Applies `req` to `w` (read with GetWarehouse) and stores it with the default rule of create.
  core::Result<model::Warehouse> UpdateWarehouse(int64_t tenant_id, model::Warehouse w,
                                                 const WarehouseReq& req, const Present& present);
  core::Status DeleteWarehouse(int64_t tenant_id, int64_t id);

  core::Result<std::vector<model::PaymentMethod>> ListPaymentMethods(int64_t tenant_id) const;
  core::Result<model::PaymentMethod> GetPaymentMethod(int64_t tenant_id, int64_t id) const;
  core::Result<model::PaymentMethod> CreatePaymentMethod(int64_t tenant_id, const PaymentMethodReq& req);
  core::Result<model::PaymentMethod> UpdatePaymentMethod(int64_t tenant_id, model::PaymentMethod m,
                                                         const PaymentMethodReq& req, const Present& present);
  core::Status DeletePaymentMethod(int64_t tenant_id, int64_t id);

 private:
  std::shared_ptr<const repo::Repos> repos_;
  const core::Clock& clock_;
};

}  // namespace norla::service::masterdata
