#include "http/handler/warehouse_handler.h"

#include <string>
#include <utility>

#include "core/idgen.h"
#include "db/db.h"
#include "http/handler/masterdata_bind.h"
#include "repo/partner_repo.h"
#include "service/masterdata/codes.h"

namespace norla::http::handler {

using core::NumInt64;

namespace {

struct WarehouseBody {
  std::string warehouse_code;
  std::string warehouse_name;
  std::string address;
  int8_t is_default = 0;
  int8_t is_active = 0;
  static constexpr std::string_view kTable = "md_warehouse";
};
NORLA_FIELDS(WarehouseBody, warehouse_code, warehouse_name, address, is_default, is_active)

struct PaymentMethodBody {
  std::string method_name;
  std::string method_code;
  int8_t is_active = 0;
  NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_payment_method";
};
NORLA_FIELDS(PaymentMethodBody, method_name, method_code, is_active, sort_order)

}  // namespace

// ---- warehouses -------------------------------------------------------------------------------------

void WarehouseHandler::ListWarehouses(Context& c) {
  auto all = repos_.warehouse->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(core::JsonListOrNull(*all));
}

void WarehouseHandler::CreateWarehouse(Context& c) {
  WarehouseBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.warehouse_name.empty()) return c.Fail(errcode::ErrBadRequest);
  const int64_t tenant = c.TenantID();
  const bool generate = body.warehouse_code.empty();
  model::Warehouse w;
  w.id = core::MustNextID();
  w.tenant_id = tenant;
  w.warehouse_code = body.warehouse_code;
  w.warehouse_name = body.warehouse_name;
  w.address = NullIfEmpty(body.address);
  w.is_default = body.is_default;
  w.is_active = 1;
  // Clearing the old default and writing the new warehouse commit together: a refused insert (a code
  // already in use) leaves the old default in place.
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (w.is_default == 1) NORLA_TRY(repos_.warehouse->ClearDefault(tx, tenant));
    for (int attempt = 0;; ++attempt) {
      if (generate) w.warehouse_code = service::masterdata::GeneratedCode("WH", clock_, attempt);
      core::Status created = repos_.warehouse->Create(tx, w);
      if (created.ok() || !generate || !created.error().IsConflict() ||
          attempt + 1 >= service::masterdata::kGeneratedCodeTries) {
        return created;
      }
    }
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_warehouse", w.id, "INSERT", w);
  c.OK(core::ToJson(w));
}

void WarehouseHandler::UpdateWarehouse(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.warehouse->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Warehouse w = std::move(found).value();
  WarehouseBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.warehouse_name.empty()) w.warehouse_name = body.warehouse_name;
  w.address = NullIfEmpty(body.address);
  const bool make_default = Has(*raw, "is_default") && body.is_default == 1;
  if (Has(*raw, "is_default")) w.is_default = body.is_default;
  if (Has(*raw, "is_active")) w.is_active = body.is_active;
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (make_default) NORLA_TRY(repos_.warehouse->ClearDefault(tx, tenant));
    return repos_.warehouse->Update(tx, w);
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_warehouse", w.id, "UPDATE", w);
  c.OK(core::ToJson(w));
}

void WarehouseHandler::DeleteWarehouse(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.warehouse->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_warehouse", *id);
  c.OK();
}

// ---- payment methods --------------------------------------------------------------------------------

void WarehouseHandler::ListPaymentMethods(Context& c) {
  auto all = repos_.payment_method->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(core::JsonListOrNull(*all));
}

void WarehouseHandler::CreatePaymentMethod(Context& c) {
  PaymentMethodBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok() || body.method_name.empty() || body.method_code.empty())
    return c.Fail(errcode::ErrBadRequest);
  model::PaymentMethod m;
  m.id = core::MustNextID();
  m.tenant_id = c.TenantID();
  m.method_name = body.method_name;
  m.method_code = body.method_code;
  m.is_active = 1;
  m.sort_order = body.sort_order;
  auto st = repos_.payment_method->Create(m);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), m.tenant_id, "md_payment_method", m.id, "INSERT", m);
  c.OK(core::ToJson(m));
}

void WarehouseHandler::UpdatePaymentMethod(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.payment_method->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::PaymentMethod m = std::move(found).value();
  PaymentMethodBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.method_name.empty()) m.method_name = body.method_name;
  if (Has(*raw, "is_active")) m.is_active = body.is_active;
  if (Has(*raw, "sort_order")) m.sort_order = body.sort_order;
  auto st = repos_.payment_method->Update(m);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_payment_method", m.id, "UPDATE", m);
  c.OK(core::ToJson(m));
}

void WarehouseHandler::DeletePaymentMethod(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.payment_method->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_payment_method", *id);
  c.OK();
}

}  // namespace norla::http::handler
