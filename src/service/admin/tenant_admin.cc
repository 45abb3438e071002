#include "service/admin/tenant_admin.h"

#include "db/db.h"
#include "repo/identity_repo.h"

namespace norla::service::admin {

core::Result<model::Tenant> TenantAdminService::GetByID(int64_t id) {
  NORLA_ASSIGN_OR_RETURN(model::Tenant t, tenants_->GetByID(id));
  HydrateLiveCounts(t);
  return t;
}

core::Status TenantAdminService::Update(const model::Tenant& tenant) { return tenants_->Update(tenant); }

core::Status TenantAdminService::OpenBooks(int64_t id) {
  NORLA_ASSIGN_OR_RETURN(model::Tenant t, tenants_->GetByID(id));
  if (t.is_opened == 1) return ErrBooksAlreadyOpened;
  // The write itself re-checks the flag: a concurrent opening between the read above and here must not
  // move opened_at or be reported as a second success.
  NORLA_ASSIGN_OR_RETURN(bool opened, tenants_->OpenIfClosed(id));
  if (!opened) return ErrBooksAlreadyOpened;
  return core::Ok();
}

void TenantAdminService::HydrateLiveCounts(model::Tenant& t) {
  if (auto users = db_->Get<int64_t>("SELECT COUNT(*) FROM sys_user WHERE tenant_id = :t AND status = 1",
                                     {{"t", t.id}});
      users.ok()) {
    t.user_count = *users;
  }
  if (auto products = db_->Get<int64_t>(
          "SELECT COUNT(*) FROM md_product WHERE tenant_id = :t AND is_active = 1 AND deleted_at IS NULL",
          {{"t", t.id}});
      products.ok()) {
    t.product_count = *products;
  }
}

}  // namespace norla::service::admin
