#pragma once

// Stores of notifications, API keys, webhooks and the webhook call log. Every operation on tenant data
// carries the tenant, except the two that the open-API signature check needs across tenants
// (APIKeyRepo::GetByAPIKey and UpdateLastUsed).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/openapi.h"
#include "repo/common.h"

namespace norla::repo {

class NotificationRepo {
 public:
  virtual ~NotificationRepo() = default;
  virtual core::Status Create(const model::Notification& n) = 0;
  // Rows addressed to the user or to everyone, newest first; page and size used unchanged. A failed
  // count is the result.
  virtual core::Result<Paged<model::Notification>> List(int64_t tenant_id, int64_t user_id, bool unread_only,
                                                        int page, int page_size) = 0;
  virtual core::Status MarkAllRead(int64_t tenant_id, int64_t user_id) = 0;
  // That row of the tenant, whoever it is addressed to.
  virtual core::Status MarkRead(int64_t tenant_id, int64_t id) = 0;
  // That row of the tenant only when it is addressed to the user or to everyone.
  virtual core::Status MarkReadForUser(int64_t tenant_id, int64_t user_id, int64_t id) = 0;
  virtual core::Result<int64_t> UnreadCount(int64_t tenant_id, int64_t user_id) = 0;
};

class APIKeyRepo {
 public:
  virtual ~APIKeyRepo() = default;
  // Always stored active; last_used_at stays NULL.
  virtual core::Status Create(const model::APIKey& k) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  // Any tenant, any state; a missing key is core::Error::NoRows().
  virtual core::Result<model::APIKey> GetByAPIKey(std::string_view api_key) = 0;
  // Newest first, null list when none.
  virtual core::Result<std::vector<model::APIKey>> List(int64_t tenant_id) = 0;
  virtual core::Status UpdateLastUsed(int64_t id) = 0;
};

class WebhookRepo {
 public:
  virtual ~WebhookRepo() = default;
  virtual core::Status Create(const model::Webhook& w) = 0;
  virtual core::Status Deactivate(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Webhook> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status IncrFailCount(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::Webhook>> List(int64_t tenant_id) = 0;
  // Active webhooks whose events text contains the name anywhere (ASCII case ignored).
  virtual core::Result<std::vector<model::Webhook>> ListByEvent(int64_t tenant_id, std::string_view event) = 0;
  virtual core::Status ResetFailCount(int64_t tenant_id, int64_t id) = 0;
  // Name, URL, secret, events and is_active of the record's row in its tenant.
  virtual core::Status Update(const model::Webhook& w) = 0;
  virtual core::Status UpdateLastTriggered(int64_t tenant_id, int64_t id) = 0;
};

class WebhookLogRepo {
 public:
  virtual ~WebhookLogRepo() = default;
  virtual core::Status Create(const model::WebhookLog& l) = 0;
  virtual core::Result<Paged<model::WebhookLog>> ListByWebhook(int64_t tenant_id, int64_t webhook_id, int page,
                                                               int page_size) = 0;
};

}  // namespace norla::repo
