#pragma once

#include <memory>

#include "service/admin/tenant_admin.h"

namespace norla::service::auth {
class Service;
}

namespace norla::service::admin {

// What a self-registration gives a new tenant, for tenants the console creates: the built-in roles, the
// default warehouse and payment methods, and the first user holding the super_admin role.
TenantProvisioner ProvisionTenant(std::shared_ptr<auth::Service> auth);

}  // namespace norla::service::admin
