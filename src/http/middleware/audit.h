#pragma once

// The audit step of the tenant routes: every POST, PUT and DELETE that does not end in a server error
// leaves one row in sys_audit_log, with at most 4096 bytes of its body, sensitive values masked.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/context.h"
#include "model/identity.h"

namespace norla::service::admin {
class AuditTrail;
}

namespace norla::http {

HandlerFunc AuditLog(std::shared_ptr<service::admin::AuditTrail> trail);

// The audit step of a chain: for POST, PUT and DELETE, runs the rest of the chain and then, unless the
// answer is a server error, records one row. Its id, action, kept body (masked), address and user agent
// are set here, the rest by `fill`; a failure is logged with the message `failure`.
HandlerFunc AuditStep(std::shared_ptr<service::admin::AuditTrail> trail, std::string failure,
                      std::function<void(const Context&, model::AuditLog&)> fill);

// "CREATE" for POST, "UPDATE" for PUT, "DELETE" for DELETE, "" otherwise.
std::string MethodToAction(std::string_view method);

struct RouteInfo {
  std::string module;
  std::string target_type;
  std::string target_id;
};
// Module, target type and target id from a path such as /api/v1/members/123/recharge.
RouteInfo ExtractRouteInfo(std::string_view path);

// The text stored for a kept body: JSON with the values of sensitive keys (core/secrets.h) replaced by
// "***" at any depth (keys sorted, compact), or a fixed notice for a body that is not valid JSON but
// names a sensitive key.
std::string RedactSensitive(std::string_view body);

inline constexpr size_t kAuditBodyLimit = 4096;

}  // namespace norla::http
