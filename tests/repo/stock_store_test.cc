/*
 * Tests stock quantities with their average cost, the stock ledger, count sheets, price changes
 * and the outbox of events waiting to be dispatched, all against a temporary database. Rows are
 * written through the stores, with plain SQL where a test needs an exact time stamp or a state set
 * directly. An outbox event is created, listed by ListPending and claimed, and then either marked
 * as processed or given a recorded failure with a time for its next try. The current time is
 * passed in to ListPending and Claim, so the tests can move through time without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::InvStock;

// The dispatcher's "now" (milliseconds since 1970) in the outbox tests.
constexpr int64_t kNow = 1'800'000'000'000;

class StockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // A stock row with the given quantity and cost.
  InvStock Row(int64_t warehouse, int64_t product, double qty, double cost, int64_t tenant = 10) {
    // UpdateQty adds to what the row holds, so the result equals the given quantity and cost only
    // if the row is new. A second call for the same tenant, warehouse and product would add the
    // amounts up.
    auto s = r_.inv_stock->GetOrCreate(tenant, warehouse, product);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(r_.inv_stock->UpdateQty(tenant, s->id, qty, cost).ok());
    // The row is read again because s still holds the values from before the update.
    return *r_.inv_stock->GetByWarehouseProduct(tenant, warehouse, product);
  }

  // Declared before r_ so that it is destroyed after the stores built on it.
  testing::TempDb tdb_;
  Repos r_;
};

// UpdateQty takes changes, not new totals. The average is cost divided by quantity while the
// quantity is above zero, and 0 otherwise. In the second case 10 + 5 = 15 and 50 + 40 = 90, which
// gives 90 / 15 = 6.
TEST_F(StockStoreTest, UpdateQtyKeepsTheMovingAverage) {
  struct Case {
    double qty0, cost0, dq, dc;
    double qty, cost, avg;
  };
  const Case cases[] = {
      {10, 50, -10, -50, 0, 0, 0},   // down to zero: no average
      {10, 50, 5, 40, 15, 90, 6},    // in
      {2, 10, -5, -25, -3, -15, 0},  // below zero: no average, the cost keeps its running sum
      {-3, -15, 5, 25, 2, 10, 5},    // back above zero
      {0, 0, 4, 10, 4, 10, 2.5},
  };
  // A new product for each case gives it a fresh zero row to start from. The number also appears
  // in failure messages, where product 1 means the first case.
  int64_t product = 1;
  for (const auto& c : cases) {
    InvStock s = Row(1, product, c.qty0, c.cost0);
    ASSERT_TRUE(r_.inv_stock->UpdateQty(10, s.id, c.dq, c.dc).ok());
    auto got = r_.inv_stock->GetByWarehouseProduct(10, 1, product);
    ASSERT_TRUE(got.ok());
    EXPECT_DOUBLE_EQ(got->qty, c.qty) << product;
    EXPECT_DOUBLE_EQ(got->cost_amount, c.cost) << product;
    EXPECT_DOUBLE_EQ(got->avg_cost, c.avg) << product;
    ++product;
  }
}

// The row is matched by tenant and id together. As a call that matches nothing returns ok, the
// quantity has to be read back to show that it did not change.
TEST_F(StockStoreTest, UpdateQtyTouchesOnlyTheCallersTenant) {
  InvStock s = Row(1, 1, 10, 50);
  ASSERT_TRUE(r_.inv_stock->UpdateQty(11, s.id, 100, 100).ok());  // another tenant: nothing
  EXPECT_DOUBLE_EQ(r_.inv_stock->GetByWarehouseProduct(10, 1, 1)->qty, 10);
  ASSERT_TRUE(r_.inv_stock->UpdateQty(10, 999, 1, 1).ok());  // no such row: no error
}

// GetByWarehouseProduct reports a missing row, while GetOrCreate makes it. For a row that exists,
// GetOrCreate returns it as it stands: after 3 is added, the second call gives the same id with
// quantity 3.
TEST_F(StockStoreTest, GetOrCreateMakesOneZeroRow) {
  EXPECT_TRUE(r_.inv_stock->GetByWarehouseProduct(10, 1, 1).error().IsNoRows());
  auto first = r_.inv_stock->GetOrCreate(10, 1, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->qty, 0);
  EXPECT_EQ(first->tenant_id, 10);
  EXPECT_NE(first->id, 0);
  EXPECT_EQ(first->updated_at.size(), 19u);
  ASSERT_TRUE(r_.inv_stock->UpdateQty(10, first->id, 3, 6).ok());
  auto again = r_.inv_stock->GetOrCreate(10, 1, 1);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->qty, 3);
  EXPECT_NE(r_.inv_stock->GetOrCreate(11, 1, 1)->id, first->id);  // per tenant
}

// Eight threads ask for the same missing row, so several may find it absent and try to insert it.
// One insert has to win, and the other threads must get that row's id instead of a conflict.
TEST_F(StockStoreTest, ConcurrentFirstGetOrCreateGivesOneRowAndNoError) {
  constexpr int kThreads = 8;
  // A thread writes only to its own element and the vector is not resized meanwhile, so no lock is
  // needed. The values are read after the joins.
  std::vector<int64_t> ids(kThreads);
  std::atomic<int> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto s = r_.inv_stock->GetOrCreate(10, 1, 42);
      if (s.ok()) {
        ids[t] = s->id;
      } else {
        ++errors;
      }
    });
  }
  // The threads spin until this is set, so they make their calls at nearly the same time instead
  // of one finishing before the next is started.
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
  // The ids agreeing does not rule out a second row that no thread was given, so the table itself
  // is counted.
  EXPECT_EQ(*tdb_->Get<int64_t>("SELECT COUNT(*) FROM inv_stock WHERE product_id=42"), 1);
}

TEST_F(StockStoreTest, ListsOfStockRows) {
  auto st = tdb_->Exec(
      "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES "
      "(1, 10, 'A1', 'Apple'), (2, 10, 'B2', 'Banana'), (3, 10, 'C3', 'Cherry')");
  ASSERT_TRUE(st.ok());
  // In warehouse 1, tenant 10 ends up with 20 of product 1, 0 of product 2, 5 of product 3 and 1
  // of product 9. The expected orders by quantity below follow from these numbers.
  Row(1, 3, 5, 10);
  Row(1, 1, 20, 10);
  Row(1, 2, 0, 0);
  Row(2, 1, 7, 14);
  Row(1, 9, 1, 1);  // no product row
  // The same warehouse and product for tenant 11: a list that missed the tenant would show product
  // 1 once more.
  Row(1, 1, 99, 1, 11);

  // Leaves out product 2, whose quantity is 0, but keeps product 9, which has stock and no product
  // row. ListByWarehouse below does return the zero row.
  auto positive = r_.inv_stock->ListAllByWarehouse(10, 1);
  ASSERT_TRUE(positive.ok());
  std::vector<int64_t> products;
  for (const auto& s : *positive) products.push_back(s.product_id);
  EXPECT_EQ(products, (std::vector<int64_t>{1, 3, 9}));
  EXPECT_EQ(r_.inv_stock->ListByProduct(10, 1)->size(), 2u);

  struct Case {
    int64_t warehouse, product;
    const char *keyword, *order_by;
    std::vector<int64_t> want;  // product ids, in order
  };
  // A warehouse or product of 0 means no filter on it, so the last case finds product 1 in
  // warehouses 1 and 2. An order_by that is not allowed is no error; the default order is used.
  // The keyword is trimmed here, unlike in the product list, so "  an  " finds Banana.
  const Case cases[] = {
      {1, 0, "", "", {1, 2, 3, 9}},
      {1, 0, "", "qty:desc", {1, 3, 9, 2}},
      {1, 0, "", "qty", {2, 9, 3, 1}},
      {1, 0, "", "product_name", {1, 2, 3, 9}},  // not allowed: default order
      {1, 0, "", "qty;drop table x", {1, 2, 3, 9}},
      {1, 0, "  an  ", "", {2}},  // trimmed; only rows with a product
      {1, 0, "c3", "", {3}},
      {0, 1, "", "", {1, 1}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    q.order_by = c.order_by;
    auto r = r_.inv_stock->ListByWarehouse(10, c.warehouse, c.product, q);
    ASSERT_TRUE(r.ok()) << c.order_by;
    std::vector<int64_t> got;
    for (const auto& s : r->items) got.push_back(s.product_id);
    EXPECT_EQ(got, c.want) << c.keyword << "/" << c.order_by;
    EXPECT_EQ(r->total, static_cast<int64_t>(c.want.size()));
  }
}

// Moves a UTC stamp by whole seconds, backwards for a negative number. It uses EXPECT because a
// GoogleTest ASSERT returns without a value and so cannot be used in a function that returns a
// string; after a failed parse the function therefore still goes on.
std::string Shift(const std::string& utc, int seconds) {
  core::TimePoint t;
  EXPECT_TRUE(core::ParseUTC(utc, t));
  return core::FormatUTC(t + std::chrono::seconds(seconds));
}

// Stamps are stored in UTC but the filter takes local dates. The entries are placed relative to
// computed bounds and not at fixed hours, so the cases do not depend on one particular time zone.
TEST_F(StockStoreTest, LedgerListFiltersByDocumentAndLocalDays) {
  // Stamps around the UTC bounds of the local day 2025-03-10.
  const std::string start = core::LocalDayStartUTC("2025-03-10");
  // The end is exclusive: a stamp equal to it already belongs to the next local day. Entries 2 and
  // 3 therefore lie on 10 March, entry 1 a second before it, and entry 4 on 11 March.
  const std::string end = core::LocalDayEndExclusiveUTC("2025-03-10");
  struct Entry {
    int64_t id;
    const char* doc;
    std::string at;
  };
  const Entry entries[] = {
      {1, "CD001", Shift(start, -1)},
      {2, "CD001", start},
      {3, "SD002", Shift(end, -1)},
      {4, "SD002", end},
  };
  for (const auto& e : entries) {
    model::InvStockLog l{.id = e.id,
                         .tenant_id = 10,
                         .warehouse_id = 1,
                         .product_id = 1,
                         .doc_no = e.doc,
                         .biz_type = "CD",
                         .direction = 1,
                         .qty = 1};
    ASSERT_TRUE(r_.inv_stock_log->Create(l).ok());
    // The stamp is overwritten after Create because the cases depend on its exact second.
    ASSERT_TRUE(
        tdb_->Exec("UPDATE inv_stock_log SET created_at=:at WHERE id=:id", {{"at", e.at}, {"id", e.id}})
            .ok());
  }
  // Has the same document number as entries 1 and 2, but for tenant 11. It must stay out of the
  // lists of tenant 10 and survive the deletion by document number below.
  model::InvStockLog other{.id = 5,
                           .tenant_id = 11,
                           .warehouse_id = 1,
                           .product_id = 1,
                           .doc_no = "CD001",
                           .biz_type = "CD",
                           .direction = 1,
                           .qty = 1};
  ASSERT_TRUE(r_.inv_stock_log->Create(other).ok());

  struct Case {
    StockLogFilter f;
    const char* keyword;
    std::vector<int64_t> want;
  };
  // A field left unset does not filter, so giving only an end date leaves the start open and
  // returns 3, 2 and 1. The newest entry comes first, and the keyword matches the document number
  // regardless of case.
  const Case cases[] = {
      {{}, "", {4, 3, 2, 1}},
      {{.doc_no = "CD001"}, "SD", {2, 1}},  // the exact number wins over the keyword
      {{}, "sd", {4, 3}},
      {{.from = "2025-03-10", .to = "2025-03-10"}, "", {3, 2}},  // the whole local day, nothing else
      {{.to = "2025-03-10"}, "", {3, 2, 1}},
      {{.from = "2025-03-11"}, "", {4}},
      {{.product_id = 2}, "", {}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    auto r = r_.inv_stock_log->List(10, q, c.f);
    ASSERT_TRUE(r.ok());
    std::vector<int64_t> got;
    for (const auto& l : r->items) got.push_back(l.id);
    EXPECT_EQ(got, c.want) << c.f.doc_no << "/" << c.keyword << "/" << c.f.from << "-" << c.f.to;
    EXPECT_EQ(r->total, static_cast<int64_t>(c.want.size()));
  }
  EXPECT_EQ(r_.inv_stock_log->ListByDocNo(10, "CD001")->size(), 2u);
  ASSERT_TRUE(r_.inv_stock_log->DeleteByDocNo(10, "CD001").ok());
  EXPECT_TRUE(r_.inv_stock_log->ListByDocNo(10, "CD001")->empty());
  EXPECT_EQ(r_.inv_stock_log->ListByDocNo(11, "CD001")->size(), 1u);
}

TEST_F(StockStoreTest, CountSheets) {
  model::InvCountHeader h{.id = 1, .tenant_id = 10, .count_no = "PD001", .warehouse_id = 1};
  ASSERT_TRUE(r_.inv_count_header->Create(h).ok());
  // Id 2 is not taken, so the conflict comes from the repeated count_no.
  EXPECT_TRUE(
      r_.inv_count_header->Create(model::InvCountHeader{.id = 2, .tenant_id = 10, .count_no = "PD001"})
          .error()
          .IsConflict());

  // Lines: all or none.
  std::vector<model::InvCountLine> bad = {
      {.id = 10, .tenant_id = 10, .count_no = "PD001", .product_id = 1, .system_qty = 10},
      {.id = 10, .tenant_id = 10, .count_no = "PD001", .product_id = 2, .system_qty = 4}};
  // Both lines have id 10, so the second cannot be stored, and the first must be undone with it.
  // With two different ids the same lines are accepted below.
  EXPECT_TRUE(r_.inv_count_line->BatchCreate(bad).error().IsConflict());
  EXPECT_TRUE(r_.inv_count_line->ListByCountNo(10, "PD001")->empty());
  bad[1].id = 11;
  ASSERT_TRUE(r_.inv_count_line->BatchCreate(bad).ok());

  // This also works out diff_qty as the counted quantity less system_qty: 7 - 10 = -3. Tenant,
  // sheet number and line id must all fit, or nothing is changed.
  ASSERT_TRUE(r_.inv_count_line->UpdateActualQty(10, "PD001", 10, 7).ok());
  ASSERT_TRUE(r_.inv_count_line->UpdateActualQty(10, "PD999", 11, 100).ok());  // another sheet: nothing
  ASSERT_TRUE(r_.inv_count_line->UpdateActualQty(11, "PD001", 11, 100).ok());  // another tenant: nothing
  auto lines = r_.inv_count_line->ListByCountNo(10, "PD001");
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].actual_qty, 7);
  EXPECT_EQ((*lines)[0].diff_qty, -3);
  EXPECT_EQ((*lines)[1].actual_qty, 0);

  // The value tells whether this very call finalized the sheet: true the first time, false for a
  // sheet that is already final or unknown. Neither false is an error, so a caller has to look at
  // the value and not just at ok().
  auto first = r_.inv_count_header->FinalizeIfPending(10, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*r_.inv_count_header->FinalizeIfPending(10, 1));
  EXPECT_FALSE(*r_.inv_count_header->FinalizeIfPending(10, 99));
  EXPECT_EQ(r_.inv_count_header->GetByID(10, 1)->status, 1);
  // Unlike FinalizeIfPending, this can take a finalized sheet back to status 0.
  ASSERT_TRUE(r_.inv_count_header->UpdateStatus(10, 1, 0).ok());
  EXPECT_EQ(r_.inv_count_header->GetByID(10, 1)->status, 0);

  h.warehouse_name = "Main";
  h.remark = "spring count";
  // Lines refer to their sheet by count_no. Update leaves the stored number alone and ignores the
  // new one without an error.
  h.count_no = "CHANGED";
  ASSERT_TRUE(r_.inv_count_header->Update(h).ok());
  auto got = r_.inv_count_header->GetByID(10, 1);
  EXPECT_EQ(got->warehouse_name.str(), "Main");
  EXPECT_EQ(got->count_no, "PD001");

  ASSERT_TRUE(
      r_.inv_count_header->Create(model::InvCountHeader{.id = 3, .tenant_id = 10, .count_no = "PD003"}).ok());
  core::PageQuery q;
  auto list = r_.inv_count_header->List(10, q);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].id, 3);  // newest first
  EXPECT_TRUE(r_.inv_count_header->GetByID(11, 1).error().IsNoRows());
}

// Changes 1 and 2 belong to product 1 and change 3 to product 2. A product id of 0 lists them all,
// newest first, while 1 gives a total of 2.
TEST_F(StockStoreTest, PriceChanges) {
  for (int64_t id = 1; id <= 3; ++id) {
    model::InvPriceChange c{.id = id,
                            .tenant_id = 10,
                            .product_id = id == 3 ? 2 : 1,
                            .old_price = 1,
                            .new_price = static_cast<double>(id)};
    ASSERT_TRUE(r_.inv_price_change->Create(c).ok());
  }
  core::PageQuery q;
  auto all = r_.inv_price_change->List(10, q, 0);
  ASSERT_EQ(all->items.size(), 3u);
  EXPECT_EQ(all->items[0].id, 3);
  auto one = r_.inv_price_change->List(10, q, 1);
  EXPECT_EQ(one->total, 2);
}

// ListPending takes a limit and the current time, and hands out the events of both tenants in one
// list. It orders them by created_at and then by id, so event 60 comes first once its stamp is the
// oldest.
TEST_F(StockStoreTest, OutboxHandsOutPendingEventsOldestFirst) {
  for (int64_t id = 1; id <= 60; ++id) {
    model::EventOutbox e{
        .id = id, .tenant_id = id % 2 ? 10 : 11, .event_type = "DocumentAudited", .event_data = "{}"};
    ASSERT_TRUE(r_.event_outbox->Create(e).ok());
  }
  auto stored = tdb_->Get<model::EventOutbox>("SELECT * FROM event_outbox WHERE id=1");
  EXPECT_EQ(stored->max_retries, 5);
  EXPECT_FALSE(stored->dispatched_at.valid);
  // Two seconds apart: event 60 is the oldest.
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET created_at='2025-01-01 00:00:00' WHERE id=60").ok());

  auto page = r_.event_outbox->ListPending(50, kNow);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 50u);
  EXPECT_EQ((*page)[0].id, 60);
  EXPECT_EQ((*page)[1].id, 1);  // same second: by identifier
  EXPECT_EQ((*page)[2].id, 2);

  ASSERT_TRUE(r_.event_outbox->MarkProcessed(60).ok());
  // Five retries reach the default max_retries of 5 and take event 1 off the list although it was
  // not dispatched. Event 2, with a single retry, stays on it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r_.event_outbox->IncrRetry(1).ok());  // retries used up
  ASSERT_TRUE(r_.event_outbox->IncrRetry(2).ok());
  auto next = r_.event_outbox->ListPending(3, kNow);
  ASSERT_EQ(next->size(), 3u);
  EXPECT_EQ((*next)[0].id, 2);
  EXPECT_EQ((*next)[0].retry_count, 1);
  // Of 60 events, number 60 is processed and number 1 has no retries left, which leaves 58.
  EXPECT_EQ(r_.event_outbox->ListPending(100, kNow)->size(), 58u);
  auto done = tdb_->Get<model::EventOutbox>("SELECT * FROM event_outbox WHERE id=60");
  EXPECT_EQ(done->dispatched, 1);
  EXPECT_TRUE(done->dispatched_at.valid);
}

TEST_F(StockStoreTest, OutboxMarkAndRetryJoinTheCallersTransaction) {
  for (int64_t id : {1, 2}) {
    model::EventOutbox e{.id = id, .tenant_id = 10, .event_type = "DocumentAudited", .event_data = "{}"};
    ASSERT_TRUE(r_.event_outbox->Create(e).ok());
  }
  {
    // Rolled back: the handler's work failed, so the event must stay pending with its count.
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    // tx goes out of scope without a Commit, which undoes both changes. The list below must
    // therefore show both events, with no retry counted.
    ASSERT_TRUE(r_.event_outbox->MarkProcessed(*tx, 1).ok());
    ASSERT_TRUE(r_.event_outbox->IncrRetry(*tx, 1).ok());
  }
  auto pending = r_.event_outbox->ListPending(10, kNow);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].retry_count, 0);

  auto tx = tdb_->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(r_.event_outbox->MarkProcessed(*tx, 1).ok());
  ASSERT_TRUE(r_.event_outbox->IncrRetry(*tx, 2).ok());
  // Both changes take effect together here: event 1 leaves the list, and event 2 stays with one
  // retry counted.
  ASSERT_TRUE(tx->Commit().ok());
  pending = r_.event_outbox->ListPending(10, kNow);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, 2);
  EXPECT_EQ((*pending)[0].retry_count, 1);
}

// A failed try is recorded on the event: counted towards max_retries only when it was the event's own
// fault, it keeps the event out of the list and unclaimable until its next try, and names its document,
// whose later events can be kept back behind it. One that was not the event's own keeps its tenant's
// later events out of the list with it, and no other tenant's.
TEST_F(StockStoreTest, OutboxRecordsFailedTriesAndKeepsEventsBackUntilTheirNextTry) {
  // Event 5 belongs to tenant 11 and the others to tenant 10, which shows that holding events back
  // stops at the tenant.
  for (int64_t id = 1; id <= 5; ++id) {
    model::EventOutbox e{
        .id = id, .tenant_id = id == 5 ? 11 : 10, .event_type = "DocumentAudited", .event_data = "{}"};
    ASSERT_TRUE(r_.event_outbox->Create(e).ok());
  }
  // Claims an event and records its failure in one committed transaction. The claim has to
  // succeed, so now must have reached the event's next try: the second failure of event 2 is
  // recorded at kNow + 2000, exactly the time set by the first.
  auto record = [&](int64_t id, int64_t now, const OutboxFailure& f) {
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(r_.event_outbox->Claim(*tx, id, now).value(), OutboxClaim::kClaimed);
    ASSERT_TRUE(r_.event_outbox->RecordFailure(*tx, id, f).ok());
    ASSERT_TRUE(tx->Commit().ok());
  };
  record(1, kNow, {.error = "table missing", .own = false, .next_try_at = kNow + 1000, .doc_key = "SC1"});
  // Event 1 holds its tenant by now, yet event 2 of the same tenant can be claimed. The hold keeps
  // events out of ListPending but does not stop a claim by id.
  record(2, kNow, {.error = "bad data", .own = true, .next_try_at = kNow + 2000, .doc_key = ""});
  record(2, kNow + 2000, {.error = "bad data again", .own = true, .next_try_at = kNow + 4000, .doc_key = ""});
  ASSERT_TRUE(r_.event_outbox->MarkProcessed(3).ok());

  struct Case {
    int64_t id;
    int64_t failures, retry_count, next_try_at;
    const char* last_error;
    const char* doc_key;  // nullptr: none
    int8_t holds_tenant;
  };
  // failures counts every failed try and retry_count only those that were the event's own fault.
  // Event 1 therefore has 1 and 0, and event 2 has 2 and 2. Event 4 was not tried and shows the
  // untouched values.
  const Case cases[] = {
      {1, 1, 0, kNow + 1000, "table missing", "SC1", 1},
      {2, 2, 2, kNow + 4000, "bad data again", nullptr, 0},
      {4, 0, 0, 0, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = tdb_->Get<model::EventOutbox>("SELECT * FROM event_outbox WHERE id=:id", {{"id", c.id}}).value();
    EXPECT_EQ(e.failures, c.failures);
    EXPECT_EQ(e.retry_count, c.retry_count);
    EXPECT_EQ(e.next_try_at, c.next_try_at);
    EXPECT_EQ(e.holds_tenant, c.holds_tenant);
    EXPECT_EQ(e.last_error.valid, c.last_error != nullptr);
    if (c.last_error) {
      EXPECT_EQ(e.last_error.str(), c.last_error);
    }
    EXPECT_EQ(e.doc_key.valid, c.doc_key != nullptr);
    if (c.doc_key) {
      EXPECT_EQ(e.doc_key.str(), c.doc_key);
    }
  }

  // What a claim finds, and what the list hands out, as time passes.
  struct When {
    int64_t now;
    // What claiming events 1, 2 and 3 returns at that time.
    OutboxClaim first, second, third;
    std::vector<int64_t> listed;
  };
  // An event is due from the very moment of its next_try_at. At kNow + 1000 event 1 is due and
  // stops holding its tenant, so event 4 is listed again, while event 2 waits until kNow + 4000.
  // Event 3 is processed and gives kDone throughout.
  const When whens[] = {
      // Event 4 waits behind event 1 (its tenant's), event 5 of another tenant does not.
      {kNow, OutboxClaim::kWaiting, OutboxClaim::kWaiting, OutboxClaim::kDone, {5}},
      {kNow + 1000, OutboxClaim::kClaimed, OutboxClaim::kWaiting, OutboxClaim::kDone, {1, 4, 5}},
      {kNow + 4000, OutboxClaim::kClaimed, OutboxClaim::kClaimed, OutboxClaim::kDone, {1, 2, 4, 5}},
  };
  for (const auto& w : whens) {
    SCOPED_TRACE(w.now - kNow);
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(r_.event_outbox->Claim(*tx, 1, w.now).value(), w.first);
    EXPECT_EQ(r_.event_outbox->Claim(*tx, 2, w.now).value(), w.second);
    EXPECT_EQ(r_.event_outbox->Claim(*tx, 3, w.now).value(), w.third);
    // The claims only probe the state. They are undone before the list is read, so they affect
    // neither the list nor the next case.
    EXPECT_TRUE(tx->Rollback().ok());
    auto pending = r_.event_outbox->ListPending(10, w.now);
    ASSERT_TRUE(pending.ok());
    std::vector<int64_t> listed;
    for (const auto& e : *pending) listed.push_back(e.id);
    EXPECT_EQ(listed, w.listed);
  }
  // Its own faults used up (max_retries 2 here), the event is given up: never claimed or listed again.
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET max_retries=2 WHERE id=2").ok());
  {
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    // This time is far beyond the next_try_at of event 2, so what stops the claim is retry_count 2
    // having reached max_retries. A given-up event answers kWaiting, not kDone.
    EXPECT_EQ(r_.event_outbox->Claim(*tx, 2, kNow + 10'000'000).value(), OutboxClaim::kWaiting);
  }
  // Events 1, 4 and 5 remain, as 2 is given up and 3 is processed.
  EXPECT_EQ(r_.event_outbox->ListPending(10, kNow + 10'000'000)->size(), 3u);

  // A later event of document SC1 waits behind event 1 until its next try; a postponement never
  // brings a try forward, nor touches a dispatched event.
  ASSERT_TRUE(r_.event_outbox->Postpone(4, "SC1", kNow + 1000).ok());
  // The earlier time has no effect: event 4 keeps kNow + 1000, which the next_try_at check on the
  // holding events confirms below.
  ASSERT_TRUE(r_.event_outbox->Postpone(4, "SC1", kNow + 500).ok());
  ASSERT_TRUE(r_.event_outbox->Postpone(3, "SC1", kNow + 500).ok());
  EXPECT_EQ(r_.event_outbox->ListPending(10, kNow + 999)->size(), 1u);  // event 5
  // Event 1 no longer holds its tenant once a try of it failed for its own data.
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET holds_tenant=0 WHERE id=1").ok());
  EXPECT_EQ(r_.event_outbox->ListPending(10, kNow + 999)->size(), 1u);  // event 4 waits for SC1 still
  // Returns events 1 and 4, which both carry the key SC1. Event 3 was already dispatched when it
  // was postponed, so it is not among them, and SC2 matches nothing.
  auto held = r_.event_outbox->ListHolding({"SC1", "SC2"});
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 2u);
  for (const auto& h : *held) {
    EXPECT_EQ(h.doc_key, "SC1");
    EXPECT_EQ(h.tenant_id, 10);
    EXPECT_EQ(h.next_try_at, kNow + 1000) << h.id;
    EXPECT_FALSE(h.created_at.empty());
  }
  EXPECT_TRUE(r_.event_outbox->ListHolding({"SC2"})->empty());
  EXPECT_TRUE(r_.event_outbox->ListHolding({})->empty());
  // Once the holding event is done, it no longer holds.
  ASSERT_TRUE(tdb_->Exec("UPDATE event_outbox SET holds_tenant=1 WHERE id=1").ok());
  // MarkProcessed also clears holds_tenant, which was set again just above so that the change can
  // be seen.
  ASSERT_TRUE(r_.event_outbox->MarkProcessed(1).ok());
  EXPECT_EQ(tdb_->Get<int64_t>("SELECT COUNT(*) FROM event_outbox WHERE holds_tenant=1").value(), 0);
  held = r_.event_outbox->ListHolding({"SC1"});
  ASSERT_EQ(held->size(), 1u);
  // Event 4 never failed, but its postponement gave it the key SC1, so it goes on holding the
  // document after event 1 is done.
  EXPECT_EQ((*held)[0].id, 4);
}

}  // namespace
}  // namespace norla::repo
