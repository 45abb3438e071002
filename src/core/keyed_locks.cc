/*
 * Each call sweeps out dead entries, then shares or makes the key's lock.
 */
#include "core/keyed_locks.h"

#include <iterator>

namespace norla::core {

std::shared_ptr<TimedLock> KeyedLocks::Get(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  // The map holds it weakly, so only callers keep it alive.
  auto& slot = locks_[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<TimedLock>();
    slot = m;
  }
  return m;
}

}  // namespace norla::core
