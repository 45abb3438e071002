/*
 * Decides whether texts, figures and passwords may be stored, and words the refusal. For a
 * record's text, ColumnOf first settles the column, then the caller's lookup gives its limit and
 * the text is measured in bytes or characters. Values are not altered or cut: each passes whole or
 * comes back as a bad-request error.
 */
#include "core/bounds.h"

#include <fmt/format.h>

namespace norla::core {

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped: 商品 is six bytes but two
// characters.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string OutOfRangeText(std::string_view field) { return fmt::format("{} 超出允许范围", field); }

std::string TooLongText(std::string_view field, TextLimit limit) {
  return fmt::format("{} 超过 {} {}", field, limit.max, limit.bytes ? "字节" : "个字符");
}

std::optional<TextLimit> TextOverLimit(std::string_view text, std::string_view table, std::string_view column,
                                       TextLimitLookup lookup) {
  if (text.empty() || table.empty() || lookup == nullptr) return std::nullopt;
  const std::optional<TextLimit> limit = lookup(table, column);
  if (!limit) return std::nullopt;
  const size_t length = limit->bytes ? text.size() : CountChars(text);
  if (length > limit->max) return limit;
  return std::nullopt;
}

Error OutOfRange(std::string_view field) {
  return Error::New(errcode::kBadRequest, "请求参数错误: " + OutOfRangeText(field));
}

Error Negative(std::string_view field) {
  return Error::New(errcode::kBadRequest, fmt::format("请求参数错误: {} 不能为负数", field));
}

Error TooLong(std::string_view field, TextLimit limit) {
  return Error::New(errcode::kBadRequest, "请求参数错误: " + TooLongText(field, limit));
}

Status CheckKept(double value, std::string_view what) {
  // NaN fails the comparison, so it is refused along with the infinities and 1e12 itself.
  if (NumberInBounds(value)) return {};
  return Error::New(errcode::kBadRequest, fmt::format("{}超出允许范围", what));
}

// Only the magnitude is held, so a negative quantity passes.
Status CheckStockFigures(double qty, double value, double avg) {
  if (Status st = CheckKept(qty, "库存数量"); !st.ok()) return st;
  if (Status st = CheckKept(value, "库存金额"); !st.ok()) return st;
  return CheckKept(avg, "库存成本价");
}

Status CheckPassword(std::string_view plain, std::string_view field) {
  if (plain.find('\0') != std::string_view::npos)
    return Error::New(errcode::kBadRequest, fmt::format("请求参数错误: {} 不能包含 NUL 字符", field));
  // Counted in bytes: 24 three-byte characters make 72 and pass, 25 make 75 and do not.
  if (plain.size() > kMaxPasswordBytes)
    return TooLong(field, TextLimit{kMaxPasswordBytes, true});
  return {};
}

namespace bounds_detail {

// A rule's column "a.b" gives table a and column b, a plain "b" stays in the record's table, and
// without a rule the field's own name is used. The views point into the arguments' text, which
// must outlive the result.
Column ColumnOf(std::string_view table, std::string_view field, const FieldRule* rule) {
  if (rule == nullptr || rule->column.empty()) return {table, field};
  const size_t dot = rule->column.find('.');
  if (dot == std::string_view::npos) return {table, rule->column};
  return {rule->column.substr(0, dot), rule->column.substr(dot + 1)};
}

Status CheckText(std::string_view text, const std::string& path, Column column, TextLimitLookup lookup) {
  if (auto limit = TextOverLimit(text, column.table, column.name, lookup)) return TooLong(path, *limit);
  return {};
}

}  // namespace bounds_detail

}  // namespace norla::core
