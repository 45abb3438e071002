#pragma once

#include <string>
#include <string_view>

namespace norla::core {

// What kind of failure an Error is. Business errors carry a code and a user-facing message; the other
// kinds describe storage or programming failures whose text never reaches a client.
enum class ErrorKind {
  kBusiness,     // a code from the code table and a message shown to users
  kNoRows,       // a single-row read matched nothing
  kConflict,     // a unique or primary key was violated
  kBusy,         // the database stayed locked past its time-out
  kUnavailable,  // no identifier node held for now: writes answer 503 with 10005
  kInternal,     // anything else
};

// Errors travel as values. A business error keeps its code and message however much detail is
// added by `Wrap`; the detail only shows in `Text()`, which goes to logs, never to clients.
class Error {
 public:
  Error() = default;

  static Error New(int code, std::string message);
  static Error Internal(std::string text);
  static Error NoRows();
  static Error Conflict(std::string text);
  static Error Busy(std::string text);
  static Error Unavailable(std::string text);

  ErrorKind kind() const { return kind_; }
  bool IsBusiness() const { return kind_ == ErrorKind::kBusiness; }
  bool IsNoRows() const { return kind_ == ErrorKind::kNoRows; }
  bool IsConflict() const { return kind_ == ErrorKind::kConflict; }
  bool IsUnavailable() const { return kind_ == ErrorKind::kUnavailable; }

  // The business code (0 for non-business errors) and message.
  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // Same business code and message (what tests for a predefined error compare).
  bool Is(const Error& other) const {
    return kind_ == other.kind_ && code_ == other.code_ && message_ == other.message_;
  }

  // "errcode %d: %s" for business errors, the error text otherwise, followed by ": detail" for each
  // wrap.
  std::string Text() const;

  // Adds detail ("%w: %v"): the kind, code and message stay, so callers still recognise the error.
  Error Wrap(std::string_view cause) const;
  Error Wrap(const Error& cause) const { return Wrap(cause.Text()); }
  // Prefixes context ("context: original"), as an outer layer describing what it was doing.
  Error Context(std::string_view context) const;

 private:
  ErrorKind kind_ = ErrorKind::kInternal;
  int code_ = 0;
  std::string message_;
  std::string prefix_;
  std::string detail_;
};

// What a failure means, in this system's words, for a message a client sees: a business error's own
// message, "<field>已存在" for a unique key (the field named from the key the store reported), and a
// fixed phrase for the storage kinds. The database's own text never reaches a client through it.
std::string SystemWords(const Error& e);
std::string ConflictWords(const Error& e);

// The answer to a read by an identifier the request gave: "not found" (10004) only when the read found
// no row; a read that failed keeps its own error, so a database fault is never mistaken for a miss.
Error NotFoundOr(const Error& read_error);

// The code -> HTTP status table shared by every writer of the envelope.
int HTTPStatus(int code);

}  // namespace norla::core

// The codes of the code table, and the predefined business errors made of them. A business error
// with a message of its own takes its code from here: Error::New(errcode::kBadRequest, "...").
namespace norla::errcode {
using core::Error;

inline constexpr int kBadRequest = 10001;
inline constexpr int kUnauthorized = 10002;
inline constexpr int kForbidden = 10003;
inline constexpr int kNotFound = 10004;
inline constexpr int kInternal = 10005;
inline constexpr int kTooManyRequests = 10006;
inline constexpr int kTokenExpired = 30001;
inline constexpr int kTokenInvalid = 30002;
inline constexpr int kPermissionDenied = 30003;
inline constexpr int kLoginFailed = 30004;
inline constexpr int kAccountLocked = 30005;
inline constexpr int kAccountDisabled = 30006;
inline constexpr int kPasswordTooShort = 30007;
inline constexpr int kRefreshTokenInvalid = 30008;
inline constexpr int kUserNotFound = 40101;
inline constexpr int kRoleNotFound = 40201;
inline constexpr int kRoleInUse = 40202;
inline constexpr int kSystemRoleReadOnly = 40203;

inline const Error ErrBadRequest = Error::New(kBadRequest, "请求参数错误");
inline const Error ErrUnauthorized = Error::New(kUnauthorized, "未登录或登录已过期");
inline const Error ErrForbidden = Error::New(kForbidden, "无权访问");
inline const Error ErrNotFound = Error::New(kNotFound, "资源不存在");
inline const Error ErrInternal = Error::New(kInternal, "服务器内部错误");
inline const Error ErrTooManyRequests = Error::New(kTooManyRequests, "请求过于频繁");
inline const Error ErrTokenExpired = Error::New(kTokenExpired, "Token 已过期");
inline const Error ErrTokenInvalid = Error::New(kTokenInvalid, "Token 无效");
inline const Error ErrPermissionDenied = Error::New(kPermissionDenied, "权限不足");
inline const Error ErrLoginFailed = Error::New(kLoginFailed, "用户名或密码错误");
inline const Error ErrAccountDisabled = Error::New(kAccountDisabled, "账户已禁用");
inline const Error ErrRefreshTokenInvalid = Error::New(kRefreshTokenInvalid, "Refresh Token 无效");
inline const Error ErrUserNotFound = Error::New(kUserNotFound, "用户不存在");
inline const Error ErrRoleNotFound = Error::New(kRoleNotFound, "角色不存在");
inline const Error ErrRoleInUse = Error::New(kRoleInUse, "角色正在使用中，无法删除");
inline const Error ErrSystemRoleReadOnly = Error::New(kSystemRoleReadOnly, "系统内置角色不可修改");
}  // namespace norla::errcode
