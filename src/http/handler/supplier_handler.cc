/*
 * Turns HTTP requests into calls on the supplier service and its results into JSON replies. Staff
 * calls take the tenant from the request's own context and the partner from the body or path.
 * Portal calls take both from context values that must be set before the handler runs, so a
 * supplier cannot name another tenant or partner in the request. Errors from the service are
 * passed to Fail unchanged.
 */
#include "http/handler/supplier_handler.h"

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "service/supplier/portal.h"

namespace norla::http::handler {

namespace {

struct TokenBody {
  int64_t partner_id = 0;
  core::NumInt64 valid_days = 0;
};
NORLA_FIELDS(TokenBody, partner_id, valid_days)

int64_t SupplierTenant(const Context& c) { return c.GetInt64("supplier_tenant_id"); }
int64_t SupplierPartner(const Context& c) { return c.GetInt64("supplier_partner_id"); }

}  // namespace

void SupplierHandler::GenerateToken(Context& c) {
  TokenBody body;
  // A malformed body is the caller's mistake: answered 10001 rather than as a server failure.
  if (auto st = c.BindJSON(body); !st.ok()) return c.Fail(st.error());
  if (body.partner_id == 0) return c.Fail(errcode::ErrBadRequest);
  int64_t days = body.valid_days;
  // Zero, negative and omitted values mean 90 days, and 40000 becomes 36500. The range 1 to 36500
  // also makes the cast to int below lossless.
  if (days <= 0) days = 90;
  if (days > 36500) days = 36500;
  auto t = portal_->GenerateToken(c.TenantID(), body.partner_id, static_cast<int>(days));
  if (!t.ok()) return c.Fail(t.error());
  c.OK(core::ToJson(*t));
}

void SupplierHandler::RevokeToken(Context& c) {
  int64_t partner = 0;
  if (!core::ParseInt64(c.Param("partnerId"), partner)) return c.Fail(errcode::ErrBadRequest);
  auto st = portal_->RevokeToken(c.TenantID(), partner);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void SupplierHandler::PortalListOrders(Context& c) {
  int64_t page = 1, size = 20;
  // A page that does not parse is sent on as 0, while an absent one stays 1. A size that does not
  // parse, or lies outside 1 to 100, becomes 20.
  if (c.HasQuery("page") && !core::ParseInt64(c.Query("page"), page)) page = 0;
  if (c.HasQuery("page_size") && !core::ParseInt64(c.Query("page_size"), size)) size = 20;
  if (size < 1 || size > 100) size = 20;
  // Bounded before the narrowing to int: 5000000000 becomes 1000000000, which a 32-bit int holds.
  // The reply echoes this bounded page, not the text the caller sent.
  if (page > 1000000000) page = 1000000000;
  if (page < -1000000000) page = -1000000000;
  auto r = portal_->ListOrders(SupplierTenant(c), SupplierPartner(c), static_cast<int>(page),
                               static_cast<int>(size));
  if (!r.ok()) return c.Fail(r.error());
  core::Json data = core::Json::object();
  data["items"] = core::JsonListOrNull(r->items);
  data["total"] = r->total;
  data["page"] = page;
  data["page_size"] = size;
  c.OK(data);
}

void SupplierHandler::PortalGetOrderDetail(Context& c) {
  auto lines = portal_->GetOrderDetail(SupplierTenant(c), SupplierPartner(c), c.Param("docNo"));
  if (!lines.ok()) return c.Fail(lines.error());
  core::Json data = core::Json::object();
  data["lines"] = core::JsonListOrNull(*lines);
  c.OK(data);
}

void SupplierHandler::PortalConfirmShipment(Context& c) {
  auto st = portal_->ConfirmShipment(SupplierTenant(c), SupplierPartner(c), c.Param("docNo"));
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

}  // namespace norla::http::handler
