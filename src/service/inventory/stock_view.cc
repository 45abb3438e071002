/*
 * Builds the two stock lists by reading one page of rows and then dressing each row from maps
 * keyed by id. Products are fetched for the ids on the page, warehouse names for the whole tenant,
 * and the stock list adds units, which can be looked up only once the products are known. Only a
 * failed page read ends a call with an error; a failed look-up leaves its map empty and the rows
 * keep their default texts. Rows are moved out of the page into the result, so each one is read in
 * full before it is moved.
 */
#include "service/inventory/stock_view.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "model/partner.h"
#include "model/product.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "repo/repos.h"

namespace norla::service::inventory {

namespace {

// Works for stock rows and ledger rows alike, since it needs only a product_id member. A product
// that occurs on several rows has its id passed several times, and emplace keeps the first product
// returned for an id.
template <class Row>
std::unordered_map<int64_t, model::Product> ProductsOf(repo::ProductRepo& products, int64_t tenant,
                                                       const std::vector<Row>& rows) {
  std::unordered_map<int64_t, model::Product> out;
  if (rows.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.product_id);
  auto found = products.ListByIDs(tenant, ids);
  if (found.ok()) {
    for (auto& p : *found) out.emplace(p.id, std::move(p));
  }
  return out;
}

// Takes every warehouse of the tenant instead of collecting the ids of the page, so one call
// serves all its rows.
std::unordered_map<int64_t, std::string> WarehouseNames(repo::WarehouseRepo& warehouses, int64_t tenant) {
  std::unordered_map<int64_t, std::string> out;
  auto all = warehouses.ListAll(tenant);
  if (all.ok()) {
    for (const auto& w : *all) out.emplace(w.id, w.warehouse_name);
  }
  return out;
}

// Leaves the view untouched when the product is unknown, so the row still appears, with empty
// texts.
template <class View>
void SetProduct(View& v, const std::unordered_map<int64_t, model::Product>& products, int64_t product_id) {
  auto p = products.find(product_id);
  if (p == products.end()) return;
  v.product_name = p->second.product_name;
  v.product_code = p->second.product_code;
}

std::string NameOf(const std::unordered_map<int64_t, std::string>& names, int64_t id) {
  auto n = names.find(id);
  return n == names.end() ? std::string() : n->second;
}

}  // namespace

StockQueries::StockQueries(const repo::Repos& repos)
    : stock_(repos.inv_stock),
      log_(repos.inv_stock_log),
      products_(repos.product),
      units_(repos.unit),
      warehouses_(repos.warehouse) {}

core::Result<repo::Paged<StockView>> StockQueries::ListStock(int64_t tenant_id, int64_t warehouse_id,
                                                             int64_t product_id, core::PageQuery& q) {
  auto page = stock_->ListByWarehouse(tenant_id, warehouse_id, product_id, q);
  if (!page.ok()) return page.error();

  auto products = ProductsOf(*products_, tenant_id, page->items);
  std::unordered_map<int64_t, std::string> units;
  // One entry per product that has a unit, so a unit shared by several products is repeated here;
  // the emplace below keeps one name per id.
  std::vector<int64_t> unit_ids;
  for (const auto& [id, p] : products) {
    if (p.unit_id.valid) unit_ids.push_back(p.unit_id.value);
  }
  if (!unit_ids.empty()) {
    auto found = units_->ListByIDs(tenant_id, unit_ids);
    if (found.ok()) {
      for (const auto& u : *found) units.emplace(u.id, u.unit_name);
    }
  }
  auto warehouses = WarehouseNames(*warehouses_, tenant_id);

  repo::Paged<StockView> out;
  // The total comes from the page read and is not the number of items returned here.
  out.total = page->total;
  out.items.reserve(page->items.size());
  for (model::InvStock& s : page->items) {
    StockView v;
    SetProduct(v, products, s.product_id);
    auto p = products.find(s.product_id);
    // Unit and minimum stock both hang on the product: without it the unit name stays empty and
    // min_stock stays 0.
    if (p != products.end()) {
      if (p->second.unit_id.valid) v.unit_name = NameOf(units, p->second.unit_id.value);
      v.min_stock = p->second.min_stock;
    }
    v.warehouse_name = NameOf(warehouses, s.warehouse_id);
    // updated_at keeps the clock its writer used (UTC from the stock engine, local time from the
    // till), so the row cannot say which moment it names; the ledger's newest stamp (UTC) can.
    auto moved = log_->LastMovedAt(tenant_id, s.warehouse_id, s.product_id);
    // This is one ledger read per row, so a page of 50 rows makes 50 of them.
    if (moved.ok()) v.last_moved_at = std::move(*moved);
    // Must come after the look-ups above, which still read s.
    v.stock = std::move(s);
    out.items.push_back(std::move(v));
  }
  return out;
}

// Same path as ListStock without units and stamps: the filter goes to the ledger read as it is,
// and only that read can fail the call.
core::Result<repo::Paged<StockLogView>> StockQueries::ListStockLog(int64_t tenant_id, core::PageQuery& q,
                                                                   const StockLogFilter& f) {
  auto page = log_->List(tenant_id, q, f);
  if (!page.ok()) return page.error();

  auto products = ProductsOf(*products_, tenant_id, page->items);
  auto warehouses = WarehouseNames(*warehouses_, tenant_id);
  repo::Paged<StockLogView> out;
  out.total = page->total;
  out.items.reserve(page->items.size());
  for (model::InvStockLog& l : page->items) {
    StockLogView v;
    SetProduct(v, products, l.product_id);
    v.warehouse_name = NameOf(warehouses, l.warehouse_id);
    v.log = std::move(l);
    out.items.push_back(std::move(v));
  }
  return out;
}

}  // namespace norla::service::inventory
