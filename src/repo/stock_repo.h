#pragma once

// Stock rows per warehouse and product, the movement ledger, count sheets, price changes and the
// event outbox. Tenant data is scoped to one tenant in every statement; the outbox's dispatcher
// operations address rows by identifier and read across tenants. A single-row read that finds nothing
// returns core::Error::NoRows(); writes that match no row are no error. Operations with a
// db::Executor& join the caller's transaction.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/numbers.h"
#include "core/result.h"
#include "core/types.h"
#include "model/stock.h"
#include "repo/common.h"

namespace norla::db {
class Database;
class Executor;
class Tx;
}

namespace norla::repo {

// In an UPDATE of inv_stock: the row's quantity moved by :dq, at the decimals of a quantity, so that no
// binary residue (11.450000000000001) is stored.
inline const std::string kStockQtySum = RoundedSql("qty+:dq", core::kQtyDecimals);
// The new stock value of the same row, kept to the cent.
inline const std::string kStockCostSum = RoundedSql("cost_amount+:dc", core::kMoneyDecimals);

// One stock row's key within a tenant.
struct StockKey {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
};

class InvStockRepo {
 public:
  virtual ~InvStockRepo() = default;
  // Locks the stock rows of `keys` for the rest of the caller's transaction, creating missing ones at
  // zero, one at a time in one fixed order (product, then warehouse; repeats once), so transactions that
  // move overlapping stock wait for each other instead of deadlocking. Every transaction that changes
  // several stock rows locks them through here before its first change. Nothing to do on a store that
  // locks as a whole (SQLite's write transaction).
  virtual core::Status LockRows(db::Executor& ex, int64_t tenant_id, std::vector<StockKey> keys) = 0;
  virtual core::Result<model::InvStock> GetByWarehouseProduct(int64_t tenant_id, int64_t warehouse_id,
                                                              int64_t product_id) = 0;
  virtual core::Result<model::InvStock> GetByWarehouseProduct(db::Executor& ex, int64_t tenant_id,
                                                              int64_t warehouse_id, int64_t product_id) = 0;
  // The stock row, created with zero quantity and cost the first time; concurrent first calls for the
  // same key all get the one row.
  virtual core::Result<model::InvStock> GetOrCreate(int64_t tenant_id, int64_t warehouse_id,
                                                    int64_t product_id) = 0;
  virtual core::Result<model::InvStock> GetOrCreate(db::Executor& ex, int64_t tenant_id, int64_t warehouse_id,
                                                    int64_t product_id) = 0;
  // Rows with qty > 0, by product.
  virtual core::Result<std::vector<model::InvStock>> ListAllByWarehouse(int64_t tenant_id,
                                                                        int64_t warehouse_id) = 0;
  virtual core::Result<std::vector<model::InvStock>> ListByProduct(int64_t tenant_id, int64_t product_id) = 0;
  // warehouse_id / product_id 0 = any; the trimmed keyword matches the product's name or code; order_by
  // qty, cost_amount, avg_cost or updated_at (":desc" for descending), product_id otherwise.
  virtual core::Result<Paged<model::InvStock>> ListByWarehouse(int64_t tenant_id, int64_t warehouse_id,
                                                               int64_t product_id, core::PageQuery& q) = 0;
  // Adds a movement to one row: qty += dq, cost_amount += dc, and the average cost recomputed from
  // the new values (0 when the new quantity is 0 or below). `doc_key` names what moved it (see
  // MoveValued); the overload without one moves it for nothing the engine undoes.
  virtual core::Status UpdateQty(int64_t tenant_id, int64_t id, double dq, double dc) = 0;
  virtual core::Status UpdateQty(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double dc,
                                 std::string_view doc_key) = 0;
  // Moves a row's quantity by dq and sets its value and average cost, as the caller has worked them out
  // from the row it holds locked. `doc_key` names the operation that moves it (a document's audit by
  // its number, an unaudit or void by the number and the reversal's suffix, a till sale or refund by
  // its number): the row keeps the key of its last movement, and the average it carried before the
  // first of a run of movements under one key, so that an undo can tell that nothing else moved the row
  // since and put it back exactly (see HeldStock).
  virtual core::Status MoveValued(db::Executor& ex, int64_t tenant_id, int64_t id, double dq, double value,
                                  double avg, std::string_view doc_key) = 0;
};

// The stock rows' store over `db`, for a service built without the whole set.
std::shared_ptr<InvStockRepo> NewInvStockRepo(std::shared_ptr<db::Database> db);

// Filters of the ledger list; zero / empty values filter nothing.
struct StockLogFilter {
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  std::string_view doc_no{};  // exact; when set the page's keyword is ignored
  // A local date YYYY-MM-DD covers that whole local day (turned into UTC bounds for created_at);
  // any other text is compared with the UTC created_at as it stands.
  std::string_view from{};
  std::string_view to{};
};

class InvStockLogRepo {
 public:
  virtual ~InvStockLogRepo() = default;
  virtual core::Status Create(const model::InvStockLog& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::InvStockLog& l) = 0;
  virtual core::Status DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Status DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) = 0;
  // Newest first.
  virtual core::Result<Paged<model::InvStockLog>> List(int64_t tenant_id, core::PageQuery& q,
                                                       const StockLogFilter& f) = 0;
  virtual core::Result<std::vector<model::InvStockLog>> ListByDocNo(int64_t tenant_id,
                                                                    std::string_view doc_no) = 0;
  // The stamp (UTC) of the newest movement of a product in a warehouse; NoRows when it never moved.
  virtual core::Result<std::string> LastMovedAt(int64_t tenant_id, int64_t warehouse_id,
                                                int64_t product_id) = 0;
};

class InvCountHeaderRepo {
 public:
  virtual ~InvCountHeaderRepo() = default;
  virtual core::Status Create(const model::InvCountHeader& h) = 0;
  virtual core::Status Create(db::Executor& ex, const model::InvCountHeader& h) = 0;
  // Moves an open sheet to finalised; false when it was not open (or does not exist).
  virtual core::Result<bool> FinalizeIfPending(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<bool> FinalizeIfPending(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::InvCountHeader> GetByID(int64_t tenant_id, int64_t id) = 0;
  // Newest first; the keyword and order_by are not used.
  virtual core::Result<Paged<model::InvCountHeader>> List(int64_t tenant_id, core::PageQuery& q) = 0;
  // warehouse_name and remark.
  virtual core::Status Update(const model::InvCountHeader& h) = 0;
  virtual core::Status UpdateStatus(int64_t tenant_id, int64_t id, int8_t status) = 0;
  virtual core::Status UpdateStatus(db::Executor& ex, int64_t tenant_id, int64_t id, int8_t status) = 0;
};

class InvCountLineRepo {
 public:
  virtual ~InvCountLineRepo() = default;
  // All lines or none; with an executor it joins the caller's transaction.
  virtual core::Status BatchCreate(const std::vector<model::InvCountLine>& lines) = 0;
  virtual core::Status BatchCreate(db::Executor& ex, const std::vector<model::InvCountLine>& lines) = 0;
  virtual core::Result<std::vector<model::InvCountLine>> ListByCountNo(int64_t tenant_id,
                                                                       std::string_view count_no) = 0;
  // Stores the counted quantity and its difference from system_qty; a line of another sheet or
  // tenant is left untouched.
  virtual core::Status UpdateActualQty(int64_t tenant_id, std::string_view count_no, int64_t line_id,
                                       double actual_qty) = 0;
};

class InvPriceChangeRepo {
 public:
  virtual ~InvPriceChangeRepo() = default;
  virtual core::Status Create(const model::InvPriceChange& c) = 0;
  virtual core::Status Create(db::Executor& ex, const model::InvPriceChange& c) = 0;
  // Newest first; product_id 0 = every product.
  virtual core::Result<Paged<model::InvPriceChange>> List(int64_t tenant_id, core::PageQuery& q,
                                                          int64_t product_id) = 0;
};

// What Claim found of an event.
enum class OutboxClaim {
  kClaimed,    // pending and due, and now locked by the caller's transaction
  kDone,       // already dispatched (by another pass, here or on another server)
  kElsewhere,  // locked by another transaction: another dispatcher is at it
  kWaiting,    // pending but not to be tried now: given up, or its next try is later (another
               // dispatcher tried it since the caller listed it)
};

// A failed try of an event, as the dispatcher records it.
struct OutboxFailure {
  std::string_view error;    // kept as last_error
  bool own = false;          // the event's own fault: it counts towards max_retries
  int64_t next_try_at = 0;   // no try before this (milliseconds since 1970, UTC)
  std::string_view doc_key;  // the document the event reports; empty: none
};

// A pending event, not given up, of a document whose later events wait behind it.
struct OutboxHold {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string doc_key{};
  std::string created_at{};
  core::NumInt64 next_try_at = 0;
};
NORLA_FIELDS(OutboxHold, id, tenant_id, doc_key, created_at, next_try_at)

// Serves the dispatchers (one per server program): rows are addressed by identifier and read across
// tenants. An event is given up once its retry_count reaches its max_retries; failures counts every
// failed try, whatever failed, and sets how long the event waits before the next (next_try_at).
class EventOutboxRepo {
 public:
  virtual ~EventOutboxRepo() = default;
  // Takes the event for the caller's transaction: a locking read that passes over a row another
  // transaction holds. The claim lasts until that transaction ends, and the handler's writes and the
  // dispatched mark commit in it, so an event is handled once however many dispatchers run. Only an
  // event that is pending, not given up and due at `now_ms` is claimed.
  virtual core::Result<OutboxClaim> Claim(db::Executor& ex, int64_t id, int64_t now_ms) = 0;
  // The event as it now stands (after a claim: as no one else changes it until the transaction ends).
  virtual core::Result<model::EventOutbox> Get(db::Executor& ex, int64_t id) = 0;
  virtual core::Status Create(const model::EventOutbox& e) = 0;
  virtual core::Status Create(db::Executor& ex, const model::EventOutbox& e) = 0;
  virtual core::Status IncrRetry(int64_t id) = 0;
  virtual core::Status IncrRetry(db::Executor& ex, int64_t id) = 0;
  // A failed try of the event: failures + 1, retry_count + 1 when the fault was the event's own,
  // last_error the error's text, next_try_at and (when given) doc_key as the failure says; holds_tenant
  // when it was not the event's own.
  virtual core::Status RecordFailure(db::Executor& ex, int64_t id, const OutboxFailure& f) = 0;
  // Keeps a pending event back until `next_try_at` behind an older event of its document `doc_key`,
  // counting no try.
  virtual core::Status Postpone(int64_t id, std::string_view doc_key, int64_t next_try_at) = 0;
  // The oldest pending events of all tenants that are not given up and are due at `now_ms`, at most
  // limit; events of the same second by identifier. An event behind an older one of its tenant that
  // holds the tenant (holds_tenant) and is not due is not among them.
  virtual core::Result<std::vector<model::EventOutbox>> ListPending(int64_t limit, int64_t now_ms) = 0;
  // The pending events, not given up, that name one of `doc_keys` as their document (of any tenant).
  virtual core::Result<std::vector<OutboxHold>> ListHolding(const std::vector<std::string>& doc_keys) = 0;
  // The pending events of one tenant, not given up, of the given types, oldest first, due or not; read
  // without locks.
  virtual core::Result<std::vector<model::EventOutbox>> ListPendingOf(
      db::Executor& ex, int64_t tenant_id, const std::vector<std::string>& event_types) = 0;
  // Locks the event for the rest of the caller's transaction, waiting for a dispatcher that holds it,
  // and answers whether it is still pending and not given up.
  virtual core::Result<bool> LockIfPending(db::Tx& tx, int64_t id) = 0;
  // Marks the event dispatched (and no longer holding its tenant); inside the handler's transaction,
  // so its effects and the mark commit together.
  virtual core::Status MarkProcessed(int64_t id) = 0;
  virtual core::Status MarkProcessed(db::Executor& ex, int64_t id) = 0;
};

// Appends a pending event of `tenant_id` inside the caller's transaction, so the event commits with the
// writes it reports.
core::Status AppendEvent(EventOutboxRepo& outbox, db::Executor& ex, int64_t tenant_id, std::string_view event_type,
                         std::string event_data);

}  // namespace norla::repo
