/*
 * Turns member, member level and member journal calls into SQL with named parameters and maps the
 * rows back to model types. A form without an executor either passes the store's own handle to the
 * form that takes one or runs on that handle directly, so there is one SQL text per operation.
 * Balances change in place inside UPDATE statements, and no balance change writes a journal row by
 * itself. A caller that needs both runs the balance call and the journal's Create on one executor
 * within a transaction. FillMemberStore puts the finished stores into Repos.
 */
#include "repo/store/member_store.h"

#include "core/numbers.h"
#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::MbrConsumeLog;
using model::MbrLevel;
using model::MbrMember;
using model::MbrPointsLog;
using model::MbrRechargeLog;

namespace {

// One member's journal, newest first.
template <class T>
Result<Paged<T>> ListJournal(db::Database& db, std::string_view table, int64_t tenant_id, int64_t member_id,
                             core::PageQuery& q) {
  // The table name is pasted into the SQL because a name cannot be bound as a parameter, so it
  // must be a fixed literal, as the three List callers pass. The text starts at FROM so that a
  // select list can be put in front of it.
  std::string where = "FROM ";
  where.append(table).append(" WHERE tenant_id=:t AND member_id=:m");
  // The id settles the order of rows with the same created_at; without it such rows could swap
  // places between two page reads and be shown twice or missed.
  return ReadPage<T>(db, "SELECT * ", where, "created_at DESC,id DESC",
                     db::Params{{"t", tenant_id}, {"m", member_id}}, q);
}

}  // namespace

// ---- MbrMemberStore ---------------------------------------------------------------------------------

Status MbrMemberStore::Create(const MbrMember& m) { return Create(*db_, m); }

Status MbrMemberStore::Create(db::Executor& ex, const MbrMember& m) {
  // Built once, on the first call, and reused. The listed time columns are kept out of the insert,
  // so whatever the caller left in those fields of the model is not written.
  static const std::string kSql =
      db::InsertSQL<MbrMember>("mbr_member", {"last_consume_at", "created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(m)));
}

Result<bool> MbrMemberStore::DeductStored(int64_t tenant_id, int64_t id, double amount) {
  return DeductStored(*db_, tenant_id, id, amount);
}

// Check and subtraction are one UPDATE, so two concurrent deductions cannot both spend the same
// balance. With 50 stored, an amount of 50 leaves 0 and gives true, while 80 matches no row,
// changes nothing and gives false. False also covers a negative amount, an unknown id and a member
// of another tenant; the caller cannot tell these apart.
Result<bool> MbrMemberStore::DeductStored(db::Executor& ex, int64_t tenant_id, int64_t id, double amount) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::Expand(
        "UPDATE mbr_member SET stored_balance=" + RoundedSql("stored_balance-:amt", core::kMoneyDecimals) +
            ", last_consume_at={now}, updated_at={now} WHERE id=:id AND tenant_id=:t AND :amt>=0 AND " +
            CentsSql("stored_balance") + ">=" + CentsSql(":amt"),
        d);
  });
  // A database error returns here as an error, so a false result means only that no row met the
  // conditions.
  NORLA_ASSIGN_OR_RETURN(auto r,
                         ex.Exec(kSql(ex.dialect()), {{"amt", amount}, {"id", id}, {"t", tenant_id}}));
  return r.rows_affected > 0;
}

Result<MbrMember> MbrMemberStore::GetByCardNo(int64_t tenant_id, std::string_view card_no) {
  return db_->Get<MbrMember>("SELECT * FROM mbr_member WHERE tenant_id=:t AND card_no=:c",
                             {{"t", tenant_id}, {"c", card_no}});
}

Result<MbrMember> MbrMemberStore::GetByID(int64_t tenant_id, int64_t id) {
  return GetByID(*db_, tenant_id, id);
}

Result<MbrMember> MbrMemberStore::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<MbrMember>("SELECT * FROM mbr_member WHERE tenant_id=:t AND id=:id",
                           {{"t", tenant_id}, {"id", id}});
}

Result<MbrMember> MbrMemberStore::GetForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) {
  // The dialect decides what {for_update} becomes. A row lock lasts until its transaction ends,
  // which is why this read exists only with an executor: read, decide and write must share that
  // transaction.
  return ex.Get<MbrMember>(
      db::Sql<"SELECT * FROM mbr_member WHERE tenant_id=:t AND id=:id{for_update}">(ex.dialect()),
      {{"t", tenant_id}, {"id", id}});
}

Result<MbrMember> MbrMemberStore::GetByMobile(int64_t tenant_id, std::string_view mobile) {
  return db_->Get<MbrMember>("SELECT * FROM mbr_member WHERE tenant_id=:t AND mobile=:m",
                             {{"t", tenant_id}, {"m", mobile}});
}

Result<Paged<MbrMember>> MbrMemberStore::List(int64_t tenant_id, core::PageQuery& q, int64_t level_id) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM mbr_member WHERE tenant_id=:t";
  // A level_id of zero or less means members of every level.
  if (level_id > 0) {
    where += " AND level_id=:l";
    params.Add("l", level_id);
  }
  // Declared outside the block so that the text outlives the view given to params, up to the
  // ReadPage call.
  std::string kw;
  if (!q.keyword.empty()) {
    // One pattern is bound once and used for name, mobile and card number. The parentheses around
    // the ORs matter: AND binds tighter, so without them a mobile match would bring in members of
    // other tenants and ignore the level filter.
    kw = Contains(q.keyword);
    where += " AND (member_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR mobile LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + " OR card_no LIKE :kw" +
             std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", std::string_view(kw));
  }
  return ReadPage<MbrMember>(*db_, "SELECT * ", where, "created_at DESC,id DESC", std::move(params), q);
}

Result<std::vector<MbrMember>> MbrMemberStore::ListByMinAmount(int64_t tenant_id, double min_amount) {
  // The bound is inclusive: a total of exactly min_amount qualifies. Inactive members are left
  // out, and the rows come in no promised order.
  return db_->Select<MbrMember>(
      "SELECT * FROM mbr_member WHERE tenant_id=:t AND is_active=1 AND total_amount>=:min",
      {{"t", tenant_id}, {"min", min_amount}});
}

Status MbrMemberStore::Update(const MbrMember& m) {
  // Balances and totals are not in the SET list, so saving a member read earlier cannot overwrite
  // amounts changed since. Those columns move through UpdateBalance and DeductStored.
  return WriteStatus(db_->Exec(
      db::Sql<
          "UPDATE mbr_member SET card_no=:card_no, member_name=:member_name, mobile=:mobile, gender=:gender, "
          "birthday=:birthday, wechat=:wechat, level_id=:level_id, tags=:tags, is_active=:is_active, "
          "updated_at={now} WHERE id=:id AND tenant_id=:tenant_id">(db_->dialect()),
      db::Bind(m)));
}

Status MbrMemberStore::UpdateBalance(int64_t tenant_id, int64_t id, int64_t points_delta, double stored_delta,
                                     double amount_delta, int64_t count_delta) {
  return UpdateBalance(*db_, tenant_id, id, points_delta, stored_delta, amount_delta, count_delta);
}

// The deltas are signed. From 100 stored and 300 total, a stored_delta of -30 with an amount_delta
// of 30 gives 70 and 330. No lower bound is checked here; DeductStored is the call that refuses
// when the balance does not cover the amount.
Status MbrMemberStore::UpdateBalance(db::Executor& ex, int64_t tenant_id, int64_t id, int64_t points_delta,
                                     double stored_delta, double amount_delta, int64_t count_delta) {
  // Increments, not values computed by the caller: concurrent changes of one member add up.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    // One statement moves all four figures, so a reader never sees points changed without the
    // money. The money columns are rounded after the addition, which keeps floating-point residue
    // from building up over many changes.
    return db::Expand("UPDATE mbr_member SET points_balance=points_balance+:p, stored_balance=" +
                          RoundedSql("stored_balance+:s", core::kMoneyDecimals) +
                          ", total_amount=" + RoundedSql("total_amount+:a", core::kMoneyDecimals) +
                          ", total_count=total_count+:c, last_consume_at={now}, updated_at={now} "
                          "WHERE id=:id AND tenant_id=:t",
                      d);
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), {{"p", points_delta},
                                                  {"s", stored_delta},
                                                  {"a", amount_delta},
                                                  {"c", count_delta},
                                                  {"id", id},
                                                  {"t", tenant_id}}));
}

// ---- MbrLevelStore ----------------------------------------------------------------------------------

Status MbrLevelStore::Create(const MbrLevel& l) {
  static const std::string kSql = db::InsertSQL<MbrLevel>("mbr_level", {"created_at", "updated_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(l)));
}

// The row is really removed. Members that still carry this level_id are not touched here.
Status MbrLevelStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(
      db_->Exec("DELETE FROM mbr_level WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<MbrLevel> MbrLevelStore::GetByID(int64_t tenant_id, int64_t id) {
  return GetByID(*db_, tenant_id, id);
}

// Reading through the caller's executor lets a transaction see its own uncommitted level changes.
Result<MbrLevel> MbrLevelStore::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<MbrLevel>("SELECT * FROM mbr_level WHERE tenant_id=:t AND id=:id",
                          {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<MbrLevel>> MbrLevelStore::ListAll(int64_t tenant_id) {
  return db_->Select<MbrLevel>("SELECT * FROM mbr_level WHERE tenant_id=:t ORDER BY sort_order,id",
                               {{"t", tenant_id}});
}

Status MbrLevelStore::Update(const MbrLevel& l) {
  // Cached per dialect because the text for the current time differs between them. The id and
  // tenant_id select the row, and updated_at comes from the database clock, not from the model.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<MbrLevel>("mbr_level", {"id", "tenant_id"},
                                   {"sync_version", "created_at", "updated_at"},
                                   db::Expand("updated_at={now}", d));
  });
  return WriteStatus(db_->Exec(kSql(db_->dialect()), db::Bind(l)));
}

// ---- journals ---------------------------------------------------------------------------------------

Status MbrPointsLogStore::Create(const MbrPointsLog& l) { return Create(*db_, l); }

// Run on the same executor as the matching balance change, the journal row commits or rolls back
// together with it.
Status MbrPointsLogStore::Create(db::Executor& ex, const MbrPointsLog& l) {
  static const std::string kSql = db::InsertSQL<MbrPointsLog>("mbr_points_log", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Result<Paged<MbrPointsLog>> MbrPointsLogStore::List(int64_t tenant_id, int64_t member_id,
                                                    core::PageQuery& q) {
  return ListJournal<MbrPointsLog>(*db_, "mbr_points_log", tenant_id, member_id, q);
}

Status MbrRechargeLogStore::Create(const MbrRechargeLog& l) { return Create(*db_, l); }

Status MbrRechargeLogStore::Create(db::Executor& ex, const MbrRechargeLog& l) {
  static const std::string kSql = db::InsertSQL<MbrRechargeLog>("mbr_recharge_log", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Result<Paged<MbrRechargeLog>> MbrRechargeLogStore::List(int64_t tenant_id, int64_t member_id,
                                                        core::PageQuery& q) {
  return ListJournal<MbrRechargeLog>(*db_, "mbr_recharge_log", tenant_id, member_id, q);
}

Status MbrConsumeLogStore::Create(const MbrConsumeLog& l) { return Create(*db_, l); }

Status MbrConsumeLogStore::Create(db::Executor& ex, const MbrConsumeLog& l) {
  static const std::string kSql = db::InsertSQL<MbrConsumeLog>("mbr_consume_log", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(l)));
}

Result<Paged<MbrConsumeLog>> MbrConsumeLogStore::List(int64_t tenant_id, int64_t member_id,
                                                      core::PageQuery& q) {
  return ListJournal<MbrConsumeLog>(*db_, "mbr_consume_log", tenant_id, member_id, q);
}

// ---- fill -------------------------------------------------------------------------------------------

void FillMemberStore(Repos& r) {
  // The handle in r.db must be set before this call: each store copies the shared pointer now and
  // would not notice a later replacement.
  r.mbr_member = std::make_shared<MbrMemberStore>(r.db);
  r.mbr_level = std::make_shared<MbrLevelStore>(r.db);
  r.mbr_points_log = std::make_shared<MbrPointsLogStore>(r.db);
  r.mbr_recharge_log = std::make_shared<MbrRechargeLogStore>(r.db);
  r.mbr_consume_log = std::make_shared<MbrConsumeLogStore>(r.db);
}

}  // namespace norla::repo::store
