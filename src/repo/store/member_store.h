/*
 * Declares the stores behind the member, level and journal repository interfaces. Overloads that
 * take a db::Executor let a caller run several calls in one transaction, such as locking a member,
 * changing the balance and adding the journal row. The journal stores offer only Create and List,
 * so entries are not changed or removed through them.
 */
#pragma once

// SQLite implementations of the member stores. Each holds the shared database handle and nothing
// else; the forms without an executor run on the handle itself.

#include <memory>

#include "repo/member_repo.h"

namespace norla::db {
// A forward declaration is enough for a shared_ptr member, and it spares includers the database
// header; the source file includes it for the calls.
class Database;
}

namespace norla::repo::store {

// Members of a tenant, found by id, card number or mobile. Descriptive fields are saved by Update,
// amounts by DeductStored and UpdateBalance.
class MbrMemberStore : public MbrMemberRepo {
 public:
  // The handle is not checked for null here, and the methods dereference it, so it must be valid.
  explicit MbrMemberStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::MbrMember& m) override;
  core::Status Create(db::Executor& ex, const model::MbrMember& m) override;
  // The bool tells whether the amount was taken; an error means the statement itself failed.
  // Callers have to look at both.
  core::Result<bool> DeductStored(int64_t tenant_id, int64_t id, double amount) override;
  core::Result<bool> DeductStored(db::Executor& ex, int64_t tenant_id, int64_t id, double amount) override;
  core::Result<model::MbrMember> GetByCardNo(int64_t tenant_id, std::string_view card_no) override;
  core::Result<model::MbrMember> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::MbrMember> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  // Needs an executor that is inside a transaction, or the lock has nothing to last for.
  core::Result<model::MbrMember> GetForUpdate(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<model::MbrMember> GetByMobile(int64_t tenant_id, std::string_view mobile) override;
  // Filters by the keyword in q when there is one, and by level_id when it is above zero.
  core::Result<Paged<model::MbrMember>> List(int64_t tenant_id, core::PageQuery& q,
                                             int64_t level_id) override;
  core::Result<std::vector<model::MbrMember>> ListByMinAmount(int64_t tenant_id, double min_amount) override;
  core::Status Update(const model::MbrMember& m) override;
  // Takes changes to add, not new values; zero leaves a figure as it is.
  core::Status UpdateBalance(int64_t tenant_id, int64_t id, int64_t points_delta, double stored_delta,
                             double amount_delta, int64_t count_delta) override;
  core::Status UpdateBalance(db::Executor& ex, int64_t tenant_id, int64_t id, int64_t points_delta,
                             double stored_delta, double amount_delta, int64_t count_delta) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Level definitions of a tenant, listed by sort_order. Delete removes the row for good.
class MbrLevelStore : public MbrLevelRepo {
 public:
  explicit MbrLevelStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::MbrLevel& l) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::MbrLevel> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::MbrLevel> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::MbrLevel>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::MbrLevel& l) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Journal of points changes. It does not alter points_balance itself.
class MbrPointsLogStore : public MbrPointsLogRepo {
 public:
  explicit MbrPointsLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::MbrPointsLog& l) override;
  core::Status Create(db::Executor& ex, const model::MbrPointsLog& l) override;
  core::Result<Paged<model::MbrPointsLog>> List(int64_t tenant_id, int64_t member_id,
                                                core::PageQuery& q) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Journal of recharges, kept apart from the stored_balance column that UpdateBalance raises.
class MbrRechargeLogStore : public MbrRechargeLogRepo {
 public:
  explicit MbrRechargeLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::MbrRechargeLog& l) override;
  core::Status Create(db::Executor& ex, const model::MbrRechargeLog& l) override;
  core::Result<Paged<model::MbrRechargeLog>> List(int64_t tenant_id, int64_t member_id,
                                                  core::PageQuery& q) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Journal of consumption. Its List, like the other two, reads one member's rows, newest first.
class MbrConsumeLogStore : public MbrConsumeLogRepo {
 public:
  explicit MbrConsumeLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::MbrConsumeLog& l) override;
  core::Status Create(db::Executor& ex, const model::MbrConsumeLog& l) override;
  core::Result<Paged<model::MbrConsumeLog>> List(int64_t tenant_id, int64_t member_id,
                                                 core::PageQuery& q) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
