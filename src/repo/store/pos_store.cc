#include "repo/store/pos_store.h"

#include <algorithm>
#include <cstddef>
#include <map>

#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::PosPayment;
using model::PosPendingOrder;
using model::PosShift;
using model::PosTransaction;
using model::PosTransactionLine;

namespace {

// Inserts every row or none, inside the caller's transaction when there is one.
template <class T>
Status InsertAll(db::Executor& ex, const std::string& sql, const std::vector<T>& rows) {
  if (rows.empty()) return core::Ok();
  return db::InTx(ex, [&](db::Tx& tx) -> Status {
    for (const auto& row : rows) NORLA_TRY(tx.Exec(sql, db::Bind(row)));
    return core::Ok();
  });
}

// The figures of a till line a refund reads.
struct LineFigures {
  int64_t product_id = 0;
  double qty = 0;
  double sell_price = 0;
  double cost_price = 0;
  core::NullFloat64 amount;
};
NORLA_FIELDS(LineFigures, product_id, qty, sell_price, cost_price, amount)

}  // namespace

// ---- PosTransactionStore ----------------------------------------------------------------------------

Status PosTransactionStore::Create(const PosTransaction& t) { return Create(*db_, t); }

Status PosTransactionStore::Create(db::Executor& ex, const PosTransaction& t) {
  static const std::string kSql = db::InsertSQL<PosTransaction>("pos_transaction", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(t)));
}

Result<PosTransaction> PosTransactionStore::GetByTxnNo(int64_t tenant_id, std::string_view txn_no) {
  return GetByTxnNo(*db_, tenant_id, txn_no);
}

Result<PosTransaction> PosTransactionStore::GetByTxnNo(db::Executor& ex, int64_t tenant_id,
                                                       std::string_view txn_no) {
  return ex.Get<PosTransaction>("SELECT * FROM pos_transaction WHERE tenant_id=:t AND txn_no=:no",
                                {{"t", tenant_id}, {"no", txn_no}});
}

Result<PosTransaction> PosTransactionStore::GetByTxnNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                                std::string_view txn_no) {
  return ex.Get<PosTransaction>(
      db::Sql<"SELECT * FROM pos_transaction WHERE tenant_id=:t AND txn_no=:no{for_update}">(ex.dialect()),
      {{"t", tenant_id}, {"no", txn_no}});
}

Result<Paged<PosTransaction>> PosTransactionStore::List(int64_t tenant_id, core::PageQuery& q,
                                                        std::string_view txn_type, int64_t cashier_id,
                                                        int64_t member_id) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM pos_transaction WHERE tenant_id=:t";
  if (!txn_type.empty()) {
    where += " AND txn_type=:type";
    params.Add("type", txn_type);
  }
  if (cashier_id > 0) {
    where += " AND cashier_id=:c";
    params.Add("c", cashier_id);
  }
  if (member_id > 0) {
    where += " AND member_id=:m";
    params.Add("m", member_id);
  }
  return ReadPage<PosTransaction>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

Result<ShiftTxnSums> PosTransactionStore::SumByShift(int64_t tenant_id, int64_t shift_id) {
  return SumByShift(*db_, tenant_id, shift_id);
}

Result<ShiftTxnSums> PosTransactionStore::SumByShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) {
  return ex.Get<ShiftTxnSums>(
      "SELECT COALESCE(SUM(CASE WHEN txn_type='sale' THEN paid_amount END),0) AS sales, "
      "COALESCE(SUM(CASE WHEN txn_type='refund' THEN total_amount END),0) AS refunds, "
      "COUNT(CASE WHEN txn_type='sale' THEN 1 END) AS sale_count "
      "FROM pos_transaction WHERE tenant_id=:t AND shift_id=:s",
      {{"t", tenant_id}, {"s", shift_id}});
}

Status PosTransactionStore::UpdateTotals(int64_t tenant_id, std::string_view txn_no, double total_qty,
                                         double total_amount, double discount_amount, double paid_amount,
                                         int64_t points_used, int64_t points_earned) {
  return WriteStatus(db_->Exec(
      "UPDATE pos_transaction SET total_qty=:q, total_amount=:a, discount_amount=:d, paid_amount=:p, "
      "points_used=:pu, points_earned=:pe WHERE tenant_id=:t AND txn_no=:no",
      {{"q", total_qty},
       {"a", total_amount},
       {"d", discount_amount},
       {"p", paid_amount},
       {"pu", points_used},
       {"pe", points_earned},
       {"t", tenant_id},
       {"no", txn_no}}));
}

Result<std::vector<SaleRefund>> PosTransactionStore::RefundsOf(db::Executor& ex, int64_t tenant_id,
                                                               std::string_view sale_txn_no) {
  return ex.Select<SaleRefund>(
      "SELECT txn_no, COALESCE(total_amount,0) AS total_amount, COALESCE(discount_amount,0) AS discount_amount, "
      "COALESCE(paid_amount,0) AS paid_amount FROM pos_transaction "
      "WHERE tenant_id=:t AND ref_txn_no=:no AND txn_type='refund'",
      {{"t", tenant_id}, {"no", sale_txn_no}});
}

// ---- PosTransactionLineStore ------------------------------------------------------------------------

Status PosTransactionLineStore::BatchCreate(const std::vector<PosTransactionLine>& lines) {
  return BatchCreate(*db_, lines);
}

Status PosTransactionLineStore::BatchCreate(db::Executor& ex, const std::vector<PosTransactionLine>& lines) {
  static const std::string kSql = db::InsertSQL<PosTransactionLine>("pos_transaction_line", {"created_at"});
  // A sale is never left with part of its lines.
  return InsertAll(ex, kSql, lines);
}

Result<std::vector<PosTransactionLine>> PosTransactionLineStore::ListByTxnNo(int64_t tenant_id,
                                                                             std::string_view txn_no) {
  return db_->Select<PosTransactionLine>(
      "SELECT * FROM pos_transaction_line WHERE tenant_id=:t AND txn_no=:no ORDER BY line_no,id",
      {{"t", tenant_id}, {"no", txn_no}});
}

Result<std::vector<SaleProductRefundable>> PosTransactionLineStore::RefundableByProduct(
    db::Executor& ex, int64_t tenant_id, std::string_view sale_txn_no,
    const std::vector<std::string>& refund_nos) {
  // The lines are read by transaction number and summed here: grouped in SQL by product, an engine may
  // walk the (tenant, product) index for the grouping's order, that is every line ever sold of the
  // tenant's products, instead of the sale's own few through (tenant, number).
  NORLA_ASSIGN_OR_RETURN(
      auto lines, ex.Select<LineFigures>("SELECT product_id, qty, sell_price, cost_price, amount "
                                         "FROM pos_transaction_line WHERE tenant_id=:t AND txn_no=:no",
                                         {{"t", tenant_id}, {"no", sale_txn_no}}));
  std::map<int64_t, SaleProductRefundable> by_product;
  for (const auto& l : lines) {
    auto& p = by_product[l.product_id];
    p.product_id = l.product_id;
    p.sold_qty += l.qty;
    p.sold_value += l.qty * l.sell_price;
    p.sold_cost += l.qty * l.cost_price;
    p.sold_amount += l.amount.valid ? l.amount.value : l.qty * l.sell_price;
  }
  // In slices, so that a sale refunded any number of times stays within the engines' bound values.
  constexpr size_t kSlice = 500;
  for (size_t from = 0; from < refund_nos.size(); from += kSlice) {
    const std::vector<std::string> slice(
        refund_nos.begin() + static_cast<std::ptrdiff_t>(from),
        refund_nos.begin() + static_cast<std::ptrdiff_t>(std::min(refund_nos.size(), from + kSlice)));
    NORLA_ASSIGN_OR_RETURN(
        auto back, ex.Select<LineFigures>("SELECT product_id, qty, sell_price, cost_price, amount "
                                          "FROM pos_transaction_line WHERE tenant_id=:t AND txn_no IN (:nos)",
                                          {{"t", tenant_id}, {"nos", db::In(slice)}}));
    for (const auto& b : back) {
      auto it = by_product.find(b.product_id);
      if (it == by_product.end()) continue;  // not a product of the sale
      it->second.refunded_qty += b.qty;
      it->second.refunded_amount += b.amount.valid ? b.amount.value : 0;
    }
  }
  std::vector<SaleProductRefundable> out;
  out.reserve(by_product.size());
  for (auto& [id, p] : by_product) out.push_back(p);
  return out;
}

// ---- PosPaymentStore --------------------------------------------------------------------------------

Status PosPaymentStore::BatchCreate(const std::vector<PosPayment>& payments) {
  return BatchCreate(*db_, payments);
}

Status PosPaymentStore::BatchCreate(db::Executor& ex, const std::vector<PosPayment>& payments) {
  static const std::string kSql = db::InsertSQL<PosPayment>("pos_payment", {"created_at"});
  return InsertAll(ex, kSql, payments);
}

Result<std::vector<PosPayment>> PosPaymentStore::ListByTxnNo(int64_t tenant_id, std::string_view txn_no) {
  return db_->Select<PosPayment>("SELECT * FROM pos_payment WHERE tenant_id=:t AND txn_no=:no ORDER BY id",
                                 {{"t", tenant_id}, {"no", txn_no}});
}

Result<ShiftPaymentSums> PosPaymentStore::SumByShift(int64_t tenant_id, int64_t shift_id) {
  return SumByShift(*db_, tenant_id, shift_id);
}

Result<ShiftPaymentSums> PosPaymentStore::SumByShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) {
  // One statement, so both sums see the same payments.
  return ex.Get<ShiftPaymentSums>(
      "SELECT COALESCE(SUM(CASE WHEN p.method_name='现金' THEN p.amount-p.change_amount END),0) AS cash, "
      "COALESCE(SUM(CASE WHEN p.method_name<>'现金' THEN p.amount END),0) AS non_cash "
      "FROM pos_payment p INNER JOIN pos_transaction t ON t.tenant_id=p.tenant_id AND t.txn_no=p.txn_no "
      "WHERE t.tenant_id=:t AND t.shift_id=:s",
      {{"t", tenant_id}, {"s", shift_id}});
}

// ---- PosShiftStore ----------------------------------------------------------------------------------

Status PosShiftStore::Create(const PosShift& s) { return Create(*db_, s); }

Status PosShiftStore::Create(db::Executor& ex, const PosShift& s) {
  return WriteStatus(ex.Exec(
      "INSERT INTO pos_shift (id,tenant_id,shift_no,cashier_id,cashier_name,store_id,start_time,status,"
      "sync_version,device_id,opening_float) VALUES (:id,:tenant_id,:shift_no,:cashier_id,:cashier_name,"
      ":store_id,:start_time,:status,:sync_version,:device_id,:opening_float)",
      db::Bind(s)));
}

Status PosShiftStore::EndShift(const PosShift& s) { return EndShift(*db_, s); }

Status PosShiftStore::EndShift(db::Executor& ex, const PosShift& s) {
  return WriteStatus(ex.Exec(
      "UPDATE pos_shift SET end_time=:end_time, status=1, total_sales=:total_sales, "
      "total_refunds=:total_refunds, total_txn_count=:total_txn_count, cash_expected=:cash_expected, "
      "cash_actual=:cash_actual, cash_diff=:cash_diff, remark=:remark, opening_float=:opening_float "
      "WHERE id=:id AND tenant_id=:tenant_id",
      db::Bind(s)));
}

Result<PosShift> PosShiftStore::GetActiveByDevice(int64_t tenant_id, std::string_view device_id,
                                                  int64_t cashier_id) {
  return db_->Get<PosShift>(
      "SELECT * FROM pos_shift WHERE tenant_id=:t AND cashier_id=:c AND device_id=:d AND status=0 "
      "ORDER BY created_at DESC,id DESC LIMIT 1",
      {{"t", tenant_id}, {"c", cashier_id}, {"d", device_id}});
}

Result<PosShift> PosShiftStore::GetByID(int64_t tenant_id, int64_t id) {
  return GetByID(*db_, tenant_id, id);
}

Result<PosShift> PosShiftStore::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<PosShift>("SELECT * FROM pos_shift WHERE tenant_id=:t AND id=:id",
                          {{"t", tenant_id}, {"id", id}});
}

Result<PosShift> PosShiftStore::GetByIDForShare(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<PosShift>(
      db::Sql<"SELECT * FROM pos_shift WHERE tenant_id=:t AND id=:id{for_share}">(ex.dialect()),
      {{"t", tenant_id}, {"id", id}});
}

Result<PosShift> PosShiftStore::GetByIDForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<PosShift>(
      db::Sql<"SELECT * FROM pos_shift WHERE tenant_id=:t AND id=:id{for_update}">(ex.dialect()),
      {{"t", tenant_id}, {"id", id}});
}

Result<PosShift> PosShiftStore::GetCurrent(int64_t tenant_id, int64_t cashier_id) {
  return GetCurrent(*db_, tenant_id, cashier_id);
}

Result<PosShift> PosShiftStore::GetCurrent(db::Executor& ex, int64_t tenant_id, int64_t cashier_id) {
  return ex.Get<PosShift>(
      "SELECT * FROM pos_shift WHERE tenant_id=:t AND cashier_id=:c AND status=0 "
      "ORDER BY created_at DESC,id DESC LIMIT 1",
      {{"t", tenant_id}, {"c", cashier_id}});
}

Result<Paged<PosShift>> PosShiftStore::List(int64_t tenant_id, core::PageQuery& q, int64_t cashier_id) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM pos_shift WHERE tenant_id=:t";
  if (cashier_id > 0) {
    where += " AND cashier_id=:c";
    params.Add("c", cashier_id);
  }
  return ReadPage<PosShift>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

// ---- PosPendingOrderStore ---------------------------------------------------------------------------

Result<int64_t> PosPendingOrderStore::CountByCashier(int64_t tenant_id, int64_t cashier_id) {
  return CountByCashier(*db_, tenant_id, cashier_id);
}

Result<int64_t> PosPendingOrderStore::CountByCashier(db::Executor& ex, int64_t tenant_id,
                                                     int64_t cashier_id) {
  return ex.Get<int64_t>("SELECT COUNT(*) FROM pos_pending_order WHERE tenant_id=:t AND cashier_id=:c",
                         {{"t", tenant_id}, {"c", cashier_id}});
}

Status PosPendingOrderStore::Create(const PosPendingOrder& o) { return Create(*db_, o); }

Status PosPendingOrderStore::Create(db::Executor& ex, const PosPendingOrder& o) {
  static const std::string kSql = db::InsertSQL<PosPendingOrder>("pos_pending_order", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(o)));
}

Status PosPendingOrderStore::Delete(int64_t tenant_id, int64_t id) { return Delete(*db_, tenant_id, id); }

Status PosPendingOrderStore::Delete(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return WriteStatus(
      ex.Exec("DELETE FROM pos_pending_order WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<PosPendingOrder> PosPendingOrderStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<PosPendingOrder>("SELECT * FROM pos_pending_order WHERE tenant_id=:t AND id=:id",
                                   {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<PosPendingOrder>> PosPendingOrderStore::ListByCashier(int64_t tenant_id,
                                                                         int64_t cashier_id) {
  return db_->Select<PosPendingOrder>(
      "SELECT * FROM pos_pending_order WHERE tenant_id=:t AND cashier_id=:c ORDER BY created_at DESC,id DESC",
      {{"t", tenant_id}, {"c", cashier_id}});
}

// ---- fill -------------------------------------------------------------------------------------------

void FillPosStore(Repos& r) {
  r.pos_transaction = std::make_shared<PosTransactionStore>(r.db);
  r.pos_transaction_line = std::make_shared<PosTransactionLineStore>(r.db);
  r.pos_payment = std::make_shared<PosPaymentStore>(r.db);
  r.pos_shift = std::make_shared<PosShiftStore>(r.db);
  r.pos_pending_order = std::make_shared<PosPendingOrderStore>(r.db);
}

}  // namespace norla::repo::store
