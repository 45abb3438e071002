#include "service/migration/session.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/logger.h"

namespace norla::service::migration {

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

SessionManager::SessionManager() {
  sweeper_ = std::thread([this] {
    std::unique_lock lock(stop_mu_);
    while (!stopping_) {
      if (stop_cv_.wait_for(lock, std::chrono::minutes(10), [this] { return stopping_; })) break;
      try {
        lock.unlock();
        Cleanup(Clock::now());
        lock.lock();
      } catch (const std::exception& e) {
        if (!lock.owns_lock()) lock.lock();
        log::Warn("migrate: session clean-up failed", {{"panic", e.what()}});
      }
    }
  });
}

SessionManager::~SessionManager() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::shared_ptr<Session> SessionManager::Create(int64_t tenant_id) {
  auto s = std::make_shared<Session>();
  s->tenant_id = tenant_id;
  s->created_at = Clock::now();
  std::unique_lock lock(mu_);
  do {
    s->id = RandomSessionID();
  } while (sessions_.count(s->id) != 0);
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<Session> SessionManager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::Cleanup(Clock::time_point now) {
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->created_at < now - kLifetime) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SessionManager::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace norla::service::migration
