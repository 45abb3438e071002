/*
 * Turns warehouse and payment method requests into calls on the shared service and passes each
 * result to an answer helper. Every service call is given the tenant id from the request context.
 * Creates bind the body first, updates load the stored row as well and hand both on, and deletes
 * need just the id from the path.
 */
#include "http/handler/warehouse_handler.h"

#include <utility>

#include "http/handler/masterdata_bind.h"
#include "service/masterdata/warehouse.h"

namespace norla::http::handler {

using service::masterdata::PaymentMethodReq;
using service::masterdata::Present;
using service::masterdata::WarehouseReq;

// ---- warehouses -------------------------------------------------------------------------------------

void WarehouseHandler::ListWarehouses(Context& c) { AnswerList(c, svc_->ListWarehouses(c.TenantID())); }

void WarehouseHandler::CreateWarehouse(Context& c) {
  WarehouseReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateWarehouse(c.TenantID(), body));
}

void WarehouseHandler::UpdateWarehouse(Context& c) {
  WarehouseReq body;
  auto read = ReadForUpdate<model::Warehouse>(
      c, body, [&](int64_t t, int64_t id) { return svc_->GetWarehouse(t, id); });
  // An empty result ends the handler before the service is asked to change anything.
  if (!read) return;
  auto& [w, raw] = *read;
  // Has tells from the raw body whether a flag was sent at all, so leaving out is_active can be
  // told from sending false. The loaded row is moved from and must not be used after this call.
  Answer(c,
         svc_->UpdateWarehouse(c.TenantID(), std::move(w), body,
                               {.is_default = Has(raw, "is_default"), .is_active = Has(raw, "is_active")}));
}

void WarehouseHandler::DeleteWarehouse(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteWarehouse(c.TenantID(), *id));
}

// ---- payment methods --------------------------------------------------------------------------------

void WarehouseHandler::ListPaymentMethods(Context& c) {
  AnswerList(c, svc_->ListPaymentMethods(c.TenantID()));
}

void WarehouseHandler::CreatePaymentMethod(Context& c) {
  PaymentMethodReq body;
  // A body that does not bind is refused like one without the required fields.
  if (!BindBody(c, body).ok()) return c.Fail(errcode::ErrBadRequest);
  Answer(c, svc_->CreatePaymentMethod(c.TenantID(), body));
}

void WarehouseHandler::UpdatePaymentMethod(Context& c) {
  PaymentMethodReq body;
  auto read = ReadForUpdate<model::PaymentMethod>(
      c, body, [&](int64_t t, int64_t id) { return svc_->GetPaymentMethod(t, id); });
  if (!read) return;
  auto& [m, raw] = *read;
  // sort_order gets a presence mark too, since a sent 0 and an absent field could otherwise look
  // alike.
  Answer(c, svc_->UpdatePaymentMethod(
                c.TenantID(), std::move(m), body,
                {.is_active = Has(raw, "is_active"), .sort_order = Has(raw, "sort_order")}));
}

void WarehouseHandler::DeletePaymentMethod(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeletePaymentMethod(c.TenantID(), *id));
}

}  // namespace norla::http::handler
