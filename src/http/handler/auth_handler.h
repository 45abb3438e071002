#pragma once

#include <memory>

#include "http/context.h"

namespace norla::service::auth {
class Service;
class LoginRateLimiter;
}  // namespace norla::service::auth

namespace norla::http::handler {

// Sign-in, self-registration, token refresh, the signed-in user's profile and password change.
class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<service::auth::Service> auth,
              std::shared_ptr<service::auth::LoginRateLimiter> limiter)
      : auth_(std::move(auth)), limiter_(std::move(limiter)) {}

  void Login(Context& c);
  void Register(Context& c);
  void Refresh(Context& c);
  void Profile(Context& c);
  void ChangePassword(Context& c);

 private:
  std::shared_ptr<service::auth::Service> auth_;
  std::shared_ptr<service::auth::LoginRateLimiter> limiter_;
};

// A success that carries a message and no data ("删除成功", "密码修改成功").
void OKMessage(Context& c, std::string_view message);

// Number of characters (code points) of a UTF-8 text, as the body rules count lengths.
size_t CharCount(std::string_view s);

// A plain e-mail form check: one "@", a non-empty local part and a domain with a dot inside it.
bool IsEmail(std::string_view s);

}  // namespace norla::http::handler
