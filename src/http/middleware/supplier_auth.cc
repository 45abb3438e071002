/*
 * Turns a supplier token into the tenant and partner identifiers that later stages read from the
 * context, and ends the chain with a bare 401 body when the token is absent or the portal does not
 * accept it.
 */
#include "http/middleware/supplier_auth.h"

#include <string>

#include "service/supplier/portal.h"

namespace norla::http {

namespace {

void Refuse(Context& c, const char* msg) {
  core::SortedJson body = {{"code", 401}, {"msg", msg}};
  c.JSON(401, body);
  c.Abort();
}

}  // namespace

HandlerFunc SupplierAuth(std::shared_ptr<service::supplier::Service> portal) {
  return [portal = std::move(portal)](Context& c) {
    std::string token;
    const std::string auth = c.Header("Authorization");
    if (auth.starts_with("Bearer ")) token = auth.substr(7);
    if (token.empty()) token = c.Query("token");
    if (token.empty()) return Refuse(c, "missing supplier token");
    auto row = portal->ValidateToken(token);
    if (!row.ok()) return Refuse(c, "invalid or expired token");
    c.Set<int64_t>("supplier_tenant_id", row->tenant_id);
    c.Set<int64_t>("supplier_partner_id", row->partner_id);
    // BodyStage grants a route's larger body limit only to verified callers, so this follows the
    // token check.
    c.MarkVerified();
    c.Next();
  };
}

}  // namespace norla::http
