#pragma once

// What a movement does to the value of a stock row. The row's value is the sum of what its ledger rows
// moved, to the cent: every change of value is written as a ledger row with its signed `amount`.
//
// - Goods leave at what they cost the warehouse: its moving average while it holds goods, else the
//   average it last had, else the cost on the product's card. The last unit out takes what is left.
// - Goods bought (and stock found) come in at the price paid; goods coming back at no price of their own
//   (a sales return) come in at the average, as goods leaving would.
// - A reversal (a void, an unaudit, a till refund) moves exactly what the movement it undoes moved. Where
//   nothing else moved the row since, that brings the row back to what it was before the movement, in
//   quantity and value, and nothing below is settled for it.
// - Goods on hand are never worth less than nothing, and stay at an average within the unit costs at
//   which goods came into their row (its incoming ledger rows at any cost, 0 included: receipts,
//   stock-ins, transfers in, count gains, returns and refunds; settling rows bring no goods): a movement that
//   takes a row from holding none to holding goods values them at its own unit cost, a reversal that takes
//   goods (or value alone) out of a row that keeps some, after other movements, leaves them at the average
//   they had, a reversal that would leave them outside those costs brings them to the nearest, and a row left
//   at exactly zero is worth nothing. The difference is a settling row of its own (value only, type
//   kSettleType; a reversal's carries its suffix) beside the movement.
// - A document audited again after its unaudit ends where one audit of it as it now stands would have
//   left each row, with every other movement at what it recorded: what its unaudit settled is taken back.
//   Where that would leave goods on hand outside the unit costs at which the row's goods came in (or
//   worth anything at zero pieces), its settling row brings them to the nearest bound (SettleWithinCosts).
//
// The document engine and the till both work out their movements here, from the stock row they hold
// locked, and write the result with their own statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/stock.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {
class InvStockRepo;
class InvStockLogRepo;
}  // namespace norla::repo

namespace norla::service::inventory {

// The ledger type of a row that moves value alone (no quantity), and the text it carries.
inline constexpr std::string_view kSettleType = "SETTLE";
inline constexpr std::string_view kSettleRemark = "库存金额结平";

// A stock row's figures as a movement finds them.
struct StockFigures {
  double qty = 0;
  double value = 0;  // cost_amount
  double avg = 0;    // avg_cost
};

// How a movement is valued.
enum class Basis {
  kAverage,   // at the row's average (else the average it carries, else the card's cost)
  kValue,     // bringing a value of its own (signed like the quantity)
  kReversal,  // undoing another movement that others have moved the row after: exactly the value given
  kUndo,      // undoing the row's latest movements: exactly the value given, back to the row before them
};

// What one movement leaves on the row, and what it moved.
struct StockChange {
  double qty = 0;        // the row's quantity after, at a quantity's decimals
  double value = 0;      // its value after, to the cent (the settling amount included)
  double avg = 0;        // its average after: value / qty while goods are held, else the average carried
  double unit_cost = 0;  // the value moved per unit: the cost recorded on the movement's ledger row and line
  double amount = 0;     // the value the movement itself moved, to the cent, signed
  double settle = 0;     // the settling row's amount, 0 when none is needed
};

// True when a movement valued at the average needs the product card's cost: the row holds no goods and
// has never had an average.
bool NeedsCardCost(const StockFigures& row);

// Whether a movement settles the row it leaves.
enum class Settling {
  kEach,   // as the rules above say, beside the movement
  kLater,  // not at all: it moves its value alone, and its document settles the row once (SettleWithinCosts)
};

// A movement of dq (signed: negative takes goods out). `value` is what it brings for kValue and
// kReversal (ignored for kAverage); `card_cost` is read only where NeedsCardCost says so.
StockChange Plan(const StockFigures& row, double dq, Basis basis, double value, double card_cost,
                 Settling settling = Settling::kEach);

// The unit costs at which goods came into a stock row, as far as they are known.
struct CostRange {
  bool known = false;
  double low = 0;
  double high = 0;
  void Include(double cost);
};

// Where a row that stands at `row` is settled to: at its value less `leftover` (for a document audited
// again, what its unaudit settled and left on the row: that is where one audit would have left it), but
// worth nothing at zero pieces, and while it holds goods worth at least nothing and at least `range`'s
// lowest and at most its highest cost a unit. `settle` is the change, `value` and `avg` the row after it.
StockChange SettleWithinCosts(const StockFigures& row, double leftover, const CostRange& range);

// The lowest and highest unit cost at which goods came into the stock row of (warehouse, product), from
// its ledger rows that brought goods in, at any cost (0 included), settling rows aside (a few indexed
// lookups, whatever the row's history holds).
core::Result<CostRange> InCosts(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                int64_t product_id);

// The cost on the product's card (0 when the tenant has no such product).
core::Result<double> CardCost(db::Executor& ex, int64_t tenant_id, int64_t product_id);

// Moves stock row `stock_id` of `product_id`, as `row` found it with the row locked, by dq as Plan says
// (the card's cost read where needed), for the operation `doc_key` names (InvStockRepo::MoveValued).
// Writes the row through `stock` and returns what the movement did.
core::Result<StockChange> MoveRow(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                  int64_t product_id, int64_t stock_id, const StockFigures& row, double dq,
                                  std::string_view doc_key, Basis basis, double value = 0,
                                  Settling settling = Settling::kEach);

// Settles stock row `stock_id`, as `row` found it with the row locked, where SettleWithinCosts says, and
// writes it through `stock` for `doc_key` (nothing when there is nothing to settle).
core::Result<StockChange> SettleRowWithinCosts(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                               int64_t stock_id, const StockFigures& row, double leftover,
                                               const CostRange& range, std::string_view doc_key);

// One movement of a stock row that is written with its ledger row: the row of `product_id` in
// `warehouse_id`, `qty` (above zero) in `direction`, under `doc_no` and ledger type `biz_type`.
struct Movement {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  std::string doc_no;
  std::string biz_type;
  int8_t direction = 1;
  double qty = 0;
  // The unit cost the ledger row records, where it is not the value the movement moved a unit (an
  // opening stock records the cost on the product's card).
  std::optional<double> recorded_cost{};
  std::optional<std::string> remark{};
};

// What a movement wrote: its ledger row, then the settling row it needed if any, and the stock row.
struct LoggedMove {
  std::vector<model::InvStockLog> logs;
  int64_t stock_id = 0;
};

// Moves the stock row of `m` (created at zero when there is none; the caller holds it locked) as MoveRow
// says, under `m.doc_no`, and writes the movement's ledger row and any settling row through `log`.
core::Result<LoggedMove> MoveAndLog(db::Executor& ex, repo::InvStockRepo& stock, repo::InvStockLogRepo& log,
                                    int64_t tenant_id, const Movement& m, Basis basis, double value);

// The settling ledger row of `amount` on a row that holds `qty` after it.
core::Result<model::InvStockLog> SettleLog(int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                                           std::string_view doc_no, double qty, double amount,
                                           std::optional<std::string> remark = std::nullopt);

// A stock row's id and figures (those it lacks as 0), as read with the row locked, with the key of the
// operation that last moved it and the average it carried before that operation's first movement
// (InvStockRepo::MoveValued; NULL where not known).
struct HeldStock {
  int64_t id = 0;
  double qty = 0;
  double cost_amount = 0;
  double avg_cost = 0;
  core::NullString last_doc_no{};
  core::NullFloat64 avg_before_doc{};
};
NORLA_FIELDS(HeldStock, id, qty, cost_amount, avg_cost, last_doc_no, avg_before_doc)

// The columns of HeldStock, for a statement that reads them from inv_stock.
inline constexpr char kHeldStockColumns[] =
    "id, COALESCE(qty, 0) AS qty, COALESCE(cost_amount, 0) AS cost_amount, COALESCE(avg_cost, 0) AS "
    "avg_cost, last_doc_no, avg_before_doc";

// Takes dq and exactly `value` back off stock row `row` (locked) for `doc_key`, when the operation it
// undoes is the last to have moved the row (row.last_doc_no): the row goes back to what it was before
// that operation, the average it carried then included (row.avg_before_doc, where known).
core::Result<StockChange> UndoRow(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                                  const HeldStock& row, double dq, double value, std::string_view doc_key);

// The tenant's stock row of the product in the warehouse, locked (one seek through tenant, warehouse and
// product); a no-rows error when there is none.
core::Result<HeldStock> LockStockRow(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                     int64_t product_id);

// Whether a movement another program of the tenant recorded (a device's, sent with its change log) keeps
// this ledger's rules: the tenant's own product and warehouse, a direction of +1 or -1, a quantity (below
// zero for a document's negative line, whose goods go the other way; none for a settling row, which moves
// value alone), goods coming in worth nothing or more and goods going out worth nothing or less; each
// refused with 10001 and the reason.
core::Status CheckMovement(db::Executor& ex, int64_t tenant_id, const model::InvStockLog& l);

// Brings every stock row of the tenant whose value differs from the sum of its ledger rows into line
// with a settling row under `doc_no` (rows written before the ledger carried amounts, or brought by a
// migration document that had none). Answers how many rows it wrote.
core::Result<int64_t> SettleStockToLedger(db::Executor& ex, int64_t tenant_id, std::string_view doc_no);

// Goods move only through a warehouse the tenant has: a stock row under any other number would hold stock
// that no page shows, no count finds and no sale can take. Refused with 10001 "仓库不存在".
core::Status CheckWarehouse(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id);

}  // namespace norla::service::inventory
