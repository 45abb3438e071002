#include "service/inventory/posting.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/stock_repo.h"

namespace norla::service::inventory::engine {

using core::Error;
using core::Result;
using core::Status;
using model::DocLine;
using model::InvStockLog;

bool ValuedAtAverage(std::string_view doc_type) {
  for (const auto& t : kTypes)
    if (t.type == doc_type) return t.at_average;
  return false;
}

Result<StockRef> StockRow(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id) {
  // The row is about to change: stores that lock rows (rather than the whole file) lock it here.
  auto found = LockStockRow(tx, tenant_id, warehouse_id, product_id);
  if (found.ok()) return found;
  if (!found.error().IsNoRows()) return found.error().Context("read stock");
  StockRef created;
  NORLA_ASSIGN_OR_RETURN(created.id, core::NextID());
  auto ins = tx.Exec(
      "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
      "VALUES (:id, :t, :w, :p, 0, 0, 0)",
      {{"id", created.id}, {"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
  if (!ins.ok()) return ins.error().Context("create stock");
  return created;
}

// Moves the stock of (warehouse, product) by dq as stock_value.h says, for the operation `key` names.
Result<Moved> MoveStock(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                        int64_t product_id, double dq, std::string_view key, Basis basis, double value,
                        Settling settling) {
  NORLA_ASSIGN_OR_RETURN(StockRef row, StockRow(tx, tenant_id, warehouse_id, product_id));
  NORLA_ASSIGN_OR_RETURN(StockChange change, MoveRow(tx, stock, tenant_id, product_id, row.id,
                                                     StockFigures{row.qty, row.cost_amount, row.avg_cost}, dq,
                                                     key, basis, value, settling));
  return Moved{row, change};
}

Status InsertLog(db::Tx& tx, const InvStockLog& l) {
  static const std::string kSql = db::InsertSQL<InvStockLog>("inv_stock_log", {"created_at"});
  auto r = tx.Exec(kSql, db::Bind(l));
  if (!r.ok()) return r.error();
  return core::Ok();
}

// Writes the settling row a movement of `doc_no` needed, if any, right after the movement's own row.
// `type`: a reversal's own settling row carries the reversal's suffix, so that it is never taken for a
// row of the audit that a later unaudit or void reverses.
Status InsertSettle(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                    std::string_view doc_no, int64_t stock_id, const StockChange& change,
                    std::vector<PendingTrack>& tracks, std::string_view type) {
  if (core::Cents(change.settle) == 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(InvStockLog l,
                         SettleLog(tenant_id, warehouse_id, product_id, doc_no, change.qty, change.settle));
  l.biz_type = std::string(type);
  auto st = InsertLog(tx, l);
  if (!st.ok()) return st.error().Context("insert settling log");
  tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
  tracks.push_back({"inv_stock", stock_id, "UPDATE", std::nullopt});
  return core::Ok();
}

// Posts one document line on a warehouse with a direction, valued as `basis` says (`value` for kValue),
// writing its ledger row and any settling row; returns what it moved.
Result<StockChange> ApplyLine(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                              const DocLine& line, std::string_view doc_no, int direction,
                              std::string_view biz_type, Basis basis, double value, Settling settling,
                              std::vector<PendingTrack>& tracks) {
  const double dq = line.qty * direction;
  NORLA_ASSIGN_OR_RETURN(Moved moved, MoveStock(tx, stock, tenant_id, warehouse_id, line.product_id, dq,
                                                doc_no, basis, value, settling));
  const StockRef& row = moved.row;
  InvStockLog l;
  NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
  l.tenant_id = tenant_id;
  l.warehouse_id = warehouse_id;
  l.product_id = line.product_id;
  l.doc_no = std::string(doc_no);
  l.biz_type = std::string(biz_type);
  l.direction = static_cast<int8_t>(direction);
  l.qty = line.qty;
  l.cost_price = moved.change.unit_cost;
  l.amount = moved.change.amount;
  l.before_qty = row.qty;
  l.after_qty = core::RoundQty(row.qty + line.qty * direction);
  auto st = InsertLog(tx, l);
  if (!st.ok()) return st.error().Context("insert stock log");
  tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
  tracks.push_back({"inv_stock", row.id, "UPDATE", std::nullopt});
  NORLA_TRY(InsertSettle(tx, tenant_id, warehouse_id, line.product_id, doc_no, row.id, moved.change, tracks));
  return moved.change;
}

// Keeps on the line the cost its goods moved at: the profit it makes is reckoned from it.
Status RecordLineCost(db::Tx& tx, int64_t tenant_id, DocLine& line, double cost,
                      std::vector<PendingTrack>& tracks) {
  if (line.cost_price == cost) return core::Ok();
  auto r = tx.Exec("UPDATE biz_doc_line SET cost_price=:c WHERE tenant_id=:t AND id=:id",
                   {{"c", cost}, {"t", tenant_id}, {"id", line.id}});
  if (!r.ok()) return r.error().Context("record line cost");
  line.cost_price = cost;
  tracks.push_back({"biz_doc_line", line.id, "UPDATE", std::nullopt, line});
  return core::Ok();
}

// Appends the operation's event; its identifier. `booked`: the ledger has taken what the event reports
// in this same transaction, so it is written dispatched and no dispatcher books it again.
Result<int64_t> InsertOutbox(db::Tx& tx, int64_t tenant_id, std::string_view event_type,
                             std::string_view data, bool booked) {
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  const db::Params params{{"id", id}, {"t", tenant_id}, {"type", event_type}, {"data", data}};
  auto r =
      booked
          ? tx.Exec(db::Sql<"INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched, "
                            "dispatched_at) VALUES (:id, :t, :type, :data, 1, {now})">(tx.dialect()),
                    params)
          : tx.Exec(
                "INSERT INTO event_outbox (id, tenant_id, event_type, event_data, dispatched) VALUES (:id, "
                ":t, :type, :data, 0)",
                params);
  if (!r.ok()) return r.error().Context("insert outbox");
  return id;
}

// Holds the goods the stock row `before` keeps after `change` within the unit costs at which goods came
// into it (its ledger's, and the average of those it held before): a change that left them outside
// takes them to the nearest bound, its settling amount growing by the difference.
Status HoldWithinCosts(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                       int64_t product_id, const StockRef& before, std::string_view key,
                       StockChange& change) {
  if (core::QtyUnits(change.qty) <= 0) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(CostRange range, InCosts(tx, tenant_id, warehouse_id, product_id));
  if (core::QtyUnits(before.qty) > 0) range.Include(before.cost_amount / before.qty);
  auto held = SettleRowWithinCosts(tx, stock, tenant_id, before.id,
                                   StockFigures{change.qty, change.value, change.avg}, 0, range, key);
  if (!held.ok()) return held.error().Context("settle stock");
  change.settle = core::roundTwo(change.settle + held->settle);
  change.value = held->value;
  change.avg = held->avg;
  return core::Ok();
}

Result<std::vector<InvStockLog>> DocumentRows(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                                              std::string_view filter) {
  auto rows = tx.Select<InvStockLog>(
      "SELECT * FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no" + std::string(filter),
      {{"t", tenant_id}, {"no", doc_no}});
  if (!rows.ok()) return rows.error();
  std::sort(rows->begin(), rows->end(),
            [](const InvStockLog& a, const InvStockLog& b) { return a.id < b.id; });
  return rows;
}

std::vector<repo::TrackedChange> ChangesOf(const std::vector<PendingTrack>& tracks) {
  std::vector<repo::TrackedChange> changes;
  changes.reserve(tracks.size());
  for (const auto& t : tracks) {
    if (t.log) {
      changes.push_back(repo::ChangeOf(t.table, t.id, t.op, *t.log));
    } else if (t.line) {
      changes.push_back(repo::ChangeOf(t.table, t.id, t.op, *t.line));
    } else {
      changes.push_back(repo::TrackedChange{t.table, t.id, t.op, false, {}});
    }
  }
  return changes;
}

Status SendTracks(repo::SyncTracker& sync, repo::DocHeaderRepo& headers, db::Executor& ex, int64_t tenant_id,
                  std::string_view doc_no, int64_t header_id, const std::vector<PendingTrack>& tracks) {
  if (!sync.Enabled()) return core::Ok();
  std::vector<repo::TrackedChange> changes;
  changes.reserve(tracks.size() + 1);
  auto fresh = headers.GetByDocNo(ex, tenant_id, doc_no);
  if (fresh.ok()) {
    changes.push_back(repo::ChangeOf("biz_doc_header", fresh->id, "UPDATE", *fresh));
  } else {
    changes.push_back(repo::TrackedChange{"biz_doc_header", header_id, "UPDATE", false, {}});
  }
  for (auto& c : ChangesOf(tracks)) changes.push_back(std::move(c));
  // In the operation's transaction: every change together.
  if (ex.AsTx() != nullptr) return sync.TrackManyIn(ex, tenant_id, changes);
  repo::TrackCommitted(sync, tenant_id, changes);
  return core::Ok();
}

}  // namespace norla::service::inventory::engine
