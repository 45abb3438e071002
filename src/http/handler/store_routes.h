#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The chain-store routes under /stores (stores, their users and their price rules) on the tenant
// group, each with its permission code.
void RegisterStoreRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
