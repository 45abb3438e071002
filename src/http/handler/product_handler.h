#pragma once

// Products with their barcodes, the recycle bin and the barcode lookup; the category tree, brands and
// units: binding and answers over the product service; no per-request state.

#include <memory>

#include "http/context.h"

namespace norla::service::masterdata {
class ProductService;
}

namespace norla::http::handler {

class ProductHandler {
 public:
  explicit ProductHandler(std::shared_ptr<service::masterdata::ProductService> svc) : svc_(std::move(svc)) {}

  void ListProducts(Context& c);
  void CreateProduct(Context& c);
  void ListDeletedProducts(Context& c);
  void GetByBarcode(Context& c);
  void GetProduct(Context& c);
  void UpdateProduct(Context& c);
  void DeleteProduct(Context& c);
  void RestoreProduct(Context& c);
  void PermanentDeleteProduct(Context& c);

  void AddBarcode(Context& c);
  void DeleteBarcode(Context& c);

  void ListCategories(Context& c);
  void ListCategoryTree(Context& c);
  void CreateCategory(Context& c);
  void UpdateCategory(Context& c);
  void DeleteCategory(Context& c);

  void ListBrands(Context& c);
  void CreateBrand(Context& c);
  void UpdateBrand(Context& c);
  void DeleteBrand(Context& c);

  void ListUnits(Context& c);
  void CreateUnit(Context& c);
  void UpdateUnit(Context& c);
  void DeleteUnit(Context& c);

 private:
  std::shared_ptr<service::masterdata::ProductService> svc_;
};

}  // namespace norla::http::handler
