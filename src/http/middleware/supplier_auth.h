#pragma once

// The chain of the supplier portal: a supplier token, and nothing else, admits a request.

#include <memory>

#include "http/context.h"

namespace norla::service::supplier {
class Service;
}

namespace norla::http {

// Takes the token from "Authorization: Bearer <token>" or else the query parameter token, and puts
// "supplier_tenant_id" and "supplier_partner_id" (int64_t) into the context. Refusals answer HTTP 401
// with {"code":401,"msg":...} outside the envelope.
HandlerFunc SupplierAuth(std::shared_ptr<service::supplier::Service> portal);

}  // namespace norla::http
