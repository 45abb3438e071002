#pragma once

#include <memory>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::docno {
class Service;
}

namespace norla::http::handler {

// The finance routes under /finance (receivables, payables, receipts, payments, expenses, cash flows,
// settlements) on the tenant group, each with its permission code. Receipt, payment and expense
// numbers come from the process's numbering service.
void RegisterFinanceRoutes(RouteGroup& tenant, const repo::Repos& repos,
                           std::shared_ptr<service::docno::Service> docno);

}  // namespace norla::http::handler
