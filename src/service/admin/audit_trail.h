#pragma once

// The audit rows: written by the audit steps of the tenant and platform chains, read by a tenant's own
// log and by the platform console's log across tenants.

#include <cstdint>
#include <memory>
#include <utility>

#include "core/result.h"
#include "core/types.h"
#include "model/identity.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class AuditLogRepo;
}  // namespace norla::repo

namespace norla::service::admin {

class AuditOutbox;

class AuditTrail {
 public:
  explicit AuditTrail(std::shared_ptr<repo::AuditLogRepo> repo, std::shared_ptr<AuditOutbox> outbox = nullptr)
      : repo_(std::move(repo)), outbox_(std::move(outbox)) {}
  explicit AuditTrail(const repo::Repos& repos, std::shared_ptr<AuditOutbox> outbox = nullptr);

  // Writes the row (its id drawn by the caller). One the database refuses is kept in the outbox, when
  // there is one, and written once the database takes it: only a failure of both is an error.
  core::Status Record(const model::AuditLog& row);
  // One tenant's rows (tenant 0 included), newest first; keyword over username, action and module. The
  // page query is normalised in place.
  core::Result<repo::Paged<model::AuditLog>> List(int64_t tenant_id, core::PageQuery& q);
  // The same across tenants: the tenant filter applies only for a tenant above 0.
  core::Result<repo::Paged<model::AuditLog>> ListAll(int64_t tenant_id, core::PageQuery& q);

 private:
  std::shared_ptr<repo::AuditLogRepo> repo_;
  std::shared_ptr<AuditOutbox> outbox_;
};

}  // namespace norla::service::admin
