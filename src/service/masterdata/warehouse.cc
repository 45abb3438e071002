/*
 * Lists, creates, changes and deletes a tenant's warehouses and payment methods through the
 * repositories. An update takes a row that the caller has already read, lays the request over it
 * and writes it back, so the read comes first. Creating or updating a warehouse runs in a
 * transaction, because it may also have to move the default flag; the payment method writes and
 * the deletes are single repository calls. The sync tracker is told after a write has succeeded,
 * and a failed write returns its error before reaching it.
 */
#include "service/masterdata/warehouse.h"

#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "db/db.h"
#include "repo/partner_repo.h"
#include "repo/repos.h"
#include "repo/sync_tracker.h"
#include "service/masterdata/codes.h"
#include "service/masterdata/rows.h"

namespace norla::service::masterdata {

// The repositories' struct is copied into shared ownership, but the clock is kept by reference and
// must outlive the service.
WarehouseService::WarehouseService(const repo::Repos& repos, const core::Clock& clock)
    : repos_(std::make_shared<const repo::Repos>(repos)), clock_(clock) {}

// ---- warehouses -------------------------------------------------------------------------------------

core::Result<std::vector<model::Warehouse>> WarehouseService::ListWarehouses(int64_t tenant_id) const {
  return repos_->warehouse->ListAll(tenant_id);
}

core::Result<model::Warehouse> WarehouseService::GetWarehouse(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->warehouse->GetByID(tenant_id, id));
}

core::Result<model::Warehouse> WarehouseService::CreateWarehouse(int64_t tenant_id, const WarehouseReq& req) {
  if (req.warehouse_name.empty()) return errcode::ErrBadRequest;
  // Decided once, before the loop below fills in warehouse_code; testing the field there would
  // take a generated code for one the caller chose.
  const bool generate = req.warehouse_code.empty();
  model::Warehouse w;
  w.id = core::MustNextID();
  w.tenant_id = tenant_id;
  w.warehouse_code = req.warehouse_code;
  w.warehouse_name = req.warehouse_name;
  w.address = NullIfEmpty(req.address);
  w.is_default = req.is_default;
  // A new warehouse starts active whatever is_active the request carries.
  w.is_active = 1;
  auto st = db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    // The old default is cleared before the new row goes in, so the clearing cannot touch the flag
    // of the row being added.
    if (w.is_default == 1) NORLA_TRY(repos_->warehouse->ClearDefault(tx, tenant_id));
    for (int attempt = 0;; ++attempt) {
      if (generate) w.warehouse_code = GeneratedCode("WH", clock_, attempt);
      core::Status created = repos_->warehouse->Create(tx, w);
      // With a limit of 3, say, conflicts on attempts 0 and 1 draw another code, and one on
      // attempt 2 is returned because 2 + 1 >= 3. A code given by the caller gets a single
      // attempt, and an error other than a conflict ends the loop at once.
      if (created.ok() || !generate || !created.error().IsConflict() || attempt + 1 >= kGeneratedCodeTries) {
        return created;
      }
    }
  });
  if (!st.ok()) return st.error();
  // Runs after the transaction, so an insert that was rolled back is not reported.
  repo::TrackRow(*repos_->sync, tenant_id, "md_warehouse", w.id, "INSERT", w);
  return w;
}

// The warehouse code in the request is not applied here; the row keeps the one it has.
core::Result<model::Warehouse> WarehouseService::UpdateWarehouse(int64_t tenant_id, model::Warehouse w,
                                                                 const WarehouseReq& req,
                                                                 const Present& present) {
  if (!req.warehouse_name.empty()) w.warehouse_name = req.warehouse_name;
  w.address = NullIfEmpty(req.address);
  // Other defaults are cleared only when the body carried the key with 1. A body carrying 0 just
  // drops this row's own flag, and no other warehouse is promoted in its place.
  const bool make_default = present.is_default && req.is_default == 1;
  if (present.is_default) w.is_default = req.is_default;
  if (present.is_active) w.is_active = req.is_active;
  auto st = db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    if (make_default) NORLA_TRY(repos_->warehouse->ClearDefault(tx, tenant_id));
    return repos_->warehouse->Update(tx, w);
  });
  if (!st.ok()) return st.error();
  repo::TrackRow(*repos_->sync, tenant_id, "md_warehouse", w.id, "UPDATE", w);
  return w;
}

core::Status WarehouseService::DeleteWarehouse(int64_t tenant_id, int64_t id) {
  // A refused delete returns here, so the tracker is not told of a row that still exists.
  NORLA_TRY(repos_->warehouse->Delete(tenant_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_warehouse", id);
  return core::Ok();
}

// ---- payment methods --------------------------------------------------------------------------------

core::Result<std::vector<model::PaymentMethod>> WarehouseService::ListPaymentMethods(
    int64_t tenant_id) const {
  return repos_->payment_method->ListAll(tenant_id);
}

core::Result<model::PaymentMethod> WarehouseService::GetPaymentMethod(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->payment_method->GetByID(tenant_id, id));
}

core::Result<model::PaymentMethod> WarehouseService::CreatePaymentMethod(int64_t tenant_id,
                                                                         const PaymentMethodReq& req) {
  // Both texts are required, since no code is generated for a payment method.
  if (req.method_name.empty() || req.method_code.empty()) return errcode::ErrBadRequest;
  model::PaymentMethod m;
  m.id = core::MustNextID();
  m.tenant_id = tenant_id;
  m.method_name = req.method_name;
  m.method_code = req.method_code;
  // The request's is_active is ignored on create; deactivating takes an update.
  m.is_active = 1;
  m.sort_order = req.sort_order;
  NORLA_TRY(repos_->payment_method->Create(m));
  repo::TrackRow(*repos_->sync, tenant_id, "md_payment_method", m.id, "INSERT", m);
  return m;
}

// The method code is fixed at creation: one sent in the request is ignored. The flag and the sort
// order change only if the body carried them, so a 0 that was sent is stored.
core::Result<model::PaymentMethod> WarehouseService::UpdatePaymentMethod(int64_t tenant_id,
                                                                         model::PaymentMethod m,
                                                                         const PaymentMethodReq& req,
                                                                         const Present& present) {
  if (!req.method_name.empty()) m.method_name = req.method_name;
  if (present.is_active) m.is_active = req.is_active;
  if (present.sort_order) m.sort_order = req.sort_order;
  NORLA_TRY(repos_->payment_method->Update(m));
  repo::TrackRow(*repos_->sync, tenant_id, "md_payment_method", m.id, "UPDATE", m);
  return m;
}

core::Status WarehouseService::DeletePaymentMethod(int64_t tenant_id, int64_t id) {
  NORLA_TRY(repos_->payment_method->Delete(tenant_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_payment_method", id);
  return core::Ok();
}

}  // namespace norla::service::masterdata
