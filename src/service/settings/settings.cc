/*
 * Reads and writes a tenant's settings as text rows held by the repository. Reads run through
 * GetString, which picks the default for a missing row, and GetBool only interprets the text it
 * gets back. Writes run through Set, which builds a whole row and upserts it. GetSales and
 * UpdateSales map the same five keys to and from one record, so a field added to one needs its
 * counterpart in the other. No value is cached here.
 */
#include "service/settings/settings.h"

#include "core/idgen.h"
#include "model/config.h"
#include "repo/config_repo.h"

namespace norla::service::settings {

namespace {
constexpr std::string_view kDescFlatPurchaseSell = "启用后采购入库审核会同步更新商品销售价 = 进货价";
constexpr std::string_view kDescUseLastPurchasePrice = "启用后采购单创建会预填上次该商品的采购价";
constexpr std::string_view kDescDisallowNegativeStock =
    "启用后零/负库存商品禁止销售（POS 收银与销售出库审核）";
constexpr std::string_view kDescPosAutoPrint =
    "启用后 POS 结算成功后自动调系统打印对话框打印小票。关闭时弹预览手动点击打印。";
constexpr std::string_view kDescPosDefaultPrinter =
    "桌面版默认热敏小票打印机名称; 空串 = 使用浏览器 window.print() 弹出系统对话框";
}  // namespace

// The match is exact, without trimming or case folding: "tRUE" or " 1" gives nothing, and GetBool
// then falls back to its default.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

core::Result<bool> Service::GetBool(int64_t tenant_id, std::string_view key, bool def) {
  // The default travels as text, so a missing row takes the same path as a stored one. With def =
  // true, a missing row gives "true" and parses to true, while a stored "yes" parses to nothing
  // and value_or supplies true.
  NORLA_ASSIGN_OR_RETURN(std::string text, GetString(tenant_id, key, def ? "true" : "false"));
  return ParseBool(text).value_or(def);
}

core::Result<std::string> Service::GetString(int64_t tenant_id, std::string_view key, std::string_view def) {
  auto row = repo_->Get(tenant_id, key);
  if (!row.ok()) {
    // Only the no-rows error turns into the default; other errors go up with the key added, which
    // shows what GetSales stopped on.
    if (row.error().IsNoRows()) return std::string(def);
    return row.error().Context("read setting " + std::string(key));
  }
  return std::move(row->config_value);
}

core::Status Service::Set(int64_t tenant_id, std::string_view key, std::string value, std::string_view type,
                          std::string_view description) {
  model::SysConfig c;
  // A fresh id is drawn for each write, since it isn't known here whether the key already has a
  // row.
  NORLA_ASSIGN_OR_RETURN(c.id, core::NextID());
  c.tenant_id = tenant_id;
  c.config_key = std::string(key);
  c.config_value = std::move(value);
  c.config_type = std::string(type);
  c.description = std::string(description);
  return repo_->Upsert(c);
}

core::Status Service::SetBool(int64_t tenant_id, std::string_view key, bool value,
                              std::string_view description) {
  // Both spellings are ones ParseBool accepts, so a written value reads back unchanged.
  return Set(tenant_id, key, value ? "true" : "false", "bool", description);
}

core::Status Service::SetString(int64_t tenant_id, std::string_view key, std::string_view value,
                                std::string_view description) {
  return Set(tenant_id, key, std::string(value), "string", description);
}

core::Result<SalesSettings> Service::GetSales(int64_t tenant_id) {
  SalesSettings s;
  NORLA_ASSIGN_OR_RETURN(s.flat_purchase_sell, GetBool(tenant_id, kFlatPurchaseSell, false));
  NORLA_ASSIGN_OR_RETURN(s.use_last_purchase_price, GetBool(tenant_id, kUseLastPurchasePrice, false));
  NORLA_ASSIGN_OR_RETURN(s.disallow_negative_stock_sale, GetBool(tenant_id, kDisallowNegativeStock, false));
  NORLA_ASSIGN_OR_RETURN(s.pos_auto_print, GetBool(tenant_id, kPosAutoPrint, false));
  // A missing row and a stored empty text look the same to the caller here.
  NORLA_ASSIGN_OR_RETURN(s.pos_default_printer, GetString(tenant_id, kPosDefaultPrinter, ""));
  return s;
}

core::Status Service::UpdateSales(int64_t tenant_id, const SalesSettings* s) {
  // Checked before the first write, so a null record changes nothing.
  if (s == nullptr) return core::Error::Internal("settings: nil sales settings payload");
  NORLA_TRY(SetBool(tenant_id, kFlatPurchaseSell, s->flat_purchase_sell, kDescFlatPurchaseSell));
  NORLA_TRY(SetBool(tenant_id, kUseLastPurchasePrice, s->use_last_purchase_price, kDescUseLastPurchasePrice));
  NORLA_TRY(SetBool(tenant_id, kDisallowNegativeStock, s->disallow_negative_stock_sale,
                    kDescDisallowNegativeStock));
  NORLA_TRY(SetBool(tenant_id, kPosAutoPrint, s->pos_auto_print, kDescPosAutoPrint));
  NORLA_TRY(SetString(tenant_id, kPosDefaultPrinter, s->pos_default_printer, kDescPosDefaultPrinter));
  return core::Ok();
}

}  // namespace norla::service::settings
