#pragma once

// The notifications a tenant's user reads: those addressed to them and those addressed to every user
// of the tenant.

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "model/openapi.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class NotificationRepo;
}  // namespace norla::repo

namespace norla::service::notify {

class Service {
 public:
  explicit Service(std::shared_ptr<repo::NotificationRepo> repo) : repo_(std::move(repo)) {}
  // Over the repository set's notification store.
  explicit Service(const repo::Repos& repos);

  // Page 0 or less -> 1; a size outside 1..100 -> 20.
  core::Result<repo::Paged<model::Notification>> List(int64_t tenant_id, int64_t user_id, bool unread_only,
                                                      int page, int page_size);
  core::Result<int64_t> UnreadCount(int64_t tenant_id, int64_t user_id);
  // Only a row addressed to that user or to everyone; anything else changes nothing.
  core::Status MarkRead(int64_t tenant_id, int64_t user_id, int64_t id);
  core::Status MarkAllRead(int64_t tenant_id, int64_t user_id);

 private:
  std::shared_ptr<repo::NotificationRepo> repo_;
};

}  // namespace norla::service::notify
