/*
 * Answers the endpoints for API keys, webhooks, notifications, the open API's reads and the trial
 * tenant. A handler takes what it needs from path, query or body, returns at the first bad input,
 * calls its service and shapes the answer; the trial handlers pass no tenant from the context, the
 * others work within it. The open lists share one path, in which ReadOpenPage fills the repository
 * query and the numbers to echo, and AnswerOpenPage builds the reply. Service errors become
 * ErrInternal with the cause wrapped, unless Coded or NotFoundOr lets a more telling one through.
 */
#include "http/handler/openapi_handler.h"

#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"
#include "http/handler/masterdata_bind.h"
#include "model/openapi.h"
#include "service/notify/service.h"
#include "service/openapi/open_reads.h"
#include "service/openapi/service.h"
#include "service/trialtenant/service.h"

namespace norla::http::handler {
namespace {

// A query number as the client gave it (not a number reads 0), for answers that repeat it.
int RawQueryInt(const Context& c, const char* name, const char* absent) {
  // absent applies only when the parameter is missing: for page, no parameter gives 1 while
  // page=abc gives 0. A number too large for int is held at the limit instead of wrapping round.
  return core::ClampToInt(core::ParseIntSaturating(c.HasQuery(name) ? c.Query(name) : std::string(absent)));
}

// Business errors keep their code, and the lack of an identifier node stays itself (503); anything else is
// 10005.
core::Error Coded(const core::Error& e) {
  return e.IsBusiness() || e.IsUnavailable() ? e : errcode::ErrInternal.Wrap(e);
}

struct CreateKeyReq {
  std::string key_name;
  std::string permissions;
  core::NumInt64 rate_limit = 0;
  std::string expire_at;
  static constexpr std::string_view kTable = "sys_api_key";
};
NORLA_FIELDS(CreateKeyReq, key_name, permissions, rate_limit, expire_at)

struct WebhookReq {
  std::string webhook_name;
  std::string url;
  std::string secret;
  std::string events;
  // Stays 0 when the body omits it, so the struct alone cannot tell "off" from "not sent"; Update
  // looks in the parsed body for that.
  int is_active = 0;
  static constexpr std::string_view kTable = "sys_webhook";
};
NORLA_FIELDS(WebhookReq, webhook_name, url, secret, events, is_active)

struct TrialTenantReq {
  // Ids travel as text here and in the answers, since a JavaScript client would round a JSON
  // number above 2^53.
  std::string tenant_id;
};
NORLA_FIELDS(TrialTenantReq, tenant_id)

// The open API's paging: the repositories clamp, the answer repeats what the query said.
struct OpenPage {
  core::PageQuery q;
  int page = 0;
  int page_size = 0;
};

// The same raw numbers go into the query and the echo: page=0&page_size=5000 is answered with 0
// and 5000, whatever range the repository really used.
OpenPage ReadOpenPage(const Context& c) {
  OpenPage p;
  p.page = RawQueryInt(c, "page", "1");
  p.page_size = RawQueryInt(c, "page_size", "20");
  p.q.page = p.page;
  p.q.page_size = p.page_size;
  p.q.keyword = c.Query("keyword");
  return p;
}

// Shared by the open lists, whose item types differ. The total comes from the repository's result,
// the page numbers from the request.
template <class T>
void AnswerOpenPage(Context& c, const core::Result<repo::Paged<T>>& page, const OpenPage& p) {
  if (!page.ok()) return c.Fail(errcode::ErrInternal.Wrap(page.error()));
  c.OKWithPage(core::JsonListOrNull<core::Json>(page->items), page->total, p.page, p.page_size);
}

}  // namespace

// ---- API keys ------------------------------------------------------------------------------------

void APIKeyHandler::List(Context& c) {
  auto keys = svc_->List(c.TenantID());
  if (!keys.ok()) return c.Fail(errcode::ErrInternal.Wrap(keys.error()));
  c.OK(core::JsonListOrNull<core::Json>(*keys));
}

// Only key_name is required. An omitted rate_limit reaches the service as 0, and omitted
// permissions or expire_at as empty text. Service errors go through Coded, so a business refusal
// keeps its own code.
void APIKeyHandler::Create(Context& c) {
  CreateKeyReq req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(bound.error());
  if (req.key_name.empty()) return c.Fail(errcode::ErrBadRequest);
  auto created =
      svc_->Create(c.TenantID(), req.key_name, req.permissions, req.rate_limit, req.expire_at, c.UserID());
  if (!created.ok()) return c.Fail(Coded(created.error()));
  core::Json data = core::Json::object();
  data["api_key"] = created->api_key;
  data["api_secret"] = created->api_secret;
  data["message"] = "请妥善保管 API Secret，此信息仅显示一次";
  c.OK(data);
}

void APIKeyHandler::Delete(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto st = svc_->Delete(c.TenantID(), *id);
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK();
}

// ---- webhooks ------------------------------------------------------------------------------------

void WebhookHandler::List(Context& c) {
  auto list = svc_->List(c.TenantID());
  if (!list.ok()) return c.Fail(errcode::ErrInternal.Wrap(list.error()));
  c.OK(core::JsonListOrNull<core::Json>(*list));
}

void WebhookHandler::Create(Context& c) {
  WebhookReq req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(bound.error());
  if (req.url.empty() || req.events.empty()) return c.Fail(errcode::ErrBadRequest);
  model::Webhook w;
  w.tenant_id = c.TenantID();
  w.webhook_name = req.webhook_name;
  w.url = req.url;
  w.events = req.events;
  // Without a secret in the request the model keeps its default, rather than being given an empty
  // string.
  if (!req.secret.empty()) w.secret = req.secret;
  auto st = svc_->Create(w);
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK(core::ToJson(w));
}

// A partial update: the stored webhook is loaded under the caller's tenant, and only non-empty
// texts replace its fields, so an empty string cannot clear one. Loading comes before binding, so
// an unknown id is answered as such even when the body is malformed too.
void WebhookHandler::Update(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto current = svc_->GetByID(c.TenantID(), *id);
  if (!current.ok()) return c.Fail(core::NotFoundOr(current.error()));
  WebhookReq req;
  auto body = BindBody(c, req);
  if (!body.ok()) return c.Fail(errcode::ErrBadRequest);
  model::Webhook w = *current;
  if (!req.webhook_name.empty()) w.webhook_name = req.webhook_name;
  if (!req.url.empty()) w.url = req.url;
  if (!req.events.empty()) w.events = req.events;
  // Tells the service whether w.secret is a new value from this request or just what GetByID
  // returned.
  const bool new_secret = !req.secret.empty();
  if (new_secret) w.secret = req.secret;
  // A missing key, or a value that is not a JSON number, keeps the stored flag. {"is_active":0}
  // sets it to 0, which testing req.is_active alone could not tell from an omitted key.
  auto it = body->find("is_active");
  if (it != body->end() && it->is_number()) w.is_active = req.is_active;
  auto st = svc_->Update(w, new_secret);
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK(core::ToJson(w));
}

void WebhookHandler::Delete(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto st = svc_->Delete(c.TenantID(), *id);
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK();
}

void WebhookHandler::ListLogs(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int page = RawQueryInt(c, "page", "1");
  const int page_size = RawQueryInt(c, "page_size", "20");
  auto logs = svc_->ListLogs(c.TenantID(), *id, page, page_size);
  if (!logs.ok()) return c.Fail(errcode::ErrInternal.Wrap(logs.error()));
  c.OKWithPage(core::JsonListOrNull<core::Json>(logs->items), logs->total, page, page_size);
}

// ---- notifications -------------------------------------------------------------------------------

void NotificationHandler::List(Context& c) {
  // Exactly "1" turns the filter on; unread=true lists everything.
  const bool unread = c.Query("unread") == "1";
  const int page = RawQueryInt(c, "page", "1");
  const int page_size = RawQueryInt(c, "page_size", "20");
  auto list = svc_->List(c.TenantID(), c.UserID(), unread, page, page_size);
  if (!list.ok()) return c.Fail(errcode::ErrInternal.Wrap(list.error()));
  core::Json items = model::NotificationListJson(list->items);
  // A null list is turned into [], so that the client can loop over the items without a null
  // check.
  if (items.is_null()) items = core::Json::array();
  c.OKWithPage(std::move(items), list->total, page, page_size);
}

void NotificationHandler::UnreadCount(Context& c) {
  auto n = svc_->UnreadCount(c.TenantID(), c.UserID());
  if (!n.ok()) return c.Fail(errcode::ErrInternal.Wrap(n.error()));
  core::Json data = core::Json::object();
  data["count"] = *n;
  c.OK(data);
}

void NotificationHandler::MarkRead(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto st = svc_->MarkRead(c.TenantID(), c.UserID(), *id);
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK();
}

void NotificationHandler::MarkAllRead(Context& c) {
  auto st = svc_->MarkAllRead(c.TenantID(), c.UserID());
  if (!st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK();
}

// ---- open API ------------------------------------------------------------------------------------

void OpenAPIHandler::ListProducts(Context& c) {
  OpenPage p = ReadOpenPage(c);
  AnswerOpenPage(c, reads_->ListProducts(c.TenantID(), p.q), p);
}

void OpenAPIHandler::GetProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto product = reads_->GetProduct(c.TenantID(), *id);
  if (!product.ok()) return c.Fail(core::NotFoundOr(product.error()));
  c.OK(core::ToJson(*product));
}

void OpenAPIHandler::ListPartners(Context& c) {
  OpenPage p = ReadOpenPage(c);
  AnswerOpenPage(c, reads_->ListPartners(c.TenantID(), p.q), p);
}

void OpenAPIHandler::ListInventory(Context& c) {
  OpenPage p = ReadOpenPage(c);
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  // A filter that does not parse is passed on as 0 and not refused. The reset makes that certain,
  // whatever the parser left in the variable.
  if (!core::ParseInt64(c.Query("warehouse_id"), warehouse_id)) warehouse_id = 0;
  if (!core::ParseInt64(c.Query("product_id"), product_id)) product_id = 0;
  AnswerOpenPage(c, reads_->ListInventory(c.TenantID(), warehouse_id, product_id, p.q), p);
}

void OpenAPIHandler::ListOrders(Context& c) {
  OpenPage p = ReadOpenPage(c);
  AnswerOpenPage(c, reads_->ListOrders(c.TenantID(), p.q, c.Query("doc_type")), p);
}

void OpenAPIHandler::ListMembers(Context& c) {
  OpenPage p = ReadOpenPage(c);
  AnswerOpenPage(c, reads_->ListMembers(c.TenantID(), p.q), p);
}

// ---- demo tenant ---------------------------------------------------------------------------------

void TrialHandler::GetTrialInfo(Context& c) {
  core::Json data = core::Json::object();
  auto id = svc_->TrialTenantID();
  // A failed lookup is answered like a missing setting, with enabled false and no other field, so
  // the caller gets no error from here.
  if (!id.ok() || *id == 0) {
    data["enabled"] = false;
    return c.OK(data);
  }
  data["enabled"] = true;
  if (!username_.empty()) data["username"] = username_;
  if (!password_.empty()) data["password"] = password_;
  data["tenant_id"] = std::to_string(*id);
  data["note"] = "此账套为公共试用账套，每日凌晨3点自动重置数据。请勿在此账套下保存重要信息。";
  c.OK(data);
}

void TrialHandler::SetTrialTenant(Context& c) {
  TrialTenantReq req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(bound.error());
  if (req.tenant_id.empty()) return c.Fail(errcode::ErrBadRequest);
  int64_t id = 0;
  // Zero must be refused along with negatives: GetTrialInfo reads a stored 0 as "not enabled", so
  // accepting it would switch the trial off.
  if (!core::ParseInt64(req.tenant_id, id) || id <= 0) return c.FailWithStatus(400, 400, "invalid tenant_id");
  auto st = svc_->SetTrialTenantID(id);
  if (!st.ok()) return c.Fail(Coded(st.error()));
  core::Json data = core::Json::object();
  data["tenant_id"] = req.tenant_id;
  c.OK(data);
}

void TrialHandler::ResetTrial(Context& c) {
  auto st = svc_->Reset();
  if (!st.ok()) {
    // Tested before Coded, because a trial tenant that was never set is answered with HTTP 400 and
    // a hint at the setting to fill in.
    if (st.error().Is(service::trialtenant::ErrTrialNotConfigured))
      return c.FailWithStatus(400, 400, "试用账套未配置, 请先设置 trial.tenant_id");
    return c.Fail(Coded(st.error()));
  }
  core::Json data = core::Json::object();
  data["ok"] = true;
  c.OK(data);
}

}  // namespace norla::http::handler
