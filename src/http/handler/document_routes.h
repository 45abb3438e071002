#pragma once

// The documents, stock and sales-settings area: its services, built once per process, and its routes
// on the tenant group, each with its permission code.

#include <memory>

#include "http/router.h"
#include "service/document/area.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The services of the area, built once per process (service/document/area.h).
using DocumentServices = service::document::AreaServices;

// Builds the services over the repository set, with its change tracker (install the change-log
// writer on the set first) and the device code "0001".
DocumentServices BuildDocumentServices(const repo::Repos& repos);

// GET/PUT /settings/sales, GET /products/:id/last-purchase-price, the /documents routes and the
// /inventory/stock and /inventory/stock-log queries.
void RegisterDocumentRoutes(RouteGroup& tenant, const repo::Repos& repos, const DocumentServices& services);

}  // namespace norla::http::handler
