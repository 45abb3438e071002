#include "repo/repos.h"

#include <string>

#include "repo/sqlite/fill.h"

namespace norla::repo {

core::Result<Repos> NewRepos(std::string_view driver, std::shared_ptr<db::Database> database) {
  Repos r;
  r.db = std::move(database);
  // One implementation serves both engines: each store asks its executor's dialect for what differs.
  if (driver == "sqlite" || driver == "mysql") {
    sqlite::FillUserStore(r);
    sqlite::FillRoleStore(r);
    sqlite::FillTenantStore(r);
    sqlite::FillPlatformAdminStore(r);
    sqlite::FillAppVersionStore(r);
    sqlite::FillTelemetryStore(r);
    sqlite::FillProductStore(r);
    sqlite::FillPartnerStore(r);
    sqlite::FillDocumentStore(r);
    sqlite::FillStockStore(r);
    sqlite::FillPosStore(r);
    sqlite::FillMemberStore(r);
    sqlite::FillFinanceStore(r);
    sqlite::FillCashflowStore(r);
    sqlite::FillSyncStore(r);
    sqlite::FillNotifyStore(r);
    sqlite::FillChainStore(r);
    sqlite::FillConfigStore(r);
    return r;
  }
  return core::Error::Internal("unsupported database driver: " + std::string(driver));
}

}  // namespace norla::repo
