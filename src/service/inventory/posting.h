#pragma once

// The stock engine's own steps, shared by the audit and the reversals: the locked stock row, one
// movement with its ledger row and settling row, a line's recorded cost, the outbox event, and the
// change reports held back until the operation's writes are done. Internal to the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "model/document.h"
#include "model/stock.h"
#include "repo/sync_tracker.h"
#include "service/inventory/engine.h"
#include "service/inventory/stock_value.h"

namespace norla::db {
class Executor;
class Tx;
}  // namespace norla::db
namespace norla::repo {
class DocHeaderRepo;
class InvStockRepo;
}  // namespace norla::repo

namespace norla::service::inventory {

// One held-back change-tracking call: a ledger row written (INSERT with its row), a stock row
// changed (UPDATE without one), or a line whose cost the audit recorded (UPDATE with the line).
struct Engine::PendingTrack {
  const char* table;
  int64_t id;
  const char* op;
  std::optional<model::InvStockLog> log;
  std::optional<model::DocLine> line{};
};

namespace engine {

using PendingTrack = Engine::PendingTrack;

inline const core::Error kBusy =
    core::Error::New(errcode::ErrBadRequest.code(), "单据正在处理中，请稍后重试");
inline const core::Error kStatusChanged =
    core::Error::New(errcode::ErrBadRequest.code(), "单据状态已变更，请刷新后重试");
inline const core::Error kAuditNotSaved =
    core::Error::New(errcode::ErrBadRequest.code(), "只能审核已保存的单据");
inline const core::Error kNoWarehouse = core::Error::New(errcode::ErrBadRequest.code(), "单据未指定仓库");
inline const core::Error kNoTargetWarehouse =
    core::Error::New(errcode::ErrBadRequest.code(), "调拨单未指定目标仓库");
inline const core::Error kVoidNotAudited =
    core::Error::New(errcode::ErrBadRequest.code(), "只能作废已审核的单据");
inline const core::Error kUnauditNotAudited =
    core::Error::New(errcode::ErrBadRequest.code(), "只能反审核已审核的单据");

// The document types, with their stock effect.
struct TypeInfo {
  std::string_view type;
  int direction;
  // Valued at the warehouse's moving average rather than at the line's cost: goods that leave (what
  // they cost the warehouse, whatever the line was sent with) and goods a customer brings back (at what
  // the warehouse holds them at). Goods bought and stock found come in at the line's cost.
  bool at_average;
};
// CD, SD, KP and KJ carry no stock effect; types not listed have none either.
inline constexpr TypeInfo kTypes[] = {
    {"CD", 0, false}, {"CR", 1, false}, {"CT", -1, true}, {"SD", 0, false}, {"SC", -1, true}, {"ST", 1, true},
    {"KI", 1, false}, {"KO", -1, true}, {"KP", 0, false}, {"KT", -1, true}, {"KJ", 0, false},
};

// Whether goods of `doc_type` move at the warehouse's moving average rather than at the line's cost.
bool ValuedAtAverage(std::string_view doc_type);

inline constexpr std::string_view kUnauditSuffix = "-UNAUDIT";
inline constexpr std::string_view kVoidSuffix = "-VOID";

// The part of a stock row the engine works with.
using StockRef = HeldStock;

// The stock row of (tenant, warehouse, product), locked, created at zero when there is none. Only a
// missing row counts as zero stock: any other read failure fails the operation.
core::Result<StockRef> StockRow(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id);

// One stock row moved: the row as the movement found it (its quantity before) and what it did.
struct Moved {
  StockRef row;
  StockChange change;
};

// Moves the stock of (warehouse, product) by dq as stock_value.h says, for the operation `key` names.
core::Result<Moved> MoveStock(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                              int64_t product_id, double dq, std::string_view key, Basis basis, double value,
                              Settling settling = Settling::kEach);

core::Status InsertLog(db::Tx& tx, const model::InvStockLog& l);

// The ledger rows of document `doc_no` that `filter` (an SQL condition on its rows, or "") keeps, in the
// order they were entered. Put in order here: ordered by the engine, MariaDB may walk the whole ledger by
// its primary key rather than the document's rows by their index.
core::Result<std::vector<model::InvStockLog>> DocumentRows(db::Tx& tx, int64_t tenant_id,
                                                           std::string_view doc_no, std::string_view filter);

// Writes the settling row a movement of `doc_no` needed, if any, right after the movement's own row.
// `type`: a reversal's own settling row carries the reversal's suffix, so that it is never taken for a
// row of the audit that a later unaudit or void reverses.
core::Status InsertSettle(db::Tx& tx, int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                          std::string_view doc_no, int64_t stock_id, const StockChange& change,
                          std::vector<PendingTrack>& tracks, std::string_view type = kSettleType);

// Posts one document line on a warehouse with a direction, valued as `basis` says (`value` for kValue),
// writing its ledger row and any settling row; returns what it moved.
core::Result<StockChange> ApplyLine(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id,
                                    int64_t warehouse_id, const model::DocLine& line, std::string_view doc_no,
                                    int direction, std::string_view biz_type, Basis basis, double value,
                                    Settling settling, std::vector<PendingTrack>& tracks);

// Keeps on the line the cost its goods moved at: the profit it makes is reckoned from it.
core::Status RecordLineCost(db::Tx& tx, int64_t tenant_id, model::DocLine& line, double cost,
                            std::vector<PendingTrack>& tracks);

// Appends the operation's event; its identifier. `booked`: the ledger has taken what the event reports
// in this same transaction, so it is written dispatched and no dispatcher books it again.
core::Result<int64_t> InsertOutbox(db::Tx& tx, int64_t tenant_id, std::string_view event_type,
                                   std::string_view data, bool booked);

// Holds the goods the stock row `before` keeps after `change` within the unit costs at which goods came
// into it (its ledger's, and the average of those it held before): a change that left them outside
// takes them to the nearest bound, its settling amount growing by the difference.
core::Status HoldWithinCosts(db::Tx& tx, repo::InvStockRepo& stock, int64_t tenant_id, int64_t warehouse_id,
                             int64_t product_id, const StockRef& before, std::string_view key,
                             StockChange& change);

// The held-back reports as the tracker takes them, in the order written.
std::vector<repo::TrackedChange> ChangesOf(const std::vector<PendingTrack>& tracks);

// Sends the header as it now is, then the held-back calls of the operation: through `ex`, the
// operation's own transaction, when the tracker records there (`ex` is then a Tx; a failure is returned
// and fails the operation), else once the operation has committed (`ex` the database). The header comes
// first so that a reader of the log that takes it in pieces meets the document's new status before the
// movements that status stands for, wherever the log is cut.
core::Status SendTracks(repo::SyncTracker& sync, repo::DocHeaderRepo& headers, db::Executor& ex,
                        int64_t tenant_id, std::string_view doc_no, int64_t header_id,
                        const std::vector<PendingTrack>& tracks);

}  // namespace engine
}  // namespace norla::service::inventory
