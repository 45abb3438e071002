/*
 * Builds the chain for platform routes: a token check, then an audit step. PlatformJWTAuth stores
 * the administrator's id and name in the context, and PlatformAudit reads the name back when
 * AuditStep calls its fill function. PlatformTarget works out from the route pattern and its
 * parameters what the row is about.
 */
#include "http/middleware/platform_auth.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "http/middleware/audit.h"
#include "http/middleware/tenant_chain.h"
#include "model/identity.h"
#include "service/admin/audit_trail.h"
#include "service/platformauth/service.h"

namespace norla::http {
namespace {

core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

// What a platform write acts on, from its route pattern: the last named collection and the identifier
// that follows it ("/tenants/:id/users/:uid/password" -> user, uid).
struct Target {
  int64_t tenant_id = 0;
  std::string type;
  std::string id;
};

Target PlatformTarget(const Context& c) {
  Target t;
  std::string_view pattern = c.RoutePattern();
  constexpr std::string_view kPrefix = "/api/v1/platform/";
  // A pattern outside this prefix gives an empty target with tenant 0.
  if (pattern.substr(0, kPrefix.size()) != kPrefix) return t;
  pattern.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts;
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    parts.push_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  // Only routes under tenants/:id carry a tenant; an id that is not a number leaves 0.
  if (parts.size() >= 2 && parts[0] == "tenants" && parts[1] == ":id") {
    int64_t id = 0;
    if (core::ParseInt64(c.Param("id"), id)) t.tenant_id = id;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty() || p.front() == ':') continue;
    std::string type;
    if (p == "tenants")
      type = "tenant";
    else if (p == "users")
      type = "user";
    else if (p == "admins")
      type = "platform_admin";
    else if (p == "unlock-user")
      type = "login_lock";
    else if (p == "auth")
      type = "platform_admin";
    if (type.empty()) continue;
    t.type = std::move(type);
    // A later collection replaces an earlier one together with its id: tenants/:id/users gives
    // user with no id, not the tenant's. Unmapped segments such as password are skipped above and
    // change nothing.
    t.id.clear();
    if (i + 1 < parts.size() && !parts[i + 1].empty() && parts[i + 1].front() == ':') {
      t.id = std::string(c.Param(parts[i + 1].substr(1)));
    }
  }
  return t;
}

}  // namespace

HandlerFunc PlatformJWTAuth(std::shared_ptr<service::platformauth::Service> auth) {
  return [auth = std::move(auth)](Context& c) {
    std::string token = RequestToken(c);
    if (token.empty()) return c.AbortWithError(errcode::ErrUnauthorized);
    auto claims = auth->ParseToken(token);
    // A token that parses but has another sub is refused too, so only access tokens open these
    // routes.
    if (!claims.ok() || claims->sub != "access") return c.AbortWithError(errcode::ErrTokenInvalid);
    c.Set<int64_t>("platform_admin_id", claims->admin_id);
    c.Set<std::string>("platform_username", claims->username);
    c.Next();
  };
}

HandlerFunc PlatformAudit(std::shared_ptr<service::admin::AuditTrail> trail) {
  return AuditStep(std::move(trail),
                   "failed to create platform audit log", [](const Context& c, model::AuditLog& row) {
                     Target target = PlatformTarget(c);
                     const std::string* name = c.Get<std::string>("platform_username");
                     row.tenant_id = target.tenant_id;
                     // Without a stored name the row reads just "platform:".
                     row.username = core::NullString("platform:" + (name ? *name : std::string()));
                     row.module = core::NullString("platform");
                     row.target_type = NullIfEmpty(target.type);
                     row.target_id = NullIfEmpty(target.id);
                   });
}

HandlerChain PlatformRouteChain(std::shared_ptr<service::platformauth::Service> auth,
                                std::shared_ptr<service::admin::AuditTrail> audit) {
  // The order matters: the token check aborts before the audit step runs, so refused requests
  // leave no row, and the name is set by the time the row is filled.
  return {PlatformJWTAuth(std::move(auth)), PlatformAudit(std::move(audit))};
}

}  // namespace norla::http
