/*
 * Passes telemetry and release-registry calls on to a repository shared with the caller's
 * repository set. Only two paths decide something here: an incoming heartbeat or crash report goes
 * through the blocklist check before it is stored, and the release lookup picks its query by
 * whether a package is named. Elsewhere the repository's result is returned as it comes, errors
 * included, and arguments are passed on unchecked. No method tests the repository pointer, so a
 * caller whose set may lack the telemetry store asks available() first.
 */
#include "service/telemetry/telemetry.h"

#include "repo/repos.h"
#include "repo/telemetry_repo.h"

namespace norla::service::telemetry {

TelemetryService::TelemetryService(const repo::Repos& repos) : repo_(repos.telemetry) {}

// An empty id is answered before the store is asked. A failed lookup gives false just as a machine
// not on the list does, so the error is lost here, and the caller's insert then reports any
// trouble of its own.
bool TelemetryService::Blocked(std::string_view machine_id) {
  if (machine_id.empty()) return false;
  auto blocked = repo_->IsBlocked(machine_id);
  return blocked.ok() && *blocked;
}

core::Status TelemetryService::RecordHeartbeat(const model::TelemetryHeartbeat& h) {
  // Ok here does not prove that a row was written: the sender gets the same answer whether the
  // heartbeat was stored or dropped.
  if (Blocked(h.machine_id)) return core::Ok();
  return repo_->Insert(h);
}

core::Status TelemetryService::RecordCrash(const model::TelemetryCrash& r) {
  // Uses the same blocklist as heartbeats, so one block stops new reports of both kinds.
  if (Blocked(r.machine_id)) return core::Ok();
  return repo_->InsertCrash(r);
}

core::Result<int64_t> TelemetryService::CountDistinctMachinesSince(std::string_view since) {
  return repo_->CountDistinctMachinesSince(since);
}

core::Result<std::vector<model::TelemetryModeCount>> TelemetryService::CountDistinctByModeSince(
    std::string_view since) {
  return repo_->CountDistinctByModeSince(since);
}

core::Result<std::vector<model::TelemetryVersionCount>> TelemetryService::CountDistinctByVersionSince(
    std::string_view since, int limit) {
  return repo_->CountDistinctByVersionSince(since, limit);
}

core::Result<std::vector<model::TelemetryDailyCount>> TelemetryService::CountDistinctByDaySince(
    std::string_view since) {
  return repo_->CountDistinctByDaySince(since);
}

core::Result<std::vector<model::TelemetryRecentMachine>> TelemetryService::ListRecentMachines(
    std::string_view since, int limit) {
  return repo_->ListRecentMachines(since, limit);
}

core::Result<repo::Paged<model::TelemetryBlock>> TelemetryService::ListBlocked(int limit, int64_t offset) {
  return repo_->ListBlocked(limit, offset);
}

core::Status TelemetryService::BlockMachine(std::string_view machine_id, std::string_view reason,
                                            int64_t admin_id) {
  return repo_->BlockMachine(machine_id, reason, admin_id);
}

core::Status TelemetryService::UnblockMachine(std::string_view machine_id) {
  return repo_->UnblockMachine(machine_id);
}

core::Result<repo::Paged<model::TelemetryCrash>> TelemetryService::ListCrashes(std::string_view since,
                                                                               int limit, int64_t offset) {
  return repo_->ListCrashes(since, limit, offset);
}

core::Result<std::vector<model::TelemetryCrashGroup>> TelemetryService::ListCrashGroups(
    std::string_view since, int limit) {
  return repo_->ListCrashGroups(since, limit);
}

core::Result<model::TelemetryCrash> TelemetryService::GetCrash(int64_t id) { return repo_->GetCrashByID(id); }

// This purge and the next are separate repository calls with their own cutoffs and counts, so one
// can succeed while the other fails.
core::Result<int64_t> TelemetryService::PurgeOlderThan(std::string_view cutoff) {
  return repo_->PurgeOlderThan(cutoff);
}

core::Result<int64_t> TelemetryService::PurgeCrashesOlderThan(std::string_view cutoff) {
  return repo_->PurgeCrashesOlderThan(cutoff);
}

AppVersionService::AppVersionService(const repo::Repos& repos) : repo_(repos.app_version) {}

core::Result<std::optional<model::AppVersion>> AppVersionService::LatestRelease(std::string_view package_name,
                                                                                std::string_view platform) {
  // The platform narrows both queries. An empty package name means none was given; it is not
  // looked up as a name.
  return package_name.empty() ? repo_->LatestPublished(platform)
                              : repo_->LatestByPackage(package_name, platform);
}

core::Result<repo::Paged<model::AppVersion>> AppVersionService::List(std::string_view package_name,
                                                                     std::string_view platform, int page,
                                                                     int page_size) {
  return repo_->List(package_name, platform, page, page_size);
}

core::Result<model::AppVersion> AppVersionService::GetByID(int64_t id) { return repo_->GetByID(id); }

core::Status AppVersionService::Create(const model::AppVersion& v) { return repo_->Create(v); }

core::Status AppVersionService::Update(const model::AppVersion& v) { return repo_->Update(v); }

core::Status AppVersionService::SetPublished(int64_t id, bool published) {
  return repo_->SetPublished(id, published);
}

core::Status AppVersionService::Delete(int64_t id) { return repo_->Delete(id); }

}  // namespace norla::service::telemetry
