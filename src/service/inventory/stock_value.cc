#include "service/inventory/stock_value.h"

#include "core/bounds.h"
#include "core/error.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/stock_repo.h"

namespace norla::service::inventory {

namespace {

bool Holds(const StockFigures& row) { return core::QtyUnits(row.qty) > 0; }

// The movement settled on the row. `base` is the row's value as the movement takes it: what it holds,
// or, for a row that holds no goods, its quantity at the average carried (so that a remainder an older
// rule left on an empty row is not booked as the cost of what moves now). Where goods remain, the moved
// value is added; where none remain, the value follows the quantity at `carried`.
StockChange Settle(const StockFigures& row, double base, double dq, double moved, double carried,
                   double unit_if_still) {
  StockChange c;
  c.qty = core::RoundQty(row.qty + dq);
  if (core::QtyUnits(c.qty) > 0) {
    c.value = core::roundTwo(base + moved);
    c.avg = c.value / c.qty;
  } else {
    c.avg = carried;
    c.value = core::roundTwo(c.qty * carried);
  }
  c.unit_cost = core::QtyUnits(dq) != 0 ? (c.value - base) / dq : unit_if_still;
  return c;
}

}  // namespace

bool NeedsCardCost(const StockFigures& row) { return !Holds(row) && !(row.avg > 0); }

StockChange AtAverage(const StockFigures& row, double dq, double card_cost) {
  const bool holds = Holds(row);
  const double unit = holds ? row.value / row.qty : (row.avg > 0 ? row.avg : card_cost);
  const double base = holds ? row.value : core::roundTwo(row.qty * unit);
  return Settle(row, base, dq, core::roundTwo(dq * unit), unit, unit);
}

StockChange AtValue(const StockFigures& row, double dq, double value) {
  const bool holds = Holds(row);
  const double unit = core::QtyUnits(dq) != 0 ? value / dq : 0;
  // A movement that leaves no goods carries the row's average on; a row that never had one takes the
  // movement's own unit cost.
  const double carried = holds ? row.value / row.qty : (row.avg > 0 ? row.avg : unit);
  const double base = holds ? row.value : core::roundTwo(row.qty * carried);
  return Settle(row, base, dq, core::roundTwo(value), carried, unit);
}

core::Result<double> CardCost(db::Executor& ex, int64_t tenant_id, int64_t product_id) {
  auto cost = ex.Get<double>("SELECT COALESCE(cost_price,0) FROM md_product WHERE tenant_id=:t AND id=:p",
                             {{"t", tenant_id}, {"p", product_id}});
  if (cost.ok()) return cost;
  if (cost.error().IsNoRows()) return 0.0;
  return cost.error().Context("read card cost");
}

core::Result<StockChange> MoveRow(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                  int64_t product_id, int64_t stock_id, const StockFigures& row, double dq,
                                  std::optional<double> value) {
  StockChange change;
  if (value) {
    change = AtValue(row, dq, *value);
  } else {
    double card_cost = 0;
    if (NeedsCardCost(row)) {
      NORLA_ASSIGN_OR_RETURN(card_cost, CardCost(ex, tenant_id, product_id));
    }
    change = AtAverage(row, dq, card_cost);
  }
  NORLA_TRY(core::CheckStockFigures(change.qty, change.value, change.avg));
  auto written = stock.MoveValued(ex, tenant_id, stock_id, dq, change.value, change.avg);
  if (!written.ok()) return written.error().Context("update stock qty");
  return change;
}

core::Status CheckWarehouse(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id) {
  auto found = ex.Get<int64_t>("SELECT COUNT(*) FROM md_warehouse WHERE tenant_id=:t AND id=:w",
                               {{"t", tenant_id}, {"w", warehouse_id}});
  if (!found.ok()) return found.error().Context("read warehouse");
  if (*found == 0) return core::Error::New(errcode::ErrBadRequest.code(), "仓库不存在");
  return core::Ok();
}

}  // namespace norla::service::inventory
