/*
 * Builds and runs the SQL behind the ledgers, the money documents and their lines. The ledger
 * methods are written once as templates and instantiated here for both sides, with table names and
 * item types taken from the Table parameter. An item's state lies in paid_amount, balance and
 * status, which move together: Settle shifts an amount from balance to paid, RestoreReductions
 * shifts it back. SettleForEvent pairs such a shift with a row in fin_event_reduction, and
 * HasReductions, SettledBy and RestoreReductions later read those rows.
 */
#include "repo/store/finance_store.h"

#include <fmt/format.h>

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/fields.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/finance_page.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::FinPaymentLine;
using model::FinReceiptLine;
using model::PartnerBalance;

namespace {

// created_at is UTC while the dates people pick are local days: a date bound becomes the UTC instant
// its local day starts.
std::string UTCBound(std::string_view bound) {
  // A bound that is not a plain date passes through unchanged, so it must already be a UTC time in
  // the form created_at is stored in. At UTC+8, the date 2024-03-05 becomes 16:00 UTC on
  // 2024-03-04.
  return core::IsDate(bound) ? core::LocalDayStartUTC(bound) : std::string(bound);
}

// The overload pair lets the template code ask either item type for its number, though the field
// is named differently. The reference points into the item and is valid only while the item lives.
const std::string& ItemNo(const model::FinReceivable& r) { return r.receivable_no; }
const std::string& ItemNo(const model::FinPayable& p) { return p.payable_no; }

// Joins head, table and tail in that order, with no spaces added, so head must end and tail must
// begin with one. Table names cannot be bound as parameters, which is why they are spliced in;
// pass constants here and bind the values.
std::string Sql(const char* table, std::string_view head, std::string_view tail) {
  std::string s(head);
  s.append(table).append(tail);
  return s;
}

}  // namespace

// ---- FinLedgerStore ---------------------------------------------------------------------------------

template <class Item, class Repo, class Table>
Status FinLedgerStore<Item, Repo, Table>::Create(const Item& item) {
  return Create(*db_, item);
}

template <class Item, class Repo, class Table>
Status FinLedgerStore<Item, Repo, Table>::Create(db::Executor& ex, const Item& item) {
  // A static inside a template member exists once per instantiation, so receivables and payables
  // each keep their own text.
  static const std::string kSql = db::InsertSQL<Item>(Table::kTable, {"created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(item)));
}

template <class Item, class Repo, class Table>
Result<Item> FinLedgerStore<Item, Repo, Table>::GetByDocNo(int64_t tenant_id, std::string_view doc_no) {
  return GetByDocNo(*db_, tenant_id, doc_no);
}

template <class Item, class Repo, class Table>
Result<Item> FinLedgerStore<Item, Repo, Table>::GetByDocNo(db::Executor& ex, int64_t tenant_id,
                                                           std::string_view doc_no) {
  static const std::string kSql =
      Sql(Table::kTable, "SELECT * FROM ", " WHERE tenant_id=:t AND doc_no=:no LIMIT 1");
  return ex.Get<Item>(kSql, {{"t", tenant_id}, {"no", doc_no}});
}

template <class Item, class Repo, class Table>
Result<Item> FinLedgerStore<Item, Repo, Table>::GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                                    std::string_view doc_no) {
  // The locking clause depends on the dialect, so the text is made per dialect and chosen by the
  // executor in use. Run this inside the transaction that will change the item, or the lock is
  // gone before the change.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return Sql(Table::kTable, "SELECT * FROM ", " WHERE tenant_id=:t AND doc_no=:no LIMIT 1") +
           std::string(d.ForUpdate());
  });
  return ex.Get<Item>(kSql(ex.dialect()), {{"t", tenant_id}, {"no", doc_no}});
}

template <class Item, class Repo, class Table>
Result<Item> FinLedgerStore<Item, Repo, Table>::GetByID(int64_t tenant_id, int64_t id) {
  return GetByID(*db_, tenant_id, id);
}

template <class Item, class Repo, class Table>
Result<Item> FinLedgerStore<Item, Repo, Table>::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  // The tenant is part of the condition even though the id is given, so an id belonging to another
  // tenant finds no row.
  static const std::string kSql = Sql(Table::kTable, "SELECT * FROM ", " WHERE tenant_id=:t AND id=:id");
  return ex.Get<Item>(kSql, {{"t", tenant_id}, {"id", id}});
}

template <class Item, class Repo, class Table>
Result<Paged<Item>> FinLedgerStore<Item, Repo, Table>::List(int64_t tenant_id, core::PageQuery& q,
                                                            int64_t partner_id, int8_t status) {
  db::Params params{{"t", tenant_id}};
  std::string where = Sql(Table::kTable, "FROM ", " WHERE tenant_id=:t");
  // Each filter adds its condition and its parameter together, so the placeholders in the text and
  // the bound names stay in step. A partner_id of 0 or less means no partner filter.
  if (partner_id > 0) {
    where += " AND partner_id=:p";
    params.Add("p", partner_id);
  }
  // 0 is a real status, that of an item with nothing paid, so the filter starts there and a
  // negative value asks for every status.
  if (status >= 0) {
    where += " AND status=:s";
    params.Add("s", static_cast<int64_t>(status));
  }
  // id breaks ties between items created at the same time; without it, rows with equal times could
  // swap between pages. The helper still adds limit and offset to params.
  return ReadPageAsGiven<Item>(*db_, where, "created_at DESC,id DESC", std::move(params), q);
}

template <class Item, class Repo, class Table>
Result<bool> FinLedgerStore<Item, Repo, Table>::Settle(int64_t tenant_id, int64_t id, double amount) {
  return Settle(*db_, tenant_id, id, amount);
}

// With balance 100 and nothing paid, settling 30 gives paid 30, balance 70, status 1; settling
// another 70 gives balance 0 and status 2. A further 0.01 would round to -0.01, fails the guard
// and changes nothing.
template <class Item, class Repo, class Table>
Result<bool> FinLedgerStore<Item, Repo, Table>::Settle(db::Executor& ex, int64_t tenant_id, int64_t id,
                                                       double amount) {
  // Relative to the stored row, so two settlements of one item add up whatever their order; the guard
  // keeps an item from being settled beyond its balance. status comes first: MySQL evaluates SET
  // assignments left to right with the values already assigned, SQLite against the old row, and only
  // with status ahead of paid_amount and balance do both read the old amounts.
  const std::string sql = Sql(Table::kTable, "UPDATE ",
                              " SET status=CASE WHEN ROUND(balance-:x,2)<=0 THEN 2 WHEN "
                              "ROUND(paid_amount+:x,2)>0 THEN 1 ELSE 0 END, "
                              "paid_amount=ROUND(paid_amount+:x,2), balance=ROUND(balance-:x,2), "
                              "sync_version=sync_version+1, updated_at=") +
                          std::string(ex.dialect().Now()) +
                          " WHERE id=:id AND tenant_id=:t AND status IN (0,1) AND ROUND(balance-:x,2)>=0";
  NORLA_ASSIGN_OR_RETURN(auto r, ex.Exec(sql, {{"x", amount}, {"id", id}, {"t", tenant_id}}));
  // False covers several cases that are not told apart: no such item for the tenant, a status
  // other than 0 or 1, or an amount above the balance. A database failure is an error instead.
  return r.rows_affected > 0;
}

// The range is half open: from is included and to is not. All of March is from 2024-03-01 to
// 2024-04-01, and adjoining ranges count no item twice.
template <class Item, class Repo, class Table>
Result<double> FinLedgerStore<Item, Repo, Table>::SumByDateRange(int64_t tenant_id, std::string_view from,
                                                                 std::string_view to) {
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0, so an empty range reads as a
  // number.
  static const std::string kSql = Sql(Table::kTable, "SELECT COALESCE(SUM(total_amount),0) FROM ",
                                      " WHERE tenant_id=:t AND created_at>=:from AND created_at<:to");
  NORLA_ASSIGN_OR_RETURN(double sum,
                         db_->Get<double>(kSql, {{"t", tenant_id}, {"from", UTCBound(from)}, {"to", UTCBound(to)}}));
  return core::roundTwo(sum);  // in cents, without the residue of the sum
}

// The name is grouped along with the id, so a partner whose items carry two different names comes
// back as two rows, each with its own balance. Groups at zero or below are left out.
template <class Item, class Repo, class Table>
Result<std::vector<PartnerBalance>> FinLedgerStore<Item, Repo, Table>::SumByPartner(int64_t tenant_id) {
  // Items without a partner or name are summed under 0 and "". Balances are rounded to cents before
  // the comparison so a group that nets out does not linger as a fraction of a cent.
  static const std::string kSql =
      Sql(Table::kTable,
          "SELECT COALESCE(i.partner_id,0) AS partner_id, COALESCE(i.partner_name,'') AS partner_name, "
          "ROUND(SUM(i.balance),2) AS balance FROM ",
          " i WHERE i.tenant_id=:t AND i.status IN (0,1) GROUP BY i.partner_id, i.partner_name "
          "HAVING ROUND(SUM(i.balance),2)>0");
  return db_->Select<PartnerBalance>(kSql, {{"t", tenant_id}});
}

template <class Item, class Repo, class Table>
Result<std::vector<Item>> FinLedgerStore<Item, Repo, Table>::ListOpen(db::Executor& ex, int64_t tenant_id,
                                                                      int64_t partner_id) {
  // Newest items come first. Where the dialect has a locking clause the rows are locked too, so
  // the balances read here still hold when the caller settles them in the same transaction.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return Sql(Table::kTable, "SELECT * FROM ",
               " WHERE tenant_id=:t AND partner_id=:p AND status IN (0,1) AND balance>0 "
               "ORDER BY created_at DESC,id DESC") +
           std::string(d.ForUpdate());
  });
  return ex.Select<Item>(kSql(ex.dialect()), {{"t", tenant_id}, {"p", partner_id}});
}

// Writes the record of the reduction first and then settles, both in tx. A false result comes from
// Settle and leaves the record already written, so the caller has to roll back on false as well as
// on error; otherwise a later restore would find an amount that was never taken.
template <class Item, class Repo, class Table>
Result<bool> FinLedgerStore<Item, Repo, Table>::SettleForEvent(db::Tx& tx, int64_t tenant_id,
                                                               const Item& item, double amount,
                                                               int64_t source_event_id, std::string_view doc_no) {
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  // The item type is spliced in from a constant, while everything that varies is bound. The
  // restored column is not listed and so takes its default; the reads of this table look for
  // restored=0.
  static const std::string kRecord =
      std::string(
          "INSERT INTO fin_event_reduction (id, tenant_id, source_event_id, item_type, item_id, "
          "item_no, amount, doc_no) VALUES (:id, :t, :e, '") +
      Table::kItemType + "', :item, :no, :x, :doc)";
  // A failed insert returns from here, before the item's balance is touched.
  NORLA_TRY(tx.Exec(kRecord, {{"id", id},
                              {"t", tenant_id},
                              {"e", source_event_id},
                              {"item", item.id},
                              {"no", ItemNo(item)},
                              {"x", amount},
                              {"doc", doc_no}}));
  // tx is passed on as the executor, which keeps the settlement in the same transaction as its
  // record.
  return Settle(tx, tenant_id, item.id, amount);
}

template <class Item, class Repo, class Table>
Result<bool> FinLedgerStore<Item, Repo, Table>::HasReductions(db::Executor& ex, int64_t tenant_id,
                                                              std::string_view doc_no) {
  // Both ledgers share this table, so item_type keeps a payable's rows out of a receivable's
  // answer. Rows already put back no longer count: after RestoreReductions has gone through, the
  // same doc_no gives false.
  static const std::string kSql = std::string(
                                      "SELECT COUNT(*) FROM fin_event_reduction WHERE tenant_id=:t AND "
                                      "doc_no=:no AND restored=0 AND item_type='") +
                                  Table::kItemType + "'";
  NORLA_ASSIGN_OR_RETURN(int64_t n, ex.Get<int64_t>(kSql, {{"t", tenant_id}, {"no", doc_no}}));
  return n > 0;
}

namespace {
// One row as RestoreReductions reads it. item_no serves only the error message; the update finds
// the item by item_id.
struct Reduction {
  int64_t id = 0;
  int64_t item_id = 0;
  std::string item_no{};
  double amount = 0;
};
// The names listed here are the columns kList selects, so a change to one needs the same change in
// the other.
NORLA_FIELDS(Reduction, id, item_id, item_no, amount)
}  // namespace

// Undoes what SettleForEvent did for one document: each open record is marked and its amount moved
// from paid back to balance. The result is the number of records put back. It is 0 when there are
// none, so a second call for the same document changes nothing.
template <class Item, class Repo, class Table>
Result<int> FinLedgerStore<Item, Repo, Table>::RestoreReductions(db::Tx& tx, int64_t tenant_id,
                                                                 std::string_view doc_no) {
  // Locks the records where the dialect can, and takes them in id order so that the updates run in
  // a fixed sequence.
  static const db::PerDialect kList([](const db::Dialect& d) {
    return std::string(
               "SELECT id, item_id, item_no, amount FROM fin_event_reduction WHERE tenant_id=:t AND "
               "doc_no=:no AND restored=0 AND item_type='") +
           Table::kItemType + "' ORDER BY id" + std::string(d.ForUpdate());
  });
  NORLA_ASSIGN_OR_RETURN(auto reductions,
                         tx.Select<Reduction>(kList(tx.dialect()), {{"t", tenant_id}, {"no", doc_no}}));
  // The reverse of Settle, status first for the same reason: what is left paid decides it.
  const std::string put_back = Sql(Table::kTable, "UPDATE ",
                                   " SET status=CASE WHEN ROUND(paid_amount-:x,2)>0 THEN 1 ELSE 0 END, "
                                   "paid_amount=ROUND(paid_amount-:x,2), balance=ROUND(balance+:x,2), "
                                   "sync_version=sync_version+1, updated_at=") +
                               std::string(tx.dialect().Now()) +
                               " WHERE id=:id AND tenant_id=:t AND status IN (0,1,2) AND "
                               "ROUND(paid_amount-:x,2)>=0";
  int restored = 0;
  for (const Reduction& r : reductions) {
    // Marking comes before the money moves, and restored=0 in the condition makes the mark a
    // claim: if the record was restored in the meantime, no row changes and the amount is not put
    // back twice.
    NORLA_ASSIGN_OR_RETURN(auto marked, tx.Exec("UPDATE fin_event_reduction SET restored=1 WHERE id=:id AND restored=0",
                                                {{"id", r.id}}));
    if (marked.rows_affected == 0) continue;
    // With paid 100, balance 0 and status 2, putting back 30 leaves paid 70, balance 30, status 1;
    // putting back the other 70 leaves paid 0, balance 100, status 0. Unlike Settle this accepts
    // status 2, since a fully settled item can open again.
    NORLA_ASSIGN_OR_RETURN(auto upd, tx.Exec(put_back, {{"x", r.amount}, {"id", r.item_id}, {"t", tenant_id}}));
    // No row changes when the item is gone, has a status outside 0 to 2, or has less paid than the
    // amount. The record is already marked and earlier ones may be put back, so the caller has to
    // roll tx back on this error.
    if (upd.rows_affected == 0) {
      return core::Error::Internal(
          fmt::format("put back {} on {} {}: the item no longer takes it", r.amount, Table::kItemType, r.item_no));
    }
    ++restored;
  }
  return restored;
}

template <class Item, class Repo, class Table>
Result<bool> FinLedgerStore<Item, Repo, Table>::DeleteUnsettled(db::Executor& ex, int64_t tenant_id, int64_t id) {
  // The checks sit in the DELETE itself, so an item settled just before it runs stays in place.
  // Status 9 may be deleted as well as 0; Settle and RestoreReductions both pass it over.
  static const std::string kSql =
      Sql(Table::kTable, "DELETE FROM ", " WHERE id=:id AND tenant_id=:t AND paid_amount=0 AND status IN (0,9)");
  NORLA_ASSIGN_OR_RETURN(auto r, ex.Exec(kSql, {{"id", id}, {"t", tenant_id}}));
  // False means nothing was deleted, whether the item is missing or does not meet the conditions.
  return r.rows_affected > 0;
}

template <class Item, class Repo, class Table>
Result<std::vector<std::string>> FinLedgerStore<Item, Repo, Table>::SettledBy(db::Executor& ex, int64_t tenant_id,
                                                                              int64_t id) {
  // Only the column and table names are filled in; :t and :id remain placeholders. For receivables
  // this reads receipt_no from fin_receipt_line where receivable_id=:id.
  static const std::string kLines = fmt::format(
      "SELECT {0} FROM {1} WHERE tenant_id=:t AND {2}=:id ORDER BY created_at,id", Table::kSettleNo,
      Table::kSettleLines, Table::kSettleItem);
  // A record may carry no document number. NULL is read as an empty string, so that it fits
  // std::string and the loop below can drop it.
  static const std::string kReturns = fmt::format(
      "SELECT COALESCE(doc_no,'') FROM fin_event_reduction WHERE tenant_id=:t AND item_type='{}' AND "
      "item_id=:id AND restored=0 ORDER BY id",
      Table::kItemType);
  NORLA_ASSIGN_OR_RETURN(auto out, ex.Select<std::string>(kLines, {{"t", tenant_id}, {"id", id}}));
  NORLA_ASSIGN_OR_RETURN(auto returns, ex.Select<std::string>(kReturns, {{"t", tenant_id}, {"id", id}}));
  // Numbers from records follow those from settlement lines and are not merged by time. Repeats
  // are kept: a receipt with two lines on the item appears twice.
  for (auto& no : returns) {
    if (!no.empty()) out.push_back(std::move(no));
  }
  return out;
}

template <class Item, class Repo, class Table>
Status FinLedgerStore<Item, Repo, Table>::Update(const Item& item) {
  return Update(*db_, item);
}

// Writes paid_amount, balance and status as given, not relative to the stored row as Settle does.
// Read the item with GetByDocNoForUpdate in the same transaction, or a settlement made in between
// is overwritten. Of the item's other fields only remark is saved.
template <class Item, class Repo, class Table>
Status FinLedgerStore<Item, Repo, Table>::Update(db::Executor& ex, const Item& item) {
  const std::string sql =
      Sql(Table::kTable, "UPDATE ",
          " SET paid_amount=:paid_amount, balance=:balance, status=:status, remark=:remark, "
          "sync_version=sync_version+1, updated_at=") +
      std::string(ex.dialect().Now()) + " WHERE id=:id AND tenant_id=:tenant_id";
  // The placeholders carry the field names here because the values come from binding the whole
  // item.
  return WriteStatus(ex.Exec(sql, db::Bind(item)));
}

// The member bodies are visible only in this file, so other files link against these two
// instantiations. Another ledger needs a line here and a matching extern line in the header.
template class FinLedgerStore<model::FinReceivable, FinReceivableRepo, ReceivableTable>;
template class FinLedgerStore<model::FinPayable, FinPayableRepo, PayableTable>;

// ---- FinMoneyDocStore -------------------------------------------------------------------------------

template <class Doc, class Repo, class Table>
Status FinMoneyDocStore<Doc, Repo, Table>::Create(const Doc& d) {
  return Create(*db_, d);
}

template <class Doc, class Repo, class Table>
Status FinMoneyDocStore<Doc, Repo, Table>::Create(db::Executor& ex, const Doc& d) {
  static const std::string kSql = db::InsertSQL<Doc>(Table::kTable, {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(d)));
}

template <class Doc, class Repo, class Table>
Result<Paged<Doc>> FinMoneyDocStore<Doc, Repo, Table>::List(int64_t tenant_id, core::PageQuery& q) {
  // The tenant is the only filter; order and tie-break are those of the ledger list.
  return ReadPageAsGiven<Doc>(*db_, Sql(Table::kTable, "FROM ", " WHERE tenant_id=:t"),
                              "created_at DESC,id DESC", {{"t", tenant_id}}, q);
}

template class FinMoneyDocStore<model::FinReceipt, FinReceiptRepo, ReceiptTable>;
template class FinMoneyDocStore<model::FinPayment, FinPaymentRepo, PaymentTable>;

// ---- lines ------------------------------------------------------------------------------------------

Status FinReceiptLineStore::Create(const FinReceiptLine& l) { return Create(*db_, l); }

Status FinReceiptLineStore::Create(db::Executor& ex, const FinReceiptLine& l) {
  static const std::string kSql = db::InsertSQL<FinReceiptLine>("fin_receipt_line", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Result<std::vector<FinReceiptLine>> FinReceiptLineStore::ListByReceiptNo(int64_t tenant_id,
                                                                         std::string_view receipt_no) {
  // Lines come in the order they were created, with id deciding between equal times.
  return db_->Select<FinReceiptLine>(
      "SELECT * FROM fin_receipt_line WHERE tenant_id=:t AND receipt_no=:no ORDER BY created_at,id",
      {{"t", tenant_id}, {"no", receipt_no}});
}

Status FinPaymentLineStore::Create(const FinPaymentLine& l) { return Create(*db_, l); }

Status FinPaymentLineStore::Create(db::Executor& ex, const FinPaymentLine& l) {
  static const std::string kSql = db::InsertSQL<FinPaymentLine>("fin_payment_line", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Result<std::vector<FinPaymentLine>> FinPaymentLineStore::ListByPaymentNo(int64_t tenant_id,
                                                                         std::string_view payment_no) {
  return db_->Select<FinPaymentLine>(
      "SELECT * FROM fin_payment_line WHERE tenant_id=:t AND payment_no=:no ORDER BY created_at,id",
      {{"t", tenant_id}, {"no", payment_no}});
}

// ---- fill -------------------------------------------------------------------------------------------

void FillFinanceStore(Repos& r) {
  // r.db has to be set before this runs: each store copies the pointer as it stands now, and a
  // handle assigned later would not reach them. All the stores made here share that one Database.
  r.fin_receivable = std::make_shared<FinReceivableStore>(r.db);
  r.fin_payable = std::make_shared<FinPayableStore>(r.db);
  r.fin_receipt = std::make_shared<FinReceiptStore>(r.db);
  r.fin_receipt_line = std::make_shared<FinReceiptLineStore>(r.db);
  r.fin_payment = std::make_shared<FinPaymentStore>(r.db);
  r.fin_payment_line = std::make_shared<FinPaymentLineStore>(r.db);
}

}  // namespace norla::repo::store
