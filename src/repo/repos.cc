/*
 * Assembles the set of stores: the driver name is checked first, the Fill functions then put their
 * stores into the slots, and an unknown name gives an internal error instead of a half-built set.
 */
#include "repo/repos.h"

#include <string>

#include "repo/store/fill.h"

namespace norla::repo {

core::Result<Repos> NewRepos(std::string_view driver, std::shared_ptr<db::Database> database) {
  Repos r;
  // Set before the Fill calls, which receive only r and can take the handle from nowhere else.
  r.db = std::move(database);
  // One implementation serves both engines: each store asks its executor's dialect for what differs.
  if (driver == "sqlite" || driver == "mysql") {
    store::FillUserStore(r);
    store::FillRoleStore(r);
    store::FillTenantStore(r);
    store::FillPlatformAdminStore(r);
    store::FillAppVersionStore(r);
    store::FillTelemetryStore(r);
    store::FillProductStore(r);
    store::FillPartnerStore(r);
    store::FillDocumentStore(r);
    store::FillStockStore(r);
    store::FillPosStore(r);
    store::FillMemberStore(r);
    store::FillFinanceStore(r);
    store::FillCashflowStore(r);
    store::FillSyncStore(r);
    store::FillNotifyStore(r);
    store::FillChainStore(r);
    store::FillConfigStore(r);
    return r;
  }
  return core::Error::Internal("unsupported database driver: " + std::string(driver));
}

}  // namespace norla::repo
