/*
 * Builds error values and translates them for logs, clients and HTTP. The factories fix the kind;
 * Wrap and Context return extended copies and leave the original alone, which lets the predefined
 * constants be shared. SystemWords picks a client's sentence by kind, and for a conflict
 * ConflictWords digs the column out of the store's text and looks up its label. HTTPStatus works
 * from the business code alone.
 */
#include "core/error.h"

#include <fmt/format.h>

#include "core/text.h"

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

// Outer context comes first and wrapped causes last: New(10004, "x") with Context("load") and
// Wrap("gone") reads "load: errcode 10004: x: gone".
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
  // The newest context goes in front: "a" followed by "b" gives "b: a: ".
  e.prefix_ = std::string(context) + ": " + e.prefix_;
  return e;
}

namespace {

// The readable name of a column a unique key covers, for the "already exists" answer.
std::string FieldLabel(std::string_view column) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"warehouse_code", "仓库编码"},
      {"warehouse_name", "仓库名称"},
      {"role_code", "角色编码"},
      {"role_name", "角色名称"},
      {"username", "用户名"},
      {"mobile", "手机号"},
      {"barcode", "条码"},
      {"product_code", "商品编码"},
      {"product_name", "商品名称"},
      {"partner_code", "往来单位编码"},
      {"partner_name", "往来单位名称"},
      {"member_no", "会员编号"},
      {"level_name", "等级名称"},
      {"card_no", "会员卡号"},
      {"level_code", "等级编码"},
      {"doc_no", "单据编号"},
      {"txn_no", "收银单号"},
      {"shift_no", "班次号"},
      {"pending_no", "挂单号"},
      {"code", "编码"},
      {"name", "名称"},
      {"tenant_code", "账套号"},
      {"method_code", "支付方式编码"},
      {"method_name", "支付方式名称"},
      {"unit_name", "单位名称"},
      {"category_name", "分类名称"},
      {"brand_name", "品牌名称"},
      {"perm_code", "权限编码"},
  };
  for (const auto& [col, label] : kLabels)
    if (col == column) return std::string(label);
  // An unlisted column is shown under its own name. An empty one stays empty, which ConflictWords
  // relies on to choose its general sentence.
  return std::string(column);
}

// The column a unique-key violation names: SQLite says "UNIQUE constraint failed: t.tenant_id, t.code",
// MariaDB "Duplicate entry '1-x' for key 'uk_t_code'". The tenant column is never the one meant.
std::string ConflictField(std::string_view msg) {
  std::string_view cols;
  if (size_t at = msg.find("failed:"); at != std::string_view::npos) {
    // 7 is the length of "failed:"; the 9 further down is that of "for key '".
    cols = msg.substr(at + 7);
    std::string_view chosen;
    size_t start = 0;
    while (start <= cols.size()) {
      size_t comma = cols.find(',', start);
      if (comma == std::string_view::npos) comma = cols.size();
      std::string_view part = TrimSpace(cols.substr(start, comma - start));
      if (size_t dot = part.rfind('.'); dot != std::string_view::npos) part = part.substr(dot + 1);
      // The last column that is neither tenant_id nor deleted_at wins: "failed: product.tenant_id,
      // product.barcode" yields "barcode". If no other column is listed the result is empty.
      if (!part.empty() && part != "tenant_id" && part != "deleted_at") chosen = part;
      // After the last part `comma` equals the size, so `start` passes it and the loop ends.
      start = comma + 1;
    }
    return std::string(chosen);
  }
  if (size_t at = msg.find("for key '"); at != std::string_view::npos) {
    std::string_view key = msg.substr(at + 9);
    key = key.substr(0, key.find('\''));
    // The key may come with its table in front: 'role.uk_role_code' loses "role." here and "uk_"
    // below, leaving "role_code", which has a label. This works only for keys named after their
    // column.
    if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
    for (std::string_view prefix : {"uk_", "uniq_", "ux_", "idx_"})
      if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
    return std::string(key);
  }
  return {};
}

}  // namespace

// Searches the full Text(), so context or detail containing "failed:" or "for key '" can affect
// which field is found.
std::string ConflictWords(const Error& e) {
  const std::string field = FieldLabel(ConflictField(e.Text()));
  return field.empty() ? "记录已存在" : field + "已存在";
}

std::string SystemWords(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kBusiness:
      return e.message();
    case ErrorKind::kConflict:
      return ConflictWords(e);
    case ErrorKind::kNoRows:
      return "记录不存在";
    case ErrorKind::kBusy:
      return "数据库繁忙，请稍后重试";
    case ErrorKind::kUnavailable:
      return "服务暂不可用，请稍后重试";
    // Listed without a default so that a compiler can warn when a new kind is not handled; the
    // general sentence below answers for this one.
    case ErrorKind::kInternal:
      break;
  }
  return "数据库或服务器内部错误";
}

// The miss turns into a business error with code 10004, and the read's own text is kept as detail
// for the logs.
Error NotFoundOr(const Error& read_error) {
  return read_error.IsNoRows() ? errcode::ErrNotFound.Wrap(read_error) : read_error;
}

// Code 0 means success here. Non-business errors also carry code 0, so a caller must sort those
// out by kind first or they would be answered with 200.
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
    // Codes without a case, kInternal among them, end up here; a new code that should answer
    // otherwise needs its own case.
    default:
      return 500;
  }
}

}  // namespace norla::core
