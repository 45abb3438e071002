#include "service/pos/checkout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "core/bounds.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/numbers.h"
#include "db/columns.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/member_repo.h"
#include "repo/pos_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "repo/sync_tracker.h"
#include "service/docno/docno.h"
#include "service/inventory/engine.h"
#include "service/inventory/stock_value.h"
#include "service/member/member.h"
#include "service/pos/till_stock.h"

namespace norla::service::pos {

namespace {

core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

core::NullInt64 NullIfNotPositive(int64_t v) { return v > 0 ? core::NullInt64(v) : core::NullInt64(); }

// Store failures end the operation as "服务器内部错误"; refusals keep their code and message. A unique key
// that refused the rows met a number another writer took after it was drawn: the till sends again.
core::Error Internal(const core::Error& cause) {
  if (cause.IsBusiness()) return cause;
  return (cause.IsConflict() ? docno::ErrNumberTaken() : errcode::ErrInternal).Wrap(cause);
}

core::Error Refused(std::string message) {
  return core::Error::New(errcode::ErrBadRequest.code(), std::move(message));
}

const core::Error& ErrRefundOfRefund() {
  static const core::Error e = core::Error::New(errcode::ErrBadRequest.code(), "只能退售卖交易");
  return e;
}

const core::Error& ErrSaleNotFound() {
  static const core::Error e = core::Error::New(errcode::ErrNotFound.code(), "原交易不存在");
  return e;
}

// Each payment line is money taken in, less the change handed back out of it: a negative line would
// book negative income and lower the drawer's expected cash, change beyond the line would pay out more
// than it took. The lines together may still fall short of the total.
core::Status CheckPayments(const std::vector<PaymentLine>& payments) {
  for (size_t i = 0; i < payments.size(); ++i) {
    const PaymentLine& p = payments[i];
    const std::string which = "支付[" + std::to_string(i + 1) + "]";
    const double amount = core::roundTwo(p.amount);
    const double change = core::roundTwo(p.change_amount);
    if (amount < 0) return Refused(which + "金额不能为负");
    if (change < 0) return Refused(which + "找零不能为负");
    if (change > amount) {
      return Refused(which + "找零 " + core::FormatG(change) + " 超过支付金额 " + core::FormatG(amount));
    }
  }
  return core::Ok();
}

}  // namespace

const core::Error& ErrShiftNotOpen() {
  static const core::Error e = core::Error::New(errcode::ErrBadRequest.code(), "班次不存在或已结束");
  return e;
}

CheckoutStores CheckoutStores::From(const repo::Repos& r) {
  CheckoutStores s;
  s.db = r.db;
  s.txn = r.pos_transaction;
  s.line = r.pos_transaction_line;
  s.payment = r.pos_payment;
  s.shift = r.pos_shift;
  s.stock = r.inv_stock;
  s.stock_log = r.inv_stock_log;
  s.member = r.mbr_member;
  s.level = r.mbr_level;
  s.points_log = r.mbr_points_log;
  s.recharge_log = r.mbr_recharge_log;
  s.consume_log = r.mbr_consume_log;
  s.outbox = r.event_outbox;
  s.seq = r.doc_sequence;
  return s;
}

// What one sale or refund wrote, reported to the change log once it is committed.
struct CheckoutService::Written {
  model::PosTransaction txn;
  std::vector<model::PosTransactionLine> lines;
  std::vector<model::PosPayment> payments;
  std::vector<model::InvStockLog> stock_logs;
  std::vector<int64_t> stock_ids;
  int64_t member_id = 0;  // 0: no member row changed
};

CheckoutService::CheckoutService(CheckoutStores stores, const core::Clock& clock)
    : s_(std::move(stores)), sync_(repo::NoopSyncTracker()), clock_(clock) {}

CheckoutService& CheckoutService::WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync) {
  sync_ = sync ? std::move(sync) : repo::NoopSyncTracker();
  return *this;
}

CheckoutService& CheckoutService::WithSettings(std::shared_ptr<inventory::SettingsReader> settings) {
  settings_ = std::move(settings);
  return *this;
}

core::Status CheckoutService::CheckStock(db::Executor& ex, int64_t tenant_id, const CheckoutReq& req) {
  std::map<int64_t, double> needed;
  for (const auto& l : req.lines) needed[l.product_id] += l.qty;
  std::map<int64_t, bool> seen;
  for (const auto& l : req.lines) {
    if (seen[l.product_id]) continue;
    seen[l.product_id] = true;
    const double need = core::RoundQty(needed[l.product_id]);
    if (need == 0) continue;  // lines of quantity 0 take nothing
    auto row = s_.stock->GetByWarehouseProduct(ex, tenant_id, req.warehouse_id, l.product_id);
    double available = row.ok() ? row->qty : 0;
    if (!row.ok() || core::QtyUnits(available) <= 0 || core::QtyUnits(need) > core::QtyUnits(available)) {
      const std::string& name = l.product_name.empty() ? l.product_code : l.product_name;
      return Refused("商品[" + name + "]库存不足，当前可用 " + core::FormatG(available) + "，需要 " +
                     core::FormatG(need));
    }
  }
  return core::Ok();
}

namespace {

// The journal rows' change type of what a refund gives back to, or takes back from, a member.
constexpr const char* kRefundChange = "refund";

// What a refund pays for `qty` more of one product of its sale. Priced cumulatively: the refunds of the
// product so far and this one together pay the share of the sale's line amounts that their quantity is
// of the quantity sold, rounded once, and the refund that takes back the last piece pays what is left.
// So no sequence of refunds pays back more than the sale took, whatever its rounding.
double RefundAmount(const repo::SaleProductRefundable& p, double qty) {
  if (core::QtyUnits(qty) <= 0) return 0;
  const double sold = core::roundTwo(p.sold_amount);
  const double before = core::roundTwo(p.refunded_amount);
  const double left = std::max(0.0, core::roundTwo(sold - before));
  const double target = ShareOf(sold, p.sold_qty, core::RoundQty(p.refunded_qty + qty));
  return std::clamp(core::roundTwo(target - before), 0.0, left);
}

// What a sale took in and what its refunds so far gave back: the money it took (its payments less
// their change; a discount and redeemed points were never money) and of that the stored value; the line
// amounts its refunds took back and the money they paid back in all (line amounts less what they did not
// pay back), the stored value of that which went back onto the card, and the points they gave back
// (redeemed) and took back (earned).
struct SaleReturns {
  double taken = 0;
  double stored_taken = 0;
  double refunded = 0;
  double money_back = 0;
  double stored_back = 0;
  int64_t redeemed_back = 0;
  int64_t earned_back = 0;
};

struct JournalBack {
  double stored = 0;
  core::NumInt64 given = 0;  // points given back
  core::NumInt64 taken = 0;  // points taken back
};
NORLA_FIELDS(JournalBack, stored, given, taken)

// Every read is by the sale's number or its refunds' numbers (each through an index that starts with
// the tenant and the number), so a refund costs what its own sale and refunds hold, whatever the
// tenant's history.
core::Result<SaleReturns> ReadSaleReturns(db::Executor& ex, int64_t tenant_id, const model::PosTransaction& sale,
                                          const std::vector<repo::SaleRefund>& refunds) {
  SaleReturns r;
  r.taken = std::max(0.0, core::roundTwo(sale.paid_amount));
  NORLA_ASSIGN_OR_RETURN(
      double stored,
      ex.Get<double>("SELECT COALESCE(SUM(CASE WHEN amount-COALESCE(change_amount,0)>0 "
                     "THEN amount-COALESCE(change_amount,0) ELSE 0 END),0) FROM pos_payment "
                     "WHERE tenant_id=:t AND txn_no=:no AND method_name=:sv",
                     {{"t", tenant_id}, {"no", sale.txn_no}, {"sv", std::string(kStoredValueMethod)}}));
  r.stored_taken = std::clamp(core::roundTwo(stored), 0.0, r.taken);
  std::vector<std::string> nos;
  nos.reserve(refunds.size());
  for (const auto& f : refunds) {
    r.refunded = core::roundTwo(r.refunded + f.total_amount);
    r.money_back = core::roundTwo(r.money_back + f.total_amount - f.discount_amount);
    nos.push_back(f.txn_no);
  }
  if (nos.empty() || !(sale.member_id.valid && sale.member_id.value > 0)) return r;
  // The journal rows the refunds wrote name them; a sale refunded any number of times is read in slices
  // that stay within the engines' bound values.
  constexpr size_t kSlice = 500;
  for (size_t from = 0; from < nos.size(); from += kSlice) {
    const std::vector<std::string> slice(
        nos.begin() + static_cast<std::ptrdiff_t>(from),
        nos.begin() + static_cast<std::ptrdiff_t>(std::min(nos.size(), from + kSlice)));
    NORLA_ASSIGN_OR_RETURN(
        JournalBack j,
        ex.Get<JournalBack>(
            "SELECT (SELECT COALESCE(SUM(change_amount),0) FROM mbr_recharge_log WHERE tenant_id=:t "
            "AND ref_no IN (:nos) AND change_type=:rf) AS stored, "
            "(SELECT COALESCE(SUM(CASE WHEN change_points>0 THEN change_points ELSE 0 END),0) "
            "FROM mbr_points_log WHERE tenant_id=:t AND ref_no IN (:nos) AND change_type=:rf) AS given, "
            "(SELECT COALESCE(-SUM(CASE WHEN change_points<0 THEN change_points ELSE 0 END),0) "
            "FROM mbr_points_log WHERE tenant_id=:t AND ref_no IN (:nos) AND change_type=:rf) AS taken",
            {{"t", tenant_id}, {"nos", db::In(slice)}, {"rf", std::string(kRefundChange)}}));
    r.stored_back = core::roundTwo(r.stored_back + j.stored);
    r.redeemed_back += j.given;
    r.earned_back += j.taken;
  }
  return r;
}

// What one refund gives back. The money is its share of what the sale took, counted cumulatively: the
// sale's refunds so far and this one together pay back the share of the money taken that their line
// amounts are of the sale's, rounded once, and the refund that takes back the last piece pays what is
// left, so all of them together pay back exactly what the sale took and never more. The stored value
// is shared out the same way and goes back onto the card; the rest is paid out. The points the sale
// redeemed come back, and those it earned are taken back, each as the share of what is still to move
// that the refund's line amounts are of what the sale has left.
struct RefundShare {
  double money = 0;   // given back in all
  double stored = 0;  // of that, onto the card
  int64_t redeemed = 0;
  int64_t earned = 0;
};

RefundShare ShareOfRefund(const model::PosTransaction& sale, const SaleReturns& r, double amount, bool last) {
  const double total = core::roundTwo(sale.total_amount);
  const double money_left = std::max(0.0, core::roundTwo(r.taken - r.money_back));
  const double stored_left = std::max(0.0, core::roundTwo(r.stored_taken - r.stored_back));
  const int64_t redeemed_left = std::max<int64_t>(0, sale.points_used - r.redeemed_back);
  const int64_t earned_left = std::max<int64_t>(0, sale.points_earned - r.earned_back);
  const double sale_left = core::roundTwo(total - r.refunded);
  RefundShare s;
  if (last) {
    s.money = money_left;
    s.stored = stored_left;
    s.redeemed = redeemed_left;
    s.earned = earned_left;
  } else {
    const double share = total > 0 ? std::clamp(core::roundTwo(r.refunded + amount) / total, 0.0, 1.0) : 0.0;
    s.money = std::clamp(core::roundTwo(core::roundTwo(r.taken * share) - r.money_back), 0.0, money_left);
    s.stored =
        std::clamp(core::roundTwo(core::roundTwo(r.stored_taken * share) - r.stored_back), 0.0, stored_left);
    if (sale_left > 0 && amount > 0) {
      const double part = std::min(1.0, amount / sale_left);
      s.redeemed = std::clamp<int64_t>(std::llround(static_cast<double>(redeemed_left) * part), 0, redeemed_left);
      s.earned = std::clamp<int64_t>(std::llround(static_cast<double>(earned_left) * part), 0, earned_left);
    }
  }
  // What goes onto the card is part of the money given back.
  s.stored = std::min(s.stored, s.money);
  return s;
}

}  // namespace

core::Status CheckoutService::CheckShift(db::Executor& ex, int64_t tenant_id, int64_t shift_id) {
  if (shift_id <= 0) return core::Ok();
  // Held (shared) until the sale commits: closing the shift waits for it, so the sale counts in the
  // close, or comes after it and is refused.
  auto shift = s_.shift->GetByIDForShare(ex, tenant_id, shift_id);
  if (!shift.ok()) return shift.error().IsNoRows() ? ErrShiftNotOpen() : Internal(shift.error());
  if (shift->status != 0) return ErrShiftNotOpen();
  return core::Ok();
}

core::Status CheckoutService::MoveStock(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                        const std::string& doc_no, const char* biz_type, int8_t direction,
                                        int64_t product_id, double qty, double cost_price, Written& w) {
  NORLA_ASSIGN_OR_RETURN(TillMove moved, MoveTillStock(ex, *s_.stock, *s_.stock_log, tenant_id, warehouse_id,
                                                       doc_no, biz_type, direction, product_id, qty, cost_price));
  for (auto& l : moved.logs) {
    w.stock_logs.push_back(std::move(l));
    w.stock_ids.push_back(moved.stock_id);
  }
  return core::Ok();
}

core::Status CheckoutService::AdjustPoints(db::Executor& ex, int64_t tenant_id, int64_t member_id,
                                           int64_t& balance, int64_t change, const char* change_type,
                                           const std::string& ref_no) {
  model::MbrPointsLog log;
  NORLA_ASSIGN_OR_RETURN(log.id, core::NextID());
  log.tenant_id = tenant_id;
  log.member_id = member_id;
  log.change_type = change_type;
  log.change_points = change;
  log.before_points = balance;
  log.after_points = balance + change;
  log.ref_no = core::NullString(ref_no);
  NORLA_TRY(s_.points_log->Create(ex, log));
  NORLA_TRY(s_.member->UpdateBalance(ex, tenant_id, member_id, change, 0, 0, 0));
  balance += change;
  return core::Ok();
}

core::Status CheckoutService::Report(db::Executor& ex, int64_t tenant_id, const Written& w) {
  auto& t = *sync_;
  if (!t.Enabled()) return core::Ok();
  std::vector<repo::TrackedChange> changes;
  changes.reserve(1 + w.lines.size() + w.payments.size() + 2 * w.stock_logs.size() + 1);
  changes.push_back(repo::ChangeOf("pos_transaction", w.txn.id, "INSERT", w.txn));
  for (const auto& l : w.lines) changes.push_back(repo::ChangeOf("pos_transaction_line", l.id, "INSERT", l));
  for (const auto& p : w.payments) changes.push_back(repo::ChangeOf("pos_payment", p.id, "INSERT", p));
  for (size_t i = 0; i < w.stock_logs.size(); ++i) {
    changes.push_back(repo::ChangeOf("inv_stock_log", w.stock_logs[i].id, "INSERT", w.stock_logs[i]));
    changes.push_back(repo::TrackedChange{"inv_stock", w.stock_ids[i], "UPDATE", false, {}});
  }
  if (w.member_id > 0) {
    auto m = s_.member->GetByID(ex, tenant_id, w.member_id);
    if (m.ok()) changes.push_back(repo::ChangeOf("mbr_member", m->id, "UPDATE", *m));
  }
  // Inside the sale's own transaction (ex is its Tx) when the tracker records there, all in one go;
  // else once committed.
  if (ex.AsTx() != nullptr) return t.TrackManyIn(ex, tenant_id, changes);
  repo::TrackCommitted(t, tenant_id, changes);
  return core::Ok();
}

core::Result<model::PosTransaction> CheckoutService::Checkout(int64_t tenant_id, const CheckoutReq& req) {
  if (req.lines.empty() || req.payments.empty()) return errcode::ErrBadRequest;
  for (const auto& l : req.lines) {
    // A line of quantity 0 is taken (it sells or returns nothing); a negative one never.
    if (l.qty < 0) return errcode::ErrBadRequest.Wrap("line quantity below 0");
  }
  if (req.points_used < 0) return errcode::ErrBadRequest.Wrap("points_used below 0");
  NORLA_TRY(CheckPayments(req.payments));
  // Money is kept to the cent: each figure is rounded where it is taken or summed, so no total carries a
  // binary residue (0.1 + 0.2) into the rows, the member's figures or a comparison.
  double stored_used = 0;
  for (const auto& p : req.payments) {
    if (p.method_name == kStoredValueMethod) {
      stored_used = core::roundTwo(stored_used +
                                   std::max(0.0, core::roundTwo(p.amount) - core::roundTwo(p.change_amount)));
    }
  }

  const core::TimePoint now = clock_.Now();
  const std::string date = core::FormatLocal(now, "%Y%m%d");

  Written w;
  model::PosTransaction& txn = w.txn;
  NORLA_ASSIGN_OR_RETURN(txn.id, core::NextID());
  txn.tenant_id = tenant_id;
  txn.warehouse_id = NullIfNotPositive(req.warehouse_id);
  txn.cashier_id = NullIfNotPositive(req.cashier_id);
  txn.member_id = NullIfNotPositive(req.member_id);
  txn.shift_id = NullIfNotPositive(req.shift_id);
  txn.txn_type = "sale";
  txn.remark = NullIfEmpty(req.remark);
  txn.device_id = NullIfEmpty(req.device_id);
  txn.points_used = req.points_used;
  txn.created_at = core::FormatLocal(now);

  for (const auto& l : req.lines) {
    model::PosTransactionLine line;
    NORLA_ASSIGN_OR_RETURN(line.id, core::NextID());
    line.tenant_id = tenant_id;
    line.line_no = static_cast<core::NumInt64>(w.lines.size() + 1);
    line.product_id = l.product_id;
    line.product_code = NullIfEmpty(l.product_code);
    line.product_name = NullIfEmpty(l.product_name);
    line.barcode = NullIfEmpty(l.barcode);
    line.spec = NullIfEmpty(l.spec);
    line.unit = NullIfEmpty(l.unit);
    line.qty = core::RoundQty(l.qty);
    line.original_price = l.sell_price;
    line.sell_price = l.sell_price;
    line.amount = core::roundTwo(line.qty * l.sell_price);
    line.cost_price = l.cost_price;
    line.discount_rate = 1000;
    txn.total_amount = core::roundTwo(txn.total_amount + line.amount);
    txn.total_qty = core::RoundQty(txn.total_qty + line.qty);
    w.lines.push_back(std::move(line));
  }
  txn.discount_amount = core::roundTwo(req.discount_amount > 0 ? req.discount_amount
                                                               : static_cast<double>(req.points_used) / 100);
  for (const auto& p : req.payments) {
    model::PosPayment pay;
    NORLA_ASSIGN_OR_RETURN(pay.id, core::NextID());
    pay.tenant_id = tenant_id;
    pay.method_id = NullIfNotPositive(p.method_id);
    pay.method_name = core::NullString(p.method_name);
    pay.amount = core::roundTwo(p.amount);
    pay.change_amount = core::roundTwo(p.change_amount);
    txn.paid_amount = core::roundTwo(txn.paid_amount + pay.amount - pay.change_amount);
    w.payments.push_back(std::move(pay));
  }

  // The setting is read before the transaction: read inside it, it would take a second connection
  // while every other till waits for this one's writer.
  bool guard_stock = false;
  if (settings_) {
    auto guard = settings_->GetBool(tenant_id, "sales.disallow_negative_stock", false);
    if (!guard.ok()) return Internal(guard.error());
    guard_stock = *guard;
  }
  const bool report_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  // Sales from many tills at once share their COMMIT on SQLite (each still stands or falls alone): the
  // log is written once for several of them. Rows that several sales change are locked in one order
  // (shift, stock rows by product, member, then the number's counter), so sales of one shop wait for
  // each other only where they touch the same rows, and those of other shops not at all.
  auto st = db::InGroupedTx(*s_.db, [&](db::Tx& tx) -> core::Status {
    w.stock_logs.clear();
    w.stock_ids.clear();
    w.member_id = 0;
    NORLA_TRY(CheckShift(tx, tenant_id, req.shift_id));
    std::vector<repo::StockKey> keys;
    for (const auto& l : w.lines) {
      if (l.qty != 0) keys.push_back({req.warehouse_id, l.product_id});
    }
    if (!keys.empty()) NORLA_TRY(inventory::CheckWarehouse(tx, tenant_id, req.warehouse_id));
    NORLA_TRY(s_.stock->LockRows(tx, tenant_id, std::move(keys)));
    if (guard_stock) NORLA_TRY(CheckStock(tx, tenant_id, req));

    // The member as the sale finds it, locked: its balances decide redemption and stored-value payment
    // and the points log's before and after.
    std::optional<model::MbrMember> member;
    if (req.member_id > 0) {
      auto m = s_.member->GetForUpdate(tx, tenant_id, req.member_id);
      if (m.ok()) {
        member = std::move(m).value();
      } else if (!m.error().IsNoRows()) {
        return Internal(m.error());
      }
    }
    if (req.points_used > 0) {
      if (!member) return Refused("使用积分需要会员");
      if (member->points_balance < req.points_used) return Refused("会员积分不足");
    }
    if (stored_used > 0 && !member) return Refused("储值卡支付需要会员");

    int64_t points_earned = 0;
    if (req.member_id > 0) {
      double rate = 1;
      if (member && member->level_id.valid) {
        // A level that no longer exists earns the plain rate; a level that cannot be read fails the sale.
        auto level = s_.level->GetByID(tx, tenant_id, member->level_id.value);
        if (level.ok()) {
          rate = level->points_rate;
        } else if (!level.error().IsNoRows()) {
          return Internal(level.error());
        }
      }
      // Held within what any request may carry, so that no balance it is added to can leave its range.
      points_earned = core::SaturatingInt64(
          std::floor(std::clamp(rate * txn.total_amount, -core::kMaxMagnitude, core::kMaxMagnitude)));
    }
    txn.points_earned = points_earned;
    // A balance its backup could not restore is never taken.
    if (member) {
      NORLA_TRY(service::member::CheckBalances(*member, points_earned - req.points_used, -stored_used,
                                               txn.total_amount));
    }

    NORLA_ASSIGN_OR_RETURN(txn.txn_no, docno::NextTillNo(tx, *s_.seq, tenant_id, docno::kTillSale, date));
    for (auto& l : w.lines) l.txn_no = txn.txn_no;
    for (auto& p : w.payments) p.txn_no = txn.txn_no;

    // Each line keeps the cost its goods left the warehouse at (what was sent is not what they cost),
    // so the stock is moved before the lines are stored.
    for (auto& l : w.lines) {
      const size_t logged = w.stock_logs.size();
      NORLA_TRY(MoveStock(tx, tenant_id, req.warehouse_id, txn.txn_no, "POS", -1, l.product_id, l.qty,
                          l.cost_price, w));
      if (w.stock_logs.size() > logged) l.cost_price = w.stock_logs[logged].cost_price;
    }
    NORLA_TRY(s_.txn->Create(tx, txn));
    NORLA_TRY(s_.line->BatchCreate(tx, w.lines));
    NORLA_TRY(s_.payment->BatchCreate(tx, w.payments));

    if (member) {
      // The stored value is taken in one conditional statement, so two tills cannot both spend it.
      if (stored_used > 0) {
        NORLA_ASSIGN_OR_RETURN(bool taken, s_.member->DeductStored(tx, tenant_id, member->id, stored_used));
        if (!taken) return Refused("会员储值余额不足");
      }
      int64_t balance = member->points_balance;
      if (req.points_used > 0) {
        NORLA_TRY(AdjustPoints(tx, tenant_id, member->id, balance, -req.points_used, "redeem", txn.txn_no));
      }
      if (points_earned > 0) {
        NORLA_TRY(AdjustPoints(tx, tenant_id, member->id, balance, points_earned, "earn", txn.txn_no));
      }
      NORLA_TRY(s_.member->UpdateBalance(tx, tenant_id, member->id, 0, 0, txn.total_amount, 1));

      core::Json summary = core::Json::array();
      for (const auto& l : w.lines) {
        summary.push_back(core::Json{{"name", l.product_name.valid ? l.product_name.value : std::string()},
                                     {"qty", l.qty},
                                     {"amount", l.amount}});
      }
      model::MbrConsumeLog log;
      NORLA_ASSIGN_OR_RETURN(log.id, core::NextID());
      log.tenant_id = tenant_id;
      log.member_id = member->id;
      log.txn_no = core::NullString(txn.txn_no);
      log.consume_type = "pos";
      log.consume_amount = txn.total_amount;
      log.points_earned = points_earned;
      log.points_used = req.points_used;
      log.stored_used = stored_used;
      // One entry per line while they fit the column: a sale of any size is taken.
      log.product_summary =
          core::NullString(db::DumpListToFit(summary, "mbr_consume_log", "product_summary"));
      NORLA_TRY(s_.consume_log->Create(tx, log));
      w.member_id = member->id;
    }

    core::SortedJson payments = core::SortedJson::array();
    for (const auto& p : w.payments) {
      payments.push_back(core::SortedJson{
          {"method_name", p.method_name.value}, {"amount", p.amount}, {"change", p.change_amount}});
    }
    core::SortedJson event{{"txn_no", txn.txn_no},
                           {"total_amount", txn.total_amount},
                           {"paid_amount", txn.paid_amount},
                           {"member_id", req.member_id > 0 ? req.member_id : 0},
                           {"cashier_id", txn.cashier_id.valid ? txn.cashier_id.value : 0},
                           {"payments", std::move(payments)}};
    NORLA_TRY(repo::AppendEvent(*s_.outbox, tx, tenant_id, "PosCheckoutCompleted", event.dump()));
    if (report_in_tx) NORLA_TRY(Report(tx, tenant_id, w));
    return core::Ok();
  });
  if (!st.ok()) {
    if (!st.error().IsBusiness()) {
      log::Warn("pos: checkout failed, nothing written", {log::Err(st.error()), {"tenant_id", tenant_id}});
    }
    return Internal(st.error());
  }
  if (!report_in_tx) (void)Report(*s_.db, tenant_id, w);
  return txn;
}

core::Result<model::PosTransaction> CheckoutService::Refund(int64_t tenant_id, const RefundReq& req) {
  if (req.lines.empty()) return errcode::ErrBadRequest;
  std::map<int64_t, double> asked;
  for (const auto& l : req.lines) {
    // A line of quantity 0 is taken (it sells or returns nothing); a negative one never.
    if (l.qty < 0) return errcode::ErrBadRequest.Wrap("line quantity below 0");
    asked[l.product_id] = core::RoundQty(asked[l.product_id] + core::RoundQty(l.qty));
  }

  const core::TimePoint now = clock_.Now();
  const std::string date = core::FormatLocal(now, "%Y%m%d");

  Written w;
  model::PosTransaction& txn = w.txn;
  NORLA_ASSIGN_OR_RETURN(txn.id, core::NextID());
  txn.tenant_id = tenant_id;
  txn.warehouse_id = NullIfNotPositive(req.warehouse_id);
  txn.cashier_id = NullIfNotPositive(req.cashier_id);
  txn.shift_id = NullIfNotPositive(req.shift_id);
  txn.txn_type = "refund";
  txn.ref_txn_no = core::NullString(req.ref_txn_no);
  txn.remark = NullIfEmpty(req.remark);
  txn.device_id = NullIfEmpty(req.device_id);
  txn.created_at = core::FormatLocal(now);

  const bool report_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  auto st = db::InTx(*s_.db, [&](db::Tx& tx) -> core::Status {
    w.lines.clear();
    w.stock_logs.clear();
    w.stock_ids.clear();
    w.member_id = 0;
    txn.total_amount = 0;
    txn.total_qty = 0;
    // The sale locked: refunds of one sale run one after another, each seeing what the earlier ones
    // took back.
    auto sale = s_.txn->GetByTxnNoForUpdate(tx, tenant_id, req.ref_txn_no);
    if (!sale.ok()) return sale.error().IsNoRows() ? ErrSaleNotFound() : Internal(sale.error());
    if (sale->txn_type != "sale") return ErrRefundOfRefund();
    NORLA_TRY(CheckShift(tx, tenant_id, req.shift_id));
    txn.member_id = sale->member_id;

    // Per product: what the sale sold less what its earlier refunds took back, priced as sold.
    NORLA_ASSIGN_OR_RETURN(auto earlier, s_.txn->RefundsOf(tx, tenant_id, sale->txn_no));
    std::vector<std::string> earlier_nos;
    earlier_nos.reserve(earlier.size());
    for (const auto& f : earlier) earlier_nos.push_back(f.txn_no);
    NORLA_ASSIGN_OR_RETURN(auto sold, s_.line->RefundableByProduct(tx, tenant_id, sale->txn_no, earlier_nos));
    std::map<int64_t, repo::SaleProductRefundable> by_product;
    for (auto& p : sold) by_product[p.product_id] = p;
    for (const auto& [product_id, qty] : asked) {
      auto it = by_product.find(product_id);
      // Every line returns something the sale sold, also one of quantity 0.
      if (it == by_product.end()) return Refused("商品ID=" + std::to_string(product_id) + " 不在原交易中");
      const double left = core::RoundQty(it->second.sold_qty - it->second.refunded_qty);
      if (core::QtyUnits(qty) > core::QtyUnits(left)) {
        return Refused("退货数量超过可退数量，可退 " + core::FormatG(std::max(0.0, left)) + "，申请 " +
                       core::FormatG(qty));
      }
    }

    std::vector<repo::StockKey> keys;
    for (const auto& l : req.lines) {
      if (core::RoundQty(l.qty) != 0) keys.push_back({req.warehouse_id, l.product_id});
    }
    if (!keys.empty()) NORLA_TRY(inventory::CheckWarehouse(tx, tenant_id, req.warehouse_id));
    NORLA_TRY(s_.stock->LockRows(tx, tenant_id, std::move(keys)));
    // The sale's member, locked (after the stock rows, as a sale locks them): the stored value and
    // points given back start from its balances.
    std::optional<model::MbrMember> member;
    if (sale->member_id.valid && sale->member_id.value > 0) {
      auto m = s_.member->GetForUpdate(tx, tenant_id, sale->member_id.value);
      if (m.ok()) {
        member = std::move(m).value();
      } else if (!m.error().IsNoRows()) {
        return Internal(m.error());
      }
    }
    NORLA_ASSIGN_OR_RETURN(txn.txn_no, docno::NextTillNo(tx, *s_.seq, tenant_id, docno::kTillRefund, date));
    for (const auto& l : req.lines) {
      auto& p = by_product[l.product_id];
      model::PosTransactionLine line;
      NORLA_ASSIGN_OR_RETURN(line.id, core::NextID());
      line.tenant_id = tenant_id;
      line.txn_no = txn.txn_no;
      line.line_no = static_cast<core::NumInt64>(w.lines.size() + 1);
      line.product_id = l.product_id;
      line.qty = core::RoundQty(l.qty);
      line.original_price = 0;
      // Priced as sold; a product sold only in lines of quantity 0 is priced 0.
      line.sell_price = p.sold_qty != 0 ? p.sold_value / p.sold_qty : 0;
      line.cost_price = RefundUnitCost(p, line.qty);
      line.amount = RefundAmount(p, line.qty);
      line.discount_rate = 0;
      // Several lines of one product are priced one after another.
      p.refunded_qty = core::RoundQty(p.refunded_qty + line.qty);
      p.refunded_amount = core::roundTwo(p.refunded_amount + line.amount);
      txn.total_amount = core::roundTwo(txn.total_amount + line.amount);
      txn.total_qty = core::RoundQty(txn.total_qty + line.qty);
      w.lines.push_back(std::move(line));
    }

    const bool last = std::all_of(by_product.begin(), by_product.end(), [](const auto& e) {
      return core::QtyUnits(e.second.refunded_qty) >= core::QtyUnits(e.second.sold_qty);
    });
    NORLA_ASSIGN_OR_RETURN(SaleReturns returns, ReadSaleReturns(tx, tenant_id, *sale, earlier));
    const RefundShare back = ShareOfRefund(*sale, returns, txn.total_amount, last);
    // Stored value goes back only onto the card it came from.
    if (!member && back.stored > 0) return Refused("原交易的会员已不存在，储值部分无法退回");
    // What the refund gives back is money: the line amounts less the part the sale never took in money
    // (its discount, its redeemed points); what is paid out is that less what goes back onto the card.
    txn.discount_amount = core::roundTwo(txn.total_amount - back.money);
    txn.paid_amount = core::roundTwo(back.money - back.stored);
    if (member) {
      NORLA_TRY(service::member::CheckBalances(*member, back.redeemed - back.earned, back.stored, -txn.total_amount));
    }

    NORLA_TRY(s_.txn->Create(tx, txn));
    NORLA_TRY(s_.line->BatchCreate(tx, w.lines));
    for (const auto& l : w.lines) {
      NORLA_TRY(MoveStock(tx, tenant_id, req.warehouse_id, txn.txn_no, "RTN", 1, l.product_id, l.qty,
                          l.cost_price, w));
    }

    if (member) {
      NORLA_TRY(s_.member->UpdateBalance(tx, tenant_id, member->id, 0, back.stored, -txn.total_amount, 0));
      if (back.stored > 0) {
        model::MbrRechargeLog log;
        NORLA_ASSIGN_OR_RETURN(log.id, core::NextID());
        log.tenant_id = tenant_id;
        log.member_id = member->id;
        log.change_type = kRefundChange;
        log.change_amount = back.stored;
        log.bonus_amount = 0;
        log.before_balance = member->stored_balance;
        log.after_balance = core::roundTwo(member->stored_balance + back.stored);
        log.ref_no = core::NullString(txn.txn_no);
        log.operator_id = txn.cashier_id;
        NORLA_TRY(s_.recharge_log->Create(tx, log));
      }
      // Two journal rows when both move, so that later refunds of the sale tell them apart by sign.
      int64_t points = member->points_balance;
      if (back.redeemed > 0) {
        NORLA_TRY(AdjustPoints(tx, tenant_id, member->id, points, back.redeemed, kRefundChange, txn.txn_no));
      }
      if (back.earned > 0) {
        NORLA_TRY(AdjustPoints(tx, tenant_id, member->id, points, -back.earned, kRefundChange, txn.txn_no));
      }
      w.member_id = member->id;
    }

    // refund_amount: the line amounts; stored_amount: what went back onto the stored value; paid_amount:
    // what was paid out in money, the one figure the cash book takes.
    core::SortedJson event{{"txn_no", txn.txn_no},
                           {"ref_txn_no", req.ref_txn_no},
                           {"refund_amount", txn.total_amount},
                           {"stored_amount", back.stored},
                           {"paid_amount", txn.paid_amount}};
    NORLA_TRY(repo::AppendEvent(*s_.outbox, tx, tenant_id, "PosRefundCompleted", event.dump()));
    if (report_in_tx) NORLA_TRY(Report(tx, tenant_id, w));
    return core::Ok();
  });
  if (!st.ok()) {
    if (!st.error().IsBusiness()) {
      log::Warn("pos: refund failed, nothing written", {log::Err(st.error()), {"tenant_id", tenant_id}});
    }
    return Internal(st.error());
  }
  if (!report_in_tx) (void)Report(*s_.db, tenant_id, w);
  return txn;
}

core::Result<TransactionDetail> CheckoutService::GetTransaction(int64_t tenant_id, std::string_view txn_no) {
  TransactionDetail d;
  auto t = s_.txn->GetByTxnNo(tenant_id, txn_no);
  if (!t.ok()) return core::NotFoundOr(t.error());
  d.transaction = std::move(t).value();
  auto lines = s_.line->ListByTxnNo(tenant_id, txn_no);
  if (lines.ok()) d.lines = std::move(lines).value();
  auto payments = s_.payment->ListByTxnNo(tenant_id, txn_no);
  if (payments.ok()) d.payments = std::move(payments).value();
  return d;
}

core::Result<repo::Paged<model::PosTransaction>> CheckoutService::ListTransactions(
    int64_t tenant_id, core::PageQuery& q, std::string_view txn_type, int64_t cashier_id, int64_t member_id) {
  q.Normalize();
  return s_.txn->List(tenant_id, q, txn_type, cashier_id, member_id);
}

}  // namespace norla::service::pos
