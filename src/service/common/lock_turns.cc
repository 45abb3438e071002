#include "service/common/lock_turns.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/error.h"

namespace norla::service {

LockTurn::LockTurn(LockTurn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      tenant_id_(o.tenant_id_),
      lock_(std::move(o.lock_)),
      since_(o.since_) {}

LockTurn::~LockTurn() {
  if (owner_ == nullptr) return;
  lock_.reset();  // given back before the count, so that whoever is told it is free finds it so
  owner_->Release(tenant_id_, since_);
}

int LockTurns::ReturnAfter(const Tenant& t) const {
  // The hold under way ends when holds lately have ended; each caller waiting then holds as long.
  double ms = t.hold_ms * static_cast<double>(t.waiting);
  if (t.held_since) {
    const double held = std::chrono::duration<double, std::milli>(clock_.Steady() - *t.held_since).count();
    ms += std::max(0.0, t.hold_ms - held);
  }
  return static_cast<int>(std::clamp(std::ceil(ms / 1000.0), 1.0, static_cast<double>(kLatestReturn)));
}

core::Result<LockTurn> LockTurns::Take(db::Database& db, int64_t tenant_id, const std::string& name,
                                       int& retry_after) {
  {
    std::lock_guard lock(mu_);
    Tenant& t = tenants_[tenant_id];
    if (t.waiting >= waiting_per_tenant_) {
      retry_after = ReturnAfter(t);
      if (t.waiting == 0 && t.holding == 0) tenants_.erase(tenant_id);
      return core::Error::New(errcode::kTooManyRequests, kBusyMessage);
    }
    ++t.waiting;
  }
  auto held = db.LockName(name, kLongestWait);
  std::lock_guard lock(mu_);
  Tenant& t = tenants_[tenant_id];
  --t.waiting;
  if (!held.ok()) {
    // Held longer than waited, here or by another program (for how long, this one cannot know).
    retry_after = ReturnAfter(t);
    if (t.waiting == 0 && t.holding == 0) tenants_.erase(tenant_id);
    if (held.error().kind() != core::ErrorKind::kBusy) return held.error();
    return core::Error::New(errcode::kTooManyRequests, kBusyMessage);
  }
  LockTurn turn(this, tenant_id);
  turn.lock_.emplace(std::move(held).value());
  turn.since_ = clock_.Steady();
  ++t.holding;
  t.held_since = turn.since_;
  return turn;
}

void LockTurns::Release(int64_t tenant_id, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant_id);
  if (it == tenants_.end()) return;
  Tenant& t = it->second;
  const double ms = std::chrono::duration<double, std::milli>(clock_.Steady() - since).count();
  t.hold_ms = 0.7 * t.hold_ms + 0.3 * ms;
  if (t.held_since == since) t.held_since.reset();
  // What the tenant's holds take is kept while it has callers under way; after that it starts anew.
  if (--t.holding == 0 && t.waiting == 0) tenants_.erase(it);
}

}  // namespace norla::service
