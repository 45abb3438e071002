#include "http/handler/finance_routes.h"

namespace norla::http::handler {

void RegisterFinanceRoutes(RouteGroup& /*tenant*/, const repo::Repos& /*repos*/) {}

}  // namespace norla::http::handler
