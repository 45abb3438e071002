#pragma once

#include <memory>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::auth {
class Service;
}

namespace norla::http::handler {

// The report routes under /reports and the workbook download /export/report on the tenant group, each
// with its permission code. The workbook download checks the chosen report's own code through `auth`.
void RegisterReportRoutes(RouteGroup& tenant, const repo::Repos& repos,
                          std::shared_ptr<service::auth::Service> auth);

}  // namespace norla::http::handler
