#include "service/sync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/types.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "repo/sync_repo.h"
#include "service/common/lock_turns.h"
#include "service/document/area.h"
#include "service/inventory/engine.h"
#include "service/settings/settings.h"
#include "service/sync/apply.h"
#include "service/sync/changelog.h"
#include "service/sync/documents.h"
#include "service/sync/rows.h"
#include "service/sync/values.h"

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

core::Result<repo::Paged<model::SyncConflictLog>> SyncService::ListConflicts(int64_t tenant_id,
                                                                             core::PageQuery& q) {
  return conflicts_->List(tenant_id, q);
}

SyncService::SyncService(const repo::Repos& repos, int batch_size, const core::Clock& clock)
    : db_(repos.db),
      changelog_(repos.sync_changelog),
      devices_(repos.sync_device),
      conflicts_(repos.sync_conflict),
      stock_(repos.inv_stock),
      stock_log_(repos.inv_stock_log),
      txn_(repos.pos_transaction),
      txn_line_(repos.pos_transaction_line),
      batch_size_(batch_size),
      clock_(clock),
      turns_(std::make_shared<LockTurns>(kUploadsWaiting, clock)) {
  auto area = document::BuildAreaServices(repos);
  engine_ = area.engine;
  settings_ = area.settings;
}

namespace {

repo::Repos ReposOver(std::shared_ptr<db::Database> db, std::shared_ptr<repo::SyncChangelogRepo> changelog,
                      std::shared_ptr<repo::SyncDeviceRepo> devices,
                      std::shared_ptr<repo::SyncConflictLogRepo> conflicts) {
  auto built = repo::NewRepos(db->driver(), db);
  if (!built.ok()) throw std::runtime_error("sync: " + built.error().Text());
  repo::Repos repos = std::move(built).value();
  repos.sync_changelog = std::move(changelog);
  repos.sync_device = std::move(devices);
  repos.sync_conflict = std::move(conflicts);
  return repos;
}

}  // namespace

SyncService::SyncService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::SyncChangelogRepo> changelog,
                         std::shared_ptr<repo::SyncDeviceRepo> devices,
                         std::shared_ptr<repo::SyncConflictLogRepo> conflicts, int batch_size,
                         const core::Clock& clock)
    : SyncService(ReposOver(std::move(db), std::move(changelog), std::move(devices), std::move(conflicts)),
                  batch_size, clock) {}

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

  // Read under the lock, where the upload needs them: how far the server has taken the device's log (for
  // changes that carry their place in it), and the shop's setting the engine's audits read (outside the
  // slices' transactions, which hold the writer).
  const auto carries = [&](auto&& pred) { return std::any_of(req.changes.begin(), req.changes.end(), pred); };
  int64_t placed = 0;
  if (carries([](const UploadChange& c) { return c.version > 0; })) {
    auto place =
        db_->Get<int64_t>("SELECT log_version FROM sync_device WHERE tenant_id = :t AND device_id = :d",
                          {{"t", tenant_id}, {"d", req.device_id}});
    if (!place.ok()) return Internal("read device", place.error());
    placed = *place;
  }
  ApplyServices services{engine_.get(),    stock_.get(), stock_log_.get(), txn_.get(), txn_line_.get(),
                         changelog_.get(), false};
  if (settings_ && carries([](const UploadChange& c) { return c.table_name == "biz_doc_header"; })) {
    auto guard = settings_->GetBool(tenant_id, inventory::kNegativeStockKey, false);
    if (!guard.ok()) return Internal("read settings", guard.error());
    services.guard_stock = *guard;
  }

  // A change at or below the place the server has taken the device's log to, or one the upload carries
  // twice, was taken before: answered as taken and judged nowhere, whatever the server has done with its
  // rows since. Known by that place alone: two changes of equal content are two changes.
  UploadResult out;
  std::vector<UploadChange> fresh;
  fresh.reserve(req.changes.size());
  std::set<int64_t> pending;  // the versions of the upload not judged yet
  for (const auto& c : req.changes) {
    if (c.version > 0 && (c.version <= placed || !pending.insert(c.version).second)) {
      ++out.applied;
      continue;
    }
    fresh.push_back(c);
  }
  // Recorded and applied a slice at a time. A slice applies its changes and commits them with their log
  // rows, its conflict rows, the device's bookmark and its place in the device's log, so should the
  // process stop between two slices, the log, the bookmark and the server's rows agree on what was taken
  // (the device, answered nothing, sends its changes again).
  auto line_document = [&](int64_t id) {
    auto in = db_->Select<std::string>("SELECT doc_no FROM biz_doc_line WHERE tenant_id = :t AND id = :id",
                                       {{"t", tenant_id}, {"id", id}});
    return in.ok() && !in->empty() ? in->front() : std::string();
  };
  const UploadReq taken{req.device_id, WithTheirDocuments(fresh, line_document)};
  int64_t bookmark = dev->last_version;
  int64_t log_version = placed;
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
    // The place the device's log is taken to once this slice commits: the highest version judged with
    // every version of the upload below it judged too.
    for (size_t i = from; i < to; ++i) pending.erase(taken.changes[i].version);
    int64_t place_after = log_version;
    for (size_t i = 0; i < to; ++i) {
      const int64_t v = taken.changes[i].version;
      if (v > place_after && (pending.empty() || v < *pending.begin())) place_after = v;
    }
    SliceResult slice;
    Status recorded = db::InTx(*db_, [&](db::Tx& tx) -> Status {
      slice = SliceResult{};
      return RecordSlice(tx, tenant_id, taken, from, to, refused, bookmark, log_version, place_after,
                         services, slice);
    });
    if (!recorded.ok()) {
      if (recorded.error().IsBusiness()) return recorded.error();
      return Internal("upload", recorded.error());
    }
    log_version = place_after;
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
    out.applied += slice.taken;
    out.conflicts.insert(out.conflicts.end(), slice.conflicts.begin(), slice.conflicts.end());
  }
  return out;
}

namespace {

// Whether a change of `table` meets the conflict test: a device's stock figures and movements are never
// written as sent, so they meet nothing.
bool Judged(std::string_view table) { return table != kStockTable && table != "inv_stock_log"; }

// Locks the tenant's row `id` of `table` (one of the synchronised tables) for the rest of the slice, so
// that what the change log says of it is read after every writer that changed it has committed; answers
// whether the tenant holds it.
Result<bool> LockRow(db::Tx& tx, int64_t tenant_id, const std::string& table, int64_t id) {
  auto r = tx.Select<int64_t>("SELECT id FROM " + table + " WHERE tenant_id = :t AND id = :id" +
                                  std::string(tx.dialect().ForUpdate()),
                              {{"t", tenant_id}, {"id", id}});
  if (!r.ok()) return r.error();
  return !r->empty();
}

// The row as written, in the form a full upload logs rows, as the server's change for every device;
// nullopt when it is gone.
Result<std::optional<SyncChangelog>> ServerRow(db::Executor& ex, int64_t tenant_id, const Corrected& c) {
  NORLA_ASSIGN_OR_RETURN(auto rows,
                         ex.Query("SELECT * FROM " + c.table + " WHERE id = :id AND tenant_id = :t",
                                  {{"id", c.id}, {"t", tenant_id}}));
  if (!rows.Next()) {
    NORLA_TRY(rows.status());
    return std::optional<SyncChangelog>();
  }
  SyncChangelog row;
  NORLA_ASSIGN_OR_RETURN(row.id, core::NextID());
  row.tenant_id = tenant_id;
  row.table_name = c.table;
  row.record_id = c.id;
  row.operation = c.operation;
  row.data_snapshot = DeviceRow<core::SortedJson>(c.table, rows.row())
                          .dump(-1, ' ', false, core::SortedJson::error_handler_t::replace);
  row.device_id = kServerDevice;
  row.synced = 0;
  NORLA_TRY(rows.status());
  return std::optional<SyncChangelog>(std::move(row));
}

}  // namespace

Status SyncService::RecordSlice(db::Tx& tx, int64_t tenant_id, const UploadReq& req, size_t from, size_t to,
                                const std::vector<std::optional<std::string>>& refused, int64_t bookmark,
                                int64_t placed, int64_t log_version, const ApplyServices& services,
                                SliceResult& out) {
  out.bookmark = bookmark;
  // A row a change of the slice meets: locked at the first, and what the change log says of it by another
  // device or the server, looked up once it matters.
  struct RowSeen {
    bool held = false;  // the server held it when first met
    bool looked = false;
    std::optional<SyncChangelog> other;
  };
  std::map<RowKey, RowSeen> rows;
  SliceWrites writes;
  // The server's own figures of the rows written, for every device (the uploader included).
  std::vector<SyncChangelog> corrections;
  out.logged.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    const UploadChange& c = req.changes[i];
    if (refused[i - from]) continue;
    // An update, or an insert of a row the server already holds, meets what another device or the
    // server logged of the row; an insert of a row nobody holds meets nothing.
    std::optional<SyncChangelog>* other = nullptr;
    bool judged = Judged(c.table_name);
    if (judged && c.table_name == "biz_doc_line" && c.operation == "UPDATE") {
      auto posted = LineOfOwnPostedDocument(tx, services, tenant_id, writes, req.device_id, c.record_id);
      if (!posted.ok()) return posted.error();
      judged = !*posted;
    }
    if (judged) {
      auto [found, fresh] = rows.try_emplace({c.table_name, c.record_id});
      RowSeen& seen = found->second;
      // An update needs no lock where one writer holds the whole store: what it reads is the latest.
      if (fresh && (c.operation != "UPDATE" || !tx.dialect().SingleWriter())) {
        auto held = LockRow(tx, tenant_id, c.table_name, c.record_id);
        if (!held.ok()) return held.error();
        seen.held = *held;
      }
      const bool meets = c.operation == "UPDATE" || (c.operation == "INSERT" && (seen.held || !fresh));
      if (meets && !seen.looked) {
        seen.looked = true;
        auto last = changelog_->LatestOfRow(tx, tenant_id, c.table_name, c.record_id, req.device_id);
        if (last.ok()) {
          seen.other = std::move(last->other);
        } else if (tx.LockConflict()) {
          return last.error();
        }  // any other failing lookup counts as none
      }
      if (meets) other = &seen.other;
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

    bool conflict = other != nullptr && other->has_value() && c.operation == "UPDATE";
    if (other != nullptr && other->has_value() && c.operation == "INSERT") {
      auto held = HoldsRow(tx, tenant_id, c.table_name, c.record_id);
      if (!held.ok()) return Internal("check change", held.error());
      conflict = *held;
    }
    const bool merged = conflict && c.table_name == kMemberTable;
    model::SyncConflictLog conflict_row;
    if (conflict) {
      auto conflict_id = core::NextID();
      if (!conflict_id.ok()) return Internal("record conflict log", conflict_id.error());
      conflict_row.id = *conflict_id;
      conflict_row.tenant_id = tenant_id;
      conflict_row.table_name = c.table_name;
      conflict_row.record_id = c.record_id;
      conflict_row.local_data = c.data_snapshot;
      conflict_row.remote_data = (*other)->data_snapshot;
      conflict_row.resolution = merged ? "merged" : "remote_win";
      conflict_row.resolved_at = core::NowLocalText(clock_);
    }
    if (conflict && !merged) {
      if (auto st = conflicts_->Create(tx, conflict_row); !st.ok())
        return Internal("record conflict log", st.error());
      out.conflicts.push_back({c.table_name, c.record_id, conflict_row.resolution});
      continue;
    }

    // Applied here, in the transaction that logs it, each change alone: one that fails (a value another
    // row holds, a column the table requires, a rule of the server's) is undone with its conflict row
    // and refused, and the rest of the upload goes on.
    const size_t corrected_before = corrections.size();
    const SliceWrites writes_before = writes;
    Applied applied;
    Status logged = core::Ok();
    auto done = tx.InSavepoint([&]() -> Status {
      if (merged) NORLA_TRY(logged = conflicts_->Create(tx, conflict_row));
      NORLA_TRY(ApplyChange(tx, services, tenant_id, row, writes, applied));
      // What the server wrote performing the device's step: its movements (and the lines a deletion took
      // with its document) as the device's; every other row with the server's figures, for every device.
      for (const repo::TrackedChange& p : applied.performed) {
        if (p.table != "inv_stock_log" && p.op != "DELETE") {
          applied.corrected.push_back({std::string(p.table), p.row_id, std::string(p.op)});
        }
      }
      for (const Corrected& fix : applied.corrected) {
        NORLA_ASSIGN_OR_RETURN(std::optional<SyncChangelog> server_row, ServerRow(tx, tenant_id, fix));
        if (server_row) corrections.push_back(std::move(*server_row));
      }
      return core::Ok();
    });
    if (!done.ok()) return done.error();
    if (!logged.ok()) return Internal("record conflict log", logged.error());
    if (!done->ok()) {
      // The server refuses the rest of a transaction a lock conflict hit: run it again, whole.
      if (tx.LockConflict()) return done->error();
      corrections.resize(corrected_before);
      writes = writes_before;
      if (!done->error().IsBusiness()) {
        log::Warn(
            "sync: uploaded change failed to apply",
            {{"table", core::Excerpt(c.table_name)}, {"record_id", c.record_id}, log::Err(done->error())});
      }
      out.refused.emplace_back(i, RefusalReason(done->error()));
      continue;
    }
    if (merged) out.conflicts.push_back({c.table_name, c.record_id, conflict_row.resolution});
    ++out.taken;
    if (applied.log_change) out.logged.push_back(std::move(row));
    for (repo::TrackedChange& p : applied.performed) {
      if (p.table != "inv_stock_log" && p.op != "DELETE") continue;
      SyncChangelog step;
      NORLA_ASSIGN_OR_RETURN(step.id, core::NextID());
      step.tenant_id = tenant_id;
      step.table_name = std::string(p.table);
      step.record_id = p.row_id;
      step.operation = std::string(p.op);
      if (p.has_row && p.op != "DELETE") step.data_snapshot = core::NullString(std::move(p.row_json));
      step.device_id = req.device_id;
      step.synced = 1;
      out.logged.push_back(std::move(step));
    }
  }
  // The place the server has taken the device's log to, with what the slice took of it (written with
  // the bookmark when the slice logged anything).
  if (out.logged.empty() && log_version > placed) {
    auto moved = tx.Exec(
        "UPDATE sync_device SET log_version = :v WHERE tenant_id = :t AND device_id = :d AND log_version < "
        ":v",
        {{"v", log_version}, {"t", tenant_id}, {"d", req.device_id}});
    if (!moved.ok()) return Internal("update last sync", moved.error());
  }
  if (!out.logged.empty()) {
    if (auto st = changelog_->CreateMany(tx, out.logged); !st.ok())
      return Internal("insert changelog", st.error());
    const int64_t highest = out.logged.back().version;  // versions ascend in the slice's order

    // The bookmark moves past this slice's rows only when the device had already received every earlier
    // change: otherwise its next download would skip the changes logged before this slice. Asked after
    // the inserts: a change log version is taken only once every lower one is committed, so whatever
    // another writer logged before these rows is seen here.
    static const char kOthers[] =
        "SELECT COUNT(*) FROM (SELECT 1 FROM sync_changelog WHERE tenant_id = :t AND version > :v AND "
        "device_id != :d AND version < :mine LIMIT 1) x";
    auto others_before = tx.Get<int64_t>(
        kOthers, {{"t", tenant_id}, {"v", bookmark}, {"d", req.device_id}, {"mine", highest}});
    if (!others_before.ok()) return Internal("allocate version", others_before.error());
    if (*others_before == 0) out.bookmark = highest;
  }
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
  if (out.logged.empty()) return core::Ok();
  // UTC like every other writer of this column (the download's update uses the database's UTC clock).
  if (auto st = devices_->UpdateLastSyncAt(tx, tenant_id, req.device_id, out.bookmark,
                                           core::NowUTCText(clock_), log_version);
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
      auto obj = DeviceRow<core::SortedJson>(table, rows.row());  // keys in ascending order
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
      Json obj = DeviceRow<Json>(table, rows->row());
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
