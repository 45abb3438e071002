#include "service/finance/dispatcher.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/idgen.h"
#include "core/json.h"
#include "core/logger.h"
#include "db/columns.h"
#include "db/db.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/finance_repo.h"
#include "repo/stock_repo.h"

namespace norla::service::finance {

namespace {

constexpr int8_t kFailAbandoned = 2;

// The wait before the next try of an event that has failed `failures` times.
std::chrono::milliseconds WaitAfter(int64_t failures, const RetryWaits& w) {
  std::chrono::milliseconds wait = w.first;
  for (int64_t i = 1; i < failures && wait < w.most; ++i) wait *= 2;
  return std::min(wait, w.most);
}

// The document an event reports: the doc_no of a document's event, the txn_no of the till's; empty when
// its data names none (or cannot be read: its handler says so).
std::string DocKey(std::string_view data) {
  const core::Json j = core::Json::parse(data, nullptr, false);
  if (!j.is_object()) return {};
  for (const char* key : {"doc_no", "txn_no"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // As the outbox keeps it, so that it matches the events that wait under it.
      return db::ClipToColumn(it->get_ref<const std::string&>(), "event_outbox", "doc_key");
    }
  }
  return {};
}

// A pending event that later events of its document wait behind, as far as this pass knows.
struct Holder {
  std::string created_at;
  int64_t id = 0;
  int64_t next_try_at = 0;
};
using Holds = std::map<std::pair<int64_t, std::string>, std::vector<Holder>>;

bool Older(const Holder& h, const model::EventOutbox& e) {
  return std::tie(h.created_at, h.id) < std::tie(e.created_at, e.id);
}

void Forget(std::vector<Holder>* doc, int64_t id) {
  if (doc == nullptr) return;
  std::erase_if(*doc, [id](const Holder& h) { return h.id == id; });
}

void Keep(std::vector<Holder>& doc, const model::EventOutbox& e, int64_t next_try_at) {
  for (Holder& h : doc) {
    if (h.id == e.id) {
      h.next_try_at = next_try_at;
      return;
    }
  }
  doc.push_back({e.created_at, e.id, next_try_at});
}

}  // namespace

bool Dispatcher::Transient(const core::Error& e) {
  // Locks held too long and no identifier node are the moment's, not the event's.
  if (e.kind() == core::ErrorKind::kBusy || e.IsUnavailable()) return true;
  // A database that cannot answer the simplest question is away (or its connection was lost): the
  // event is not at fault either.
  return !db_->Get<int64_t>("SELECT 1").ok();
}

Dispatcher::Dispatcher(std::shared_ptr<db::Database> db, std::shared_ptr<repo::EventOutboxRepo> outbox,
                       std::shared_ptr<repo::FinEventFailLogRepo> fail_log, const core::Clock& clock,
                       RetryWaits waits)
    : db_(std::move(db)),
      outbox_(std::move(outbox)),
      fail_log_(std::move(fail_log)),
      clock_(clock),
      waits_(waits) {}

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

bool IsEventFault(const core::Error& e) {
  return (e.IsBusiness() && e.code() != errcode::kInternal) || e.IsNoRows();
}

int64_t Dispatcher::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

PassResult Dispatcher::RunOnce() {
  std::lock_guard pass(pass_mu_);
  PassResult result;
  const int64_t now = NowMs();
  auto events = outbox_->ListPending(kBatchSize, now);
  if (!events.ok()) {
    log::Error("dispatcher: list pending events", {log::Err(events.error())});
    return result;
  }
  if (events->empty()) return result;

  // The documents of the batch, and the pending events of theirs that failed or wait behind one that
  // did: a later event of such a document waits too.
  std::vector<std::string> keys;
  keys.reserve(events->size());
  std::set<std::string> named;
  for (const auto& e : *events) {
    keys.push_back(DocKey(e.event_data));
    if (!keys.back().empty()) named.insert(keys.back());
  }
  auto holding = outbox_->ListHolding(std::vector<std::string>(named.begin(), named.end()));
  if (!holding.ok()) {
    log::Error("dispatcher: list waiting events", {log::Err(holding.error())});
    return result;
  }
  Holds holds;
  for (auto& h : *holding) {
    holds[{h.tenant_id, h.doc_key}].push_back({std::move(h.created_at), h.id, h.next_try_at});
  }

  // Tenants whose events another dispatcher is working through: the rest of theirs wait for it.
  std::set<int64_t> elsewhere;
  // Tenants held in this pass behind an event that failed for the database (here, or by another
  // dispatcher since the pass listed it): none of their later events goes before it.
  std::set<int64_t> stalled;
  for (size_t i = 0; i < events->size(); ++i) {
    const model::EventOutbox& e = (*events)[i];
    const std::string& key = keys[i];
    if (stopping_.load()) break;
    if (elsewhere.count(e.tenant_id) > 0) {
      ++result.skipped;
      continue;
    }
    if (stalled.count(e.tenant_id) > 0) {
      ++result.held;
      continue;
    }
    std::vector<Holder>* doc = nullptr;
    if (!key.empty()) {
      auto it = holds.find({e.tenant_id, key});
      if (it != holds.end()) doc = &it->second;
    }
    if (doc != nullptr) {
      // Behind an older event of its document that failed: it waits until that one's next try (one it
      // is due already only keeps it back in this pass).
      std::optional<int64_t> until;
      for (const Holder& h : *doc) {
        if (h.id != e.id && Older(h, e)) until = until ? std::min(*until, h.next_try_at) : h.next_try_at;
      }
      if (until) {
        ++result.held;
        if (*until > now) {
          auto st = outbox_->Postpone(e.id, key, *until);
          if (!st.ok()) log::Warn("finance dispatcher: keep event back failed", {log::Err(st.error())});
        }
        Keep(*doc, e, std::max(*until, static_cast<int64_t>(e.next_try_at)));
        continue;
      }
    }
    int64_t next_try = 0;
    switch (Dispatch(e, key, next_try)) {
      case Outcome::kHandled:
        ++result.handled;
        Forget(doc, e.id);
        break;
      case Outcome::kFailed:
        ++result.failed;
        if (!key.empty()) Keep(holds[{e.tenant_id, key}], e, next_try);
        break;
      case Outcome::kStalled:
        ++result.failed;
        stalled.insert(e.tenant_id);
        break;
      case Outcome::kAbandoned:
        ++result.abandoned;
        Forget(doc, e.id);
        break;
      case Outcome::kDone:
        ++result.skipped;
        Forget(doc, e.id);
        break;
      case Outcome::kWaiting:
        // Tried by another dispatcher since the pass listed it, and it failed: whatever it failed for,
        // the tenant's later events stay behind it in this pass (the next pass reads what it holds).
        ++result.skipped;
        stalled.insert(e.tenant_id);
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

Dispatcher::Outcome Dispatcher::Dispatch(const model::EventOutbox& e, const std::string& doc_key,
                                         int64_t& next_try) {
  const Handler handler = HandlerFor(e.event_type);
  repo::OutboxClaim claim = repo::OutboxClaim::kClaimed;
  bool began = false;
  std::string error_text;
  bool own = false;
  core::Status st;
  try {
    st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
      began = true;
      NORLA_ASSIGN_OR_RETURN(claim, outbox_->Claim(tx, e.id, NowMs()));
      if (claim != repo::OutboxClaim::kClaimed) return core::Ok();
      if (handler) NORLA_TRY(handler(tx, Event{e.id, e.tenant_id, e.event_data}));
      auto marked = outbox_->MarkProcessed(tx, e.id);
      if (!marked.ok()) return marked.error().Context("mark dispatched");
      return core::Ok();
    });
    if (st.ok()) return OutcomeOfClaim(claim);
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
    own = IsEventFault(st.error());
  } catch (const core::IdsUnavailable&) {
    return Outcome::kDeferred;
  } catch (const std::exception& ex) {
    // Nothing says the event is at fault: it is tried again like after a database's error.
    error_text = std::string("handler threw: ") + ex.what();
  } catch (...) {
    error_text = "handler threw an unknown exception";
  }
  return Fail(e, doc_key, error_text, own, next_try);
}

Dispatcher::Outcome Dispatcher::MarkBooked(const model::EventOutbox& e) {
  log::Warn("finance dispatcher: event already booked; marked dispatched",
            {{"event_id", core::IdToString(e.id)}, {"event_type", e.event_type}});
  repo::OutboxClaim claim = repo::OutboxClaim::kClaimed;
  auto marked = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    NORLA_ASSIGN_OR_RETURN(claim, outbox_->Claim(tx, e.id, NowMs()));
    if (claim != repo::OutboxClaim::kClaimed) return core::Ok();
    return outbox_->MarkProcessed(tx, e.id);
  });
  if (!marked.ok()) {
    log::Error("finance dispatcher: mark booked event failed",
               {{"event_id", core::IdToString(e.id)}, log::Err(marked.error())});
    return Outcome::kDeferred;
  }
  return OutcomeOfClaim(claim);
}

// What a pass learns from its claim of an event: handled when it was claimed (and then booked), else
// what stood in the way.
Dispatcher::Outcome Dispatcher::OutcomeOfClaim(repo::OutboxClaim claim) {
  switch (claim) {
    case repo::OutboxClaim::kClaimed:
      return Outcome::kHandled;
    case repo::OutboxClaim::kDone:
      return Outcome::kDone;
    case repo::OutboxClaim::kWaiting:
      return Outcome::kWaiting;
    case repo::OutboxClaim::kElsewhere:
      break;
  }
  return Outcome::kElsewhere;
}

Dispatcher::Outcome Dispatcher::Fail(const model::EventOutbox& e, const std::string& doc_key,
                                     const std::string& error_text, bool own, int64_t& next_try) {
  // The try is counted under a claim, on the event as it stands: a dispatcher that has tried it since
  // this one listed it (its next try is later now), given it up or booked it leaves nothing to count,
  // so each try is counted once and an event is given up once, whoever tried it.
  const int64_t now = NowMs();
  Outcome outcome = Outcome::kFailed;
  int64_t failures = 0;
  int64_t tries = 0;
  auto recorded = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    NORLA_ASSIGN_OR_RETURN(repo::OutboxClaim claim, outbox_->Claim(tx, e.id, now));
    if (claim != repo::OutboxClaim::kClaimed) {
      outcome = OutcomeOfClaim(claim);
      return core::Ok();
    }
    NORLA_ASSIGN_OR_RETURN(model::EventOutbox fresh, outbox_->Get(tx, e.id));
    failures = fresh.failures + 1;
    tries = fresh.retry_count + (own ? 1 : 0);
    next_try = now + WaitAfter(failures, waits_).count();
    NORLA_TRY(outbox_->RecordFailure(tx, e.id, repo::OutboxFailure{error_text, own, next_try, doc_key}));
    if (!own || tries < fresh.max_retries) return core::Ok();

    // Out of retries: the event stays pending with its error, out of the passes, and a failure-log row
    // tells people about it. It is never marked dispatched: nothing of it was booked.
    outcome = Outcome::kAbandoned;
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
  if (!recorded.ok()) {
    // The database takes no record of the try now: the event stays as it was, due, and the pass ends
    // rather than try the next ones into the same refusal.
    log::Error("finance dispatcher: record failed try failed; pass ended",
               {{"event_id", core::IdToString(e.id)},
                log::Err(error_text),
                {"record_error", recorded.error().Text()}});
    return Outcome::kDeferred;
  }
  if (outcome != Outcome::kFailed && outcome != Outcome::kAbandoned) return outcome;
  if (outcome == Outcome::kFailed && !own) outcome = Outcome::kStalled;
  log::Error("dispatcher: handler failed", {log::Err(error_text),
                                            {"event_type", e.event_type},
                                            {"event_id", core::IdToString(e.id)},
                                            {"tenant_id", e.tenant_id},
                                            {"failures", failures},
                                            {"retry_count", tries},
                                            {"next_try_in_ms", next_try - now}});
  if (outcome == Outcome::kAbandoned) {
    log::Warn("finance event abandoned",
              {{"event_id", core::IdToString(e.id)}, {"event_type", e.event_type}, {"retry_count", tries}});
  }
  return outcome;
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
