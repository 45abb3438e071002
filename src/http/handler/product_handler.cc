/*
 * Answers requests on products, barcodes, categories, brands and units by calling the product
 * service for the caller's tenant and writing its result as JSON. A create binds the body and
 * passes it on. An update goes through ReadForUpdate, which uses the getter it is given to load
 * the stored record and yields it with the raw JSON; the raw JSON shows which fields the client
 * really sent, something the bound record alone does not tell. The nested category tree is
 * assembled here from the flat rows and links the service returns.
 */
#include "http/handler/product_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/handler/masterdata_bind.h"
#include "service/masterdata/product.h"

namespace norla::http::handler {

using core::Json;
using service::masterdata::BarcodeReq;
using service::masterdata::BrandReq;
using service::masterdata::CategoryReq;
using service::masterdata::ProductReq;
using service::masterdata::UnitReq;

namespace {

// Two numberings meet here: roots and children are positions in forest.nodes, while node.index is
// a position in tree.all, where the category itself lies. For a root A with children B and C, the
// stack goes A, A B, A, A C, A; B and C are appended to A's list as they finish, and A then goes
// to the roots. The order of the forest is kept at every level. The explicit stack keeps a very
// deep tree from using up the call stack.
Json CategoryTreeJson(const service::masterdata::CategoryTree& tree) {
  const auto& all = tree.all;
  const auto& forest = tree.forest;
  // Built bottom-up without recursion: a frame is finished once all its children are.
  struct Frame {
    // Position in forest.nodes, not in tree.all.
    size_t node;
    // The next child to visit, which is also the number of children already pushed.
    size_t next = 0;
    // The finished children, in their order in the forest.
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
        // The counter is advanced before the push because push_back may move the frames and leave
        // `top` dangling. Nothing may touch `top` after the push, so the loop starts over and
        // fetches it again.
        size_t child = node.children[top.next++];
        stack.push_back(Frame{child});
        continue;
      }
      Json j = core::ToJson(all[node.index]);
      // A leaf gets no children key at all, not an empty array. The list has to be moved out
      // before the pop, which destroys the frame.
      if (!top.children.empty()) j["children"] = std::move(top.children);
      stack.pop_back();
      // After the pop the back of the stack is the parent; an empty stack means that the node just
      // finished was the root.
      if (stack.empty()) {
        roots.push_back(std::move(j));
      } else {
        stack.back().children.push_back(std::move(j));
      }
    }
  }
  // A tenant without categories gets null, not an empty array.
  return roots.empty() ? Json(nullptr) : roots;
}

}  // namespace

// ---- products ---------------------------------------------------------------------------------------

void ProductHandler::ListProducts(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = svc_->ListProducts(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  // Page and size are returned as the service was given them, so the client sees the paging that
  // was applied.
  c.OKWithRecordPage(page->items, page->total, q.page, q.page_size);
}

void ProductHandler::ListDeletedProducts(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = svc_->ListDeletedProducts(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithRecordPage(page->items, page->total, q.page, q.page_size);
}

void ProductHandler::GetProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto d = svc_->GetProductDetail(c.TenantID(), *id);
  if (!d.ok()) return c.Fail(d.error());
  Json data = Json::object();
  data["product"] = core::ToJson(d->product);
  // Either list can be missing from the detail. Its key is then still written, with null, so the
  // answer has the same three keys for each product.
  data["barcodes"] = d->barcodes ? core::JsonListOrNull(*d->barcodes) : Json(nullptr);
  data["images"] = d->images ? core::JsonListOrNull(*d->images) : Json(nullptr);
  c.OK(data);
}

void ProductHandler::CreateProduct(Context& c) {
  ProductReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  // On a create the raw JSON serves only the error check; which fields were sent is not passed on.
  Answer(c, svc_->CreateProduct(c.TenantID(), std::move(body), c.UserID()));
}

void ProductHandler::UpdateProduct(Context& c) {
  ProductReq body;
  auto read =
      ReadForUpdate<model::Product>(c, body, [&](int64_t t, int64_t id) { return svc_->GetProduct(t, id); });
  if (!read) return;
  // p and raw refer into `read`, which therefore has to live until the call is done. The record is
  // moved into the service, while raw is still needed for the presence flags.
  auto& [p, raw] = *read;
  // The flags tell a batch_enabled or status that was left out from one sent with its default
  // value.
  Answer(c, svc_->UpdateProduct(c.TenantID(), std::move(p), body,
                                {.batch_enabled = Has(raw, "batch_enabled"), .status = Has(raw, "status")},
                                c.UserID()));
}

void ProductHandler::DeleteProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteProduct(c.TenantID(), *id));
}

void ProductHandler::RestoreProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->RestoreProduct(c.TenantID(), *id));
}

void ProductHandler::PermanentDeleteProduct(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->PermanentDeleteProduct(c.TenantID(), *id));
}

// The barcode stays text and does not go through PathID, so leading zeros reach the service: 0690
// and 690 are passed as different codes.
void ProductHandler::GetByBarcode(Context& c) {
  Answer(c, svc_->GetByBarcode(c.TenantID(), c.Param("barcode")));
}

// ---- barcodes ---------------------------------------------------------------------------------------

void ProductHandler::AddBarcode(Context& c) {
  // The path id is read before the body, so a request with both wrong is answered with the error
  // for the id.
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  BarcodeReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->AddBarcode(c.TenantID(), *id, body));
}

void ProductHandler::DeleteBarcode(Context& c) {
  auto bid = PathID(c, "bid");
  if (!bid.ok()) return c.Fail(bid.error());
  AnswerStatus(c, svc_->DeleteBarcode(c.TenantID(), *bid));
}

// ---- categories -------------------------------------------------------------------------------------

void ProductHandler::ListCategories(Context& c) {
  // A keyword made of blanks only arrives as an empty one. The explicit std::string makes an owned
  // copy of the trimmed text.
  AnswerList(c, svc_->ListCategories(c.TenantID(), std::string(core::TrimSpace(c.Query("keyword")))));
}

void ProductHandler::ListCategoryTree(Context& c) {
  auto tree = svc_->GetCategoryTree(c.TenantID());
  if (!tree.ok()) return c.Fail(tree.error());
  c.OK(CategoryTreeJson(*tree));
}

void ProductHandler::CreateCategory(Context& c) {
  CategoryReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateCategory(c.TenantID(), body));
}

void ProductHandler::UpdateCategory(Context& c) {
  CategoryReq body;
  auto read = ReadForUpdate<model::Category>(c, body,
                                             [&](int64_t t, int64_t id) { return svc_->GetCategory(t, id); });
  if (!read) return;
  auto& [cat, raw] = *read;
  // With a flag for each field, a request that only renames the category can be told from one that
  // also moves it under another parent or changes its place in the order.
  Answer(c, svc_->UpdateCategory(c.TenantID(), std::move(cat), body,
                                 {.category_name = Has(raw, "category_name"),
                                  .parent_id = Has(raw, "parent_id"),
                                  .sort_order = Has(raw, "sort_order")}));
}

void ProductHandler::DeleteCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteCategory(c.TenantID(), *id));
}

// ---- brands and units -------------------------------------------------------------------------------

void ProductHandler::ListBrands(Context& c) { AnswerList(c, svc_->ListBrands(c.TenantID())); }

void ProductHandler::CreateBrand(Context& c) {
  BrandReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateBrand(c.TenantID(), body));
}

void ProductHandler::UpdateBrand(Context& c) {
  BrandReq body;
  auto read =
      ReadForUpdate<model::Brand>(c, body, [&](int64_t t, int64_t id) { return svc_->GetBrand(t, id); });
  if (!read) return;
  auto& [b, raw] = *read;
  // Only sort_order has a presence flag: a request that leaves it out can be told from one that
  // sets it to 0.
  Answer(c, svc_->UpdateBrand(c.TenantID(), std::move(b), body, Has(raw, "sort_order")));
}

void ProductHandler::DeleteBrand(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteBrand(c.TenantID(), *id));
}

void ProductHandler::ListUnits(Context& c) { AnswerList(c, svc_->ListUnits(c.TenantID())); }

void ProductHandler::CreateUnit(Context& c) {
  UnitReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateUnit(c.TenantID(), body));
}

// Works as UpdateBrand does, with the unit's getter: the stored unit is loaded first and handed
// over together with the changes.
void ProductHandler::UpdateUnit(Context& c) {
  UnitReq body;
  auto read =
      ReadForUpdate<model::Unit>(c, body, [&](int64_t t, int64_t id) { return svc_->GetUnit(t, id); });
  if (!read) return;
  auto& [u, raw] = *read;
  Answer(c, svc_->UpdateUnit(c.TenantID(), std::move(u), body, Has(raw, "sort_order")));
}

void ProductHandler::DeleteUnit(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteUnit(c.TenantID(), *id));
}

}  // namespace norla::http::handler
