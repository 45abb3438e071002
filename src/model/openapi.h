#pragma once

// Records of the tenant-facing integration area: user notifications, API keys of the open read
// interface, registered webhooks and their call log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/json.h"
#include "core/types.h"

namespace norla::model {

// One row of sys_notification. user_id NULL addresses every user of the tenant. Its JSON is its own
// (NotificationJson): user_id, ref_type and ref_id are left out when unset.
struct Notification {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NullInt64 user_id;
  std::string title;
  core::NullString content;
  std::string type = "system";
  int is_read = 0;
  core::NullString ref_type;
  core::NullString ref_id;
  std::string created_at;
};
NORLA_FIELDS(Notification, id, tenant_id, user_id, title, content, type, is_read, ref_type, ref_id, created_at)

core::Json NotificationJson(const Notification& n);
// null when empty.
core::Json NotificationListJson(const std::vector<Notification>& list);

// One row of sys_api_key. The secret is stored sealed (see service/openapi/secret_box.h) and never
// reaches JSON.
struct APIKey {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string key_name;
  std::string api_key;
  std::string api_secret;
  core::NullString permissions;
  core::NumInt64 rate_limit = 100;
  int is_active = 1;
  core::NullString last_used_at;
  core::NullString expire_at;
  int64_t created_by = 0;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonHidden[] = {"api_secret"};
};
NORLA_FIELDS(APIKey, id, tenant_id, key_name, api_key, api_secret, permissions, rate_limit, is_active,
             last_used_at, expire_at, created_by, created_at, updated_at)

// One row of sys_webhook. The secret is stored sealed and never reaches JSON.
struct Webhook {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string webhook_name;
  std::string url;
  core::NullString secret;
  std::string events;
  int is_active = 1;
  core::NullString last_triggered;
  core::NumInt64 fail_count = 0;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonHidden[] = {"secret"};
};
NORLA_FIELDS(Webhook, id, tenant_id, webhook_name, url, secret, events, is_active, last_triggered, fail_count,
             created_at, updated_at)

// One row of sys_webhook_log.
struct WebhookLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t webhook_id = 0;
  std::string event_type;
  std::string payload;
  core::NumInt64 response_status = 0;
  core::NullString response_body;
  int success = 0;
  std::string created_at;
};
NORLA_FIELDS(WebhookLog, id, tenant_id, webhook_id, event_type, payload, response_status, response_body,
             success, created_at)

}  // namespace norla::model
