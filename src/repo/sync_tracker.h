#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

// Receives every write of one of the synchronised tables (core::kSyncableTables). Never fails its
// caller: an implementation that cannot record a change logs it and returns.
// One change of a batch reported through SyncTracker::TrackManyIn.
struct TrackedChange {
  std::string_view table;
  int64_t row_id = 0;
  std::string_view op;
  bool has_row = false;
  std::string row_json;  // the record as core::AppendJson writes it (what ToJson(row).dump() gives)
};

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
  // Records the change through `tx`, the caller's open transaction. A failure is returned, and the
  // caller fails its transaction with it: an engine may have rolled the whole transaction back (a
  // deadlock on MySQL), so committing after it could report rows that are gone.
  virtual core::Status TrackIn(db::Executor& /*tx*/, int64_t tenant_id, std::string_view table,
                               int64_t row_id, std::string_view op, const core::Json* row) {
    Track(tenant_id, table, row_id, op, row);
    return core::Ok();
  }
  // The changes of one operation, in order, through its open transaction, as TrackIn would take them
  // one by one; a failure fails the caller's transaction. A tracker that can store them together (one
  // version lookup, one statement) overrides this.
  virtual core::Status TrackManyIn(db::Executor& tx, int64_t tenant_id,
                                   const std::vector<TrackedChange>& changes) {
    for (const auto& c : changes) {
      if (!c.has_row) {
        NORLA_TRY(TrackIn(tx, tenant_id, c.table, c.row_id, c.op, nullptr));
        continue;
      }
      core::Json row = core::Json::parse(c.row_json);
      NORLA_TRY(TrackIn(tx, tenant_id, c.table, c.row_id, c.op, &row));
    }
    return core::Ok();
  }
};

// A change with the record's JSON text, for TrackManyIn.
template <class T>
TrackedChange ChangeOf(std::string_view table, int64_t row_id, std::string_view op, const T& row) {
  TrackedChange c{table, row_id, op, true, {}};
  c.row_json.reserve(256);
  core::AppendJson(c.row_json, row);
  return c;
}

// The changes of an operation that has already committed, one by one, for a tracker that records
// outside the operation's transaction (a failure is the tracker's to log).
inline void TrackCommitted(SyncTracker& tracker, int64_t tenant_id,
                           const std::vector<TrackedChange>& changes) {
  for (const auto& c : changes) {
    if (!c.has_row) {
      tracker.Track(tenant_id, c.table, c.row_id, c.op, nullptr);
      continue;
    }
    core::Json row = core::Json::parse(c.row_json);
    tracker.Track(tenant_id, c.table, c.row_id, c.op, &row);
  }
}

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
core::Status TrackRowIn(SyncTracker& tracker, db::Executor& tx, int64_t tenant_id, std::string_view table,
                        int64_t row_id, std::string_view op, const T& row) {
  if (!tracker.Enabled()) return core::Ok();
  core::Json j = core::ToJson(row);
  return tracker.TrackIn(tx, tenant_id, table, row_id, op, &j);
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
