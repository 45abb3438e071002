#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "service/migration/import.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db

namespace norla::repo {
struct Repos;
}

namespace norla::service::migration {

inline constexpr size_t kPhaseCount = std::size(kPhaseOrder);

// One phased import as the database holds it (the table mig_import_session). Its identifier tables
// live beside it (mig_import_session_map) and are read and written only by the phases.
struct Session {
  std::string id;
  int64_t tenant_id = 0;
  std::array<bool, kPhaseCount> completed{};
  std::string error;  // the latest failed phase's message, never cleared

  int CompletedCount() const;
  // {id, total_phases, completed_count, phases, error (when set), done}
  core::Json Status() const;
};

// The sessions of phased imports, kept in the database so that every server sharing it finds a session
// whichever of them a request reaches, and a restart keeps it. Each expires one hour after its creation
// (on the clock of the server that created it) and is answered as unknown from then on; a sweeper
// deletes expired ones every ten minutes and is stopped and joined with the manager.
class SessionManager {
 public:
  static constexpr std::chrono::hours kLifetime{1};

  explicit SessionManager(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock(),
                          bool sweep = true);
  // Over the set's database.
  explicit SessionManager(const repo::Repos& repos);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  core::Result<Session> Create(int64_t tenant_id) const;
  // The tenant's session, or nullopt when unknown, another tenant's or expired.
  core::Result<std::optional<Session>> Get(int64_t tenant_id, const std::string& id) const;
  // Records the message of a failed phase.
  core::Status SetError(int64_t tenant_id, const std::string& id, std::string_view message) const;
  // Deletes every expired session with its identifier tables, each in one transaction with them;
  // answers how many went. A session a phase is working on is left to a later sweep.
  core::Result<int64_t> Cleanup() const;

  // Milliseconds since 1970 on this manager's clock.
  int64_t NowMillis() const;

 private:
  std::shared_ptr<db::Database> db_;
  const core::Clock& clock_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// Inside a phase's transaction: the tenant's session `id` unless it expired before `now_ms`, locked
// until the transaction ends so that no other request, on any server, runs a phase of it meanwhile.
core::Result<std::optional<Session>> LockSession(db::Executor& tx, int64_t tenant_id, const std::string& id,
                                                 int64_t now_ms);
// The session's identifier tables.
core::Result<IdMaps> LoadSessionMaps(db::Executor& tx, int64_t tenant_id, const std::string& id);
// Stores the entries of `after` that `before` lacks or holds with another value.
core::Status SaveSessionMaps(db::Executor& tx, int64_t tenant_id, const std::string& id, const IdMaps& before,
                             const IdMaps& after);
// Marks phase `index` of the session completed.
core::Status MarkPhaseCompleted(db::Executor& tx, int64_t tenant_id, const std::string& id, size_t index);

// 32 lower-case hexadecimal characters from the cryptographic random source.
std::string RandomSessionID();

}  // namespace norla::service::migration
