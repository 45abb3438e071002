#include "service/pos/till_stock.h"

#include "core/numbers.h"
#include "repo/pos_repo.h"
#include "repo/stock_repo.h"
#include "service/inventory/stock_value.h"

namespace norla::service::pos {

double ShareOf(double total, double sold_qty, double qty) {
  if (core::QtyUnits(qty) >= core::QtyUnits(sold_qty)) return core::roundTwo(total);
  return core::roundTwo(total * qty / sold_qty);
}

double RefundUnitCost(const repo::SaleProductRefundable& p, double qty) {
  if (p.sold_qty == 0) return 0;
  if (core::QtyUnits(qty) == 0) return p.sold_cost / p.sold_qty;
  const double done = core::RoundQty(p.refunded_qty);
  const double after = ShareOf(p.sold_cost, p.sold_qty, core::RoundQty(done + qty));
  return (after - ShareOf(p.sold_cost, p.sold_qty, done)) / qty;
}

core::Result<TillMove> MoveTillStock(db::Executor& ex, repo::InvStockRepo& stock, repo::InvStockLogRepo& log,
                                     int64_t tenant_id, int64_t warehouse_id, const std::string& doc_no,
                                     std::string_view biz_type, int8_t direction, int64_t product_id,
                                     double qty, double cost_price) {
  // A line of quantity 0 moves nothing: it leaves no stock row or movement behind.
  if (qty == 0) return TillMove{};
  // A sale takes its goods out at what they cost the warehouse; a refund brings back exactly `cost_price`
  // a unit, its share of what its sale took out.
  const inventory::Movement m{warehouse_id, product_id, doc_no, std::string(biz_type), direction, qty};
  return inventory::MoveAndLog(ex, stock, log, tenant_id, m,
                               direction < 0 ? inventory::Basis::kAverage : inventory::Basis::kReversal,
                               direction * qty * cost_price);
}

}  // namespace norla::service::pos
