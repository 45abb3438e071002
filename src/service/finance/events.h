#pragma once

// The finance ledger's side of the outbox: receivables for audited sales deliveries, payables for
// audited purchase receipts, reductions of a partner's open items for sales and purchase returns, the
// voiding of the item of a voided document, and income cash-flow entries for till sales and refunds and
// for the money members pay in for stored value.
//
// Every handler runs inside the dispatcher's transaction and writes only through it, so an event's
// effects and its dispatched mark commit together and a retried event never books twice. The rows it
// books (receivables, payables, cash-flow entries, the reductions of a return) carry the event under a
// unique key, so a second booking of one event fails instead of doubling the ledger. An event whose
// data cannot be read is logged to the failure log and counts as done.
//
// The ledger follows the document as it now stands, not the event: an audit's event books the
// document's current amount and partner, and nothing when the document has been unaudited (or deleted)
// since; a return reduces once per audit. A document's events may also arrive out of order (an event
// given up for its own fault and handed over again later, events written within one second): when the
// void was handled first and found nothing to cancel, the item is booked voided, so a voided document
// never carries an open item whichever event came first.
//
// The documents do not wait for the dispatcher: the stock engine asks the ledger inside the transaction
// of each audit (Book), unaudit (TakeBack) and void (Cancel), and writes their events dispatched. So a
// delivery's receivable exists, and a return's reductions are settled, when the audit answers: from
// then on the document a return reduced can no longer be voided or unaudited, nor settled past what is
// left, and a return always finds the items of the deliveries audited before it. While the ledger's
// rows cannot be written the audit is refused and changes nothing, as a void or unaudit is. An unaudit
// that the ledger cannot follow, of a document whose item is already settled, is refused before
// anything changes, and one that goes through leaves no item behind; a void is refused while money
// moved against the item, else the item is voided with the document. The unaudit or void of a return
// puts back what the return took off each item (the reductions name the return). The handlers of
// "DocumentAudited" and "DocumentVoided" book what an earlier version of the program left to the
// dispatcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "model/document.h"
#include "repo/repos.h"
#include "service/docno/docno.h"
#include "service/inventory/engine.h"

namespace norla::db {
class Tx;
}

namespace norla::model {
struct FinCashflow;
}

namespace norla::service::finance {

class Dispatcher;
struct Event;

class FinanceService : public inventory::DocumentLedger {
 public:
  // `device_id` is the device part of the numbers drawn ("AR", "AP", "CF"); the clock gives their
  // local date and the entries' flow_date. The clock must outlive the service.
  FinanceService(const repo::Repos& repos, std::string device_id = "0001",
                 const core::Clock& clock = core::SystemClock());

  // Books an audit inside its own transaction (the stock engine's call): a return first books the
  // document events still waiting for the dispatcher, so that it finds every item written before it.
  core::Status Book(db::Tx& tx, int64_t tenant_id, int64_t event_id, std::string_view event_data) override;

  core::Status OnDocumentAudited(db::Tx& tx, const Event& event);
  core::Status OnDocumentVoided(db::Tx& tx, const Event& event);
  core::Status OnPosCheckout(db::Tx& tx, const Event& event);
  core::Status OnPosRefund(db::Tx& tx, const Event& event);
  core::Status OnMemberRecharged(db::Tx& tx, const Event& event);

  // An unaudit takes back what the document's audit booked: the open receivable or payable of a sales
  // delivery or purchase receipt, refused (10001, naming what settled it) once anything of it is
  // settled; what a return took off the items, put back on them.
  core::Status TakeBack(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                        std::string_view doc_type) override;
  // A void cancels the open receivable or payable of a sales delivery or purchase receipt (voided,
  // balance 0), refused (10001, naming what settled it) once anything of it is settled; a voided
  // return puts back what it took off the items.
  core::Status Cancel(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                      std::string_view doc_type) override;

 private:
  struct AuditedEvent;
  // `at_audit`: booked by the audit itself rather than handed over by the dispatcher.
  core::Status Audited(db::Tx& tx, const Event& event, bool at_audit);
  // Books the tenant's document events still waiting for the dispatcher, oldest first.
  core::Status BookWaiting(db::Tx& tx, int64_t tenant_id);
  template <class Item>
  core::Status CreateItem(db::Tx& tx, const Event& event, const AuditedEvent& ev);
  template <class Item>
  core::Status ReduceItems(db::Tx& tx, const Event& event, const AuditedEvent& ev);
  template <class Item>
  core::Status RestoreReductions(db::Tx& tx, int64_t tenant_id, std::string_view doc_no);
  // Deletes (unaudit) or voids (void) the document's item, or refuses once money moved against it.
  template <class Item>
  core::Status ReleaseItem(db::Tx& tx, int64_t tenant_id, std::string_view doc_no, bool voiding);
  // The document an event books for, as it now stands (locked): none when it is gone or no longer
  // audited or voided.
  core::Result<std::optional<model::DocHeader>> StandingDocument(db::Tx& tx, int64_t tenant_id,
                                                                 std::string_view doc_no);
  template <class Item>
  core::Result<bool> VoidItem(db::Tx& tx, int64_t tenant_id, std::string_view doc_no,
                              std::string_view event_data);

  // Draws the next number of the series inside the transaction: a rolled-back event gives it back.
  core::Result<std::string> NextNo(db::Tx& tx, int64_t tenant_id, const docno::Series& series);
  // An income entry of the cash book booked for line `line` of an event, numbered, dated today and of
  // `amount` (signed), for the caller to complete and write.
  core::Result<model::FinCashflow> IncomeEntry(db::Tx& tx, const Event& event, std::string_view category,
                                               double amount, int64_t line);
  // Appends a pending failure-log row inside the transaction; a failed write is only logged.
  void LogFailure(db::Tx& tx, int64_t tenant_id, std::string_view event_type, std::string_view event_data,
                  std::string_view error_text);

  repo::Repos repos_;
  std::string device_id_;
  const core::Clock& clock_;
};

// Subscribes the handlers to "DocumentAudited", "DocumentVoided", "PosCheckoutCompleted",
// "PosRefundCompleted" and "MemberRecharged".
void RegisterHandlers(Dispatcher& dispatcher, std::shared_ptr<FinanceService> service);

}  // namespace norla::service::finance
