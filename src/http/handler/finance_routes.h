#pragma once

#include "http/router.h"
#include "repo/repos.h"

namespace norla::http::handler {

// The finance routes under /finance (receivables, payables, receipts, payments, expenses, cash flows,
// settlements) on the tenant group, each with its permission code.
void RegisterFinanceRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
