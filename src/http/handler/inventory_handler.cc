#include "http/handler/inventory_handler.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "model/partner.h"
#include "model/product.h"
#include "model/stock.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "repo/stock_repo.h"

namespace norla::http::handler {

namespace {

// A decimal identifier from the query; anything else counts as absent (0).
int64_t QueryID(const Context& c, const std::string& name) {
  int64_t v = 0;
  return core::ParseInt64(c.Query(name), v) ? v : 0;
}

// The look-ups decorate rows and never fail the request: what they cannot read is left out.
template <class Row>
std::unordered_map<int64_t, model::Product> ProductsOf(const repo::Repos& repos, int64_t tenant,
                                                       const std::vector<Row>& rows) {
  std::unordered_map<int64_t, model::Product> out;
  if (rows.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.product_id);
  auto products = repos.product->ListByIDs(tenant, ids);
  if (products.ok()) {
    for (auto& p : *products) out.emplace(p.id, std::move(p));
  }
  return out;
}

std::unordered_map<int64_t, std::string> WarehouseNames(const repo::Repos& repos, int64_t tenant) {
  std::unordered_map<int64_t, std::string> out;
  auto all = repos.warehouse->ListAll(tenant);
  if (all.ok()) {
    for (const auto& w : *all) out.emplace(w.id, w.warehouse_name);
  }
  return out;
}

void AddNames(core::Json& j, const std::unordered_map<int64_t, model::Product>& products,
              int64_t product_id) {
  auto p = products.find(product_id);
  j["product_name"] = p == products.end() ? std::string() : p->second.product_name;
  j["product_code"] = p == products.end() ? std::string() : p->second.product_code;
}

void AddWarehouse(core::Json& j, const std::unordered_map<int64_t, std::string>& names,
                  int64_t warehouse_id) {
  auto w = names.find(warehouse_id);
  if (w != names.end() && !w->second.empty()) j["warehouse_name"] = w->second;
}

}  // namespace

void InventoryHandler::ListStock(Context& c) {
  const int64_t tenant = c.TenantID();
  core::PageQuery q = c.PageQuery();
  auto page =
      repos_.inv_stock->ListByWarehouse(tenant, QueryID(c, "warehouse_id"), QueryID(c, "product_id"), q);
  if (!page.ok()) return c.Fail(page.error());

  auto products = ProductsOf(repos_, tenant, page->items);
  std::unordered_map<int64_t, std::string> units;
  std::vector<int64_t> unit_ids;
  for (const auto& [id, p] : products) {
    if (p.unit_id.valid) unit_ids.push_back(p.unit_id.value);
  }
  if (!unit_ids.empty()) {
    auto found = repos_.unit->ListByIDs(tenant, unit_ids);
    if (found.ok()) {
      for (const auto& u : *found) units.emplace(u.id, u.unit_name);
    }
  }
  auto warehouses = WarehouseNames(repos_, tenant);

  core::Json items = core::Json::array();
  for (const model::InvStock& s : page->items) {
    core::Json j = core::ToJson(s);
    AddNames(j, products, s.product_id);
    auto p = products.find(s.product_id);
    if (p != products.end() && p->second.unit_id.valid) {
      auto u = units.find(p->second.unit_id.value);
      if (u != units.end() && !u->second.empty()) j["unit_name"] = u->second;
    }
    j["min_stock"] = p == products.end() ? 0.0 : p->second.min_stock;
    AddWarehouse(j, warehouses, s.warehouse_id);
    // updated_at keeps the clock its writer used (UTC from the stock engine, local time from the
    // till), so the row cannot say which moment it names; the ledger's newest stamp (UTC) can.
    auto moved = repos_.inv_stock_log->LastMovedAt(tenant, s.warehouse_id, s.product_id);
    if (moved.ok()) {
      j["last_moved_at"] = *moved;
    } else {
      j["last_moved_at"] = nullptr;
    }
    items.push_back(std::move(j));
  }
  c.OKWithPage(std::move(items), page->total, q.page, q.page_size);
}

void InventoryHandler::ListStockLog(Context& c) {
  const int64_t tenant = c.TenantID();
  core::PageQuery q = c.PageQuery();
  const std::string doc_no = c.Query("doc_no");
  const std::string from = c.Query("from");
  const std::string to = c.Query("to");
  repo::StockLogFilter f;
  f.warehouse_id = QueryID(c, "warehouse_id");
  f.product_id = QueryID(c, "product_id");
  f.doc_no = doc_no;
  // Local dates: the store turns them into the UTC bounds of those local days.
  f.from = from;
  f.to = to;
  auto page = repos_.inv_stock_log->List(tenant, q, f);
  if (!page.ok()) return c.Fail(page.error());

  auto products = ProductsOf(repos_, tenant, page->items);
  auto warehouses = WarehouseNames(repos_, tenant);
  core::Json items = core::Json::array();
  for (const model::InvStockLog& l : page->items) {
    core::Json j = core::ToJson(l);
    AddNames(j, products, l.product_id);
    AddWarehouse(j, warehouses, l.warehouse_id);
    items.push_back(std::move(j));
  }
  c.OKWithPage(std::move(items), page->total, q.page, q.page_size);
}

}  // namespace norla::http::handler
