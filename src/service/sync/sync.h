#pragma once

// Device synchronisation: upload of a device's changes (with conflicts logged and resolved per
// table), download of everybody else's changes in pages, status, and whole-table upload and download.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/types.h"
#include "model/sync.h"
#include "repo/common.h"

namespace norla::db {
class Database;
class Executor;
class NamedLock;
class Tx;
}  // namespace norla::db
namespace norla::repo {
class SyncChangelogRepo;
class SyncDeviceRepo;
class SyncConflictLogRepo;
class InvStockRepo;
class InvStockLogRepo;
class PosTransactionRepo;
class PosTransactionLineRepo;
struct Repos;
}  // namespace norla::repo
namespace norla::service::inventory {
class Engine;
class SettingsReader;
}  // namespace norla::service::inventory

namespace norla::service {
class LockTurn;
class LockTurns;
}  // namespace norla::service

namespace norla::service::sync {

struct ApplyServices;

struct UploadChange {
  // The change's place in the device's own change log: a change at or below the place the server has
  // taken the device's log to was taken before, and is answered as taken. 0: none (judged each time).
  int64_t version = 0;
  std::string table_name;
  int64_t record_id = 0;
  std::string operation;
  std::string data_snapshot;  // a JSON object as text; empty when none
  std::string device_id;
};

struct UploadReq {
  std::string device_id;
  std::vector<UploadChange> changes;
};

struct ConflictDetail {
  std::string table_name;
  int64_t record_id = 0;
  std::string resolution;
};

// A change the server will not take: neither logged nor applied, and answered with why.
struct RefusedChange {
  std::string table_name;
  int64_t record_id = 0;
  std::string reason;
};

struct UploadResult {
  int applied = 0;
  std::vector<ConflictDetail> conflicts;
  std::vector<RefusedChange> refused;
};

struct DownloadReq {
  std::string device_id;
  int64_t last_version = 0;  // 0: the device's stored bookmark
};

struct DownloadResult {
  std::vector<model::SyncChangelog> changes;
  int64_t new_version = 0;
  bool has_more = false;
};

struct SyncStatus {
  int64_t unsynced_count = 0;
  int64_t latest_version = 0;
  std::string last_sync_at;
  std::string device_id;
};

struct FullUploadResult {
  int tables_processed = 0;
  int64_t total_records = 0;
};

struct FullDownloadResult {
  core::Json tables = core::Json::object();  // table name -> rows; tables without rows left out
  int64_t total_records = 0;
};

class SyncService {
 public:
  // Over the set's database and stores; a device's audits, unaudits and voids go through a stock
  // engine of its own over them, with the finance ledger and the shop settings.
  explicit SyncService(const repo::Repos& repos, int batch_size = 100,
                       const core::Clock& clock = core::SystemClock());
  // The same over `db` with these sync stores (the rest built over `db`).
  SyncService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::SyncChangelogRepo> changelog,
              std::shared_ptr<repo::SyncDeviceRepo> devices,
              std::shared_ptr<repo::SyncConflictLogRepo> conflicts, int batch_size = 100,
              const core::Clock& clock = core::SystemClock());

  // An upload that finds the tenant's upload lock taken by as many of its uploads as may wait, or whose
  // wait runs out, answers 10006 with the seconds to come back in `retry_after` (LockTurns).
  core::Result<UploadResult> Upload(int64_t tenant_id, const UploadReq& req, int* retry_after = nullptr);
  core::Result<DownloadResult> Download(int64_t tenant_id, const DownloadReq& req);
  SyncStatus GetStatus(int64_t tenant_id, std::string_view device_id);
  core::Status Trigger(int64_t tenant_id, std::string_view device_id);
  core::Result<FullUploadResult> FullUpload(int64_t tenant_id, std::string_view device_id,
                                            int* retry_after = nullptr);
  core::Result<FullDownloadResult> FullDownload(int64_t tenant_id, std::string_view device_id);
  // The logged conflicts of the tenant, a page at a time.
  core::Result<repo::Paged<model::SyncConflictLog>> ListConflicts(int64_t tenant_id, core::PageQuery& q);

 private:
  // Held for the whole of an upload of the tenant (Upload, FullUpload).
  core::Result<LockTurn> TenantUploadLock(int64_t tenant_id, int* retry_after);
  // 10001 for an unknown device, 10003 for a disabled one.
  core::Status CheckDevice(int64_t tenant_id, std::string_view device_id);
  // A row of a synchronised table as a change names it.
  using RowKey = std::pair<std::string_view, int64_t>;
  // What one slice of an upload took: the rows it logged (the device's changes, each followed by the rows
  // the server wrote performing its step), how many it took and how many were taken before (sent again),
  // the conflicts, the changes refused as they were applied (by index in the upload, with why), and the
  // device's bookmark after it.
  struct SliceResult {
    std::vector<model::SyncChangelog> logged;
    int taken = 0;
    std::vector<ConflictDetail> conflicts;
    std::vector<std::pair<size_t, std::string>> refused;
    int64_t bookmark = 0;
  };
  // Takes changes [from, to) of the upload in `tx`, leaving out those `refused` already gives a reason
  // for (indexed from `from`): applies each in a savepoint of its own and records what applied (log
  // rows, conflict rows, the server's corrections and the device's bookmark, `bookmark` before the
  // slice, moved past the slice when the device had every earlier change), and the place in the device's
  // log the server has taken it to, `log_version` (`placed` before the slice).
  core::Status RecordSlice(db::Tx& tx, int64_t tenant_id, const UploadReq& req, size_t from, size_t to,
                           const std::vector<std::optional<std::string>>& refused, int64_t bookmark,
                           int64_t placed, int64_t log_version, const ApplyServices& services,
                           SliceResult& out);
  core::Result<int64_t> TableChangelogs(int64_t tenant_id, std::string_view device_id,
                                        std::string_view table);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::SyncChangelogRepo> changelog_;
  std::shared_ptr<repo::SyncDeviceRepo> devices_;
  std::shared_ptr<repo::SyncConflictLogRepo> conflicts_;
  // What a device's operations are performed with: the server's stock engine and the stores of its
  // stock and till, and the shop settings the engine reads.
  std::shared_ptr<inventory::Engine> engine_;
  std::shared_ptr<inventory::SettingsReader> settings_;
  std::shared_ptr<repo::InvStockRepo> stock_;
  std::shared_ptr<repo::InvStockLogRepo> stock_log_;
  std::shared_ptr<repo::PosTransactionRepo> txn_;
  std::shared_ptr<repo::PosTransactionLineRepo> txn_line_;
  int batch_size_;
  const core::Clock& clock_;
  std::shared_ptr<LockTurns> turns_;  // who of each tenant waits for its upload lock here
};

}  // namespace norla::service::sync
