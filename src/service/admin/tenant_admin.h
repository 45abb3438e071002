#pragma once

// Tenants outside self-registration: the platform console creates them (with their built-in roles,
// default data and a first administrator), lists, reads, edits and switches their status and sums them
// up; the tenant's own users read, edit and open the books of their tenant. Reads of one tenant carry
// live user and product counts in place of the stored (never maintained) count columns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fields.h"
#include "core/result.h"
#include "model/identity.h"
#include "repo/common.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db
namespace norla::repo {
struct Repos;
class TenantRepo;
}  // namespace norla::repo

namespace norla::service::admin {

// The tenant summary of the platform console.
struct PlatformStats {
  core::NumInt64 total_tenants = 0;
  core::NumInt64 active_tenants = 0;
};
NORLA_FIELDS(PlatformStats, total_tenants, active_tenants)

// The first administrator of a tenant the console creates.
struct FirstAdmin {
  std::string username;
  std::string password;  // plain; hashed inside Create
  std::string real_name;
};

// Writes what a new tenant needs besides its row (built-in roles, default data, the first user holding
// the administrator role), inside the creation's transaction.
using TenantProvisioner =
    std::function<core::Status(db::Executor& ex, const model::Tenant& tenant, const FirstAdmin& admin)>;
using StatusChangedHook = std::function<void(int64_t tenant_id)>;

// Returned by OpenBooks when the books are open already; recognise it with Is(), also after wrapping.
inline const core::Error ErrBooksAlreadyOpened = core::Error::Internal("tenant books already opened");

class TenantAdminService {
 public:
  TenantAdminService(std::shared_ptr<repo::TenantRepo> tenants, std::shared_ptr<db::Database> db)
      : tenants_(std::move(tenants)), db_(std::move(db)) {}
  // Over the repository set's tenant store and database.
  explicit TenantAdminService(const repo::Repos& repos);

  // Numbers the tenant (when it has no code), then writes its row and, with a provisioner set, its roles,
  // default data and first administrator, all in one transaction: a failure leaves nothing behind. The
  // code is chosen while the write lock is held, and a failing code query fails the creation. Fills in
  // the tenant's id and code.
  core::Status Create(model::Tenant& tenant, const FirstAdmin& admin);
  // The tenant with live counts; the store's error (no-rows for an unknown id) comes back unchanged.
  core::Result<model::Tenant> GetByID(int64_t id);
  // Writes name, status and contact fields as given; the code and the books flag stay.
  core::Status Update(const model::Tenant& tenant);
  // Opens the tenant's books once. Only one of several overlapping calls succeeds; the others, like
  // any call after the opening, get ErrBooksAlreadyOpened and leave opened_at as it was.
  core::Status OpenBooks(int64_t id);
  // Status 0 pending, 1 active, 2 suspended; anything else is refused. The hook runs after every
  // successful write.
  core::Status UpdateStatus(int64_t id, int status);
  // Keyword over tenant_name and contact_name; newest id first; stored counts. A size outside 1..100
  // reads 20, a page below 1 the first page.
  core::Result<repo::Paged<model::Tenant>> List(std::string_view keyword, int page, int page_size);
  core::Result<PlatformStats> Stats();

  void SetStatusChangedHook(StatusChangedHook hook) { hook_ = std::move(hook); }
  void SetProvisioner(TenantProvisioner provisioner) { provisioner_ = std::move(provisioner); }

 private:
  // A count that cannot be read leaves the stored value.
  void HydrateLiveCounts(model::Tenant& t);

  std::shared_ptr<repo::TenantRepo> tenants_;
  std::shared_ptr<db::Database> db_;
  StatusChangedHook hook_;
  TenantProvisioner provisioner_;
};

}  // namespace norla::service::admin
