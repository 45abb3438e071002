#include "service/admin/audit_trail.h"

#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::service::admin {

AuditTrail::AuditTrail(const repo::Repos& repos) : repo_(repos.audit_log) {}

core::Status AuditTrail::Record(const model::AuditLog& row) { return repo_->Create(row); }

core::Result<repo::Paged<model::AuditLog>> AuditTrail::List(int64_t tenant_id, core::PageQuery& q) {
  return repo_->List(tenant_id, q);
}

core::Result<repo::Paged<model::AuditLog>> AuditTrail::ListAll(int64_t tenant_id, core::PageQuery& q) {
  return repo_->ListAll(tenant_id, q);
}

}  // namespace norla::service::admin
