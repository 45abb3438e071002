#include "service/pos/shift.h"

#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/pos_repo.h"
#include "repo/stock_repo.h"
#include "repo/sync_tracker.h"
#include "service/docno/docno.h"

namespace norla::service::pos {

namespace {

core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

// A unique key that refused the row met a number another writer took after it was drawn: the till sends
// again.
core::Error Internal(const core::Error& cause) {
  if (cause.IsBusiness()) return cause;
  return (cause.IsConflict() ? docno::ErrNumberTaken() : errcode::ErrInternal).Wrap(cause);
}

std::string LockKey(int64_t tenant_id, int64_t cashier_id) {
  return std::to_string(tenant_id) + ":" + std::to_string(cashier_id);
}

}  // namespace

// ---- PendingService ---------------------------------------------------------------------------------

PendingService::PendingService(std::shared_ptr<db::Database> db,
                               std::shared_ptr<repo::PosPendingOrderRepo> pending,
                               std::shared_ptr<repo::DocSequenceRepo> seq, const core::Clock& clock)
    : db_(std::move(db)),
      pending_(std::move(pending)),
      seq_(std::move(seq)),
      sync_(repo::NoopSyncTracker()),
      clock_(clock) {}

PendingService& PendingService::WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync) {
  sync_ = sync ? std::move(sync) : repo::NoopSyncTracker();
  return *this;
}

core::Result<model::PosPendingOrder> PendingService::Create(int64_t tenant_id, const CreatePendingReq& req) {
  auto lock = locks_.Get(LockKey(tenant_id, req.cashier_id));
  std::lock_guard g(*lock);

  model::PosPendingOrder o;
  NORLA_ASSIGN_OR_RETURN(o.id, core::NextID());
  o.tenant_id = tenant_id;
  o.cashier_id = core::NullInt64(req.cashier_id);
  o.member_id = req.member_id > 0 ? core::NullInt64(req.member_id) : core::NullInt64();
  o.cart_data = req.cart_data;
  o.remark = NullIfEmpty(req.remark);
  const std::string date = core::FormatLocal(clock_.Now(), "%Y%m%d");
  // The limit holds across server programs on one database: the number comes first, and its counter
  // row (one per tenant and day) stays locked by the numbering write until this transaction ends, so
  // the count below sees every held order committed before and none can slip in between.
  bool full = false;
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    full = false;
    NORLA_ASSIGN_OR_RETURN(o.pending_no, docno::NextTillNo(tx, *seq_, tenant_id, docno::kHeldOrder, date));
    NORLA_ASSIGN_OR_RETURN(int64_t count, pending_->CountByCashier(tx, tenant_id, req.cashier_id));
    if (count >= kMaxPendingPerCashier) {
      full = true;
      return core::Error::New(errcode::ErrBadRequest.code(), "挂单数量已达上限(10)");  // rolls the number back too
    }
    return pending_->Create(tx, o);
  });
  if (full) return st.error();
  if (!st.ok()) return Internal(st.error());
  repo::TrackRow(*sync_, tenant_id, "pos_pending_order", o.id, "INSERT", o);
  return o;
}

core::Status PendingService::Delete(int64_t tenant_id, int64_t id, const Caller& caller) {
  auto o = pending_->GetByID(tenant_id, id);
  if (!o.ok()) return core::NotFoundOr(o.error());
  bool own = o->cashier_id.valid && o->cashier_id.value == caller.user_id;
  if (!own && !caller.may_act_for_others) return errcode::ErrForbidden;
  NORLA_TRY(pending_->Delete(tenant_id, id));
  sync_->Track(tenant_id, "pos_pending_order", id, "DELETE", nullptr);
  return core::Ok();
}

core::Result<std::vector<model::PosPendingOrder>> PendingService::List(int64_t tenant_id,
                                                                       int64_t cashier_id) {
  return pending_->ListByCashier(tenant_id, cashier_id);
}

// ---- ShiftService -----------------------------------------------------------------------------------

ShiftService::ShiftService(std::shared_ptr<db::Database> db, std::shared_ptr<repo::PosShiftRepo> shift,
                           std::shared_ptr<repo::PosTransactionRepo> txn,
                           std::shared_ptr<repo::PosPaymentRepo> payment,
                           std::shared_ptr<repo::EventOutboxRepo> outbox,
                           std::shared_ptr<repo::DocSequenceRepo> seq, const core::Clock& clock)
    : db_(std::move(db)),
      shift_(std::move(shift)),
      txn_(std::move(txn)),
      payment_(std::move(payment)),
      outbox_(std::move(outbox)),
      seq_(std::move(seq)),
      sync_(repo::NoopSyncTracker()),
      clock_(clock) {}

ShiftService& ShiftService::WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync) {
  sync_ = sync ? std::move(sync) : repo::NoopSyncTracker();
  return *this;
}

core::Result<model::PosShift> ShiftService::StartShift(int64_t tenant_id, const StartShiftReq& req) {
  if (req.opening_float < 0) return core::Error::New(errcode::ErrBadRequest.code(), "备用金不能为负");
  auto lock = locks_.Get(LockKey(tenant_id, req.cashier_id));
  std::lock_guard g(*lock);

  const core::TimePoint now = clock_.Now();
  model::PosShift s;
  NORLA_ASSIGN_OR_RETURN(s.id, core::NextID());
  s.tenant_id = tenant_id;
  s.cashier_id = req.cashier_id;
  s.cashier_name = NullIfEmpty(req.cashier_name);
  s.store_id = req.store_id > 0 ? core::NullInt64(req.store_id) : core::NullInt64();
  s.start_time = core::FormatLocal(now);
  s.status = 0;
  s.device_id = NullIfEmpty(req.device_id);
  // Kept with the shift, so that a close from any till or browser counts the takings without it.
  s.opening_float = core::NullFloat64(core::roundTwo(req.opening_float));
  // One open shift per cashier across server programs: the shift number's counter row (one per tenant
  // and day) stays locked by the numbering write until this transaction ends, so the look for an open
  // shift sees every shift committed before, and a second start waits, then finds the first.
  bool busy = false;
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    busy = false;
    NORLA_ASSIGN_OR_RETURN(
        s.shift_no, docno::NextTillNo(tx, *seq_, tenant_id, docno::kShift, core::FormatLocal(now, "%Y%m%d")));
    auto open = shift_->GetCurrent(tx, tenant_id, req.cashier_id);
    if (open.ok() && open->id > 0) {
      busy = true;
      return core::Error::New(errcode::ErrBadRequest.code(), "当前已有进行中的班次");
    }
    if (!open.ok() && !open.error().IsNoRows()) return open.error();
    return shift_->Create(tx, s);
  });
  if (busy) return st.error();
  if (!st.ok()) return Internal(st.error());
  repo::TrackRow(*sync_, tenant_id, "pos_shift", s.id, "INSERT", s);
  return s;
}

core::Result<model::PosShift> ShiftService::EndShift(int64_t tenant_id, int64_t id, const EndShiftReq& req,
                                                     const Caller& caller) {
  if (req.opening_float.valid && req.opening_float.value < 0) {
    return core::Error::New(errcode::ErrBadRequest.code(), "备用金不能为负");
  }
  model::PosShift s;
  // Read, sum and close in one write transaction with the shift locked: a sale booked meanwhile (it
  // holds the shift shared) either counts or is refused because the shift is no longer open, and two
  // closings cannot both succeed.
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    auto found = shift_->GetByIDForUpdate(tx, tenant_id, id);
    if (!found.ok()) return found.error().IsNoRows() ? errcode::ErrNotFound : Internal(found.error());
    s = std::move(found).value();
    if (s.cashier_id != caller.user_id && !caller.may_act_for_others) return errcode::ErrForbidden;
    if (s.status != 0) return core::Error::New(errcode::ErrBadRequest.code(), "班次已结束");

    NORLA_ASSIGN_OR_RETURN(auto txns, txn_->SumByShift(tx, tenant_id, id));
    NORLA_ASSIGN_OR_RETURN(auto pays, payment_->SumByShift(tx, tenant_id, id));
    s.total_txn_count = txns.sale_count;
    // Sums of many amounts carry binary residue: the shift keeps them in cents.
    s.total_sales = core::roundTwo(txns.sales);
    s.total_refunds = core::roundTwo(txns.refunds);
    s.cash_expected = core::roundTwo(pays.cash);
    s.end_time = core::NullString(core::FormatLocal(clock_.Now()));
    s.cash_actual = core::NullFloat64(req.cash_actual);
    s.cash_diff = core::NullFloat64(core::roundTwo(req.cash_actual - s.cash_expected));
    s.remark = NullIfEmpty(req.remark);
    if (!s.opening_float.valid && req.opening_float.valid) {
      s.opening_float = core::NullFloat64(core::roundTwo(req.opening_float.value));
    }
    s.status = 1;
    NORLA_TRY(shift_->EndShift(tx, s));

    core::SortedJson event{{"shift_no", s.shift_no},           {"cashier_id", s.cashier_id},
                           {"total_sales", s.total_sales},     {"total_refunds", s.total_refunds},
                           {"cash_expected", s.cash_expected}, {"cash_actual", s.cash_actual.value},
                           {"cash_diff", s.cash_diff.value}};
    return repo::AppendEvent(*outbox_, tx, tenant_id, "PosShiftCompleted", event.dump());
  });
  if (!st.ok()) return Internal(st.error());
  repo::TrackRow(*sync_, tenant_id, "pos_shift", s.id, "UPDATE", s);
  return s;
}

core::Result<model::PosShift> ShiftService::GetCurrent(int64_t tenant_id, int64_t cashier_id) {
  auto s = shift_->GetCurrent(tenant_id, cashier_id);
  if (!s.ok()) return core::NotFoundOr(s.error());
  return s;
}

core::Result<repo::Paged<model::PosShift>> ShiftService::ListShifts(int64_t tenant_id, core::PageQuery& q,
                                                                    int64_t cashier_id) {
  q.Normalize();
  return shift_->List(tenant_id, q, cashier_id);
}

}  // namespace norla::service::pos
