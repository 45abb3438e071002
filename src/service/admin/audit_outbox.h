#pragma once

// Audit rows that the database refused after their write had committed (an outage, a failover), kept
// on this program's own disk until the database takes them. Each row is a file named after its
// identifier, drawn before the write, so a row written again is recognised and never doubled.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "model/identity.h"

namespace norla::repo {
class AuditLogRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::admin {

class AuditOutbox {
 public:
  // The pause after a refused replay: from the first, doubled each time up to the most.
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kMostPause{60000};

  AuditOutbox(std::filesystem::path dir, std::shared_ptr<repo::AuditLogRepo> repo);
  AuditOutbox(std::filesystem::path dir, const repo::Repos& repos);
  ~AuditOutbox();
  AuditOutbox(const AuditOutbox&) = delete;
  AuditOutbox& operator=(const AuditOutbox&) = delete;

  // Keeps the row (written whole or not at all, and synced) and has it written to the database later.
  core::Status Keep(const model::AuditLog& row);
  // Writes the kept rows, oldest identifier first, up to the first the database refuses; a written
  // row's file is removed. The background task calls it; tests may too.
  core::Status Replay();
  // Rows kept and not yet written.
  size_t Pending() const;
  // Takes back what an earlier run was writing when it ended: a whole row left under its temporary name
  // becomes a kept row like the others, a partial one is set aside ("<name>.tmp.bad"). Only for rows no
  // keeping of this run can be writing: Start calls it before its task runs, and so before this run
  // serves a request. Returns how many rows it took back.
  size_t RecoverInterrupted();

  // The background task: takes back what an earlier run was writing (RecoverInterrupted) and replays
  // what it left at once, then whenever a row is kept, again and again with a growing pause while the
  // database refuses them. Stop joins it.
  void Start();
  void Stop();

 private:
  void Run();

  const std::filesystem::path dir_;
  const std::shared_ptr<repo::AuditLogRepo> repo_;
  std::mutex replay_mu_;  // one replay at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool kept_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace norla::service::admin
