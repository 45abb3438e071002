#pragma once

// The documents, stock and sales-settings area: its services, built once per process, and its routes
// on the tenant group, each with its permission code.

#include <memory>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::docno {
class Service;
}
namespace norla::service::document {
class Service;
}
namespace norla::service::settings {
class Service;
}
namespace norla::service::inventory {
class Engine;
}
namespace norla::service::pricing {
class Service;
}

namespace norla::http::handler {

// The services of the area. The numbering service is shared with the finance area; the engine is
// also the stocktake's adjustment engine.
struct DocumentServices {
  std::shared_ptr<service::docno::Service> docno;
  std::shared_ptr<service::document::Service> documents;
  std::shared_ptr<service::settings::Service> settings;
  std::shared_ptr<service::inventory::Engine> engine;
  std::shared_ptr<service::pricing::Service> pricing;
};

// Builds the services over the repository set, with its change tracker (install the change-log
// writer on the set first) and the device code "0001".
DocumentServices BuildDocumentServices(const repo::Repos& repos);

// GET/PUT /settings/sales, GET /products/:id/last-purchase-price, the /documents routes and the
// /inventory/stock and /inventory/stock-log queries.
void RegisterDocumentRoutes(RouteGroup& tenant, const repo::Repos& repos, const DocumentServices& services);

}  // namespace norla::http::handler
