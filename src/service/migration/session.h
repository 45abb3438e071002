#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/json.h"
#include "service/migration/import.h"

namespace norla::service::migration {

inline constexpr size_t kPhaseCount = std::size(kPhaseOrder);

// One phased import, held in memory only. `mu` is held by a request for as long as it runs a phase or
// reads the status, so two requests never work on one session at once.
struct Session {
  std::string id;
  int64_t tenant_id = 0;
  std::chrono::steady_clock::time_point created_at;
  std::array<bool, kPhaseCount> completed{};
  std::string error;  // the latest failed phase's message, never cleared
  IdMaps maps;
  std::mutex mu;

  int CompletedCount() const;
  // {id, total_phases, completed_count, phases, error (when set), done}
  core::Json Status() const;
};

// The live sessions. Each expires one hour after its creation; a sweeper removes expired ones every
// ten minutes and is stopped and joined with the manager.
class SessionManager {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kLifetime{1};

  SessionManager();
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  std::shared_ptr<Session> Create(int64_t tenant_id);
  // The session, or null when unknown or already swept away (a session lives until the first sweep
  // after its hour is up).
  std::shared_ptr<Session> Get(const std::string& id) const;
  // Drops every session created before now - kLifetime.
  void Cleanup(Clock::time_point now);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// 32 lower-case hexadecimal characters from the cryptographic random source.
std::string RandomSessionID();

}  // namespace norla::service::migration
