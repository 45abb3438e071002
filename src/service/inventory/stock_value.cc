#include "service/inventory/stock_value.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bounds.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/stock_repo.h"

namespace norla::service::inventory {

namespace {

bool Holds(const StockFigures& row) { return core::QtyUnits(row.qty) > 0; }

}  // namespace

bool NeedsCardCost(const StockFigures& row) { return !Holds(row) && !(row.avg > 0); }

StockChange Plan(const StockFigures& row, double dq, Basis basis, double value, double card_cost,
                 Settling settling) {
  const bool held = Holds(row);
  const bool moves = core::QtyUnits(dq) != 0;
  // What a unit costs the row as the movement finds it.
  const double average = held ? row.value / row.qty : (row.avg > 0 ? row.avg : card_cost);
  StockChange c;
  c.qty = core::RoundQty(row.qty + dq);
  const bool holds_after = core::QtyUnits(c.qty) > 0;
  if (basis == Basis::kAverage) {
    // The last goods out take what is left; what goes past zero leaves at the same average.
    c.amount = held && dq < 0 && !holds_after ? core::roundTwo(core::roundTwo(c.qty * average) - row.value)
                                              : core::roundTwo(dq * average);
  } else {
    c.amount = core::roundTwo(value);
  }
  c.unit_cost = moves ? c.amount / dq : (basis == Basis::kAverage ? average : 0);
  const double sum = core::roundTwo(row.value + c.amount);
  double settled = sum;
  if (settling == Settling::kLater) {
    // Settled once its document's movements are all done.
  } else if (holds_after) {
    if (basis == Basis::kUndo) {
      // Back to the row before the movement undone: nothing is valued anew.
    } else if (!held) {
      // Goods arrive where none were held: they are worth what this movement paid for them; what the
      // row carried (the cost of goods sold short, at what they were taken out at) is settled.
      settled = core::roundTwo(c.qty * std::max(c.unit_cost, 0.0));
    } else if (basis == Basis::kReversal && dq <= 0) {
      // Goods (or value alone) taken back out of a row that keeps goods, after others moved it: what
      // stays keeps the average it had (taken out at what they came in at, the rest would be valued at
      // whatever the movements in between left, beyond any cost paid).
      settled = core::roundTwo(c.qty * average);
    }
    settled = std::max(settled, 0.0);
  } else if (core::QtyUnits(c.qty) == 0) {
    settled = 0;  // a row that holds nothing at all is worth nothing
  }
  c.settle = core::roundTwo(settled - sum);
  c.value = settled;
  if (holds_after) {
    c.avg = c.value / c.qty;
  } else if (held || row.avg > 0) {
    c.avg = average;  // the last average carries on
  } else {
    // A row that never had an average takes the movement's own unit cost.
    c.avg = c.unit_cost > 0 ? c.unit_cost : 0;
  }
  return c;
}

void CostRange::Include(double cost) {
  low = known ? std::min(low, cost) : cost;
  high = known ? std::max(high, cost) : cost;
  known = true;
}

StockChange SettleWithinCosts(const StockFigures& row, double leftover, const CostRange& range) {
  StockChange c;
  c.qty = core::RoundQty(row.qty);
  const double value = core::roundTwo(row.value);
  double target = core::roundTwo(value - leftover);
  const int64_t units = core::QtyUnits(c.qty);
  if (units == 0) {
    target = 0;
  } else if (units > 0) {
    if (range.known) {
      target = std::clamp(target, core::roundTwo(c.qty * range.low), core::roundTwo(c.qty * range.high));
    }
    target = std::max(target, 0.0);
  }
  c.value = target;
  c.settle = core::roundTwo(target - value);
  c.avg = units > 0 ? target / c.qty : row.avg;
  return c;
}

core::Result<CostRange> InCosts(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                int64_t product_id) {
  // Rows that brought goods in, at any cost: a reversal of goods that left brings them back at the
  // average they left at, which lay within the range then. Settling rows move no goods and carry no cost;
  // a row may hold many of them at cost 0, so goods that came in free are looked for past them (at a
  // quantity above zero) rather than among them, and the lowest cost above zero is looked up on its own.
  static const std::string kFree =
      "SELECT cost_price FROM inv_stock_log WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p AND "
      "direction=1 AND cost_price=0 AND qty>0 AND biz_type NOT LIKE 'SETTLE%' LIMIT 1";
  static const std::string kLowest =
      "SELECT cost_price FROM inv_stock_log WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p AND "
      "direction=1 AND cost_price>0 AND qty>0 AND biz_type NOT LIKE 'SETTLE%' ORDER BY cost_price LIMIT 1";
  static const std::string kHighest =
      "SELECT cost_price FROM inv_stock_log WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p AND "
      "direction=1 AND cost_price>0 AND qty>0 AND biz_type NOT LIKE 'SETTLE%' ORDER BY cost_price DESC "
      "LIMIT 1";
  const db::Params key{{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}};
  CostRange range;
  for (const std::string* sql : {&kFree, &kLowest, &kHighest}) {
    // Free goods are the lowest cost there is: the lowest above zero adds nothing then.
    if (sql == &kLowest && range.known) continue;
    auto cost = ex.Select<double>(*sql, key);
    if (!cost.ok()) return cost.error().Context("read costs that came in");
    if (!cost->empty()) range.Include(cost->front());
  }
  return range;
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
                                  std::string_view doc_key, Basis basis, double value, Settling settling) {
  double card_cost = 0;
  if (basis == Basis::kAverage && NeedsCardCost(row)) {
    NORLA_ASSIGN_OR_RETURN(card_cost, CardCost(ex, tenant_id, product_id));
  }
  const StockChange change = Plan(row, dq, basis, value, card_cost, settling);
  NORLA_TRY(core::CheckStockFigures(change.qty, change.value, change.avg));
  auto written = stock.MoveValued(ex, tenant_id, stock_id, dq, change.value, change.avg, doc_key);
  if (!written.ok()) return written.error().Context("update stock qty");
  return change;
}

core::Result<LoggedMove> MoveAndLog(db::Executor& ex, repo::InvStockRepo& stock, repo::InvStockLogRepo& log,
                                    int64_t tenant_id, const Movement& m, Basis basis, double value) {
  NORLA_ASSIGN_OR_RETURN(model::InvStock row, stock.GetOrCreate(ex, tenant_id, m.warehouse_id, m.product_id));
  const double dq = m.direction * m.qty;
  NORLA_ASSIGN_OR_RETURN(StockChange change, MoveRow(ex, stock, tenant_id, m.product_id, row.id,
                                                     StockFigures{row.qty, row.cost_amount, row.avg_cost}, dq,
                                                     m.doc_no, basis, value));
  LoggedMove out;
  out.stock_id = row.id;
  model::InvStockLog moved;
  NORLA_ASSIGN_OR_RETURN(moved.id, core::NextID());
  moved.tenant_id = tenant_id;
  moved.warehouse_id = m.warehouse_id;
  moved.product_id = m.product_id;
  moved.doc_no = m.doc_no;
  moved.biz_type = m.biz_type;
  moved.direction = m.direction;
  moved.qty = m.qty;
  moved.cost_price = m.recorded_cost.value_or(change.unit_cost);
  moved.amount = change.amount;
  moved.before_qty = row.qty;
  moved.after_qty = core::RoundQty(row.qty + dq);
  if (m.remark) moved.remark = core::NullString(*m.remark);
  NORLA_TRY(log.Create(ex, moved));
  out.logs.push_back(std::move(moved));
  if (core::Cents(change.settle) != 0) {
    NORLA_ASSIGN_OR_RETURN(model::InvStockLog settle, SettleLog(tenant_id, m.warehouse_id, m.product_id,
                                                                m.doc_no, change.qty, change.settle));
    NORLA_TRY(log.Create(ex, settle));
    out.logs.push_back(std::move(settle));
  }
  return out;
}

core::Result<StockChange> UndoRow(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                  const HeldStock& row, double dq, double value, std::string_view doc_key) {
  StockChange change =
      Plan(StockFigures{row.qty, row.cost_amount, row.avg_cost}, dq, Basis::kUndo, value, 0, Settling::kEach);
  // While it holds goods its average is value / qty, as it was; without goods, the one it carried.
  if (core::QtyUnits(change.qty) <= 0 && row.avg_before_doc.valid) change.avg = row.avg_before_doc.value;
  NORLA_TRY(core::CheckStockFigures(change.qty, change.value, change.avg));
  auto written = stock.MoveValued(ex, tenant_id, row.id, dq, change.value, change.avg, doc_key);
  if (!written.ok()) return written.error().Context("update stock qty");
  return change;
}

core::Result<StockChange> SettleRowWithinCosts(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                               int64_t stock_id, const StockFigures& row, double leftover,
                                               const CostRange& range, std::string_view doc_key) {
  const StockChange change = SettleWithinCosts(row, leftover, range);
  if (core::Cents(change.settle) == 0) return change;
  NORLA_TRY(core::CheckStockFigures(change.qty, change.value, change.avg));
  auto written = stock.MoveValued(ex, tenant_id, stock_id, 0, change.value, change.avg, doc_key);
  if (!written.ok()) return written.error().Context("update stock value");
  return change;
}

core::Result<HeldStock> LockStockRow(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                     int64_t product_id) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return fmt::format(
        "SELECT {} FROM inv_stock WHERE tenant_id = :t AND warehouse_id = :w AND product_id = :p{}",
        kHeldStockColumns, d.ForUpdate());
  });
  return ex.Get<HeldStock>(kSql(ex.dialect()), {{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
}

namespace {

core::Error RefuseMovement(std::string reason) {
  return core::Error::New(errcode::ErrBadRequest.code(), std::move(reason));
}

}  // namespace

core::Status CheckMovement(db::Executor& ex, int64_t tenant_id, const model::InvStockLog& l) {
  if (l.direction != 1 && l.direction != -1) return RefuseMovement("库存流水的方向无效");
  const bool settling = l.biz_type.starts_with(kSettleType);
  const int64_t units = core::QtyUnits(l.qty);
  if (settling ? units != 0 : units == 0) return RefuseMovement("库存流水的数量不能为零");
  // A negative line of a document is recorded as its quantity below zero: its goods go the other way.
  const bool in = units < 0 ? l.direction < 0 : l.direction > 0;
  if (in ? core::Cents(l.amount) < 0 : core::Cents(l.amount) > 0) {
    return RefuseMovement(in ? "入库流水的金额不能为负" : "出库流水的金额不能为正");
  }
  auto product = ex.Get<int64_t>("SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND id=:p",
                                 {{"t", tenant_id}, {"p", l.product_id}});
  if (!product.ok()) return product.error().Context("read product");
  if (*product == 0) return RefuseMovement("商品不存在");
  return CheckWarehouse(ex, tenant_id, l.warehouse_id);
}

core::Result<model::InvStockLog> SettleLog(int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                                           std::string_view doc_no, double qty, double amount,
                                           std::optional<std::string> remark) {
  model::InvStockLog l;
  NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
  l.tenant_id = tenant_id;
  l.warehouse_id = warehouse_id;
  l.product_id = product_id;
  l.doc_no = std::string(doc_no);
  l.biz_type = std::string(kSettleType);
  l.direction = amount < 0 ? -1 : 1;
  l.qty = 0;
  l.cost_price = 0;
  l.amount = core::roundTwo(amount);
  l.before_qty = qty;
  l.after_qty = qty;
  l.remark = core::NullString(remark ? *remark : std::string(kSettleRemark));
  return l;
}

namespace {

struct LedgerGap {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  double qty = 0;
  double value = 0;
  double logged = 0;
};
NORLA_FIELDS(LedgerGap, warehouse_id, product_id, qty, value, logged)

}  // namespace

core::Result<int64_t> SettleStockToLedger(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  auto rows = ex.Select<LedgerGap>(
      "SELECT s.warehouse_id AS warehouse_id, s.product_id AS product_id, s.qty AS qty, "
      "COALESCE(s.cost_amount, 0) AS value, COALESCE(SUM(l.amount), 0) AS logged FROM inv_stock s "
      "LEFT JOIN inv_stock_log l ON l.tenant_id = s.tenant_id AND l.warehouse_id = s.warehouse_id AND "
      "l.product_id = s.product_id WHERE s.tenant_id = :t "
      "GROUP BY s.id, s.warehouse_id, s.product_id, s.qty, s.cost_amount ORDER BY s.id",
      {{"t", tenant_id}});
  if (!rows.ok()) return rows.error().Context("read stock against its ledger");
  static const std::string kInsert = db::InsertSQL<model::InvStockLog>("inv_stock_log", {"created_at"});
  int64_t written = 0;
  for (const LedgerGap& g : *rows) {
    const double gap = core::roundTwo(core::roundTwo(g.value) - core::roundTwo(g.logged));
    if (core::Cents(gap) == 0) continue;
    NORLA_ASSIGN_OR_RETURN(model::InvStockLog l,
                           SettleLog(tenant_id, g.warehouse_id, g.product_id, doc_no, g.qty, gap));
    auto r = ex.Exec(kInsert, db::Bind(l));
    if (!r.ok()) return r.error().Context("insert settling row");
    ++written;
  }
  return written;
}

core::Status CheckWarehouse(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id) {
  auto found = ex.Get<int64_t>("SELECT COUNT(*) FROM md_warehouse WHERE tenant_id=:t AND id=:w",
                               {{"t", tenant_id}, {"w", warehouse_id}});
  if (!found.ok()) return found.error().Context("read warehouse");
  if (*found == 0) return core::Error::New(errcode::ErrBadRequest.code(), "仓库不存在");
  return core::Ok();
}

}  // namespace norla::service::inventory
