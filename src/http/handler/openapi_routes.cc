/*
 * Builds the shared services of the open API once, then hands them to the middleware chain and the
 * route tables. BuildOpenAPIServices has to run first, since the chain, the key and webhook routes
 * and the demo routes take their services from its result. The handlers are created at
 * registration and bound to paths, while access is decided by the permission given with a route,
 * the scope wrapped around it or the group it is put in. The stop actions of the chain's
 * background helpers go into the caller's cleanup list.
 */
#include "http/handler/openapi_routes.h"

#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/perm.h"
#include "core/text.h"
#include "http/handler/bind.h"
#include "http/handler/openapi_handler.h"
#include "http/middleware/openapi_auth.h"
#include "service/notify/service.h"
#include "service/openapi/open_reads.h"
#include "service/openapi/secret_box.h"
#include "service/openapi/service.h"
#include "service/trialtenant/service.h"

namespace norla::http::handler {

namespace {

// Picks the sealing key: a named file is loaded or created, and a failure there is reported
// through log::Fatal. With no file name a random key is made, so whatever is sealed under it
// cannot be opened after a restart.
std::shared_ptr<service::openapi::SecretBox> LoadBox(const std::string& key_file) {
  if (!key_file.empty()) {
    auto box = service::openapi::SecretBox::LoadOrCreate(key_file);
    if (box.ok()) return *box;
    log::Fatal("load/create secret key", {log::Err(box.error())});
  }
  auto box = service::openapi::SecretBox::FromHex(core::RandomHex(32));
  return box.ok() ? *box : nullptr;
}

}  // namespace

OpenAPIServices BuildOpenAPIServices(repo::Repos& repos, const std::string& key_file, bool standalone) {
  OpenAPIServices s;
  s.box = LoadBox(key_file);
  // The box must exist before this line. The webhook service later gets the same box, so both work
  // with one sealing key.
  s.keys = std::make_shared<service::openapi::APIKeyService>(repos, s.box);
  s.trial = std::make_shared<service::trialtenant::Service>(repos, standalone);
  return s;
}

HandlerChain OpenAPIRouteChain(const OpenAPIServices& s, std::vector<std::function<void()>>& cleanups,
                               const core::Clock& clock) {
  auto last_used = std::make_shared<LastUsedWriter>(s.keys);
  auto limiter = std::make_shared<APIKeyLimiter>(clock);
  // The lambda captures both shared pointers by value, which keeps the objects alive after this
  // function returns, until the cleanup list is done with them. The limiter is stopped before the
  // writer.
  cleanups.push_back([last_used, limiter] {
    limiter->Stop();
    last_used->Stop();
  });
  // The order matters: the limit is counted per key, so the key has to be established by the
  // signature check first.
  return {OpenAPIAuth(s.keys, last_used, clock), OpenAPIRateLimit(s.keys, limiter)};
}

HandlerFunc DemoUserGuard(std::shared_ptr<service::trialtenant::Service> trial, std::string demo_username) {
  return [trial = std::move(trial), name = std::move(demo_username)](Context& c) {
    // Zero means the request touches no protected account. PUT /api/v1/auth/password sent by user
    // 7 gives 7, PUT /api/v1/system/users/12 gives 12, and a GET of the same path leaves 0.
    int64_t target = 0;
    if (c.Method() == "PUT") {
      // The registered pattern is compared, not the actual path, so one comparison with ":id"
      // covers every user id.
      const std::string& route = c.RoutePattern();
      if (route == "/api/v1/auth/password" || route == "/api/v1/auth/profile") {
        target = c.UserID();
      } else if (route == "/api/v1/system/users/:id") {
        // An id that is not an integer is reset to 0, so the request passes on and the route's own
        // handler deals with it.
        if (!core::ParseInt64(c.Param("id"), target)) target = 0;
      }
    }
    // The cheap tests come first, so the published-user lookup runs just for the guarded routes
    // and with a known tenant.
    if (target > 0 && c.TenantID() > 0 && trial->IsPublishedUser(c.TenantID(), target, name)) {
      c.FailWithCode(errcode::ErrForbidden.code(), "试用账号的密码和资料不可修改");
      return c.Abort();
    }
    c.Next();
  };
}

void RegisterNotifyAndKeyRoutes(RouteGroup& g, repo::Repos& repos, const OpenAPIServices& s) {
  namespace perm = core::perm;
  auto n = std::make_shared<NotificationHandler>(std::make_shared<service::notify::Service>(repos));
  auto k = std::make_shared<APIKeyHandler>(s.keys);
  auto w = std::make_shared<WebhookHandler>(std::make_shared<service::openapi::WebhookService>(repos, s.box));
  using N = NotificationHandler;
  using W = WebhookHandler;

  // The notification routes name no permission, whereas the key and webhook routes below each
  // require one.
  g.GET("/notifications", Bind(n, &N::List));
  g.GET("/notifications/unread-count", Bind(n, &N::UnreadCount));
  g.PUT("/notifications/:id/read", Bind(n, &N::MarkRead));
  g.PUT("/notifications/read-all", Bind(n, &N::MarkAllRead));
  g.GET("/api-keys", Bind(k, &APIKeyHandler::List), perm::APIKeyManage);
  g.POST("/api-keys", Bind(k, &APIKeyHandler::Create), perm::APIKeyManage);
  g.DELETE("/api-keys/:id", Bind(k, &APIKeyHandler::Delete), perm::APIKeyManage);
  g.GET("/webhooks", Bind(w, &W::List), perm::WebhookManage);
  g.POST("/webhooks", Bind(w, &W::Create), perm::WebhookManage);
  g.PUT("/webhooks/:id", Bind(w, &W::Update), perm::WebhookManage);
  g.DELETE("/webhooks/:id", Bind(w, &W::Delete), perm::WebhookManage);
  g.GET("/webhooks/:id/logs", Bind(w, &W::ListLogs), perm::WebhookManage);
}

void RegisterOpenAPIRoutes(RouteGroup& g, const repo::Repos& repos) {
  auto h = std::make_shared<OpenAPIHandler>(std::make_shared<service::openapi::OpenReads>(repos));
  using O = OpenAPIHandler;
  // RequireScope wraps the bound handler, so the key's scope is tested before the handler runs.
  // The list and the single product share one scope.
  g.GET("/products", RequireScope("products", Bind(h, &O::ListProducts)));
  g.GET("/products/:id", RequireScope("products", Bind(h, &O::GetProduct)));
  g.GET("/partners", RequireScope("partners", Bind(h, &O::ListPartners)));
  g.GET("/inventory", RequireScope("inventory", Bind(h, &O::ListInventory)));
  g.GET("/orders", RequireScope("orders", Bind(h, &O::ListOrders)));
  g.GET("/members", RequireScope("members", Bind(h, &O::ListMembers)));
}

void RegisterTrialRoutes(RouteGroup& public_api, RouteGroup& platform, const OpenAPIServices& s,
                         const std::string& username, const std::string& password) {
  // The demo service is the one built in BuildOpenAPIServices, and one handler object serves both
  // the public and the platform group.
  auto h = std::make_shared<TrialHandler>(s.trial, username, password);
  public_api.GET("/trial/info", Bind(h, &TrialHandler::GetTrialInfo));
  platform.PUT("/trial/tenant", Bind(h, &TrialHandler::SetTrialTenant));
  platform.POST("/trial/reset", Bind(h, &TrialHandler::ResetTrial));
}

}  // namespace norla::http::handler
