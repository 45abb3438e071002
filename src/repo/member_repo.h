#pragma once

// Members, levels and the member journals. Every statement is scoped to one tenant. A single-row read
// that finds nothing returns core::Error::NoRows(); writes that match no row are no error. Operations
// with a db::Executor& join the caller's transaction (the till's checkout and refund run all their
// member writes in one).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/member.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

class MbrMemberRepo {
 public:
  virtual ~MbrMemberRepo() = default;
  // last_consume_at stays NULL and both stamps take their defaults; a mobile or card number already
  // used in the tenant fails with the constraint error.
  virtual core::Status Create(const model::MbrMember& m) = 0;
  virtual core::Status Create(db::Executor& ex, const model::MbrMember& m) = 0;
  // Takes `amount` off the stored value only when the member holds at least that much (in cents); false
  // when it does not, when the amount is negative or the member does not exist, leaving the row
  // untouched. Safe against concurrent payments: the check and the decrement are one statement. The
  // balance stays exact to the cent.
  virtual core::Result<bool> DeductStored(int64_t tenant_id, int64_t id, double amount) = 0;
  virtual core::Result<bool> DeductStored(db::Executor& ex, int64_t tenant_id, int64_t id, double amount) = 0;
  virtual core::Result<model::MbrMember> GetByCardNo(int64_t tenant_id, std::string_view card_no) = 0;
  virtual core::Result<model::MbrMember> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::MbrMember> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // GetByID, locking the member for the rest of the caller's transaction: balances read here are the
  // ones the transaction's changes start from.
  virtual core::Result<model::MbrMember> GetForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::MbrMember> GetByMobile(int64_t tenant_id, std::string_view mobile) = 0;
  // Newest first; level_id above 0 filters the level; the keyword matches name, mobile or card number.
  virtual core::Result<Paged<model::MbrMember>> List(int64_t tenant_id, core::PageQuery& q,
                                                     int64_t level_id) = 0;
  // Active members whose spending reached min_amount, unsorted.
  virtual core::Result<std::vector<model::MbrMember>> ListByMinAmount(int64_t tenant_id,
                                                                      double min_amount) = 0;
  // card_no, member_name, mobile, gender, birthday, wechat, level_id, tags and is_active; balances,
  // counters and sync_version are left alone.
  virtual core::Status Update(const model::MbrMember& m) = 0;
  // Adds the deltas (any may be 0 or negative, no lower bound) in the database, so concurrent changes
  // add up, keeping the money figures exact to the cent; stamps last_consume_at and updated_at.
  virtual core::Status UpdateBalance(int64_t tenant_id, int64_t id, int64_t points_delta, double stored_delta,
                                     double amount_delta, int64_t count_delta) = 0;
  virtual core::Status UpdateBalance(db::Executor& ex, int64_t tenant_id, int64_t id, int64_t points_delta,
                                     double stored_delta, double amount_delta, int64_t count_delta) = 0;
};

class MbrLevelRepo {
 public:
  virtual ~MbrLevelRepo() = default;
  virtual core::Status Create(const model::MbrLevel& l) = 0;
  // Members of the level keep their level_id.
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::MbrLevel> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::MbrLevel> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // By sort_order.
  virtual core::Result<std::vector<model::MbrLevel>> ListAll(int64_t tenant_id) = 0;
  // Everything but sync_version and the stamps; updated_at becomes now.
  virtual core::Status Update(const model::MbrLevel& l) = 0;
};

// The journals are append-only; their lists are newest first for one member and ignore the keyword.
class MbrPointsLogRepo {
 public:
  virtual ~MbrPointsLogRepo() = default;
  virtual core::Status Create(const model::MbrPointsLog& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::MbrPointsLog& l) = 0;
  virtual core::Result<Paged<model::MbrPointsLog>> List(int64_t tenant_id, int64_t member_id,
                                                        core::PageQuery& q) = 0;
};

class MbrRechargeLogRepo {
 public:
  virtual ~MbrRechargeLogRepo() = default;
  virtual core::Status Create(const model::MbrRechargeLog& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::MbrRechargeLog& l) = 0;
  virtual core::Result<Paged<model::MbrRechargeLog>> List(int64_t tenant_id, int64_t member_id,
                                                          core::PageQuery& q) = 0;
};

class MbrConsumeLogRepo {
 public:
  virtual ~MbrConsumeLogRepo() = default;
  virtual core::Status Create(const model::MbrConsumeLog& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::MbrConsumeLog& l) = 0;
  virtual core::Result<Paged<model::MbrConsumeLog>> List(int64_t tenant_id, int64_t member_id,
                                                         core::PageQuery& q) = 0;
};

}  // namespace norla::repo
