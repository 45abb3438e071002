// The finance event dispatcher: order, one transaction per event, bounded retries and abandonment,
// events nobody handles, and the background loop's stop.
#include "service/finance/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bounds.h"
#include "core/error.h"
#include "db/db.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "service/finance/events.h"
#include "support/temp_db.h"

namespace norla::service::finance {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    d_ = std::make_unique<Dispatcher>(r_.db, r_.event_outbox, r_.fin_event_fail_log);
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

TEST_F(DispatcherTest, FailingEventIsRetriedThenAbandonedWithoutHoldingNewerOnesBack) {
  int newer_calls = 0;
  // The failing handler writes first: its write must vanish with the failure.
  d_->Subscribe("Bad", [&](db::Tx& tx, const finance::Event&) -> core::Status {
    NORLA_TRY(tx.Exec("INSERT INTO fin_event_fail_log (id, tenant_id, event_type) VALUES (999, 7, 'x')"));
    return core::Error::Internal("ledger unavailable");
  });
  d_->Subscribe("Throws",
                [&](db::Tx&, const finance::Event&) -> core::Status { throw std::runtime_error("boom"); });
  d_->Subscribe("Good", [&](db::Tx&, const finance::Event&) -> core::Status {
    ++newer_calls;
    return core::Ok();
  });
  Event(1, "Bad", R"({"k":1})", 3);
  Event(2, "Throws", "{}", 1);
  Event(3, "Good", "{}", 5, "2026-01-13 02:00:05");

  PassResult first = d_->RunOnce();
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.abandoned, 1);  // one try allowed
  EXPECT_EQ(first.handled, 1);
  // The newer event of the same tenant is handled while the older one is still pending: the pass does
  // not keep a tenant's events in order.
  EXPECT_EQ(newer_calls, 1);
  EXPECT_EQ(Stored(1).retry_count, 1);
  EXPECT_EQ(Stored(1).dispatched, 0);
  EXPECT_EQ(Stored(1).last_error.str().find("ledger unavailable") != std::string::npos, true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log WHERE id=999"), 0);

  EXPECT_EQ(d_->RunOnce().failed, 1);
  EXPECT_EQ(Stored(1).retry_count, 2);
  PassResult last = d_->RunOnce();
  EXPECT_EQ(last.abandoned, 1);
  EXPECT_EQ(Stored(1).retry_count, 3);
  // Given up, but not done: it stays pending with its error, out of the passes.
  EXPECT_EQ(Stored(1).dispatched, 0);
  EXPECT_NE(Stored(1).last_error.str().find("ledger unavailable"), std::string::npos);
  EXPECT_EQ(d_->RunOnce().handled + d_->RunOnce().failed, 0);

  auto logs = tdb_->Select<model::FinEventFailLog>("SELECT * FROM fin_event_fail_log ORDER BY event_type");
  ASSERT_EQ(logs->size(), 2u);
  const auto& bad = (*logs)[0];
  EXPECT_EQ(bad.event_type.str(), "Bad");
  EXPECT_EQ(bad.event_data.str(), R"({"k":1})");
  EXPECT_NE(bad.error_msg.str().find("ledger unavailable"), std::string::npos) << bad.error_msg.str();
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.tenant_id, 7);
  EXPECT_EQ(bad.retry_count, 3);
  EXPECT_NE((*logs)[1].error_msg.str().find("boom"), std::string::npos);
  EXPECT_EQ(Stored(2).dispatched, 0);
  EXPECT_NE(Stored(2).last_error.str().find("boom"), std::string::npos);
  EXPECT_EQ(newer_calls, 1);

  // Handed over again by resetting its count, it is booked once its handler succeeds.
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET retry_count=0 WHERE id=2").ok());
  d_->Subscribe("Throws", [](db::Tx&, const finance::Event&) -> core::Status { return core::Ok(); });
  EXPECT_EQ(d_->RunOnce().handled, 1);
  EXPECT_EQ(Stored(2).dispatched, 1);
}

// A handler's error of any length is kept with the event and in the failure log as far as their columns
// hold it: the event is given up all the same.
TEST_F(DispatcherTest, ALongErrorIsKeptAsFarAsItsColumnsHoldIt) {
  std::string error;
  for (int i = 0; i < 30000; ++i) error += "账";
  d_->Subscribe("Bad", [&](db::Tx&, const finance::Event&) -> core::Status {
    return core::Error::Internal(error);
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
    model::EventOutbox e{.id = n, .tenant_id = 7, .event_type = "PosCheckoutCompleted",
                         .event_data = R"({"txn_no":"T)" + std::to_string(n) +
                                       R"(","payments":[{"method_name":"现金","amount":10}]})"};
    auto st = r_.event_outbox->Create(e);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  int64_t Pending() { return Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"); }
  // Waits for the dispatcher to take up every pending event; a generous bound only ends a hung run.
  void WaitDrained() {
    for (int i = 0; i < 6000 && Pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
