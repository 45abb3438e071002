#pragma once

// The till: sales and refunds, their lines and payments, shifts and held orders. Every statement is
// scoped to one tenant. A single-row read that finds nothing returns core::Error::NoRows(); writes
// that match no row are no error. Operations with a db::Executor& join the caller's transaction: a
// sale or refund writes everything in one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/pos.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

// The transactions of one shift in figures: sales count paid_amount, refunds total_amount.
struct ShiftTxnSums {
  double sales = 0;
  double refunds = 0;
  core::NumInt64 sale_count = 0;
};
NORLA_FIELDS(ShiftTxnSums, sales, refunds, sale_count)

// The payments of one shift's transactions: cash is amount less change of the payments named "现金";
// non-cash is the amount of every other named payment. Unnamed payments count in neither.
struct ShiftPaymentSums {
  double cash = 0;
  double non_cash = 0;
};
NORLA_FIELDS(ShiftPaymentSums, cash, non_cash)

// A refund of a sale as a later refund of the same sale sees it: its number, its line amounts, the part
// of them it did not pay back (the sale's discount and redeemed points never were money) and what it
// paid out in money (what went back onto the member's stored value is the rest).
struct SaleRefund {
  std::string txn_no;
  double total_amount = 0;
  double discount_amount = 0;
  double paid_amount = 0;
};
NORLA_FIELDS(SaleRefund, txn_no, total_amount, discount_amount, paid_amount)

class PosTransactionRepo {
 public:
  virtual ~PosTransactionRepo() = default;
  // A second number within the tenant fails with the constraint error.
  virtual core::Status Create(const model::PosTransaction& t) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PosTransaction& t) = 0;
  virtual core::Result<model::PosTransaction> GetByTxnNo(int64_t tenant_id, std::string_view txn_no) = 0;
  virtual core::Result<model::PosTransaction> GetByTxnNo(db::Executor& ex, int64_t tenant_id,
                                                         std::string_view txn_no) = 0;
  // GetByTxnNo, locking the transaction row for the rest of the caller's transaction (refunds of one
  // sale one after another).
  virtual core::Result<model::PosTransaction> GetByTxnNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                                  std::string_view txn_no) = 0;
  // Newest first; an empty type and ids of 0 or below filter nothing; keyword and order_by unused.
  virtual core::Result<Paged<model::PosTransaction>> List(int64_t tenant_id, core::PageQuery& q,
                                                          std::string_view txn_type, int64_t cashier_id,
                                                          int64_t member_id) = 0;
  // Every transaction of the shift in one aggregate; zeros for a shift without any.
  virtual core::Result<ShiftTxnSums> SumByShift(int64_t tenant_id, int64_t shift_id) = 0;
  virtual core::Result<ShiftTxnSums> SumByShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) = 0;
  virtual core::Status UpdateTotals(int64_t tenant_id, std::string_view txn_no, double total_qty,
                                    double total_amount, double discount_amount, double paid_amount,
                                    int64_t points_used, int64_t points_earned) = 0;
  // The refunds of a sale, by number, read through the index on the sale's number.
  virtual core::Result<std::vector<SaleRefund>> RefundsOf(db::Executor& ex, int64_t tenant_id,
                                                          std::string_view sale_txn_no) = 0;
};

// One product of a sale as a refund sees it: what its lines sold (quantity, quantity x price and
// quantity x cost summed over the product's lines, and the line amounts the sale took) and what refunds
// of the sale already took back (quantity, and the amounts they paid for it).
struct SaleProductRefundable {
  int64_t product_id = 0;
  double sold_qty = 0;
  double sold_value = 0;
  double sold_cost = 0;
  double refunded_qty = 0;
  double sold_amount = 0;
  double refunded_amount = 0;
};
NORLA_FIELDS(SaleProductRefundable, product_id, sold_qty, sold_value, sold_cost, refunded_qty, sold_amount,
             refunded_amount)

class PosTransactionLineRepo {
 public:
  virtual ~PosTransactionLineRepo() = default;
  // All lines or none; with an executor it joins the caller's transaction.
  virtual core::Status BatchCreate(const std::vector<model::PosTransactionLine>& lines) = 0;
  virtual core::Status BatchCreate(db::Executor& ex, const std::vector<model::PosTransactionLine>& lines) = 0;
  // By line_no.
  virtual core::Result<std::vector<model::PosTransactionLine>> ListByTxnNo(int64_t tenant_id,
                                                                           std::string_view txn_no) = 0;
  // Per product of the sale's lines, by product, with what the refunds numbered `refund_nos` (the sale's,
  // RefundsOf) took back; empty for an unknown sale. Every read goes by transaction number.
  virtual core::Result<std::vector<SaleProductRefundable>> RefundableByProduct(
      db::Executor& ex, int64_t tenant_id, std::string_view sale_txn_no,
      const std::vector<std::string>& refund_nos) = 0;
};

class PosPaymentRepo {
 public:
  virtual ~PosPaymentRepo() = default;
  // All payments or none; with an executor it joins the caller's transaction.
  virtual core::Status BatchCreate(const std::vector<model::PosPayment>& payments) = 0;
  virtual core::Status BatchCreate(db::Executor& ex, const std::vector<model::PosPayment>& payments) = 0;
  // In stored order.
  virtual core::Result<std::vector<model::PosPayment>> ListByTxnNo(int64_t tenant_id,
                                                                   std::string_view txn_no) = 0;
  // Both sums in one statement, over payments of any transaction type of the shift.
  virtual core::Result<ShiftPaymentSums> SumByShift(int64_t tenant_id, int64_t shift_id) = 0;
  virtual core::Result<ShiftPaymentSums> SumByShift(db::Executor& ex, int64_t tenant_id,
                                                    int64_t shift_id) = 0;
};

class PosShiftRepo {
 public:
  virtual ~PosShiftRepo() = default;
  // A new shift has zero totals and no end, counted cash or remark, whatever the record holds.
  virtual core::Status Create(const model::PosShift& s) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PosShift& s) = 0;
  // Stores the closing figures and status 1 whatever the record's status.
  virtual core::Status EndShift(const model::PosShift& s) = 0;
  virtual core::Status EndShift(db::Executor& ex, const model::PosShift& s) = 0;
  // The newest open shift of the cashier on that device.
  virtual core::Result<model::PosShift> GetActiveByDevice(int64_t tenant_id, std::string_view device_id,
                                                          int64_t cashier_id) = 0;
  virtual core::Result<model::PosShift> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PosShift> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // GetByID, the shift held for the rest of the caller's transaction: shared by the sales booked into
  // it, exclusive for closing it, so a sale either counts in the close or finds the shift closed.
  virtual core::Result<model::PosShift> GetByIDForShare(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PosShift> GetByIDForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // The newest open shift of the cashier on any device.
  virtual core::Result<model::PosShift> GetCurrent(int64_t tenant_id, int64_t cashier_id) = 0;
  virtual core::Result<model::PosShift> GetCurrent(db::Executor& ex, int64_t tenant_id, int64_t cashier_id) = 0;
  // Newest first; cashier_id above 0 filters the cashier.
  virtual core::Result<Paged<model::PosShift>> List(int64_t tenant_id, core::PageQuery& q,
                                                    int64_t cashier_id) = 0;
};

class PosPendingOrderRepo {
 public:
  virtual ~PosPendingOrderRepo() = default;
  // Held orders stored with exactly that cashier_id (a NULL cashier never counts).
  virtual core::Result<int64_t> CountByCashier(int64_t tenant_id, int64_t cashier_id) = 0;
  virtual core::Result<int64_t> CountByCashier(db::Executor& ex, int64_t tenant_id, int64_t cashier_id) = 0;
  virtual core::Status Create(const model::PosPendingOrder& o) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PosPendingOrder& o) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status Delete(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PosPendingOrder> GetByID(int64_t tenant_id, int64_t id) = 0;
  // Newest first, unpaged.
  virtual core::Result<std::vector<model::PosPendingOrder>> ListByCashier(int64_t tenant_id,
                                                                          int64_t cashier_id) = 0;
};

}  // namespace norla::repo
