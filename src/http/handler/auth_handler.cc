/*
 * Turns sign-in and account requests into calls on the auth service and writes the answer.
 * Handlers with a body bind and check it before the service is called, and each handler returns at
 * its first failure. Profile and password change take the tenant and user ids from the context,
 * not from the request body. The service's own errors go to the client unchanged.
 */
#include "http/handler/auth_handler.h"

#include <string>
#include <utility>

#include "core/logger.h"
#include "http/handler/masterdata_bind.h"
#include "service/auth/service.h"

namespace norla::http::handler {
namespace {

struct RefreshBody {
  std::string refresh_token;
};
NORLA_FIELDS(RefreshBody, refresh_token)

struct PasswordBody {
  std::string old_password;
  std::string new_password;
  static constexpr core::FieldRule kFieldRules[] = {core::Password("new_password")};
};
NORLA_FIELDS(PasswordBody, old_password, new_password)

}  // namespace

void OKMessage(Context& c, std::string_view message) {
  // Code 0 with a message and no data key; the envelope writer answers HTTP 200 for code 0.
  c.FailWithCode(0, message);
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // A UTF-8 continuation byte has 10 as its top two bits, so masking it with 0xC0 gives 0x80 and
  // it is skipped. "密码" is 6 bytes long and counts as 2.
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

bool IsEmail(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  for (char ch : s)
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') return false;
  return true;
}

void AuthHandler::Login(Context& c) {
  service::auth::LoginRequest req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(bound.error());
  if (req.username.empty() || req.password.empty()) {
    return c.Fail(errcode::ErrBadRequest);
  }
  // Filled by the service through the pointer below and read only when the error is
  // kTooManyRequests.
  int retry_after = 0;
  auto r = auth_->LoginGuarded(*limiter_, c.TenantID(), req, &retry_after, c.ClientIP());
  if (!r.ok()) {
    // Not checked now (too many checks under way): the client may try again when it is told.
    if (r.error().code() == errcode::kTooManyRequests) c.SetHeader("Retry-After", std::to_string(retry_after));
    return c.Fail(r.error());
  }
  c.OK(service::auth::LoginResultJson(*r));
}

void AuthHandler::Register(Context& c) {
  service::auth::RegisterRequest req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(bound.error());
  // The password length is counted in characters, not bytes: six Chinese characters pass, and so
  // do six ASCII letters.
  if (req.tenant_name.empty() || req.username.empty() ||
      CharCount(req.password) < 6 || req.phone.empty() || req.email.empty() || !IsEmail(req.email)) {
    return c.Fail(errcode::ErrBadRequest);
  }
  auto st = auth_->Register(req);
  if (!st.ok()) return c.Fail(st.error());
  // The answer is a default-built TokenPair; the service returns only a status here, so no issued
  // token is in it.
  c.OK(core::ToJson(service::auth::TokenPair{}));
}

void AuthHandler::Refresh(Context& c) {
  RefreshBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  if (body.refresh_token.empty()) return c.Fail(errcode::ErrBadRequest);
  auto pair = auth_->RefreshToken(body.refresh_token);
  if (!pair.ok()) return c.Fail(pair.error());
  c.OK(core::ToJson(*pair));
}

void AuthHandler::Profile(Context& c) {
  auto p = auth_->GetProfile(c.TenantID(), c.UserID());
  if (!p.ok()) return c.Fail(p.error());
  core::Json user = core::Json::object();
  // Ids go out as strings because a JavaScript client rounds large numbers: 9007199254740993 would
  // arrive as 9007199254740992.
  user["id"] = std::to_string(p->user.id);
  user["tenant_id"] = std::to_string(p->user.tenant_id);
  user["tenant_name"] = p->tenant ? p->tenant->tenant_name : "";
  user["tenant_code"] = p->tenant ? p->tenant->tenant_code : "";
  user["username"] = p->user.username;
  user["real_name"] = p->user.real_name.str();
  // Only the first role is shown. A user without roles gets "0" and an empty name, so both keys
  // are present either way.
  user["role_id"] = p->roles.empty() ? "0" : std::to_string(p->roles[0].id);
  user["role_name"] = p->roles.empty() ? "" : p->roles[0].role_name;
  user["status"] = p->user.status;
  core::Json data = core::Json::object();
  data["user"] = std::move(user);
  data["permissions"] = core::JsonListOrNull(p->permissions);
  c.OK(data);
}

void AuthHandler::ChangePassword(Context& c) {
  PasswordBody body;
  auto bound = BindBody(c, body);
  // The bind result is tested first, so the fields are looked at only after a successful bind. The
  // same result later picks the answer: the binder's error, or ErrBadRequest for a missing or
  // short field.
  if (!bound.ok() || body.old_password.empty() || body.new_password.empty() ||
      CharCount(body.new_password) < 6) {
    log::Warn("change-password: bad request body",
              {log::Err(bound.ok() ? "missing or short field" : "bad body")});
    return c.Fail(bound.ok() ? errcode::ErrBadRequest : bound.error());
  }
  const int64_t tenant_id = c.TenantID();
  const int64_t user_id = c.UserID();
  log::Info("change-password: start", {{"tenant_id", tenant_id}, {"user_id", user_id}});
  auto st = auth_->ChangePassword(tenant_id, user_id, body.old_password, body.new_password);
  if (!st.ok()) {
    log::Warn("change-password: failed", {log::Err(st.error()), {"user_id", user_id}});
    return c.Fail(st.error());
  }
  log::Info("change-password: success", {{"user_id", user_id}});
  OKMessage(c, "密码修改成功");
}

}  // namespace norla::http::handler
