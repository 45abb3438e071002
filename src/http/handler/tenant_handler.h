#pragma once

#include <memory>
#include <utility>

#include "http/context.h"
#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::admin {
class TenantAdminService;
}

namespace norla::http::handler {

// A tenant user's view of the own tenant: read it, edit its name and contact data, open its books.
// The tenant is always the request's tenant scope, never one named by the client.
class AdminHandler {
 public:
  explicit AdminHandler(std::shared_ptr<service::admin::TenantAdminService> tenants)
      : tenants_(std::move(tenants)) {}

  void GetMyTenant(Context& c);
  void UpdateMyTenant(Context& c);
  void OpenBooks(Context& c);

 private:
  std::shared_ptr<service::admin::TenantAdminService> tenants_;
};

// GET and PUT /tenant/me and POST /tenant/open-books on the tenant group with their permission codes.
void RegisterOwnTenantRoutes(RouteGroup& tenant, const repo::Repos& repos);

}  // namespace norla::http::handler
