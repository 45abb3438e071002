/*
 * Holds the tenant's rules for products, barcodes, categories, brands and units above the
 * repositories. A write follows a fixed path: validate, store, then report to the sync tracker, so
 * a refused or failed store call returns before its report. Updates receive the row the caller has
 * loaded, lay the request over it and write the result back. Creating a product only fills in the
 * row here; product_create.cc runs the transaction. Brands and units go through the shared
 * name-and-order templates of rows.h, while categories have checks of their own that work on the
 * tenant's full list.
 */
#include "service/masterdata/product.h"

#include <utility>

#include "core/idgen.h"
#include "core/json.h"
#include "core/pinyin.h"
#include "core/text.h"
#include "repo/product_repo.h"
#include "repo/repos.h"
#include "repo/sync_tracker.h"
#include "service/masterdata/product_create.h"
#include "service/masterdata/rows.h"

namespace norla::service::masterdata {

namespace {

// {"product_nature":"<text>"}, or null for an empty nature.
core::NullString BuildExtraFields(const std::string& nature) {
  // Null rather than an empty object, so an update with an empty nature clears the column.
  if (nature.empty()) return {};
  core::Json j = core::Json::object();
  // Building the text through the JSON library keeps it valid when the nature contains quotes or
  // backslashes.
  j["product_nature"] = nature;
  return j.dump();
}

// The columns a create and an update take from the body in the same way.
void ApplyCommonFields(model::Product& p, const ProductReq& b) {
  // These assignments are unconditional, so on an update a field left at its default overwrites
  // the stored value: an empty short_name stores null and a cost_price of 0 stores 0. Fields that
  // must survive a missing key belong in UpdateProduct behind a ProductPresent flag.
  p.short_name = NullIfEmpty(b.short_name);
  p.category_id = NullIfZero(b.category_id.value);
  p.brand_id = NullIfZero(b.brand_id.value);
  p.unit_id = NullIfZero(b.unit_id.value);
  p.spec = NullIfEmpty(b.spec);
  p.cost_price = b.cost_price;
  p.retail_price = b.retail_price;
  p.member_price = b.member_price;
  p.wholesale_price = b.wholesale_price;
  p.min_stock = b.min_stock;
  p.max_stock = b.max_stock;
  // Zero and negative lives both become null, while 30 is stored as 30. The identifiers above turn
  // only an exact 0 into null.
  p.shelf_life_days = b.shelf_life_days > 0 ? core::NullInt64(b.shelf_life_days) : core::NullInt64();
  p.extra_fields = BuildExtraFields(b.product_nature);
}

// Refuses `name` when another product of the tenant carries it (`self_id` 0: any product).
core::Status CheckNameFree(repo::ProductRepo& products, int64_t tenant_id, const std::string& name,
                           int64_t self_id, const core::Error& taken) {
  // A failed lookup answers ErrInternal instead of counting the name as free. `taken` lets create
  // and restore refuse with different messages for the same rule.
  auto exists = products.ExistsByName(tenant_id, name, self_id);
  if (!exists.ok()) return errcode::ErrInternal;
  if (*exists) return taken;
  return core::Ok();
}

// Reports product `id` as updated with its row as read by `read`, or without a row when it cannot be
// read.
template <class Read>
void TrackProductUpdate(repo::SyncTracker& tracker, int64_t tenant_id, int64_t id, Read read) {
  // The caller supplies the read because the row's place depends on the operation: a delete reads
  // it from the recycle bin, a restore from the live products.
  auto row = read();
  if (row.ok()) {
    repo::TrackRow(tracker, tenant_id, "md_product", id, "UPDATE", *row);
  } else {
    // The write has already succeeded, so an unreadable row must not turn the operation into an
    // error; the identifier is still reported.
    tracker.Track(tenant_id, "md_product", id, "UPDATE", nullptr);
  }
}

// Whether `id` is 0 (the root) or one of `all`.
bool ParentExists(const std::vector<model::Category>& all, int64_t id) {
  // The root has no row of its own, so 0 has to be accepted before the scan. `all` must be the
  // tenant's complete list, or an existing parent would be refused.
  if (id == 0) return true;
  for (const auto& cat : all) {
    if (cat.id == id) return true;
  }
  return false;
}

}  // namespace

// The Repos struct is copied, so the caller's own may go away, and copies of the service share
// that one. The clock is kept by reference and must outlive the service.
ProductService::ProductService(const repo::Repos& repos, const core::Clock& clock)
    : repos_(std::make_shared<const repo::Repos>(repos)), clock_(clock) {}

// ---- products ---------------------------------------------------------------------------------------

core::Result<repo::Paged<model::Product>> ProductService::ListProducts(int64_t tenant_id,
                                                                       core::PageQuery& q) const {
  return repos_->product->List(tenant_id, q);
}

core::Result<repo::Paged<model::Product>> ProductService::ListDeletedProducts(int64_t tenant_id,
                                                                              core::PageQuery& q) const {
  return repos_->product->ListDeleted(tenant_id, q);
}

core::Result<model::Product> ProductService::GetProduct(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->product->GetByID(tenant_id, id));
}

core::Result<ProductDetail> ProductService::GetProductDetail(int64_t tenant_id, int64_t id) const {
  // Only the product is required. A list that fails to load becomes nullopt, which a caller can
  // tell from the empty list of a product without barcodes.
  NORLA_ASSIGN_OR_RETURN(auto p, GetProduct(tenant_id, id));
  ProductDetail d;
  d.product = std::move(p);
  d.barcodes = IfRead(repos_->barcode->ListByProductID(tenant_id, id));
  d.images = IfRead(repos_->product_image->ListByProductID(tenant_id, id));
  return d;
}

core::Result<model::Product> ProductService::GetByBarcode(int64_t tenant_id, std::string_view barcode) const {
  return OrNotFound(repos_->product->GetByBarcode(tenant_id, barcode));
}

core::Result<model::Product> ProductService::CreateProduct(int64_t tenant_id, ProductReq req,
                                                           int64_t user_id) {
  if (req.product_name.empty()) return errcode::ErrBadRequest;
  NORLA_TRY(CheckNameFree(*repos_->product, tenant_id, req.product_name, 0, ErrProductNameExists));

  NewProduct in;
  // `p` refers into `in`, so filling it fills what is handed over below. It must not be used once
  // `in` has been moved.
  model::Product& p = in.product;
  p.id = core::MustNextID();
  p.tenant_id = tenant_id;
  p.product_code = req.product_code;
  // With an empty code the choice is left to the transaction, which can try another code when one
  // is taken.
  in.generate_code = req.product_code.empty();
  p.product_name = req.product_name;
  ApplyCommonFields(p, req);
  p.batch_enabled = req.batch_enabled;
  p.pinyin_name = core::Initials(p.product_name);
  // A new product starts active whatever status the request carries.
  p.status = 1;
  p.is_active = 1;
  p.created_by = user_id;
  p.updated_by = user_id;
  in.barcodes = std::move(req.barcodes);
  // Entries are passed on unfiltered; those without a warehouse or a positive quantity are dropped
  // when the stock is written.
  for (const auto& e : req.init_stock) in.init_stock.push_back({e.warehouse_id.value, e.qty});
  // The qualification is needed: inside this member function the bare name would find the member,
  // not the free function.
  return masterdata::CreateProduct(*repos_, std::move(in), clock_);
}

core::Result<model::Product> ProductService::UpdateProduct(int64_t tenant_id, model::Product p,
                                                           const ProductReq& req,
                                                           const ProductPresent& present, int64_t user_id) {
  // An empty or unchanged name is no rename, so the stored one stays and the lookup is skipped.
  // Passing p.id keeps the product from clashing with itself.
  if (!req.product_name.empty() && req.product_name != p.product_name) {
    NORLA_TRY(CheckNameFree(*repos_->product, tenant_id, req.product_name, p.id, ErrProductNameExists));
    p.product_name = req.product_name;
  }
  ApplyCommonFields(p, req);
  // The flags separate a sent 0 from a missing key: batch_enabled 0 with the flag set switches it
  // off, without the flag the stored value stays.
  if (present.batch_enabled) p.batch_enabled = req.batch_enabled;
  if (present.status) p.status = req.status;
  // Recomputed after the name is settled, and even without a rename, so the initials match the
  // name being written.
  p.pinyin_name = core::Initials(p.product_name);
  p.updated_by = user_id;
  NORLA_TRY(repos_->product->Update(p));
  repo::TrackRow(*repos_->sync, tenant_id, "md_product", p.id, "UPDATE", p);
  return p;
}

core::Status ProductService::DeleteProduct(int64_t tenant_id, int64_t id) {
  auto used = repos_->product->IsUsed(tenant_id, id);
  // When usage cannot be determined the product is kept.
  if (!used.ok()) return errcode::ErrInternal;
  if (*used) return ErrProductInUse;
  NORLA_TRY(repos_->product->SoftDelete(tenant_id, id));
  // Read after the soft delete, so the report carries the row in its deleted state.
  TrackProductUpdate(*repos_->sync, tenant_id, id,
                     [&] { return repos_->product->GetDeletedByID(tenant_id, id); });
  return core::Ok();
}

core::Status ProductService::RestoreProduct(int64_t tenant_id, int64_t id) {
  auto deleted = repos_->product->GetDeletedByID(tenant_id, id);
  if (!deleted.ok()) return core::NotFoundOr(deleted.error());
  // Another product may have taken the name while this one lay in the recycle bin. Checking before
  // Restore means a refusal leaves it there.
  NORLA_TRY(CheckNameFree(*repos_->product, tenant_id, deleted->product_name, id, ErrRestoreNameExists));
  NORLA_TRY(repos_->product->Restore(tenant_id, id));
  TrackProductUpdate(*repos_->sync, tenant_id, id, [&] { return repos_->product->GetByID(tenant_id, id); });
  return core::Ok();
}

core::Status ProductService::PermanentDeleteProduct(int64_t tenant_id, int64_t id) {
  auto used = repos_->product->IsUsed(tenant_id, id);
  if (!used.ok()) return errcode::ErrInternal;
  if (*used) return ErrProductInUsePermanent;
  // Being in the recycle bin is a precondition: a live product has to go through DeleteProduct
  // first.
  if (auto deleted = repos_->product->GetDeletedByID(tenant_id, id); !deleted.ok())
    return core::NotFoundOr(deleted.error());

  // The identifiers must be collected before the rows go, since the deletion reports below need
  // them.
  auto barcodes = repos_->barcode->ListByProductID(tenant_id, id);
  if (!repos_->barcode->DeleteByProductID(tenant_id, id).ok()) return errcode::ErrInternal;
  if (barcodes.ok()) {
    for (const auto& b : *barcodes) repo::TrackDelete(*repos_->sync, tenant_id, "md_barcode", b.id);
  }
  (void)repos_->product_image->DeleteByProductID(tenant_id, id);
  // The product goes last, so a failure to remove its barcodes leaves it in the recycle bin. A
  // failure to remove the images does not stop the deletion.
  NORLA_TRY(repos_->product->HardDelete(tenant_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_product", id);
  return core::Ok();
}

// ---- barcodes ---------------------------------------------------------------------------------------

core::Result<model::Barcode> ProductService::AddBarcode(int64_t tenant_id, int64_t product_id,
                                                        const BarcodeReq& req) {
  if (req.barcode.empty()) return errcode::ErrBadRequest;
  // A barcode of no product of the tenant could be neither shown nor removed, and would hold its code.
  NORLA_TRY(GetProduct(tenant_id, product_id));
  model::Barcode b;
  b.id = core::MustNextID();
  b.tenant_id = tenant_id;
  b.product_id = product_id;
  b.barcode = req.barcode;
  // Barcodes added later default to "sub", whereas those stored along with a new product are
  // "main".
  b.barcode_type = req.barcode_type.empty() ? std::string("sub") : req.barcode_type;
  // No lookup for an existing code is made here; a conflict found by the store reaches the caller
  // as the store's own error.
  NORLA_TRY(repos_->barcode->Create(b));
  repo::TrackRow(*repos_->sync, tenant_id, "md_barcode", b.id, "INSERT", b);
  return b;
}

core::Status ProductService::DeleteBarcode(int64_t tenant_id, int64_t id) {
  NORLA_TRY(repos_->barcode->DeleteByID(tenant_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_barcode", id);
  return core::Ok();
}

// ---- categories -------------------------------------------------------------------------------------

core::Result<std::vector<model::Category>> ProductService::ListCategories(int64_t tenant_id,
                                                                          const std::string& keyword) const {
  NORLA_ASSIGN_OR_RETURN(auto all, repos_->category->ListAll(tenant_id));
  if (keyword.empty()) return all;
  std::vector<model::Category> kept;
  for (auto& cat : all) {
    // A byte-wise substring match, so case matters: "tea" does not find "Green Tea". The result is
    // flat, and the parents of a match are not added.
    if (cat.category_name.find(keyword) != std::string::npos) kept.push_back(std::move(cat));
  }
  return kept;
}

core::Result<CategoryTree> ProductService::GetCategoryTree(int64_t tenant_id) const {
  NORLA_ASSIGN_OR_RETURN(auto all, repos_->category->ListAll(tenant_id));
  // Built from the root while `all` is still in place. The forest holds indexes rather than
  // pointers, so moving the vector afterwards does not disturb it.
  CategoryForest forest = BuildCategoryTree(all, 0);
  return CategoryTree{std::move(all), std::move(forest)};
}

core::Result<model::Category> ProductService::GetCategory(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->category->GetByID(tenant_id, id));
}

core::Result<model::Category> ProductService::CreateCategory(int64_t tenant_id, const CategoryReq& req) {
  if (req.category_name.empty()) return errcode::ErrBadRequest;
  NORLA_ASSIGN_OR_RETURN(auto all, repos_->category->ListAll(tenant_id));
  const int64_t parent = req.parent_id.value;
  if (!ParentExists(all, parent)) return ErrParentMissing;
  for (const auto& cat : all) {
    // Names need to differ only under the same parent: "Tea" under 0 and "Tea" under 5 can
    // coexist.
    if (cat.parent_id == parent && cat.category_name == req.category_name) return ErrSiblingName;
  }
  model::Category cat;
  cat.id = core::MustNextID();
  cat.tenant_id = tenant_id;
  cat.category_name = req.category_name;
  cat.parent_id = parent;
  cat.sort_order = req.sort_order;
  NORLA_TRY(repos_->category->Create(cat));
  repo::TrackRow(*repos_->sync, tenant_id, "md_category", cat.id, "INSERT", cat);
  return cat;
}

core::Result<model::Category> ProductService::UpdateCategory(int64_t tenant_id, model::Category cat,
                                                             const CategoryReq& req,
                                                             const CategoryPresent& present) {
  std::string name = cat.category_name;
  if (present.category_name) {
    // Unlike a product's empty name, which is ignored, a category name that was sent but is blank
    // after trimming is refused.
    name = std::string(core::TrimSpace(req.category_name));
    if (name.empty()) return ErrCategoryNameEmpty;
  }
  // A sent 0 moves the category to the root; a missing key keeps its present parent.
  const int64_t parent = present.parent_id ? req.parent_id.value : cat.parent_id;

  NORLA_ASSIGN_OR_RETURN(auto all, repos_->category->ListAll(tenant_id));
  if (parent != 0) {
    if (!ParentExists(all, parent)) return ErrParentMissing;
    // With 1 above 2 above 3, moving 1 under 3 would close a loop and cut all three off from the
    // root.
    if (parent == cat.id || IsDescendant(all, cat.id, parent)) return ErrMoveUnderSelf;
  }
  // A change of sort order alone skips the scan. A move is checked against the siblings under the
  // new parent, even when the name stays the same.
  if (name != cat.category_name || parent != cat.parent_id) {
    for (const auto& other : all) {
      if (other.id != cat.id && other.parent_id == parent && other.category_name == name)
        return ErrSiblingName;
    }
  }
  cat.category_name = name;
  cat.parent_id = parent;
  if (present.sort_order) cat.sort_order = req.sort_order;
  NORLA_TRY(repos_->category->Update(cat));
  repo::TrackRow(*repos_->sync, tenant_id, "md_category", cat.id, "UPDATE", cat);
  return cat;
}

core::Status ProductService::DeleteCategory(int64_t tenant_id, int64_t id) {
  // A failed clean-up of the products does not keep the category.
  (void)repos_->product->ClearCategoryID(tenant_id, id);
  // Categories share the delete of brands and units: the removal is reported only if the store
  // accepted it.
  return DeleteNamed(*repos_->category, *repos_->sync, "md_category", tenant_id, id);
}

// ---- brands and units -------------------------------------------------------------------------------

core::Result<std::vector<model::Brand>> ProductService::ListBrands(int64_t tenant_id) const {
  return repos_->brand->ListAll(tenant_id);
}

core::Result<model::Brand> ProductService::GetBrand(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->brand->GetByID(tenant_id, id));
}

core::Result<model::Brand> ProductService::CreateBrand(int64_t tenant_id, const BrandReq& req) {
  // The member pointer tells the shared template which field holds the name, so brands and units
  // follow one rule.
  return CreateNamed(*repos_->brand, *repos_->sync, "md_brand", &model::Brand::brand_name, tenant_id,
                     req.brand_name, req.sort_order);
}

core::Result<model::Brand> ProductService::UpdateBrand(int64_t tenant_id, model::Brand b, const BrandReq& req,
                                                       bool has_sort_order) {
  // has_sort_order is needed because 0 is a valid order: with a stored 5 and a request value of 0,
  // false keeps 5 and true stores 0.
  return UpdateNamed(*repos_->brand, *repos_->sync, "md_brand", &model::Brand::brand_name, tenant_id,
                     std::move(b), req.brand_name, req.sort_order, has_sort_order);
}

core::Status ProductService::DeleteBrand(int64_t tenant_id, int64_t id) {
  return DeleteNamed(*repos_->brand, *repos_->sync, "md_brand", tenant_id, id);
}

core::Result<std::vector<model::Unit>> ProductService::ListUnits(int64_t tenant_id) const {
  return repos_->unit->ListAll(tenant_id);
}

core::Result<model::Unit> ProductService::GetUnit(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->unit->GetByID(tenant_id, id));
}

core::Result<model::Unit> ProductService::CreateUnit(int64_t tenant_id, const UnitReq& req) {
  // The table name passed here labels the report, while the store decides where the row goes. The
  // two must be changed together, as the compiler would not notice a mismatch.
  return CreateNamed(*repos_->unit, *repos_->sync, "md_unit", &model::Unit::unit_name, tenant_id,
                     req.unit_name, req.sort_order);
}

core::Result<model::Unit> ProductService::UpdateUnit(int64_t tenant_id, model::Unit u, const UnitReq& req,
                                                     bool has_sort_order) {
  // The caller's loaded row is moved in, and the row as written comes back.
  return UpdateNamed(*repos_->unit, *repos_->sync, "md_unit", &model::Unit::unit_name, tenant_id,
                     std::move(u), req.unit_name, req.sort_order, has_sort_order);
}

core::Status ProductService::DeleteUnit(int64_t tenant_id, int64_t id) {
  return DeleteNamed(*repos_->unit, *repos_->sync, "md_unit", tenant_id, id);
}

}  // namespace norla::service::masterdata
