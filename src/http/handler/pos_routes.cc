#include "http/handler/pos_routes.h"

namespace norla::http::handler {

void RegisterPosRoutes(RouteGroup& /*tenant*/, const repo::Repos& /*repos*/) {}

}  // namespace norla::http::handler
