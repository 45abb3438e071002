/*
 * Declares the database-backed classes behind the abstract repositories for stock levels, the
 * stock log, stock counts, price changes and the event outbox. Many operations come in pairs: one
 * form takes an Executor, so a caller can pass its transaction and have the work of several stores
 * commit or fail together, while the other stands alone. No state is kept between calls, so the
 * order of work across stores is up to the caller. Outcomes come back as core::Status or
 * core::Result, to be checked before a value is used.
 */
#pragma once

// SQLite implementations of the stock stores and the event outbox. Each holds the shared database
// handle and nothing else; the forms without an executor run on the handle itself.

#include <memory>

#include "repo/stock_repo.h"

namespace norla::db {
// A forward declaration is enough: the inline constructors just move a shared_ptr, which works
// with an incomplete type. Code that calls through the handle needs db/db.h.
class Database;
}

namespace norla::repo::store {

class InvStockStore : public InvStockRepo {
 public:
  // Takes the pointer by value and moves it in, so the store becomes a co-owner and the database
  // lives at least as long as the store. Null is not checked for here.
  explicit InvStockStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // keys is taken by value, so the implementation has its own copy and may reorder it without
  // touching the caller's vector. There is no form without an executor: row locks last until their
  // transaction ends, so the caller has to pass the one whose later writes they protect.
  core::Status LockRows(db::Executor& ex, int64_t tenant_id, std::vector<StockKey> keys) override;

  core::Result<model::InvStock> GetByWarehouseProduct(int64_t tenant_id, int64_t warehouse_id,
                                                      int64_t product_id) override;
  core::Result<model::InvStock> GetByWarehouseProduct(db::Executor& ex, int64_t tenant_id,
                                                      int64_t warehouse_id, int64_t product_id) override;
  core::Result<model::InvStock> GetOrCreate(int64_t tenant_id, int64_t warehouse_id,
                                            int64_t product_id) override;
  core::Result<model::InvStock> GetOrCreate(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                            int64_t product_id) override;
  core::Result<std::vector<model::InvStock>> ListAllByWarehouse(int64_t tenant_id,
                                                                int64_t warehouse_id) override;
  core::Result<std::vector<model::InvStock>> ListByProduct(int64_t tenant_id, int64_t product_id) override;
  // q is a non-const reference, so the call can change the caller's page query, as ReadPage in
  // store_helpers.h does when it normalises the page in place.
  core::Result<Paged<model::InvStock>> ListByWarehouse(int64_t tenant_id, int64_t warehouse_id,
                                                       int64_t product_id, core::PageQuery& q) override;
  core::Status UpdateQty(int64_t tenant_id, int64_t id, double dq, double dc) override;
  core::Status UpdateQty(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double dc,
                         std::string_view doc_key) override;
  core::Status MoveValued(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double value,
                          double avg, std::string_view doc_key) override;

 protected:
  // Protected, in a class that is not final: a subclass can override single methods and still run
  // its own SQL on the same handle.
  std::shared_ptr<db::Database> db_;
};

class InvStockLogStore : public InvStockLogRepo {
 public:
  explicit InvStockLogStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::InvStockLog& l) override;
  // Keep both overloads declared here. In C++ a single one would hide the other of the same name
  // in the base when called through this class.
  core::Status Create(db::Executor& ex, const model::InvStockLog& l) override;
  core::Status DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) override;
  core::Status DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) override;
  core::Result<Paged<model::InvStockLog>> List(int64_t tenant_id, core::PageQuery& q,
                                               const StockLogFilter& f) override;
  core::Result<std::vector<model::InvStockLog>> ListByDocNo(int64_t tenant_id,
                                                            std::string_view doc_no) override;
  core::Result<std::string> LastMovedAt(int64_t tenant_id, int64_t warehouse_id,
                                        int64_t product_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class InvCountHeaderStore : public InvCountHeaderRepo {
 public:
  explicit InvCountHeaderStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::InvCountHeader& h) override;
  core::Status Create(db::Executor& ex, const model::InvCountHeader& h) override;
  // The bool is an answer apart from the error: test ok() first and then the value, since a
  // successful call can still say false.
  core::Result<bool> FinalizeIfPending(int64_t tenant_id, int64_t id) override;
  core::Result<bool> FinalizeIfPending(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<model::InvCountHeader> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<Paged<model::InvCountHeader>> List(int64_t tenant_id, core::PageQuery& q) override;
  core::Status Update(const model::InvCountHeader& h) override;
  core::Status UpdateStatus(int64_t tenant_id, int64_t id, int8_t status) override;
  core::Status UpdateStatus(db::Executor& ex, int64_t tenant_id, int64_t id, int8_t status) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class InvCountLineStore : public InvCountLineRepo {
 public:
  explicit InvCountLineStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status BatchCreate(const std::vector<model::InvCountLine>& lines) override;
  core::Status BatchCreate(db::Executor& ex, const std::vector<model::InvCountLine>& lines) override;
  core::Result<std::vector<model::InvCountLine>> ListByCountNo(int64_t tenant_id,
                                                               std::string_view count_no) override;
  core::Status UpdateActualQty(int64_t tenant_id, std::string_view count_no, int64_t line_id,
                               double actual_qty) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class InvPriceChangeStore : public InvPriceChangeRepo {
 public:
  explicit InvPriceChangeStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::InvPriceChange& c) override;
  core::Status Create(db::Executor& ex, const model::InvPriceChange& c) override;
  core::Result<Paged<model::InvPriceChange>> List(int64_t tenant_id, core::PageQuery& q,
                                                  int64_t product_id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class EventOutboxStore : public EventOutboxRepo {
 public:
  explicit EventOutboxStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The current time is a parameter, as in ListPending, so a caller can use one clock reading for
  // a whole pass.
  core::Result<OutboxClaim> Claim(db::Executor& ex, int64_t id, int64_t now_ms) override;
  core::Result<model::EventOutbox> Get(db::Executor& ex, int64_t id) override;

  core::Status Create(const model::EventOutbox& e) override;
  core::Status Create(db::Executor& ex, const model::EventOutbox& e) override;
  core::Status IncrRetry(int64_t id) override;
  core::Status IncrRetry(db::Executor& ex, int64_t id) override;
  core::Status RecordFailure(db::Executor& ex, int64_t id, const OutboxFailure& f) override;
  core::Status Postpone(int64_t id, std::string_view doc_key, int64_t next_try_at) override;
  core::Result<std::vector<model::EventOutbox>> ListPending(int64_t limit, int64_t now_ms) override;
  core::Result<std::vector<OutboxHold>> ListHolding(const std::vector<std::string>& doc_keys) override;
  core::Result<std::vector<model::EventOutbox>> ListPendingOf(
      db::Executor& ex, int64_t tenant_id, const std::vector<std::string>& event_types) override;
  // Takes a db::Tx where its neighbours take an Executor, so the compiler refuses a call outside a
  // transaction; on the bare handle a row lock would end with its own statement.
  core::Result<bool> LockIfPending(db::Tx& tx, int64_t id) override;
  core::Status MarkProcessed(int64_t id) override;
  core::Status MarkProcessed(db::Executor& ex, int64_t id) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
