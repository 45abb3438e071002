#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/json.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

// Receives every write of one of the synchronised tables (core::kSyncableTables). Never fails its
// caller: an implementation that cannot record a change logs it and returns.
class SyncTracker {
 public:
  virtual ~SyncTracker() = default;
  // op is "INSERT", "UPDATE" or "DELETE"; row is the record as written, or null for a delete or when
  // the caller does not hold the row.
  virtual void Track(int64_t tenant_id, std::string_view table, int64_t row_id, std::string_view op,
                     const core::Json* row) = 0;
  // False for the tracker that does nothing, so callers can skip building the row's JSON.
  virtual bool Enabled() const { return true; }

  // True when the tracker can record inside the writer's own transaction (TrackIn): the change is then
  // stored with the write it reports, or not at all, and takes no write transaction of its own. Callers
  // that hold a transaction report through TrackIn just before committing; with false they keep
  // calling Track once the write has committed.
  virtual bool RecordsInTransaction() const { return false; }
  // Records the change through `tx`, the caller's open transaction. Never fails its caller.
  virtual void TrackIn(db::Executor& /*tx*/, int64_t tenant_id, std::string_view table, int64_t row_id,
                       std::string_view op, const core::Json* row) {
    Track(tenant_id, table, row_id, op, row);
  }
};

// Reports one written record; its JSON is built only when the tracker records anything.
template <class T>
void TrackRow(SyncTracker& tracker, int64_t tenant_id, std::string_view table, int64_t row_id,
              std::string_view op, const T& row) {
  if (!tracker.Enabled()) return;
  core::Json j = core::ToJson(row);
  tracker.Track(tenant_id, table, row_id, op, &j);
}

// TrackRow through the caller's transaction (SyncTracker::TrackIn).
template <class T>
void TrackRowIn(SyncTracker& tracker, db::Executor& tx, int64_t tenant_id, std::string_view table,
                int64_t row_id, std::string_view op, const T& row) {
  if (!tracker.Enabled()) return;
  core::Json j = core::ToJson(row);
  tracker.TrackIn(tx, tenant_id, table, row_id, op, &j);
}

inline void TrackDelete(SyncTracker& tracker, int64_t tenant_id, std::string_view table, int64_t row_id) {
  if (tracker.Enabled()) tracker.Track(tenant_id, table, row_id, "DELETE", nullptr);
}

class NoopSyncTrackerImpl final : public SyncTracker {
 public:
  void Track(int64_t, std::string_view, int64_t, std::string_view, const core::Json*) override {}
  bool Enabled() const override { return false; }
};

inline std::shared_ptr<SyncTracker> NoopSyncTracker() {
  static const auto noop = std::make_shared<NoopSyncTrackerImpl>();
  return noop;
}

}  // namespace norla::repo
