#pragma once

// The change-log recorder: the tracker the API assembly installs into the repository set, so every
// reported write of a synchronised table leaves one row in its tenant's change log.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "repo/sync_tracker.h"

namespace norla::repo {
class SyncChangelogRepo;
}

namespace norla::repo {
struct Repos;
}

namespace norla::service::sync {

// The device identifier of the server's own changes.
inline constexpr char kServerDevice[] = "SERVER";

// Makes the set's change tracker a ChangelogDecorator over its change-log store, so every write the
// services built from the set report lands in the change log.
void InstallChangeLog(repo::Repos& repos);

class ChangelogDecorator final : public repo::SyncTracker {
 public:
  ChangelogDecorator(std::shared_ptr<repo::SyncChangelogRepo> changelog,
                     std::string device_id = kServerDevice, bool enabled = true);

  // Records the change; a failure is logged and swallowed, so the caller's write always stands.
  void Track(int64_t tenant_id, std::string_view table, int64_t row_id, std::string_view op,
             const core::Json* row) override;
  bool Enabled() const override { return enabled_; }
  // The change-log row goes into the caller's transaction: written with the change, rolled back with it.
  bool RecordsInTransaction() const override { return true; }
  core::Status TrackIn(db::Executor& tx, int64_t tenant_id, std::string_view table, int64_t row_id,
                       std::string_view op, const core::Json* row) override;
  // The changes of one operation together: one version lookup and one statement per few dozen rows.
  core::Status TrackManyIn(db::Executor& tx, int64_t tenant_id,
                           const std::vector<repo::TrackedChange>& changes) override;

  // Appends the row: nothing for a table outside the synchronised list; the snapshot is the row's JSON
  // unless the operation is "DELETE" or no row was given.
  core::Status RecordChange(int64_t tenant_id, std::string_view table, int64_t row_id, std::string_view op,
                            const core::Json* row);
  // The same, written through `ex` (a transaction it joins, or the database).
  core::Status RecordChange(db::Executor& ex, int64_t tenant_id, std::string_view table, int64_t row_id,
                            std::string_view op, const core::Json* row);

 private:
  core::Status Append(db::Executor* ex, int64_t tenant_id, std::string_view table, int64_t row_id,
                      std::string_view op, const core::Json* row);

  std::shared_ptr<repo::SyncChangelogRepo> changelog_;
  std::string device_id_;
  bool enabled_;
};

}  // namespace norla::service::sync
