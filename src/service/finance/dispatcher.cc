#include "service/finance/dispatcher.h"

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "db/db.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/finance_repo.h"
#include "repo/stock_repo.h"

namespace norla::service::finance {

namespace {

constexpr int8_t kFailAbandoned = 2;

}  // namespace

bool Dispatcher::Transient(const core::Error& e) {
  // Locks held too long and no identifier node are the moment's, not the event's.
  if (e.kind() == core::ErrorKind::kBusy || e.IsUnavailable()) return true;
  // A database that cannot answer the simplest question is away (or its connection was lost): the
  // event is not at fault either.
  return !db_->Get<int64_t>("SELECT 1").ok();
}

Dispatcher::Dispatcher(std::shared_ptr<db::Database> db, std::shared_ptr<repo::EventOutboxRepo> outbox,
                       std::shared_ptr<repo::FinEventFailLogRepo> fail_log)
    : db_(std::move(db)), outbox_(std::move(outbox)), fail_log_(std::move(fail_log)) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Subscribe(std::string event_type, Handler handler) {
  std::unique_lock lock(handlers_mu_);
  handlers_[std::move(event_type)] = std::move(handler);
}

bool IsAlreadyBooked(const core::Error& e) {
  if (!e.IsConflict()) return false;
  // SQLite names the key's columns, MySQL the key itself.
  const std::string text = e.Text();
  for (std::string_view key : {"source_event_id", "uk_fin_receivable_event", "uk_fin_payable_event",
                               "uk_fin_cashflow_event", "uk_fin_event_reduction"}) {
    if (text.find(key) != std::string::npos) return true;
  }
  return false;
}

PassResult Dispatcher::RunOnce() {
  std::lock_guard pass(pass_mu_);
  PassResult result;
  auto events = outbox_->ListPending(kBatchSize);
  if (!events.ok()) {
    log::Error("dispatcher: list pending events", {log::Err(events.error())});
    return result;
  }
  // Tenants whose events another dispatcher is working through: the rest of theirs wait for it.
  std::set<int64_t> elsewhere;
  for (const auto& e : *events) {
    if (stopping_.load()) break;
    if (elsewhere.count(e.tenant_id) > 0) {
      ++result.skipped;
      continue;
    }
    switch (Dispatch(e)) {
      case Outcome::kHandled:
        ++result.handled;
        break;
      case Outcome::kFailed:
        ++result.failed;
        break;
      case Outcome::kAbandoned:
        ++result.abandoned;
        break;
      case Outcome::kDone:
        ++result.skipped;
        break;
      case Outcome::kElsewhere:
        ++result.skipped;
        elsewhere.insert(e.tenant_id);
        break;
      case Outcome::kDeferred:
        result.deferred = true;
        return result;
    }
  }
  return result;
}

Handler Dispatcher::HandlerFor(std::string_view event_type) {
  std::shared_lock lock(handlers_mu_);
  auto it = handlers_.find(event_type);
  return it == handlers_.end() ? Handler() : it->second;
}

Dispatcher::Outcome Dispatcher::Dispatch(const model::EventOutbox& e) {
  const Handler handler = HandlerFor(e.event_type);
  repo::OutboxClaim claim = repo::OutboxClaim::kClaimed;
  bool began = false;
  std::string error_text;
  core::Status st;
  try {
    st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
      began = true;
      NORLA_ASSIGN_OR_RETURN(claim, outbox_->Claim(tx, e.id));
      if (claim != repo::OutboxClaim::kClaimed) return core::Ok();
      if (handler) NORLA_TRY(handler(tx, Event{e.id, e.tenant_id, e.event_data}));
      auto marked = outbox_->MarkProcessed(tx, e.id);
      if (!marked.ok()) return marked.error().Context("mark dispatched");
      return core::Ok();
    });
    if (st.ok()) {
      switch (claim) {
        case repo::OutboxClaim::kClaimed:
          return Outcome::kHandled;
        case repo::OutboxClaim::kDone:
          return Outcome::kDone;
        case repo::OutboxClaim::kElsewhere:
          return Outcome::kElsewhere;
      }
    }
    if (!began) {
      // Not the event's fault: try it again at the next pass without counting it.
      log::Warn("finance dispatcher: begin tx failed; pass ended",
                {{"event_id", core::IdToString(e.id)}, log::Err(st.error())});
      return Outcome::kDeferred;
    }
    if (IsAlreadyBooked(st.error())) return MarkBooked(e);
    if (Transient(st.error())) {
      log::Warn("finance dispatcher: transient failure; pass ended",
                {{"event_id", core::IdToString(e.id)}, {"event_type", e.event_type}, log::Err(st.error())});
      return Outcome::kDeferred;
    }
    error_text = st.error().Text();
  } catch (const core::IdsUnavailable&) {
    return Outcome::kDeferred;
  } catch (const std::exception& ex) {
    error_text = std::string("handler threw: ") + ex.what();
  } catch (...) {
    error_text = "handler threw an unknown exception";
  }
  return Fail(e, error_text);
}

Dispatcher::Outcome Dispatcher::MarkBooked(const model::EventOutbox& e) {
  log::Warn("finance dispatcher: event already booked; marked dispatched",
            {{"event_id", core::IdToString(e.id)}, {"event_type", e.event_type}});
  repo::OutboxClaim claim = repo::OutboxClaim::kClaimed;
  auto marked = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    NORLA_ASSIGN_OR_RETURN(claim, outbox_->Claim(tx, e.id));
    if (claim != repo::OutboxClaim::kClaimed) return core::Ok();
    return outbox_->MarkProcessed(tx, e.id);
  });
  if (!marked.ok()) {
    log::Error("finance dispatcher: mark booked event failed",
               {{"event_id", core::IdToString(e.id)}, log::Err(marked.error())});
    return Outcome::kDeferred;
  }
  if (claim == repo::OutboxClaim::kElsewhere) return Outcome::kElsewhere;
  return claim == repo::OutboxClaim::kDone ? Outcome::kDone : Outcome::kHandled;
}

Dispatcher::Outcome Dispatcher::Fail(const model::EventOutbox& e, const std::string& error_text) {
  const int64_t tries = e.retry_count + 1;
  log::Error("dispatcher: handler failed", {log::Err(error_text),
                                            {"event_type", e.event_type},
                                            {"event_id", core::IdToString(e.id)},
                                            {"tenant_id", e.tenant_id},
                                            {"retry_count", tries}});
  if (tries < e.max_retries) {
    auto r = outbox_->RecordFailure(e.id, error_text);
    if (!r.ok()) log::Error("finance dispatcher: raise retry count failed", {log::Err(r.error())});
    return Outcome::kFailed;
  }

  // Out of retries: the event stays pending with its error, out of the passes, and a failure-log row
  // tells people about it, all at once, unless another dispatcher has it (or has done it) meanwhile.
  // It is never marked dispatched: nothing of it was booked.
  auto given_up = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    NORLA_ASSIGN_OR_RETURN(repo::OutboxClaim claim, outbox_->Claim(tx, e.id));
    if (claim != repo::OutboxClaim::kClaimed) return core::Ok();
    NORLA_TRY(outbox_->RecordFailure(tx, e.id, error_text));
    NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
    model::FinEventFailLog row;
    row.id = id;
    row.tenant_id = e.tenant_id;
    row.event_type = core::NullString(e.event_type);
    row.event_data = core::NullString(e.event_data);
    row.error_msg = core::NullString(error_text);
    row.retry_count = tries;
    row.status = kFailAbandoned;
    return fail_log_->Create(tx, row);
  });
  if (!given_up.ok()) {
    // The raised count alone still keeps the event out of later passes.
    log::Error("finance dispatcher: abandon event failed",
               {{"event_id", core::IdToString(e.id)}, log::Err(given_up.error())});
    auto r = outbox_->RecordFailure(e.id, error_text);
    if (!r.ok()) log::Error("finance dispatcher: raise retry count failed", {log::Err(r.error())});
  }
  log::Warn("finance event abandoned",
            {{"event_id", core::IdToString(e.id)}, {"event_type", e.event_type}, {"retry_count", tries}});
  return Outcome::kAbandoned;
}

void Dispatcher::Start(std::chrono::milliseconds interval) {
  std::lock_guard lock(loop_mu_);
  if (thread_.joinable() || stopping_.load()) return;
  thread_ = std::thread([this, interval] { Loop(interval); });
}

void Dispatcher::Notify() {
  {
    std::lock_guard lock(loop_mu_);
    notified_ = true;
  }
  loop_cv_.notify_one();
}

void Dispatcher::Stop() {
  std::thread t;
  {
    std::lock_guard lock(loop_mu_);
    stopping_.store(true);
    t = std::move(thread_);
  }
  loop_cv_.notify_all();
  if (t.joinable()) t.join();
}

void Dispatcher::Loop(std::chrono::milliseconds interval) {
  log::Info("finance dispatcher started");
  bool more = false;
  for (;;) {
    {
      std::unique_lock lock(loop_mu_);
      // A pass that got on goes straight on to the next: a backlog is worked off at the ledger's pace,
      // not a batch per interval.
      if (!more) loop_cv_.wait_for(lock, interval, [this] { return stopping_.load() || notified_; });
      if (stopping_.load()) break;
      notified_ = false;
    }
    more = false;
    try {
      PassResult r = RunOnce();
      more = r.handled > 0 && !r.deferred;
    } catch (const std::exception& ex) {
      log::Error("finance dispatcher pass failed", {log::Err(ex.what())});
    } catch (...) {
      log::Error("finance dispatcher pass failed", {log::Err("unknown exception")});
    }
  }
  log::Info("finance dispatcher stopped");
}

}  // namespace norla::service::finance
