/*
 * Plain value records of a tenant's product catalogue, holding data and defaults but no behaviour.
 * They refer to each other by numeric id alone: a product points to its category, brand and unit,
 * while barcodes and images point back to their product, so one product can have several of each.
 * Nothing here checks that an id exists or belongs to the same tenant, so code that joins these
 * records has to match tenant_id as well. Each NORLA_FIELDS list repeats the members of the struct
 * above it and has to change with it.
 */
#pragma once

// Records of the product catalogue: products, their barcodes and images, categories, brands, units.
// Time stamps are UTC texts "YYYY-MM-DD HH:MM:SS" filled by the database.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct Product {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string product_code{};
  std::string product_name{};
  core::NullString short_name{};
  core::NullString pinyin_name{};  // pinyin initials of the name, for search
  // These three links are null when absent, whereas Category.parent_id uses 0 for that.
  core::NullInt64 category_id{};
  core::NullInt64 brand_id{};
  core::NullInt64 unit_id{};
  core::NullString spec{};
  // Prices are binary doubles: 0.1 + 0.2 gives 0.30000000000000004, so sums need rounding to cents
  // before they are compared.
  double cost_price = 0;
  double retail_price = 0;
  double member_price = 0;
  double wholesale_price = 0;
  double min_stock = 0;
  double max_stock = 0;
  core::NullInt64 shelf_life_days{};
  int8_t batch_enabled = 0;
  int8_t status = 1;
  // A separate field from ProductImage.is_main: setting one does not change the other.
  core::NullString main_image_url{};
  core::NullString extra_fields{};  // a JSON text, stored unchanged
  core::NumInt64 sort_order = 0;
  int8_t is_active = 1;
  core::NumInt64 sync_version = 0;
  core::NullString device_id{};
  core::NullInt64 created_by{};
  core::NullInt64 updated_by{};
  std::string created_at{};
  std::string updated_at{};
  core::NullString deleted_at{};  // set while the product is deleted softly
};
NORLA_FIELDS(Product, id, tenant_id, product_code, product_name, short_name, pinyin_name, category_id,
             brand_id, unit_id, spec, cost_price, retail_price, member_price, wholesale_price, min_stock,
             max_stock, shelf_life_days, batch_enabled, status, main_image_url, extra_fields, sort_order,
             is_active, sync_version, device_id, created_by, updated_by, created_at, updated_at, deleted_at)

struct Barcode {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t product_id = 0;
  std::string barcode{};
  core::NullString barcode_type{};  // stored as given: NULL when the record has none
  core::NumInt64 sync_version = 0;
  std::string created_at{};
};
NORLA_FIELDS(Barcode, id, tenant_id, product_id, barcode, barcode_type, sync_version, created_at)

struct Category {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string category_name{};
  // Example: a category with id 7 and parent_id 3 sits under category 3; walking up ends at the
  // row whose parent_id is 0.
  int64_t parent_id = 0;  // 0 for a top-level category
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(Category, id, tenant_id, category_name, parent_id, sort_order, sync_version, created_at,
             updated_at)

struct Brand {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string brand_name{};
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
};
NORLA_FIELDS(Brand, id, tenant_id, brand_name, sort_order, sync_version, created_at)

struct Unit {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string unit_name{};
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
};
NORLA_FIELDS(Unit, id, tenant_id, unit_name, sort_order, sync_version, created_at)

struct ProductImage {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t product_id = 0;
  std::string image_url{};
  int8_t is_main = 0;
  core::NumInt64 sort_order = 0;
  std::string created_at{};
};
NORLA_FIELDS(ProductImage, id, tenant_id, product_id, image_url, is_main, sort_order, created_at)

}  // namespace norla::model
