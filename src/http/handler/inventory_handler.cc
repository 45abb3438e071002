/*
 * Answers the stock and stock-log queries by reading filters from the query string, asking
 * StockQueries for a page of views, and turning each view into JSON. A row starts as the stored
 * record and then gets display names added by the small helpers, so the names sit beside the
 * record's own fields.
 */
#include "http/handler/inventory_handler.h"

#include <string>

#include "core/json.h"
#include "model/stock.h"
#include "service/inventory/stock_view.h"

namespace norla::http::handler {

namespace {

// A decimal identifier from the query; anything else counts as absent (0).
int64_t QueryID(const Context& c, const std::string& name) {
  int64_t v = 0;
  // The explicit 0 on failure means "abc" and a missing parameter give the same unfiltered query
  // instead of an error.
  return core::ParseInt64(c.Query(name), v) ? v : 0;
}

// A template because the stock and log views are different types that both carry these two fields.
template <class View>
void AddNames(core::Json& j, const View& v) {
  j["product_name"] = v.product_name;
  j["product_code"] = v.product_code;
}

void AddWarehouse(core::Json& j, const std::string& name) {
  // The key is left out when there is no name, so clients must not count on its presence.
  if (!name.empty()) j["warehouse_name"] = name;
}

}  // namespace

InventoryHandler::InventoryHandler(const repo::Repos& repos)
    : stock_(std::make_shared<service::inventory::StockQueries>(repos)) {}

void InventoryHandler::ListStock(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = stock_->ListStock(c.TenantID(), QueryID(c, "warehouse_id"), QueryID(c, "product_id"), q);
  if (!page.ok()) return c.Fail(page.error());

  // Starting from an array makes an empty page answer [], where lists built with JsonListOrNull
  // answer null.
  core::Json items = core::Json::array();
  for (const service::inventory::StockView& v : page->items) {
    core::Json j = core::ToJson(v.stock);
    AddNames(j, v);
    if (!v.unit_name.empty()) j["unit_name"] = v.unit_name;
    j["min_stock"] = v.min_stock;
    AddWarehouse(j, v.warehouse_name);
    // Unlike the optional names, this key is always present, with null when no movement time is
    // known.
    if (v.last_moved_at) {
      j["last_moved_at"] = *v.last_moved_at;
    } else {
      j["last_moved_at"] = nullptr;
    }
    items.push_back(std::move(j));
  }
  c.OKWithPage(std::move(items), page->total, q.page, q.page_size);
}

void InventoryHandler::ListStockLog(Context& c) {
  core::PageQuery q = c.PageQuery();
  const std::string doc_no = c.Query("doc_no");
  const std::string from = c.Query("from");
  const std::string to = c.Query("to");
  service::inventory::StockLogFilter f;
  f.warehouse_id = QueryID(c, "warehouse_id");
  f.product_id = QueryID(c, "product_id");
  f.doc_no = doc_no;
  // Local dates: the store turns them into the UTC bounds of those local days.
  f.from = from;
  f.to = to;
  auto page = stock_->ListStockLog(c.TenantID(), q, f);
  if (!page.ok()) return c.Fail(page.error());

  core::Json items = core::Json::array();
  for (const service::inventory::StockLogView& v : page->items) {
    core::Json j = core::ToJson(v.log);
    AddNames(j, v);
    AddWarehouse(j, v.warehouse_name);
    items.push_back(std::move(j));
  }
  c.OKWithPage(std::move(items), page->total, q.page, q.page_size);
}

}  // namespace norla::http::handler
