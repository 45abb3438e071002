/*
 * Keeps the change log, the devices and the conflict log of synchronisation, and hands them out as
 * repository interfaces through FillSyncStore. An append first reserves versions from the tenant's
 * counter, then inserts the rows in the same transaction and writes the versions back into the
 * caller's rows. Readers work by version: a download asks for changes above a given one, and a
 * record's history is reduced to the newest change by one device and the newest by the others. A
 * device's progress lives in its own row and moves only when a caller records it.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/idgen.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"
#include "repo/sync_repo.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::SyncChangelog;
using model::SyncConflictLog;
using model::SyncDevice;

namespace {

// Versions come from a counter row per tenant (biz_doc_sequence, document type "SYNC"), raised by one
// statement that keeps the row locked until the transaction ends: versions are handed out once each,
// without gaps, and committed in their order, so a download that reads "version above" never passes
// over a version committed later. The first raise starts the counter at the tenant's highest logged
// version.
constexpr char kRaiseHead[] =
    "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) "
    "SELECT :id, :t, 'SYNC', '', '', COALESCE(MAX(version), 0) + :n FROM sync_changelog WHERE tenant_id = :t";
// The conflict target names the counter's key columns and needs a unique index over exactly these.
// The SELECT in kRaiseHead must keep its WHERE clause: without one SQLite can read the ON that
// follows it as a join condition.
constexpr char kRaiseSqlite[] =
    " ON CONFLICT(tenant_id, doc_type, date_key, device_id) DO UPDATE SET current_seq = current_seq + :n";
// This grammar names no key: a clash on any unique index of the table takes the update branch.
constexpr char kRaiseMysql[] = " ON DUPLICATE KEY UPDATE current_seq = current_seq + :n";
// Run after the raise in the same transaction, so it sees that raise, and the row lock keeps other
// writers from moving the number in between.
constexpr char kCounter[] =
    "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id = :t AND doc_type = 'SYNC' AND date_key = '' "
    "AND device_id = ''";

// Takes the next `n` versions of the tenant inside `tx`; answers the first.
Result<int64_t> ReserveVersions(db::Tx& tx, int64_t tenant_id, int64_t n) {
  // HasReturning() serves as the test for the grammar: a dialect that answers true gets ON
  // CONFLICT, another gets ON DUPLICATE KEY.
  static const db::PerDialect kRaise([](const db::Dialect& d) {
    return std::string(kRaiseHead) + (d.HasReturning() ? kRaiseSqlite : kRaiseMysql);
  });
  // The id is stored only when the tenant's counter row is first inserted. On later raises the
  // conflict clause updates current_seq alone and this id is dropped.
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  // The raise has to come before the read, because it is the raise that takes the lock. Reading
  // first would let two transactions see the same number.
  NORLA_TRY(tx.Exec(kRaise(tx.dialect()), {{"id", id}, {"t", tenant_id}, {"n", n}}));
  NORLA_ASSIGN_OR_RETURN(int64_t last, tx.Get<int64_t>(kCounter, {{"t", tenant_id}}));
  // The counter holds the last version handed out. With 40 in it and n = 3 the raise leaves 43 and
  // the answer is 41, so the caller owns 41 to 43. A tenant with no counter and an empty log
  // starts at 0 + 3 and gets 1.
  return last - n + 1;
}

constexpr char kAppendChange[] =
    "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, data_snapshot, "
    "device_id, synced) VALUES (:id, :tenant_id, :version, :table_name, :record_id, :operation, "
    ":data_snapshot, :device_id, :synced)";

// Rows per statement of a batch append: 6 bound values a row, well inside every engine's limit.
constexpr size_t kAppendChunk = 32;

// "INSERT ... VALUES (...), (...)" for n rows of one tenant; row k takes version :v + k + 1.
const std::string& AppendManySql(size_t n) {
  // Built once and indexed by row count. Entry 0 stays an empty string and the index is not
  // checked, so n must be from 1 to kAppendChunk.
  static const std::vector<std::string> kForms = [] {
    std::vector<std::string> forms(kAppendChunk + 1);
    for (size_t rows = 1; rows <= kAppendChunk; ++rows) {
      std::string& sql = forms[rows];
      sql =
          "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
          "data_snapshot, device_id, synced) VALUES ";
      for (size_t k = 0; k < rows; ++k) {
        if (k) sql += ", ";
        const std::string i = std::to_string(k);
        // Row 1, for example, reads (:i1, :t, :v + 2, :n1, :r1, :o1, :s1, :d, :y). The names
        // without a number are shared by the rows and bound once per statement; the numbered ones
        // must match AppendNames.
        sql += "(:i" + i + ", :t, :v + " + std::to_string(k + 1) + ", :n" + i + ", :r" + i + ", :o" + i +
               ", :s" + i + ", :d, :y)";
      }
    }
    return forms;
  }();
  return kForms[n];
}

// The parameter names of row k (the binder keeps views of them).
struct RowNames {
  std::string id, table, record, op, snapshot;
};
const RowNames& AppendNames(size_t k) {
  // Static, so the strings outlive the views the binder keeps; names built in the calling loop
  // would be gone by the time the statement runs. k must be below kAppendChunk.
  static const std::vector<RowNames> kNames = [] {
    std::vector<RowNames> names(kAppendChunk);
    for (size_t i = 0; i < kAppendChunk; ++i) {
      const std::string n = std::to_string(i);
      names[i] = {"i" + n, "n" + n, "r" + n, "o" + n, "s" + n};
    }
    return names;
  }();
  return kNames[k];
}

class SyncChangelogStore final : public SyncChangelogRepo {
 public:
  explicit SyncChangelogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<int64_t> CountUnsynced(int64_t tenant_id) override {
    return db_->Get<int64_t>("SELECT COUNT(*) FROM sync_changelog WHERE tenant_id = :t AND synced = 0",
                             {{"t", tenant_id}});
  }

  Status Create(SyncChangelog& row) override { return Create(*db_, row); }

  Status Create(db::Executor& ex, SyncChangelog& row) override {
    // Reservation and insert share one transaction, so a failed insert takes the raised counter
    // back with it and leaves no gap in the versions.
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      NORLA_ASSIGN_OR_RETURN(int64_t version, ReserveVersions(tx, row.tenant_id, 1));
      NORLA_TRY(tx.Exec(kAppendChange, {{"id", row.id},
                                        {"tenant_id", row.tenant_id},
                                        {"version", version},
                                        {"table_name", row.table_name},
                                        {"record_id", row.record_id},
                                        {"operation", row.operation},
                                        {"data_snapshot", row.data_snapshot},
                                        {"device_id", row.device_id},
                                        {"synced", static_cast<int64_t>(row.synced)}}));
      // The version the caller put in the row is ignored and replaced once the insert has
      // succeeded. This happens before the commit, so the number counts only if the call, and any
      // transaction around it, succeeds.
      row.version = version;
      return core::Ok();
    });
  }

  Status CreateMany(db::Executor& ex, std::vector<SyncChangelog>& rows) override {
    // The batch statement binds tenant, device and synced once for its rows, so they must agree on
    // all three. For an empty vector all_of never runs the lambda, and front() is not touched.
    const bool alike = std::all_of(rows.begin(), rows.end(), [&](const SyncChangelog& r) {
      return r.tenant_id == rows.front().tenant_id && r.device_id == rows.front().device_id &&
             r.synced == rows.front().synced;
    });
    // Mixed batches, and those of no row or one, take the base class's way instead.
    if (rows.size() <= 1 || !alike) return SyncChangelogRepo::CreateMany(ex, rows);
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      const int64_t tenant_id = rows.front().tenant_id;
      // The counter is raised once for the whole vector, not per chunk, so the versions are
      // consecutive and follow the order of the rows.
      NORLA_ASSIGN_OR_RETURN(int64_t first,
                             ReserveVersions(tx, tenant_id, static_cast<int64_t>(rows.size())));
      for (size_t from = 0; from < rows.size(); from += kAppendChunk) {
        // The last chunk may be shorter: 70 rows go out as 32, 32 and 6.
        const size_t n = std::min(kAppendChunk, rows.size() - from);
        // The version just before the chunk's first row, since the SQL adds k + 1. With first =
        // 41, the first chunk has top = 40 and its row 0 gets 41; the second has top = 72 and row
        // 32 gets 73.
        const int64_t top = first + static_cast<int64_t>(from) - 1;
        // In the placeholders' order of first appearance, which the binder tries first.
        db::Params p;
        for (size_t k = 0; k < n; ++k) {
          const SyncChangelog& r = rows[from + k];
          const RowNames& name = AppendNames(k);
          p.Add(name.id, r.id);
          if (k == 0) p.Add("t", tenant_id).Add("v", top);
          p.Add(name.table, r.table_name)
              .Add(name.record, r.record_id)
              .Add(name.op, r.operation)
              .Add(name.snapshot, r.data_snapshot);
          if (k == 0) p.Add("d", r.device_id).Add("y", int64_t{r.synced});
        }
        NORLA_TRY(tx.Exec(AppendManySql(n), p));
        // Repeats the arithmetic of AppendManySql, so the two must change together. It runs chunk
        // by chunk: if a later chunk fails, earlier rows already carry versions that were rolled
        // back, so after an error the numbers mean nothing.
        for (size_t k = 0; k < n; ++k) rows[from + k].version = top + static_cast<int64_t>(k) + 1;
      }
      return core::Ok();
    });
  }

  Result<int64_t> GetLatestVersion(int64_t tenant_id) override { return GetLatestVersion(*db_, tenant_id); }
  // MAX over no rows is NULL; COALESCE turns that into 0, which lies below the first version
  // handed out.
  Result<int64_t> GetLatestVersion(db::Executor& ex, int64_t tenant_id) override {
    return ex.Get<int64_t>("SELECT COALESCE(MAX(version), 0) FROM sync_changelog WHERE tenant_id = :t",
                           {{"t", tenant_id}});
  }

  // The lower bound is exclusive, so the last version of one answer is the after_version of the
  // next call. With after_version 10, limit 2, and 11 and 13 written by the excluded device, the
  // answer is 12 and 14, and the next call passes 14.
  Result<std::vector<SyncChangelog>> ListByVersionRange(int64_t tenant_id, int64_t after_version,
                                                        std::string_view exclude_device, int limit) override {
    return db_->Select<SyncChangelog>(
        "SELECT * FROM sync_changelog WHERE tenant_id = :t AND version > :v AND device_id != :d "
        "ORDER BY version LIMIT :limit",
        {{"t", tenant_id},
         {"v", after_version},
         {"d", exclude_device},
         {"limit", static_cast<int64_t>(limit)}});
  }

  Result<std::vector<SyncChangelog>> ListUnsynced(int64_t tenant_id, int limit) override {
    return db_->Select<SyncChangelog>(
        "SELECT * FROM sync_changelog WHERE tenant_id = :t AND synced = 0 ORDER BY version LIMIT :limit",
        {{"t", tenant_id}, {"limit", static_cast<int64_t>(limit)}});
  }

  // An empty list returns before a statement is built. The ids go into one IN list without the
  // chunking of SelectByIDs, so the caller keeps their number within the engine's limit on bound
  // values.
  Status MarkSynced(const std::vector<int64_t>& ids) override {
    if (ids.empty()) return core::Ok();
    return WriteStatus(
        db_->Exec("UPDATE sync_changelog SET synced = 1 WHERE id IN (:ids)", {{"ids", db::In(ids)}}));
  }

  Result<RowLatest> LatestOfRow(db::Executor& ex, int64_t tenant_id, std::string_view table,
                                int64_t record_id, std::string_view device) override {
    const db::Params key{{"t", tenant_id}, {"tb", table}, {"r", record_id}, {"d", device}};
    NORLA_ASSIGN_OR_RETURN(auto rows, ex.Select<SyncChangelog>(kOwnAndNewest, key));
    RowLatest out;
    // The query gives at most two rows, and the same one twice when the device wrote the newest
    // change; both copies then land in own.
    for (auto& row : rows) (row.device_id == device ? out.own : out.other) = std::move(row);
    // Done if another device wrote the newest change, or if the device never changed the record.
    // Say A asks: with A at 7 and B at 9 both are known here, but with A at 9 and B at 7 only own
    // is set and the search goes on.
    if (out.other || !out.own) return out;
    // The device's own change is the row's newest: the latest of every other device is older, and each
    // device's latest is one seek, from the highest device down.
    std::optional<std::string> below;
    // Each turn finds the highest device below the last one, so the names strictly fall and the
    // loop ends when none is left. It costs one query per device that changed the record, plus the
    // empty one.
    for (;;) {
      db::Params next{{"t", tenant_id}, {"tb", table}, {"r", record_id}};
      if (below) next.Add("below", *below);
      auto found = ex.Get<SyncChangelog>(below ? kDeviceLatestBelow : kTopDeviceLatest, next);
      // Running out of devices is the normal end; any other error is passed on.
      if (!found.ok()) {
        if (found.error().IsNoRows()) return out;
        return found.error();
      }
      // The device's own row is passed over. With C at 5, B at 8 and the asking A at 9, other
      // becomes 5, then 8, and stays there.
      if (found->device_id != device && (!out.other || found->version > out.other->version)) {
        // Copied, not moved, because device_id is still read from found below.
        out.other = *found;
      }
      below = found->device_id;
    }
  }

  Result<std::optional<std::string>> LastWriterOfRow(db::Executor& ex, int64_t tenant_id,
                                                     std::string_view table, int64_t record_id) override {
    // Select rather than Get, so a record without changes gives an empty optional and not a
    // no-rows error.
    NORLA_ASSIGN_OR_RETURN(
        auto found,
        ex.Select<std::string>(kNewestWriter, {{"t", tenant_id}, {"tb", table}, {"r", record_id}}));
    if (found.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(found.front()));
  }

 private:
  // The latest change of the row by the device, and the row's newest change by anyone: each a seek for the
  // highest version through (tenant, table, record, device, version) or (tenant, table, record, version),
  // then one through the unique (tenant, version). Asked as the row's highest version, not as its changes
  // ordered by version: ordered, MariaDB may walk the tenant's whole log down (tenant, version) instead.
  static constexpr char kRowNewest[] =
      "FROM sync_changelog WHERE tenant_id = :t AND version = (SELECT MAX(version) FROM sync_changelog WHERE "
      "tenant_id = :t AND table_name = :tb AND record_id = :r)";
  // For a record without changes MAX is NULL, and version = NULL matches nothing, so each half
  // then gives no row.
  static inline const std::string kOwnAndNewest =
      std::string(
          "SELECT * FROM sync_changelog WHERE tenant_id = :t AND version = (SELECT MAX(version) FROM "
          "sync_changelog WHERE tenant_id = :t AND table_name = :tb AND record_id = :r AND device_id = "
          ":d) UNION ALL SELECT * ") +
      kRowNewest;
  // Who wrote the row's newest change.
  static inline const std::string kNewestWriter = std::string("SELECT device_id ") + kRowNewest;
  // The latest change of the row by the highest device (below `below`), through (tenant, table, record,
  // device, version) read backwards.
  static constexpr char kTopDeviceLatest[] =
      "SELECT * FROM sync_changelog WHERE tenant_id = :t AND table_name = :tb AND record_id = :r "
      "ORDER BY device_id DESC, version DESC LIMIT 1";
  static constexpr char kDeviceLatestBelow[] =
      "SELECT * FROM sync_changelog WHERE tenant_id = :t AND table_name = :tb AND record_id = :r "
      "AND device_id < :below ORDER BY device_id DESC, version DESC LIMIT 1";

  std::shared_ptr<db::Database> db_;
};

class SyncDeviceStore final : public SyncDeviceRepo {
 public:
  explicit SyncDeviceStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The placeholders carry the column names, unlike the short ones elsewhere, because db::Bind
  // supplies the values from the record itself.
  Status Create(const SyncDevice& d) override {
    return WriteStatus(
        db_->Exec("INSERT INTO sync_device (id, tenant_id, device_id, device_name, device_type, hash_12bit, "
                  "last_version, "
                  "status) VALUES (:id, :tenant_id, :device_id, :device_name, :device_type, :hash_12bit, "
                  ":last_version, "
                  ":status)",
                  db::Bind(d)));
  }

  Status Delete(int64_t tenant_id, int64_t id) override {
    return WriteStatus(db_->Exec("DELETE FROM sync_device WHERE id = :id AND tenant_id = :t",
                                 {{"id", id}, {"t", tenant_id}}));
  }

  // Only devices with status 1 count, so a hash held by a device in another status is reported as
  // free.
  Result<bool> ExistsHash12Bit(int64_t tenant_id, int64_t hash) override {
    NORLA_ASSIGN_OR_RETURN(
        int64_t n,
        db_->Get<int64_t>("SELECT COUNT(*) FROM sync_device WHERE tenant_id = :t AND hash_12bit = :h "
                          "AND status = 1",
                          {{"t", tenant_id}, {"h", hash}}));
    return n > 0;
  }

  // An unknown device comes back as the no-rows error, not as an empty record.
  Result<SyncDevice> GetByDeviceID(int64_t tenant_id, std::string_view device_id) override {
    return db_->Get<SyncDevice>("SELECT * FROM sync_device WHERE tenant_id = :t AND device_id = :d",
                                {{"t", tenant_id}, {"d", device_id}});
  }

  Result<std::vector<SyncDevice>> List(int64_t tenant_id) override {
    return db_->Select<SyncDevice>(
        "SELECT * FROM sync_device WHERE tenant_id = :t ORDER BY created_at DESC, id DESC",
        {{"t", tenant_id}});
  }

  // Leaves last_version and the sync times alone, so saving a device record read earlier cannot
  // set its progress back.
  Status Update(const SyncDevice& d) override {
    return WriteStatus(
        db_->Exec(db::Sql<"UPDATE sync_device SET device_name = :n, device_type = :ty, status = :s, "
                          "updated_at = {now} WHERE id = :id AND tenant_id = :t">(db_->dialect()),
                  {{"n", d.device_name},
                   {"ty", d.device_type},
                   {"s", static_cast<int64_t>(d.status)},
                   {"id", d.id},
                   {"t", d.tenant_id}}));
  }

  // Writes the version as given, even if it is lower than the stored one.
  Status UpdateLastSync(int64_t tenant_id, std::string_view device_id, int64_t version) override {
    return WriteStatus(
        db_->Exec(db::Sql<"UPDATE sync_device SET last_version = :v, last_sync_at = {now}, "
                          "updated_at = {now} WHERE tenant_id = :t AND device_id = :d">(db_->dialect()),
                  {{"v", version}, {"t", tenant_id}, {"d", device_id}}));
  }

  // The caller supplies the time, and log_version can only rise: a stored 50 stays 50 when given
  // 45 and becomes 60 when given 60. last_version has no such guard. CASE is used because the
  // two-value maximum is spelled differently in SQLite and MySQL.
  Status UpdateLastSyncAt(db::Executor& ex, int64_t tenant_id, std::string_view device_id, int64_t version,
                          std::string_view stamp, int64_t log_version) override {
    return WriteStatus(ex.Exec(
        "UPDATE sync_device SET last_version = :v, last_sync_at = :at, updated_at = :at, log_version = CASE "
        "WHEN log_version < :lv THEN :lv ELSE log_version END WHERE tenant_id = :t AND device_id = :d",
        {{"v", version}, {"at", stamp}, {"lv", log_version}, {"t", tenant_id}, {"d", device_id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class SyncConflictLogStore final : public SyncConflictLogRepo {
 public:
  explicit SyncConflictLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Create(const SyncConflictLog& c) override { return Create(*db_, c); }
  Status Create(db::Executor& ex, const SyncConflictLog& c) override {
    return WriteStatus(
        ex.Exec("INSERT INTO sync_conflict_log (id, tenant_id, table_name, record_id, local_data, "
                "remote_data, resolution, "
                "resolved_at) VALUES (:id, :tenant_id, :table_name, :record_id, :local_data, :remote_data, "
                ":resolution, "
                ":resolved_at)",
                db::Bind(c)));
  }

  Result<Paged<SyncConflictLog>> List(int64_t tenant_id, core::PageQuery& q) override {
    // Rows of one second share created_at: the id breaks the tie so pages never overlap.
    return ReadPage<SyncConflictLog>(*db_, "SELECT * ", "FROM sync_conflict_log WHERE tenant_id = :t",
                                     "created_at DESC, id DESC", db::Params{{"t", tenant_id}}, q);
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

// r.db must be set before this runs: each store copies the pointer, so replacing r.db later does
// not reach them.
void FillSyncStore(Repos& r) {
  r.sync_changelog = std::make_shared<SyncChangelogStore>(r.db);
  r.sync_device = std::make_shared<SyncDeviceStore>(r.db);
  r.sync_conflict = std::make_shared<SyncConflictLogStore>(r.db);
}

}  // namespace norla::repo::store
