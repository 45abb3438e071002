// Notifications, API keys, webhooks and the webhook call log: one implementation for both engines,
// asking the dialect only for the current time and the case-insensitive LIKE.

#include <memory>
#include <string>

#include "db/db.h"
#include "db/like.h"
#include "repo/openapi_repo.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {
namespace {

using core::Result;
using core::Status;

// (page - 1) * size without overflow; the callers already clamped both.
int64_t OffsetOf(int page, int page_size) {
  // Page 3 of 20 gives 20 * 2 = 40, and page 1 gives 0. Both factors are widened before the
  // multiplication: page 2,000,000 of 2,000 gives 3,999,998,000, which a 32-bit int cannot hold.
  return static_cast<int64_t>(page_size) * (static_cast<int64_t>(page) - 1);
}

// A row with a NULL user_id is addressed to the whole tenant, so the per-user queries match the
// user's own rows and those. The read state is a column of the row itself, so such a shared row
// has a single one.
class NotificationStore : public NotificationRepo {
 public:
  explicit NotificationStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // A notification starts unread because the 0 is written in the SQL. created_at is not in the
  // column list, so the table has to supply it, and List sorts by it.
  Status Create(const model::Notification& n) override {
    return WriteStatus(db_->Exec(
        "INSERT INTO sys_notification (id, tenant_id, user_id, title, content, type, is_read, ref_type, ref_id) "
        "VALUES (:id, :t, :u, :title, :content, :type, 0, :ref_type, :ref_id)",
        {{"id", n.id},
         {"t", n.tenant_id},
         {"u", n.user_id},
         {"title", n.title},
         {"content", n.content.str()},
         {"type", n.type},
         {"ref_type", n.ref_type.str()},
         {"ref_id", n.ref_id.str()}}));
  }

  Result<Paged<model::Notification>> List(int64_t tenant_id, int64_t user_id, bool unread_only, int page,
                                          int page_size) override {
    // Shared by the count and the page query so that both see the same filter. The parentheses
    // keep the OR inside the tenant condition; without them, rows with a NULL user_id from every
    // tenant would match.
    std::string where = " FROM sys_notification WHERE tenant_id=:t AND (user_id=:u OR user_id IS NULL)";
    if (unread_only) where += " AND is_read=0";
    Paged<model::Notification> out;
    // Counts all matching rows, not just this page. A failure returns at once and the page query
    // is not run.
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>("SELECT COUNT(*)" + where, {{"t", tenant_id}, {"u", user_id}}));
    // The names limit and offset have to match the placeholders in the dialect's LimitOffset text.
    // Sorting by id after created_at keeps pages stable when several rows share a time.
    NORLA_ASSIGN_OR_RETURN(
        out.items, db_->Select<model::Notification>(
                       "SELECT *" + where + " ORDER BY created_at DESC, id DESC" + std::string(db_->dialect().LimitOffset()),
                       {{"t", tenant_id},
                        {"u", user_id},
                        {"limit", static_cast<int64_t>(page_size)},
                        {"offset", OffsetOf(page, page_size)}}));
    return out;
  }

  // The is_read=0 condition limits the write to rows that change, so repeating the call updates
  // nothing.
  Status MarkAllRead(int64_t tenant_id, int64_t user_id) override {
    return WriteStatus(db_->Exec(
        "UPDATE sys_notification SET is_read=1 WHERE tenant_id=:t AND (user_id=:u OR user_id IS NULL) "
        "AND is_read=0",
        {{"t", tenant_id}, {"u", user_id}}));
  }

  // Checks the tenant but not the user. MarkReadForUser is the form for a request made on behalf
  // of one user.
  Status MarkRead(int64_t tenant_id, int64_t id) override {
    return WriteStatus(db_->Exec("UPDATE sys_notification SET is_read=1 WHERE tenant_id=:t AND id=:id",
                                 {{"t", tenant_id}, {"id", id}}));
  }

  // The user condition is part of the UPDATE, so an id that belongs to another user matches no row
  // and stays unread.
  Status MarkReadForUser(int64_t tenant_id, int64_t user_id, int64_t id) override {
    return WriteStatus(db_->Exec(
        "UPDATE sys_notification SET is_read=1 WHERE tenant_id=:t AND id=:id AND (user_id=:u OR user_id IS NULL)",
        {{"t", tenant_id}, {"id", id}, {"u", user_id}}));
  }

  // Uses the same conditions as List with unread_only, so this number agrees with that list's
  // total.
  Result<int64_t> UnreadCount(int64_t tenant_id, int64_t user_id) override {
    return db_->Get<int64_t>(
        "SELECT COUNT(*) FROM sys_notification WHERE tenant_id=:t AND (user_id=:u OR user_id IS NULL) "
        "AND is_read=0",
        {{"t", tenant_id}, {"u", user_id}});
  }

 private:
  std::shared_ptr<db::Database> db_;
};

// API keys of a tenant. Management calls are bound to the tenant, while GetByAPIKey and
// UpdateLastUsed work without one.
class APIKeyStore : public APIKeyRepo {
 public:
  explicit APIKeyStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // A new key starts active, since the 1 is in the SQL and not taken from the model.
  Status Create(const model::APIKey& k) override {
    return WriteStatus(db_->Exec(
        "INSERT INTO sys_api_key (id, tenant_id, key_name, api_key, api_secret, permissions, rate_limit, "
        "is_active, expire_at, created_by) "
        "VALUES (:id, :t, :name, :key, :secret, :perms, :rate, 1, :expire, :by)",
        {{"id", k.id},
         {"t", k.tenant_id},
         {"name", k.key_name},
         {"key", k.api_key},
         {"secret", k.api_secret},
         {"perms", k.permissions},
         {"rate", static_cast<int64_t>(k.rate_limit)},
         {"expire", k.expire_at},
         {"by", k.created_by}}));
  }

  Status Delete(int64_t tenant_id, int64_t id) override {
    return WriteStatus(
        db_->Exec("DELETE FROM sys_api_key WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
  }

  // Searches across tenants, because the key is what leads to the tenant; the returned row carries
  // tenant_id. The query does not look at is_active or expire_at, so a caller that gets a row must
  // still judge both.
  Result<model::APIKey> GetByAPIKey(std::string_view api_key) override {
    return db_->Get<model::APIKey>("SELECT * FROM sys_api_key WHERE api_key=:k", {{"k", api_key}});
  }

  Result<std::vector<model::APIKey>> List(int64_t tenant_id) override {
    return db_->Select<model::APIKey>(
        "SELECT * FROM sys_api_key WHERE tenant_id=:t ORDER BY created_at DESC, id DESC", {{"t", tenant_id}});
  }

  Status UpdateLastUsed(int64_t id) override {
    // The current-time expression is SQL text, not a bound value, so the statement is built once
    // for each dialect and then reused.
    static const db::PerDialect kSql([](const db::Dialect& d) {
      return "UPDATE sys_api_key SET last_used_at=" + std::string(d.Now()) + " WHERE id=:id";
    });
    return WriteStatus(db_->Exec(kSql(db_->dialect()), {{"id", id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

// Webhook registrations with their delivery state. Small state changes share Touch, while Update
// writes the fields a user edits.
class WebhookStore : public WebhookRepo {
 public:
  explicit WebhookStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Create(const model::Webhook& w) override {
    return WriteStatus(db_->Exec(
        "INSERT INTO sys_webhook (id, tenant_id, webhook_name, url, secret, events, is_active) "
        "VALUES (:id, :t, :name, :url, :secret, :events, 1)",
        {{"id", w.id},
         {"t", w.tenant_id},
         {"name", w.webhook_name},
         {"url", w.url},
         {"secret", w.secret},
         {"events", w.events}}));
  }

  // Keeps the row and its fail_count. ListByEvent then skips the webhook, while List and GetByID
  // still return it.
  Status Deactivate(int64_t tenant_id, int64_t id) override {
    return Touch("is_active=0, updated_at={now}", tenant_id, id);
  }

  Status Delete(int64_t tenant_id, int64_t id) override {
    return WriteStatus(
        db_->Exec("DELETE FROM sys_webhook WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
  }

  Result<model::Webhook> GetByID(int64_t tenant_id, int64_t id) override {
    return db_->Get<model::Webhook>("SELECT * FROM sys_webhook WHERE tenant_id=:t AND id=:id",
                                    {{"t", tenant_id}, {"id", id}});
  }

  // The database does the addition, so failures reported at the same moment are each counted. The
  // new count is not returned; read it with GetByID.
  Status IncrFailCount(int64_t tenant_id, int64_t id) override {
    return Touch("fail_count=fail_count+1", tenant_id, id);
  }

  Result<std::vector<model::Webhook>> List(int64_t tenant_id) override {
    return db_->Select<model::Webhook>(
        "SELECT * FROM sys_webhook WHERE tenant_id=:t ORDER BY created_at DESC, id DESC", {{"t", tenant_id}});
  }

  // events is one text column, searched for the event name as a substring. Only active webhooks
  // are returned, in no promised order.
  Result<std::vector<model::Webhook>> ListByEvent(int64_t tenant_id, std::string_view event) override {
    return db_->Select<model::Webhook>("SELECT * FROM sys_webhook WHERE tenant_id=:t AND is_active=1 AND events LIKE :e" +
                                           std::string(db::LikeCollate(db_->dialect())),
                                       {{"t", tenant_id}, {"e", Contains(event)}});
  }

  Status ResetFailCount(int64_t tenant_id, int64_t id) override { return Touch("fail_count=0", tenant_id, id); }

  Status Update(const model::Webhook& w) override {
    // is_active is among the written fields, so Update can switch a deactivated webhook on again.
    // fail_count is not, and a caller who wants a fresh start also calls ResetFailCount.
    static const db::PerDialect kSql([](const db::Dialect& d) {
      return "UPDATE sys_webhook SET webhook_name=:name, url=:url, secret=:secret, events=:events, "
             "is_active=:active, updated_at=" +
             std::string(d.Now()) + " WHERE tenant_id=:t AND id=:id";
    });
    return WriteStatus(db_->Exec(kSql(db_->dialect()), {{"name", w.webhook_name},
                                                        {"url", w.url},
                                                        {"secret", w.secret},
                                                        {"events", w.events},
                                                        {"active", w.is_active},
                                                        {"t", w.tenant_id},
                                                        {"id", w.id}}));
  }

  Status UpdateLastTriggered(int64_t tenant_id, int64_t id) override {
    return Touch("last_triggered={now}", tenant_id, id);
  }

 private:
  // The set text goes into the statement before Expand runs, so a {now} inside it is replaced too.
  // With "fail_count=0" the result is UPDATE sys_webhook SET fail_count=0 WHERE tenant_id=:t AND
  // id=:id. Only :t and :id are bound, so set must be a fixed fragment with no other placeholder
  // and no caller data.
  Status Touch(std::string_view set, int64_t tenant_id, int64_t id) {
    std::string sql = "UPDATE sys_webhook SET " + std::string(set) + " WHERE tenant_id=:t AND id=:id";
    return WriteStatus(db_->Exec(db::Expand(sql, db_->dialect()), {{"t", tenant_id}, {"id", id}}));
  }

  std::shared_ptr<db::Database> db_;
};

// One row per recorded webhook call. Rows are added and read here, not changed or removed.
class WebhookLogStore : public WebhookLogRepo {
 public:
  explicit WebhookLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The outcome is given by the caller in full, so the row is written after the response status
  // and body are known.
  Status Create(const model::WebhookLog& l) override {
    return WriteStatus(db_->Exec(
        "INSERT INTO sys_webhook_log (id, tenant_id, webhook_id, event_type, payload, response_status, "
        "response_body, success) VALUES (:id, :t, :w, :event, :payload, :status, :body, :success)",
        {{"id", l.id},
         {"t", l.tenant_id},
         {"w", l.webhook_id},
         {"event", l.event_type},
         {"payload", l.payload},
         {"status", static_cast<int64_t>(l.response_status)},
         {"body", l.response_body},
         {"success", l.success}}));
  }

  Result<Paged<model::WebhookLog>> ListByWebhook(int64_t tenant_id, int64_t webhook_id, int page,
                                                 int page_size) override {
    // One condition for both queries, so the total belongs to the same rows as the page.
    constexpr std::string_view kWhere = " FROM sys_webhook_log WHERE tenant_id=:t AND webhook_id=:w";
    Paged<model::WebhookLog> out;
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>("SELECT COUNT(*)" + std::string(kWhere),
                                                        {{"t", tenant_id}, {"w", webhook_id}}));
    // Newest calls first, with the id deciding between calls logged at the same time.
    NORLA_ASSIGN_OR_RETURN(out.items, db_->Select<model::WebhookLog>(
                                          "SELECT *" + std::string(kWhere) + " ORDER BY created_at DESC, id DESC" +
                                              std::string(db_->dialect().LimitOffset()),
                                          {{"t", tenant_id},
                                           {"w", webhook_id},
                                           {"limit", static_cast<int64_t>(page_size)},
                                           {"offset", OffsetOf(page, page_size)}}));
    return out;
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

// The store classes are local to this source file, so other code reaches them only through the
// interfaces set here. r.db must already hold the handle, because each store copies it now.
void FillNotifyStore(Repos& r) {
  r.notification = std::make_shared<NotificationStore>(r.db);
  r.api_key = std::make_shared<APIKeyStore>(r.db);
  r.webhook = std::make_shared<WebhookStore>(r.db);
  r.webhook_log = std::make_shared<WebhookLogStore>(r.db);
}

}  // namespace norla::repo::store
