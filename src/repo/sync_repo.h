#pragma once

// The three sync stores: the per-tenant change log, the registered devices and the upload conflicts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/sync.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

class SyncChangelogRepo {
 public:
  virtual ~SyncChangelogRepo() = default;
  // Rows of the tenant with synced 0.
  virtual core::Result<int64_t> CountUnsynced(int64_t tenant_id) = 0;
  // Appends the row under the tenant's next version, allocated and inserted by one statement (the
  // unique key on tenant and version backs it), inside `ex`'s transaction or one of its own; the
  // version taken is written back into `row`. The row's id must be set.
  virtual core::Status Create(db::Executor& ex, model::SyncChangelog& row) = 0;
  virtual core::Status Create(model::SyncChangelog& row) = 0;
  // Appends the rows in their order under the tenant's next versions, inside `ex`'s transaction or one
  // of its own. Rows of one tenant and device (as the recorder writes them) take one version lookup
  // and few statements. The versions taken are written back.
  virtual core::Status CreateMany(db::Executor& ex, std::vector<model::SyncChangelog>& rows) {
    for (auto& r : rows) NORLA_TRY(Create(ex, r));
    return core::Ok();
  }
  // The tenant's highest version, 0 without rows.
  virtual core::Result<int64_t> GetLatestVersion(int64_t tenant_id) = 0;
  virtual core::Result<int64_t> GetLatestVersion(db::Executor& ex, int64_t tenant_id) = 0;
  // Rows above `after_version` not written by `exclude_device`, by version, at most `limit`.
  virtual core::Result<std::vector<model::SyncChangelog>> ListByVersionRange(int64_t tenant_id,
                                                                             int64_t after_version,
                                                                             std::string_view exclude_device,
                                                                             int limit) = 0;
  virtual core::Result<std::vector<model::SyncChangelog>> ListUnsynced(int64_t tenant_id, int limit) = 0;
  // Keyed by row id alone; an empty list runs nothing.
  virtual core::Status MarkSynced(const std::vector<int64_t>& ids) = 0;
  // The latest logged change of a row by one device, and the latest by any other device.
  struct RowLatest {
    std::optional<model::SyncChangelog> own;
    std::optional<model::SyncChangelog> other;
  };
  // Both for the row, read by one statement.
  virtual core::Result<RowLatest> LatestOfRow(db::Executor& ex, int64_t tenant_id, std::string_view table,
                                              int64_t record_id, std::string_view device) = 0;
  // The device of the row's newest logged change (the server's own device id for the server's), nullopt
  // when the log holds none.
  virtual core::Result<std::optional<std::string>> LastWriterOfRow(db::Executor& ex, int64_t tenant_id,
                                                                   std::string_view table,
                                                                   int64_t record_id) = 0;
};

class SyncDeviceRepo {
 public:
  virtual ~SyncDeviceRepo() = default;
  // Inserts id, tenant, code, name, type, hash, last_version and status; a code already in the
  // tenant is a conflict.
  virtual core::Status Create(const model::SyncDevice& d) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  // Whether an active device of the tenant has this hash.
  virtual core::Result<bool> ExistsHash12Bit(int64_t tenant_id, int64_t hash) = 0;
  // Error::NoRows() when the tenant has no device with that code.
  virtual core::Result<model::SyncDevice> GetByDeviceID(int64_t tenant_id, std::string_view device_id) = 0;
  // Newest first.
  virtual core::Result<std::vector<model::SyncDevice>> List(int64_t tenant_id) = 0;
  // Name, type and status of the record's id within its tenant.
  virtual core::Status Update(const model::SyncDevice& d) = 0;
  // last_version, and last_sync_at/updated_at at the database's current (UTC) time.
  virtual core::Status UpdateLastSync(int64_t tenant_id, std::string_view device_id, int64_t version) = 0;
  // The same inside an upload's transaction, with the stamp the caller gives for both times, and the
  // place the server has taken the device's own log to (log_version), raised to `log_version`.
  virtual core::Status UpdateLastSyncAt(db::Executor& ex, int64_t tenant_id, std::string_view device_id,
                                        int64_t version, std::string_view stamp, int64_t log_version) = 0;
};

class SyncConflictLogRepo {
 public:
  virtual ~SyncConflictLogRepo() = default;
  virtual core::Status Create(db::Executor& ex, const model::SyncConflictLog& c) = 0;
  virtual core::Status Create(const model::SyncConflictLog& c) = 0;
  // Newest first; a failing count leaves the total 0. Normalises the page in place.
  virtual core::Result<Paged<model::SyncConflictLog>> List(int64_t tenant_id, core::PageQuery& q) = 0;
};

}  // namespace norla::repo
