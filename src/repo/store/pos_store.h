/*
 * Gives the till its storage classes behind the abstract repositories of pos_repo.h: sales with
 * their lines and payments, shifts, and pending orders. A caller that must change several of them
 * together opens one transaction and passes the same executor to the overloads that take one; a
 * call without it stands alone. Lookups take the tenant id as an argument, while the creates and
 * EndShift get just the model. Failures come back in the returned Status or Result, which has to
 * be checked before a value is used.
 */
#pragma once

// SQLite implementations of the till stores. Each holds the shared database handle and nothing else;
// the forms without an executor run on the handle itself.

#include <memory>

#include "repo/pos_repo.h"

namespace norla::db {
// A forward declaration is enough: a shared_ptr can be held, moved and destroyed while its type is
// incomplete, so this header need not pull in db.h.
class Database;
}

namespace norla::repo::store {

// Sales are addressed by tenant and txn_no, not by row id. The string_view arguments are borrowed,
// so their text must live until the call returns.
class PosTransactionStore : public PosTransactionRepo {
 public:
  // Taken by value and moved in: the store shares ownership, so the database lives at least as
  // long as the store does.
  explicit PosTransactionStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::PosTransaction& t) override;
  core::Status Create(db::Executor& ex, const model::PosTransaction& t) override;
  core::Result<model::PosTransaction> GetByTxnNo(int64_t tenant_id, std::string_view txn_no) override;
  core::Result<model::PosTransaction> GetByTxnNo(db::Executor& ex, int64_t tenant_id,
                                                 std::string_view txn_no) override;
  // Offered with an executor only, because a row lock ends with its transaction and is of use just
  // inside the caller's own.
  core::Result<model::PosTransaction> GetByTxnNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                          std::string_view txn_no) override;
  // q is passed by non-const reference, so do not count on it being unchanged afterwards.
  core::Result<Paged<model::PosTransaction>> List(int64_t tenant_id, core::PageQuery& q,
                                                  std::string_view txn_type, int64_t cashier_id,
                                                  int64_t member_id) override;
  core::Result<ShiftTxnSums> SumByShift(int64_t tenant_id, int64_t shift_id) override;
  core::Result<ShiftTxnSums> SumByShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) override;
  // Four doubles and then two integers stand in a row; the compiler accepts swapped arguments, so
  // check their order at each call. There is no executor form, so this write cannot join a
  // caller's transaction.
  core::Status UpdateTotals(int64_t tenant_id, std::string_view txn_no, double total_qty, double total_amount,
                            double discount_amount, double paid_amount, int64_t points_used,
                            int64_t points_earned) override;
  core::Result<std::vector<SaleRefund>> RefundsOf(db::Executor& ex, int64_t tenant_id,
                                                  std::string_view sale_txn_no) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PosTransactionLineStore : public PosTransactionLineRepo {
 public:
  explicit PosTransactionLineStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status BatchCreate(const std::vector<model::PosTransactionLine>& lines) override;
  core::Status BatchCreate(db::Executor& ex, const std::vector<model::PosTransactionLine>& lines) override;
  core::Result<std::vector<model::PosTransactionLine>> ListByTxnNo(int64_t tenant_id,
                                                                   std::string_view txn_no) override;
  // Needs an executor, as RefundsOf does, so a caller can run both and the writing of a refund in
  // one transaction.
  core::Result<std::vector<SaleProductRefundable>> RefundableByProduct(
      db::Executor& ex, int64_t tenant_id, std::string_view sale_txn_no,
      const std::vector<std::string>& refund_nos) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PosPaymentStore : public PosPaymentRepo {
 public:
  explicit PosPaymentStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status BatchCreate(const std::vector<model::PosPayment>& payments) override;
  core::Status BatchCreate(db::Executor& ex, const std::vector<model::PosPayment>& payments) override;
  core::Result<std::vector<model::PosPayment>> ListByTxnNo(int64_t tenant_id,
                                                           std::string_view txn_no) override;
  // The executor form lets these sums be read in the same transaction as
  // PosTransactionStore::SumByShift and EndShift.
  core::Result<ShiftPaymentSums> SumByShift(int64_t tenant_id, int64_t shift_id) override;
  core::Result<ShiftPaymentSums> SumByShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PosShiftStore : public PosShiftRepo {
 public:
  explicit PosShiftStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::PosShift& s) override;
  core::Status Create(db::Executor& ex, const model::PosShift& s) override;
  core::Status EndShift(const model::PosShift& s) override;
  core::Status EndShift(db::Executor& ex, const model::PosShift& s) override;
  core::Result<model::PosShift> GetActiveByDevice(int64_t tenant_id, std::string_view device_id,
                                                  int64_t cashier_id) override;
  core::Result<model::PosShift> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::PosShift> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  // Both locking reads need the caller's transaction: a shared lock lets other sharers in, while
  // the one for update keeps them out until that transaction ends.
  core::Result<model::PosShift> GetByIDForShare(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<model::PosShift> GetByIDForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<model::PosShift> GetCurrent(int64_t tenant_id, int64_t cashier_id) override;
  core::Result<model::PosShift> GetCurrent(db::Executor& ex, int64_t tenant_id, int64_t cashier_id) override;
  core::Result<Paged<model::PosShift>> List(int64_t tenant_id, core::PageQuery& q,
                                            int64_t cashier_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PosPendingOrderStore : public PosPendingOrderRepo {
 public:
  explicit PosPendingOrderStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // With the executor forms, a count and the Create that depends on it can run in one transaction.
  core::Result<int64_t> CountByCashier(int64_t tenant_id, int64_t cashier_id) override;
  core::Result<int64_t> CountByCashier(db::Executor& ex, int64_t tenant_id, int64_t cashier_id) override;
  core::Status Create(const model::PosPendingOrder& o) override;
  core::Status Create(db::Executor& ex, const model::PosPendingOrder& o) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Status Delete(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<model::PosPendingOrder> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::PosPendingOrder>> ListByCashier(int64_t tenant_id,
                                                                  int64_t cashier_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
