/*
 * Turns the raw text of list parameters into bounded paging values and an ORDER BY expression, and
 * answers which tables are syncable. FromParams passes page and page_size through
 * ParseIntSaturating, ClampToInt and Normalize in turn, so malformed numbers end as defaults or
 * limits instead of errors. SafeOrderBy uses the client's text just to pick an entry and a
 * direction.
 */
#include "core/types.h"

#include <charconv>
#include <limits>
#include <set>

namespace norla::core {

void PageQuery::Normalize() {
  if (page < 1) page = 1;
  if (page_size < 1) page_size = 20;
  if (page_size > 100) page_size = 100;
}

int64_t PageQuery::Offset() const {
  const int64_t p = page < 1 ? 0 : static_cast<int64_t>(page) - 1;
  const int64_t s = page_size < 0 ? 0 : page_size;
  // Dividing first detects an overflow without performing it, since signed overflow is undefined.
  // Page 3 with size 20 gives 2 * 20 = 40.
  if (s != 0 && p > std::numeric_limits<int64_t>::max() / s) return std::numeric_limits<int64_t>::max();
  return p * s;
}

int64_t ParseIntSaturating(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // from_chars would stop at the first non-digit and accept the 12 of "12a"; this check makes such
  // text 0 as a whole.
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // from_chars takes no '+', so parse the digits and apply the sign (the digits of INT64_MIN do not
  // fit, which is why the negative side is parsed with its '-').
  const char* b = negative ? digits.data() - 1 : digits.data();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(b, digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

int ClampToInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

PageQuery PageQuery::FromParams(const std::map<std::string, std::string, std::less<>>& params) {
  PageQuery q;
  auto get = [&](std::string_view key, std::string_view absent) -> std::string_view {
    auto it = params.find(key);
    return it == params.end() ? absent : std::string_view(it->second);
  };
  // A missing key takes the default given here, while a present but empty or non-numeric one
  // parses to 0 and gets its default from Normalize. A page_size of 500 ends as 100.
  q.page = ClampToInt(ParseIntSaturating(get("page", "1")));
  q.page_size = ClampToInt(ParseIntSaturating(get("page_size", "20")));
  q.keyword = std::string(get("keyword", ""));
  q.order_by = std::string(get("order_by", ""));
  q.Normalize();
  return q;
}

std::string SafeOrderBy(std::string_view order_by,
                        const std::map<std::string, std::string, std::less<>>& allow,
                        std::string_view fallback) {
  // The fallback is returned as it is, with no direction added, so it must carry its own if it
  // needs one.
  if (order_by.empty()) return std::string(fallback);
  std::string_view name = order_by;
  std::string_view rest;
  bool has_rest = false;
  if (auto colon = order_by.find(':'); colon != std::string_view::npos) {
    name = order_by.substr(0, colon);
    rest = order_by.substr(colon + 1);
    has_rest = true;
  }
  auto it = allow.find(name);
  if (it == allow.end()) return std::string(fallback);
  bool desc = false;
  // Just "desc" in any letter case sorts downwards; a different or longer rest, such as "desc:x",
  // sorts upwards.
  if (has_rest && rest.size() == 4) {
    desc = true;
    const char* want = "desc";
    for (size_t i = 0; i < 4; ++i) {
      char c = rest[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) desc = false;
    }
  }
  // The output is built from the allow-list's value, not from the client's name, so every value in
  // `allow` must be a valid SQL expression.
  return it->second + (desc ? " DESC" : " ASC");
}

const char* const kSyncableTables[22] = {
    "md_product",       "md_barcode",          "md_category",          "md_brand",
    "md_unit",          "md_partner",          "md_partner_category",  "md_partner_contact",
    "md_partner_address", "md_warehouse",      "md_payment_method",    "biz_doc_header",
    "biz_doc_line",     "inv_stock",           "inv_stock_log",        "mbr_member",
    "mbr_level",        "pos_shift",           "pos_transaction",      "pos_transaction_line",
    "pos_payment",      "pos_pending_order"};

bool IsSyncableTable(std::string_view table) {
  // Built once, at the first call; its views point into string literals, which live as long as the
  // program. The match is case-sensitive.
  static const std::set<std::string_view> set(std::begin(kSyncableTables), std::end(kSyncableTables));
  return set.contains(table);
}

}  // namespace norla::core
