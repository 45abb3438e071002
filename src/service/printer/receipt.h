#pragma once

// The receipt of a stored till transaction laid out for the receipt printer, and the shop's receipt
// template (one setting per tenant) whose texts head and close it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class SysConfigRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::printer {

inline constexpr std::string_view kReceiptTemplateKey = "pos.receipt.template";
inline constexpr size_t kMaxTemplateBytes = 4096;

struct ReceiptTemplate {
  std::string shop_name, address, phone, title, footer;
  bool show_operator = false;
  bool show_member = false;
  std::string qrcode_content;
  int64_t paper_width = 0;  // 58 or 80 (mm); anything else is kept as 0
  std::string font_size;    // "normal" or "large"; anything else is kept empty
  std::string updated_at;   // never filled; left out of the JSON when empty
};

// Keys in field order, updated_at only when set.
core::Json TemplateToJson(const ReceiptTemplate& t);
// Compact JSON with <, > and & written as \u escapes (the stored form, and the size that is limited).
std::string EncodeTemplate(const ReceiptTemplate& t);
// Strict binding of a request body: every key present must have its field's type.
core::Status BindTemplate(const core::Json& body, ReceiptTemplate& out);
// Lenient decoding of a stored value: fields of the wrong type are skipped, the rest kept.
ReceiptTemplate DecodeTemplate(std::string_view text);
// Trims the texts and brings paper_width, font_size and updated_at to their stored forms.
void NormalizeTemplate(ReceiptTemplate& t);

class TemplateStore {
 public:
  explicit TemplateStore(std::shared_ptr<repo::SysConfigRepo> configs) : configs_(std::move(configs)) {}
  // Over the set's configuration store.
  explicit TemplateStore(const repo::Repos& repos);
  // The tenant's template; the empty template when none is saved; an error when the row is unreadable.
  core::Result<ReceiptTemplate> Load(int64_t tenant_id) const;
  // The same, with the empty template in place of any error.
  ReceiptTemplate LoadOrEmpty(int64_t tenant_id) const;
  // Saves the encoded template (at most kMaxTemplateBytes, checked by the caller).
  core::Status Save(int64_t tenant_id, const std::string& encoded) const;

 private:
  std::shared_ptr<repo::SysConfigRepo> configs_;
};

// Reads one transaction of the tenant with its cashier, payments, lines and member and lays out its
// receipt with the template's texts at `width` columns.
class ReceiptService {
 public:
  ReceiptService(std::shared_ptr<db::Database> db, const ReceiptTemplate& tpl, int width)
      : db_(std::move(db)), tpl_(tpl), width_(width) {}

  // Errors: "fetch transaction: ..." (none with that number in the tenant included), "fetch lines: ...".
  core::Result<std::string> GenerateReceipt(int64_t tenant_id, std::string_view txn_no) const;

 private:
  std::shared_ptr<db::Database> db_;
  ReceiptTemplate tpl_;
  int width_;
};

// The receipts of the set's database, each laid out with the template and width its call names.
class ReceiptMaker {
 public:
  explicit ReceiptMaker(const repo::Repos& repos);

  // What ReceiptService over this database, `tpl` and `width` generates for the transaction.
  core::Result<std::string> Generate(int64_t tenant_id, std::string_view txn_no, const ReceiptTemplate& tpl,
                                     int width) const;

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::service::printer
