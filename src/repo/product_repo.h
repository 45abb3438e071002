#pragma once

// The product catalogue: products (deleted softly first), barcodes, categories, brands, units and
// product images. Every statement is scoped to one tenant; a single-row read that finds nothing
// returns core::Error::NoRows(); writes that match no row are no error. Operations with a
// db::Executor& join the caller's transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/product.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

class ProductRepo {
 public:
  virtual ~ProductRepo() = default;
  // Unsets the category of every product (softly deleted ones too) that names it.
  virtual core::Status ClearCategoryID(int64_t tenant_id, int64_t category_id) = 0;
  // Live products of the category.
  virtual core::Result<int64_t> CountByCategoryID(int64_t tenant_id, int64_t category_id) = 0;
  virtual core::Status Create(const model::Product& p) = 0;
  virtual core::Status Create(db::Executor& ex, const model::Product& p) = 0;
  // Whether a live product other than exclude_id has exactly this name.
  virtual core::Result<bool> ExistsByName(int64_t tenant_id, std::string_view name, int64_t exclude_id) = 0;
  // Which of `names` live products of the tenant have, exactly as ExistsByName matches them; each name
  // at most once, in no set order.
  virtual core::Result<std::vector<std::string>> ExistingNames(int64_t tenant_id,
                                                               const std::vector<std::string>& names) = 0;
  // The live product carrying the barcode, active or not.
  virtual core::Result<model::Product> GetByBarcode(int64_t tenant_id, std::string_view barcode) = 0;
  virtual core::Result<model::Product> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Product> GetDeletedByID(int64_t tenant_id, int64_t id) = 0;
  // Removes a softly deleted product for good; a live one is never removed.
  virtual core::Status HardDelete(int64_t tenant_id, int64_t id) = 0;
  // Whether any document line (any status) or till line names the product.
  virtual core::Result<bool> IsUsed(int64_t tenant_id, int64_t id) = 0;
  // Live, active products: sort_order ascending, newest first within one sort_order.
  virtual core::Result<Paged<model::Product>> List(int64_t tenant_id, core::PageQuery& q) = 0;
  // Any number of identifiers; softly deleted products included; no defined order.
  virtual core::Result<std::vector<model::Product>> ListByIDs(int64_t tenant_id,
                                                              const std::vector<int64_t>& ids) = 0;
  // Softly deleted products, most recently deleted first.
  virtual core::Result<Paged<model::Product>> ListDeleted(int64_t tenant_id, core::PageQuery& q) = 0;
  virtual core::Status Restore(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status SoftDelete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status Update(const model::Product& p) = 0;
  virtual core::Status Update(db::Executor& ex, const model::Product& p) = 0;
};

class BarcodeRepo {
 public:
  virtual ~BarcodeRepo() = default;
  virtual core::Status Create(const model::Barcode& b) = 0;
  virtual core::Status Create(db::Executor& ex, const model::Barcode& b) = 0;
  virtual core::Status DeleteByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status DeleteByProductID(int64_t tenant_id, int64_t product_id) = 0;
  virtual core::Status DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) = 0;
  virtual core::Result<std::vector<model::Barcode>> ListByProductID(int64_t tenant_id,
                                                                    int64_t product_id) = 0;
};

class CategoryRepo {
 public:
  virtual ~CategoryRepo() = default;
  virtual core::Status Create(const model::Category& c) = 0;
  // Removes the row alone: children keep their parent_id, products their category_id.
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Category> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::Category>> ListAll(int64_t tenant_id) = 0;
  virtual core::Status Update(const model::Category& c) = 0;
};

class BrandRepo {
 public:
  virtual ~BrandRepo() = default;
  virtual core::Status Create(const model::Brand& b) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Brand> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::Brand>> ListAll(int64_t tenant_id) = 0;
  virtual core::Status Update(const model::Brand& b) = 0;
};

class UnitRepo {
 public:
  virtual ~UnitRepo() = default;
  virtual core::Status Create(const model::Unit& u) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Unit> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::Unit>> ListAll(int64_t tenant_id) = 0;
  virtual core::Result<std::vector<model::Unit>> ListByIDs(int64_t tenant_id,
                                                           const std::vector<int64_t>& ids) = 0;
  virtual core::Status Update(const model::Unit& u) = 0;
};

class ProductImageRepo {
 public:
  virtual ~ProductImageRepo() = default;
  virtual core::Status Create(const model::ProductImage& img) = 0;
  virtual core::Status Create(db::Executor& ex, const model::ProductImage& img) = 0;
  virtual core::Status DeleteByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status DeleteByProductID(int64_t tenant_id, int64_t product_id) = 0;
  virtual core::Status DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) = 0;
  // The main image first, then by sort_order.
  virtual core::Result<std::vector<model::ProductImage>> ListByProductID(int64_t tenant_id,
                                                                         int64_t product_id) = 0;
};

}  // namespace norla::repo
