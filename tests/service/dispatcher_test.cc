// The finance event dispatcher: order, one transaction per event, tries spaced by growing waits, giving
// up only on the event's own faults, a document's events kept in order, events nobody handles, two
// dispatchers over one database, and the background loop's stop.
#include "service/finance/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bounds.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logger.h"
#include "db/db.h"
#include "db/migrate.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "service/finance/events.h"
#include "support/temp_db.h"
#include "support/threads.h"

namespace norla::service::finance {
namespace {

using norla::testing::RunTogether;

using std::chrono::milliseconds;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    // The passes see the time this clock gives: a test moves it past an event's wait.
    d_ = std::make_unique<Dispatcher>(r_.db, r_.event_outbox, r_.fin_event_fail_log, clock_);
  }

  int64_t NowMs() const {
    return std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count();
  }

  void Event(int64_t id, const std::string& type, const std::string& data = "{}", int max_retries = 5,
             const char* created_at = "2026-01-13 02:00:00") {
    model::EventOutbox e{.id = id, .tenant_id = 7, .event_type = type, .event_data = data};
    ASSERT_TRUE(r_.event_outbox->Create(e).ok());
    ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET max_retries=:m, created_at=:c WHERE id=:id",
                           {{"m", max_retries}, {"c", created_at}, {"id", id}})
                    .ok());
  }

  model::EventOutbox Stored(int64_t id) {
    return tdb_->Get<model::EventOutbox>("SELECT * FROM event_outbox WHERE id=:id", {{"id", id}}).value();
  }

  int64_t Count(const char* sql) { return tdb_->Get<int64_t>(sql).value(); }

  core::FakeClock clock_{core::TimePoint(std::chrono::seconds(1'800'000'000))};
  testing::TempDb tdb_;
  repo::Repos r_;
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(DispatcherTest, HandsEventsOverOldestFirstAndMarksUnhandledTypes) {
  std::vector<int64_t> seen;
  d_->Subscribe("A", [&](db::Tx&, const finance::Event& e) -> core::Status {
    EXPECT_EQ(e.tenant_id, 7);
    EXPECT_EQ(std::to_string(e.id), std::string(e.data));
    seen.push_back(std::stoll(std::string(e.data)));
    return core::Ok();
  });
  Event(30, "A", "30", 5, "2026-01-13 02:00:01");
  Event(20, "A", "20");
  Event(10, "A", "10");  // same second as 20: identifier decides
  Event(40, "DocumentUnaudited");
  Event(50, "PosShiftCompleted");

  PassResult r = d_->RunOnce();
  EXPECT_EQ(r.handled, 5);
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 20, 30}));
  for (int64_t id : {10, 20, 30, 40, 50}) {
    EXPECT_EQ(Stored(id).dispatched, 1) << id;
    EXPECT_TRUE(Stored(id).dispatched_at.valid) << id;
  }
  EXPECT_EQ(d_->RunOnce().handled, 0);
  EXPECT_EQ(seen.size(), 3u);
}

// An event whose own data the handler refuses is tried again after growing waits, each try counted, and
// given up once its max_retries are used up: one failure-log row, the event kept pending with its error.
// It holds no other document's events back meanwhile.
TEST_F(DispatcherTest, EventsOwnFaultIsTriedAfterGrowingWaitsThenGivenUpWithoutHoldingOthersBack) {
  const core::Error own_faults[] = {
      core::Error::New(errcode::kBadRequest, "event data: total_amount is not a number"),
      core::Error::NoRows(),  // a reference it names does not exist
  };
  for (const core::Error& fault : own_faults) {
    SCOPED_TRACE(fault.Text());
    tdb_->Exec("DELETE FROM event_outbox").value();
    tdb_->Exec("DELETE FROM fin_event_fail_log").value();
    int newer_calls = 0;
    // The failing handler writes first: its write must vanish with the failure.
    d_->Subscribe("Bad", [&](db::Tx& tx, const finance::Event&) -> core::Status {
      NORLA_TRY(tx.Exec("INSERT INTO fin_event_fail_log (id, tenant_id, event_type) VALUES (999, 7, 'x')"));
      return fault;
    });
    d_->Subscribe("Good", [&](db::Tx&, const finance::Event&) -> core::Status {
      ++newer_calls;
      return core::Ok();
    });
    Event(1, "Bad", R"({"k":1})", 3);
    Event(3, "Good", "{}", 5, "2026-01-13 02:00:05");

    PassResult first = d_->RunOnce();
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(first.handled, 1);
    // The newer event is handled while the older one waits for its next try.
    EXPECT_EQ(newer_calls, 1);
    EXPECT_EQ(Stored(1).retry_count, 1);
    EXPECT_EQ(Stored(1).failures, 1);
    EXPECT_EQ(Stored(1).next_try_at, NowMs() + 1000);
    EXPECT_EQ(Stored(1).dispatched, 0);
    EXPECT_NE(Stored(1).last_error.str().find(fault.Text()), std::string::npos) << Stored(1).last_error.str();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log WHERE id=999"), 0);

    // Passes before its wait is over leave it be, however many come.
    clock_.Advance(milliseconds(999));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d_->RunOnce().failed, 0);
    clock_.Advance(milliseconds(1));
    EXPECT_EQ(d_->RunOnce().failed, 1);
    EXPECT_EQ(Stored(1).retry_count, 2);
    EXPECT_EQ(Stored(1).next_try_at, NowMs() + 2000);
    clock_.Advance(milliseconds(2000));
    PassResult last = d_->RunOnce();
    EXPECT_EQ(last.abandoned, 1);
    EXPECT_EQ(Stored(1).retry_count, 3);
    // Given up, but not done: it stays pending with its error, out of the passes.
    EXPECT_EQ(Stored(1).dispatched, 0);
    EXPECT_NE(Stored(1).last_error.str().find(fault.Text()), std::string::npos);
    clock_.Advance(std::chrono::hours(1));
    EXPECT_EQ(d_->RunOnce().handled + d_->RunOnce().failed + d_->RunOnce().abandoned, 0);

    auto logs = tdb_->Select<model::FinEventFailLog>("SELECT * FROM fin_event_fail_log");
    ASSERT_EQ(logs->size(), 1u);
    const auto& bad = (*logs)[0];
    EXPECT_EQ(bad.event_type.str(), "Bad");
    EXPECT_EQ(bad.event_data.str(), R"({"k":1})");
    EXPECT_NE(bad.error_msg.str().find(fault.Text()), std::string::npos) << bad.error_msg.str();
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.tenant_id, 7);
    EXPECT_EQ(bad.retry_count, 3);
    EXPECT_EQ(newer_calls, 1);

    // Handed over again by resetting its count, it is booked once its handler succeeds.
    ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET retry_count=0 WHERE id=1").ok());
    d_->Subscribe("Bad", [](db::Tx&, const finance::Event&) -> core::Status { return core::Ok(); });
    EXPECT_EQ(d_->RunOnce().handled, 1);
    EXPECT_EQ(Stored(1).dispatched, 1);
  }
}

// A failure that is not the event's own (a table missing, a key the moment breaks, a handler that
// throws) is never given up, however often it comes: the event is tried again after a wait that doubles
// from a second up to half a minute, so that it is booked within a minute of the fault's end.
TEST_F(DispatcherTest, OtherFailuresAreTriedAgainAfterGrowingWaitsAndNeverGivenUp) {
  struct Case {
    const char* name;
    std::function<core::Status()> fail;
  };
  const Case cases[] = {
      {"missing table", [] { return core::Error::Internal("no such table: fin_cashflow"); }},
      {"key", [] { return core::Error::Conflict("UNIQUE constraint failed: fin_cashflow.flow_no"); }},
      {"wrapped", [] { return errcode::ErrInternal.Wrap("database or disk is full"); }},
      {"throws", []() -> core::Status { throw std::runtime_error("boom"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb_->Exec("DELETE FROM event_outbox").value();
    bool failing = true;
    d_->Subscribe("A", [&](db::Tx&, const finance::Event&) -> core::Status {
      if (failing) return c.fail();
      return core::Ok();
    });
    Event(1, "A", "{}", 1);  // one try allowed: a counted failure would give it up at once
    const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000, 30000, 30000};
    for (size_t n = 0; n < std::size(waits); ++n) {
      SCOPED_TRACE(n);
      PassResult r = d_->RunOnce();
      EXPECT_EQ(r.failed, 1);
      EXPECT_EQ(r.abandoned, 0);
      const auto e = Stored(1);
      EXPECT_EQ(e.failures, static_cast<int64_t>(n + 1));
      EXPECT_EQ(e.retry_count, 0);
      EXPECT_EQ(e.next_try_at - NowMs(), waits[n]);
      clock_.Advance(milliseconds(waits[n] - 1));
      EXPECT_EQ(d_->RunOnce().failed, 0);
      clock_.Advance(milliseconds(1));
    }
    failing = false;
    EXPECT_EQ(d_->RunOnce().handled, 1);
    EXPECT_EQ(Stored(1).dispatched, 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

// While an event fails for its own data, the later events of its document (by doc_no, or a till's
// txn_no) wait behind it and follow it in order once it goes through; other documents' events go on. An
// event given up no longer holds its document back.
TEST_F(DispatcherTest, ADocumentsLaterEventsWaitBehindItsFailingOne) {
  std::map<std::string, int> fails = {{"D1", 2}};  // D1's audit fails twice, then goes through
  std::vector<std::string> seen;
  auto doc = [](const finance::Event& e) {
    auto j = core::Json::parse(e.data, nullptr, false);
    return j.value("doc_no", j.value("txn_no", std::string()));
  };
  d_->Subscribe("Audit", [&](db::Tx&, const finance::Event& e) -> core::Status {
    const std::string no = doc(e);
    if (no == "D3") return core::Error::New(errcode::kBadRequest, "event data: doc_type is not a text");
    if (fails[no] > 0) {
      --fails[no];
      return core::Error::NoRows();  // what it names is not there (yet)
    }
    seen.push_back("audit " + no);
    return core::Ok();
  });
  d_->Subscribe("Void", [&](db::Tx&, const finance::Event& e) -> core::Status {
    seen.push_back("void " + doc(e));
    return core::Ok();
  });
  Event(1, "Audit", R"({"doc_no":"D1"})");
  Event(2, "Audit", R"({"doc_no":"D2"})", 5, "2026-01-13 02:00:01");
  Event(3, "Void", R"({"doc_no":"D1"})", 5, "2026-01-13 02:00:02");
  Event(4, "Audit", R"({"doc_no":"D3"})", 1, "2026-01-13 02:00:03");
  Event(5, "Void", R"({"doc_no":"D3"})", 5, "2026-01-13 02:00:04");
  Event(6, "Void", R"({"txn_no":"D1"})", 5, "2026-01-13 02:00:05");  // another tenant's D1
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET tenant_id=8 WHERE id=6").ok());

  PassResult first = d_->RunOnce();
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.held, 1);
  EXPECT_EQ(first.abandoned, 1);
  EXPECT_EQ(first.handled, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"audit D2", "void D3", "void D1"}));
  // The void of D1 waits for the audit's next try, and leaves the passes until then.
  EXPECT_EQ(Stored(3).dispatched, 0);
  EXPECT_EQ(Stored(3).next_try_at, Stored(1).next_try_at);
  EXPECT_EQ(Stored(3).failures, 0);
  EXPECT_EQ(d_->RunOnce().held, 0);

  clock_.Advance(milliseconds(1000));
  PassResult second = d_->RunOnce();
  EXPECT_EQ(second.failed, 1);
  EXPECT_EQ(second.held, 1);
  EXPECT_EQ(Stored(3).next_try_at, NowMs() + 2000);
  clock_.Advance(milliseconds(2000));
  EXPECT_EQ(d_->RunOnce().handled, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"audit D2", "void D3", "void D1", "audit D1", "void D1"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 1);  // D3's audit, given up
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 1);
}

// A try that fails for the database (not for the event's own data) holds every later event of its
// tenant, whatever document it reports, until the failed event goes through: they are not tried
// meanwhile (the wait is the failed event's, not each one's), and once the fault ends they follow it in
// the order written. Other tenants go on, even behind more held events than a pass takes. An event that
// fails for its own data holds only its document's later events, and nothing once given up. On one
// dispatcher and on two over one database.
TEST_F(DispatcherTest, ADatabaseFaultHoldsItsTenantsLaterEventsUntilItGoesThrough) {
  auto other = tdb_.OpenAnother();
  auto r2 = repo::NewRepos(other->driver(), other).value();
  for (int servers : {1, 2}) {
    SCOPED_TRACE(servers);
    tdb_->Exec("DELETE FROM event_outbox").value();
    tdb_->Exec("DELETE FROM fin_event_fail_log").value();
    std::mutex mu;
    std::atomic<bool> down{true};                    // tenant 7's bookings fail for the database
    std::map<int64_t, std::vector<int64_t>> booked;  // per tenant, in the order booked
    std::map<int64_t, int> tries;
    auto handler = [&](db::Tx&, const finance::Event& e) -> core::Status {
      const std::string doc = core::Json::parse(e.data, nullptr, false).value("doc_no", std::string());
      std::lock_guard g(mu);
      ++tries[e.id];
      if (doc == "BAD") return core::Error::New(errcode::kBadRequest, "event data: doc_type is not a text");
      if (down.load() && e.tenant_id == 7) return core::Error::Internal("no such table: fin_receivable");
      booked[e.tenant_id].push_back(e.id);
      return core::Ok();
    };
    std::vector<std::unique_ptr<Dispatcher>> dispatchers;
    for (repo::Repos* r : {&r_, &r2}) {
      if (static_cast<int>(dispatchers.size()) == servers) break;
      dispatchers.push_back(
          std::make_unique<Dispatcher>(r->db, r->event_outbox, r->fin_event_fail_log, clock_));
      dispatchers.back()->Subscribe("A", handler);
    }
    auto passes = [&](int n) {
      for (int i = 0; i < n; ++i) {
        RunTogether(servers, [&](int k) { dispatchers[static_cast<size_t>(k)]->RunOnce(); });
      }
    };
    auto event = [&](int64_t id, int64_t tenant, const std::string& doc, const char* at,
                     int max_retries = 5) {
      Event(id, "A", R"({"doc_no":")" + doc + R"("})", max_retries, at);
      ASSERT_TRUE(
          tdb_->Exec("UPDATE event_outbox SET tenant_id=:t WHERE id=:id", {{"t", tenant}, {"id", id}}).ok());
    };
    // Tenant 7: the event that will fail, then more of other documents than a pass takes.
    event(1, 7, "D1", "2026-01-13 02:00:00");
    for (int64_t id = 2; id <= 61; ++id) event(id, 7, "D" + std::to_string(id), "2026-01-13 02:00:01");
    // Tenant 8, written after all of them.
    for (int64_t id = 100; id <= 104; ++id) event(id, 8, "E" + std::to_string(id), "2026-01-13 02:00:02");
    // Tenant 9: one refused for its own data, given up after two tries, and a later one of its document.
    event(200, 9, "BAD", "2026-01-13 02:00:00", 2);
    event(201, 9, "K2", "2026-01-13 02:00:01");
    Event(202, "Void", R"({"doc_no":"BAD"})", 5, "2026-01-13 02:00:03");
    ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET tenant_id=9 WHERE id=202").ok());
    for (auto& d : dispatchers) {
      d->Subscribe("Void", [&](db::Tx&, const finance::Event& e) -> core::Status {
        std::lock_guard g(mu);
        booked[e.tenant_id].push_back(e.id);
        return core::Ok();
      });
    }

    passes(3);
    EXPECT_EQ(booked[8], (std::vector<int64_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(booked[9], (std::vector<int64_t>{201}));  // 202 waits behind 200, its document's
    EXPECT_TRUE(booked[7].empty());
    EXPECT_EQ(Stored(1).failures, 1);
    EXPECT_EQ(Stored(1).holds_tenant, 1);
    EXPECT_EQ(Stored(1).next_try_at, NowMs() + 1000);
    EXPECT_EQ(Stored(200).holds_tenant, 0);
    // The fault goes on for a minute, and the tenant goes on writing events.
    for (int second = 1; second <= 60; ++second) {
      clock_.Advance(std::chrono::seconds(1));
      if (second == 30) event(62, 7, "D62", "2026-01-13 02:00:04");
      passes(1);
    }
    EXPECT_TRUE(booked[7].empty());
    EXPECT_EQ(booked[9], (std::vector<int64_t>{201, 202}));  // 200 given up: it holds nothing back
    EXPECT_EQ(Stored(200).dispatched, 0);
    EXPECT_EQ(Stored(200).retry_count, 2);
    EXPECT_EQ(Stored(1).retry_count, 0);  // the database's failures never give an event up
    const int64_t last_try = NowMs();
    down = false;
    const int64_t next_try = Stored(1).next_try_at;
    EXPECT_GT(next_try, last_try);
    EXPECT_LE(next_try - last_try, 30'000);
    passes(2);  // before its wait is over, nothing of tenant 7 moves
    EXPECT_TRUE(booked[7].empty());
    clock_.Advance(milliseconds(next_try - last_try));
    for (int i = 0; i < 10 && booked[7].size() < 62; ++i) passes(1);

    std::vector<int64_t> in_order;
    for (int64_t id = 1; id <= 62; ++id) in_order.push_back(id);
    EXPECT_EQ(booked[7], in_order);
    for (int64_t id = 2; id <= 62; ++id) {
      EXPECT_EQ(tries[id], 1) << id;  // never tried while held
      EXPECT_EQ(Stored(id).failures, 0) << id;
    }
    EXPECT_GE(tries[1], 7);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 1);  // 200, given up
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE holds_tenant=1"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 1);
  }
  r2 = repo::Repos();
  other->Close();
}

// A handler's error of any length is kept with the event and in the failure log as far as their columns
// hold it: the event is given up all the same.
TEST_F(DispatcherTest, ALongErrorIsKeptAsFarAsItsColumnsHoldIt) {
  std::string error;
  for (int i = 0; i < 30000; ++i) error += "账";
  d_->Subscribe("Bad", [&](db::Tx&, const finance::Event&) -> core::Status {
    return core::Error::New(errcode::kBadRequest, error);
  });
  Event(1, "Bad", "{}", 1);
  EXPECT_EQ(d_->RunOnce().abandoned, 1);
  const std::string kept = Stored(1).last_error.str();
  EXPECT_LE(kept.size(), size_t{65535});
  EXPECT_NE(kept.find(error.substr(0, 60000)), std::string::npos);
  auto logs = tdb_->Select<model::FinEventFailLog>("SELECT * FROM fin_event_fail_log");
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(core::CountChars((*logs)[0].error_msg.str()), 255u);
  EXPECT_NE((*logs)[0].error_msg.str().find(error.substr(0, 600)), std::string::npos);
}

// Two dispatchers (two server programs over one database) passing at the same moments: an event whose
// data cannot be read is given up once, with one failure-log row, whichever of them does it. The finance
// handlers log such an event and count it done; a handler that refuses the data has the dispatcher count
// its tries and give it up when they are used up, each try counted once.
TEST_F(DispatcherTest, TwoDispatchersGiveAnUnreadableEventUpOnceWithOneFailureLogRow) {
  auto second = tdb_.OpenAnother();
  auto r2 = repo::NewRepos(second->driver(), second).value();
  struct Case {
    const char* name;
    bool refused;  // by a handler's error rather than logged by the finance handler
    int8_t status;
    int8_t dispatched;
    int64_t tries;
  };
  const Case cases[] = {
      {"finance handler", false, 0, 1, 0},
      {"refused", true, 2, 0, 3},
  };
  constexpr int kEvents = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb_->Exec("DELETE FROM event_outbox").value();
    tdb_->Exec("DELETE FROM fin_event_fail_log").value();
    std::vector<std::unique_ptr<Dispatcher>> dispatchers;
    for (repo::Repos* r : {&r_, &r2}) {
      auto d = std::make_unique<Dispatcher>(r->db, r->event_outbox, r->fin_event_fail_log, clock_);
      RegisterHandlers(*d, std::make_shared<FinanceService>(*r));
      if (c.refused) {
        d->Subscribe("PosCheckoutCompleted", [](db::Tx&, const finance::Event&) -> core::Status {
          return core::Error::New(errcode::kBadRequest, "event data: not valid JSON");
        });
      }
      dispatchers.push_back(std::move(d));
    }
    // Cut short, each its own: not JSON. Several tenants, so that the two meet on each other's events.
    for (int i = 0; i < kEvents; ++i) {
      model::EventOutbox e{.id = 100 + i,
                           .tenant_id = 1 + i % 4,
                           .event_type = "PosCheckoutCompleted",
                           .event_data = R"({"txn_no":"T)" + std::to_string(i) + R"(","payments":[)"};
      ASSERT_TRUE(r_.event_outbox->Create(e).ok());
    }
    ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET max_retries=3").ok());
    auto live = [&] {
      return Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0 AND retry_count<max_retries");
    };
    for (int round = 0; round < 20 && live() > 0; ++round) {
      RunTogether(2, [&](int i) {
        for (int pass = 0; pass < 3; ++pass) dispatchers[static_cast<size_t>(i)]->RunOnce();
      });
      clock_.Advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), kEvents);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT event_data FROM fin_event_fail_log GROUP BY event_data "
                    "HAVING COUNT(*) > 1) x"),
              0);
    EXPECT_EQ(
        Count(("SELECT COUNT(*) FROM fin_event_fail_log WHERE status=" + std::to_string(c.status)).c_str()),
        kEvents);
    // Each try counted once: exactly as many as the event was allowed.
    EXPECT_EQ(
        Count(("SELECT COUNT(*) FROM event_outbox WHERE dispatched=" + std::to_string(c.dispatched) +
               " AND retry_count=" + std::to_string(c.tries) + " AND failures=" + std::to_string(c.tries))
                  .c_str()),
        kEvents);
  }
  r2 = repo::Repos();
  second->Close();
}

// Events an earlier version gave up after a few failures of any kind (no failures counted) are handed
// over again when the program next starts; one given up for its own faults stays given up.
TEST_F(DispatcherTest, EventsGivenUpByAnEarlierVersionAreHandedOverAgainAtStart) {
  std::vector<int64_t> seen;
  d_->Subscribe("A", [&](db::Tx&, const finance::Event& e) -> core::Status {
    seen.push_back(e.id);
    return core::Ok();
  });
  Event(1, "A");
  Event(2, "A");
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET retry_count=5, last_error='no such table: fin_cashflow' "
                         "WHERE id=1")
                  .ok());
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET retry_count=5, failures=5, last_error='errcode 10001: x' "
                         "WHERE id=2")
                  .ok());
  EXPECT_EQ(d_->RunOnce().handled, 0);

  // The start: the migrations run (the file that counts failures as if for the first time).
  ASSERT_TRUE(tdb_->Exec("DELETE FROM schema_migrations WHERE name='001105_event_retry_waits.up.sql'").ok());
  auto migrated = db::RunMigrations(*tdb_.db());
  ASSERT_TRUE(migrated.ok()) << migrated.error().Text();
  EXPECT_EQ(d_->RunOnce().handled, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1}));
  EXPECT_EQ(Stored(1).dispatched, 1);
  EXPECT_EQ(Stored(2).dispatched, 0);
  EXPECT_EQ(Stored(2).retry_count, 5);
  // Every start after changes nothing more.
  ASSERT_TRUE(tdb_->Exec("DELETE FROM schema_migrations WHERE name='001105_event_retry_waits.up.sql'").ok());
  ASSERT_TRUE(db::RunMigrations(*tdb_.db()).ok());
  EXPECT_EQ(d_->RunOnce().handled, 0);
}

TEST_F(DispatcherTest, FailuresOfTheMomentUseUpNoTriesAndKeepTheOrder) {
  const core::Error transient[] = {
      core::Error::Busy("Error 1205: Lock wait timeout exceeded"),
      core::Error::Busy("database is locked"),
      core::Error::Unavailable("no identifier node held"),
  };
  for (const core::Error& err : transient) {
    SCOPED_TRACE(err.Text());
    tdb_->Exec("DELETE FROM event_outbox").value();
    int fails = 3;
    std::vector<int64_t> seen;
    d_->Subscribe("A", [&](db::Tx&, const finance::Event& e) -> core::Status {
      if (fails > 0) {
        --fails;
        return err;
      }
      seen.push_back(e.id);
      return core::Ok();
    });
    Event(1, "A", "{}", 1);  // a single try allowed: a counted failure would give it up at once
    Event(2, "A", "{}", 1, "2026-01-13 02:00:01");
    for (int pass = 0; pass < 3; ++pass) {
      PassResult r = d_->RunOnce();
      EXPECT_TRUE(r.deferred);
      EXPECT_EQ(r.handled + r.failed + r.abandoned, 0);  // the newer event waits behind the older
    }
    EXPECT_EQ(Stored(1).retry_count, 0);
    EXPECT_EQ(d_->RunOnce().handled, 2);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

TEST_F(DispatcherTest, BackgroundLoopRunsOnNotifyAndStopsWithoutWaitingForTheTick) {
  d_->Subscribe("A", [](db::Tx&, const finance::Event&) -> core::Status { return core::Ok(); });
  Event(1, "A");
  d_->Start(std::chrono::hours(1));
  d_->Notify();
  for (int i = 0; i < 500 && Stored(1).dispatched == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Stored(1).dispatched, 1);
  d_->Stop();  // returns at once although the next tick is an hour away
  d_->Stop();
  Event(2, "A");
  d_->Notify();
  EXPECT_EQ(Stored(2).dispatched, 0);
}

// Till sales booked by the real handlers through the background loop.
class DispatcherTillTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    auto svc = std::make_shared<FinanceService>(r_);
    RegisterHandlers(*d_, svc);
    // The seam: bookings fail on a lock wait, as they do while the database is held up, for as long as
    // `failing_` is set.
    d_->Subscribe("PosCheckoutCompleted", [this, svc](db::Tx& tx, const finance::Event& e) -> core::Status {
      if (failing_.load()) {
        ++failed_tries_;
        return core::Error::Busy("Error 1205: Lock wait timeout exceeded; try restarting transaction");
      }
      return svc->OnPosCheckout(tx, e);
    });
  }
  void TearDown() override { d_->Stop(); }

  // A till sale of 10.00 in cash, numbered by `n`.
  void Sale(int64_t n) {
    model::EventOutbox e{.id = n,
                         .tenant_id = 7,
                         .event_type = "PosCheckoutCompleted",
                         .event_data = R"({"txn_no":"T)" + std::to_string(n) +
                                       R"(","payments":[{"method_name":"现金","amount":10}]})"};
    auto st = r_.event_outbox->Create(e);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  int64_t Pending() { return Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"); }
  // Waits for the dispatcher to take up every pending event; a generous bound only ends a hung run.
  void WaitDrained() {
    for (int i = 0; i < 6000 && Pending() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::atomic<bool> failing_{false};
  std::atomic<int> failed_tries_{0};
};

TEST_F(DispatcherTillTest, EverySaleIsBookedAfterBookingsFailedForAWhileAsSalesWentOn) {
  constexpr int kSales = 120;
  d_->Start(std::chrono::milliseconds(5));
  failing_ = true;
  // Sales go on while every booking fails, many times longer than a few tries of a pass take.
  for (int n = 1; n <= kSales; ++n) {
    Sale(n);
    if (n == kSales / 2) {
      for (int i = 0; i < 500 && failed_tries_.load() < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_GE(failed_tries_.load(), 50);
  failing_ = false;
  WaitDrained();
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT ref_no) FROM fin_cashflow WHERE category='销售收入'"), kSales);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow"), kSales);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE retry_count>0"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

// Two server programs book till sales while, for 40 seconds, every booking fails with an error that is
// no failure of the moment (the cash-flow table is gone) and sales go on at four tills: each event is
// tried again after its waits, many more times than a few, none is given up, and soon after the table is
// back every sale has its one cash-flow row.
TEST_F(DispatcherTillTest, EverySaleIsBookedOnceAfterBookingsFailedForFortySecondsOnTwoServers) {
  auto second = tdb_.OpenAnother();
  auto r2 = repo::NewRepos(second->driver(), second).value();
  // The tens of thousands of failed tries each log an error: only the outcome counts here.
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::kFatal);
  struct Restore {
    log::Level level;
    ~Restore() { log::SetLevel(level); }
  } restore{level};
  {
    // Waits shorter than the program's, so that each event is tried many times over in the 40 seconds.
    const RetryWaits waits{milliseconds(200), milliseconds(3000)};
    std::vector<std::unique_ptr<Dispatcher>> dispatchers;
    for (repo::Repos* r : {&r_, &r2}) {
      auto d = std::make_unique<Dispatcher>(r->db, r->event_outbox, r->fin_event_fail_log,
                                            core::SystemClock(), waits);
      RegisterHandlers(*d, std::make_shared<FinanceService>(*r));
      d->Start(milliseconds(20));
      dispatchers.push_back(std::move(d));
    }
    std::atomic<bool> selling{true};
    std::atomic<int64_t> sales{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> tills;
    for (int t = 0; t < 4; ++t) {
      repo::Repos& r = t % 2 == 0 ? r_ : r2;  // each program takes the sales of two tills
      tills.emplace_back([&, repos = &r] {
        while (selling.load()) {
          const int64_t n = ++sales;
          model::EventOutbox e{.id = n,
                               .tenant_id = 7,
                               .event_type = "PosCheckoutCompleted",
                               .event_data = R"({"txn_no":"T)" + std::to_string(n) +
                                             R"(","payments":[{"method_name":"现金","amount":10}]})"};
          if (!repos->event_outbox->Create(e).ok()) ++refused;
          std::this_thread::sleep_for(milliseconds(100));
        }
      });
    }
    auto rename = [&](const char* from, const char* to) {
      auto st = tdb_->Exec(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
      EXPECT_TRUE(st.ok()) << st.error().Text();
    };
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rename("fin_cashflow", "fin_cashflow_away");
    const int64_t before = sales.load();
    std::this_thread::sleep_for(std::chrono::seconds(40));
    const int64_t during = sales.load() - before;
    rename("fin_cashflow_away", "fin_cashflow");
    const auto back = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    selling = false;
    for (auto& t : tills) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(during, 200);
    // A minute after the table came back at the latest; the bound only ends a run that went wrong.
    while (Pending() > 0 && std::chrono::steady_clock::now() - back < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(Pending(), 0);
    dispatchers.clear();
  }
  const int64_t total = Count("SELECT COUNT(*) FROM event_outbox");
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT ref_no) FROM fin_cashflow"), total);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow"), total);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE retry_count>0"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
  // The sales of the first moments of the fault were tried many more times than the few a give-up
  // after five tries would have left them.
  EXPECT_GE(Count("SELECT MAX(failures) FROM event_outbox"), 10);
  r2 = repo::Repos();
  second->Close();
}

TEST_F(DispatcherTillTest, ABurstOfSalesIsWorkedOffWithoutWaitingForTicks) {
  constexpr int kSales = 400;
  std::vector<std::thread> tills;
  for (int t = 0; t < 4; ++t) {
    tills.emplace_back([this, t] {
      for (int n = 1; n <= kSales / 4; ++n) Sale(t * (kSales / 4) + n);
    });
  }
  for (auto& t : tills) t.join();
  // No tick comes in this run: one wake-up has to work off the whole backlog, a batch after another.
  d_->Start(std::chrono::hours(1));
  d_->Notify();
  WaitDrained();
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT ref_no) FROM fin_cashflow"), kSales);
}

}  // namespace
}  // namespace norla::service::finance
