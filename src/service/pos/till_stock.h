#pragma once

// The till's stock step: what one sale or refund line moves in the warehouse, valued as the stock rules
// say. Shared by the server's own till and by a device's till sales taken from its upload, so that a
// sale moves the server's books the same way whichever till rang it up.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "service/inventory/stock_value.h"

namespace norla::db {
class Executor;
}
namespace norla::repo {
class InvStockRepo;
class InvStockLogRepo;
struct SaleProductRefundable;
}  // namespace norla::repo

namespace norla::service::pos {

// What one till line moved: its ledger rows (the movement, then a settling row where one was needed)
// and the stock row they moved. Nothing for a line of quantity 0.
using TillMove = inventory::LoggedMove;

// Moves `qty` of `product_id` in `warehouse_id` for the sale or refund `doc_no` (ledger type `biz_type`):
// out (direction -1) at what the goods cost the warehouse, or back (+1) at exactly `cost_price` a unit,
// its share of what its sale took out. Writes the stock row and the ledger rows through `ex`, the
// caller's transaction, which holds the stock row locked.
core::Result<TillMove> MoveTillStock(db::Executor& ex, repo::InvStockRepo& stock, repo::InvStockLogRepo& log,
                                     int64_t tenant_id, int64_t warehouse_id, const std::string& doc_no,
                                     std::string_view biz_type, int8_t direction, int64_t product_id,
                                     double qty, double cost_price);

// The cost per unit a refund line of `qty` puts back into stock: its share of what the sale's lines of
// the product recorded, counted cumulatively over the sale's refunds (`p.refunded_qty`, which the caller
// advances line by line), so that refunds in pieces put back together exactly what the sale took out.
double RefundUnitCost(const repo::SaleProductRefundable& p, double qty);

// The part of `total` (what a sale's lines of one product came to) that `qty` of the `sold_qty` sold
// carry, to the cent: all of it once `qty` reaches what was sold.
double ShareOf(double total, double sold_qty, double qty);

}  // namespace norla::service::pos
