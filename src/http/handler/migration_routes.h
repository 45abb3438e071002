#pragma once

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// The whole-tenant migration routes under /migrate and the backup download and restore under
// /backup, on the tenant group, all behind SystemBackup: they carry every user's password hash.
void RegisterMigrationRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
