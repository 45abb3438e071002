#pragma once

#include <memory>
#include <string>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::printer {
class Spooler;
}

namespace norla::http::handler {

// The shop-device routes on the tenant group: the receipt template, the printer list and receipt
// printing under /pos, and the weighing scale under /scale. `spooler` null uses this platform's.
void RegisterDeviceRoutes(RouteGroup& tenant, const repo::Repos& repos, const std::string& mode,
                          std::shared_ptr<service::printer::Spooler> spooler = nullptr);

}  // namespace norla::http::handler
