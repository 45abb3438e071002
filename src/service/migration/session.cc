/*
 * Stores the state of phased imports in two database tables and removes it once it has expired.
 * Create inserts a session, and Get and LockSession read it back through one shared query. A phase
 * then loads the session's identifier maps, saves what it changed and sets its completion bit on
 * one executor, so that a transaction there covers all three steps. Progress is a single integer,
 * phases_done, whose bit i belongs to entry i of kPhaseOrder. A background thread owned by
 * SessionManager calls Cleanup until the destructor stops it.
 */
#include "service/migration/session.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "core/logger.h"
#include "core/text.h"
#include "db/columns.h"
#include "db/db.h"
#include "repo/repos.h"

namespace norla::service::migration {

namespace {

// How many expired sessions one clean-up transaction takes at most.
constexpr int64_t kSweepBatch = 100;

// Reads by position, so the order id, tenant_id, phases_done, error has to stay that of kSelect.
// With phases_done = 5 (binary 101), completed[0] and completed[2] are set and the others are
// false.
Session FromRow(const db::Row& row) {
  Session s;
  s.id = row.String(0);
  s.tenant_id = row.Int64(1);
  const int64_t done = row.Int64(2);
  for (size_t i = 0; i < kPhaseCount; ++i) s.completed[i] = (done >> i) & 1;
  s.error = row.String(3);
  return s;
}

core::Result<std::optional<Session>> ReadSession(db::Executor& ex, std::string_view sql, int64_t tenant_id,
                                                 const std::string& id, int64_t now_ms) {
  auto rows = ex.Query(sql, {{"id", id}, {"t", tenant_id}, {"now", now_ms}});
  if (!rows.ok()) return rows.error();
  std::optional<Session> out;
  if (rows->Next()) out = FromRow(rows->row());
  // Next() returning false can also mean that reading failed, so the status is checked before an
  // empty result is reported as "no such session".
  if (!rows->status().ok()) return rows->status().error();
  return out;
}

// The test expires_at>:now is the exact complement of expires_at<=:now in Cleanup: in the
// millisecond of its expiry a session is already unreadable and may be deleted. The text ends with
// its WHERE clause so that LockSession can append a locking clause.
constexpr char kSelect[] =
    "SELECT id, tenant_id, phases_done, error FROM mig_import_session "
    "WHERE id=:id AND tenant_id=:t AND expires_at>:now";

}  // namespace

int Session::CompletedCount() const {
  int n = 0;
  for (bool done : completed) n += done ? 1 : 0;
  return n;
}

core::Json Session::Status() const {
  core::Json phases = core::Json::object();
  for (size_t i = 0; i < kPhaseCount; ++i) phases[std::string(kPhaseOrder[i])] = completed[i];
  core::Json out = core::Json::object();
  out["id"] = id;
  out["total_phases"] = kPhaseCount;
  out["completed_count"] = CompletedCount();
  out["phases"] = std::move(phases);
  if (!error.empty()) out["error"] = error;
  out["done"] = CompletedCount() == static_cast<int>(kPhaseCount);
  return out;
}

// Each byte gives two characters, the high half first: 0xA7 becomes "a7". A failing random source
// throws, so Create then lets an exception out instead of returning an error.
std::string RandomSessionID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("random source failed");
  static const char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 0x0f]);
  }
  return id;
}

// The first sweep comes ten minutes after construction, not at once. The clock is held by
// reference and must outlive the manager.
SessionManager::SessionManager(std::shared_ptr<db::Database> db, const core::Clock& clock, bool sweep)
    : db_(std::move(db)), clock_(clock) {
  if (!sweep) return;
  sweeper_ = std::thread([this] {
    std::unique_lock lock(stop_mu_);
    while (!stopping_) {
      if (stop_cv_.wait_for(lock, std::chrono::minutes(10), [this] { return stopping_; })) break;
      // Cleanup runs without the mutex, so the destructor can set stopping_ during a sweep; its
      // join then waits for that sweep to finish.
      lock.unlock();
      // An exception leaving a thread's function ends the process, so it is logged here and the
      // loop goes on to the next interval.
      try {
        auto swept = Cleanup();
        if (!swept.ok()) log::Warn("migrate: session clean-up failed", {log::Err(swept.error())});
      } catch (const std::exception& e) {
        log::Warn("migrate: session clean-up failed", {{"panic", e.what()}});
      }
      lock.lock();
    }
  });
}

SessionManager::SessionManager(const repo::Repos& repos) : SessionManager(repos.db) {}

SessionManager::~SessionManager() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

int64_t SessionManager::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

core::Result<Session> SessionManager::Create(int64_t tenant_id) const {
  const int64_t now = NowMillis();
  const int64_t expires = now + std::chrono::duration_cast<std::chrono::milliseconds>(kLifetime).count();
  // 128 random bits: a clash is as good as impossible, but one is answered by drawing again.
  for (int attempt = 0;; ++attempt) {
    Session s;
    s.id = RandomSessionID();
    s.tenant_id = tenant_id;
    auto ins = db_->Exec(
        "INSERT INTO mig_import_session (id, tenant_id, phases_done, created_at, expires_at) "
        "VALUES (:id, :t, 0, :now, :exp)",
        {{"id", s.id}, {"t", tenant_id}, {"now", now}, {"exp", expires}});
    if (ins.ok()) return s;
    // Attempts 0, 1 and 2 make three inserts at most; an error other than a conflict is returned
    // at once.
    if (!ins.error().IsConflict() || attempt == 2) return ins.error();
  }
}

core::Result<std::optional<Session>> SessionManager::Get(int64_t tenant_id, const std::string& id) const {
  return ReadSession(*db_, kSelect, tenant_id, id, NowMillis());
}

// An id that matches no row still gives Ok, because the number of updated rows is not looked at.
core::Status SessionManager::SetError(int64_t tenant_id, const std::string& id, std::string_view message) const {
  const size_t max = db::TextColumnLimit("mig_import_session", "error")->max;
  auto up = db_->Exec("UPDATE mig_import_session SET error=:e WHERE id=:id AND tenant_id=:t",
                      {{"e", core::TruncateUTF8(message, max)}, {"id", id}, {"t", tenant_id}});
  if (!up.ok()) return up.error();
  return core::Ok();
}

// The time is taken once, so sessions that expire during the loop wait for the next sweep. With
// 250 expired and unlocked sessions the batches are 100, 100 and 50, and the answer is 250. If a
// batch fails, the earlier ones stay deleted but their count is not reported.
core::Result<int64_t> SessionManager::Cleanup() const {
  const int64_t now = NowMillis();
  int64_t total = 0;
  for (;;) {
    int64_t batch = 0;
    // The sessions, locked before their tables go, so a phase that begins meanwhile finds neither;
    // one that holds its session already is passed over and its session left to the next sweep.
    core::Status st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
      auto ids = tx.Select<std::string>(
          "SELECT id FROM mig_import_session WHERE expires_at<=:now ORDER BY expires_at LIMIT :n" +
              std::string(tx.dialect().ForUpdateSkipLocked()),
          {{"now", now}, {"n", kSweepBatch}});
      if (!ids.ok()) return ids.error();
      batch = static_cast<int64_t>(ids->size());
      if (ids->empty()) return core::Ok();
      auto maps = tx.Exec("DELETE FROM mig_import_session_map WHERE session_id IN (:ids)", {{"ids", db::In(*ids)}});
      if (!maps.ok()) return maps.error();
      auto sessions = tx.Exec("DELETE FROM mig_import_session WHERE id IN (:ids)", {{"ids", db::In(*ids)}});
      if (!sessions.ok()) return sessions.error();
      return core::Ok();
    });
    if (!st.ok()) return st.error();
    total += batch;
    if (batch < kSweepBatch) return total;
  }
}

core::Result<std::optional<Session>> LockSession(db::Executor& tx, int64_t tenant_id, const std::string& id,
                                                 int64_t now_ms) {
  static const db::PerDialect kSql([](const db::Dialect& d) { return kSelect + std::string(d.ForUpdate()); });
  return ReadSession(tx, kSql(tx.dialect()), tenant_id, id, now_ms);
}

core::Result<IdMaps> LoadSessionMaps(db::Executor& tx, int64_t tenant_id, const std::string& id) {
  auto rows = tx.Query("SELECT map_id, old_id, new_id FROM mig_import_session_map WHERE session_id=:id AND tenant_id=:t",
                       {{"id", id}, {"t", tenant_id}});
  if (!rows.ok()) return rows.error();
  IdMaps maps;
  while (rows->Next()) {
    const db::Row& r = rows->row();
    const int64_t map = r.Int64(0);
    // A number outside the enumeration is skipped before the cast, so it cannot select a map that
    // does not exist.
    if (map <= kNoMap || map >= kMapCount) continue;
    maps[static_cast<MapId>(map)][r.Int64(1)] = r.Int64(2);
  }
  if (!rows->status().ok()) return rows->status().error();
  return maps;
}

// With before holding 5→50 and after holding 5→50 and 6→60, only the row for 6 is written. An
// entry missing from after is not deleted from the database.
core::Status SaveSessionMaps(db::Executor& tx, int64_t tenant_id, const std::string& id, const IdMaps& before,
                             const IdMaps& after) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return "INSERT INTO mig_import_session_map (session_id, map_id, old_id, new_id, tenant_id) "
           "VALUES (:id, :map, :old, :new, :t)" +
           d.Upsert({"session_id", "map_id", "old_id"}, {"new_id"});
  });
  auto stmt = tx.Prepare(kSql(tx.dialect()));
  if (!stmt.ok()) return stmt.error();
  for (size_t m = kNoMap + 1; m < kMapCount; ++m) {
    const auto& was = before.maps[m];
    for (const auto& [old_id, new_id] : after.maps[m]) {
      if (auto it = was.find(old_id); it != was.end() && it->second == new_id) continue;
      auto ins = stmt->Exec({{"id", id},
                             {"map", static_cast<int64_t>(m)},
                             {"old", old_id},
                             {"new", new_id},
                             {"t", tenant_id}});
      if (!ins.ok()) return ins.error();
    }
  }
  return core::Ok();
}

// The OR makes repeating a phase harmless: index 2 gives bit value 4, which turns 3 into 7 and
// leaves 7 as it is. The index must be below kPhaseCount, or FromRow will not see the bit.
core::Status MarkPhaseCompleted(db::Executor& tx, int64_t tenant_id, const std::string& id, size_t index) {
  auto up = tx.Exec("UPDATE mig_import_session SET phases_done=(phases_done | :bit) WHERE id=:id AND tenant_id=:t",
                    {{"bit", int64_t{1} << index}, {"id", id}, {"t", tenant_id}});
  if (!up.ok()) return up.error();
  return core::Ok();
}

}  // namespace norla::service::migration
