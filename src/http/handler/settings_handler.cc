/*
 * Reads and replaces a tenant's sales settings and looks up a product's last purchase price,
 * handing the work to the settings and pricing services.
 */
#include "http/handler/settings_handler.h"

#include "core/json.h"
#include "http/handler/masterdata_bind.h"
#include "service/pricing/pricing.h"
#include "service/settings/settings.h"

namespace norla::http::handler {

void SettingsHandler::GetSalesSettings(Context& c) {
  auto s = settings_->GetSales(c.TenantID());
  if (!s.ok()) return c.Fail(errcode::ErrInternal.Wrap(s.error()));
  c.OK(core::ToJson(*s));
}

void SettingsHandler::UpdateSalesSettings(Context& c) {
  service::settings::SalesSettings s;
  auto raw = BindBody(c, s);
  if (!raw.ok()) return c.Fail(raw.error());
  // The service gets the address of s, and s is also the reply, so any change made through the
  // pointer reaches the caller.
  auto st = settings_->UpdateSales(c.TenantID(), &s);
  if (!st.ok()) return c.Fail(st.error());
  c.OK(core::ToJson(s));
}

void SettingsHandler::GetLastPurchasePrice(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok() || *id <= 0) return c.Fail(errcode::ErrBadRequest);
  int64_t warehouse_id = 0;
  // A value that does not parse, such as "abc", becomes 0 instead of failing the request.
  if (!core::ParseInt64(c.Query("warehouse_id"), warehouse_id)) warehouse_id = 0;
  auto found = pricing_->GetLastPurchasePrice(c.TenantID(), *id, warehouse_id);
  if (!found.ok()) return c.Fail(found.error());
  c.OK(core::ToJson(*found));
}

}  // namespace norla::http::handler
