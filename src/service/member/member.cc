/*
 * Keeps a tenant's members and their levels, and credits money to a member's stored value. Member
 * and level writes follow one pattern: check or read, write through the repository, then tell the
 * sync tracker. A recharge does more, as the balance, its log row and an outbox event are written
 * in one transaction, and the tracker hears of it after the commit. Repository errors are sorted
 * on the way out: missing rows and conflicts stay recognisable to the caller, and many other
 * failures are wrapped as internal errors.
 */
#include "service/member/member.h"

#include <cmath>
#include <utility>

#include "core/bounds.h"
#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/numbers.h"
#include "db/db.h"
#include "repo/member_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "repo/sync_tracker.h"

namespace norla::service::member {

using model::MbrLevel;
using model::MbrMember;

namespace {

// The table names under which rows are reported to the sync tracker.
constexpr std::string_view kMemberTable = "mbr_member";
constexpr std::string_view kLevelTable = "mbr_level";

core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}

// An id of 0 or less means "none" in the requests and is stored as null, so no row refers to an id
// 0.
core::NullInt64 NullUnlessPositive(int64_t v) { return v > 0 ? core::NullInt64(v) : core::NullInt64(); }

}  // namespace

// Takes the payment method from a bracketed prefix of the remark: "[ cash ] thanks" gives "cash".
// The result is empty when the remark does not start with a bracket, as in "thanks [cash]", when
// the bracket is never closed, or when it holds nothing but spaces.
std::string RechargeMethod(std::string_view remark) {
  if (remark.empty() || remark.front() != '[') return {};
  const size_t end = remark.find(']');
  if (end == std::string_view::npos) return {};
  // The remark starts with '[', so `end` is at least 1 and the length cannot wrap below zero. For
  // "[cash]" `end` is 5, which takes 4 characters from position 1.
  std::string_view method = remark.substr(1, end - 1);
  while (!method.empty() && method.front() == ' ') method.remove_prefix(1);
  while (!method.empty() && method.back() == ' ') method.remove_suffix(1);
  return std::string(method);
}

// Built on first use and shared from then on, so the returned reference stays valid.
const core::Error& ErrMobileExists() {
  static const core::Error e = core::Error::New(kMobileExistsCode, "手机号已存在");
  return e;
}

// A missing tracker is replaced by one that does nothing, which lets the methods below dereference
// tracker_ without a check.
Service::Service(const repo::Repos& repos)
    : db_(repos.db),
      members_(repos.mbr_member),
      levels_(repos.mbr_level),
      recharge_log_(repos.mbr_recharge_log),
      points_log_(repos.mbr_points_log),
      outbox_(repos.event_outbox),
      tracker_(repos.sync ? repos.sync : repo::NoopSyncTracker()) {}

core::Result<repo::Paged<MbrMember>> Service::ListMembers(int64_t tenant_id, core::PageQuery& q,
                                                         int64_t level_id) {
  return members_->List(tenant_id, q, level_id);
}

core::Result<std::vector<MbrLevel>> Service::ListLevels(int64_t tenant_id) { return levels_->ListAll(tenant_id); }

core::Result<repo::Paged<model::MbrPointsLog>> Service::ListPointsLog(int64_t tenant_id, int64_t member_id,
                                                                      core::PageQuery& q) {
  return points_log_->List(tenant_id, member_id, q);
}

core::Result<repo::Paged<model::MbrRechargeLog>> Service::ListRechargeLog(int64_t tenant_id, int64_t member_id,
                                                                          core::PageQuery& q) {
  return recharge_log_->List(tenant_id, member_id, q);
}

// A member's level is one of the tenant's levels (10004 otherwise); 0 or less names none.
core::Status Service::CheckLevel(int64_t tenant_id, int64_t level_id) {
  if (level_id <= 0) return core::Ok();
  auto l = levels_->GetByID(tenant_id, level_id);
  if (!l.ok()) {
    // A level that does not exist is told apart from a lookup that failed, which is reported as an
    // internal error.
    return l.error().IsNoRows() ? errcode::ErrNotFound.Wrap(l.error()) : errcode::ErrInternal.Wrap(l.error());
  }
  return core::Ok();
}

core::Result<MbrMember> Service::CreateMember(int64_t tenant_id, const CreateMemberReq& req,
                                              int64_t user_id) {
  NORLA_TRY(CheckLevel(tenant_id, req.level_id));
  // A failing lookup counts as "not taken": the table's unique key still refuses a duplicate.
  auto existing = members_->GetByMobile(tenant_id, req.mobile);
  // Gives the specific "mobile exists" error in the ordinary case, before an id is drawn and an
  // insert is tried.
  if (existing.ok() && existing->id > 0) return ErrMobileExists();

  MbrMember m;
  NORLA_ASSIGN_OR_RETURN(m.id, core::NextID());
  m.tenant_id = tenant_id;
  m.card_no = NullIfEmpty(req.card_no);
  m.member_name = req.member_name;
  m.mobile = req.mobile;
  m.gender = req.gender;
  m.birthday = NullIfEmpty(req.birthday);
  m.wechat = NullIfEmpty(req.wechat);
  m.level_id = NullUnlessPositive(req.level_id);
  m.tags = NullIfEmpty(req.tags);
  // A member created without a stated source is recorded as "manual".
  m.source = req.source.empty() ? "manual" : req.source;
  m.is_active = 1;
  m.created_by = NullUnlessPositive(user_id);
  auto st = members_->Create(m);
  // A card number (or, in a race, a mobile) already held answers which field is taken.
  if (!st.ok()) return st.error().IsConflict() ? st.error() : errcode::ErrInternal.Wrap(st.error());
  repo::TrackRow(*tracker_, tenant_id, kMemberTable, m.id, "INSERT", m);
  return m;
}

core::Result<MbrMember> Service::GetMember(int64_t tenant_id, int64_t id) {
  auto m = members_->GetByID(tenant_id, id);
  if (!m.ok()) return core::NotFoundOr(m.error());
  return m;
}

core::Result<MbrMember> Service::GetByMobile(int64_t tenant_id, std::string_view mobile) {
  auto m = members_->GetByMobile(tenant_id, mobile);
  if (!m.ok()) return core::NotFoundOr(m.error());
  return m;
}

// Reads the stored row, lays the request over it and writes it back, so fields that the request
// does not name keep the values just read. The level is checked before anything is changed.
core::Status Service::UpdateMember(int64_t tenant_id, int64_t id, const UpdateMemberReq& req) {
  NORLA_ASSIGN_OR_RETURN(MbrMember m, GetMember(tenant_id, id));
  NORLA_TRY(CheckLevel(tenant_id, req.level_id));
  // Texts can be replaced but not cleared: an empty text means "unchanged".
  if (!req.member_name.empty()) m.member_name = req.member_name;
  if (!req.mobile.empty()) m.mobile = req.mobile;
  if (!req.card_no.empty()) m.card_no = req.card_no;
  if (!req.birthday.empty()) m.birthday = req.birthday;
  if (!req.wechat.empty()) m.wechat = req.wechat;
  if (!req.tags.empty()) m.tags = req.tags;
  // Gender has no "unchanged" value: whatever the request holds replaces the stored one, so
  // callers must send the current gender along with other edits.
  m.gender = req.gender;
  // A level can be swapped for another but not removed, as 0 or less leaves the stored one.
  if (req.level_id > 0) m.level_id = req.level_id;
  // The separate flag is needed because 0 is a real value here, meaning inactive, and could not
  // also stand for "not sent".
  if (req.has_is_active) m.is_active = req.is_active;
  // A mobile or card number held by another member fails on the unique key and changes nothing.
  NORLA_TRY(members_->Update(m));
  repo::TrackRow(*tracker_, tenant_id, kMemberTable, m.id, "UPDATE", m);
  return core::Ok();
}

core::Result<MbrLevel> Service::CreateLevel(int64_t tenant_id, const CreateLevelReq& req) {
  MbrLevel l;
  NORLA_ASSIGN_OR_RETURN(l.id, core::NextID());
  l.tenant_id = tenant_id;
  l.level_name = req.level_name;
  l.min_amount = req.min_amount;
  // A rate of zero or less counts as not given on create: a discount rate of 0 is stored as 1000,
  // while 950 stays 950. The points rate below falls back to 1 in the same way.
  l.discount_rate = req.discount_rate <= 0 ? 1000 : req.discount_rate;
  l.points_rate = req.points_rate <= 0 ? 1 : req.points_rate;
  l.auto_upgrade = req.auto_upgrade;
  l.auto_downgrade = req.auto_downgrade;
  l.sort_order = req.sort_order;
  l.sync_version = 0;
  auto st = levels_->Create(l);
  // A conflict goes back as it is, so the caller can tell a duplicate from an internal failure.
  if (!st.ok()) return st.error().IsConflict() ? st.error() : errcode::ErrInternal.Wrap(st.error());
  repo::TrackRow(*tracker_, tenant_id, kLevelTable, l.id, "INSERT", l);
  return l;
}

core::Status Service::UpdateLevel(int64_t tenant_id, int64_t id, const CreateLevelReq& req) {
  auto found = levels_->GetByID(tenant_id, id);
  if (!found.ok()) return core::NotFoundOr(found.error());
  // Starting from the stored row keeps what the request does not carry, such as the id and
  // sync_version.
  MbrLevel l = std::move(found).value();
  // Unlike creation, values are stored exactly as sent (a rate of 0 stays 0).
  l.level_name = req.level_name;
  l.min_amount = req.min_amount;
  l.discount_rate = req.discount_rate;
  l.points_rate = req.points_rate;
  l.auto_upgrade = req.auto_upgrade;
  l.auto_downgrade = req.auto_downgrade;
  l.sort_order = req.sort_order;
  NORLA_TRY(levels_->Update(l));
  repo::TrackRow(*tracker_, tenant_id, kLevelTable, l.id, "UPDATE", l);
  return core::Ok();
}

core::Status Service::DeleteLevel(int64_t tenant_id, int64_t id) {
  NORLA_TRY(levels_->Delete(tenant_id, id));
  repo::TrackDelete(*tracker_, tenant_id, kLevelTable, id);
  return core::Ok();
}

// Tests the balances that would result from the deltas and writes nothing, so it has to run before
// the update. Points, stored value and total amount are checked in that order, and the first
// refusal is returned. A delta of 0 still has the present balance checked.
core::Status CheckBalances(const model::MbrMember& m, int64_t points_delta, double stored_delta,
                           double amount_delta) {
  // Points are whole numbers well inside a double's exact range at these magnitudes.
  NORLA_TRY(core::CheckKept(static_cast<double>(m.points_balance) + static_cast<double>(points_delta),
                            "会员积分"));
  // Rounding the sum removes binary noise before the check: 0.1 + 0.2 is tested as 0.3, not as
  // 0.30000000000000004.
  NORLA_TRY(core::CheckKept(core::roundTwo(m.stored_balance + stored_delta), "会员储值余额"));
  return core::CheckKept(core::roundTwo(m.total_amount + amount_delta), "会员累计消费金额");
}

core::Status Service::Recharge(int64_t tenant_id, int64_t member_id, const RechargeReq& req,
                               int64_t operator_id) {
  // Money in is never negative: a negative amount or bonus would silently drain the stored value. It is
  // taken to the cent, as the balance keeps it.
  const double amount = core::roundTwo(req.amount);
  const double bonus = core::roundTwo(req.bonus_amount);
  // The balance receives the sum, while the log and the event keep the two parts: 100 paid with a
  // bonus of 20 credits 120.
  const double credit = core::roundTwo(amount + bonus);
  // The comparisons are negated so that NaN, for which every ordering test is false, is refused as
  // well. An amount of 0.004 rounds to 0 and is refused too, and the last test stops an infinite
  // sum.
  if (!(amount > 0) || !(bonus >= 0) || !std::isfinite(credit)) {
    return errcode::ErrBadRequest;
  }

  model::MbrRechargeLog log;
  NORLA_ASSIGN_OR_RETURN(log.id, core::NextID());
  // Declared outside the transaction because the tracker needs the updated row after the commit.
  MbrMember after;
  // The credit and its log row commit together; reading the balance locked, inside the same write
  // transaction, also keeps before/after exact when recharges or sales of one member overlap.
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    auto before = members_->GetForUpdate(tx, tenant_id, member_id);
    if (!before.ok()) {
      // A lock conflict is returned as it came, before NotFoundOr can translate it.
      if (tx.LockConflict()) return before.error();
      return core::NotFoundOr(before.error());
    }
    // A balance its backup could not restore is never taken.
    NORLA_TRY(CheckBalances(*before, 0, credit, 0));
    // The credit is the only delta that is not zero, so a recharge earns no points.
    auto upd = members_->UpdateBalance(tx, tenant_id, member_id, 0, credit, 0, 0);
    if (!upd.ok()) return errcode::ErrInternal.Wrap(upd.error());
    // The row is read again in the same transaction, so the log records the balance as stored and
    // not one computed here. From 50 with a credit of 120, the log shows 50 before and 170 after.
    auto back = members_->GetByID(tx, tenant_id, member_id);
    if (!back.ok()) return errcode::ErrInternal.Wrap(back.error());
    after = std::move(back).value();

    log.tenant_id = tenant_id;
    log.member_id = member_id;
    log.change_type = "recharge";
    log.change_amount = amount;
    log.bonus_amount = bonus;
    log.before_balance = before->stored_balance;
    log.after_balance = after.stored_balance;
    log.remark = NullIfEmpty(req.remark);
    // A recharge without an operator stores null here, while the event below carries 0.
    log.operator_id = NullUnlessPositive(operator_id);
    auto created = recharge_log_->Create(tx, log);
    if (!created.ok()) return errcode::ErrInternal.Wrap(created.error());
    // The money paid in reaches the cash book with the credit or not at all.
    core::SortedJson event{{"member_id", member_id},
                           {"recharge_id", log.id},
                           {"amount", amount},
                           {"bonus_amount", bonus},
                           {"payment_method", RechargeMethod(req.remark)},
                           {"operator_id", operator_id > 0 ? operator_id : 0},
                           {"member_name", after.member_name},
                           {"mobile", after.mobile}};
    // The event is appended through the same transaction, so a failure here also undoes the credit
    // and the log row.
    auto booked = repo::AppendEvent(*outbox_, tx, tenant_id, "MemberRecharged", event.dump());
    if (!booked.ok()) return errcode::ErrInternal.Wrap(booked.error());
    return core::Ok();
  });
  if (!st.ok()) {
    // Business errors raised inside the transaction, such as a refused balance, reach the caller
    // unchanged.
    if (st.error().IsBusiness()) return st.error();
    return errcode::ErrInternal.Wrap(st.error());  // begin or commit failed
  }
  repo::TrackRow(*tracker_, tenant_id, kMemberTable, after.id, "UPDATE", after);
  return core::Ok();
}

}  // namespace norla::service::member
