/*
 * Runs the SQL for stock balances, the stock movement log, count sheets, price changes and an
 * outbox of events. Many methods come in two forms: one runs on the store's own database, the
 * other on an executor passed in, so that several writes can share the caller's transaction.
 * GetOrCreate supplies the balance row that UpdateQty or MoveValued then changes by id; log rows
 * are written by separate calls, so only a shared transaction keeps balance and log in step. For
 * the outbox, ListPending picks candidates without locking them, Claim or LockIfPending locks one
 * and checks it again, and MarkProcessed, RecordFailure or Postpone writes the outcome.
 */
#include "repo/store/stock_store.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/idgen.h"
#include "db/columns.h"
#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::EventOutbox;
using model::InvCountHeader;
using model::InvCountLine;
using model::InvPriceChange;
using model::InvStock;
using model::InvStockLog;

namespace {

// Returns a view into the caller's text, so the result must not outlive it. Only the six ASCII
// blanks below are cut, whatever the locale. For "  ab " b is 2 and e is 3, so substr(2, 2) gives
// "ab"; text made only of blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- InvStockStore ----------------------------------------------------------------------------------

Result<InvStock> InvStockStore::GetByWarehouseProduct(int64_t tenant_id, int64_t warehouse_id,
                                                      int64_t product_id) {
  return GetByWarehouseProduct(*db_, tenant_id, warehouse_id, product_id);
}

// A missing row comes back as an error for which IsNoRows() holds; GetOrCreate relies on this to
// tell a product not yet stocked from a failed query.
Result<InvStock> InvStockStore::GetByWarehouseProduct(db::Executor& ex, int64_t tenant_id,
                                                      int64_t warehouse_id, int64_t product_id) {
  return ex.Get<InvStock>("SELECT * FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p",
                          {{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
}

Result<InvStock> InvStockStore::GetOrCreate(int64_t tenant_id, int64_t warehouse_id, int64_t product_id) {
  return GetOrCreate(*db_, tenant_id, warehouse_id, product_id);
}

Result<InvStock> InvStockStore::GetOrCreate(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                            int64_t product_id) {
  auto found = GetByWarehouseProduct(ex, tenant_id, warehouse_id, product_id);
  // Only "no rows" leads on to the insert. Any other error is returned as it is, so a failed read
  // is never taken for a missing row.
  if (found.ok() || !found.error().IsNoRows()) return found;
  // Two first movements of one product may both get here: the unique key keeps one row and the
  // other insert is ignored, so both read the same row back.
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  const std::string& insert = db::Sql<
      "{insert_ignore}inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
      "VALUES (:id, :t, :w, :p, 0, 0, 0)">(ex.dialect());
  NORLA_TRY(ex.Exec(insert, {{"id", id}, {"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}}));
  return GetByWarehouseProduct(ex, tenant_id, warehouse_id, product_id);
}

// Takes the row locks of all the given keys before the caller changes any of them. The locks last
// until the transaction ends, so ex has to be a transaction for them to protect the writes that
// follow. The keys are taken by value because they are sorted and thinned out here.
Status InvStockStore::LockRows(db::Executor& ex, int64_t tenant_id, std::vector<StockKey> keys) {
  // A dialect without a locking clause returns at once, before any row is created, so callers
  // can't count on the rows existing after this call.
  if (ex.dialect().ForUpdate().empty()) return core::Ok();
  // One fixed order, product first and then warehouse, for every caller: two transactions that
  // lock the same rows in opposite orders could otherwise each wait for the other.
  std::sort(keys.begin(), keys.end(), [](const StockKey& a, const StockKey& b) {
    return a.product_id != b.product_id ? a.product_id < b.product_id : a.warehouse_id < b.warehouse_id;
  });
  // std::unique drops only neighbouring duplicates, so it has to follow the sort. As
  // product/warehouse pairs, 2/1, 1/2, 1/1, 1/2 sort to 1/1, 1/2, 1/2, 2/1 and leave 1/1, 1/2,
  // 2/1.
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const StockKey& a, const StockKey& b) {
                           return a.product_id == b.product_id && a.warehouse_id == b.warehouse_id;
                         }),
             keys.end());
  const std::string& lock = db::Sql<
      "SELECT id FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p{for_update}">(
      ex.dialect());
  const std::string& insert = db::Sql<
      "{insert_ignore}inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
      "VALUES (:id, :t, :w, :p, 0, 0, 0)">(ex.dialect());
  for (const StockKey& k : keys) {
    const db::Params key{{"t", tenant_id}, {"w", k.warehouse_id}, {"p", k.product_id}};
    auto held = ex.Get<int64_t>(lock, key);
    if (held.ok()) continue;
    // Only a missing row may go on to the insert; a lock timeout or a deadlock, for example, ends
    // the whole call with the locks taken so far still held by the transaction.
    if (!held.error().IsNoRows()) return held.error().Context("lock stock");
    // A first movement: the row is created (or, created meanwhile by another, waited for) and locked.
    NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
    NORLA_TRY(ex.Exec(insert, {{"id", id}, {"t", tenant_id}, {"w", k.warehouse_id}, {"p", k.product_id}}));
    // The lock is asked for again because an ignored insert doesn't show that this transaction
    // holds the row. Finding no row now is an error, not a reason to try once more.
    auto created = ex.Get<int64_t>(lock, key);
    if (!created.ok()) return created.error().Context("lock new stock");
  }
  return core::Ok();
}

// Rows at zero or below are left out, though they stay in the table with their running
// cost_amount.
Result<std::vector<InvStock>> InvStockStore::ListAllByWarehouse(int64_t tenant_id, int64_t warehouse_id) {
  return db_->Select<InvStock>(
      "SELECT * FROM inv_stock WHERE tenant_id=:t AND warehouse_id=:w AND qty>0 ORDER BY product_id",
      {{"t", tenant_id}, {"w", warehouse_id}});
}

// Unlike ListAllByWarehouse, this includes rows whose quantity is zero or negative, and it sets no
// order.
Result<std::vector<InvStock>> InvStockStore::ListByProduct(int64_t tenant_id, int64_t product_id) {
  return db_->Select<InvStock>("SELECT * FROM inv_stock WHERE tenant_id=:t AND product_id=:p",
                               {{"t", tenant_id}, {"p", product_id}});
}

// A warehouse_id or product_id of zero or less means no filter on that column. Conditions and
// their parameters are added together, so the text and the bound names stay matched.
Result<Paged<InvStock>> InvStockStore::ListByWarehouse(int64_t tenant_id, int64_t warehouse_id,
                                                       int64_t product_id, core::PageQuery& q) {
  // The sort names accepted from a request and the columns they stand for. The s. prefix is needed
  // because the keyword search joins a second table.
  static const std::map<std::string, std::string, std::less<>> kOrder = {{"qty", "s.qty"},
                                                                         {"cost_amount", "s.cost_amount"},
                                                                         {"avg_cost", "s.avg_cost"},
                                                                         {"updated_at", "s.updated_at"}};
  db::Params params{{"t", tenant_id}};
  std::string filter = " WHERE s.tenant_id=:t";
  if (warehouse_id > 0) {
    filter += " AND s.warehouse_id=:w";
    params.Add("w", warehouse_id);
  }
  if (product_id > 0) {
    filter += " AND s.product_id=:p";
    params.Add("p", product_id);
  }
  std::string from = "FROM inv_stock s";
  std::string_view keyword = TrimSpace(q.keyword);
  // The product table is joined only for a keyword search. Without a keyword, stock whose product
  // row is gone is still listed; with one, the inner join drops it.
  if (!keyword.empty()) {
    from += " INNER JOIN md_product p ON p.id = s.product_id AND p.tenant_id = s.tenant_id";
    // The parentheses keep the OR inside the tenant filter. AND binds tighter than OR, so without
    // them a match on product_code alone would pass whatever the warehouse or product filter says.
    filter += " AND (p.product_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
              " OR p.product_code LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(keyword));
  }
  std::string order = core::SafeOrderBy(q.order_by, kOrder, "s.product_id ASC");
  // Rows of equal sort value keep a stable order across pages.
  if (order != "s.product_id ASC") order += ",s.product_id ASC";
  return ReadPage<InvStock>(*db_, "SELECT s.* ", from + filter, order, std::move(params), q);
}

Status InvStockStore::UpdateQty(int64_t tenant_id, int64_t id, double dq, double dc) {
  return UpdateQty(*db_, tenant_id, id, dq, dc, {});
}

namespace {

// The key of the row's last movement and the average it carried before the first movement of a run
// under one key. Assigned ahead of the figures, because MySQL evaluates SET left to right and these
// read the row as it was.
constexpr char kLastMove[] =
    "avg_before_doc=CASE WHEN last_doc_no=:key THEN avg_before_doc ELSE avg_cost END, last_doc_no=:key, ";

}  // namespace

// The change is computed inside one UPDATE from the row's current figures, so two concurrent
// movements add up instead of overwriting each other. dq and dc are signed differences, not new
// totals.
Status InvStockStore::UpdateQty(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double dc,
                                std::string_view doc_key) {
  // Every expression sees the row as it was, so the average is (old cost + dc) / (old qty + dq); stock
  // at zero or below has no average cost while cost_amount keeps its running sum. avg_cost is assigned
  // first because MySQL evaluates SET left to right. The new quantity is kept at the decimals of a
  // quantity and the new value to the cent (kStockQtySum, kStockCostSum).
  static const db::PerDialect kSql([](const db::Dialect& d) {
    // fmt fills {0}, {1} and {2}, and the doubled braces leave {now_local} for db::Expand to
    // resolve afterwards. With quantity 10 and cost 100, dq=5 and dc=80 give an average of 180/15
    // = 12. kLastMove has to come first: under a new key it saves the old average of 10 in
    // avg_before_doc, and a second movement under the same key keeps that 10 instead of saving 12.
    return db::Expand(fmt::format("UPDATE inv_stock SET {2}avg_cost=CASE WHEN {0}>0 THEN (cost_amount+:dc)/{0} "
                                  "ELSE 0 END, qty={0}, cost_amount={1}, "
                                  "updated_at={{now_local}} WHERE id=:id AND tenant_id=:t",
                                  kStockQtySum, kStockCostSum, kLastMove),
                      d);
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()),
                             {{"dq", dq}, {"dc", dc}, {"id", id}, {"t", tenant_id}, {"key", doc_key}}));
}

// Only the quantity is a difference here; value and avg replace the stored figures. The caller
// works them out beforehand, so it needs the row locked from its read up to this call, or a
// movement made in between would have its cost overwritten.
Status InvStockStore::MoveValued(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double value,
                                 double avg, std::string_view doc_key) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    // kLastMove stands before avg_cost=:a because it saves the old avg_cost, which on MySQL would
    // already be the new one if the order were reversed.
    return db::Expand(fmt::format("UPDATE inv_stock SET {1}qty={0}, cost_amount=:v, avg_cost=:a, "
                                  "updated_at={{now_local}} WHERE id=:id AND tenant_id=:t",
                                  kStockQtySum, kLastMove),
                      d);
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), {{"dq", dq},
                                                  {"v", value},
                                                  {"a", avg},
                                                  {"id", id},
                                                  {"t", tenant_id},
                                                  {"key", doc_key}}));
}

// ---- InvStockLogStore -------------------------------------------------------------------------------

Status InvStockLogStore::Create(const InvStockLog& l) { return Create(*db_, l); }

Status InvStockLogStore::Create(db::Executor& ex, const InvStockLog& l) {
  // Built once, on the first call, and reused: the text depends on the struct and the table, not
  // on the row.
  static const std::string kSql = db::InsertSQL<InvStockLog>("inv_stock_log", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Status InvStockLogStore::DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return DeleteByDocNo(*db_, tenant_id, doc_no);
}

// Removes every log row of the document, whatever its product or warehouse. The balances in
// inv_stock are not touched, so undoing the quantities is a separate step.
Status InvStockLogStore::DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) {
  return WriteStatus(ex.Exec("DELETE FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no",
                             {{"t", tenant_id}, {"no", doc_no}}));
}

// Filters are joined with AND, and ids of zero or less are ignored. An exact doc_no takes
// precedence over the keyword, which is then not used at all.
Result<Paged<InvStockLog>> InvStockLogStore::List(int64_t tenant_id, core::PageQuery& q,
                                                  const StockLogFilter& f) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM inv_stock_log WHERE tenant_id=:t";
  if (f.warehouse_id > 0) {
    where += " AND warehouse_id=:w";
    params.Add("w", f.warehouse_id);
  }
  if (f.product_id > 0) {
    where += " AND product_id=:p";
    params.Add("p", f.product_id);
  }
  if (!f.doc_no.empty()) {
    where += " AND doc_no=:no";
    params.Add("no", f.doc_no);
  } else if (!q.keyword.empty()) {
    where += " AND doc_no LIKE :kw" + std::string(db::LikeCollate(db_->dialect()));
    params.Add("kw", Contains(q.keyword));
  }
  // created_at is UTC while the dates people pick are local days: a date bound becomes the UTC
  // instant its local day starts (from) or the next local day starts (to, exclusive).
  if (!f.from.empty()) {
    where += " AND created_at >= :from";
    // At UTC+8 a from of 5 March becomes 16:00 UTC on 4 March. A value that is not a plain date is
    // compared as given, so it has to be in UTC already.
    params.Add("from", core::IsDate(f.from) ? core::LocalDayStartUTC(f.from) : std::string(f.from));
  }
  if (!f.to.empty()) {
    // At UTC+8 a to of 5 March becomes "before 16:00 UTC on 5 March", which takes in the whole
    // local day. A value with a time is an exact instant and is itself included.
    if (core::IsDate(f.to)) {
      where += " AND created_at < :to";
      params.Add("to", core::LocalDayEndExclusiveUTC(f.to));
    } else {
      where += " AND created_at <= :to";
      params.Add("to", std::string(f.to));
    }
  }
  return ReadPage<InvStockLog>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

Result<std::vector<InvStockLog>> InvStockLogStore::ListByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return db_->Select<InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=:t AND doc_no=:no ORDER BY id",
                                  {{"t", tenant_id}, {"no", doc_no}});
}

// A product that has never moved in this warehouse gives a "no rows" error, not an empty string.
Result<std::string> InvStockLogStore::LastMovedAt(int64_t tenant_id, int64_t warehouse_id, int64_t product_id) {
  // Identifiers grow with time, and the (tenant, warehouse, product) index carries the row's id, so
  // the newest row is one step down that index, however many movements the product has.
  return db_->Get<std::string>(
      "SELECT created_at FROM inv_stock_log WHERE tenant_id=:t AND warehouse_id=:w AND product_id=:p "
      "ORDER BY id DESC LIMIT 1",
      {{"t", tenant_id}, {"w", warehouse_id}, {"p", product_id}});
}

// ---- InvCountHeaderStore ----------------------------------------------------------------------------

Status InvCountHeaderStore::Create(const InvCountHeader& h) { return Create(*db_, h); }

Status InvCountHeaderStore::Create(db::Executor& ex, const InvCountHeader& h) {
  static const std::string kSql =
      db::InsertSQL<InvCountHeader>("inv_count_header", {"created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(h)));
}

Result<bool> InvCountHeaderStore::FinalizeIfPending(int64_t tenant_id, int64_t id) {
  return FinalizeIfPending(*db_, tenant_id, id);
}

// The check and the change are one statement, so when two callers finalize the same sheet at once
// only one moves status from 0 to 1 and gets true. The other gets false, as does a call for a
// sheet that doesn't exist under this tenant. Work that must happen once per sheet can therefore
// hang on the true result.
Result<bool> InvCountHeaderStore::FinalizeIfPending(db::Executor& ex, int64_t tenant_id, int64_t id) {
  NORLA_ASSIGN_OR_RETURN(auto r, ex.Exec(db::Sql<"UPDATE inv_count_header SET status=1, "
                                                 "updated_at={now_local} "
                                                 "WHERE tenant_id=:t AND id=:id AND status=0">(ex.dialect()),
                                         {{"t", tenant_id}, {"id", id}}));
  return r.rows_affected > 0;
}

Result<InvCountHeader> InvCountHeaderStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<InvCountHeader>("SELECT * FROM inv_count_header WHERE tenant_id=:t AND id=:id",
                                  {{"t", tenant_id}, {"id", id}});
}

Result<Paged<InvCountHeader>> InvCountHeaderStore::List(int64_t tenant_id, core::PageQuery& q) {
  return ReadPage<InvCountHeader>(*db_, "SELECT * ", "FROM inv_count_header WHERE tenant_id=:t",
                                  "created_at DESC,id DESC", db::Params{{"t", tenant_id}}, q);
}

// Only the warehouse name and the remark are written; a changed status or any other field in h is
// ignored. The parameters carry full column names because they come from db::Bind(h).
Status InvCountHeaderStore::Update(const InvCountHeader& h) {
  return WriteStatus(
      db_->Exec(db::Sql<"UPDATE inv_count_header SET warehouse_name=:warehouse_name, remark=:remark, "
                        "updated_at={now_local} WHERE id=:id AND tenant_id=:tenant_id">(db_->dialect()),
                db::Bind(h)));
}

Status InvCountHeaderStore::UpdateStatus(int64_t tenant_id, int64_t id, int8_t status) {
  return UpdateStatus(*db_, tenant_id, id, status);
}

// Sets the status whatever it was before, so it gives no protection against two callers at once;
// FinalizeIfPending does that for the step from 0 to 1.
Status InvCountHeaderStore::UpdateStatus(db::Executor& ex, int64_t tenant_id, int64_t id, int8_t status) {
  return WriteStatus(ex.Exec(db::Sql<"UPDATE inv_count_header SET status=:status, updated_at={now_local} "
                                     "WHERE tenant_id=:t AND id=:id">(ex.dialect()),
                             {{"status", status}, {"t", tenant_id}, {"id", id}}));
}

// ---- InvCountLineStore ------------------------------------------------------------------------------

Status InvCountLineStore::BatchCreate(const std::vector<InvCountLine>& lines) {
  return BatchCreate(*db_, lines);
}

Status InvCountLineStore::BatchCreate(db::Executor& ex, const std::vector<InvCountLine>& lines) {
  // An empty sheet succeeds without opening a transaction.
  if (lines.empty()) return core::Ok();
  static const std::string kSql = db::InsertSQL<InvCountLine>("inv_count_line", {"created_at"});
  // All lines or none: a sheet is never left with part of its lines.
  return db::InTx(ex, [&](db::Tx& tx) -> Status {
    // NORLA_TRY leaves the lambda at the first line that fails, so the later lines are not tried
    // and the error reaches InTx.
    for (const auto& line : lines) NORLA_TRY(tx.Exec(kSql, db::Bind(line)));
    return core::Ok();
  });
}

Result<std::vector<InvCountLine>> InvCountLineStore::ListByCountNo(int64_t tenant_id,
                                                                   std::string_view count_no) {
  return db_->Select<InvCountLine>(
      "SELECT * FROM inv_count_line WHERE tenant_id=:t AND count_no=:no ORDER BY id",
      {{"t", tenant_id}, {"no", count_no}});
}

// The line must belong to the given sheet as well as the tenant; an id from another sheet changes
// nothing.
Status InvCountLineStore::UpdateActualQty(int64_t tenant_id, std::string_view count_no, int64_t line_id,
                                          double actual_qty) {
  return WriteStatus(
      db_->Exec("UPDATE inv_count_line SET actual_qty=:qty, diff_qty=:qty - system_qty "
                "WHERE id=:id AND tenant_id=:t AND count_no=:no",
                {{"qty", actual_qty}, {"id", line_id}, {"t", tenant_id}, {"no", count_no}}));
}

// ---- InvPriceChangeStore ----------------------------------------------------------------------------

Status InvPriceChangeStore::Create(const InvPriceChange& c) { return Create(*db_, c); }

Status InvPriceChangeStore::Create(db::Executor& ex, const InvPriceChange& c) {
  static const std::string kSql = db::InsertSQL<InvPriceChange>("inv_price_change", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(c)));
}

// A product_id of zero or less lists the changes of all the tenant's products, newest first, with
// id settling equal times.
Result<Paged<InvPriceChange>> InvPriceChangeStore::List(int64_t tenant_id, core::PageQuery& q,
                                                        int64_t product_id) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM inv_price_change WHERE tenant_id=:t";
  if (product_id > 0) {
    where += " AND product_id=:p";
    params.Add("p", product_id);
  }
  return ReadPage<InvPriceChange>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

// ---- EventOutboxStore -------------------------------------------------------------------------------

namespace {
// What a claim reads of an event.
struct ClaimState {
  int64_t dispatched = 0;
  core::NumInt64 retry_count = 0;
  core::NumInt64 max_retries = 0;
  core::NumInt64 next_try_at = 0;
};
NORLA_FIELDS(ClaimState, dispatched, retry_count, max_retries, next_try_at)

// The event's state, locked for the caller's transaction: waiting for another transaction that holds
// it (`wait`), or passing over it (no row then).
Result<ClaimState> LockState(db::Executor& ex, int64_t id, bool wait) {
  // Nulls read as 0. A null max_retries therefore makes the event count as given up, since no
  // retry_count from 0 upwards is below 0.
  static const std::string kSelect =
      "SELECT COALESCE(dispatched,0) AS dispatched, COALESCE(retry_count,0) AS retry_count, "
      "COALESCE(max_retries,0) AS max_retries, next_try_at FROM event_outbox WHERE id=:id";
  const db::Dialect& d = ex.dialect();
  return ex.Get<ClaimState>(kSelect + std::string(wait ? d.ForUpdate() : d.ForUpdateSkipLocked()), {{"id", id}});
}

// Neither dispatched nor given up.
bool Live(const ClaimState& s) { return s.dispatched == 0 && s.retry_count < s.max_retries; }
}  // namespace

Status EventOutboxStore::Create(const EventOutbox& e) { return Create(*db_, e); }

// Given the caller's transaction, the event is stored or rolled back together with the change it
// reports.
Status EventOutboxStore::Create(db::Executor& ex, const EventOutbox& e) {
  static const std::string kSql =
      db::InsertSQL<EventOutbox>("event_outbox", {"max_retries", "created_at", "dispatched_at", "last_error",
                                                  "failures", "next_try_at", "doc_key", "holds_tenant"});
  return WriteStatus(ex.Exec(kSql, db::Bind(e)));
}

// Decides whether this caller may handle the event now. Nothing is written: the claim is the row
// lock itself, so it holds only while the caller's transaction is open, and the event's outcome
// should be recorded before that ends.
Result<OutboxClaim> EventOutboxStore::Claim(db::Executor& ex, int64_t id, int64_t now_ms) {
  auto row = LockState(ex, id, false);
  if (!row.ok()) {
    // No row: held by another transaction (passed over), or gone.
    if (row.error().IsNoRows()) return OutboxClaim::kElsewhere;
    return row.error();
  }
  // Tested before Live, which is also false for a dispatched event and would report it as waiting.
  if (row->dispatched != 0) return OutboxClaim::kDone;
  // An event that has used up its retries, such as 5 of 5, is reported as waiting too. One whose
  // next_try_at equals now_ms is already due.
  if (!Live(*row) || row->next_try_at > now_ms) return OutboxClaim::kWaiting;
  return OutboxClaim::kClaimed;
}

Result<EventOutbox> EventOutboxStore::Get(db::Executor& ex, int64_t id) {
  return ex.Get<EventOutbox>("SELECT * FROM event_outbox WHERE id=:id", {{"id", id}});
}

Status EventOutboxStore::IncrRetry(int64_t id) { return IncrRetry(*db_, id); }

// Raises retry_count alone; unlike RecordFailure it leaves the error text, the failures count and
// the next try as they were.
Status EventOutboxStore::IncrRetry(db::Executor& ex, int64_t id) {
  return WriteStatus(ex.Exec("UPDATE event_outbox SET retry_count=retry_count+1 WHERE id=:id", {{"id", id}}));
}

// failures counts every failed attempt, while retry_count counts only the event's own. With own
// set, an event at 2 of 3 retries goes to 3 and is no longer live. Without it retry_count stays at
// 2 and holds_tenant becomes 1, so a database outage, however long, can't use up an event's
// retries.
Status EventOutboxStore::RecordFailure(db::Executor& ex, int64_t id, const OutboxFailure& f) {
  db::Params p{{"id", id},
               {"own", f.own ? 1 : 0},
               {"e", db::ClipToColumn(f.error, "event_outbox", "last_error")},
               {"next", f.next_try_at}};
  // A failure of the database holds the tenant's later events; one of the event's own holds no more
  // than its document.
  std::string sql =
      "UPDATE event_outbox SET failures=failures+1, retry_count=retry_count+:own, last_error=:e, "
      "next_try_at=:next, holds_tenant=1-:own";
  // Without a document key the one stored earlier stays.
  if (!f.doc_key.empty()) {
    sql += ", doc_key=:k";
    // Cut in the same way as in ListHolding, so that a key longer than the column still matches
    // itself there.
    p.Add("k", db::ClipToColumn(f.doc_key, "event_outbox", "doc_key"));
  }
  return WriteStatus(ex.Exec(sql + " WHERE id=:id", p));
}

// Moves the next try later, never earlier: with next_try_at at 500, a call with 300 changes
// nothing, not even doc_key. The failure and retry counts and holds_tenant stay as they were.
Status EventOutboxStore::Postpone(int64_t id, std::string_view doc_key, int64_t next_try_at) {
  // A row dispatched or given up meanwhile is left as it is.
  return WriteStatus(db_->Exec(
      "UPDATE event_outbox SET doc_key=:k, next_try_at=:next WHERE id=:id AND dispatched=0 AND "
      "next_try_at<:next",
      {{"id", id}, {"k", db::ClipToColumn(doc_key, "event_outbox", "doc_key")}, {"next", next_try_at}}));
}

// The rows are not locked, so by the time one is handled another worker may have taken it. As an
// example, at now 500 a tenant's event 7 holds until 900: its later event 8 is left out, while an
// older event 6 and other tenants' events still come through. At 900 event 7 is due itself, no
// longer blocks, and sorts ahead of 8.
Result<std::vector<EventOutbox>> EventOutboxStore::ListPending(int64_t limit, int64_t now_ms) {
  // An event that has used up its retries is not handed out again, nor one whose next try is later, nor
  // one behind an older event of its tenant that holds the tenant until a later try: those stay out of
  // the batch, so that a held tenant's backlog does not crowd the other tenants' events out of it.
  return db_->Select<EventOutbox>(
      "SELECT * FROM event_outbox o WHERE o.dispatched=0 AND o.retry_count<o.max_retries AND "
      "o.next_try_at<=:now AND NOT EXISTS (SELECT 1 FROM event_outbox h WHERE h.holds_tenant=1 AND "
      "h.tenant_id=o.tenant_id AND h.dispatched=0 AND h.retry_count<h.max_retries AND h.next_try_at>:now "
      "AND (h.created_at<o.created_at OR (h.created_at=o.created_at AND h.id<o.id))) "
      "ORDER BY o.created_at,o.id LIMIT :limit",
      {{"limit", limit}, {"now", now_ms}});
}

// next_try_at is not looked at, so events still waiting for a retry are included, and so are those
// behind a holding event. Reading through ex also shows events the caller's own transaction has
// just added.
Result<std::vector<EventOutbox>> EventOutboxStore::ListPendingOf(
    db::Executor& ex, int64_t tenant_id, const std::vector<std::string>& event_types) {
  // Returning early also avoids an IN with no values.
  if (event_types.empty()) return std::vector<EventOutbox>();
  return ex.Select<EventOutbox>(
      "SELECT * FROM event_outbox WHERE tenant_id=:t AND dispatched=0 AND retry_count<max_retries AND "
      "event_type IN (:types) ORDER BY created_at,id",
      {{"t", tenant_id}, {"types", db::In(event_types)}});
}

// Waits for another transaction that has the row, where Claim passes over it, and then judges the
// state that one left behind. A missing, dispatched or given-up event gives false; next_try_at
// plays no part. If the row exists, its lock stays until tx ends even when the answer is false.
Result<bool> EventOutboxStore::LockIfPending(db::Tx& tx, int64_t id) {
  auto row = LockState(tx, id, true);
  if (!row.ok()) {
    if (row.error().IsNoRows()) return false;
    return row.error();
  }
  return Live(*row);
}

// Finds the live events recorded under the given document keys. The query spans all tenants, so
// callers must compare the returned tenant_id before treating a row as holding their own document.
Result<std::vector<OutboxHold>> EventOutboxStore::ListHolding(const std::vector<std::string>& doc_keys) {
  if (doc_keys.empty()) return std::vector<OutboxHold>();
  std::vector<std::string> keys;
  keys.reserve(doc_keys.size());
  // Stored keys were cut to the column's length, so the searched ones must be cut too or a long
  // key would never match.
  for (const auto& k : doc_keys) keys.push_back(db::ClipToColumn(k, "event_outbox", "doc_key"));
  return db_->Select<OutboxHold>(
      "SELECT id, tenant_id, doc_key, created_at, next_try_at FROM event_outbox WHERE doc_key IN (:keys) "
      "AND dispatched=0 AND retry_count<max_retries",
      {{"keys", db::In(keys)}});
}

Status EventOutboxStore::MarkProcessed(int64_t id) { return MarkProcessed(*db_, id); }

// Passing the transaction that did the event's work makes the mark commit or roll back with it.
// The hold on the tenant is cleared in the same write.
Status EventOutboxStore::MarkProcessed(db::Executor& ex, int64_t id) {
  return WriteStatus(ex.Exec(
      db::Sql<"UPDATE event_outbox SET dispatched=1, dispatched_at={now}, holds_tenant=0 WHERE id=:id">(
          ex.dialect()),
      {{"id", id}}));
}

// ---- fill -------------------------------------------------------------------------------------------

void FillStockStore(Repos& r) {
  // r.db has to be set before this call: each store takes the pointer as it is now, and setting
  // r.db later would not reach them.
  r.inv_stock = std::make_shared<InvStockStore>(r.db);
  r.inv_stock_log = std::make_shared<InvStockLogStore>(r.db);
  r.inv_count_header = std::make_shared<InvCountHeaderStore>(r.db);
  r.inv_count_line = std::make_shared<InvCountLineStore>(r.db);
  r.inv_price_change = std::make_shared<InvPriceChangeStore>(r.db);
  r.event_outbox = std::make_shared<EventOutboxStore>(r.db);
}

}  // namespace norla::repo::store

namespace norla::repo {

// Builds the stock balance store alone, for code that has a database but no filled Repos. The
// returned store shares ownership of the database.
std::shared_ptr<InvStockRepo> NewInvStockRepo(std::shared_ptr<db::Database> db) {
  return std::make_shared<store::InvStockStore>(std::move(db));
}

}  // namespace norla::repo
