#pragma once

// The finance event dispatcher: hands the pending outbox events of all tenants, oldest first, to the
// handler subscribed for their type and marks them dispatched.
//
// Each event runs in one write transaction that first claims it (a locking read that passes over an
// event another transaction holds): the handler's writes and the dispatched mark commit together, so
// an event is applied exactly once however many server programs dispatch, and even when a program
// stops between the two. The rows a handler books carry the event under a unique key besides, so a
// second booking fails on the key and counts as already done. A pass that finds an event held by
// another dispatcher leaves the rest of that tenant's events of the pass to it, so that two dispatchers
// do not work through one tenant's backlog side by side.
//
// A failure of the moment (a lock held too long, the database away or busy, no identifier node) ends
// the pass and counts as no try: the event comes first again at the next pass. Any other failure rolls
// the handler's writes back and is recorded on the event, in a transaction that claims it again, so
// that a try is counted once whichever dispatcher made it: its error (last_error), one more failure and
// the time of its next try, after a wait that doubles with each failure from RetryWaits::first up to
// RetryWaits::most. The tries of an event are so spaced in time, not by how often passes run. Only a
// failure that is the event's own (IsEventFault: its data refused, or a reference it names that does
// not exist) counts towards its max_retries; when those are used up the event is given up, in that same
// transaction: a failure-log row with status 2, and the event stays pending with its error, out of the
// passes, where people can see it and hand it over again by resetting its retry count. Any other
// failure (a table missing, a full disk, a statement the database refuses) is never given up: the event
// is tried again, at most RetryWaits::most apart, until its booking goes through.
//
// A tenant's events keep their order through a fault of the database: an event whose try failed for
// anything but its own data holds every later event of its tenant until it goes through (holds_tenant,
// kept on the event, so that every dispatcher sees the hold). Only the holder is tried meanwhile, at its
// waits: the wait is the tenant queue's, not each event's, and once the fault ends the tenant's events
// are booked in the order written. Other tenants go on. An event that fails for its own data holds only
// the later events of its document (the doc_no or, for the till, txn_no its data names), which are tried
// after it; once given up it holds nothing back: those handlers allow for a document's events coming out
// of order (events.h). Events without a handler are marked dispatched.
//
// RunOnce() is one pass and may be called directly (tests drive the passes that way); Start() runs
// passes on a background thread until Stop(): one after another while they get events done, then one
// every interval or when Notify() asks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/result.h"

namespace norla::db {
class Database;
class Tx;
}  // namespace norla::db

namespace norla::repo {
class EventOutboxRepo;
class FinEventFailLogRepo;
enum class OutboxClaim;
}  // namespace norla::repo

namespace norla::model {
struct EventOutbox;
}

namespace norla::service::finance {

// One outbox event as its handler sees it.
struct Event {
  int64_t id = 0;  // the outbox row; the rows booked for it carry it as source_event_id
  int64_t tenant_id = 0;
  std::string_view data;  // the event's JSON text as written
};

// Handles one event inside the dispatcher's transaction: everything it writes goes through `tx`. An
// error rolls its writes back and hands the event over again at a later pass.
using Handler = std::function<core::Status(db::Tx& tx, const Event& event)>;

// Whether an error is the unique key of booked rows refusing a second booking of one event.
bool IsAlreadyBooked(const core::Error& e);

// Whether a handler's error is the event's own fault, so that trying it again cannot help: a business
// error (the event's data refused) other than the internal-error code that wraps a storage failure, or
// a read that found no row (a reference the event names does not exist).
bool IsEventFault(const core::Error& e);

// The waits between the tries of an event that failed: the first after `first`, each next one twice as
// long as the one before, never longer than `most`.
struct RetryWaits {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds most = std::chrono::seconds(30);
};

// What one pass did.
struct PassResult {
  int handled = 0;        // a handler succeeded, or no handler was subscribed
  int failed = 0;         // a handler failed; the event stays pending until its next try
  int abandoned = 0;      // a handler failed for the last time; the event is given up
  int skipped = 0;        // done, tried or held by another dispatcher (or tenant left to it)
  int held = 0;           // waits behind an older pending event of its document or tenant that failed
  bool deferred = false;  // ended early on a failure of the moment
};

class Dispatcher {
 public:
  static constexpr int kBatchSize = 50;

  // `clock` times the waits between tries (it must outlive the dispatcher).
  Dispatcher(std::shared_ptr<db::Database> db, std::shared_ptr<repo::EventOutboxRepo> outbox,
             std::shared_ptr<repo::FinEventFailLogRepo> fail_log,
             const core::Clock& clock = core::SystemClock(), RetryWaits waits = {});
  ~Dispatcher();  // stops the loop
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One handler per event type (exact text); a second subscription replaces the first.
  void Subscribe(std::string event_type, Handler handler);

  // One pass over at most kBatchSize pending events that are due. Never throws. On a failure of the
  // moment (no transaction can be begun, a lock wait or busy database, a database that does not answer,
  // no identifier node held, a failed try that cannot be recorded) the pass ends early and counts no try.
  PassResult RunOnce();

  // Starts the background loop (once); it runs passes back to back while they get events done, and
  // otherwise one every `interval` and whenever Notify() is called.
  void Start(std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Asks for a pass now.
  void Notify();
  // Ends the loop without waiting for the next tick (a pass under way finishes its current event) and
  // joins the thread. Idempotent.
  void Stop();

 private:
  // kFailed: for the event's own fault (holds its document); kStalled: for the database's (holds its
  // tenant).
  enum class Outcome { kHandled, kFailed, kStalled, kAbandoned, kDone, kWaiting, kElsewhere, kDeferred };
  // `doc_key` is the document the event reports; `next_try` is set to its next try when it failed.
  Outcome Dispatch(const model::EventOutbox& e, const std::string& doc_key, int64_t& next_try);
  Handler HandlerFor(std::string_view event_type);
  // Marks an event whose rows are already booked as dispatched, if no other dispatcher holds it.
  Outcome MarkBooked(const model::EventOutbox& e);
  static Outcome OutcomeOfClaim(repo::OutboxClaim claim);
  // Records a failed try of the event (`own`: the event's fault) and gives it up when that was its last.
  Outcome Fail(const model::EventOutbox& e, const std::string& doc_key, const std::string& error_text,
               bool own, int64_t& next_try);
  int64_t NowMs() const;
  // Whether a failure is the moment's (the database's or the node's) rather than the event's.
  bool Transient(const core::Error& e);
  void Loop(std::chrono::milliseconds interval);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::EventOutboxRepo> outbox_;
  std::shared_ptr<repo::FinEventFailLogRepo> fail_log_;
  const core::Clock& clock_;
  const RetryWaits waits_;

  std::mutex pass_mu_;  // one pass at a time, whoever calls it
  std::shared_mutex handlers_mu_;
  std::map<std::string, Handler, std::less<>> handlers_;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool notified_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace norla::service::finance
