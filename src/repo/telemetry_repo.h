#pragma once

// The telemetry store (heartbeats, crash reports, the machine blocklist and their aggregates) and the
// release registry. Neither is tenant-scoped. "since" and cut-off arguments are UTC texts
// "YYYY-MM-DD HH:MM:SS", compared with the stored UTC stamps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/telemetry.h"
#include "repo/common.h"

namespace norla::repo {

class TelemetryRepo {
 public:
  virtual ~TelemetryRepo() = default;
  // Inserts (or re-blocks with the new reason and administrator, keeping the first block time) and
  // deletes the machine's heartbeats, in one transaction. Its crash reports stay.
  virtual core::Status BlockMachine(std::string_view machine_id, std::string_view reason,
                                    int64_t admin_id) = 0;
  virtual core::Result<std::vector<model::TelemetryDailyCount>> CountDistinctByDaySince(
      std::string_view since) = 0;
  virtual core::Result<std::vector<model::TelemetryModeCount>> CountDistinctByModeSince(
      std::string_view since) = 0;
  // A limit of 0 or below reads 20 rows.
  virtual core::Result<std::vector<model::TelemetryVersionCount>> CountDistinctByVersionSince(
      std::string_view since, int limit) = 0;
  virtual core::Result<int64_t> CountDistinctMachinesSince(std::string_view since) = 0;
  // Error::NoRows() when there is none.
  virtual core::Result<model::TelemetryCrash> GetCrashByID(int64_t id) = 0;
  virtual core::Status Insert(const model::TelemetryHeartbeat& hb) = 0;
  virtual core::Status InsertCrash(const model::TelemetryCrash& crash) = 0;
  virtual core::Result<bool> IsBlocked(std::string_view machine_id) = 0;
  // Newest block first; limit outside 1..200 reads 50, a negative offset counts as 0.
  virtual core::Result<Paged<model::TelemetryBlock>> ListBlocked(int limit, int64_t offset) = 0;
  // Largest group first; limit outside 1..200 reads 50.
  virtual core::Result<std::vector<model::TelemetryCrashGroup>> ListCrashGroups(std::string_view since,
                                                                                int limit) = 0;
  // Newest first; limit outside 1..200 reads 50, a negative offset counts as 0.
  virtual core::Result<Paged<model::TelemetryCrash>> ListCrashes(std::string_view since, int limit,
                                                                 int64_t offset) = 0;
  // Most recently seen first; limit outside 1..500 reads 100.
  virtual core::Result<std::vector<model::TelemetryRecentMachine>> ListRecentMachines(std::string_view since,
                                                                                      int limit) = 0;
  virtual core::Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff) = 0;
  virtual core::Result<int64_t> PurgeOlderThan(std::string_view cutoff) = 0;
  virtual core::Status UnblockMachine(std::string_view machine_id) = 0;
};

class AppVersionRepo {
 public:
  virtual ~AppVersionRepo() = default;
  virtual core::Status Create(const model::AppVersion& v) = 0;
  virtual core::Status Delete(int64_t id) = 0;
  // Error::NoRows() when there is none.
  virtual core::Result<model::AppVersion> GetByID(int64_t id) = 0;
  // The newest published build of a package and/or platform (trimmed; an empty one is no condition;
  // both empty finds nothing without a query). Highest code, ties to the highest id.
  virtual core::Result<std::optional<model::AppVersion>> LatestByPackage(std::string_view package_name,
                                                                         std::string_view platform) = 0;
  virtual core::Result<std::optional<model::AppVersion>> LatestPublished(std::string_view platform) = 0;
  // Filters trimmed, empty ones ignored; size outside 1..200 reads 20, a page below 1 the first page.
  virtual core::Result<Paged<model::AppVersion>> List(std::string_view package_name,
                                                      std::string_view platform, int page, int page_size) = 0;
  virtual core::Status SetPublished(int64_t id, bool published) = 0;
  virtual core::Status Update(const model::AppVersion& v) = 0;
};

}  // namespace norla::repo
