#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The master-data routes (products, barcodes, categories, brands, units, partners with their
// categories, contacts and addresses, warehouses, payment methods) on the tenant group, each with its
// permission code. The services and handlers are built here over the repository set and live as long as the routes.
void RegisterMasterDataRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
