#include "http/handler/member_routes.h"

namespace norla::http::handler {

void RegisterMemberRoutes(RouteGroup& /*tenant*/, const repo::Repos& /*repos*/) {}

}  // namespace norla::http::handler
