#include "http/handler/product_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/pinyin.h"
#include "core/text.h"
#include "http/handler/masterdata_bind.h"
#include "repo/product_repo.h"
#include "service/masterdata/category_tree.h"
#include "service/masterdata/product_create.h"

namespace norla::http::handler {

using core::Json;
using core::NumInt64;

namespace {

struct InitStockBody {
  core::FlexInt64 warehouse_id;
  double qty = 0;
};
NORLA_FIELDS(InitStockBody, warehouse_id, qty)

// The create and update bodies share their keys; product_code, barcodes and init_stock are read on
// create only.
struct ProductBody {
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
  NumInt64 shelf_life_days = 0;
  int8_t batch_enabled = 0;
  int8_t status = 0;
  std::string product_nature;
  std::vector<std::string> barcodes;
  std::vector<InitStockBody> init_stock;
  static constexpr std::string_view kTable = "md_product";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("barcodes", "md_barcode.barcode"),
                                                    core::StoredIn("product_nature", "extra_fields")};
};
NORLA_FIELDS(ProductBody, product_code, product_name, short_name, category_id, brand_id, unit_id, spec,
             cost_price, retail_price, member_price, wholesale_price, min_stock, max_stock, shelf_life_days,
             batch_enabled, status, product_nature, barcodes, init_stock)

struct BarcodeBody {
  std::string barcode;
  std::string barcode_type;
  static constexpr std::string_view kTable = "md_barcode";
};
NORLA_FIELDS(BarcodeBody, barcode, barcode_type)

struct CategoryBody {
  std::string category_name;
  core::FlexInt64 parent_id;
  NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_category";
};
NORLA_FIELDS(CategoryBody, category_name, parent_id, sort_order)

struct BrandBody {
  std::string brand_name;
  NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_brand";
};
NORLA_FIELDS(BrandBody, brand_name, sort_order)

struct UnitBody {
  std::string unit_name;
  NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_unit";
};
NORLA_FIELDS(UnitBody, unit_name, sort_order)

const core::Error kErrNameExists = core::Error::New(10001, "商品名称已存在");
const core::Error kErrInUse = core::Error::New(10001, "该商品已被使用，不能删除，请改为停用");
const core::Error kErrInUsePermanent = core::Error::New(10001, "该商品已被使用，无法彻底删除");
const core::Error kErrRestoreNameExists =
    core::Error::New(10001, "已存在同名商品，无法恢复，请先修改现有商品名称");
const core::Error kErrParentMissing = core::Error::New(10001, "父分类不存在");
const core::Error kErrSiblingName = core::Error::New(10001, "同级下已存在同名分类");
const core::Error kErrCategoryNameEmpty = core::Error::New(10001, "分类名称不能为空");
const core::Error kErrMoveUnderSelf = core::Error::New(10001, "不能将分类移动到自身或其子分类下");

// {"product_nature":"<text>"}, or null for an empty nature.
core::NullString BuildExtraFields(const std::string& nature) {
  if (nature.empty()) return {};
  Json j = Json::object();
  j["product_nature"] = nature;
  return j.dump();
}

// The columns a create and an update take from the body in the same way.
void ApplyCommonFields(model::Product& p, const ProductBody& b) {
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
  p.shelf_life_days = b.shelf_life_days > 0 ? core::NullInt64(b.shelf_life_days) : core::NullInt64();
  p.extra_fields = BuildExtraFields(b.product_nature);
}

Json CategoryTreeJson(const std::vector<model::Category>& all,
                      const service::masterdata::CategoryForest& forest) {
  // Built bottom-up without recursion: a frame is finished once all its children are.
  struct Frame {
    size_t node;
    size_t next = 0;
    Json children = Json::array();
  };
  Json roots = Json::array();
  for (size_t root : forest.roots) {
    std::vector<Frame> stack;
    stack.push_back(Frame{root});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& node = forest.nodes[top.node];
      if (top.next < node.children.size()) {
        size_t child = node.children[top.next++];
        stack.push_back(Frame{child});
        continue;
      }
      Json j = core::ToJson(all[node.index]);
      if (!top.children.empty()) j["children"] = std::move(top.children);
      stack.pop_back();
      if (stack.empty()) {
        roots.push_back(std::move(j));
      } else {
        stack.back().children.push_back(std::move(j));
      }
    }
  }
  return roots.empty() ? Json(nullptr) : roots;
}

}  // namespace

// ---- products ---------------------------------------------------------------------------------------

void ProductHandler::ListProducts(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.product->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithRecordPage(page->items, page->total, q.page, q.page_size);
}

void ProductHandler::ListDeletedProducts(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.product->ListDeleted(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithRecordPage(page->items, page->total, q.page, q.page_size);
}

void ProductHandler::GetProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto p = repos_.product->GetByID(tenant, *id);
  if (!p.ok()) return c.Fail(errcode::ErrNotFound);
  auto barcodes = repos_.barcode->ListByProductID(tenant, *id);
  auto images = repos_.product_image->ListByProductID(tenant, *id);
  Json data = Json::object();
  data["product"] = core::ToJson(*p);
  data["barcodes"] = barcodes.ok() ? core::JsonListOrNull(*barcodes) : Json(nullptr);
  data["images"] = images.ok() ? core::JsonListOrNull(*images) : Json(nullptr);
  c.OK(data);
}

void ProductHandler::CreateProduct(Context& c) {
  ProductBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.product_name.empty()) return c.Fail(errcode::ErrBadRequest);
  const int64_t tenant = c.TenantID();
  const int64_t user = c.UserID();

  auto exists = repos_.product->ExistsByName(tenant, body.product_name, 0);
  if (!exists.ok()) return c.Fail(errcode::ErrInternal);
  if (*exists) return c.Fail(kErrNameExists);

  service::masterdata::NewProduct in;
  model::Product& p = in.product;
  p.id = core::MustNextID();
  p.tenant_id = tenant;
  p.product_code = body.product_code;
  in.generate_code = body.product_code.empty();
  p.product_name = body.product_name;
  ApplyCommonFields(p, body);
  p.batch_enabled = body.batch_enabled;
  p.pinyin_name = core::Initials(p.product_name);
  p.status = 1;
  p.is_active = 1;
  p.created_by = user;
  p.updated_by = user;
  in.barcodes = std::move(body.barcodes);
  for (const auto& e : body.init_stock) in.init_stock.push_back({e.warehouse_id.value, e.qty});

  auto created = service::masterdata::CreateProduct(repos_, std::move(in), clock_);
  if (!created.ok()) return c.Fail(created.error());
  c.OK(core::ToJson(*created));
}

void ProductHandler::UpdateProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.product->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Product p = std::move(found).value();

  ProductBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());

  if (!body.product_name.empty() && body.product_name != p.product_name) {
    auto exists = repos_.product->ExistsByName(tenant, body.product_name, p.id);
    if (!exists.ok()) return c.Fail(errcode::ErrInternal);
    if (*exists) return c.Fail(kErrNameExists);
    p.product_name = body.product_name;
  }
  ApplyCommonFields(p, body);
  if (Has(*raw, "batch_enabled")) p.batch_enabled = body.batch_enabled;
  if (Has(*raw, "status")) p.status = body.status;
  p.pinyin_name = core::Initials(p.product_name);
  p.updated_by = c.UserID();

  auto st = repos_.product->Update(p);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_product", p.id, "UPDATE", p);
  c.OK(core::ToJson(p));
}

void ProductHandler::DeleteProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto used = repos_.product->IsUsed(tenant, *id);
  if (!used.ok()) return c.Fail(errcode::ErrInternal);
  if (*used) return c.Fail(kErrInUse);
  auto st = repos_.product->SoftDelete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  auto row = repos_.product->GetDeletedByID(tenant, *id);
  if (row.ok()) {
    repo::TrackRow(tracker(), tenant, "md_product", *id, "UPDATE", *row);
  } else {
    tracker().Track(tenant, "md_product", *id, "UPDATE", nullptr);
  }
  c.OK();
}

void ProductHandler::RestoreProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto deleted = repos_.product->GetDeletedByID(tenant, *id);
  if (!deleted.ok()) return c.Fail(errcode::ErrNotFound);
  auto exists = repos_.product->ExistsByName(tenant, deleted->product_name, *id);
  if (!exists.ok()) return c.Fail(errcode::ErrInternal);
  if (*exists) return c.Fail(kErrRestoreNameExists);
  auto st = repos_.product->Restore(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  auto row = repos_.product->GetByID(tenant, *id);
  if (row.ok()) {
    repo::TrackRow(tracker(), tenant, "md_product", *id, "UPDATE", *row);
  } else {
    tracker().Track(tenant, "md_product", *id, "UPDATE", nullptr);
  }
  c.OK();
}

void ProductHandler::PermanentDeleteProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto used = repos_.product->IsUsed(tenant, *id);
  if (!used.ok()) return c.Fail(errcode::ErrInternal);
  if (*used) return c.Fail(kErrInUsePermanent);
  if (!repos_.product->GetDeletedByID(tenant, *id).ok()) return c.Fail(errcode::ErrNotFound);

  auto barcodes = repos_.barcode->ListByProductID(tenant, *id);
  if (!repos_.barcode->DeleteByProductID(tenant, *id).ok()) return c.Fail(errcode::ErrInternal);
  if (barcodes.ok()) {
    for (const auto& b : *barcodes) repo::TrackDelete(tracker(), tenant, "md_barcode", b.id);
  }
  (void)repos_.product_image->DeleteByProductID(tenant, *id);
  auto st = repos_.product->HardDelete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_product", *id);
  c.OK();
}

void ProductHandler::GetByBarcode(Context& c) {
  auto p = repos_.product->GetByBarcode(c.TenantID(), c.Param("barcode"));
  if (!p.ok()) return c.Fail(errcode::ErrNotFound);
  c.OK(core::ToJson(*p));
}

// ---- barcodes ---------------------------------------------------------------------------------------

void ProductHandler::AddBarcode(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  BarcodeBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.barcode.empty()) return c.Fail(errcode::ErrBadRequest);
  model::Barcode b;
  b.id = core::MustNextID();
  b.tenant_id = c.TenantID();
  b.product_id = *id;
  b.barcode = body.barcode;
  b.barcode_type = body.barcode_type.empty() ? std::string("sub") : body.barcode_type;
  auto st = repos_.barcode->Create(b);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), b.tenant_id, "md_barcode", b.id, "INSERT", b);
  c.OK(core::ToJson(b));
}

void ProductHandler::DeleteBarcode(Context& c) {
  auto bid = PathID(c, "bid");
  if (!bid.ok()) return c.Fail(bid.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.barcode->DeleteByID(tenant, *bid);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_barcode", *bid);
  c.OK();
}

// ---- categories -------------------------------------------------------------------------------------

void ProductHandler::ListCategories(Context& c) {
  auto all = repos_.category->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  const std::string keyword(core::TrimSpace(c.Query("keyword")));
  if (keyword.empty()) return c.OK(core::JsonListOrNull(*all));
  std::vector<model::Category> kept;
  for (auto& cat : *all) {
    if (cat.category_name.find(keyword) != std::string::npos) kept.push_back(std::move(cat));
  }
  c.OK(core::JsonListOrNull(kept));
}

void ProductHandler::ListCategoryTree(Context& c) {
  auto all = repos_.category->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(CategoryTreeJson(*all, service::masterdata::BuildCategoryTree(*all, 0)));
}

void ProductHandler::CreateCategory(Context& c) {
  CategoryBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.category_name.empty()) return c.Fail(errcode::ErrBadRequest);
  const int64_t tenant = c.TenantID();
  auto all = repos_.category->ListAll(tenant);
  if (!all.ok()) return c.Fail(all.error());
  const int64_t parent = body.parent_id.value;
  bool parent_found = parent == 0;
  for (const auto& cat : *all) {
    if (cat.id == parent) parent_found = true;
  }
  if (!parent_found) return c.Fail(kErrParentMissing);
  for (const auto& cat : *all) {
    if (cat.parent_id == parent && cat.category_name == body.category_name) return c.Fail(kErrSiblingName);
  }
  model::Category cat;
  cat.id = core::MustNextID();
  cat.tenant_id = tenant;
  cat.category_name = body.category_name;
  cat.parent_id = parent;
  cat.sort_order = body.sort_order;
  auto st = repos_.category->Create(cat);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_category", cat.id, "INSERT", cat);
  c.OK(core::ToJson(cat));
}

void ProductHandler::UpdateCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.category->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Category cat = std::move(found).value();
  CategoryBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());

  std::string name = cat.category_name;
  if (Has(*raw, "category_name")) {
    name = std::string(core::TrimSpace(body.category_name));
    if (name.empty()) return c.Fail(kErrCategoryNameEmpty);
  }
  const int64_t parent = Has(*raw, "parent_id") ? body.parent_id.value : cat.parent_id;

  auto all = repos_.category->ListAll(tenant);
  if (!all.ok()) return c.Fail(all.error());
  if (parent != 0) {
    bool parent_found = false;
    for (const auto& other : *all) {
      if (other.id == parent) parent_found = true;
    }
    if (!parent_found) return c.Fail(kErrParentMissing);
    if (parent == cat.id || service::masterdata::IsDescendant(*all, cat.id, parent)) {
      return c.Fail(kErrMoveUnderSelf);
    }
  }
  if (name != cat.category_name || parent != cat.parent_id) {
    for (const auto& other : *all) {
      if (other.id != cat.id && other.parent_id == parent && other.category_name == name) {
        return c.Fail(kErrSiblingName);
      }
    }
  }
  cat.category_name = name;
  cat.parent_id = parent;
  if (Has(*raw, "sort_order")) cat.sort_order = body.sort_order;
  auto st = repos_.category->Update(cat);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_category", cat.id, "UPDATE", cat);
  c.OK(core::ToJson(cat));
}

void ProductHandler::DeleteCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  // Products lose the category even when the row itself is already gone; a failed clean-up does not
  // keep the category.
  (void)repos_.product->ClearCategoryID(tenant, *id);
  auto st = repos_.category->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_category", *id);
  c.OK();
}

// ---- brands and units -------------------------------------------------------------------------------

void ProductHandler::ListBrands(Context& c) {
  auto all = repos_.brand->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(core::JsonListOrNull(*all));
}

void ProductHandler::CreateBrand(Context& c) {
  BrandBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.brand_name.empty()) return c.Fail(errcode::ErrBadRequest);
  model::Brand b;
  b.id = core::MustNextID();
  b.tenant_id = c.TenantID();
  b.brand_name = body.brand_name;
  b.sort_order = body.sort_order;
  auto st = repos_.brand->Create(b);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), b.tenant_id, "md_brand", b.id, "INSERT", b);
  c.OK(core::ToJson(b));
}

void ProductHandler::UpdateBrand(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.brand->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Brand b = std::move(found).value();
  BrandBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.brand_name.empty()) b.brand_name = body.brand_name;
  if (Has(*raw, "sort_order")) b.sort_order = body.sort_order;
  auto st = repos_.brand->Update(b);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_brand", b.id, "UPDATE", b);
  c.OK(core::ToJson(b));
}

void ProductHandler::DeleteBrand(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.brand->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_brand", *id);
  c.OK();
}

void ProductHandler::ListUnits(Context& c) {
  auto all = repos_.unit->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(core::JsonListOrNull(*all));
}

void ProductHandler::CreateUnit(Context& c) {
  UnitBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.unit_name.empty()) return c.Fail(errcode::ErrBadRequest);
  model::Unit u;
  u.id = core::MustNextID();
  u.tenant_id = c.TenantID();
  u.unit_name = body.unit_name;
  u.sort_order = body.sort_order;
  auto st = repos_.unit->Create(u);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), u.tenant_id, "md_unit", u.id, "INSERT", u);
  c.OK(core::ToJson(u));
}

void ProductHandler::UpdateUnit(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.unit->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Unit u = std::move(found).value();
  UnitBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.unit_name.empty()) u.unit_name = body.unit_name;
  if (Has(*raw, "sort_order")) u.sort_order = body.sort_order;
  auto st = repos_.unit->Update(u);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_unit", u.id, "UPDATE", u);
  c.OK(core::ToJson(u));
}

void ProductHandler::DeleteUnit(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.unit->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_unit", *id);
  c.OK();
}

}  // namespace norla::http::handler
