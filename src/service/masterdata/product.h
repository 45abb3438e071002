#pragma once

// Products with their barcodes and the recycle bin; the category tree, brands and units. Every read
// and write names the tenant, so an identifier of another tenant's row behaves as a missing row. Every
// row written here is reported to the sync tracker after its write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/product.h"
#include "repo/common.h"
#include "service/masterdata/category_tree.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::masterdata {

struct InitStockReq {
  core::FlexInt64 warehouse_id;
  double qty = 0;
};
NORLA_FIELDS(InitStockReq, warehouse_id, qty)

// The create and update bodies share their keys; product_code, barcodes and init_stock are read on
// create only.
struct ProductReq {
  std::string product_code;
  std::string product_name;
  std::string short_name;
  core::FlexInt64 category_id;
  core::FlexInt64 brand_id;
  core::FlexInt64 unit_id;
  std::string spec;
  double cost_price = 0;
  double retail_price = 0;
  double member_price = 0;
  double wholesale_price = 0;
  double min_stock = 0;
  double max_stock = 0;
  core::NumInt64 shelf_life_days = 0;
  int8_t batch_enabled = 0;
  int8_t status = 0;
  std::string product_nature;
  std::vector<std::string> barcodes;
  std::vector<InitStockReq> init_stock;
  static constexpr std::string_view kTable = "md_product";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("barcodes", "md_barcode.barcode"),
                                                    core::StoredIn("product_nature", "extra_fields")};
};
NORLA_FIELDS(ProductReq, product_code, product_name, short_name, category_id, brand_id, unit_id, spec,
             cost_price, retail_price, member_price, wholesale_price, min_stock, max_stock, shelf_life_days,
             batch_enabled, status, product_nature, barcodes, init_stock)

struct BarcodeReq {
  std::string barcode;
  std::string barcode_type;  // empty: "sub"
  static constexpr std::string_view kTable = "md_barcode";
};
NORLA_FIELDS(BarcodeReq, barcode, barcode_type)

struct CategoryReq {
  std::string category_name;
  core::FlexInt64 parent_id;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_category";
};
NORLA_FIELDS(CategoryReq, category_name, parent_id, sort_order)

struct BrandReq {
  std::string brand_name;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_brand";
};
NORLA_FIELDS(BrandReq, brand_name, sort_order)

struct UnitReq {
  std::string unit_name;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_unit";
};
NORLA_FIELDS(UnitReq, unit_name, sort_order)

// Refusals (code 10001) of the product and category rules.
inline const core::Error ErrProductNameExists =
    core::Error::New(errcode::ErrBadRequest.code(), "商品名称已存在");
inline const core::Error ErrProductInUse =
    core::Error::New(errcode::ErrBadRequest.code(), "该商品已被使用，不能删除，请改为停用");
inline const core::Error ErrProductInUsePermanent =
    core::Error::New(errcode::ErrBadRequest.code(), "该商品已被使用，无法彻底删除");
inline const core::Error ErrRestoreNameExists =
    core::Error::New(errcode::ErrBadRequest.code(), "已存在同名商品，无法恢复，请先修改现有商品名称");
inline const core::Error ErrParentMissing = core::Error::New(errcode::ErrBadRequest.code(), "父分类不存在");
inline const core::Error ErrSiblingName =
    core::Error::New(errcode::ErrBadRequest.code(), "同级下已存在同名分类");
inline const core::Error ErrCategoryNameEmpty =
    core::Error::New(errcode::ErrBadRequest.code(), "分类名称不能为空");
inline const core::Error ErrMoveUnderSelf =
    core::Error::New(errcode::ErrBadRequest.code(), "不能将分类移动到自身或其子分类下");

// A product with its barcodes and images; a list that could not be read is nullopt.
struct ProductDetail {
  model::Product product;
  std::optional<std::vector<model::Barcode>> barcodes;
  std::optional<std::vector<model::ProductImage>> images;
};

// Every category of a tenant and the tree over them (indexes into `all`).
struct CategoryTree {
  std::vector<model::Category> all;
  CategoryForest forest;
};

// Which optional keys an update body carried (a 0 or an empty text is a value, not absence).
struct ProductPresent {
  bool batch_enabled = false;
  bool status = false;
};
struct CategoryPresent {
  bool category_name = false;
  bool parent_id = false;
  bool sort_order = false;
};

class ProductService {
 public:
  explicit ProductService(const repo::Repos& repos, const core::Clock& clock = core::SystemClock());

  core::Result<repo::Paged<model::Product>> ListProducts(int64_t tenant_id, core::PageQuery& q) const;
  core::Result<repo::Paged<model::Product>> ListDeletedProducts(int64_t tenant_id, core::PageQuery& q) const;
  // ErrNotFound when the tenant has no such product (deleted ones included).
  core::Result<model::Product> GetProduct(int64_t tenant_id, int64_t id) const;
  core::Result<ProductDetail> GetProductDetail(int64_t tenant_id, int64_t id) const;
  core::Result<model::Product> GetByBarcode(int64_t tenant_id, std::string_view barcode) const;
  // A product name is unique among the tenant's products.
  core::Result<model::Product> CreateProduct(int64_t tenant_id, ProductReq req, int64_t user_id);
  core::Result<model::Product> UpdateProduct(int64_t tenant_id, model::Product p, const ProductReq& req,
                                             const ProductPresent& present, int64_t user_id);
  // To the recycle bin; a product used by any document is refused.
  core::Status DeleteProduct(int64_t tenant_id, int64_t id);
  core::Status RestoreProduct(int64_t tenant_id, int64_t id);
  // Removes a product of the recycle bin with its barcodes and images.
  core::Status PermanentDeleteProduct(int64_t tenant_id, int64_t id);

  core::Result<model::Barcode> AddBarcode(int64_t tenant_id, int64_t product_id, const BarcodeReq& req);
  core::Status DeleteBarcode(int64_t tenant_id, int64_t id);

  // The categories whose name contains `keyword` (all of them for an empty one).
  core::Result<std::vector<model::Category>> ListCategories(int64_t tenant_id,
                                                            const std::string& keyword) const;
  core::Result<CategoryTree> GetCategoryTree(int64_t tenant_id) const;
  core::Result<model::Category> GetCategory(int64_t tenant_id, int64_t id) const;
  // The parent exists, siblings have distinct names, and a category never moves below itself.
  core::Result<model::Category> CreateCategory(int64_t tenant_id, const CategoryReq& req);
  core::Result<model::Category> UpdateCategory(int64_t tenant_id, model::Category cat, const CategoryReq& req,
                                               const CategoryPresent& present);
  // Products lose the category even when the row itself is already gone.
  core::Status DeleteCategory(int64_t tenant_id, int64_t id);

  core::Result<std::vector<model::Brand>> ListBrands(int64_t tenant_id) const;
  core::Result<model::Brand> GetBrand(int64_t tenant_id, int64_t id) const;
  core::Result<model::Brand> CreateBrand(int64_t tenant_id, const BrandReq& req);
  core::Result<model::Brand> UpdateBrand(int64_t tenant_id, model::Brand b, const BrandReq& req,
                                         bool has_sort_order);
  core::Status DeleteBrand(int64_t tenant_id, int64_t id);

  core::Result<std::vector<model::Unit>> ListUnits(int64_t tenant_id) const;
  core::Result<model::Unit> GetUnit(int64_t tenant_id, int64_t id) const;
  core::Result<model::Unit> CreateUnit(int64_t tenant_id, const UnitReq& req);
  core::Result<model::Unit> UpdateUnit(int64_t tenant_id, model::Unit u, const UnitReq& req,
                                       bool has_sort_order);
  core::Status DeleteUnit(int64_t tenant_id, int64_t id);

 private:
  std::shared_ptr<const repo::Repos> repos_;
  const core::Clock& clock_;
};

}  // namespace norla::service::masterdata
