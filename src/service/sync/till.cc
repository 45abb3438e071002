#include "service/sync/till.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "db/db.h"
#include "repo/pos_repo.h"
#include "repo/stock_repo.h"
#include "service/inventory/stock_value.h"
#include "service/pos/till_stock.h"
#include "service/sync/documents.h"
#include "service/sync/rows.h"
#include "service/sync/values.h"

namespace norla::service::sync {

using core::Json;
using core::Result;
using core::Status;
using model::SyncChangelog;

namespace {

constexpr char kSaleTable[] = "pos_transaction";

// A till record is recorded once: a change of one the server holds, or other than its insert, is
// refused; a deletion of one nobody holds is nothing to do (nullopt then, else the row to write).
Result<std::optional<Json>> RecordedOnce(db::Executor& ex, int64_t tenant_id, const SyncChangelog& change) {
  NORLA_ASSIGN_OR_RETURN(bool held, HoldsRow(ex, tenant_id, change.table_name, change.record_id));
  if (held || (change.operation != "INSERT" && change.operation != "DELETE")) {
    return Refuse("收银记录不允许修改");
  }
  if (change.operation == "DELETE" || !change.data_snapshot.valid) return std::optional<Json>();
  NORLA_ASSIGN_OR_RETURN(Json row, RowOf(change, tenant_id, "unmarshal snapshot"));
  return std::optional<Json>(std::move(row));
}

// The sale or refund `number` as the server holds it, locked so that refunds of one sale go one after
// another; refused unless the server holds it as `device` wrote it (what: the record's kind, for the
// reason).
Result<model::PosTransaction> HeldSale(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                                       const SliceWrites& writes, std::string_view device,
                                       const std::string& number, const char* what) {
  auto sale = s.txn->GetByTxnNoForUpdate(tx, tenant_id, number);
  if (!sale.ok() && !sale.error().IsNoRows()) return sale.error().Context("read the sale");
  NORLA_TRY(CheckHeldAsSent(tx, s, tenant_id, writes, device, kSaleTable,
                            sale.ok() ? std::optional<int64_t>(sale->id) : std::nullopt, what, number));
  return sale;
}

// The unit cost the server's refund puts back for `qty` of `product` of its sale `sale_no`: its share of
// what the sale's lines took out, counted over the sale's refunds the server holds so far. Refused when
// the sale has no such product or less of it left than asked.
Result<double> RefundCost(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const std::string& sale_no,
                          int64_t product, double qty) {
  auto sale = s.txn->GetByTxnNoForUpdate(tx, tenant_id, sale_no);
  if (!sale.ok()) return sale.error().IsNoRows() ? Refuse("原交易不存在") : sale.error();
  NORLA_ASSIGN_OR_RETURN(auto refunds, s.txn->RefundsOf(tx, tenant_id, sale_no));
  std::vector<std::string> nos;
  nos.reserve(refunds.size());
  for (const auto& r : refunds) nos.push_back(r.txn_no);
  NORLA_ASSIGN_OR_RETURN(auto sold, s.txn_line->RefundableByProduct(tx, tenant_id, sale_no, nos));
  auto it = std::find_if(sold.begin(), sold.end(), [&](const auto& p) { return p.product_id == product; });
  if (it == sold.end()) return Refuse("商品ID=" + std::to_string(product) + " 不在原交易中");
  // This line is not written yet: what the refunds took back so far is the rest.
  const double left = core::RoundQty(it->sold_qty - it->refunded_qty);
  if (core::QtyUnits(qty) > core::QtyUnits(left)) {
    return Refuse("退货数量超过可退数量，可退 " + core::FormatG(std::max(0.0, left)) + "，申请 " +
                  core::FormatG(qty));
  }
  return pos::RefundUnitCost(*it, qty);
}

}  // namespace

Status ApplySale(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                 SliceWrites& writes, Applied&) {
  NORLA_ASSIGN_OR_RETURN(std::optional<Json> row, RecordedOnce(tx, tenant_id, change));
  if (!row) return core::Ok();
  if (TextField(*row, "txn_type") == "refund") {
    auto sale = s.txn->GetByTxnNo(tx, tenant_id, TextField(*row, "ref_txn_no"));
    if (!sale.ok() && !sale.error().IsNoRows()) return sale.error().Context("read the sale");
    if (!sale.ok() || sale->txn_type != "sale") return Refuse("原交易不存在");
  }
  NORLA_TRY(UpsertRow(tx, tenant_id, kSaleTable, *row));
  writes.Wrote(kSaleTable, change.record_id);
  return core::Ok();
}

Status ApplySaleLine(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                     SliceWrites& writes, Applied& out) {
  NORLA_ASSIGN_OR_RETURN(std::optional<Json> row, RecordedOnce(tx, tenant_id, change));
  if (!row) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(model::PosTransaction sale, HeldSale(tx, s, tenant_id, writes, change.device_id,
                                                              TextField(*row, "txn_no"), "收银明细"));
  const int64_t product = IdField(*row, "product_id");
  const double qty = NumberField(*row, "qty");
  if (qty < 0) return Refuse("收银明细的数量不能为负");
  if (!core::KeepsQtyDecimals(qty)) return Refuse("收银明细的数量超出允许的小数位");
  if (core::QtyUnits(qty) == 0) return UpsertRow(tx, tenant_id, change.table_name, *row);
  const int64_t warehouse = sale.warehouse_id.valid ? sale.warehouse_id.value : 0;
  NORLA_TRY(inventory::CheckWarehouse(tx, tenant_id, warehouse));
  auto owned = tx.Select<int64_t>("SELECT 1 FROM md_product WHERE tenant_id = :t AND id = :p",
                                  {{"t", tenant_id}, {"p", product}});
  if (!owned.ok()) return owned.error().Context("read product");
  if (owned->empty()) return Refuse("商品不存在");
  const bool refund = sale.txn_type == "refund";
  double cost = 0;
  if (refund) {
    NORLA_ASSIGN_OR_RETURN(cost, RefundCost(tx, s, tenant_id, sale.ref_txn_no.value, product, qty));
  }
  NORLA_TRY(s.stock->LockRows(tx, tenant_id, {{warehouse, product}}));
  NORLA_ASSIGN_OR_RETURN(pos::TillMove moved,
                         pos::MoveTillStock(tx, *s.stock, *s.stock_log, tenant_id, warehouse, sale.txn_no,
                                            refund ? "RTN" : "POS", refund ? 1 : -1, product, qty, cost));
  for (const auto& l : moved.logs)
    out.performed.push_back(repo::ChangeOf("inv_stock_log", l.id, "INSERT", l));
  out.corrected.push_back({kStockTable, moved.stock_id, "UPDATE"});
  // The line keeps the cost the server's ledger took: the profit it makes is reckoned from it.
  const double taken = moved.logs.front().cost_price;
  const auto sent = row->find("cost_price");
  if (sent == row->end() || !sent->is_number() || std::fabs(sent->get<double>() - taken) > 1e-9) {
    out.corrected.push_back({change.table_name, change.record_id, "UPDATE"});
  }
  (*row)["cost_price"] = taken;
  return UpsertRow(tx, tenant_id, change.table_name, *row);
}

Status ApplyPayment(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                    SliceWrites& writes, Applied&) {
  NORLA_ASSIGN_OR_RETURN(std::optional<Json> row, RecordedOnce(tx, tenant_id, change));
  if (!row) return core::Ok();
  auto sale = HeldSale(tx, s, tenant_id, writes, change.device_id, TextField(*row, "txn_no"), "收银支付");
  if (!sale.ok()) return sale.error();
  return UpsertRow(tx, tenant_id, change.table_name, *row);
}

}  // namespace norla::service::sync
