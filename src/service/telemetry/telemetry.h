#pragma once

// Telemetry of the installed programs (heartbeats, crash reports, the machine blocklist and the
// console's views of them) and the release registry the update check reads. Neither is tenant-scoped.
// "since" and cut-off arguments are UTC texts "YYYY-MM-DD HH:MM:SS"; limits and offsets are clamped as
// repo/telemetry_repo.h describes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/telemetry.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class TelemetryRepo;
class AppVersionRepo;
}  // namespace norla::repo

namespace norla::service::telemetry {

class TelemetryService {
 public:
  explicit TelemetryService(std::shared_ptr<repo::TelemetryRepo> repo) : repo_(std::move(repo)) {}
  // Over the repository set's telemetry store, which a desktop program's set may lack.
  explicit TelemetryService(const repo::Repos& repos);

  // Whether there is a store to work on.
  bool available() const { return repo_ != nullptr; }

  // Stores the report unless its machine is on the blocklist; a blocked machine's report is dropped
  // without error, and a blocklist that cannot be read does not hold the report back.
  core::Status RecordHeartbeat(const model::TelemetryHeartbeat& h);
  core::Status RecordCrash(const model::TelemetryCrash& r);

  core::Result<int64_t> CountDistinctMachinesSince(std::string_view since);
  core::Result<std::vector<model::TelemetryModeCount>> CountDistinctByModeSince(std::string_view since);
  core::Result<std::vector<model::TelemetryVersionCount>> CountDistinctByVersionSince(std::string_view since,
                                                                                      int limit);
  core::Result<std::vector<model::TelemetryDailyCount>> CountDistinctByDaySince(std::string_view since);
  core::Result<std::vector<model::TelemetryRecentMachine>> ListRecentMachines(std::string_view since,
                                                                              int limit);

  core::Result<repo::Paged<model::TelemetryBlock>> ListBlocked(int limit, int64_t offset);
  // Blocks (or re-blocks) the machine and deletes its heartbeats; its crash reports stay.
  core::Status BlockMachine(std::string_view machine_id, std::string_view reason, int64_t admin_id);
  core::Status UnblockMachine(std::string_view machine_id);

  core::Result<repo::Paged<model::TelemetryCrash>> ListCrashes(std::string_view since, int limit,
                                                               int64_t offset);
  core::Result<std::vector<model::TelemetryCrashGroup>> ListCrashGroups(std::string_view since, int limit);
  // The store's no-rows error when there is none.
  core::Result<model::TelemetryCrash> GetCrash(int64_t id);

  // Rows deleted.
  core::Result<int64_t> PurgeOlderThan(std::string_view cutoff);
  core::Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff);

 private:
  // A machine id that is empty is never blocked.
  bool Blocked(std::string_view machine_id);

  std::shared_ptr<repo::TelemetryRepo> repo_;
};

// The release registry.
class AppVersionService {
 public:
  explicit AppVersionService(std::shared_ptr<repo::AppVersionRepo> repo) : repo_(std::move(repo)) {}
  explicit AppVersionService(const repo::Repos& repos);

  // The newest published build of the platform, or of the package on it when a package is named.
  core::Result<std::optional<model::AppVersion>> LatestRelease(std::string_view package_name,
                                                               std::string_view platform);
  core::Result<repo::Paged<model::AppVersion>> List(std::string_view package_name, std::string_view platform,
                                                    int page, int page_size);
  // The store's no-rows error when there is none.
  core::Result<model::AppVersion> GetByID(int64_t id);
  core::Status Create(const model::AppVersion& v);
  core::Status Update(const model::AppVersion& v);
  core::Status SetPublished(int64_t id, bool published);
  core::Status Delete(int64_t id);

 private:
  std::shared_ptr<repo::AppVersionRepo> repo_;
};

}  // namespace norla::service::telemetry
