#pragma once

// Finance stores: the receivable and payable ledgers with their receipts, payments and allocation
// lines, the cash-flow journal, expenses, period settlements and the failure log of the finance event
// handlers. Every statement carries the tenant. A single-row read that finds nothing returns
// core::Error::NoRows(); writes that match no row are no error. Operations with a db::Executor& join
// the caller's transaction.
//
// Paging: the lists take the caller's page and page size as they stand (the caller normalised them):
// a limit of the page size and an offset of (page - 1) * page size, so a page below 1 reads from the
// first row, a page size of 0 reads no rows and a negative one reads them all. A failed count leaves
// the total 0. The query's keyword and order_by are not used. Lists ordered by a stamp break ties by
// id, in the same direction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/finance.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
class Tx;
}

namespace norla::repo {

// The operations both ledgers share; Item is FinReceivable or FinPayable.
template <class Item>
class FinLedgerRepo {
 public:
  virtual ~FinLedgerRepo() = default;
  // Fails with the constraint error when the tenant already holds the item number.
  virtual core::Status Create(const Item& item) = 0;
  virtual core::Status Create(db::Executor& ex, const Item& item) = 0;
  // An item raised from that document; when several match, whichever is read first.
  virtual core::Result<Item> GetByDocNo(int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Result<Item> GetByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) = 0;
  // GetByDocNo, locking the item for the rest of the caller's transaction (a read-then-write).
  virtual core::Result<Item> GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                 std::string_view doc_no) = 0;
  virtual core::Result<Item> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<Item> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // partner_id above 0 filters by partner; status 0 or more filters by status (-1 = every status).
  // Newest first.
  virtual core::Result<Paged<Item>> List(int64_t tenant_id, core::PageQuery& q, int64_t partner_id,
                                         int8_t status) = 0;
  // Settles `amount` of an open or partly settled item relative to what is stored, so settlements
  // racing on one item never lose one: paid_amount += amount, balance -= amount, and the status
  // becomes 2 when nothing is left to settle, else 1 once anything is paid. False (and nothing
  // written) when the item is missing, not open, or the amount exceeds its balance.
  virtual core::Result<bool> Settle(int64_t tenant_id, int64_t id, double amount) = 0;
  virtual core::Result<bool> Settle(db::Executor& ex, int64_t tenant_id, int64_t id, double amount) = 0;
  // Sum of total_amount over the items created in [from, to), whatever their status. A local date
  // YYYY-MM-DD stands for the UTC instant its local day starts; other texts are compared with the UTC
  // stamp as they stand. Both bounds always apply, so an empty `to` matches nothing.
  virtual core::Result<double> SumByDateRange(int64_t tenant_id, std::string_view from,
                                              std::string_view to) = 0;
  // Open balance per (partner_id, partner_name) over open and partly settled items; only groups
  // above 0, in no particular order.
  virtual core::Result<std::vector<model::PartnerBalance>> SumByPartner(int64_t tenant_id) = 0;
  // The items of one partner still to be settled (open or partly settled, balance above 0), newest
  // first; what a return reduces. Locked for the rest of the caller's transaction, so the balances read
  // are the ones settled.
  virtual core::Result<std::vector<Item>> ListOpen(db::Executor& ex, int64_t tenant_id,
                                                   int64_t partner_id) = 0;
  // Settle, inside the caller's transaction, on behalf of outbox event `source_event_id` of the return
  // `doc_no`, recording what it took off the item under a unique key on (event, item): booking the
  // same event twice fails with a conflict on source_event_id. False: not settleable (the caller rolls
  // back).
  virtual core::Result<bool> SettleForEvent(db::Tx& tx, int64_t tenant_id, const Item& item, double amount,
                                            int64_t source_event_id, std::string_view doc_no) = 0;
  // Whether the return `doc_no` has reductions of these items not yet put back.
  virtual core::Result<bool> HasReductions(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) = 0;
  // Puts back on each item what the return `doc_no` took off it and not yet put back (paid_amount and
  // balance, and the status they give), marking each reduction put back, so a second call puts back
  // nothing. Answers how many reductions were put back.
  virtual core::Result<int> RestoreReductions(db::Tx& tx, int64_t tenant_id, std::string_view doc_no) = 0;
  // Deletes the item when nothing of it is settled: true when it was deleted.
  virtual core::Result<bool> DeleteUnsettled(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // The numbers of what settled the item: its receipts (payments), then the returns whose reductions
  // stand on it. In the order they were written.
  virtual core::Result<std::vector<std::string>> SettledBy(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // Writes paid_amount, balance, status and remark of the item with the record's id and tenant,
  // raises sync_version and stamps updated_at.
  virtual core::Status Update(const Item& item) = 0;
  virtual core::Status Update(db::Executor& ex, const Item& item) = 0;
};

class FinReceivableRepo : public FinLedgerRepo<model::FinReceivable> {};
class FinPayableRepo : public FinLedgerRepo<model::FinPayable> {};

// Receipts and payments: only inserted and listed.
template <class Doc>
class FinMoneyDocRepo {
 public:
  virtual ~FinMoneyDocRepo() = default;
  // Fails with the constraint error when the tenant already holds the number.
  virtual core::Status Create(const Doc& d) = 0;
  virtual core::Status Create(db::Executor& ex, const Doc& d) = 0;
  // Newest first.
  virtual core::Result<Paged<Doc>> List(int64_t tenant_id, core::PageQuery& q) = 0;
};

class FinReceiptRepo : public FinMoneyDocRepo<model::FinReceipt> {};
class FinPaymentRepo : public FinMoneyDocRepo<model::FinPayment> {};

class FinReceiptLineRepo {
 public:
  virtual ~FinReceiptLineRepo() = default;
  virtual core::Status Create(const model::FinReceiptLine& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinReceiptLine& l) = 0;
  // In insertion order.
  virtual core::Result<std::vector<model::FinReceiptLine>> ListByReceiptNo(int64_t tenant_id,
                                                                           std::string_view receipt_no) = 0;
};

class FinPaymentLineRepo {
 public:
  virtual ~FinPaymentLineRepo() = default;
  virtual core::Status Create(const model::FinPaymentLine& l) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinPaymentLine& l) = 0;
  // In insertion order.
  virtual core::Result<std::vector<model::FinPaymentLine>> ListByPaymentNo(int64_t tenant_id,
                                                                           std::string_view payment_no) = 0;
};

// Date filters of the cash-flow and expense lists and sums, on the local business-date column; empty
// values filter nothing. A bound given as a date YYYY-MM-DD covers that whole day, also for rows whose
// date carries a time; rows without a date fail every bound.
struct FinDateRange {
  std::string_view from{};
  std::string_view to{};
};

class FinCashflowRepo {
 public:
  virtual ~FinCashflowRepo() = default;
  // Fails with the constraint error when the tenant already holds the flow number.
  virtual core::Status Create(const model::FinCashflow& f) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinCashflow& f) = 0;
  // flow_type and category filter when not empty. Newest first.
  virtual core::Result<Paged<model::FinCashflow>> List(int64_t tenant_id, core::PageQuery& q,
                                                       std::string_view flow_type, std::string_view category,
                                                       const FinDateRange& range) = 0;
  // Sum of the signed amounts under the same type and date filters as List; 0 when none match.
  virtual core::Result<double> SumByDateRange(int64_t tenant_id, std::string_view flow_type,
                                              const FinDateRange& range) = 0;
  virtual core::Result<double> SumByDateRange(db::Executor& ex, int64_t tenant_id, std::string_view flow_type,
                                              const FinDateRange& range) = 0;
};

class FinExpenseRepo {
 public:
  virtual ~FinExpenseRepo() = default;
  // Fails with the constraint error when the tenant already holds the expense number.
  virtual core::Status Create(const model::FinExpense& e) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinExpense& e) = 0;
  // category filters when not empty; dates on expense_date. Newest first.
  virtual core::Result<Paged<model::FinExpense>> List(int64_t tenant_id, core::PageQuery& q,
                                                      std::string_view category,
                                                      const FinDateRange& range) = 0;
};

class FinSettlementRepo {
 public:
  virtual ~FinSettlementRepo() = default;
  // Fails with the constraint error when the period is already settled once.
  virtual core::Status Create(const model::FinSettlement& s) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinSettlement& s) = 0;
  virtual core::Result<model::FinSettlement> GetByPeriod(int64_t tenant_id, std::string_view period_type,
                                                         std::string_view period_key) = 0;
  virtual core::Result<model::FinSettlement> GetByPeriod(db::Executor& ex, int64_t tenant_id,
                                                         std::string_view period_type,
                                                         std::string_view period_key) = 0;
  // period_type filters when not empty; by period_key descending as text, then id.
  virtual core::Result<Paged<model::FinSettlement>> List(int64_t tenant_id, core::PageQuery& q,
                                                         std::string_view period_type) = 0;
  // Writes the figures, status, settled_by and settled_at of the row with the record's id and tenant
  // and raises sync_version.
  virtual core::Status Update(const model::FinSettlement& s) = 0;
  virtual core::Status Update(db::Executor& ex, const model::FinSettlement& s) = 0;
  // One statement: inserts the period's row, or on a second run overwrites the figures, status,
  // settled_by and settled_at of the existing row (which keeps its id and created_at) and raises its
  // sync_version. Two runs racing on a new period both succeed.
  virtual core::Status Upsert(const model::FinSettlement& s) = 0;
  virtual core::Status Upsert(db::Executor& ex, const model::FinSettlement& s) = 0;
};

class FinEventFailLogRepo {
 public:
  virtual ~FinEventFailLogRepo() = default;
  // Inserted as the record says (pending by default); both stamps are now.
  virtual core::Status Create(const model::FinEventFailLog& e) = 0;
  virtual core::Status Create(db::Executor& ex, const model::FinEventFailLog& e) = 0;
  // retry_count + 1 and the new error text.
  virtual core::Status IncrRetry(int64_t tenant_id, int64_t id, std::string_view error_msg) = 0;
  // Newest first.
  virtual core::Result<Paged<model::FinEventFailLog>> List(int64_t tenant_id, core::PageQuery& q) = 0;
  // Pending entries, oldest first, at most limit.
  virtual core::Result<std::vector<model::FinEventFailLog>> ListPending(int64_t tenant_id, int64_t limit) = 0;
  virtual core::Status MarkAbandoned(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status MarkProcessed(int64_t tenant_id, int64_t id) = 0;
};

}  // namespace norla::repo
