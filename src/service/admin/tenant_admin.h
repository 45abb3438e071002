#pragma once

// Reading, editing and opening the books of one tenant, for the tenant's own users. Reads carry live
// user and product counts in place of the stored (never maintained) count columns.

#include <cstdint>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "model/identity.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class TenantRepo;
}

namespace norla::service::admin {

// Returned by OpenBooks when the books are open already; recognise it with Is(), also after wrapping.
inline const core::Error ErrBooksAlreadyOpened = core::Error::Internal("tenant books already opened");

class TenantAdminService {
 public:
  TenantAdminService(std::shared_ptr<repo::TenantRepo> tenants, std::shared_ptr<db::Database> db)
      : tenants_(std::move(tenants)), db_(std::move(db)) {}

  // The tenant with live counts; the store's error (no-rows for an unknown id) comes back unchanged.
  core::Result<model::Tenant> GetByID(int64_t id);
  // Writes name, status and contact fields as given; the code and the books flag stay.
  core::Status Update(const model::Tenant& tenant);
  // Opens the tenant's books once. Only one of several overlapping calls succeeds; the others, like
  // any call after the opening, get ErrBooksAlreadyOpened and leave opened_at as it was.
  core::Status OpenBooks(int64_t id);

 private:
  // A count that cannot be read leaves the stored value.
  void HydrateLiveCounts(model::Tenant& t);

  std::shared_ptr<repo::TenantRepo> tenants_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::service::admin
