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
// the pass and uses up no try: the event comes first again at the next pass, so the events of a
// document keep their order through it. A handler that fails otherwise has its transaction rolled
// back, its retry count raised and its error kept on the event (last_error), and the pass goes on with
// the newer events, of that tenant too; once the count reaches the event's max_retries the event is
// given up: a failure-log row with status 2, and the event stays pending with its error, out of the
// passes, where people can see it and hand it over again by resetting its retry count. So a tenant's
// events are not handled strictly in order after such failures: a document's void may be handled
// before its audit, which the handlers allow for (events.h). Events without a handler are marked
// dispatched.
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

#include "core/result.h"

namespace norla::db {
class Database;
class Tx;
}  // namespace norla::db

namespace norla::repo {
class EventOutboxRepo;
class FinEventFailLogRepo;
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

// What one pass did.
struct PassResult {
  int handled = 0;    // a handler succeeded, or no handler was subscribed
  int failed = 0;     // a handler failed; the event stays pending
  int abandoned = 0;  // a handler failed for the last time; the event is given up
  int skipped = 0;    // done or held by another dispatcher (or tenant left to it)
  bool deferred = false;  // ended early on a failure of the moment
};

class Dispatcher {
 public:
  static constexpr int kBatchSize = 50;

  Dispatcher(std::shared_ptr<db::Database> db, std::shared_ptr<repo::EventOutboxRepo> outbox,
             std::shared_ptr<repo::FinEventFailLogRepo> fail_log);
  ~Dispatcher();  // stops the loop
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One handler per event type (exact text); a second subscription replaces the first.
  void Subscribe(std::string event_type, Handler handler);

  // One pass over at most kBatchSize pending events. Never throws. On a failure of the moment (no
  // transaction can be begun, a lock wait or busy database, a database that does not answer, no
  // identifier node held) the pass ends early and uses up no retries.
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
  enum class Outcome { kHandled, kFailed, kAbandoned, kDone, kElsewhere, kDeferred };
  Outcome Dispatch(const model::EventOutbox& e);
  Handler HandlerFor(std::string_view event_type);
  // Marks an event whose rows are already booked as dispatched, if no other dispatcher holds it.
  Outcome MarkBooked(const model::EventOutbox& e);
  Outcome Fail(const model::EventOutbox& e, const std::string& error_text);
  // Whether a failure is the moment's (the database's or the node's) rather than the event's.
  bool Transient(const core::Error& e);
  void Loop(std::chrono::milliseconds interval);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::EventOutboxRepo> outbox_;
  std::shared_ptr<repo::FinEventFailLogRepo> fail_log_;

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
