#pragma once

// Supplier tokens and the supplier portal, document exports, product and partner CSV files with the
// pinyin back-fill, and replenishment suggestions.

#include "http/handler/document_routes.h"
#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// Tenant routes go on `tenant`; the three portal routes on `portal` (the /api/v1/supplier-portal
// group), behind the supplier token check this adds to it.
void RegisterSupplyRoutes(RouteGroup& tenant, RouteGroup& portal, const repo::Repos& repos,
                          const DocumentServices& docs);

}  // namespace norla::http::handler
