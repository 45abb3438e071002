#pragma once

// A shop's switches: key/value rows of sys_config per tenant, read with a default for the missing
// case only: a read that fails is an error, so that no database error turns a guard off. The stock
// engine and the till read sales.disallow_negative_stock through GetBool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fields.h"
#include "core/result.h"
#include "service/inventory/engine.h"

namespace norla::repo {
class SysConfigRepo;
}

namespace norla::service::settings {

inline constexpr std::string_view kFlatPurchaseSell = "pricing.flat_purchase_sell";
inline constexpr std::string_view kUseLastPurchasePrice = "pricing.use_last_purchase_price";
inline constexpr std::string_view kDisallowNegativeStock = "sales.disallow_negative_stock";
inline constexpr std::string_view kPosAutoPrint = "pos.auto_print";
inline constexpr std::string_view kPosDefaultPrinter = "pos.default_printer";

// The five sales settings as one record (note the JSON key disallow_negative_stock_sale).
struct SalesSettings {
  bool flat_purchase_sell = false;
  bool use_last_purchase_price = false;
  bool disallow_negative_stock_sale = false;
  bool pos_auto_print = false;
  std::string pos_default_printer;
  static constexpr core::FieldRule kFieldRules[] = {
      core::StoredIn("pos_default_printer", "sys_config.config_value")};
};
NORLA_FIELDS(SalesSettings, flat_purchase_sell, use_last_purchase_price, disallow_negative_stock_sale,
             pos_auto_print, pos_default_printer)

// "1", "t", "T", "TRUE", "true", "True" -> true; "0", "f", "F", "FALSE", "false", "False" -> false;
// anything else -> nothing.
std::optional<bool> ParseBool(std::string_view text);

class Service : public inventory::SettingsReader {
 public:
  explicit Service(std::shared_ptr<repo::SysConfigRepo> repo) : repo_(std::move(repo)) {}

  // The stored boolean, or the default when the row is missing or not a boolean text; the error when
  // the row cannot be read.
  core::Result<bool> GetBool(int64_t tenant_id, std::string_view key, bool def) override;
  // The stored text (also when empty), or the default when the row is missing; the error when it
  // cannot be read.
  core::Result<std::string> GetString(int64_t tenant_id, std::string_view key, std::string_view def);
  core::Status SetBool(int64_t tenant_id, std::string_view key, bool value, std::string_view description);
  core::Status SetString(int64_t tenant_id, std::string_view key, std::string_view value,
                         std::string_view description);

  // Missing settings read as their defaults; the first that cannot be read fails the whole.
  core::Result<SalesSettings> GetSales(int64_t tenant_id);
  // Writes all five keys in order; stops at the first failure, keeping the keys written before it.
  core::Status UpdateSales(int64_t tenant_id, const SalesSettings* s);

 private:
  core::Status Set(int64_t tenant_id, std::string_view key, std::string value, std::string_view type,
                   std::string_view description);

  std::shared_ptr<repo::SysConfigRepo> repo_;
};

}  // namespace norla::service::settings
