// Posting a document: a saved document's lines into the stock of its warehouse (and a transfer's
// target), each at the value the stock rules give it, with the status change, the finance booking and
// the outbox event in the same transaction; and a document audited again after its unaudit.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/stock_repo.h"
#include "service/inventory/engine.h"
#include "service/inventory/posting.h"

namespace norla::service::inventory {

using core::Error;
using core::Result;
using core::Status;
using model::DocLine;
using model::InvStockLog;
using namespace engine;  // NOLINT: the engine's own steps

namespace {

// What the audit works with of a document's header and of each line: the statements are the
// repository's, but only these columns are read out of each row.
struct AuditedHeader {
  int64_t id = 0;
  std::string doc_type{};
  core::NullInt64 partner_id{};
  core::NullInt64 warehouse_id{};
  core::NullInt64 target_warehouse_id{};
  double total_amount = 0;
  int8_t status = 0;
};
NORLA_FIELDS(AuditedHeader, id, doc_type, partner_id, warehouse_id, target_warehouse_id, total_amount, status)

// Drops the rows of a document's earlier audit together with the unaudit rows that mirror them: each
// pair moved nothing at all. Answers, per row given, whether it stays (what the unaudit settled of its
// own, which no row mirrors).
Result<std::vector<bool>> DropCancelled(db::Executor& tx, int64_t tenant_id, std::string_view doc_no,
                                        const std::vector<InvStockLog>& rows) {
  // What a row's mirror carries: the same row, type and quantity, the other direction, the other sign.
  using Mirror = std::tuple<int64_t, int64_t, std::string, int64_t, int, int64_t>;
  std::map<Mirror, std::vector<size_t>> open;
  for (size_t i = 0; i < rows.size(); ++i) {
    const InvStockLog& l = rows[i];
    if (l.biz_type.ends_with(kUnauditSuffix)) continue;
    open[{l.warehouse_id, l.product_id, l.biz_type, core::QtyUnits(l.qty), l.direction,
          core::Cents(l.amount)}]
        .push_back(i);
  }
  std::vector<bool> stays(rows.size(), true);
  std::vector<int64_t> dropped;
  for (size_t i = 0; i < rows.size(); ++i) {
    const InvStockLog& l = rows[i];
    if (!l.biz_type.ends_with(kUnauditSuffix)) continue;
    const std::string type = l.biz_type.substr(0, l.biz_type.size() - kUnauditSuffix.size());
    auto it = open.find(
        {l.warehouse_id, l.product_id, type, core::QtyUnits(l.qty), -l.direction, -core::Cents(l.amount)});
    if (it == open.end() || it->second.empty()) continue;
    const size_t mirrored = it->second.back();
    it->second.pop_back();
    stays[i] = stays[mirrored] = false;
    dropped.push_back(l.id);
    dropped.push_back(rows[mirrored].id);
  }
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < dropped.size(); at += kChunk) {
    const std::vector<int64_t> part(
        dropped.begin() + static_cast<std::ptrdiff_t>(at),
        dropped.begin() + static_cast<std::ptrdiff_t>(std::min(dropped.size(), at + kChunk)));
    // By the document's number too: the rows are looked up among its own, never among the tenant's.
    auto del = tx.Exec("DELETE FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no AND id IN (:ids)",
                       {{"t", tenant_id}, {"no", doc_no}, {"ids", db::In(part)}});
    if (!del.ok()) return del.error().Context("delete partial logs");
  }
  return stays;
}

// A stock row that a document audited again moves, or on which its unaudit left a settling row.
struct AgainRow {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  double leftover = 0;  // what the unaudit settled of its own, still on the row
  CostRange came_in;    // the unit costs at which this audit brought goods in, and those held before it
};

// The rows of a second audit, in the order first met.
class AgainRows {
 public:
  AgainRow& At(int64_t warehouse_id, int64_t product_id) {
    auto [it, added] = index_.try_emplace({warehouse_id, product_id}, rows_.size());
    if (added) rows_.push_back(AgainRow{warehouse_id, product_id, 0, CostRange{}});
    return rows_[it->second];
  }
  std::vector<AgainRow>& rows() { return rows_; }

 private:
  std::vector<AgainRow> rows_;
  std::map<std::pair<int64_t, int64_t>, size_t> index_;
};

}  // namespace

int DocTypeDirection(std::string_view doc_type) {
  for (const auto& t : kTypes)
    if (t.type == doc_type) return t.direction;
  return 0;
}

Status Engine::AuditIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, int64_t user_id, bool info,
                       bool guard_stock, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                       int64_t& header_id) {
  // Header and lines are read inside the write transaction, the header locked, so an edit or a second
  // audit (of another server program) cannot slip in between what is posted and the status change.
  static const db::PerDialect kHeader([](const db::Dialect& d) {
    return "SELECT * FROM biz_doc_header WHERE tenant_id=:t AND doc_no=:no" + std::string(d.ForUpdate());
  });
  auto found = tx.Get<AuditedHeader>(kHeader(tx.dialect()), {{"t", tenant_id}, {"no", doc_no}});
  if (!found.ok()) {
    if (tx.LockConflict()) return found.error();
    log::Warn("[AuditDocument] header not found", {log::Err(found.error()), {"doc_no", doc_no}});
    return core::NotFoundOr(found.error());
  }
  const AuditedHeader& h = *found;
  header_id = h.id;
  int64_t warehouse_id = h.warehouse_id.valid ? h.warehouse_id.value : 0;
  if (info)
    log::Info("[AuditDocument] header loaded", {{"doc_type", h.doc_type},
                                                {"status", h.status},
                                                {"warehouse_id", warehouse_id},
                                                {"wh_valid", h.warehouse_id.valid}});
  if (h.status != model::kDocSaved) {
    log::Warn("[AuditDocument] rejected: not saved", {{"status", h.status}});
    return kAuditNotSaved;
  }

  const int direction = DocTypeDirection(h.doc_type);
  const bool has_effect = direction != 0;
  const bool is_transfer = h.doc_type == "KT";
  if (info)
    log::Info("[AuditDocument] stock effect check",
              {{"doc_type", h.doc_type}, {"direction", direction}, {"has_effect", has_effect}});
  std::vector<DocLine> lines;
  if (has_effect) {
    if (warehouse_id == 0) {
      log::Warn("[AuditDocument] rejected: warehouse_id is 0");
      return kNoWarehouse;
    }
    // A transfer without a target would only take the stock out of the source.
    if (is_transfer && (!h.target_warehouse_id.valid || h.target_warehouse_id.value == 0))
      return kNoTargetWarehouse;
    NORLA_TRY(CheckWarehouse(tx, tenant_id, warehouse_id));
    if (is_transfer) NORLA_TRY(CheckWarehouse(tx, tenant_id, h.target_warehouse_id.value));
    // Put in line order here: the index gives the document's lines, a sort by the engine would be one
    // of every line it reads.
    auto listed = tx.Select<DocLine>("SELECT * FROM biz_doc_line WHERE tenant_id=:t AND doc_no=:no",
                                     {{"t", tenant_id}, {"no", doc_no}});
    if (!listed.ok()) {
      log::Error("[AuditDocument] list lines failed", {log::Err(listed.error())});
      return listed.error();
    }
    lines = std::move(listed).value();
    std::sort(lines.begin(), lines.end(), [](const DocLine& a, const DocLine& b) {
      return a.line_no != b.line_no ? a.line_no < b.line_no : a.id < b.id;
    });
  }

  const std::string audit_time = core::NowLocalText(clock_);

  // Rows of an earlier audit (with their unaudit reversals) cancel out: undo their stock and drop
  // them, so an audited document carries only the rows of its latest audit.
  auto existing = DocumentRows(tx, tenant_id, doc_no, "");
  if (!existing.ok()) return existing.error().Context("list existing logs");

  // Every stock row this audit moves, locked up front in one fixed order.
  std::vector<repo::StockKey> keys;
  for (const InvStockLog& l : *existing) keys.push_back({l.warehouse_id, l.product_id});
  if (has_effect) {
    for (const DocLine& l : lines) {
      keys.push_back({warehouse_id, l.product_id});
      if (is_transfer) keys.push_back({h.target_warehouse_id.value, l.product_id});
    }
  }
  if (auto locked = stock_repo_->LockRows(tx, tenant_id, std::move(keys)); !locked.ok()) {
    return locked.error().Context("lock stock");
  }

  // An audit after an unaudit. The earlier audit's rows and the reversals that mirror them cancel out
  // and are dropped, so the document carries only the rows of its latest audit beside what its unaudit
  // settled of its own; that stays where it was written, and the audit's settling row takes it back (see
  // SettleWithinCosts).
  const bool again = !existing->empty();
  AgainRows again_rows;
  if (again) {
    if (info)
      log::Info("[AuditDocument] partial logs found, reversing before retry",
                {{"existing_logs", static_cast<int64_t>(existing->size())}});
    NORLA_ASSIGN_OR_RETURN(std::vector<bool> stays, DropCancelled(tx, tenant_id, doc_no, *existing));
    for (size_t i = 0; i < existing->size(); ++i) {
      const InvStockLog& l = (*existing)[i];
      if (!stays[i] || core::QtyUnits(l.qty) != 0) continue;
      AgainRow& row = again_rows.At(l.warehouse_id, l.product_id);
      row.leftover = core::roundTwo(row.leftover + l.amount);
    }
    if (has_effect) {
      for (const DocLine& l : lines) {
        again_rows.At(warehouse_id, l.product_id);
        if (is_transfer) again_rows.At(h.target_warehouse_id.value, l.product_id);
      }
    }
    // The goods each row holds before this audit are within their costs: their average bounds it too.
    for (AgainRow& row : again_rows.rows()) {
      NORLA_ASSIGN_OR_RETURN(StockRef now, StockRow(tx, tenant_id, row.warehouse_id, row.product_id));
      if (core::QtyUnits(now.qty) > 0) row.came_in.Include(now.cost_amount / now.qty);
    }
  }

  if (has_effect && h.doc_type == "SC" && guard_stock) {
    std::vector<std::pair<int64_t, double>> need;  // per product, in order of first appearance
    std::unordered_map<int64_t, size_t> index;
    for (const DocLine& l : lines) {
      auto [it, added] = index.try_emplace(l.product_id, need.size());
      if (added) need.emplace_back(l.product_id, 0.0);
      need[it->second].second += l.qty;
    }
    for (const auto& [product_id, qty] : need) {
      // Locked until the transaction ends (MySQL), so no concurrent outflow passes the guard on the
      // same quantity; SQLite's write transaction already holds the whole file.
      static const db::PerDialect kGuard([](const db::Dialect& d) {
        return "SELECT qty FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p" +
               std::string(d.ForUpdate());
      });
      auto stock =
          tx.Get<double>(kGuard(tx.dialect()), {{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
      double available = 0;
      if (stock.ok()) {
        available = *stock;
      } else if (!stock.error().IsNoRows()) {
        return stock.error().Context("stock-guard read");
      }
      // Compared in units of a quantity's last decimal: lines of 0.1 and 0.2 need no more than 0.3.
      if (core::QtyUnits(available) <= 0 || core::QtyUnits(qty) > core::QtyUnits(available)) {
        return Error::New(errcode::ErrBadRequest.code(),
                          fmt::format("商品ID={} 库存不足，当前可用 {}，需要 {}", product_id,
                                      core::FormatG(available), core::FormatG(qty)));
      }
    }
  }

  if (has_effect) {
    tracks.reserve(lines.size() * (is_transfer ? 4 : 2));
    if (info)
      log::Info("[AuditDocument] applying stock changes",
                {{"line_count", static_cast<int64_t>(lines.size())}, {"warehouse_id", warehouse_id}});
    const bool at_average = ValuedAtAverage(h.doc_type);
    // Goods that leave go at the average whatever the type (a negative line of a receipt too); goods
    // that come in at the line's cost where the type buys or finds them.
    auto basis_of = [&](double dq) { return dq < 0 || at_average ? Basis::kAverage : Basis::kValue; };
    // A second audit settles each row once, after all its movements.
    const Settling settling = again ? Settling::kLater : Settling::kEach;
    auto came_in = [&](int64_t wh, int64_t product, double dq, const StockChange& moved) {
      if (again && dq > 0) again_rows.At(wh, product).came_in.Include(moved.unit_cost);
    };
    std::vector<double> costs(lines.size(), 0);  // per line, what its goods moved at
    std::vector<double> amounts(lines.size(), 0);
    // A transfer's goods leave one warehouse (the source, or the target for a negative line) at its
    // average and arrive in the other at exactly that value.
    const int64_t target = is_transfer ? h.target_warehouse_id.value : 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const DocLine& l = lines[i];
      const bool from_target = is_transfer && l.qty < 0;
      const int64_t wh = from_target ? target : warehouse_id;
      const int dir = from_target ? 1 : direction;
      const std::string type = from_target ? h.doc_type + "-IN" : h.doc_type;
      const double dq = l.qty * dir;
      auto moved =
          ApplyLine(tx, *stock_repo_, tenant_id, wh, l, doc_no, dir, type,
                    is_transfer ? Basis::kAverage : basis_of(dq), dq * l.cost_price, settling, tracks);
      if (!moved.ok()) return moved.error().Context(fmt::format("apply stock line {}", l.line_no));
      came_in(wh, l.product_id, dq, *moved);
      costs[i] = moved->unit_cost;
      amounts[i] = moved->amount;
    }
    if (is_transfer) {
      const std::string in_type = h.doc_type + "-IN";
      for (size_t i = 0; i < lines.size(); ++i) {
        const DocLine& l = lines[i];
        const bool to_source = l.qty < 0;
        const int64_t wh = to_source ? warehouse_id : target;
        const int dir = to_source ? direction : 1;
        auto moved =
            ApplyLine(tx, *stock_repo_, tenant_id, wh, l, doc_no, dir, to_source ? h.doc_type : in_type,
                      Basis::kValue, -amounts[i], settling, tracks);
        if (!moved.ok()) return moved.error().Context(fmt::format("apply transfer-in line {}", l.line_no));
        came_in(wh, l.product_id, l.qty * dir, *moved);
      }
    }
    if (at_average) {
      for (size_t i = 0; i < lines.size(); ++i)
        NORLA_TRY(RecordLineCost(tx, tenant_id, lines[i], costs[i], tracks));
    }
    if (info)
      log::Info("[AuditDocument] stock changes applied",
                {{"lines_applied", static_cast<int64_t>(lines.size())}});
  }

  // Each row a second audit moved, or whose unaudit's settling stays, where one audit would have left
  // it, within what its goods cost.
  for (const AgainRow& row : again_rows.rows()) {
    NORLA_ASSIGN_OR_RETURN(StockRef now, StockRow(tx, tenant_id, row.warehouse_id, row.product_id));
    NORLA_ASSIGN_OR_RETURN(CostRange range, InCosts(tx, tenant_id, row.warehouse_id, row.product_id));
    if (row.came_in.known) {
      range.Include(row.came_in.low);
      range.Include(row.came_in.high);
    }
    auto settled = SettleRowWithinCosts(tx, *stock_repo_, tenant_id, now.id,
                                        StockFigures{now.qty, now.cost_amount, now.avg_cost}, row.leftover,
                                        range, doc_no);
    if (!settled.ok()) return settled.error().Context("settle stock");
    NORLA_TRY(
        InsertSettle(tx, tenant_id, row.warehouse_id, row.product_id, doc_no, now.id, *settled, tracks));
  }

  auto upd = tx.Exec(
      "UPDATE biz_doc_header SET status=2, audit_user_id=:user, audit_time=:time "
      "WHERE tenant_id=:t AND doc_no=:no AND status=1",
      {{"user", user_id}, {"time", audit_time}, {"t", tenant_id}, {"no", doc_no}});
  if (!upd.ok()) return upd.error().Context("update header status");
  if (upd->rows_affected == 0) return kStatusChanged;

  core::SortedJson event;
  event["audit_time"] = audit_time;
  event["audit_user"] = user_id;
  event["doc_no"] = doc_no;
  event["doc_type"] = h.doc_type;
  event["partner_id"] = h.partner_id.valid ? h.partner_id.value : int64_t{0};
  event["tenant_id"] = tenant_id;
  event["total_amount"] = h.total_amount;
  const std::string data = event.dump();
  NORLA_ASSIGN_OR_RETURN(int64_t event_id,
                         InsertOutbox(tx, tenant_id, "DocumentAudited", data, ledger_ != nullptr));
  // The ledger books the audit before it answers: a return's reduction is settled from then on (the
  // document it reduces can no longer be voided or settled past it), and finds the receivable or
  // payable of every delivery or receipt audited before it.
  if (ledger_) NORLA_TRY(ledger_->Book(tx, tenant_id, event_id, data));
  if (tracks_in_tx) NORLA_TRY(SendTracks(*sync_, *header_repo_, tx, tenant_id, doc_no, h.id, tracks));
  return core::Ok();
}

}  // namespace norla::service::inventory
