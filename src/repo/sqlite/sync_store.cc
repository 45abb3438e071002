/*
 * Numbers each tenant's changes upwards from 1 in sync_changelog, and stores the devices with the
 * version each has reached as well as the conflicts. Create picks the number inside its insert,
 * while CreateMany reads the maximum and hands out a block; both count on the unique key and try
 * again on a conflict. Readers move along by version with ListByVersionRange, and UpdateLastSync
 * records how far a device has come. The synced flag is a separate track, read by ListUnsynced and
 * set by MarkSynced. FillSyncStore is the way in, since the store classes are local to this file.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "repo/repos.h"
#include "repo/sqlite/fill.h"
#include "repo/sqlite/store_helpers.h"
#include "repo/sync_repo.h"

namespace norla::repo::sqlite {

using core::Result;
using core::Status;
using model::SyncChangelog;
using model::SyncConflictLog;
using model::SyncDevice;

namespace {

// The version is taken and the row written by one statement, so two writers of a tenant can never
// both read the same maximum and insert it: the unique key (tenant_id, version) refuses the second,
// which then tries again with the new maximum.
constexpr char kAppendChange[] =
    "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, data_snapshot, "
    "device_id, synced) SELECT :id, :tenant_id, COALESCE(MAX(version), 0) + 1, :table_name, :record_id, "
    ":operation, :data_snapshot, :device_id, :synced FROM sync_changelog WHERE tenant_id = :tenant_id";
// Counts the first attempt too: after a fifth conflict in a row the error goes to the caller.
constexpr int kAppendTries = 5;

// Rows per statement of a batch append: 6 bound values a row, well inside every engine's limit.
constexpr size_t kAppendChunk = 32;

// "INSERT ... VALUES (...), (...)" for n rows of one tenant; row k takes version :v + k + 1.
const std::string& AppendManySql(size_t n) {
  // Built once, on first use, and kept until the process ends, so the returned reference stays
  // valid. Entry 0 is left empty: n has to be between 1 and kAppendChunk.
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
        // The tenant, base version, device and synced flag use one placeholder for all rows; the
        // other names carry the row index. Two rows give (:i0, :t, :v + 1, ...), (:i1, :t, :v + 2,
        // ...), so a base of 40 stores versions 41 and 42.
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
  // Static, because the binder's views must still point at living strings when the statement runs.
  static const std::vector<RowNames> kNames = [] {
    std::vector<RowNames> names(kAppendChunk);
    for (size_t i = 0; i < kAppendChunk; ++i) {
      const std::string n = std::to_string(i);
      // The letters must match the placeholders AppendManySql writes: the record of row 3 is :r3
      // there and r3 here.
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
    // Insert and read-back run in one transaction, also when the caller passes the plain database.
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      for (int attempt = 1;; ++attempt) {
        auto r = tx.Exec(kAppendChange, {{"id", row.id},
                                         {"tenant_id", row.tenant_id},
                                         {"table_name", row.table_name},
                                         {"record_id", row.record_id},
                                         {"operation", row.operation},
                                         {"data_snapshot", row.data_snapshot},
                                         {"device_id", row.device_id},
                                         {"synced", static_cast<int64_t>(row.synced)}});
        if (r.ok()) break;
        // Only a conflict is worth another attempt, as the statement then computes the maximum
        // afresh; any other error ends the loop at once.
        if (!r.error().IsConflict() || attempt >= kAppendTries) return r.error();
      }
      // The insert chose the version itself, so it is read back by the row's id. The caller's row
      // is changed only when this succeeds.
      NORLA_ASSIGN_OR_RETURN(
          int64_t version,
          tx.Get<int64_t>("SELECT version FROM sync_changelog WHERE id = :id", {{"id", row.id}}));
      row.version = version;
      return core::Ok();
    });
  }

  Status CreateMany(db::Executor& ex, std::vector<SyncChangelog>& rows) override {
    // One statement binds the tenant, device and synced flag once for all its rows, so a single
    // differing row rules it out. On an empty vector the lambda never runs, and front() is not
    // touched.
    const bool alike = std::all_of(rows.begin(), rows.end(), [&](const SyncChangelog& r) {
      return r.tenant_id == rows.front().tenant_id && r.device_id == rows.front().device_id &&
             r.synced == rows.front().synced;
    });
    // The qualified name calls the base class's own version and not this override again. Empty,
    // single-row and mixed input goes that way.
    if (rows.size() <= 1 || !alike) return SyncChangelogRepo::CreateMany(ex, rows);
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      // A locking read on MySQL, so the highest version is the committed one, not the snapshot's.
      static const db::PerDialect kTop([](const db::Dialect& d) {
        return "SELECT COALESCE(MAX(version), 0) FROM sync_changelog WHERE tenant_id = :t" +
               std::string(d.ForUpdate());
      });
      const int64_t tenant_id = rows.front().tenant_id;
      // Seventy rows go out as 32, 32 and 6. With a highest version of 100 and no other writer
      // they get 101 to 132, 133 to 164 and 165 to 170, in the order of the vector.
      for (size_t from = 0; from < rows.size(); from += kAppendChunk) {
        const size_t n = std::min(kAppendChunk, rows.size() - from);
        for (int attempt = 1;; ++attempt) {
          // Read again for each chunk and each attempt: the chunk before has raised the maximum,
          // and after a conflict the old value would collide again.
          NORLA_ASSIGN_OR_RETURN(int64_t top, tx.Get<int64_t>(kTop(tx.dialect()), {{"t", tenant_id}}));
          // In the placeholders' order of first appearance, which the binder tries first.
          db::Params p;
          for (size_t k = 0; k < n; ++k) {
            const SyncChangelog& r = rows[from + k];
            const RowNames& name = AppendNames(k);
            p.Add(name.id, r.id);
            // The shared values are added with row 0 alone, at the places where its placeholders
            // stand: i0, t, v, n0, r0, o0, s0, d, y, then i1, n1 and so on.
            if (k == 0) p.Add("t", tenant_id).Add("v", top);
            p.Add(name.table, r.table_name)
                .Add(name.record, r.record_id)
                .Add(name.op, r.operation)
                .Add(name.snapshot, r.data_snapshot);
            if (k == 0) p.Add("d", r.device_id).Add("y", int64_t{r.synced});
          }
          auto done = tx.Exec(AppendManySql(n), p);
          if (done.ok()) {
            // Mirrors the :v + k + 1 of the statement, which saves reading the rows back. If a
            // later chunk fails, earlier rows already carry versions, so they count only when the
            // whole call succeeds.
            for (size_t k = 0; k < n; ++k) rows[from + k].version = top + static_cast<int64_t>(k) + 1;
            break;
          }
          if (!done.error().IsConflict() || attempt >= kAppendTries) return done.error();
        }
      }
      return core::Ok();
    });
  }

  Result<int64_t> GetLatestVersion(int64_t tenant_id) override { return GetLatestVersion(*db_, tenant_id); }
  Result<int64_t> GetLatestVersion(db::Executor& ex, int64_t tenant_id) override {
    // MAX over no rows is NULL, which becomes 0, a start below the first version. This read takes
    // no lock, so another writer may add a higher version right after it.
    return ex.Get<int64_t>("SELECT COALESCE(MAX(version), 0) FROM sync_changelog WHERE tenant_id = :t",
                           {{"t", tenant_id}});
  }

  Result<std::vector<SyncChangelog>> ListByVersionRange(int64_t tenant_id, int64_t after_version,
                                                        std::string_view exclude_device, int limit) override {
    // The lower bound is exclusive, so a reader passes the last version it has handled. With
    // changes 11, 12 and 14, of which 11 came from the excluded device, a call after 10 returns 12
    // and 14.
    return db_->Select<SyncChangelog>(
        "SELECT * FROM sync_changelog WHERE tenant_id = :t AND version > :v AND device_id != :d "
        "ORDER BY version LIMIT :limit",
        {{"t", tenant_id},
         {"v", after_version},
         {"d", exclude_device},
         {"limit", static_cast<int64_t>(limit)}});
  }

  Result<std::vector<SyncChangelog>> ListUnsynced(int64_t tenant_id, int limit) override {
    // Oldest changes first. The read marks nothing, so the same rows come back until MarkSynced
    // has covered them.
    return db_->Select<SyncChangelog>(
        "SELECT * FROM sync_changelog WHERE tenant_id = :t AND synced = 0 ORDER BY version LIMIT :limit",
        {{"t", tenant_id}, {"limit", static_cast<int64_t>(limit)}});
  }

  Status MarkSynced(const std::vector<int64_t>& ids) override {
    // Standard SQL has no empty IN list, so an empty request succeeds without a statement.
    if (ids.empty()) return core::Ok();
    return WriteStatus(
        db_->Exec("UPDATE sync_changelog SET synced = 1 WHERE id IN (:ids)", {{"ids", db::In(ids)}}));
  }

  Result<std::optional<SyncChangelog>> LatestByOtherDevice(db::Executor& ex, int64_t tenant_id,
                                                           std::string_view table, int64_t record_id,
                                                           std::string_view device) override {
    auto row = ex.Get<SyncChangelog>(
        "SELECT * FROM sync_changelog WHERE tenant_id = :t AND table_name = :tb AND record_id = :r "
        "AND device_id != :d ORDER BY version DESC LIMIT 1",
        {{"t", tenant_id}, {"tb", table}, {"r", record_id}, {"d", device}});
    if (row.ok()) return std::optional<SyncChangelog>(std::move(row).value());
    // No change by another device is an ordinary answer here and becomes an empty optional; other
    // errors are passed on.
    if (row.error().IsNoRows()) return std::optional<SyncChangelog>();
    return row.error();
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class SyncDeviceStore final : public SyncDeviceRepo {
 public:
  explicit SyncDeviceStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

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

  // Only devices with status 1 count, so the hash of a device in any other status is free to be
  // used again.
  Result<bool> ExistsHash12Bit(int64_t tenant_id, int64_t hash) override {
    NORLA_ASSIGN_OR_RETURN(
        int64_t n,
        db_->Get<int64_t>("SELECT COUNT(*) FROM sync_device WHERE tenant_id = :t AND hash_12bit = :h "
                          "AND status = 1",
                          {{"t", tenant_id}, {"h", hash}}));
    return n > 0;
  }

  Result<SyncDevice> GetByDeviceID(int64_t tenant_id, std::string_view device_id) override {
    return db_->Get<SyncDevice>("SELECT * FROM sync_device WHERE tenant_id = :t AND device_id = :d",
                                {{"t", tenant_id}, {"d", device_id}});
  }

  Result<std::vector<SyncDevice>> List(int64_t tenant_id) override {
    return db_->Select<SyncDevice>(
        "SELECT * FROM sync_device WHERE tenant_id = :t ORDER BY created_at DESC, id DESC",
        {{"t", tenant_id}});
  }

  // Changes name, type and status only. A differing device_id, hash_12bit or last_version in the
  // record is ignored, so a stale copy cannot set back the sync position.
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

  // Stores the version as given, without comparing it to the stored one; the order of calls
  // decides what remains.
  Status UpdateLastSync(int64_t tenant_id, std::string_view device_id, int64_t version) override {
    return WriteStatus(
        db_->Exec(db::Sql<"UPDATE sync_device SET last_version = :v, last_sync_at = {now}, "
                          "updated_at = {now} WHERE tenant_id = :t AND device_id = :d">(db_->dialect()),
                  {{"v", version}, {"t", tenant_id}, {"d", device_id}}));
  }

  // As UpdateLastSync, but within the caller's executor and with the caller's time, which goes
  // into both columns so that they agree exactly.
  Status UpdateLastSyncAt(db::Executor& ex, int64_t tenant_id, std::string_view device_id, int64_t version,
                          std::string_view stamp) override {
    return WriteStatus(
        ex.Exec("UPDATE sync_device SET last_version = :v, last_sync_at = :at, updated_at = :at "
                "WHERE tenant_id = :t AND device_id = :d",
                {{"v", version}, {"at", stamp}, {"t", tenant_id}, {"d", device_id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class SyncConflictLogStore final : public SyncConflictLogRepo {
 public:
  explicit SyncConflictLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // Hands the database over as the executor, so both overloads share one statement.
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

// Needs r.db to be set already: each store copies the pointer, and a handle put into r afterwards
// would not reach them.
void FillSyncStore(Repos& r) {
  r.sync_changelog = std::make_shared<SyncChangelogStore>(r.db);
  r.sync_device = std::make_shared<SyncDeviceStore>(r.db);
  r.sync_conflict = std::make_shared<SyncConflictLogStore>(r.db);
}

}  // namespace norla::repo::sqlite
