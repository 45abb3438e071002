/*
 * Authenticates open API requests by key, time stamp and signature, limits them per key and checks
 * their scope. OpenAPIAuth leaves the key's permissions in the context, where RequireScope reads
 * them, so it must run first. Two helpers own a background thread each: LastUsedWriter stores the
 * use of keys handed over by Touch, and APIKeyLimiter clears idle buckets. Both threads end
 * through Stop, which the destructors also call.
 */
#include "http/middleware/openapi_auth.h"

#include <openssl/hmac.h>

#include <exception>

#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "model/openapi.h"
#include "service/openapi/service.h"

namespace norla::http {

std::string computeHMACSHA256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// ---- last use ------------------------------------------------------------------------------------

LastUsedWriter::LastUsedWriter(std::shared_ptr<service::openapi::APIKeyService> keys) : keys_(std::move(keys)) {
  worker_ = std::thread([this] { Loop(); });
}

LastUsedWriter::~LastUsedWriter() { Stop(); }

void LastUsedWriter::Touch(int64_t key_id) {
  {
    std::lock_guard lock(mu_);
    // After Stop no worker is left to drain the set, so later ids are dropped.
    if (stopping_) return;
    pending_.insert(key_id);
  }
  cv_.notify_one();
}

void LastUsedWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LastUsedWriter::Loop() {
  for (;;) {
    std::set<int64_t> batch;
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Taking the whole set and the stop flag under one lock means that ids added before Stop are
      // in this batch or an earlier one, and are written before the thread returns. The writes run
      // without the lock, so Touch does not wait for them.
      batch.swap(pending_);
      stop = stopping_;
    }
    for (int64_t id : batch) {
      // An exception leaving the thread function would end the process, so a std::exception is
      // logged and the rest of the batch goes on.
      try {
        auto st = keys_->UpdateLastUsed(id);
        if (!st.ok()) log::Warn("openapi: update last_used_at failed", {log::Err(st.error()), {"api_key_id", id}});
      } catch (const std::exception& e) {
        log::Warn("openapi: update last_used_at failed", {log::Err(e.what()), {"api_key_id", id}});
      }
    }
    if (stop) return;
  }
}

// ---- per-key limiter -----------------------------------------------------------------------------

APIKeyLimiter::APIKeyLimiter(const core::Clock& clock, bool start_sweeper) : clock_(clock) {
  if (!start_sweeper) return;
  sweeper_ = std::thread([this] {
    for (;;) {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, std::chrono::minutes(5), [this] { return stopping_; })) return;
      lock.unlock();
      Sweep();
    }
  });
}

APIKeyLimiter::~APIKeyLimiter() { Stop(); }

void APIKeyLimiter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void APIKeyLimiter::Sweep() {
  const core::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // Dropping an entry idle this long loses nothing, since its 60 second window is over and the
    // next request would refill it anyway.
    if (now - it->second.last_seen > std::chrono::minutes(10))
      it = buckets_.erase(it);
    else
      ++it;
  }
}

bool APIKeyLimiter::Allow(const std::string& key, int64_t rate_limit) {
  const core::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  auto [it, inserted] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  if (inserted) {
    b.tokens = rate_limit;
    b.limit = rate_limit;
    b.last_reset = now;
  } else if (b.limit != rate_limit) {
    // A new limit counts from the next refill; the tokens left in the running window stay as they
    // are.
    b.limit = rate_limit;
  }
  b.last_seen = now;
  if (now - b.last_reset > std::chrono::seconds(60)) {
    b.tokens = b.limit;
    b.last_reset = now;
  }
  // With a limit of 2, two requests take the tokens from 2 to 0 and the third is refused until
  // more than 60 seconds have passed since last_reset. Refused requests still renew last_seen.
  if (b.tokens <= 0) return false;
  --b.tokens;
  return true;
}

// ---- stages --------------------------------------------------------------------------------------

HandlerFunc OpenAPIAuth(std::shared_ptr<service::openapi::APIKeyService> keys,
                        std::shared_ptr<LastUsedWriter> last_used, const core::Clock& clock) {
  // The clock is captured by reference and must outlive the handler.
  return [keys = std::move(keys), last_used = std::move(last_used), &clock](Context& c) {
    const std::string api_key = c.Header("X-Api-Key");
    const std::string timestamp = c.Header("X-Timestamp");
    const std::string signature = c.Header("X-Signature");
    if (api_key.empty() || timestamp.empty() || signature.empty()) return c.AbortWithError(errcode::ErrUnauthorized);

    int64_t ts = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    // Both directions are checked because a client's clock may also run ahead; a difference of
    // exactly 300 seconds still passes.
    if (!core::ParseInt64(timestamp, ts) || (now - ts > 300) || (ts - now > 300)) {
      c.FailWithCode(errcode::ErrUnauthorized.code(), "请求时间戳过期");
      return c.Abort();
    }

    auto key = keys->Validate(api_key);
    if (!key.ok()) return c.AbortWithError(errcode::ErrUnauthorized);
    if (key->is_active != 1) {
      c.FailWithCode(errcode::ErrForbidden.code(), "API Key 已停用");
      return c.Abort();
    }
    if (key->expire_at.valid && !key->expire_at.value.empty()) {
      core::TimePoint expire;
      // MySQL may hand the DATETIME back with fractional seconds; the first 19 characters are the stamp.
      std::string_view text = key->expire_at.value;
      // A text longer than 19 characters must go on with a dot, so a fraction is cut off while a
      // zone suffix such as "Z" counts as unparseable.
      if (text.size() < 19 || !core::ParseUTC(text.substr(0, 19), expire) ||
          (text.size() > 19 && text[19] != '.')) {
        log::Warn("openapi: unparseable expire_at, treating as expired",
                  {{"expire_at", key->expire_at.value}, {"api_key_id", key->id}});
        c.FailWithCode(errcode::ErrForbidden.code(), "API Key 过期时间格式异常");
        return c.Abort();
      }
      if (clock.Now() > expire) {
        c.FailWithCode(errcode::ErrForbidden.code(), "API Key 已过期");
        return c.Abort();
      }
    }

    c.ReadBody();
    std::string message = c.Method();
    message += c.Path();
    message += timestamp;
    message += c.Body();
    const std::string expected = computeHMACSHA256(key->api_secret, message);
    if (!core::ConstantTimeEquals(signature, expected)) {
      c.FailWithCode(errcode::ErrUnauthorized.code(), "签名验证失败");
      return c.Abort();
    }

    // The identity is set only after the signature matched, so later stages and the last-use
    // writer see no unproven key.
    c.SetTenantID(key->tenant_id);
    c.Set<int64_t>("api_key_id", key->id);
    c.Set<std::string>("api_key_permissions", key->permissions.str());
    c.MarkVerified();
    if (last_used) last_used->Touch(key->id);
    c.Next();
  };
}

HandlerFunc OpenAPIRateLimit(std::shared_ptr<service::openapi::APIKeyService> keys,
                             std::shared_ptr<APIKeyLimiter> limiter) {
  return [keys = std::move(keys), limiter = std::move(limiter)](Context& c) {
    const std::string api_key = c.Header("X-Api-Key");
    // Requests without an accepted key pass uncounted, so unknown key texts create no buckets;
    // refusing them is left to OpenAPIAuth.
    if (api_key.empty()) return c.Next();
    auto key = keys->Validate(api_key);
    if (!key.ok()) return c.Next();
    if (!limiter->Allow(api_key, key->rate_limit)) return c.AbortWithError(errcode::ErrTooManyRequests);
    c.Next();
  };
}

HandlerFunc RequireScope(std::string scope, HandlerFunc next) {
  return [scope = std::move(scope), next = std::move(next)](Context& c) {
    const std::string* perms = c.Get<std::string>("api_key_permissions");
    if (perms == nullptr || !service::openapi::HasScope(*perms, scope)) {
      // Returning without calling next is enough to block it, since next is held by this handler
      // and not reached through c.Next().
      c.FailWithCode(errcode::ErrForbidden.code(), "API Key 无权访问该接口");
      return;
    }
    next(c);
  };
}

}  // namespace norla::http
