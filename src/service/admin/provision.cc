/*
 * Builds the callback that fills a newly created tenant with its starting data and first
 * administrator. Each database write goes through the executor passed in, so it belongs to the
 * caller's transaction, and the first error ends the sequence.
 */
#include "service/admin/provision.h"

#include <string>
#include <utility>

#include "core/idgen.h"
#include "core/password.h"
#include "db/db.h"
#include "repo/identity_repo.h"
#include "service/auth/service.h"

namespace norla::service::admin {

TenantProvisioner ProvisionTenant(std::shared_ptr<auth::Service> auth) {
  // The callback holds its own share of the auth service, keeping it alive as long as the callback
  // itself.
  return [auth = std::move(auth)](db::Executor& ex, const model::Tenant& tenant,
                                  const FirstAdmin& admin) -> core::Status {
    if (auto st = auth->SeedRolesForTenant(ex, tenant.id); !st.ok()) return st.error().Context("seed roles");
    if (auto st = auth->SeedDefaultDataForTenant(ex, tenant.id); !st.ok())
      return st.error().Context("seed default data");
    auto hash = core::HashPassword(admin.password, 10);
    if (!hash.ok()) return hash.error().Context("hash password");
    NORLA_ASSIGN_OR_RETURN(int64_t user_id, core::NextID());
    model::User u;
    u.id = user_id;
    u.tenant_id = tenant.id;
    u.username = admin.username;
    u.password = std::move(hash).value();
    // An empty name leaves the field unset.
    if (!admin.real_name.empty()) u.real_name = admin.real_name;
    u.status = 1;
    NORLA_TRY(auth->CreateTenantAdmin(ex, u));
    return core::Ok();
  };
}

}  // namespace norla::service::admin
