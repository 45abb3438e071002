#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The member routes under /members (members, levels, recharges, points and consumption logs) on the
// tenant group, each with its permission code.
void RegisterMemberRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
