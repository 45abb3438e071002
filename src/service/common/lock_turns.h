#pragma once

// Work that must have one writer (a tenant's sync upload, finishing a count sheet) takes a named lock,
// and a large piece of it holds that lock for seconds. Waiting for it holds a serving thread, and on
// MySQL a pooled connection, so only a small share of each tenant's callers waits in this program: the
// others are refused at once (10006) and told when the lock should be free, as is one whose wait runs
// out. Whatever one tenant's callers send, the threads and the pool stay with the other tenants.
// What a program keeps here is its own: it decides only how its own callers wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "db/db.h"

namespace norla::service {

class LockTurns;

// A named lock taken through LockTurns, held until destroyed.
class LockTurn {
 public:
  LockTurn(LockTurn&& o) noexcept;
  LockTurn& operator=(LockTurn&&) = delete;
  ~LockTurn();

 private:
  friend class LockTurns;
  LockTurn(LockTurns* owner, int64_t tenant_id) : owner_(owner), tenant_id_(tenant_id) {}
  LockTurns* owner_;
  int64_t tenant_id_;
  std::optional<db::NamedLock> lock_;
  std::chrono::steady_clock::time_point since_;
};

class LockTurns {
 public:
  // The longest a caller waits for the lock.
  static constexpr std::chrono::seconds kLongestWait{10};
  // The latest a refused caller is told to come back, in seconds.
  static constexpr int kLatestReturn = 30;
  // The message of the refusal (10006).
  static constexpr const char* kBusyMessage = "数据正在处理中，请稍后重试";

  // With at most `waiting_per_tenant` (at least 1) of a tenant's callers waiting in this program at once.
  explicit LockTurns(size_t waiting_per_tenant, const core::Clock& clock = core::SystemClock())
      : waiting_per_tenant_(waiting_per_tenant < 1 ? 1 : waiting_per_tenant), clock_(clock) {}
  LockTurns(const LockTurns&) = delete;
  LockTurns& operator=(const LockTurns&) = delete;

  // Takes `name` (one of `tenant_id`'s) on `db`, or answers 10006 with the seconds to come back in
  // `retry_after`: at once when the tenant's share already waits, or when the wait runs out. Other
  // failures of the database as they are.
  core::Result<LockTurn> Take(db::Database& db, int64_t tenant_id, const std::string& name, int& retry_after);

 private:
  friend class LockTurn;
  struct Tenant {
    size_t waiting = 0;
    size_t holding = 0;
    std::optional<std::chrono::steady_clock::time_point> held_since;  // of the latest hold begun
    double hold_ms = 1000;                                            // what a hold takes, lately
  };
  // The seconds until the lock should be free for one more; mu_ held.
  int ReturnAfter(const Tenant& t) const;
  void Release(int64_t tenant_id, std::chrono::steady_clock::time_point since);

  const size_t waiting_per_tenant_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::map<int64_t, Tenant> tenants_;  // mu_
};

}  // namespace norla::service
