/*
 * Declares one fill function per store area, so that code assembling a Repos set needs none of the
 * store classes. The forward declaration of Repos is enough, since it is passed by reference
 * alone.
 */
#pragma once

namespace norla::repo {
struct Repos;
}

// Each SQLite store file fills its own slots of the set.
namespace norla::repo::store {
void FillUserStore(Repos& r);
void FillRoleStore(Repos& r);
void FillTenantStore(Repos& r);
void FillPlatformAdminStore(Repos& r);
void FillAppVersionStore(Repos& r);
void FillTelemetryStore(Repos& r);
void FillProductStore(Repos& r);
void FillPartnerStore(Repos& r);
void FillDocumentStore(Repos& r);
void FillStockStore(Repos& r);
void FillPosStore(Repos& r);
void FillMemberStore(Repos& r);
void FillFinanceStore(Repos& r);
void FillCashflowStore(Repos& r);
void FillSyncStore(Repos& r);
void FillNotifyStore(Repos& r);
void FillChainStore(Repos& r);
void FillConfigStore(Repos& r);
}  // namespace norla::repo::store
