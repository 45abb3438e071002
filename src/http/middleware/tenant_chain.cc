/*
 * Builds the stages that decide whether a tenant user may reach a handler. JWTAuth checks the
 * token, the session and the tenant's status in that order and fills the context; TenantMiddleware
 * may then replace the tenant. RequirePerm reads the tenant, user and permission version back from
 * the context, so it has to run after both. A stage that refuses aborts and returns without
 * calling Next.
 */
#include "http/middleware/tenant_chain.h"

#include <utility>

#include "core/logger.h"
#include "service/auth/service.h"

namespace norla::http {

std::string RequestToken(const Context& c) {
  std::string header = c.Header("Authorization");
  auto blank = header.find(' ');
  if (blank != std::string::npos && header.compare(0, blank, "Bearer") == 0) {
    std::string token = header.substr(blank + 1);
    // A header of "Bearer " with nothing behind it falls through to the query parameter.
    if (!token.empty()) return token;
  }
  return c.Query("token");
}

HandlerFunc JWTAuth(std::shared_ptr<service::auth::Service> auth) {
  return [auth = std::move(auth)](Context& c) {
    std::string token = RequestToken(c);
    if (token.empty()) return c.AbortWithError(errcode::ErrUnauthorized);
    auto claims = auth->ParseAccessToken(token);
    if (!claims.ok()) return c.AbortWithError(claims.error());
    // A deleted or disabled user's token, or one issued before the user's password changed, ends here;
    // a store that cannot be read answers a server error and ends no session.
    auto session = auth->CheckSession(*claims);
    if (!session.ok()) {
      if (!session.error().IsBusiness())
        log::Error("token check: the store could not be read", {log::Err(session.error())});
      return c.AbortWithError(session.error());
    }
    auto status = auth->TenantStatusOf(*session);
    if (!status.active) {
      if (status.reason == "pending") {
        return c.AbortWithError(core::Error::New(errcode::ErrForbidden.code(), "您的账套正在审核中，请等待管理员审批"));
      }
      if (status.reason == "suspended") {
        return c.AbortWithError(core::Error::New(errcode::ErrForbidden.code(), "您的账套已被停用，请联系平台管理员"));
      }
      return c.AbortWithError(errcode::ErrTokenInvalid);
    }
    c.SetUserID(claims->user_id);
    c.SetTenantID(claims->tenant_id);
    c.SetUsername(claims->username);
    // The version comes from the session just checked, not from the token's claims; RequirePerm
    // hands it to HasPermission.
    c.SetPermVersion(session->perm_version);
    c.MarkVerified();
    c.Next();
  };
}

HandlerFunc TenantMiddleware(std::string mode) {
  const bool standalone = mode == "standalone";
  return [standalone](Context& c) {
    // This overwrites the tenant JWTAuth took from the claims; placed before JWTAuth it would
    // itself be overwritten.
    if (standalone) c.SetTenantID(1);
    c.Next();
  };
}

HandlerFunc RequirePerm(std::shared_ptr<service::auth::Service> auth, std::string code) {
  return [auth = std::move(auth), code = std::move(code)](Context& c) {
    auto held = auth->HasPermission(c.TenantID(), c.UserID(), code, c.PermVersion());
    if (!held.ok()) {
      log::Error("permission check: the store could not be read", {log::Err(held.error())});
      return c.AbortWithError(held.error());
    }
    if (!*held) return c.AbortWithError(errcode::ErrPermissionDenied);
    c.Next();
  };
}

Router::LargeBodyGate TokenTenant(std::shared_ptr<service::auth::Service> auth) {
  return [auth = std::move(auth)](std::string_view token) -> std::optional<int64_t> {
    auto claims = auth->ParseToken(token);
    // Any failure becomes nullopt, while a verified token of no tenant yields 0, so callers must
    // test for presence and not for a nonzero value.
    if (!claims.ok()) return std::nullopt;
    return claims->tenant_id;
  };
}

PermissionGateFactory PermissionGate(std::shared_ptr<service::auth::Service> auth) {
  // The code is copied into a string because the stage outlives the view it was made from.
  return [auth = std::move(auth)](std::string_view code) { return RequirePerm(auth, std::string(code)); };
}

}  // namespace norla::http
