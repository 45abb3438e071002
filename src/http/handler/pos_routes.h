#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The till routes under /pos (checkout, refund, transactions, held orders, shifts) on the tenant group,
// each with its permission code.
void RegisterPosRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
