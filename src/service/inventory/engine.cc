/*
 * Runs audits, voids and unaudits of stock documents, either in a transaction it opens itself or
 * in one the caller passes in. The first kind takes a per-document lock, runs AuditIn or ReverseIn
 * through db::InTx, and reports the collected changes after the commit unless the tracker records
 * inside the transaction. The second kind takes no such lock and hands the changes back to the
 * caller. The set of locked keys is shared by audits and reversals, so within one engine they
 * exclude each other on the same document.
 */
#include "service/inventory/engine.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/sync_tracker.h"
#include "service/inventory/posting.h"

namespace norla::service::inventory {

using core::Result;
using core::Status;
using namespace engine;  // NOLINT: the engine's own steps

namespace {

// The tenant number holds no colon, so the first one ends it and two different pairs cannot share
// a key: tenant 7 with "A:1" gives "7:A:1".
std::string LockKey(int64_t tenant_id, std::string_view doc_no) {
  return fmt::format("{}:{}", tenant_id, doc_no);
}

}  // namespace

// Holds the in-process lock of one document for the life of an operation.
class Engine::DocLock {
 public:
  // Keeps only a view of doc_no, so the caller's string must outlive the lock.
  DocLock(Engine& e, int64_t tenant_id, std::string_view doc_no)
      : e_(e), tenant_id_(tenant_id), doc_no_(doc_no), held_(e.TryLockDoc(tenant_id, doc_no)) {}
  ~DocLock() {
    // A refused lock must not erase the key, which belongs to the operation still running.
    if (held_) e_.UnlockDoc(tenant_id_, doc_no_);
  }
  // A copy would release the same key a second time, possibly after another operation had taken
  // it.
  DocLock(const DocLock&) = delete;
  DocLock& operator=(const DocLock&) = delete;
  bool held() const { return held_; }

 private:
  Engine& e_;
  int64_t tenant_id_;
  std::string_view doc_no_;
  bool held_;
};

// The tracker starts as the no-op one because the operations call it without a null check, while
// settings_ and ledger_ start null. The clock is kept by reference and must outlive the engine.
Engine::Engine(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocHeaderRepo> header_repo,
               std::shared_ptr<repo::DocLineRepo> line_repo, std::shared_ptr<repo::InvStockRepo> stock_repo,
               std::shared_ptr<repo::InvStockLogRepo> log_repo,
               std::shared_ptr<repo::EventOutboxRepo> outbox_repo, const core::Clock& clock)
    : db_(std::move(db)),
      header_repo_(std::move(header_repo)),
      line_repo_(std::move(line_repo)),
      stock_repo_(std::move(stock_repo)),
      log_repo_(std::move(log_repo)),
      outbox_repo_(std::move(outbox_repo)),
      sync_(repo::NoopSyncTracker()),
      clock_(clock) {}

Engine& Engine::WithSettings(std::shared_ptr<SettingsReader> settings) {
  settings_ = std::move(settings);
  return *this;
}

Engine& Engine::WithLedger(std::shared_ptr<DocumentLedger> ledger) {
  ledger_ = std::move(ledger);
  return *this;
}

Engine& Engine::WithSyncTracker(std::shared_ptr<repo::SyncTracker> sync) {
  sync_ = sync ? std::move(sync) : repo::NoopSyncTracker();
  return *this;
}

bool Engine::TryLockDoc(int64_t tenant_id, std::string_view doc_no) {
  std::lock_guard<std::mutex> g(lock_mu_);
  // insert reports false in `second` when the key is already there, so test and claim are one step
  // under the mutex. The mutex is held just for that step; the key stays for the whole operation.
  return auditing_.insert(LockKey(tenant_id, doc_no)).second;
}

void Engine::UnlockDoc(int64_t tenant_id, std::string_view doc_no) {
  std::lock_guard<std::mutex> g(lock_mu_);
  auditing_.erase(LockKey(tenant_id, doc_no));
}

Status Engine::AuditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) {
  // The step-by-step entries cost their fields' JSON even when the level drops them.
  const bool info = log::Enabled(log::Level::kInfo);
  if (info) log::Info("[AuditDocument] start", {{"tenant_id", tenant_id}, {"doc_no", doc_no}});
  // Declared ahead of the transaction, so the key is held until after the commit and the change
  // reports, and is released on every early return.
  DocLock lock(*this, tenant_id, doc_no);
  if (!lock.held()) {
    log::Warn("[AuditDocument] rejected: another operation in progress",
              {{"tenant_id", tenant_id}, {"doc_no", doc_no}});
    return kBusy;
  }

  const bool tracks_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  // Read before the transaction: the settings are read through the database, not the transaction.
  bool guard_stock = false;
  if (settings_) {
    // A failed read returns here, before the transaction has begun.
    NORLA_ASSIGN_OR_RETURN(guard_stock, settings_->GetBool(tenant_id, kNegativeStockKey, false));
  }
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    // InTx may run the body again; without this, a retry would also report the rows of the attempt
    // that was rolled back.
    tracks.clear();
    return AuditIn(tx, tenant_id, doc_no, user_id, info, guard_stock, tracks_in_tx, tracks, header_id);
  });
  if (!st.ok()) return st;
  // The audit is already committed, so a tracking failure is dropped rather than returned as a
  // failed audit.
  if (!tracks_in_tx) (void)SendTracks(*sync_, *header_repo_, *db_, tenant_id, doc_no, header_id, tracks);
  if (info) log::Info("[AuditDocument] completed successfully", {{"doc_no", doc_no}});
  return core::Ok();
}

Status Engine::VoidDocument(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                            int64_t user_id) {
  return Reverse(tenant_id, doc_no, reason, user_id, true);
}

Status Engine::UnauditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) {
  return Reverse(tenant_id, doc_no, {}, user_id, false);
}

// Follows the same lock, transaction and report order as AuditDocument, but reads no stock
// setting; is_void is handed on to ReverseIn.
Status Engine::Reverse(int64_t tenant_id, std::string_view doc_no, std::string_view reason, int64_t user_id,
                       bool is_void) {
  DocLock lock(*this, tenant_id, doc_no);
  if (!lock.held()) return kBusy;

  const bool tracks_in_tx = sync_->Enabled() && sync_->RecordsInTransaction();
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  Status st = db::InTx(*db_, [&](db::Tx& tx) -> Status {
    tracks.clear();
    return ReverseIn(tx, tenant_id, doc_no, reason, user_id, is_void, tracks_in_tx, tracks, header_id);
  });
  if (!st.ok()) return st;
  if (!tracks_in_tx) (void)SendTracks(*sync_, *header_repo_, *db_, tenant_id, doc_no, header_id, tracks);
  return core::Ok();
}

// On error nothing is appended to `changes`. On success the entries go after those already there,
// so a caller that retries its transaction must clear the list itself.
Status Engine::AuditWithin(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, int64_t user_id,
                           bool guard_stock, std::vector<repo::TrackedChange>& changes) {
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  NORLA_TRY(AuditIn(tx, tenant_id, doc_no, user_id, false, guard_stock, false, tracks, header_id));
  for (auto& c : ChangesOf(tracks)) changes.push_back(std::move(c));
  return core::Ok();
}

Status Engine::ReverseWithin(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                             int64_t user_id, bool is_void, std::vector<repo::TrackedChange>& changes) {
  std::vector<PendingTrack> tracks;
  int64_t header_id = 0;
  NORLA_TRY(ReverseIn(tx, tenant_id, doc_no, reason, user_id, is_void, false, tracks, header_id));
  // ChangesOf returns a fresh vector, so its elements can be moved out.
  for (auto& c : ChangesOf(tracks)) changes.push_back(std::move(c));
  return core::Ok();
}

}  // namespace norla::service::inventory
