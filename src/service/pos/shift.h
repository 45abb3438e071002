#pragma once

// Cashier shifts and held orders. One open shift and at most ten held orders per cashier: the check
// and the insert run under a lock per tenant and cashier, so two parallel requests cannot both pass.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/keyed_locks.h"
#include "core/result.h"
#include "core/types.h"
#include "model/pos.h"
#include "repo/common.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class PosShiftRepo;
class PosTransactionRepo;
class PosPaymentRepo;
class PosPendingOrderRepo;
class EventOutboxRepo;
class DocSequenceRepo;
class SyncTracker;
}  // namespace norla::repo

namespace norla::service::pos {

inline constexpr int64_t kMaxPendingPerCashier = 10;

struct CreatePendingReq {
  int64_t cashier_id = 0;
  int64_t member_id = 0;
  std::string cart_data;
  std::string remark;
  std::string device_id;
  static constexpr std::string_view kTable = "pos_pending_order";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("device_id", "biz_doc_sequence.device_id")};
};
NORLA_FIELDS(CreatePendingReq, cashier_id, member_id, cart_data, remark, device_id)

struct StartShiftReq {
  int64_t cashier_id = 0;
  std::string cashier_name;
  int64_t store_id = 0;
  std::string device_id;
  double opening_float = 0;  // cash put in the drawer to start with
  static constexpr std::string_view kTable = "pos_shift";
  static constexpr core::FieldRule kFieldRules[] = {core::StoredIn("device_id", "biz_doc_sequence.device_id")};
};
NORLA_FIELDS(StartShiftReq, cashier_id, cashier_name, store_id, device_id, opening_float)

struct EndShiftReq {
  double cash_actual = 0;
  std::string remark;
  // The float as the closing cashier states it, kept only for a shift that has none (one opened before
  // shifts kept their float); a shift's own float is never replaced.
  core::NullFloat64 opening_float;
  static constexpr std::string_view kTable = "pos_shift";
};
NORLA_FIELDS(EndShiftReq, cash_actual, remark, opening_float)

// Who asks: a shift or held order of someone else needs may_act_for_others (the shift-view right).
struct Caller {
  int64_t user_id = 0;
  bool may_act_for_others = false;
};

class PendingService {
 public:
  PendingService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::PosPendingOrderRepo> pending,
                 std::shared_ptr<repo::DocSequenceRepo> seq, const core::Clock& clock = core::SystemClock());
  PendingService& WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync);

  core::Result<model::PosPendingOrder> Create(int64_t tenant_id, const CreatePendingReq& req);
  core::Status Delete(int64_t tenant_id, int64_t id, const Caller& caller);
  core::Result<std::vector<model::PosPendingOrder>> List(int64_t tenant_id, int64_t cashier_id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::PosPendingOrderRepo> pending_;
  std::shared_ptr<repo::DocSequenceRepo> seq_;
  std::shared_ptr<repo::SyncTracker> sync_;
  const core::Clock& clock_;
  core::KeyedLocks locks_;
};

class ShiftService {
 public:
  ShiftService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::PosShiftRepo> shift,
               std::shared_ptr<repo::PosTransactionRepo> txn, std::shared_ptr<repo::PosPaymentRepo> payment,
               std::shared_ptr<repo::EventOutboxRepo> outbox, std::shared_ptr<repo::DocSequenceRepo> seq,
               const core::Clock& clock = core::SystemClock());
  ShiftService& WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync);

  core::Result<model::PosShift> StartShift(int64_t tenant_id, const StartShiftReq& req);
  core::Result<model::PosShift> EndShift(int64_t tenant_id, int64_t id, const EndShiftReq& req,
                                         const Caller& caller);
  core::Result<model::PosShift> GetCurrent(int64_t tenant_id, int64_t cashier_id);
  core::Result<repo::Paged<model::PosShift>> ListShifts(int64_t tenant_id, core::PageQuery& q,
                                                        int64_t cashier_id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::PosShiftRepo> shift_;
  std::shared_ptr<repo::PosTransactionRepo> txn_;
  std::shared_ptr<repo::PosPaymentRepo> payment_;
  std::shared_ptr<repo::EventOutboxRepo> outbox_;
  std::shared_ptr<repo::DocSequenceRepo> seq_;
  std::shared_ptr<repo::SyncTracker> sync_;
  const core::Clock& clock_;
  core::KeyedLocks locks_;
};

}  // namespace norla::service::pos
