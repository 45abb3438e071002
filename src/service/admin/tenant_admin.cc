/*
 * Manages tenants for the platform console: creation, opening of books, status changes, listing
 * and totals. Create joins numbering, the tenant row and the optional provisioner in one
 * transaction under a named lock. Some reads use the tenant store and others run SQL directly on
 * the shared database handle. The user and product figures are counted live for a single tenant,
 * while the list shows the stored columns.
 */
#include "service/admin/tenant_admin.h"

#include <string>

#include "core/idgen.h"
#include "db/db.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::service::admin {

TenantAdminService::TenantAdminService(const repo::Repos& repos)
    : TenantAdminService(repos.tenant, repos.db) {}

core::Status TenantAdminService::Create(model::Tenant& tenant, const FirstAdmin& admin) {
  NORLA_ASSIGN_OR_RETURN(tenant.id, core::NextID());
  // Remembered before the transaction, because the code is filled in on the caller's object inside
  // it.
  const bool numbered = tenant.tenant_code.empty();
  // Codes are the largest one plus one: one numbering at a time across the server programs, held until
  // the new tenant is committed.
  NORLA_ASSIGN_OR_RETURN(db::NamedLock held, db_->LockName(repo::kTenantNumberingLock));
  // The lock object is declared outside this call and so outlives it: it is released only after
  // the transaction has ended, and the next creator sees this code when it looks for the largest.
  return db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    if (numbered) {
      auto code = tenants_->NextCode(tx);
      if (!code.ok()) return code.error().Context("number tenant");
      tenant.tenant_code = std::move(code).value();
    }
    NORLA_TRY(tenants_->Create(tx, tenant));
    // Runs on the same transaction as the insert, so its error is returned as the result of the
    // whole creation.
    if (provisioner_) NORLA_TRY(provisioner_(tx, tenant, admin));
    return core::Ok();
  });
}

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
  // False means that the flag was no longer closed when the write ran, so of two simultaneous
  // calls only one reports success.
  if (!opened) return ErrBooksAlreadyOpened;
  return core::Ok();
}

core::Status TenantAdminService::UpdateStatus(int64_t id, int status) {
  // Checked before any read, so an out-of-range value never reaches the table.
  if (status < 0 || status > 2) {
    return core::Error::Internal("invalid tenant status " + std::to_string(status) +
                                 " (allowed: 0=pending, 1=active, 2=suspended)");
  }
  NORLA_ASSIGN_OR_RETURN(model::Tenant t, tenants_->GetByID(id));
  t.status = status;
  NORLA_TRY(tenants_->Update(t));
  // Called only once the new status is stored, so a hook that reads the tenant again finds the new
  // value.
  if (hook_) hook_(id);
  return core::Ok();
}

core::Result<repo::Paged<model::Tenant>> TenantAdminService::List(std::string_view keyword, int page,
                                                                  int page_size) {
  core::PageQuery q;
  q.page = page < 1 ? 1 : page;
  // A size outside 1..100 falls back to 20 instead of being clamped: 100 stays 100, but 101 gives
  // 20.
  q.page_size = page_size >= 1 && page_size <= 100 ? page_size : 20;
  std::string where = " FROM sys_tenant";
  db::Params p;
  if (!keyword.empty()) {
    where += " WHERE (tenant_name LIKE :kw OR contact_name LIKE :kw)";
    p.Add("kw", "%" + std::string(keyword) + "%");
  }
  repo::Paged<model::Tenant> out;
  // The count shares its condition and parameters with the page query. It runs before the limit
  // and offset are added, since its text has no place for them.
  NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>("SELECT COUNT(*)" + where, p));
  p.Add("limit", q.page_size).Add("offset", q.Offset());
  NORLA_ASSIGN_OR_RETURN(
      out.items,
      db_->Select<model::Tenant>(
          "SELECT id, tenant_name, tenant_code, contact_name, contact_mobile, billing_email, product_count, "
          "user_count, status, is_opened, opened_at, created_at, updated_at" +
              where + " ORDER BY id DESC" + std::string(db_->dialect().LimitOffset()),
          p));
  return out;
}

// COUNT rather than SUM keeps both figures integers on MySQL too (SUM gives a decimal there).
core::Result<PlatformStats> TenantAdminService::Stats() {
  // The CASE has no ELSE, so other statuses give NULL, which COUNT skips: statuses 1, 1 and 2 give
  // 3 tenants, 2 of them active.
  return db_->Get<PlatformStats>(
      "SELECT COUNT(*) AS total_tenants, COUNT(CASE WHEN status = 1 THEN 1 END) AS active_tenants FROM "
      "sys_tenant");
}

// Overwrites the stored figures with counts of active users and of active, undeleted products. The
// two queries are independent, and one that fails leaves its stored figure in place, so a lookup
// still succeeds.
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
