#pragma once

// What a movement does to the value of a stock row. Goods leave a warehouse at what they cost it: its
// moving average at that moment. Goods bought come in at the price paid, and a movement that undoes
// another (a void, an unaudit, the arrival side of a transfer, a till refund) moves the value its
// counterpart recorded. The row's value is kept to the cent and always equals its quantity times its
// average: while goods are held the average is value / quantity; a row that holds none (zero or
// negative stock) carries the last average it had, so the last unit out leaves value 0, and a sale past
// zero is valued at what the goods last cost.
//
// The document engine and the till both work out their movements here, from the stock row they hold
// locked, and write the result with their own statements.

#include <cstdint>
#include <optional>

#include "core/result.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {
class InvStockRepo;
}

namespace norla::service::inventory {

// A stock row's figures as a movement finds them.
struct StockFigures {
  double qty = 0;
  double value = 0;  // cost_amount
  double avg = 0;    // avg_cost
};

// What one movement leaves on the row, and what it moved.
struct StockChange {
  double qty = 0;        // the row's quantity after, at a quantity's decimals
  double value = 0;      // its value after, to the cent
  double avg = 0;        // its average after: value / qty while goods are held, else the average carried
  double unit_cost = 0;  // the value moved per unit: the cost recorded on the movement's ledger row and line
};

// True when a movement at the average needs the product card's cost: the row holds no goods and has
// never had an average.
bool NeedsCardCost(const StockFigures& row);

// A movement of dq (signed: negative takes goods out) valued at the row's moving average; where the row
// holds none, at the average it carries, else at `card_cost`.
StockChange AtAverage(const StockFigures& row, double dq, double card_cost);

// A movement of dq bringing `value` (signed like dq: what leaves is negative). dq may be 0 with a value
// (a correction of value alone).
StockChange AtValue(const StockFigures& row, double dq, double value);

// The cost on the product's card (0 when the tenant has no such product).
core::Result<double> CardCost(db::Executor& ex, int64_t tenant_id, int64_t product_id);

// Moves stock row `stock_id` of `product_id`, as `row` found it with the row locked, by dq: at its moving
// average when `value` is empty (the card's cost read where the row has none), else bringing `value`.
// Writes the row through `stock` and returns what the movement did.
core::Result<StockChange> MoveRow(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                  int64_t product_id, int64_t stock_id, const StockFigures& row, double dq,
                                  std::optional<double> value);

// Goods move only through a warehouse the tenant has: a stock row under any other number would hold stock
// that no page shows, no count finds and no sale can take. Refused with 10001 "仓库不存在".
core::Status CheckWarehouse(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id);

}  // namespace norla::service::inventory
