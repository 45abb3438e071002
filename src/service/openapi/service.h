#pragma once

// API keys of the open read interface and webhook registrations of a tenant.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/openapi.h"
#include "repo/common.h"
#include "service/openapi/secret_box.h"

namespace norla::repo {
struct Repos;
class APIKeyRepo;
class WebhookRepo;
class WebhookLogRepo;
}  // namespace norla::repo

namespace norla::service::openapi {

// The open-API areas a key may be allowed to read; a key's permissions text lists them separated by
// commas.
inline constexpr std::string_view kScopes[] = {"products", "partners", "inventory", "orders", "members"};
// Whether the permissions text of a key grants the area.
bool HasScope(std::string_view permissions, std::string_view scope);

// n lower-case hexadecimal characters from the cryptographic random source.
std::string generateRandomHex(size_t n);  // NOLINT: the name the rest of the system knows it by

// Nothing on acceptance; an error naming the reason otherwise (schemes other than http and https, no
// host, internal host names, host names resolving to loopback, private or link-local addresses).
core::Status ValidateWebhookURL(std::string_view url);

// The name lookup of ValidateWebhookURL: false when the name cannot be resolved, else the address
// texts. The system resolver by default; tests put a table of their own here so that they ask no
// name server.
using HostResolver = std::function<bool(const std::string& host, std::vector<std::string>& addresses)>;
void SetHostResolver(HostResolver resolver);

struct CreatedKey {
  std::string api_key;
  std::string api_secret;
};

class APIKeyService {
 public:
  APIKeyService(std::shared_ptr<repo::APIKeyRepo> repo, std::shared_ptr<SecretBox> box)
      : repo_(std::move(repo)), box_(std::move(box)) {}
  // Over the repository set's key store.
  APIKeyService(const repo::Repos& repos, std::shared_ptr<SecretBox> box);

  // A new key of the tenant. A permissions text naming no area ("请选择可访问范围") or an unknown one, or
  // an expiry that is not "YYYY-MM-DD HH:MM:SS", is 10001; the secret is stored sealed.
  core::Result<CreatedKey> Create(int64_t tenant_id, std::string_view key_name, std::string_view permissions,
                                  int64_t rate_limit, std::string_view expire_at, int64_t user_id);
  // The key of that text in any tenant with its secret opened; an unknown key is an error.
  core::Result<model::APIKey> Validate(std::string_view api_key);
  core::Status UpdateLastUsed(int64_t id);
  core::Result<std::vector<model::APIKey>> List(int64_t tenant_id);
  core::Status Delete(int64_t tenant_id, int64_t id);

 private:
  std::shared_ptr<repo::APIKeyRepo> repo_;
  std::shared_ptr<SecretBox> box_;
};

class WebhookService {
 public:
  WebhookService(std::shared_ptr<repo::WebhookRepo> repo, std::shared_ptr<repo::WebhookLogRepo> logs,
                 std::shared_ptr<SecretBox> box)
      : repo_(std::move(repo)), logs_(std::move(logs)), box_(std::move(box)) {}
  // Over the repository set's webhook and delivery-log stores.
  WebhookService(const repo::Repos& repos, std::shared_ptr<SecretBox> box);

  // Validates the URL, gives the record a new id and stores it active; `w.secret` is the plain secret,
  // stored sealed.
  core::Status Create(model::Webhook& w);
  // Validates the URL and writes name, URL, secret, events and is_active. `secret_plain` true: the
  // record's secret is a new plain value to seal; false: it is the stored (sealed) value kept as is.
  core::Status Update(const model::Webhook& w, bool secret_plain);
  core::Result<std::vector<model::Webhook>> List(int64_t tenant_id);
  core::Result<model::Webhook> GetByID(int64_t tenant_id, int64_t id);
  core::Status Delete(int64_t tenant_id, int64_t id);
  // Page 0 or less -> 1; a size outside 1..100 -> 20.
  core::Result<repo::Paged<model::WebhookLog>> ListLogs(int64_t tenant_id, int64_t webhook_id, int page,
                                                        int page_size);

 private:
  std::shared_ptr<repo::WebhookRepo> repo_;
  std::shared_ptr<repo::WebhookLogRepo> logs_;
  std::shared_ptr<SecretBox> box_;
};

}  // namespace norla::service::openapi
