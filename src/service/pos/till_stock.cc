#include "service/pos/till_stock.h"

#include "core/idgen.h"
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
  TillMove out;
  // A line of quantity 0 moves nothing: it leaves no stock row or movement behind.
  if (qty == 0) return out;
  NORLA_ASSIGN_OR_RETURN(auto row, stock.GetOrCreate(ex, tenant_id, warehouse_id, product_id));
  // A sale takes its goods out at what they cost the warehouse; a refund brings back exactly `cost_price`
  // a unit, its share of what its sale took out.
  const double dq = direction * qty;
  NORLA_ASSIGN_OR_RETURN(
      inventory::StockChange change,
      inventory::MoveRow(ex, stock, tenant_id, product_id, row.id,
                         inventory::StockFigures{row.qty, row.cost_amount, row.avg_cost}, dq, doc_no,
                         direction < 0 ? inventory::Basis::kAverage : inventory::Basis::kReversal,
                         dq * cost_price));
  out.stock_id = row.id;
  model::InvStockLog moved;
  NORLA_ASSIGN_OR_RETURN(moved.id, core::NextID());
  moved.tenant_id = tenant_id;
  moved.warehouse_id = warehouse_id;
  moved.product_id = product_id;
  moved.doc_no = doc_no;
  moved.biz_type = std::string(biz_type);
  moved.direction = direction;
  moved.qty = qty;
  moved.cost_price = change.unit_cost;
  moved.amount = change.amount;
  moved.before_qty = row.qty;
  moved.after_qty = core::RoundQty(row.qty + direction * qty);
  NORLA_TRY(log.Create(ex, moved));
  out.logs.push_back(std::move(moved));
  if (core::Cents(change.settle) != 0) {
    NORLA_ASSIGN_OR_RETURN(
        model::InvStockLog settle,
        inventory::SettleLog(tenant_id, warehouse_id, product_id, doc_no, change.qty, change.settle));
    NORLA_TRY(log.Create(ex, settle));
    out.logs.push_back(std::move(settle));
  }
  return out;
}

}  // namespace norla::service::pos
