/*
 * Keeps a tenant's receipt template as JSON in a configuration row, and lays out stored POS
 * transactions with it. BindTemplate reads a template strictly and NormalizeTemplate tidies it;
 * EncodeTemplate makes the text that Save stores, and Load decodes it leniently. GenerateReceipt
 * reads the transaction, its lines and its member, works out the amounts and passes them with the
 * template's heading and footer to BuildPOSReceipt. It returns the bytes and does not send them to
 * a printer.
 */
#include "service/printer/receipt.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/types.h"
#include "db/db.h"
#include "model/config.h"
#include "repo/config_repo.h"
#include "repo/repos.h"
#include "service/printer/escpos.h"

namespace norla::service::printer {

namespace {

// txn_type and change_amount can be plain fields because the query turns their NULL into an empty
// text and 0; the cashier and method subqueries give NULL when no row matches.
struct TxnRow {
  std::string txn_no;
  std::string txn_type;
  core::NullInt64 member_id{};
  double total_amount = 0;
  double discount_amount = 0;
  double paid_amount = 0;
  core::NullString cashier_name{};
  core::NullString method_name{};
  double change_amount = 0;
  std::string created_at;
};
NORLA_FIELDS(TxnRow, txn_no, txn_type, member_id, total_amount, discount_amount, paid_amount, cashier_name, method_name,
             change_amount, created_at)

struct LineRow {
  int64_t product_id = 0;
  double qty = 0;
  double sell_price = 0;
  double amount = 0;
  core::NullString product_name{};
};
NORLA_FIELDS(LineRow, product_id, qty, sell_price, amount, product_name)

struct MemberRow {
  core::NullString member_name{};
  core::NullString card_no{};
};
NORLA_FIELDS(MemberRow, member_name, card_no)

std::string Str(const core::NullString& s) { return s.valid ? s.value : std::string(); }

// Lenient read of a stored value: a missing key or another type leaves the default in out, so one
// bad field does not cost the rest of the template. Unlike BindKey, it ignores a whole number
// written as 80.0.
template <class T>
void TakeIf(const core::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    if (it->is_number_integer()) out = it->template get<int64_t>();
  }
}

// Binds one key strictly: absent or null leaves the field; another type is an error.
template <class T>
core::Status BindKey(const core::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
    if (ok) out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
    if (ok) out = it->template get<bool>();
  } else {
    if (it->is_number_integer()) {
      ok = true;
      out = it->template get<int64_t>();
    } else if (it->is_number_float()) {
      double d = it->template get<double>();
      // Accepts 80.0 as 80 and rejects 80.5. Below 9e15 a double still holds each whole number
      // exactly, and the cast stays within int64_t.
      ok = d == std::trunc(d) && std::fabs(d) < 9e15;
      if (ok) out = static_cast<int64_t>(d);
    }
  }
  if (!ok) return core::Error::Internal(std::string("json: cannot unmarshal field ") + key);
  return core::Ok();
}

}  // namespace

core::Json TemplateToJson(const ReceiptTemplate& t) {
  core::Json j = core::Json::object();
  j["shop_name"] = t.shop_name;
  j["address"] = t.address;
  j["phone"] = t.phone;
  j["title"] = t.title;
  j["footer"] = t.footer;
  j["show_operator"] = t.show_operator;
  j["show_member"] = t.show_member;
  j["qrcode_content"] = t.qrcode_content;
  j["paper_width"] = t.paper_width;
  j["font_size"] = t.font_size;
  // Left out when empty, as it is after NormalizeTemplate.
  if (!t.updated_at.empty()) j["updated_at"] = t.updated_at;
  return j;
}

std::string EncodeTemplate(const ReceiptTemplate& t) {
  // Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
  // malformed bytes, where the default one would throw.
  std::string raw = TemplateToJson(t).dump(-1, ' ', false, core::Json::error_handler_t::replace);
  // <, > and & only occur inside strings here, so escaping them in the text keeps the JSON valid.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first bad field ends the call and leaves earlier ones already changed in out, so out is not
// to be used after an error. Absent keys keep what out held before, so its starting values act as
// defaults.
core::Status BindTemplate(const core::Json& body, ReceiptTemplate& out) {
  if (!body.is_object()) return core::Error::Internal("json: the body is not an object");
  NORLA_TRY(BindKey(body, "shop_name", out.shop_name));
  NORLA_TRY(BindKey(body, "address", out.address));
  NORLA_TRY(BindKey(body, "phone", out.phone));
  NORLA_TRY(BindKey(body, "title", out.title));
  NORLA_TRY(BindKey(body, "footer", out.footer));
  NORLA_TRY(BindKey(body, "show_operator", out.show_operator));
  NORLA_TRY(BindKey(body, "show_member", out.show_member));
  NORLA_TRY(BindKey(body, "qrcode_content", out.qrcode_content));
  NORLA_TRY(BindKey(body, "paper_width", out.paper_width));
  NORLA_TRY(BindKey(body, "font_size", out.font_size));
  NORLA_TRY(BindKey(body, "updated_at", out.updated_at));
  return core::Ok();
}

// Does not report errors: text that is not a JSON object gives a default template. A stored
// updated_at is not read back.
ReceiptTemplate DecodeTemplate(std::string_view text) {
  ReceiptTemplate t;
  auto parsed = core::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return t;
  const core::Json& j = *parsed;
  TakeIf(j, "shop_name", t.shop_name);
  TakeIf(j, "address", t.address);
  TakeIf(j, "phone", t.phone);
  TakeIf(j, "title", t.title);
  TakeIf(j, "footer", t.footer);
  TakeIf(j, "show_operator", t.show_operator);
  TakeIf(j, "show_member", t.show_member);
  TakeIf(j, "qrcode_content", t.qrcode_content);
  TakeIf(j, "paper_width", t.paper_width);
  TakeIf(j, "font_size", t.font_size);
  return t;
}

void NormalizeTemplate(ReceiptTemplate& t) {
  for (std::string* s : {&t.shop_name, &t.address, &t.phone, &t.title, &t.footer, &t.qrcode_content}) {
    *s = std::string(core::TrimSpace(*s));
  }
  // A paper width of 72 becomes 0. The font size is not among the trimmed fields, so large with a
  // space around it is cleared, not accepted.
  if (t.paper_width != 58 && t.paper_width != 80) t.paper_width = 0;
  if (t.font_size != "normal" && t.font_size != "large") t.font_size.clear();
  t.updated_at.clear();
}

// A tenant without a stored template gets a default one, not an error; other read errors are
// returned.
core::Result<ReceiptTemplate> TemplateStore::Load(int64_t tenant_id) const {
  auto row = configs_->Get(tenant_id, kReceiptTemplateKey);
  if (!row.ok()) {
    if (row.error().IsNoRows()) return ReceiptTemplate{};
    return row.error();
  }
  if (row->config_value.empty()) return ReceiptTemplate{};
  return DecodeTemplate(row->config_value);
}

// Hides read errors as well; use Load where a failure must be told from a template that was never
// set.
ReceiptTemplate TemplateStore::LoadOrEmpty(int64_t tenant_id) const {
  auto t = Load(tenant_id);
  return t.ok() ? *t : ReceiptTemplate{};
}

// Stores the text as given, without a check, so pass what EncodeTemplate made: DecodeTemplate
// would read text that is no JSON object as a default template.
core::Status TemplateStore::Save(int64_t tenant_id, const std::string& encoded) const {
  model::SysConfig c;
  c.id = core::MustNextID();
  c.tenant_id = tenant_id;
  c.config_key = std::string(kReceiptTemplateKey);
  c.config_value = encoded;
  c.config_type = "json";
  c.description = "POS 小票打印模板";
  return configs_->Upsert(c);
}

// Payments are read in subqueries, not joined, so a transaction paid in several parts stays one
// row and its change is summed over them. A missing transaction or a failed line query ends in an
// error; a failed member query does not.
core::Result<std::string> ReceiptService::GenerateReceipt(int64_t tenant_id, std::string_view txn_no) const {
  // The payment method of a split payment names every method, in the order they were taken.
  auto txn = db_->Get<TxnRow>(
      "SELECT t.txn_no, COALESCE(t.txn_type,'') AS txn_type, t.member_id, t.total_amount, t.discount_amount, t.paid_amount, "
      "(SELECT COALESCE(u.real_name, u.username) FROM sys_user u WHERE u.id=t.cashier_id AND "
      "u.tenant_id=t.tenant_id) AS cashier_name, "
      "(SELECT p.method_name FROM pos_payment p WHERE p.tenant_id=t.tenant_id AND p.txn_no=t.txn_no "
      "ORDER BY p.id LIMIT 1) AS method_name, "
      "(SELECT COALESCE(SUM(p.change_amount),0) FROM pos_payment p WHERE p.tenant_id=t.tenant_id AND "
      "p.txn_no=t.txn_no) AS change_amount, t.created_at "
      "FROM pos_transaction t WHERE t.tenant_id=:t AND t.txn_no=:n",
      {{"t", tenant_id}, {"n", txn_no}});
  if (!txn.ok()) {
    if (txn.error().IsNoRows()) return core::Error::Internal("fetch transaction: sql: no rows in result set");
    return core::Error::Internal("fetch transaction: " + txn.error().Text());
  }
  // The left join keeps a line whose product row is gone: it prints with an empty name but still
  // shows its quantity and amount.
  auto lines = db_->Select<LineRow>(
      "SELECT l.product_id, l.qty, l.sell_price, l.amount, p.product_name FROM pos_transaction_line l "
      "LEFT JOIN md_product p ON p.id=l.product_id AND p.tenant_id=l.tenant_id "
      "WHERE l.tenant_id=:t AND l.txn_no=:n ORDER BY l.id",
      {{"t", tenant_id}, {"n", txn_no}});
  if (!lines.ok()) return core::Error::Internal("fetch lines: " + lines.error().Text());

  ReceiptData r;
  if (txn->member_id.valid && txn->member_id.value > 0) {
    auto m = db_->Get<MemberRow>("SELECT member_name, card_no FROM mbr_member WHERE tenant_id=:t AND id=:id",
                                 {{"t", tenant_id}, {"id", txn->member_id.value}});
    // A failed lookup is passed over: the name stays empty and the layout leaves out the member
    // row.
    if (m.ok()) {
      r.member_name = Str(m->member_name);
      r.card_no = Str(m->card_no);
    }
  }
  for (const auto& l : *lines) {
    r.items.push_back(ReceiptItem{Str(l.product_name), l.qty, l.sell_price, l.amount});
  }
  // The stored stamp is UTC; the receipt shows the shop's own clock.
  core::TimePoint when{};
  // An unreadable stamp does not stop the receipt; the current time is printed in its place.
  if (!core::ParseUTC(txn->created_at, when)) when = core::SystemClock().Now();

  r.shop_name = tpl_.shop_name;
  r.address = tpl_.address;
  r.phone = tpl_.phone;
  r.footer = tpl_.footer;
  r.txn_no = txn->txn_no;
  r.cashier_name = Str(txn->cashier_name);
  r.time = when;
  // total_amount is the sum of the lines before the discount: it is the subtotal, and what was due is
  // that less the discount.
  r.subtotal = txn->total_amount;
  r.discount = txn->discount_amount;
  // A sale of 100.00 with 10.00 off shows subtotal 100.00 and total 90.00. Without a discount the
  // stored total is used as it is.
  r.total =
      txn->discount_amount > 0 ? core::roundTwo(txn->total_amount - txn->discount_amount) : txn->total_amount;
  r.payment_method = Str(txn->method_name);
  r.paid_amount = txn->paid_amount;
  if (txn->txn_type == "refund") {
    // A refund gives back its line amounts less what the sale never took in money (its discount
    // share), part of it onto the stored value and the rest paid out.
    r.refund = true;
    // A refund of 100.00 with a discount of 10.00 and 60.00 paid out gives total 90.00 and 30.00
    // back onto the stored value. The max holds that part at 0 when the payout exceeds the total,
    // and its row is then left out.
    r.total = core::roundTwo(txn->total_amount - txn->discount_amount);
    r.stored_back = std::max(0.0, core::roundTwo(r.total - txn->paid_amount));
  }
  r.change = txn->change_amount;
  // At 0 the layout leaves out the points row.
  r.points = 0;

  std::string bytes = BuildPOSReceipt(r, width_);
  log::Info("receipt generated", {{"txn_no", r.txn_no}, {"bytes", static_cast<int64_t>(bytes.size())}});
  return bytes;
}

TemplateStore::TemplateStore(const repo::Repos& repos) : TemplateStore(repos.sys_config) {}

ReceiptMaker::ReceiptMaker(const repo::Repos& repos) : db_(repos.db) {}

// Builds a service for this one call, so template and width can differ from receipt to receipt.
core::Result<std::string> ReceiptMaker::Generate(int64_t tenant_id, std::string_view txn_no,
                                                 const ReceiptTemplate& tpl, int width) const {
  return ReceiptService(db_, tpl, width).GenerateReceipt(tenant_id, txn_no);
}

}  // namespace norla::service::printer
