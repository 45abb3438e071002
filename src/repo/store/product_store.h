/*
 * Declares the storage classes of the catalogue: products with their barcodes and images, and the
 * categories, brands and units used to describe them. Products leave in two steps, a soft delete
 * that Restore can undo and a hard delete that takes soft-deleted rows only; rows of the other
 * classes are deleted at once. To store a product with its barcodes and images as one unit, pass
 * the same transaction to the three Create overloads. Categories, brands and units have no such
 * overload and write on the shared handle.
 */
#pragma once

// SQLite implementations of the product catalogue stores. Each holds the shared database handle and
// nothing else; the forms without an executor run on the handle itself.

#include <memory>

#include "repo/product_repo.h"

namespace norla::db {
// Enough for the shared_ptr members, which do not need the complete type; the definitions in the
// .cc file include db.h.
class Database;
}

namespace norla::repo::store {

// Apart from GetDeletedByID and ListDeleted, the product reads that return names or whole lists
// look at live rows; check the comment of a method before using it on a deleted product.
class ProductStore : public ProductRepo {
 public:
  explicit ProductStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // Run this before deleting a category, so that no product keeps the id of a row that is gone.
  core::Status ClearCategoryID(int64_t tenant_id, int64_t category_id) override;
  core::Result<int64_t> CountByCategoryID(int64_t tenant_id, int64_t category_id) override;
  core::Status Create(const model::Product& p) override;
  core::Status Create(db::Executor& ex, const model::Product& p) override;
  // A true result holds for the moment of the query only; another writer may take or free the name
  // afterwards.
  core::Result<bool> ExistsByName(int64_t tenant_id, std::string_view name, int64_t exclude_id) override;
  core::Result<std::vector<std::string>> ExistingNames(int64_t tenant_id,
                                                       const std::vector<std::string>& names) override;
  core::Result<model::Product> GetByBarcode(int64_t tenant_id, std::string_view barcode) override;
  core::Result<model::Product> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::Product> GetDeletedByID(int64_t tenant_id, int64_t id) override;
  // Irreversible. Ask IsUsed first: document and till lines refer to products by id, and this
  // method does not look at them.
  core::Status HardDelete(int64_t tenant_id, int64_t id) override;
  core::Result<bool> IsUsed(int64_t tenant_id, int64_t id) override;
  core::Result<Paged<model::Product>> List(int64_t tenant_id, core::PageQuery& q) override;
  core::Result<std::vector<model::Product>> ListByIDs(int64_t tenant_id,
                                                      const std::vector<int64_t>& ids) override;
  // q carries the keyword and the page wanted, and is passed by non-const reference as in List.
  core::Result<Paged<model::Product>> ListDeleted(int64_t tenant_id, core::PageQuery& q) override;
  core::Status Restore(int64_t tenant_id, int64_t id) override;
  core::Status SoftDelete(int64_t tenant_id, int64_t id) override;
  // Changes the editable columns only; the product code and the creation data in the model are
  // ignored.
  core::Status Update(const model::Product& p) override;
  core::Status Update(db::Executor& ex, const model::Product& p) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Barcodes have no update: a changed code is a delete followed by a Create.
class BarcodeStore : public BarcodeRepo {
 public:
  explicit BarcodeStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::Barcode& b) override;
  core::Status Create(db::Executor& ex, const model::Barcode& b) override;
  core::Status DeleteByID(int64_t tenant_id, int64_t id) override;
  core::Status DeleteByProductID(int64_t tenant_id, int64_t product_id) override;
  core::Status DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) override;
  core::Result<std::vector<model::Barcode>> ListByProductID(int64_t tenant_id, int64_t product_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Deleting a category does not check for products in it; CountByCategoryID and ClearCategoryID of
// ProductStore serve for that.
class CategoryStore : public CategoryRepo {
 public:
  explicit CategoryStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::Category& c) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::Category> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::Category>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::Category& c) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class BrandStore : public BrandRepo {
 public:
  explicit BrandStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::Brand& b) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::Brand> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::Brand>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::Brand& b) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class UnitStore : public UnitRepo {
 public:
  explicit UnitStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::Unit& u) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::Unit> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::Unit>> ListAll(int64_t tenant_id) override;
  // Resolves several units with one query, for instance for a page of products. Ids without a row
  // in this tenant are simply absent from the result.
  core::Result<std::vector<model::Unit>> ListByIDs(int64_t tenant_id,
                                                   const std::vector<int64_t>& ids) override;
  core::Status Update(const model::Unit& u) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Stores image rows, several to a product; like barcodes they are replaced by deleting and
// creating. Deleting here removes rows and nothing else.
class ProductImageStore : public ProductImageRepo {
 public:
  explicit ProductImageStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::ProductImage& img) override;
  core::Status Create(db::Executor& ex, const model::ProductImage& img) override;
  core::Status DeleteByID(int64_t tenant_id, int64_t id) override;
  core::Status DeleteByProductID(int64_t tenant_id, int64_t product_id) override;
  core::Status DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) override;
  core::Result<std::vector<model::ProductImage>> ListByProductID(int64_t tenant_id,
                                                                 int64_t product_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
