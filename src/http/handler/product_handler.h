#pragma once

// Products with their barcodes, the recycle bin and the barcode lookup; the category tree, brands and
// units. The handler holds the repository set and no per-request state.

#include "core/clock.h"
#include "http/context.h"
#include "repo/repos.h"

namespace norla::http::handler {

class ProductHandler {
 public:
  explicit ProductHandler(repo::Repos repos, const core::Clock& clock = core::SystemClock())
      : repos_(std::move(repos)), clock_(clock) {}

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
  repo::SyncTracker& tracker() const { return *repos_.sync; }

  repo::Repos repos_;
  const core::Clock& clock_;
};

}  // namespace norla::http::handler
