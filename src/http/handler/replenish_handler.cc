/*
 * Serves the replenishment analysis of a tenant. The two reads need a warehouse and share
 * WarehouseID, which stops them before the service is called if the query has no usable one.
 * UpdateConfig needs no warehouse: it collects the settings from the body into one ConfigChange
 * and hands that over in a single call.
 */
#include "http/handler/replenish_handler.h"

#include <cmath>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "http/request_schema.h"
#include "service/replenish/replenish.h"

namespace norla::http::handler {

namespace {

const core::Error kErrWarehouse = core::Error::New(errcode::ErrBadRequest.code(), "warehouse_id is required");

// A missing, unreadable or zero id gives false; `out` may be used only after true.
bool WarehouseID(const Context& c, int64_t& out) {
  return core::ParseInt64(c.Query("warehouse_id"), out) && out != 0;
}

}  // namespace

void ReplenishHandler::Analyze(Context& c) {
  int64_t warehouse = 0;
  if (!WarehouseID(c, warehouse)) return c.Fail(kErrWarehouse);
  auto list = svc_->Analyze(c.TenantID(), warehouse);
  if (!list.ok()) return c.Fail(list.error());
  core::Json data = core::Json::object();
  data["items"] = core::JsonListOrNull(*list);
  // The list is not paged, so its length is the total.
  data["total"] = static_cast<int64_t>(list->size());
  c.OK(data);
}

void ReplenishHandler::Summary(Context& c) {
  int64_t warehouse = 0;
  if (!WarehouseID(c, warehouse)) return c.Fail(kErrWarehouse);
  auto s = svc_->GetSummary(c.TenantID(), warehouse);
  if (!s.ok()) return c.Fail(s.error());
  c.OK(core::ToJson(*s));
}

void ReplenishHandler::UpdateConfig(Context& c) {
  // Read by hand below (keys in any letter case, each a number or null, the day counts whole); noted
  // for the API description as a binder's record is.
  NoteBound<service::replenish::Config>();
  auto parsed = core::ParseJson(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return c.Fail(errcode::ErrBadRequest);
  service::replenish::ConfigChange change;
  // Keys in any letter case; the three day counts must be whole numbers.
  for (const auto& [key, value] : parsed->items()) {
    const std::string k = core::ToLowerASCII(key);
    double* field = nullptr;
    bool whole = true;
    if (k == "salesdayslookback") {
      field = &change.SalesDaysLookback;
    } else if (k == "safetyfactor") {
      field = &change.SafetyFactor;
      whole = false;
    } else if (k == "defaultleaddays") {
      field = &change.DefaultLeadDays;
    } else if (k == "targetdaysofstock") {
      field = &change.TargetDaysOfStock;
    } else {
      // Unknown keys are skipped, not refused.
      continue;
    }
    // A null counts like a key that was not sent.
    if (value.is_null()) continue;
    if (!value.is_number()) return c.Fail(errcode::ErrBadRequest);
    const double v = value.get<double>();
    // For a day count 7 and 7.0 pass and 7.5 is refused, while a safety factor of 1.5 is accepted.
    if (!std::isfinite(v) || (whole && v != std::floor(v))) return c.Fail(errcode::ErrBadRequest);
    *field = v;
  }
  // Reached only after every key has passed, so one bad value leaves all settings as they were.
  svc_->SetConfig(c.TenantID(), change);
  c.OK();
}

}  // namespace norla::http::handler
