/*
 * Turns reported writes into change-log rows and stores them through the change-log repository.
 * Single changes all end in Append, with or without the caller's executor, while TrackManyIn
 * builds a batch and stores it in one call. Both paths skip quietly when recording is disabled or
 * the table is not synchronised. Track only logs a failure, whereas the TrackIn forms return it so
 * the caller can abandon its transaction.
 */
#include "service/sync/changelog.h"

#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/logger.h"
#include "core/types.h"
#include "repo/repos.h"
#include "repo/sync_repo.h"

namespace norla::service::sync {

ChangelogDecorator::ChangelogDecorator(std::shared_ptr<repo::SyncChangelogRepo> changelog,
                                       std::string device_id, bool enabled)
    : changelog_(std::move(changelog)), device_id_(std::move(device_id)), enabled_(enabled) {}

namespace {

void LogFailed(const core::Status& st, int64_t tenant_id, std::string_view table, int64_t row_id,
               std::string_view op) {
  if (!st.ok()) {
    log::Error(
        "sync tracker: failed to append changelog — device replicas may drift until next full download",
        {{"tenant", tenant_id}, {"table", table}, {"record", row_id}, {"op", op}, log::Err(st.error())});
  }
}

}  // namespace

// Uses the overload without an executor, so the log row is not part of any transaction the caller
// has open.
void ChangelogDecorator::Track(int64_t tenant_id, std::string_view table, int64_t row_id, std::string_view op,
                               const core::Json* row) {
  LogFailed(RecordChange(tenant_id, table, row_id, op, row), tenant_id, table, row_id, op);
}

core::Status ChangelogDecorator::TrackIn(db::Executor& tx, int64_t tenant_id, std::string_view table,
                                         int64_t row_id, std::string_view op, const core::Json* row) {
  auto st = RecordChange(tx, tenant_id, table, row_id, op, row);
  if (!st.ok()) return st.error().Context("append changelog");
  return core::Ok();
}

core::Status ChangelogDecorator::TrackManyIn(db::Executor& tx, int64_t tenant_id,
                                             const std::vector<repo::TrackedChange>& changes) {
  if (!enabled_) return core::Ok();
  std::vector<model::SyncChangelog> rows;
  rows.reserve(changes.size());
  for (const auto& ch : changes) {
    // Skips this change without failing the batch: three changes with one unlisted table give two
    // rows, in the order given.
    if (!core::IsSyncableTable(ch.table)) continue;
    model::SyncChangelog& c = rows.emplace_back();
    // A failure here returns before CreateMany, so no row of the batch is stored.
    NORLA_ASSIGN_OR_RETURN(c.id, core::NextID());
    c.tenant_id = tenant_id;
    c.table_name = std::string(ch.table);
    c.record_id = ch.row_id;
    c.operation = std::string(ch.op);
    // The JSON arrives already serialised and is stored as given, unlike in Append, which dumps
    // it. A deletion gets no snapshot even if a row came with it.
    if (ch.has_row && ch.op != "DELETE") c.data_snapshot = core::NullString(ch.row_json);
    c.device_id = device_id_;
    c.synced = 0;
  }
  // The list can be empty here, when the filter above dropped every change.
  auto st = changelog_->CreateMany(tx, rows);
  if (!st.ok()) return st.error().Context("append changelog");
  return core::Ok();
}

core::Status ChangelogDecorator::RecordChange(int64_t tenant_id, std::string_view table, int64_t row_id,
                                              std::string_view op, const core::Json* row) {
  return Append(nullptr, tenant_id, table, row_id, op, row);
}

core::Status ChangelogDecorator::RecordChange(db::Executor& ex, int64_t tenant_id, std::string_view table,
                                              int64_t row_id, std::string_view op, const core::Json* row) {
  return Append(&ex, tenant_id, table, row_id, op, row);
}

core::Status ChangelogDecorator::Append(db::Executor* ex, int64_t tenant_id, std::string_view table,
                                        int64_t row_id, std::string_view op, const core::Json* row) {
  // Both checks come before NextID, so a skipped change uses up no id and cannot fail for want of
  // one.
  if (!enabled_) return core::Ok();
  if (!core::IsSyncableTable(table)) return core::Ok();
  model::SyncChangelog c;
  NORLA_ASSIGN_OR_RETURN(c.id, core::NextID());
  c.tenant_id = tenant_id;
  c.table_name = std::string(table);
  c.record_id = row_id;
  c.operation = std::string(op);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw, and one bad string would break the recording. An indent of -1 keeps the JSON on
  // one line.
  if (row != nullptr && op != "DELETE")
    c.data_snapshot = row->dump(-1, ' ', false, core::Json::error_handler_t::replace);
  c.device_id = device_id_;
  c.synced = 0;
  // A null `ex` means the caller gave no transaction, so the repository's own Create is used.
  return ex ? changelog_->Create(*ex, c) : changelog_->Create(c);
}

// The decorator shares ownership of the store with the set and takes the constructor's defaults:
// rows carry kServerDevice and recording is on.
void InstallChangeLog(repo::Repos& repos) {
  repos.SetSyncTracker(std::make_shared<ChangelogDecorator>(repos.sync_changelog));
}

}  // namespace norla::service::sync
