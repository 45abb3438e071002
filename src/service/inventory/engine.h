#pragma once

// The stock engine: moves documents from saved to audited (posting each line into the per-warehouse
// stock with moving average costs and one ledger row), and back out again by unaudit or void (writing
// reversing ledger rows). Each operation is one transaction that also changes the document's status
// under a guard on the status it expects, has the finance ledger (DocumentLedger) book or correct what
// the document owes, and appends its domain event to the outbox; change-tracking calls are sent only
// after the commit.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace norla::db {
class Database;
class Executor;
class Tx;
}  // namespace norla::db
namespace norla::model {
struct DocLine;
struct InvStockLog;
}  // namespace norla::model
namespace norla::repo {
class DocHeaderRepo;
class DocLineRepo;
class InvStockRepo;
class InvStockLogRepo;
class EventOutboxRepo;
class SyncTracker;
struct TrackedChange;
}  // namespace norla::repo

namespace norla::service::inventory {

// The setting that refuses a delivery taking stock below zero.
inline constexpr std::string_view kNegativeStockKey = "sales.disallow_negative_stock";

// The one setting read the engine needs (sales.disallow_negative_stock): the default only when the
// setting is absent; a read that fails is an error, never taken for the default.
class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  virtual core::Result<bool> GetBool(int64_t tenant_id, std::string_view key, bool def) = 0;
};

// What the finance ledger books for an audited document (its receivable or payable, or what a return
// takes off them). The audit books it, an unaudit takes it back and a void cancels it, each inside its
// own transaction, so that the document and the ledger never disagree, and so that a correction the
// ledger cannot follow is refused before anything changes.
class DocumentLedger {
 public:
  virtual ~DocumentLedger() = default;
  // Books, through `tx`, what the audit reported by outbox event `event_id` (its data as written)
  // brings to the ledger. An error fails the audit.
  virtual core::Status Book(db::Tx& tx, int64_t tenant_id, int64_t event_id, std::string_view event_data) = 0;
  // Undoes, through `tx`, what the audit of the document booked. A business error refuses the unaudit.
  virtual core::Status TakeBack(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                                std::string_view doc_type) = 0;
  // Cancels, through `tx`, what the audit of the document booked, as its void leaves it. A business
  // error refuses the void.
  virtual core::Status Cancel(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                              std::string_view doc_type) = 0;
};

// What the stocktake needs of the engine: auditing the adjustment documents it creates.
class AdjustmentEngine {
 public:
  virtual ~AdjustmentEngine() = default;
  virtual core::Status AuditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) = 0;
};

// The stock direction of a document type on its warehouse: +1, -1, or 0 for none (also for unknown
// types).
int DocTypeDirection(std::string_view doc_type);

class Engine : public AdjustmentEngine {
 public:
  Engine(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocHeaderRepo> header_repo,
         std::shared_ptr<repo::DocLineRepo> line_repo, std::shared_ptr<repo::InvStockRepo> stock_repo,
         std::shared_ptr<repo::InvStockLogRepo> log_repo, std::shared_ptr<repo::EventOutboxRepo> outbox_repo,
         const core::Clock& clock = core::SystemClock());

  // Sets the settings reader (none: the negative-stock guard is off).
  Engine& WithSettings(std::shared_ptr<SettingsReader> settings);
  // Sets the change tracker (none: the tracker that does nothing).
  Engine& WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync);
  // Sets the ledger that books each audit and that a void or unaudit corrects, in the operation's own
  // transaction (none: the audits' events are left to the dispatcher, and nothing is taken back).
  Engine& WithLedger(std::shared_ptr<DocumentLedger> ledger);

  // Saved (1) -> audited (2).
  core::Status AuditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) override;
  // Audited (2) -> voided (9); the reason may be empty.
  core::Status VoidDocument(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                            int64_t user_id);
  // Audited (2) -> saved (1).
  core::Status UnauditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id);

  // The same operations inside the caller's transaction `tx`, for a step another program of the tenant
  // took (a device's audit, unaudit or void, taken from its upload), so that the server's books take it
  // as its own engine takes that step. Nothing is reported to the tracker: what would have been is
  // appended to `changes` in the order written (the header itself is left to the caller). `guard_stock`
  // is the tenant's kNegativeStockKey, read by the caller before its transaction. No in-process lock is
  // taken: the header's row lock orders the step against every other writer of the document.
  core::Status AuditWithin(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, int64_t user_id,
                           bool guard_stock, std::vector<repo::TrackedChange>& changes);
  core::Status ReverseWithin(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                             int64_t user_id, bool is_void, std::vector<repo::TrackedChange>& changes);

  // A change-tracking call held back until the operation's writes are done (engine.cc).
  struct PendingTrack;

 private:
  // The in-process document lock; busy is refused at once rather than waited for.
  bool TryLockDoc(int64_t tenant_id, std::string_view doc_no);
  void UnlockDoc(int64_t tenant_id, std::string_view doc_no);
  class DocLock;

  // Void (to 9) or unaudit (to 1): reverses the ledger rows of the latest audit.
  core::Status Reverse(int64_t tenant_id, std::string_view doc_no, std::string_view reason, int64_t user_id,
                       bool is_void);
  // The writes of an audit and of a reversal in the transaction `tx`; run again whole when the
  // transaction must be retried. `tracks` collects the change reports, `header_id` the document.
  // `guard_stock`: the tenant refuses sales documents that would take stock below zero.
  core::Status AuditIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, int64_t user_id, bool info,
                       bool guard_stock, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                       int64_t& header_id);
  core::Status ReverseIn(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                         int64_t user_id, bool is_void, bool tracks_in_tx, std::vector<PendingTrack>& tracks,
                         int64_t& header_id);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::DocHeaderRepo> header_repo_;
  std::shared_ptr<repo::DocLineRepo> line_repo_;
  std::shared_ptr<repo::InvStockRepo> stock_repo_;
  std::shared_ptr<repo::InvStockLogRepo> log_repo_;
  std::shared_ptr<repo::EventOutboxRepo> outbox_repo_;
  std::shared_ptr<repo::SyncTracker> sync_;
  std::shared_ptr<SettingsReader> settings_;
  std::shared_ptr<DocumentLedger> ledger_;
  const core::Clock& clock_;

  std::mutex lock_mu_;
  std::unordered_set<std::string> auditing_;  // guarded by lock_mu_; keys "tenant:doc_no"
};

}  // namespace norla::service::inventory
