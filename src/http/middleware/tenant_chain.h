#pragma once

// The stages of the tenant routes: the token check (with the tenant's status in saas mode), the tenant
// scope of standalone mode, and the permission gate of each guarded route. The audit step sits between
// the scope and the gate (http/middleware/audit.h).

#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace norla::service::auth {
class Service;
}

namespace norla::http {

// The bearer token of a request: "Authorization: Bearer <token>" (exactly that word, case-sensitive),
// else the query parameter token.
std::string RequestToken(const Context& c);

// Verifies the access token of a tenant user and, in saas mode, that the tenant may work; puts
// user_id, tenant_id and username into the context.
HandlerFunc JWTAuth(std::shared_ptr<service::auth::Service> auth);

// In standalone mode every tenant route works on tenant 1, whatever tenant the token names.
HandlerFunc TenantMiddleware(std::string mode);

// Refuses (30003) a user who does not hold `code`.
HandlerFunc RequirePerm(std::shared_ptr<service::auth::Service> auth, std::string code);

// The router's gate factory over RequirePerm.
PermissionGateFactory PermissionGate(std::shared_ptr<service::auth::Service> auth);

// The tenant of a token that verifies (signature and expiry, nothing read from the store; 0 for a token
// of no tenant), nothing for one that does not: what lets the transport take in a large body, and whom it
// counts it against (Router::SetLargeBodyGate).
Router::LargeBodyGate TokenTenant(std::shared_ptr<service::auth::Service> auth);

}  // namespace norla::http
