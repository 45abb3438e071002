#include "core/error.h"

#include <fmt/format.h>

namespace norla::core {

Error Error::New(int code, std::string message) {
  Error e;
  e.kind_ = ErrorKind::kBusiness;
  e.code_ = code;
  e.message_ = std::move(message);
  return e;
}

Error Error::Internal(std::string text) {
  Error e;
  e.kind_ = ErrorKind::kInternal;
  e.message_ = std::move(text);
  return e;
}

Error Error::NoRows() {
  Error e;
  e.kind_ = ErrorKind::kNoRows;
  e.message_ = "sql: no rows in result set";
  return e;
}

Error Error::Conflict(std::string text) {
  Error e;
  e.kind_ = ErrorKind::kConflict;
  e.message_ = std::move(text);
  return e;
}

Error Error::Busy(std::string text) {
  Error e;
  e.kind_ = ErrorKind::kBusy;
  e.message_ = std::move(text);
  return e;
}

Error Error::Unavailable(std::string text) {
  Error e;
  e.kind_ = ErrorKind::kUnavailable;
  e.message_ = std::move(text);
  return e;
}

std::string Error::Text() const {
  std::string s = prefix_;
  if (kind_ == ErrorKind::kBusiness) {
    s += fmt::format("errcode {}: {}", code_, message_);
  } else {
    s += message_;
  }
  s += detail_;
  return s;
}

Error Error::Wrap(std::string_view cause) const {
  Error e = *this;
  e.detail_ += ": ";
  e.detail_ += cause;
  return e;
}

Error Error::Context(std::string_view context) const {
  Error e = *this;
  e.prefix_ = std::string(context) + ": " + e.prefix_;
  return e;
}

int HTTPStatus(int code) {
  switch (code) {
    case 0:
      return 200;
    case errcode::kBadRequest:
      return 400;
    case errcode::kUnauthorized:
    case errcode::kTokenExpired:
    case errcode::kTokenInvalid:
    case errcode::kLoginFailed:
      return 401;
    case errcode::kForbidden:
    case errcode::kPermissionDenied:
    case errcode::kAccountLocked:
    case errcode::kAccountDisabled:
      return 403;
    case errcode::kNotFound:
      return 404;
    case errcode::kTooManyRequests:
      return 429;
    default:
      return 500;
  }
}

}  // namespace norla::core
