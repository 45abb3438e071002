#pragma once

// The chain of the platform console routes: the platform token check, then the audit step that leaves
// one row per write of a platform administrator. Tenant users' tokens never pass this chain (they carry
// no "platform" audience), and platform tokens never pass the tenant chain.

#include <memory>

#include "http/context.h"
#include "http/router.h"

namespace norla::service::admin {
class AuditTrail;
}
namespace norla::service::platformauth {
class Service;
}

namespace norla::http {

// Admits a platform access token and puts "platform_admin_id" (int64_t) and "platform_username"
// (std::string) into the context. No token: 10002; a token that does not verify or is not an access
// token: 30002.
HandlerFunc PlatformJWTAuth(std::shared_ptr<service::platformauth::Service> auth);

// For POST, PUT and DELETE: one audit row after the handler unless the answer is a server error. The
// row's tenant is the tenant the path names (0 for the console's own records), its user name
// "platform:" and the administrator's name, its module "platform"; the body is kept masked as on the
// tenant routes.
HandlerFunc PlatformAudit(std::shared_ptr<service::admin::AuditTrail> trail);

HandlerChain PlatformRouteChain(std::shared_ptr<service::platformauth::Service> auth,
                                std::shared_ptr<service::admin::AuditTrail> audit);

}  // namespace norla::http
