#pragma once

// Chain stores: a tenant's shops with one headquarters, the users assigned to each shop and per-shop
// product prices. Stamps of these tables are local time.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct Store {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string store_code{};
  std::string store_name{};
  int8_t is_hq = 0;             // 1 headquarters, 0 branch
  core::NullInt64 parent_id{};  // the headquarters (itself for the headquarters)
  core::NullInt64 warehouse_id{};
  core::NullString address{};
  core::NullString contact_name{};
  core::NullString contact_phone{};
  int8_t status = 1;  // 1 in use, 0 disabled
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(Store, id, tenant_id, store_code, store_name, is_hq, parent_id, warehouse_id, address,
             contact_name, contact_phone, status, created_at, updated_at)

struct StoreUser {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t store_id = 0;
  int64_t user_id = 0;
};
NORLA_FIELDS(StoreUser, id, tenant_id, store_id, user_id)

struct StorePriceRule {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t store_id = 0;
  int64_t product_id = 0;
  double price = 0;
  double min_price = 0;  // lowest price the shop may sell at
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(StorePriceRule, id, tenant_id, store_id, product_id, price, min_price, created_at, updated_at)

}  // namespace norla::model
