/*
 * Writes audit rows to the database and falls back to the disk outbox when that fails. Record
 * tries the store first and hands the row to the outbox only on an error, so in normal running no
 * file is written. The two listings go straight to the store and do not show rows still waiting in
 * the outbox.
 */
#include "service/admin/audit_trail.h"

#include "core/clock.h"
#include "core/logger.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/admin/audit_outbox.h"

namespace norla::service::admin {

AuditTrail::AuditTrail(const repo::Repos& repos, std::shared_ptr<AuditOutbox> outbox)
    : repo_(repos.audit_log), outbox_(std::move(outbox)) {}

core::Status AuditTrail::Record(const model::AuditLog& row) {
  core::Status st = repo_->Create(row);
  if (st.ok() || !outbox_) return st;
  // The write it records has committed: its row is kept with the time it happened, for later.
  model::AuditLog kept = row;
  // The replay may come much later, so the time is fixed now.
  if (kept.created_at.empty()) kept.created_at = core::NowUTCText();
  core::Status saved = outbox_->Keep(kept);
  if (!saved.ok()) {
    log::Error("audit row not kept aside", {log::Err(saved.error()), {"id", kept.id}});
    // The caller gets the database's error; the outbox's own is only logged.
    return st;
  }
  log::Warn("audit row kept aside until the database takes it", {log::Err(st.error()), {"id", kept.id}});
  return core::Ok();
}

core::Result<repo::Paged<model::AuditLog>> AuditTrail::List(int64_t tenant_id, core::PageQuery& q) {
  return repo_->List(tenant_id, q);
}

core::Result<repo::Paged<model::AuditLog>> AuditTrail::ListAll(int64_t tenant_id, core::PageQuery& q) {
  return repo_->ListAll(tenant_id, q);
}

}  // namespace norla::service::admin
