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
#include "repo/sync_repo.h"
#include "service/sync/changelog.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

constexpr char kStockTable[] = "inv_stock";
constexpr char kMemberTable[] = "mbr_member";
// Changes an upload records in one transaction: each holds the writer (SQLite), or the change log's
// newest rows (MySQL), for one slice only, so other writers wait for a slice, never for a whole upload.
constexpr size_t kUploadSlice = 500;

// A text in double quotes with escapes, for messages that name a table or column.
std::string Quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Error Internal(std::string_view what, const Error& cause) {
  if (cause.IsUnavailable()) return cause.Context(what);
  return errcode::ErrInternal.Wrap(std::string(what) + ": " + cause.Text());
}

// One row as a JSON object of what the engine holds: integers as exact integers, reals as numbers,
// texts as texts (a barcode "0012" stays "0012"), NULL as null.
template <class J>
J RowObject(const db::Row& row) {
  J obj = J::object();
  for (int i = 0; i < row.size(); ++i) {
    std::string name(row.name(i));
    switch (row.Type(i)) {
      case db::Value::Kind::kNull:
        obj[name] = nullptr;
        break;
      case db::Value::Kind::kInt:
        obj[name] = row.Int64(i);
        break;
      case db::Value::Kind::kReal:
        obj[name] = row.Float64(i);
        break;
      default:
        obj[name] = row.String(i);
        break;
    }
  }
  return obj;
}

bool ValidColumnName(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The bound form of one snapshot value; identifiers stay exact 64-bit integers.
Result<db::Value> BindValue(const std::string& key, const Json& raw) {
  Json v = SanitizeValue(raw);
  if (v.is_null()) return db::Value();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return Error::Internal("sync: value of " + Quote(key) + " out of range");
    return db::Value(static_cast<int64_t>(u));
  }
  if (v.is_number_integer()) return db::Value(v.get<int64_t>());
  if (v.is_number_float()) return db::Value(v.get<double>());
  if (v.is_boolean()) return db::Value(static_cast<int64_t>(v.get<bool>() ? 1 : 0));
  if (v.is_string()) return db::Value(v.get<std::string>());
  return Error::Internal("sync: value of " + Quote(key) + " cannot be stored");
}

// Whether `text` is a whole decimal number ("12", "-0.5", "1e3"), as both engines read it into a number.
bool DecimalText(const std::string& text, double& out) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// A snapshot value held to the record bounds of the column it is written to (db/columns.h), and to its
// kind: an integer column takes integers (also as integral numbers or decimal texts), a number column
// numbers (also as decimal texts), a stamp column stamps, so that both engines store the same value or
// neither does. A change that breaks them is refused, as a failed change, before anything of it is
// written.
Status CheckValue(std::string_view table, const std::string& key, const Json& raw) {
  const Json v = SanitizeValue(raw);
  const std::string field = std::string(table) + "." + key;
  const auto kind = db::ColumnKindOf(table, key);
  auto refuse = [](const std::string& text) { return Error::New(errcode::kBadRequest, text); };
  auto integer = [&](int64_t n) -> Status {
    if (auto p = db::IntegerProblem(n, table, key, field, false)) return refuse(*p);
    return core::Ok();
  };
  if (v.is_null()) return core::Ok();
  switch (kind.value_or(db::ColumnKind::kOther)) {
    case db::ColumnKind::kInteger: {
      // Identifiers are integers too: an integer column holds what its type holds.
      if (v.is_boolean()) return core::Ok();
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return refuse(core::OutOfRangeText(field));
      if (v.is_number_integer()) return integer(v.get<int64_t>());
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (auto p = db::NumberProblem(d, field)) return refuse(*p);
        if (d != std::trunc(d)) return refuse(field + " 不是整数");
        return integer(static_cast<int64_t>(d));
      }
      int64_t n = 0;
      if (v.is_string() && core::ParseInt64(v.get_ref<const std::string&>(), n)) return integer(n);
      return refuse(field + " 不是整数");
    }
    case db::ColumnKind::kNumber: {
      if (v.is_boolean()) return core::Ok();
      double d = 0;
      if (v.is_number()) {
        d = v.get<double>();
      } else if (!v.is_string() || !DecimalText(v.get_ref<const std::string&>(), d)) {
        return refuse(field + " 不是数值");
      }
      if (auto p = db::NumberProblem(d, field)) return refuse(*p);
      return core::Ok();
    }
    case db::ColumnKind::kStamp: {
      core::TimePoint t;
      if (!v.is_string() || !core::ParseUTC(v.get_ref<const std::string&>(), t))
        return refuse(field + " 不是日期时间");
      return core::Ok();
    }
    default:
      break;
  }
  std::optional<std::string> problem;
  if (v.is_number()) {
    problem = db::NumberProblem(v.get<double>(), field);
  } else if (v.is_string()) {
    problem = db::TextProblem(v.get_ref<const std::string&>(), table, key, field);
  }
  if (problem) return refuse(*problem);
  return core::Ok();
}

// Why a change is not taken: answered to the device as the change's reason.
Error Refuse(std::string reason) { return Error::New(errcode::kBadRequest, std::move(reason)); }

// The row's column names and values, as both engines would store them.
Status CheckRow(std::string_view table, const Json& obj) {
  for (const auto& [key, value] : obj.items()) {
    if (!ValidColumnName(key)) return Refuse("无效的列名: " + core::Excerpt(Quote(key)));
    NORLA_TRY(CheckValue(table, key, value));
  }
  return core::Ok();
}

// A row the server holds for another tenant is never written, deleted or passed on for this one. A
// row the server does not hold at all is no refusal (an insert creates it, a delete finds nothing).
Status CheckOwner(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id) {
  if (id == 0) return core::Ok();
  auto owner = ex.Get<int64_t>("SELECT tenant_id FROM " + table + " WHERE id = :id", {{"id", id}});
  if (owner.ok()) return *owner == tenant_id ? core::Ok() : Status(Refuse("记录不属于本租户"));
  if (owner.error().IsNoRows()) return core::Ok();
  return owner.error();
}

Result<Json> DecodeObject(const core::NullString& snapshot, std::string_view what) {
  auto parsed = core::ParseJson(snapshot.value);
  if (!parsed.ok()) return Error::Internal(std::string(what) + ": " + parsed.error().Text());
  if (!parsed->is_object()) return Error::Internal(std::string(what) + ": not a JSON object");
  return std::move(parsed).value();
}

// Settings whose key names a secret never leave the server in a full download.
bool SecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"secret", "password", "token", "private"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

Json SanitizeValue(const Json& v) {
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return nullptr;
  static const std::regex kStamp(
      R"(^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?(Z|z|[+-]\d{2}:\d{2})?$)");
  std::smatch m;
  if (s.size() <= 40 && std::regex_match(s, m, kStamp)) return m[1].str() + " " + m[2].str();
  return v;
}

namespace {

template <class J>
int64_t IdOf(const J& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return v.template get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    int64_t out = 0;
    return core::ParseInt64(v.template get_ref<const std::string&>(), out) ? out : 0;
  }
  return 0;
}

}  // namespace

int64_t ToInt64(const Json& v) { return IdOf(v); }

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
      batch_size_(batch_size),
      clock_(clock) {}

Result<db::NamedLock> SyncService::TenantUploadLock(int64_t tenant_id) {
  // One upload of a tenant at a time, across every server program on the database; other tenants'
  // uploads and every other write go on.
  return db_->LockName("sync-upload:" + std::to_string(tenant_id), std::chrono::seconds(30));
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

Result<UploadResult> SyncService::Upload(int64_t tenant_id, const UploadReq& req) {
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

  auto lock = TenantUploadLock(tenant_id);
  if (!lock.ok()) return Internal("lock upload", lock.error());

  // Recorded and applied a slice at a time. A slice commits its log rows, its conflict rows and the
  // device's bookmark together, so should the process stop between two slices, the log and the
  // bookmark agree on what was recorded (the device, answered nothing, sends its changes again).
  UploadResult out;
  int64_t bookmark = dev->last_version;
  for (size_t from = 0; from < req.changes.size(); from += kUploadSlice) {
    const size_t to = std::min(req.changes.size(), from + kUploadSlice);
    // A change the server will not apply is answered as refused and never logged, so no other device
    // is handed it either. Checked before the slice's transaction, which it does not lengthen: a row
    // never changes tenant, and the apply checks the row again as it writes it.
    std::vector<bool> refused(to - from, false);
    for (size_t i = from; i < to; ++i) {
      const UploadChange& c = req.changes[i];
      Status checked = CheckChange(*db_, tenant_id, c);
      if (checked.ok()) continue;
      if (!checked.error().IsBusiness()) return Internal("check change", checked.error());
      refused[i - from] = true;
      out.refused.push_back({c.table_name, c.record_id, checked.error().message()});
      log::Warn("sync: refused uploaded change", {{"table", core::Excerpt(c.table_name)},
                                                  {"record_id", c.record_id},
                                                  {"operation", core::Excerpt(c.operation)},
                                                  {"reason", checked.error().message()}});
    }
    SliceResult slice;
    Status recorded = db::InTx(*db_, [&](db::Tx& tx) -> Status {
      slice = SliceResult{};
      return RecordSlice(tx, tenant_id, req, from, to, refused, bookmark, slice);
    });
    if (!recorded.ok()) {
      if (recorded.error().IsBusiness()) return recorded.error();
      return Internal("upload", recorded.error());
    }
    bookmark = slice.bookmark;
    out.applied += static_cast<int>(slice.kept.size());
    out.conflicts.insert(out.conflicts.end(), slice.conflicts.begin(), slice.conflicts.end());
    ApplyKept(tenant_id, slice.kept);
  }
  return out;
}

Status SyncService::CheckChange(db::Executor& ex, int64_t tenant_id, const UploadChange& c) {
  if (!core::IsSyncableTable(c.table_name)) {
    return Refuse("数据表不在同步范围内: " + core::Excerpt(c.table_name));
  }
  const std::string& table = c.table_name;  // one of the synchronised list from here on
  NORLA_TRY(CheckOwner(ex, tenant_id, table, c.record_id));
  // What the apply rules would do with it (see ApplyChange): a deletion needs no snapshot, the stock
  // and member rules take any other operation as a write of the snapshot.
  if (c.operation == "DELETE") return core::Ok();
  if (table != kStockTable && table != kMemberTable && c.operation != "INSERT" && c.operation != "UPDATE") {
    return Refuse("未知的操作: " + core::Excerpt(c.operation));
  }
  if (c.data_snapshot.empty()) return core::Ok();
  auto parsed = core::ParseJson(c.data_snapshot);
  if (!parsed.ok() || !parsed->is_object()) return Refuse("数据快照不是 JSON 对象");
  Json obj = std::move(parsed).value();
  obj["tenant_id"] = tenant_id;
  NORLA_TRY(CheckRow(table, obj));
  const int64_t id = obj.contains("id") ? ToInt64(obj["id"]) : 0;
  if (id != c.record_id) NORLA_TRY(CheckOwner(ex, tenant_id, table, id));
  return core::Ok();
}

Status SyncService::RecordSlice(db::Tx& tx, int64_t tenant_id, const UploadReq& req, size_t from, size_t to,
                                const std::vector<bool>& refused, int64_t bookmark, SliceResult& out) {
  out.bookmark = bookmark;
  // The latest change of a row by another device, looked up once per row of the slice: the slice adds
  // only this device's changes, which the lookup leaves out.
  std::map<std::pair<std::string_view, int64_t>, std::optional<SyncChangelog>> latest;
  out.kept.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    if (refused[i - from]) continue;
    const UploadChange& c = req.changes[i];
    auto [found, fresh] = latest.try_emplace({c.table_name, c.record_id});
    if (fresh) {
      auto last = changelog_->LatestByOtherDevice(tx, tenant_id, c.table_name, c.record_id, req.device_id);
      if (last.ok()) {
        found->second = std::move(last).value();
      } else if (tx.LockConflict()) {
        return last.error();
      }  // any other failing lookup counts as none
    }
    if (found->second && c.operation == "UPDATE") {
      const bool merged = c.table_name == kStockTable || c.table_name == kMemberTable;
      model::SyncConflictLog conflict;
      auto id = core::NextID();
      if (!id.ok()) return Internal("record conflict log", id.error());
      conflict.id = *id;
      conflict.tenant_id = tenant_id;
      conflict.table_name = c.table_name;
      conflict.record_id = c.record_id;
      conflict.local_data = c.data_snapshot;
      conflict.remote_data = found->second->data_snapshot;
      conflict.resolution = merged ? "merged" : "remote_win";
      conflict.resolved_at = core::NowLocalText(clock_);
      if (auto st = conflicts_->Create(tx, conflict); !st.ok())
        return Internal("record conflict log", st.error());
      out.conflicts.push_back({c.table_name, c.record_id, conflict.resolution});
      if (!merged) continue;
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
  // UTC like every other writer of this column (the download's update uses the database's UTC clock).
  if (auto st =
          devices_->UpdateLastSyncAt(tx, tenant_id, req.device_id, out.bookmark, core::NowUTCText(clock_));
      !st.ok()) {
    return Internal("update last sync", st.error());
  }
  return core::Ok();
}

void SyncService::ApplyKept(int64_t tenant_id, const std::vector<SyncChangelog>& kept) {
  if (kept.empty()) return;
  std::vector<std::pair<const SyncChangelog*, Error>> failed;
  // The server's own figures of the stock and member rows written, for the devices (the uploader
  // included) that hold the device's: appended last, so the log's version counter is held only from
  // there to the commit.
  std::vector<SyncChangelog> corrections;
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    failed.clear();
    corrections.clear();
    for (const auto& change : kept) {
      const size_t before = corrections.size();
      NORLA_ASSIGN_OR_RETURN(
          Status applied, tx.InSavepoint([&] { return ApplyChange(tx, tenant_id, change, &corrections); }));
      if (applied.ok()) continue;
      corrections.resize(before);
      // The server refuses the rest of a transaction a lock conflict hit: run it again, whole.
      if (tx.LockConflict()) return applied.error();
      NoteConflict(tx, tenant_id, change, applied.error());
      failed.emplace_back(&change, applied.error());
    }
    if (!corrections.empty()) NORLA_TRY(changelog_->CreateMany(tx, corrections));
    return core::Ok();
  });
  if (!st.ok()) {
    // The transaction failed as a whole and undid what it applied: each change again on its own.
    log::Warn("sync: applying uploaded changes together failed, applying them one by one",
              {log::Err(st.error())});
    failed.clear();
    for (const auto& change : kept) {
      auto one = db::InTx(*db_, [&](db::Tx& tx) -> Status {
        corrections.clear();
        NORLA_TRY(ApplyChange(tx, tenant_id, change, &corrections));
        if (!corrections.empty()) NORLA_TRY(changelog_->CreateMany(tx, corrections));
        return core::Ok();
      });
      if (!one.ok()) {
        NoteConflict(*db_, tenant_id, change, one.error());
        failed.emplace_back(&change, one.error());
      }
    }
  }
  for (const auto& [change, error] : failed) {
    log::Warn("sync: failed to apply uploaded change to server data table", {{"table", change->table_name},
                                                                             {"record_id", change->record_id},
                                                                             {"operation", change->operation},
                                                                             log::Err(error)});
  }
}

void SyncService::NoteConflict(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change,
                               const Error& error) {
  if (!error.IsConflict()) return;
  model::SyncConflictLog conflict;
  auto id = core::NextID();
  if (!id.ok()) return;
  conflict.id = *id;
  conflict.tenant_id = tenant_id;
  conflict.table_name = change.table_name;
  conflict.record_id = change.record_id;
  conflict.local_data = change.data_snapshot.valid ? change.data_snapshot.value : std::string();
  conflict.resolution = "remote_win";
  conflict.resolved_at = core::NowLocalText(clock_);
  if (auto logged = conflicts_->Create(ex, conflict); !logged.ok()) {
    log::Warn("sync: failed to record unique-key conflict",
              {{"table", change.table_name}, log::Err(logged.error())});
  }
}

Status SyncService::ApplyChange(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change,
                                std::vector<SyncChangelog>* corrections) {
  if (!core::IsSyncableTable(change.table_name)) {
    return Error::Internal("sync: table " + Quote(change.table_name) + " not in whitelist");
  }
  const std::string& table = change.table_name;
  if (table != kStockTable && table != kMemberTable) return ApplyGeneric(ex, tenant_id, change);
  int64_t corrected = 0;
  NORLA_TRY(table == kStockTable ? ApplyStock(ex, tenant_id, change, corrected)
                                 : ApplyMember(ex, tenant_id, change, corrected));
  if (corrected == 0 || corrections == nullptr) return core::Ok();
  // The row as written, in the form a full upload logs rows.
  NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query("SELECT * FROM " + table + " WHERE id = :id AND tenant_id = :t",
                                             {{"id", corrected}, {"t", tenant_id}}));
  if (!rows.Next()) return rows.status();
  SyncChangelog row;
  NORLA_ASSIGN_OR_RETURN(row.id, core::NextID());
  row.tenant_id = tenant_id;
  row.table_name = table;
  row.record_id = corrected;
  row.operation = "UPDATE";
  row.data_snapshot = RowObject<core::SortedJson>(rows.row())
                          .dump(-1, ' ', false, core::SortedJson::error_handler_t::replace);
  row.device_id = kServerDevice;
  row.synced = 0;
  NORLA_TRY(rows.status());
  corrections->push_back(std::move(row));
  return core::Ok();
}

Status SyncService::ApplyGeneric(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change) {
  const std::string& table = change.table_name;  // checked against the synchronised list
  if (change.operation == "DELETE") {
    auto r = ex.Exec("DELETE FROM " + table + " WHERE id = :id AND tenant_id = :t",
                     {{"id", change.record_id}, {"t", tenant_id}});
    if (!r.ok()) return r.error();
    return core::Ok();
  }
  if (change.operation != "INSERT" && change.operation != "UPDATE") {
    return Error::Internal("unknown operation: " + change.operation);
  }
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, DecodeObject(change.data_snapshot, "unmarshal snapshot"));
  obj["tenant_id"] = tenant_id;
  return UpsertRow(ex, tenant_id, table, obj);
}

namespace {

// The stock row as the server holds it, and what its movements add up to.
struct StockFigures {
  double qty = 0;
  double cost_amount = 0;
  double avg_cost = 0;
};
NORLA_FIELDS(StockFigures, qty, cost_amount, avg_cost)

struct LedgerSums {
  int64_t moves = 0;
  double qty = 0;
  double amount = 0;
};
NORLA_FIELDS(LedgerSums, moves, qty, amount)

// A member's totals as the server holds them, and its balances as its logs add them up.
struct MemberTotals {
  double total_amount = 0;
  int64_t total_count = 0;
};
NORLA_FIELDS(MemberTotals, total_amount, total_count)

struct MemberLogSums {
  double recharged = 0;
  double points = 0;
  double consumed = 0;
};
NORLA_FIELDS(MemberLogSums, recharged, points, consumed)

// Puts the server's figure in place of the device's; answers whether the device had sent another (or
// none). A decimal text for a number counts as another: the device is sent the server's row.
bool PutFigure(Json& row, const char* key, double figure) {
  bool differs = true;
  if (auto it = row.find(key); it != row.end() && it->is_number()) {
    differs = std::fabs(it->get<double>() - figure) > 1e-9 * std::max(1.0, std::fabs(figure));
  }
  row[key] = figure;
  return differs;
}

bool PutFigure(Json& row, const char* key, int64_t figure) {
  bool differs = true;
  if (auto it = row.find(key); it != row.end() && it->is_number()) {
    differs = it->is_number_float() ? it->get<double>() != static_cast<double>(figure)
                                    : it->get<int64_t>() != figure;
  }
  row[key] = figure;
  return differs;
}

}  // namespace

Status SyncService::ApplyStock(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change,
                               int64_t& corrected) {
  if (change.operation == "DELETE") return core::Ok();  // sync never deletes a stock row
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, DecodeObject(change.data_snapshot, "unmarshal stock snapshot"));
  obj["tenant_id"] = tenant_id;
  const int64_t product = obj.contains("product_id") ? ToInt64(obj["product_id"]) : 0;
  const int64_t warehouse = obj.contains("warehouse_id") ? ToInt64(obj["warehouse_id"]) : 0;
  if (product == 0 || warehouse == 0) return UpsertRow(ex, tenant_id, kStockTable, obj);
  // The server's own movements decide the quantity and the value; the device's figures may predate
  // them. Read with the stock row locked, inside the write that replaces it, so a movement committed
  // meanwhile is not lost. Without a movement the row the server holds keeps its figures; only a row
  // the server has neither held nor moved takes the device's.
  bool differs = false;
  NORLA_TRY(UpsertRow(ex, tenant_id, kStockTable, obj, [&](db::Executor& tx, Json& row) -> Status {
    const db::Params key{{"t", tenant_id}, {"p", product}, {"w", warehouse}};
    auto held = tx.Get<StockFigures>(
        db::Sql<"SELECT COALESCE(qty, 0) AS qty, COALESCE(cost_amount, 0) AS cost_amount, "
                "COALESCE(avg_cost, 0) AS avg_cost FROM inv_stock WHERE tenant_id = :t AND warehouse_id = :w "
                "AND product_id = :p{for_update}">(tx.dialect()),
        key);
    if (!held.ok() && !held.error().IsNoRows()) return held.error().Context("stock delta: read stock");
    auto ledger = tx.Get<LedgerSums>(
        "SELECT COUNT(*) AS moves, COALESCE(SUM(direction * qty), 0) AS qty, "
        "COALESCE(SUM(ROUND(direction * qty * COALESCE(cost_price, 0), 2)), 0) AS amount FROM inv_stock_log "
        "WHERE tenant_id = :t AND product_id = :p AND warehouse_id = :w",
        key);
    if (!ledger.ok()) return ledger.error().Context("stock delta: recalculate from logs");
    StockFigures f;
    if (ledger->moves > 0) {
      // As the movements keep the row: the quantity to its decimals and, while goods are held, the value
      // moved by each movement's amount to the cent (the same rounding of the same engine) at the
      // average it gives. A row without goods carries the last average the server gave it and is worth
      // its quantity at that average (nothing at zero), as the movements leave it.
      f.qty = core::RoundQty(ledger->qty);
      if (f.qty > 0) {
        f.cost_amount = core::roundTwo(ledger->amount);
        f.avg_cost = f.cost_amount / f.qty;
      } else {
        f.avg_cost = held.ok() ? held->avg_cost : 0;
        f.cost_amount = core::roundTwo(f.qty * f.avg_cost);
      }
    } else if (held.ok()) {
      f = *held;
    } else {
      return core::Ok();
    }
    differs = PutFigure(row, "qty", f.qty);
    differs = PutFigure(row, "cost_amount", f.cost_amount) || differs;
    differs = PutFigure(row, "avg_cost", f.avg_cost) || differs;
    return core::Ok();
  }));
  if (differs) corrected = obj.contains("id") ? ToInt64(obj["id"]) : 0;
  return core::Ok();
}

Status SyncService::ApplyMember(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change,
                                int64_t& corrected) {
  if (change.operation == "DELETE") {
    auto r = ex.Exec("DELETE FROM mbr_member WHERE id = :id AND tenant_id = :t",
                     {{"id", change.record_id}, {"t", tenant_id}});
    if (!r.ok()) return r.error();
    return core::Ok();
  }
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json obj, DecodeObject(change.data_snapshot, "unmarshal member snapshot"));
  obj["tenant_id"] = tenant_id;
  const int64_t member = obj.contains("id") ? ToInt64(obj["id"]) : 0;
  if (member == 0) return UpsertRow(ex, tenant_id, kMemberTable, obj);
  // Stored value and points come from the server's logs. Spend and visits are counters the server's
  // sales and refunds move on the member row itself (a refund leaves no member log behind), so the
  // row the server holds keeps them; a member the server does not hold takes the device's. Read with
  // the member locked, inside the write that replaces the row, so a sale or recharge committed
  // meanwhile is not lost.
  bool differs = false;
  NORLA_TRY(UpsertRow(ex, tenant_id, kMemberTable, obj, [&](db::Executor& tx, Json& row) -> Status {
    const db::Params key{{"t", tenant_id}, {"m", member}};
    auto held = tx.Get<MemberTotals>(
        db::Sql<"SELECT COALESCE(total_amount, 0) AS total_amount, COALESCE(total_count, 0) AS total_count "
                "FROM mbr_member WHERE tenant_id = :t AND id = :m{for_update}">(tx.dialect()),
        key);
    if (!held.ok() && !held.error().IsNoRows()) return held.error().Context("member delta: read member");
    auto sums = tx.Get<MemberLogSums>(
        "SELECT (SELECT COALESCE(SUM(change_amount + COALESCE(bonus_amount, 0)), 0) FROM mbr_recharge_log "
        "WHERE tenant_id = :t AND member_id = :m) AS recharged, "
        "(SELECT COALESCE(SUM(change_points), 0) FROM mbr_points_log WHERE tenant_id = :t AND member_id = "
        ":m) "
        "AS points, "
        "(SELECT COALESCE(SUM(stored_used), 0) FROM mbr_consume_log WHERE tenant_id = :t AND member_id = :m) "
        "AS consumed",
        key);
    if (!sums.ok()) return sums.error().Context("member delta: recalculate balances");
    differs = PutFigure(row, "stored_balance", core::roundTwo(sums->recharged - sums->consumed));
    differs = PutFigure(row, "points_balance", core::SaturatingInt64(std::round(sums->points))) || differs;
    if (held.ok()) {
      differs = PutFigure(row, "total_amount", held->total_amount) || differs;
      differs = PutFigure(row, "total_count", held->total_count) || differs;
    }
    return core::Ok();
  }));
  if (differs) corrected = member;
  return core::Ok();
}

Status SyncService::UpsertRow(db::Executor& ex, int64_t tenant_id, std::string_view table, const Json& obj,
                              const Recompute& recompute) {
  if (obj.empty()) return core::Ok();
  NORLA_TRY(CheckRow(table, obj));
  const std::string name(table);
  const int64_t id = obj.contains("id") ? ToInt64(obj["id"]) : 0;
  // Checked again as the row is written: the upload checked it before logging the change.
  NORLA_TRY(CheckOwner(ex, tenant_id, name, id));

  // Replace the row with the same id, as a whole (columns the snapshot lacks take their defaults),
  // but never a different row that merely shares a unique key: that is a conflict the server keeps.
  Status st = db::InTx(ex, [&](db::Tx& tx) -> Status {
    Json row = obj;
    if (recompute) NORLA_TRY(recompute(tx, row));
    std::vector<std::string> keys;
    keys.reserve(row.size());
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    db::Params params;
    std::string cols, holders;
    for (const auto& key : keys) {
      NORLA_ASSIGN_OR_RETURN(db::Value v, BindValue(key, row[key]));
      params.Add(key, std::move(v));
      if (!cols.empty()) {
        cols += ", ";
        holders += ", ";
      }
      cols += key;
      holders += ":" + key;
    }
    if (id != 0) {
      auto del = tx.Exec("DELETE FROM " + name + " WHERE id = :id AND tenant_id = :t",
                         {{"id", id}, {"t", tenant_id}});
      if (!del.ok()) return del.error();
    }
    auto ins = tx.Exec("INSERT INTO " + name + " (" + cols + ") VALUES (" + holders + ")", params);
    if (!ins.ok()) return ins.error();
    return core::Ok();
  });
  if (st.ok() || !st.error().IsConflict()) return st;
  return st.error().Context("sync: another row holds a unique value of this row; kept the server's row");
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
      const int64_t id = obj.contains("id") ? IdOf(obj["id"]) : 0;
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

Result<FullUploadResult> SyncService::FullUpload(int64_t tenant_id, std::string_view device_id) {
  auto lock = TenantUploadLock(tenant_id);
  if (!lock.ok()) return Internal("lock upload", lock.error());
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
