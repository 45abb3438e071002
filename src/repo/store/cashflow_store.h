/*
 * Declares four stores that carry finance records between the model types and the database, each
 * overriding one repo interface. Several operations come in pairs: the form taking a db::Executor
 * lets a caller run it inside a transaction it already holds, so that, for example, a settlement
 * and its cash-flow entry commit or roll back together. Reads return the rows or an error in a
 * Result, while writes return only a Status.
 */
#pragma once

// SQLite implementations of the cash-flow journal, expenses, settlements and the failure log of the
// finance event handlers. Each holds the shared database handle and nothing else; the forms without
// an executor run on the handle itself.

#include <memory>

#include "repo/finance_repo.h"

namespace norla::db {
// A forward declaration is enough here because the stores only keep a shared_ptr to it; a source
// file that calls through the handle needs the full type from db/db.h.
class Database;
}

namespace norla::repo::store {

// This class offers inserts, pages and sums but declares no update or delete for an entry.
class FinCashflowStore : public FinCashflowRepo {
 public:
  explicit FinCashflowStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinCashflow& f) override;
  core::Status Create(db::Executor& ex, const model::FinCashflow& f) override;
  core::Result<Paged<model::FinCashflow>> List(int64_t tenant_id, core::PageQuery& q,
                                               std::string_view flow_type, std::string_view category,
                                               const FinDateRange& range) override;
  core::Result<double> SumByDateRange(int64_t tenant_id, std::string_view flow_type,
                                      const FinDateRange& range) override;
  // Summing through the caller's executor counts entries inserted earlier in that same
  // transaction, which are not yet committed.
  core::Result<double> SumByDateRange(db::Executor& ex, int64_t tenant_id, std::string_view flow_type,
                                      const FinDateRange& range) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class FinExpenseStore : public FinExpenseRepo {
 public:
  explicit FinExpenseStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinExpense& e) override;
  core::Status Create(db::Executor& ex, const model::FinExpense& e) override;
  core::Result<Paged<model::FinExpense>> List(int64_t tenant_id, core::PageQuery& q,
                                              std::string_view category, const FinDateRange& range) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// A settlement is looked up by tenant, period type and period key together.
class FinSettlementStore : public FinSettlementRepo {
 public:
  explicit FinSettlementStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinSettlement& s) override;
  core::Status Create(db::Executor& ex, const model::FinSettlement& s) override;
  core::Result<model::FinSettlement> GetByPeriod(int64_t tenant_id, std::string_view period_type,
                                                 std::string_view period_key) override;
  // Use this form when the read decides a following Create or Update, so that both run in one
  // transaction.
  core::Result<model::FinSettlement> GetByPeriod(db::Executor& ex, int64_t tenant_id,
                                                 std::string_view period_type,
                                                 std::string_view period_key) override;
  core::Result<Paged<model::FinSettlement>> List(int64_t tenant_id, core::PageQuery& q,
                                                 std::string_view period_type) override;
  core::Status Update(const model::FinSettlement& s) override;
  core::Status Update(db::Executor& ex, const model::FinSettlement& s) override;
  core::Status Upsert(const model::FinSettlement& s) override;
  core::Status Upsert(db::Executor& ex, const model::FinSettlement& s) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

// Only Create can join a caller's transaction; the retry and marking methods take no executor.
class FinEventFailLogStore : public FinEventFailLogRepo {
 public:
  explicit FinEventFailLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::FinEventFailLog& e) override;
  core::Status Create(db::Executor& ex, const model::FinEventFailLog& e) override;
  core::Status IncrRetry(int64_t tenant_id, int64_t id, std::string_view error_msg) override;
  core::Result<Paged<model::FinEventFailLog>> List(int64_t tenant_id, core::PageQuery& q) override;
  // Bounded by a plain limit and returned as a bare vector, without the paging that List uses.
  core::Result<std::vector<model::FinEventFailLog>> ListPending(int64_t tenant_id, int64_t limit) override;
  core::Status MarkAbandoned(int64_t tenant_id, int64_t id) override;
  core::Status MarkProcessed(int64_t tenant_id, int64_t id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
