#pragma once

// The till's sales and refunds. A sale or refund is one write transaction: its transaction row, lines,
// payments, stock rows and ledger, member figures and journals and its outbox event are all written or
// none is. The reads that decide those writes (stock guard, member balances, earlier refunds, the shift)
// run inside the same transaction, so parallel tills serialize on the one SQLite writer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/pos.h"
#include "repo/common.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db
namespace norla::repo {
struct Repos;
class PosTransactionRepo;
class PosTransactionLineRepo;
class PosPaymentRepo;
class PosShiftRepo;
class InvStockRepo;
class InvStockLogRepo;
class MbrMemberRepo;
class MbrLevelRepo;
class MbrPointsLogRepo;
class MbrRechargeLogRepo;
class MbrConsumeLogRepo;
class EventOutboxRepo;
class DocSequenceRepo;
class SyncTracker;
}  // namespace norla::repo
namespace norla::service::inventory {
class SettingsReader;
}

namespace norla::service::pos {

// The payment method whose payments are drawn from the member's stored value.
inline constexpr std::string_view kStoredValueMethod = "储值卡";

struct CartLine {
  int64_t product_id = 0;
  std::string product_code;
  std::string product_name;
  std::string barcode;
  std::string spec;
  std::string unit;
  double qty = 0;
  double sell_price = 0;
  double cost_price = 0;
  static constexpr std::string_view kTable = "pos_transaction_line";
  static constexpr core::FieldRule kFieldRules[] = {core::NotNegative("qty")};
};
NORLA_FIELDS(CartLine, product_id, product_code, product_name, barcode, spec, unit, qty, sell_price,
             cost_price)

struct PaymentLine {
  int64_t method_id = 0;
  std::string method_name;
  double amount = 0;
  double change_amount = 0;
  static constexpr std::string_view kTable = "pos_payment";
};
NORLA_FIELDS(PaymentLine, method_id, method_name, amount, change_amount)

struct CheckoutReq {
  int64_t warehouse_id = 0;
  int64_t member_id = 0;
  int64_t shift_id = 0;
  int64_t cashier_id = 0;
  core::NumInt64 points_used = 0;
  double discount_amount = 0;
  std::string remark;
  std::string device_id;
  std::vector<CartLine> lines;
  std::vector<PaymentLine> payments;
  static constexpr std::string_view kTable = "pos_transaction";
  // The device names the till's number sequence.
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("device_id", "biz_doc_sequence.device_id")};
};
NORLA_FIELDS(CheckoutReq, warehouse_id, member_id, shift_id, cashier_id, points_used, discount_amount, remark,
             device_id, lines, payments)

struct RefundLine {
  int64_t product_id = 0;
  double qty = 0;
  double sell_price = 0;
  double cost_price = 0;
  static constexpr core::FieldRule kFieldRules[] = {core::NotNegative("qty")};
};
NORLA_FIELDS(RefundLine, product_id, qty, sell_price, cost_price)

struct RefundReq {
  std::string ref_txn_no;
  int64_t warehouse_id = 0;
  int64_t cashier_id = 0;
  int64_t shift_id = 0;
  std::string device_id;
  std::string remark;
  std::vector<RefundLine> lines;
  static constexpr std::string_view kTable = "pos_transaction";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("device_id", "biz_doc_sequence.device_id")};
};
NORLA_FIELDS(RefundReq, ref_txn_no, warehouse_id, cashier_id, shift_id, device_id, remark, lines)

struct TransactionDetail {
  model::PosTransaction transaction;
  std::vector<model::PosTransactionLine> lines;
  std::vector<model::PosPayment> payments;
};

// The stores a sale or refund touches. From() takes them from the repository set; tests swap single
// stores for failing ones.
struct CheckoutStores {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<repo::PosTransactionRepo> txn;
  std::shared_ptr<repo::PosTransactionLineRepo> line;
  std::shared_ptr<repo::PosPaymentRepo> payment;
  std::shared_ptr<repo::PosShiftRepo> shift;
  std::shared_ptr<repo::InvStockRepo> stock;
  std::shared_ptr<repo::InvStockLogRepo> stock_log;
  std::shared_ptr<repo::MbrMemberRepo> member;
  std::shared_ptr<repo::MbrLevelRepo> level;
  std::shared_ptr<repo::MbrPointsLogRepo> points_log;
  std::shared_ptr<repo::MbrRechargeLogRepo> recharge_log;
  std::shared_ptr<repo::MbrConsumeLogRepo> consume_log;
  std::shared_ptr<repo::EventOutboxRepo> outbox;
  std::shared_ptr<repo::DocSequenceRepo> seq;

  static CheckoutStores From(const repo::Repos& repos);
};

// The refusal of a shift that is unknown or already ended (10001).
const core::Error& ErrShiftNotOpen();

class CheckoutService {
 public:
  explicit CheckoutService(CheckoutStores stores, const core::Clock& clock = core::SystemClock());

  // No tracker: the one that does nothing.
  CheckoutService& WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync);
  // No settings reader: the negative-stock guard is off.
  CheckoutService& WithSettings(std::shared_ptr<inventory::SettingsReader> settings);

  core::Result<model::PosTransaction> Checkout(int64_t tenant_id, const CheckoutReq& req);
  core::Result<model::PosTransaction> Refund(int64_t tenant_id, const RefundReq& req);
  core::Result<TransactionDetail> GetTransaction(int64_t tenant_id, std::string_view txn_no);
  core::Result<repo::Paged<model::PosTransaction>> ListTransactions(int64_t tenant_id, core::PageQuery& q,
                                                                    std::string_view txn_type,
                                                                    int64_t cashier_id, int64_t member_id);

 private:
  struct Written;

  core::Status CheckStock(db::Executor& ex, int64_t tenant_id, const CheckoutReq& req);
  core::Status CheckShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id);
  // Moves one line's stock (direction -1 out, at the warehouse's moving average; +1 back, at
  // `cost_price`) and writes its ledger row with the cost it moved at.
  core::Status MoveStock(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id, const std::string& doc_no,
                         const char* biz_type, int8_t direction, int64_t product_id, double qty,
                         double cost_price, Written& w);
  core::Status AdjustPoints(db::Executor& ex, int64_t tenant_id, int64_t member_id, int64_t& balance,
                            int64_t change, const char* change_type, const std::string& ref_no);
  // Reports what was written to the change log: through `ex` when it is the sale's transaction (the
  // tracker records there), else after the commit with `ex` the database.
  core::Status Report(db::Executor& ex, int64_t tenant_id, const Written& w);

  CheckoutStores s_;
  std::shared_ptr<repo::SyncTracker> sync_;
  std::shared_ptr<inventory::SettingsReader> settings_;
  const core::Clock& clock_;
};

}  // namespace norla::service::pos
