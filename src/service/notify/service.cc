/*
 * Each call passes to the notification repository with the tenant and user ids, so scoping is done
 * there, and its result or error returns unchanged; only the paging values are adjusted here.
 */
#include "service/notify/service.h"

#include "repo/openapi_repo.h"
#include "repo/repos.h"

namespace norla::service::notify {

Service::Service(const repo::Repos& repos) : Service(repos.notification) {}

core::Result<repo::Paged<model::Notification>> Service::List(int64_t tenant_id, int64_t user_id,
                                                             bool unread_only, int page, int page_size) {
  if (page <= 0) page = 1;
  // An oversized page falls back to the default instead of the limit: 100 stays 100, but 101
  // becomes 20.
  if (page_size < 1 || page_size > 100) page_size = 20;
  return repo_->List(tenant_id, user_id, unread_only, page, page_size);
}

core::Result<int64_t> Service::UnreadCount(int64_t tenant_id, int64_t user_id) {
  return repo_->UnreadCount(tenant_id, user_id);
}

core::Status Service::MarkRead(int64_t tenant_id, int64_t user_id, int64_t id) {
  return repo_->MarkReadForUser(tenant_id, user_id, id);
}

core::Status Service::MarkAllRead(int64_t tenant_id, int64_t user_id) { return repo_->MarkAllRead(tenant_id, user_id); }

}  // namespace norla::service::notify
