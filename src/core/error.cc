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
    case 10001:
      return 400;
    case 10002:
    case 30001:
    case 30002:
    case 30004:
      return 401;
    case 10003:
    case 30003:
    case 30005:
    case 30006:
      return 403;
    case 10004:
      return 404;
    case 10006:
      return 429;
    default:
      return 500;
  }
}

}  // namespace norla::core
