#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norla::core {

// A mutex per key (a tenant's sheet, a cashier), dropped once nobody holds it; timed, for waits with a
// limit (try_lock_for). Hold the answer for as long as the key must stay locked:
// `auto m = locks.Get(key); std::lock_guard g(*m);`.
class KeyedLocks {
 public:
  std::shared_ptr<std::timed_mutex> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<std::timed_mutex>> locks_;  // guarded by mu_
};

}  // namespace norla::core
