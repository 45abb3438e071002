// Taking an audited document back: an unaudit (back to saved) or a void (final) reverses the rows of
// its latest audit, each by exactly what it moved, row by row, with the finance correction and the
// outbox event in the same transaction.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/json.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/stock_repo.h"
#include "service/inventory/engine.h"
#include "service/inventory/posting.h"

namespace norla::service::inventory {

using core::Result;
using core::Status;
using model::DocHeader;
using model::InvStockLog;
using namespace engine;  // NOLINT: the engine's own steps

Status Engine::ReverseIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                         int64_t user_id, bool is_void, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                         int64_t& header_id) {
  auto found = header_repo_->GetByDocNoForUpdate(tx, tenant_id, doc_no);
  if (!found.ok()) return core::NotFoundOr(found.error());
  const DocHeader& h = *found;
  header_id = h.id;
  if (h.status != model::kDocAudited) return is_void ? kVoidNotAudited : kUnauditNotAudited;

  // The rows of the latest audit: earlier reversals are not reversed again, nor is what an earlier
  // unaudit settled of its own (it carries that unaudit's suffix, and stays beside an audit that came
  // after it). Only an audited document is reversed, so no row of a void is among them either.
  auto rows = DocumentRows(tx, tenant_id, doc_no,
                           " AND biz_type NOT LIKE '%-VOID' AND biz_type NOT LIKE '%-UNAUDIT'");
  if (!rows.ok()) return rows.error().Context("list stock logs");
  std::vector<repo::StockKey> keys;
  for (const InvStockLog& l : *rows) keys.push_back({l.warehouse_id, l.product_id});
  if (auto locked = stock_repo_->LockRows(tx, tenant_id, std::move(keys)); !locked.ok()) {
    return locked.error().Context("lock stock");
  }

  const std::string suffix(is_void ? kVoidSuffix : kUnauditSuffix);
  const std::string own_settle = std::string(kSettleType) + suffix;
  const std::string remark = is_void ? "作废回冲: " + std::string(reason) : std::string("反审核回冲");
  tracks.reserve(rows->size() * 2);
  // The audit's rows on one stock row (its movements and the settling rows they and the audit needed)
  // are taken back together, each by exactly what it moved; what that leaves is settled anew where the
  // goods need it. Taken one by one, a row left between two of them could be settled for nothing.
  const std::vector<InvStockLog>& all = *rows;
  std::vector<std::vector<size_t>> groups;
  std::map<std::pair<int64_t, int64_t>, size_t> group_of;
  for (size_t i = 0; i < all.size(); ++i) {
    auto [it, added] = group_of.try_emplace({all[i].warehouse_id, all[i].product_id}, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (const std::vector<size_t>& group : groups) {
    const InvStockLog& first = all[group.front()];
    double dq = 0, back = 0;
    for (size_t k : group) {
      dq = core::RoundQty(dq - all[k].direction * all[k].qty);
      back = core::roundTwo(back - all[k].amount);
    }
    // Nothing moved the row since the audit (the audit is still the last operation to have moved it,
    // whatever ids other programs drew): it goes back exactly to where it was before the audit, in
    // quantity, value and average. Else goods taken back out keep the average the row has, and goods
    // that come back are valued as goods bringing their own value.
    auto locked = StockRow(tx, tenant_id, first.warehouse_id, first.product_id);
    if (!locked.ok()) return locked.error().Context("reverse stock");
    const bool since = !(locked->last_doc_no.valid && locked->last_doc_no.value == doc_no);
    const std::string key = std::string(doc_no) + suffix;
    Result<StockChange> reversed =
        since ? MoveRow(tx, *stock_repo_, tenant_id, first.product_id, locked->id,
                        StockFigures{locked->qty, locked->cost_amount, locked->avg_cost}, dq, key,
                        core::QtyUnits(dq) <= 0 ? Basis::kReversal : Basis::kValue, back)
              : UndoRow(tx, *stock_repo_, tenant_id, *locked, dq, back, key);
    if (!reversed.ok()) return reversed.error().Context("reverse stock");
    const StockRef& row = *locked;
    StockChange& change = *reversed;
    double qty_at = row.qty;
    for (size_t k : group) {
      const InvStockLog& orig = all[k];
      const int r = -orig.direction;
      InvStockLog l;
      NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
      l.tenant_id = tenant_id;
      l.warehouse_id = orig.warehouse_id;
      l.product_id = orig.product_id;
      l.doc_no = std::string(doc_no);
      l.biz_type = orig.biz_type + suffix;
      l.direction = static_cast<int8_t>(r);
      l.qty = orig.qty;
      l.cost_price = orig.cost_price;
      l.amount = -orig.amount;
      l.before_qty = qty_at;
      l.after_qty = core::RoundQty(qty_at + r * orig.qty);
      qty_at = l.after_qty;
      l.remark = remark;
      auto st = InsertLog(tx, l);
      if (!st.ok()) return st.error().Context("insert reverse log");
      tracks.push_back({"inv_stock_log", l.id, "INSERT", std::move(l)});
      tracks.push_back({"inv_stock", row.id, "UPDATE", std::nullopt});
    }
    // With its mirrors written: goods that come back are among the costs that came in. An exact undo
    // is held to them too, should the row have stood outside them before.
    NORLA_TRY(
        HoldWithinCosts(tx, *stock_repo_, tenant_id, first.warehouse_id, first.product_id, row, key, change));
    NORLA_TRY(InsertSettle(tx, tenant_id, first.warehouse_id, first.product_id, doc_no, row.id, change,
                           tracks, own_settle));
  }

  // What its audit booked goes with it (unaudit) or is cancelled (void), or the operation is refused
  // (the header is locked, so a booking of an earlier version's audit event either came before and is
  // found, or comes after and sees the document saved or voided). After the stock rows, as the audit
  // takes them: header, stock, then the ledger's rows, so that a return being audited and the void of
  // what it reduces wait for each other instead of deadlocking.
  if (ledger_) {
    NORLA_TRY(is_void ? ledger_->Cancel(tx, tenant_id, doc_no, h.doc_type)
                      : ledger_->TakeBack(tx, tenant_id, doc_no, h.doc_type));
  }

  core::SortedJson event;
  if (is_void) {
    auto upd = tx.Exec(
        "UPDATE biz_doc_header SET status=9, void_reason=:reason, updated_by=:user "
        "WHERE tenant_id=:t AND doc_no=:no AND status=2",
        {{"reason", reason}, {"user", user_id}, {"t", tenant_id}, {"no", doc_no}});
    if (!upd.ok()) return upd.error().Context("set void");
    if (upd->rows_affected == 0) return kStatusChanged;
    event["doc_no"] = doc_no;
    event["doc_type"] = h.doc_type;
    event["original_amount"] = h.total_amount;
    event["tenant_id"] = tenant_id;
    event["void_reason"] = reason;
  } else {
    auto upd = tx.Exec(
        "UPDATE biz_doc_header SET status=1, audit_user_id=NULL, audit_time=NULL, updated_by=:user "
        "WHERE tenant_id=:t AND doc_no=:no AND status=2",
        {{"user", user_id}, {"t", tenant_id}, {"no", doc_no}});
    if (!upd.ok()) return upd.error().Context("set unaudit");
    if (upd->rows_affected == 0) return kStatusChanged;
    event["doc_no"] = doc_no;
    event["doc_type"] = h.doc_type;
    event["tenant_id"] = tenant_id;
    event["user_id"] = user_id;
  }
  NORLA_TRY(InsertOutbox(tx, tenant_id, is_void ? "DocumentVoided" : "DocumentUnaudited", event.dump(),
                         ledger_ != nullptr));
  if (tracks_in_tx) NORLA_TRY(SendTracks(*sync_, *header_repo_, tx, tenant_id, doc_no, h.id, tracks));
  return core::Ok();
}

}  // namespace norla::service::inventory
