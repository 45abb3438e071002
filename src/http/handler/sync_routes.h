#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// Installs the change-log recorder as the repository set's tracker. Runs before any service is built,
// since services copy the tracker when they are made.
void InstallChangeLog(repo::Repos& repos);

// The device sync routes under /sync on the tenant group, each with its permission code.
void RegisterSyncRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
