#include "service/sync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/types.h"
#include "db/columns.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "repo/sync_repo.h"
#include "service/common/lock_turns.h"
#include "service/sync/apply.h"
#include "service/sync/changelog.h"
#include "service/sync/documents.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

// Changes an upload records in one transaction: each holds the writer (SQLite), or the change log's
// newest rows (MySQL), for one slice only, so other writers wait for a slice, never for a whole upload.
constexpr size_t kUploadSlice = 500;
// A tenant's uploads waiting here for its upload lock at once: the one that takes it next.
constexpr size_t kUploadsWaiting = 1;

Error Internal(std::string_view what, const Error& cause) {
  if (cause.IsUnavailable()) return cause.Context(what);
  return errcode::ErrInternal.Wrap(std::string(what) + ": " + cause.Text());
}

// Settings whose key names a secret never leave the server in a full download.
bool SecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"secret", "password", "token", "private"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

SyncService::SyncService(const repo::Repos& repos)
    : SyncService(repos.db, repos.sync_changelog, repos.sync_device, repos.sync_conflict) {}

core::Result<repo::Paged<model::SyncConflictLog>> SyncService::ListConflicts(int64_t tenant_id,
                                                                             core::PageQuery& q) {
  return conflicts_->List(tenant_id, q);
}

SyncService::SyncService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::SyncChangelogRepo> changelog,
                         std::shared_ptr<repo::SyncDeviceRepo> devices,
                         std::shared_ptr<repo::SyncConflictLogRepo> conflicts, int batch_size,
                         const core::Clock& clock)
    : db_(std::move(db)),
      changelog_(std::move(changelog)),
      devices_(std::move(devices)),
      conflicts_(std::move(conflicts)),
      stock_(repo::NewInvStockRepo(db_)),
      batch_size_(batch_size),
      clock_(clock),
      turns_(std::make_shared<LockTurns>(kUploadsWaiting, clock)) {}

Result<LockTurn> SyncService::TenantUploadLock(int64_t tenant_id, int* retry_after) {
  // One upload of a tenant at a time, across every server program on the database; other tenants'
  // uploads and every other write go on.
  int told = 1;
  auto turn = turns_->Take(*db_, tenant_id, "sync-upload:" + std::to_string(tenant_id), told);
  if (!turn.ok() && retry_after != nullptr) *retry_after = told;
  if (!turn.ok() && !turn.error().IsBusiness()) return Internal("lock upload", turn.error());
  return turn;
}

Status SyncService::CheckDevice(int64_t tenant_id, std::string_view device_id) {
  auto dev = devices_->GetByDeviceID(tenant_id, device_id);
  if (!dev.ok()) return errcode::ErrBadRequest.Wrap("unknown device: " + std::string(device_id));
  if (dev->status != 1)
    return errcode::ErrForbidden.Wrap("device " + std::string(device_id) + " is disabled");
  return core::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Upload

Result<UploadResult> SyncService::Upload(int64_t tenant_id, const UploadReq& req, int* retry_after) {
  auto dev = devices_->GetByDeviceID(tenant_id, req.device_id);
  if (!dev.ok() && !dev.error().IsNoRows()) return dev.error();
  if (!dev.ok())
    return Error::New(errcode::kBadRequest,
                      fmt::format("设备未注册: {} (tenant={})", core::Excerpt(req.device_id), tenant_id));
  if (dev->status != 1) return Error::New(errcode::kForbidden, "设备已禁用: " + core::Excerpt(req.device_id));
  // A device speaks only for itself: a change naming another device would slip past that device's
  // conflict test and hide from its downloads.
  for (const auto& c : req.changes) {
    if (!c.device_id.empty() && c.device_id != req.device_id) {
      return Error::New(errcode::kBadRequest, "变更的设备与请求的设备不符: " + core::Excerpt(c.device_id));
    }
  }

  NORLA_ASSIGN_OR_RETURN(LockTurn turn, TenantUploadLock(tenant_id, retry_after));

  // Recorded and applied a slice at a time. A slice applies its changes and commits them with their log
  // rows, its conflict rows and the device's bookmark, so should the process stop between two slices,
  // the log, the bookmark and the server's rows agree on what was taken (the device, answered nothing,
  // sends its changes again).
  UploadResult out;
  // A document's movements are taken with the change of the document they came with.
  const UploadReq taken{req.device_id, WithTheirDocuments(req.changes)};
  int64_t bookmark = dev->last_version;
  std::map<RowKey, size_t> last_of_row;
  for (size_t i = 0; i < taken.changes.size(); ++i)
    last_of_row[{taken.changes[i].table_name, taken.changes[i].record_id}] = i;
  UploadScope scope;
  scope.NoteStockRows(taken.changes);
  for (size_t from = 0; from < taken.changes.size(); from += kUploadSlice) {
    const size_t to = std::min(taken.changes.size(), from + kUploadSlice);
    // A change the server will not apply is answered as refused and never logged, so no other device
    // is handed it either. What the change itself shows is checked before the slice's transaction,
    // which it does not lengthen (a row never changes tenant); what applying it meets, inside.
    std::vector<std::optional<std::string>> refused(to - from);
    for (size_t i = from; i < to; ++i) {
      Status checked = CheckChange(*db_, tenant_id, taken.changes[i]);
      if (checked.ok()) continue;
      if (!checked.error().IsBusiness()) return Internal("check change", checked.error());
      refused[i - from] = checked.error().message();
    }
    SliceResult slice;
    const UploadScope before = scope;
    Status recorded = db::InTx(*db_, [&](db::Tx& tx) -> Status {
      slice = SliceResult{};
      scope = before;  // a slice run again starts from what the earlier slices wrote
      return RecordSlice(tx, tenant_id, taken, from, to, refused, last_of_row, bookmark, scope, slice);
    });
    if (!recorded.ok()) {
      if (recorded.error().IsBusiness()) return recorded.error();
      return Internal("upload", recorded.error());
    }
    for (auto& [i, reason] : slice.refused) refused[i - from] = std::move(reason);
    for (size_t i = from; i < to; ++i) {
      if (!refused[i - from]) continue;
      const UploadChange& c = taken.changes[i];
      out.refused.push_back({c.table_name, c.record_id, *refused[i - from]});
      log::Warn("sync: refused uploaded change", {{"table", core::Excerpt(c.table_name)},
                                                  {"record_id", c.record_id},
                                                  {"operation", core::Excerpt(c.operation)},
                                                  {"reason", *refused[i - from]}});
    }
    bookmark = slice.bookmark;
    out.applied += static_cast<int>(slice.kept.size()) + slice.repeated;
    out.conflicts.insert(out.conflicts.end(), slice.conflicts.begin(), slice.conflicts.end());
  }
  return out;
}

namespace {

// The change as an earlier upload of its device logged it: the same operation and snapshot.
bool SameChange(const SyncChangelog& logged, const UploadChange& change) {
  return logged.operation == change.operation &&
         (logged.data_snapshot.valid ? logged.data_snapshot.value : std::string()) == change.data_snapshot;
}

// A document change sent again: the upload's later movements of it belong to it when nobody else has
// logged a change of the document after the device's latest.
void NoteRepeatedDocument(const UploadChange& c, const repo::SyncChangelogRepo::RowLatest& latest,
                          UploadScope& scope) {
  const bool as_sent = latest.own && (!latest.other || latest.other->version < latest.own->version);
  if (!as_sent || c.operation == "DELETE" || c.data_snapshot.empty()) {
    scope.Missed(c);
    return;
  }
  auto row = core::ParseJson(c.data_snapshot);
  if (!row.ok() || !row->is_object()) {
    scope.Missed(c);
    return;
  }
  scope.Wrote(c.table_name, c.record_id, c.operation, &*row);
}

}  // namespace

Status SyncService::RecordSlice(db::Tx& tx, int64_t tenant_id, const UploadReq& req, size_t from, size_t to,
                                const std::vector<std::optional<std::string>>& refused,
                                const std::map<RowKey, size_t>& last_of_row, int64_t bookmark,
                                UploadScope& scope, SliceResult& out) {
  out.bookmark = bookmark;
  // The latest change of a row by this device and by any other, looked up once per row of the slice;
  // the slice's own changes keep the first up to date (the second they never are).
  struct RowState {
    repo::SyncChangelogRepo::RowLatest latest;
    // The device's latest logged change of the row is the upload's last one: the upload is one sent
    // anew, and every change of the row in it was taken before.
    bool delivered = false;
  };
  std::map<RowKey, RowState> rows;
  // The server's own figures of the stock and member rows written, for the devices (the uploader
  // included) that hold the device's.
  std::vector<SyncChangelog> corrections;
  out.kept.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    const UploadChange& c = req.changes[i];
    if (refused[i - from]) {
      scope.Missed(c);
      continue;
    }
    auto [found, fresh] = rows.try_emplace({c.table_name, c.record_id});
    RowState& state = found->second;
    repo::SyncChangelogRepo::RowLatest& row_latest = state.latest;
    if (fresh) {
      auto last = changelog_->LatestOfRow(tx, tenant_id, c.table_name, c.record_id, req.device_id);
      if (last.ok()) {
        row_latest = std::move(last).value();
      } else if (tx.LockConflict()) {
        return last.error();
      }  // any other failing lookup counts as none
      state.delivered =
          row_latest.own && SameChange(*row_latest.own, req.changes[last_of_row.at(found->first)]);
    }

    SyncChangelog row;
    auto id = core::NextID();
    if (!id.ok()) return Internal("insert changelog", id.error());
    row.id = *id;
    row.tenant_id = tenant_id;
    row.table_name = c.table_name;
    row.record_id = c.record_id;
    row.operation = c.operation;
    if (!c.data_snapshot.empty()) row.data_snapshot = c.data_snapshot;
    row.device_id = req.device_id;
    row.synced = 1;

    // The device's latest change of the row again, or a change of a row whose changes the device sent
    // before up to the upload's last: an upload sent anew after its answer was lost. It was taken then,
    // so it is answered as taken and written nowhere: whatever the server has done with the row since
    // stays.
    if (state.delivered || (row_latest.own && SameChange(*row_latest.own, c))) {
      ++out.repeated;
      // The movements sent after a document sent again are its own while the server holds it as the
      // device last sent it: nobody else has logged a change of it since.
      if (DocumentTable(c.table_name)) {
        NoteRepeatedDocument(c, row_latest, scope);
      }
      continue;
    }

    // An update, or an insert of a row the server already holds, meets what another device or the
    // server logged of the row.
    bool conflict = row_latest.other && c.operation == "UPDATE";
    if (row_latest.other && c.operation == "INSERT") {
      auto held = HoldsRow(tx, tenant_id, c.table_name, c.record_id);
      if (!held.ok()) return Internal("check change", held.error());
      conflict = *held;
    }
    const bool merged = conflict && (c.table_name == kStockTable || c.table_name == kMemberTable);
    model::SyncConflictLog conflict_row;
    if (conflict) {
      auto conflict_id = core::NextID();
      if (!conflict_id.ok()) return Internal("record conflict log", conflict_id.error());
      conflict_row.id = *conflict_id;
      conflict_row.tenant_id = tenant_id;
      conflict_row.table_name = c.table_name;
      conflict_row.record_id = c.record_id;
      conflict_row.local_data = c.data_snapshot;
      conflict_row.remote_data = row_latest.other->data_snapshot;
      conflict_row.resolution = merged ? "merged" : "remote_win";
      conflict_row.resolved_at = core::NowLocalText(clock_);
    }
    if (conflict && !merged) {
      if (auto st = conflicts_->Create(tx, conflict_row); !st.ok())
        return Internal("record conflict log", st.error());
      out.conflicts.push_back({c.table_name, c.record_id, conflict_row.resolution});
      scope.Missed(c);
      continue;
    }

    // Applied here, in the transaction that logs it, each change alone: one that fails (a value another
    // row holds, a column the table requires, a rule of the server's) is undone with its conflict row
    // and refused, and the rest of the upload goes on.
    const size_t corrected_before = corrections.size();
    Status logged = core::Ok();
    auto applied = tx.InSavepoint([&]() -> Status {
      if (merged) NORLA_TRY(logged = conflicts_->Create(tx, conflict_row));
      return ApplyChange(tx, *stock_, tenant_id, row, scope, &corrections);
    });
    if (!applied.ok()) return applied.error();
    if (!logged.ok()) return Internal("record conflict log", logged.error());
    if (!applied->ok()) {
      // The server refuses the rest of a transaction a lock conflict hit: run it again, whole.
      if (tx.LockConflict()) return applied->error();
      corrections.resize(corrected_before);
      if (!applied->error().IsBusiness()) {
        log::Warn("sync: uploaded change failed to apply",
                  {{"table", core::Excerpt(c.table_name)}, {"record_id", c.record_id}, log::Err(applied->error())});
      }
      out.refused.emplace_back(i, RefusalReason(applied->error()));
      scope.Missed(c);
      continue;
    }
    if (merged) out.conflicts.push_back({c.table_name, c.record_id, conflict_row.resolution});
    row_latest.own = row;
    out.kept.push_back(std::move(row));
  }
  if (out.kept.empty()) return core::Ok();
  if (auto st = changelog_->CreateMany(tx, out.kept); !st.ok())
    return Internal("insert changelog", st.error());
  const int64_t highest = out.kept.back().version;  // versions ascend in the slice's order

  // The bookmark moves past this slice's rows only when the device had already received every earlier
  // change: otherwise its next download would skip the changes logged before this slice. Asked after
  // the inserts: a change log version is taken only once every lower one is committed, so whatever
  // another writer logged before these rows is seen here.
  static const char kOthers[] =
      "SELECT COUNT(*) FROM (SELECT 1 FROM sync_changelog WHERE tenant_id = :t AND version > :v AND "
      "device_id != :d AND version < :mine LIMIT 1) x";
  auto others =
      tx.Get<int64_t>(kOthers, {{"t", tenant_id}, {"v", bookmark}, {"d", req.device_id}, {"mine", highest}});
  if (!others.ok()) return Internal("allocate version", others.error());
  if (*others == 0) out.bookmark = highest;
  // Appended after the device's rows, which they correct; a row the slice corrected more than once is
  // handed on as it was last written.
  if (!corrections.empty()) {
    std::set<std::pair<std::string, int64_t>> seen;
    std::vector<SyncChangelog> last;
    for (auto it = corrections.rbegin(); it != corrections.rend(); ++it) {
      if (seen.insert({it->table_name, it->record_id}).second) last.push_back(std::move(*it));
    }
    corrections.assign(std::make_move_iterator(last.rbegin()), std::make_move_iterator(last.rend()));
    if (auto st = changelog_->CreateMany(tx, corrections); !st.ok())
      return Internal("insert changelog", st.error());
  }
  // UTC like every other writer of this column (the download's update uses the database's UTC clock).
  if (auto st =
          devices_->UpdateLastSyncAt(tx, tenant_id, req.device_id, out.bookmark, core::NowUTCText(clock_));
      !st.ok()) {
    return Internal("update last sync", st.error());
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Download, status, trigger

Result<DownloadResult> SyncService::Download(int64_t tenant_id, const DownloadReq& req) {
  auto dev = devices_->GetByDeviceID(tenant_id, req.device_id);
  if (!dev.ok()) return errcode::ErrBadRequest.Wrap("unknown device: " + req.device_id);
  if (dev->status != 1) return errcode::ErrForbidden.Wrap("device " + req.device_id + " is disabled");

  const int64_t base = req.last_version != 0 ? req.last_version : static_cast<int64_t>(dev->last_version);
  auto rows = changelog_->ListByVersionRange(tenant_id, base, req.device_id, batch_size_ + 1);
  if (!rows.ok()) return Internal("list changes", rows.error());
  DownloadResult out;
  out.changes = std::move(rows).value();
  out.has_more = static_cast<int>(out.changes.size()) > batch_size_;
  if (out.has_more) out.changes.resize(static_cast<size_t>(batch_size_));
  if (out.changes.empty()) {
    out.new_version = base;
    return out;
  }
  out.new_version = out.changes.back().version;
  if (auto st = devices_->UpdateLastSync(tenant_id, req.device_id, out.new_version); !st.ok()) {
    log::Warn("download: failed to update last sync version",
              {{"device", req.device_id}, log::Err(st.error())});
  }
  return out;
}

SyncStatus SyncService::GetStatus(int64_t tenant_id, std::string_view device_id) {
  SyncStatus s;
  s.device_id = std::string(device_id);
  if (auto n = changelog_->CountUnsynced(tenant_id); n.ok()) s.unsynced_count = *n;
  if (auto v = changelog_->GetLatestVersion(tenant_id); v.ok()) s.latest_version = *v;
  if (auto dev = devices_->GetByDeviceID(tenant_id, device_id); dev.ok() && dev->last_sync_at.valid) {
    s.last_sync_at = dev->last_sync_at.value;
  }
  return s;
}

Status SyncService::Trigger(int64_t tenant_id, std::string_view device_id) {
  return CheckDevice(tenant_id, device_id);
}

// ---------------------------------------------------------------------------------------------------
// Full upload and download

Result<int64_t> SyncService::TableChangelogs(int64_t tenant_id, std::string_view device_id,
                                             std::string_view table) {
  struct Kept {
    int64_t id;
    std::string snapshot;
  };
  std::vector<Kept> kept;
  {
    NORLA_ASSIGN_OR_RETURN(
        auto rows,
        db_->Query("SELECT * FROM " + std::string(table) + " WHERE tenant_id = :t", {{"t", tenant_id}}));
    while (rows.Next()) {
      auto obj = RowObject<core::SortedJson>(rows.row());  // keys in ascending order
      const int64_t id = obj.contains("id") ? ToInt64(obj["id"]) : 0;
      if (id == 0) continue;
      kept.push_back({id, obj.dump(-1, ' ', false, core::SortedJson::error_handler_t::replace)});
    }
    NORLA_TRY(rows.status());
  }
  if (kept.empty()) return int64_t{0};
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    for (const auto& k : kept) {
      SyncChangelog row;
      NORLA_ASSIGN_OR_RETURN(row.id, core::NextID());
      row.tenant_id = tenant_id;
      row.table_name = std::string(table);
      row.record_id = k.id;
      row.operation = "INSERT";
      row.data_snapshot = k.snapshot;
      row.device_id = std::string(device_id);
      row.synced = 0;
      if (auto s = changelog_->Create(tx, row); !s.ok()) {
        return s.error().Context(fmt::format("insert changelog (record {})", k.id));
      }
    }
    return core::Ok();
  });
  if (!st.ok()) return st.error();
  return static_cast<int64_t>(kept.size());
}

Result<FullUploadResult> SyncService::FullUpload(int64_t tenant_id, std::string_view device_id,
                                                int* retry_after) {
  NORLA_ASSIGN_OR_RETURN(LockTurn turn, TenantUploadLock(tenant_id, retry_after));
  FullUploadResult out;
  int failed = 0;
  for (const char* table : core::kSyncableTables) {
    auto n = TableChangelogs(tenant_id, device_id, table);
    if (!n.ok()) {
      log::Warn("full upload: failed to generate changelogs for table",
                {{"table", table}, log::Err(n.error())});
      ++failed;
      continue;
    }
    if (*n == 0) continue;
    ++out.tables_processed;
    out.total_records += *n;
  }
  if (failed > 0 && out.tables_processed == 0) {
    return errcode::ErrInternal.Wrap(fmt::format("all {} tables failed during full upload", failed));
  }
  return out;
}

Result<FullDownloadResult> SyncService::FullDownload(int64_t tenant_id, std::string_view device_id) {
  NORLA_TRY(CheckDevice(tenant_id, device_id));
  // The bookmark is read before the tables: every change at or below it was committed before the reads
  // (versions are taken in commit order), and every later one comes with the next download.
  auto latest = changelog_->GetLatestVersion(tenant_id);

  FullDownloadResult out;
  auto read_table = [&](const std::string& table, const char* failure) {
    auto rows = db_->Query("SELECT * FROM " + table + " WHERE tenant_id = :t", {{"t", tenant_id}});
    if (!rows.ok()) {
      log::Warn(failure, {{"table", table}, log::Err(rows.error())});
      return;
    }
    Json list = Json::array();
    while (rows->Next()) {
      Json obj = RowObject<Json>(rows->row());
      if (table == "sys_user") {
        // Password hashes and session counters never leave the server.
        obj.erase("password");
        obj.erase("token_version");
      } else if (table == "sys_config" && obj.contains("config_key") && obj["config_key"].is_string() &&
                 SecretKey(obj["config_key"].get<std::string>())) {
        continue;
      }
      list.push_back(std::move(obj));
    }
    if (!rows->status().ok()) log::Warn(failure, {{"table", table}, log::Err(rows->status().error())});
    if (list.empty()) return;
    out.total_records += static_cast<int64_t>(list.size());
    out.tables[table] = std::move(list);
  };
  for (const char* table : core::kSyncableTables) read_table(table, "full download: query failed");
  for (const char* table : {"sys_user", "sys_role", "sys_config"}) {
    read_table(table, "full download: extra table query failed");
  }

  const int64_t version = latest.ok() ? *latest : 0;
  if (version > 0) (void)devices_->UpdateLastSync(tenant_id, device_id, version);
  log::Info("full download complete", {{"tenant", tenant_id},
                                       {"device", device_id},
                                       {"tables", static_cast<int64_t>(out.tables.size())},
                                       {"records", out.total_records}});
  return out;
}

}  // namespace norla::service::sync
