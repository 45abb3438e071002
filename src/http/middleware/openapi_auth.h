#pragma once

// The chain of the open API (/open/v1): a request proves itself with an API key, a time stamp within
// five minutes and an HMAC-SHA256 signature made with the key's secret; then the key's allowance per
// minute applies.
//
// Signature, as a client makes it: X-Signature = lower-case hex HMAC-SHA256 under the secret of
//   METHOD + PATH (no query) + X-Timestamp (as sent) + raw body

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "http/context.h"
#include "http/router.h"

namespace norla::service::openapi {
class APIKeyService;
}

namespace norla::http {

// 64 lower-case hexadecimal characters.
std::string computeHMACSHA256(std::string_view key, std::string_view message);  // NOLINT

// Writes last_used_at of the keys that passed the check, off the request's path: one worker drains a
// set of key ids, so a burst of requests costs one write per key. Stop() writes what is pending and joins.
class LastUsedWriter {
 public:
  explicit LastUsedWriter(std::shared_ptr<service::openapi::APIKeyService> keys);
  ~LastUsedWriter();
  LastUsedWriter(const LastUsedWriter&) = delete;
  LastUsedWriter& operator=(const LastUsedWriter&) = delete;
  void Touch(int64_t key_id);
  void Stop();

 private:
  void Loop();
  std::shared_ptr<service::openapi::APIKeyService> keys_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

// A fixed window per key text: at most the key's rate_limit requests in each window of 60 seconds,
// counted from the first request (or last refill). Idle buckets are dropped after 10 minutes by a
// sweeper running every 5 minutes.
class APIKeyLimiter {
 public:
  explicit APIKeyLimiter(const core::Clock& clock = core::SystemClock(), bool start_sweeper = true);
  ~APIKeyLimiter();
  APIKeyLimiter(const APIKeyLimiter&) = delete;
  APIKeyLimiter& operator=(const APIKeyLimiter&) = delete;

  bool Allow(const std::string& key, int64_t rate_limit);
  void Sweep();
  void Stop();

 private:
  struct Bucket {
    int64_t tokens = 0;
    int64_t limit = 0;
    core::TimePoint last_reset;
    core::TimePoint last_seen;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  const core::Clock& clock_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// Context values it sets: tenant ID, "api_key_id" (int64_t) and "api_key_permissions" (std::string).
HandlerFunc OpenAPIAuth(std::shared_ptr<service::openapi::APIKeyService> keys,
                        std::shared_ptr<LastUsedWriter> last_used, const core::Clock& clock = core::SystemClock());
HandlerFunc OpenAPIRateLimit(std::shared_ptr<service::openapi::APIKeyService> keys,
                             std::shared_ptr<APIKeyLimiter> limiter);
// Refuses (10003, HTTP 403) a key whose permissions do not name the area, then runs `next`.
HandlerFunc RequireScope(std::string scope, HandlerFunc next);

}  // namespace norla::http
