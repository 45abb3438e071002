// The checkout service: all-or-nothing sales under injected store failures, till numbers, the stock
// guard and the checkout event.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "core/json.h"
#include "db/db.h"
#include "model/finance.h"
#include "model/member.h"
#include "model/stock.h"
#include "repo/member_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "service/docno/docno.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/member/member.h"
#include "service/pos/checkout.h"
#include "service/pos/shift.h"
#include "service/settings/settings.h"
#include "service/sync/changelog.h"
#include "support/blind_counters.h"
#include "support/temp_db.h"

namespace norla {
namespace {

using service::pos::CartLine;
using service::pos::CheckoutReq;
using service::pos::CheckoutService;
using service::pos::CheckoutStores;
using service::pos::PaymentLine;
using service::pos::RefundLine;
using service::pos::RefundReq;

// Built as an internal error, which the tests expect back under code 10005; refusals the service
// makes itself come back under 10001, so the code alone tells an injected failure from a rule that
// said no.
core::Error Injected() { return core::Error::Internal("injected failure"); }

// The number a write stored, or its error.
template <class Row>
core::Result<std::string> Numbered(const core::Result<Row>& written, std::string Row::*number) {
  if (!written.ok()) return written.error();
  return (*written).*number;
}

// The real stock store, with a switch that makes one kind of write fail.
class FailingStock : public repo::InvStockRepo {
 public:
  explicit FailingStock(std::shared_ptr<repo::InvStockRepo> real) : real_(std::move(real)) {}
  // Checked by the two writes that take both an executor and a key, UpdateQty and MoveValued.
  // Reads, row locks and GetOrCreate still reach the real store, so a sale gets as far as having
  // its stock rows before it fails.
  bool fail_update = false;

  core::Status LockRows(db::Executor& ex, int64_t t, std::vector<repo::StockKey> keys) override {
    return real_->LockRows(ex, t, std::move(keys));
  }
  core::Result<model::InvStock> GetByWarehouseProduct(int64_t t, int64_t w, int64_t p) override {
    return real_->GetByWarehouseProduct(t, w, p);
  }
  core::Result<model::InvStock> GetByWarehouseProduct(db::Executor& ex, int64_t t, int64_t w,
                                                      int64_t p) override {
    return real_->GetByWarehouseProduct(ex, t, w, p);
  }
  core::Result<model::InvStock> GetOrCreate(int64_t t, int64_t w, int64_t p) override {
    return real_->GetOrCreate(t, w, p);
  }
  core::Result<model::InvStock> GetOrCreate(db::Executor& ex, int64_t t, int64_t w, int64_t p) override {
    return real_->GetOrCreate(ex, t, w, p);
  }
  core::Result<std::vector<model::InvStock>> ListAllByWarehouse(int64_t t, int64_t w) override {
    return real_->ListAllByWarehouse(t, w);
  }
  core::Result<std::vector<model::InvStock>> ListByProduct(int64_t t, int64_t p) override {
    return real_->ListByProduct(t, p);
  }
  core::Result<repo::Paged<model::InvStock>> ListByWarehouse(int64_t t, int64_t w, int64_t p,
                                                             core::PageQuery& q) override {
    return real_->ListByWarehouse(t, w, p, q);
  }
  // This overload takes no executor and ignores the switch; a failure is wanted just for writes
  // made on the executor the caller passes in.
  core::Status UpdateQty(int64_t t, int64_t id, double dq, double dc) override {
    return real_->UpdateQty(t, id, dq, dc);
  }
  core::Status UpdateQty(db::Executor& ex, int64_t t, int64_t id, double dq, double dc,
                         std::string_view key) override {
    if (fail_update) return Injected();
    return real_->UpdateQty(ex, t, id, dq, dc, key);
  }
  // Shares the switch with UpdateQty, so a test need not know which of the two calls a sale or a
  // refund uses to move its stock.
  core::Status MoveValued(db::Executor& ex, int64_t t, int64_t id, double dq, double value, double avg,
                          std::string_view key) override {
    if (fail_update) return Injected();
    return real_->MoveValued(ex, t, id, dq, value, avg, key);
  }

 private:
  std::shared_ptr<repo::InvStockRepo> real_;
};

// The real outbox with a switch on the Create that runs on the caller's executor. Everything else
// forwards, so events already stored can still be claimed, listed and marked while the switch is
// on.
class FailingOutbox : public repo::EventOutboxRepo {
 public:
  explicit FailingOutbox(std::shared_ptr<repo::EventOutboxRepo> real) : real_(std::move(real)) {}
  bool fail = false;
  core::Status Create(const model::EventOutbox& e) override { return real_->Create(e); }
  core::Status Create(db::Executor& ex, const model::EventOutbox& e) override {
    if (fail) return Injected();
    return real_->Create(ex, e);
  }
  core::Result<repo::OutboxClaim> Claim(db::Executor& ex, int64_t id, int64_t now_ms) override {
    return real_->Claim(ex, id, now_ms);
  }
  core::Result<model::EventOutbox> Get(db::Executor& ex, int64_t id) override { return real_->Get(ex, id); }
  core::Status IncrRetry(int64_t id) override { return real_->IncrRetry(id); }
  core::Result<std::vector<model::EventOutbox>> ListPending(int64_t limit, int64_t now_ms) override {
    return real_->ListPending(limit, now_ms);
  }
  core::Result<std::vector<repo::OutboxHold>> ListHolding(const std::vector<std::string>& keys) override {
    return real_->ListHolding(keys);
  }
  core::Result<std::vector<model::EventOutbox>> ListPendingOf(
      db::Executor& ex, int64_t tenant_id, const std::vector<std::string>& types) override {
    return real_->ListPendingOf(ex, tenant_id, types);
  }
  core::Result<bool> LockIfPending(db::Tx& tx, int64_t id) override { return real_->LockIfPending(tx, id); }
  core::Status IncrRetry(db::Executor& ex, int64_t id) override { return real_->IncrRetry(ex, id); }
  core::Status RecordFailure(db::Executor& ex, int64_t id, const repo::OutboxFailure& f) override {
    return real_->RecordFailure(ex, id, f);
  }
  core::Status Postpone(int64_t id, std::string_view doc_key, int64_t next_try_at) override {
    return real_->Postpone(id, doc_key, next_try_at);
  }
  core::Status MarkProcessed(int64_t id) override { return real_->MarkProcessed(id); }
  core::Status MarkProcessed(db::Executor& ex, int64_t id) override { return real_->MarkProcessed(ex, id); }

 private:
  std::shared_ptr<repo::EventOutboxRepo> real_;
};

// Counts the change-log reports per table.
class CountingTracker : public repo::SyncTracker {
 public:
  // The table name arrives as a view, so it is copied into a string to serve as the map key. The
  // tenant, row id, operation and snapshot are ignored.
  void Track(int64_t, std::string_view table, int64_t, std::string_view, const core::Json*) override {
    ++counts[std::string(table)];
  }
  // Reading with operator[] adds a zero entry for a table not yet reported. A test that checks
  // empty() must therefore do so after clear() and before it reads any count.
  std::map<std::string, int> counts;
};

// Each test gets its own database, a clock that stands still and a checkout service over the real
// stores, except that stock and outbox go through the wrappers. With the switches left off, the
// service behaves as it does over the real stores.
class PosCheckoutTest : public ::testing::Test {
 protected:
  PosCheckoutTest() {
    core::TimePoint t;
    // The fixed time decides the date inside the document numbers (20261213) and the created_at
    // the tests compare, so changing it means changing those expected strings as well.
    core::ParseLocal("2026-12-13 09:30:00", t);
    clock_ = std::make_unique<core::FakeClock>(t);
    repos_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    stock_ = std::make_shared<FailingStock>(repos_.inv_stock);
    outbox_ = std::make_shared<FailingOutbox>(repos_.event_outbox);
    // From fills in the real stores first and the two wrappers then replace their entries. They
    // must be in place before the service is built from the set.
    auto stores = CheckoutStores::From(repos_);
    stores.stock = stock_;
    stores.outbox = outbox_;
    svc_ = std::make_unique<CheckoutService>(stores, *clock_);
    // Product 601 starts with 10 units worth 20, hence an average cost of 2. Product 602 gets no
    // row on purpose, so the standard sale has to create one. EXPECT is used because googletest's
    // ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(
        tdb_.db()
            ->Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                   "avg_cost) VALUES (1, 1, 501, 601, 10, 20, 2)")
            .ok());
    // The warehouse must exist for tenant 1, or a sale that takes goods from it is refused.
    EXPECT_TRUE(tdb_.db()
                    ->Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                           "VALUES (501, 1, 'W501', '门店仓')")
                    .ok());
  }

  // With the default quantity the lines come to 2 x 3.50 + 0.99 = 7.99. The payments are 10 less
  // 2.01 change, plus 1, so 8.99 is paid and paid_amount can be told apart from the total. The
  // second line has no name.
  static CheckoutReq Sale(double qty = 2) {
    CheckoutReq r;
    r.warehouse_id = 501;
    r.cashier_id = 7;
    r.lines = {CartLine{601, "C601", "tea", "", "", "", qty, 3.5, 2},
               CartLine{602, "C602", "", "", "", "", 1, 0.99, 0.5}};
    r.payments = {PaymentLine{0, "现金", 10, 2.01}, PaymentLine{0, "微信", 1, 0}};
    return r;
  }

  // Reads one number straight from the database, past the services. Counts come back as doubles
  // too, which is exact for values this small, so comparing them with EXPECT_EQ is sound.
  double Scalar(const std::string& sql) { return tdb_.db()->Get<double>(sql).value(); }

  // The id is appended to the mobile number, so members with different ids get different numbers.
  // A failed ASSERT here leaves this helper and not the calling test, which would go on without
  // the member.
  void AddMember(int64_t id) {
    model::MbrMember m;
    m.id = id;
    m.tenant_id = 1;
    m.member_name = "M";
    m.mobile = "13900000" + std::to_string(id);
    ASSERT_TRUE(repos_.mbr_member->Create(m).ok());
  }

  // Members are destroyed in reverse order, so the database is declared first and outlives the
  // repositories, the wrappers and the service built over it.
  testing::TempDb tdb_;
  std::unique_ptr<core::FakeClock> clock_;
  repo::Repos repos_;
  std::shared_ptr<FailingStock> stock_;
  std::shared_ptr<FailingOutbox> outbox_;
  std::unique_ptr<CheckoutService> svc_;
};

TEST_F(PosCheckoutTest, AFailureAfterTheLinesLeavesNoTraceOfTheSale) {
  // Exactly one of the two pointers is set in a case; it names the switch to turn on, and the null
  // one leaves the other store healthy.
  struct Case {
    const char* name;
    bool FailingStock::*stock_flag;
    bool FailingOutbox::*outbox_flag;
  };
  const Case cases[] = {
      {"stock update", &FailingStock::fail_update, nullptr},
      {"outbox event", nullptr, &FailingOutbox::fail},
  };
  for (const auto& c : cases) {
    if (c.stock_flag) (*stock_).*c.stock_flag = true;
    if (c.outbox_flag) (*outbox_).*c.outbox_flag = true;
    auto r = svc_->Checkout(1, Sale());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), 10005) << c.name;
    // Covers the sale, its lines and payments, the stock journal, the event and the member's
    // purchase log. Both switches strike after some rows have been written, so a zero count shows
    // a rollback and not merely that nothing was tried.
    for (const char* table : {"pos_transaction", "pos_transaction_line", "pos_payment", "inv_stock_log",
                              "event_outbox", "mbr_consume_log"}) {
      EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << c.name << ": " << table;
    }
    EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 10) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock"), 1) << c.name;  // no row left for product 602
    // The switch goes off again so that the next case fails at its own write, and so that the sale
    // after the loop finds healthy stores.
    if (c.stock_flag) (*stock_).*c.stock_flag = false;
    if (c.outbox_flag) (*outbox_).*c.outbox_flag = false;
  }
  // With the stores healthy again the same sale goes through, numbered after no failed one.
  auto ok = svc_->Checkout(1, Sale());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The number is the prefix, the date, the tenant as 0001 and the sequence as 0001. The two
  // failed sales would have pushed it to 0003 had their draws been kept.
  EXPECT_EQ(ok->txn_no, "POS2026121300010001");
  EXPECT_DOUBLE_EQ(ok->total_amount, 7.99);
  EXPECT_DOUBLE_EQ(ok->total_qty, 3);
  EXPECT_DOUBLE_EQ(ok->paid_amount, 8.99);
  EXPECT_EQ(ok->created_at, "2026-12-13 09:30:00");
  EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 8);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction_line"), 2);
}

// The change log records a sale inside the sale's own transaction: a sale that fails at its last write
// leaves no change row, and one that goes through leaves its rows under consecutive versions.
TEST_F(PosCheckoutTest, TheChangeLogIsWrittenWithTheSaleOrNotAtAll) {
  svc_->WithSyncTracker(std::make_shared<service::sync::ChangelogDecorator>(repos_.sync_changelog));
  // Failing the outbox lets the sale write its lines, payments and stock first, so their change
  // rows are already in the transaction when it is given up.
  outbox_->fail = true;
  ASSERT_FALSE(svc_->Checkout(1, Sale()).ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sync_changelog"), 0);
  outbox_->fail = false;

  auto sale = svc_->Checkout(1, Sale());
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  struct Want {
    const char* table;
    const char* op;
    int rows;
  };
  // One row for the sale and two each for lines, payments, stock journal and stock, 9 in all. The
  // stock row created for product 602 during the sale is expected as an UPDATE, like the existing
  // row of 601.
  const Want wants[] = {{"pos_transaction", "INSERT", 1},
                        {"pos_transaction_line", "INSERT", 2},
                        {"pos_payment", "INSERT", 2},
                        {"inv_stock_log", "INSERT", 2},
                        {"inv_stock", "UPDATE", 2}};
  for (const auto& w : wants) {
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM sync_changelog WHERE table_name='") + w.table +
                     "' AND operation='" + w.op + "'"),
              w.rows)
        << w.table;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sync_changelog"), 9);
  // Nine rows running from version 1 to version 9 leave no room for a gap. The start at 1 also
  // shows that the failed sale before used up no version.
  EXPECT_EQ(Scalar("SELECT MIN(version) FROM sync_changelog"), 1);
  EXPECT_EQ(Scalar("SELECT MAX(version) FROM sync_changelog"), 9);
  // The snapshot must hold the drawn number, so the row is recorded with the sale's final data.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sync_changelog WHERE table_name='pos_transaction' AND "
                   "data_snapshot LIKE '%" +
                   sale->txn_no + "%'"),
            1);
}

// A tracker that records inside the sale's transaction and fails there: the sale must not commit, since
// an engine may already have rolled its rows back.
class FailingInTxTracker final : public repo::SyncTracker {
 public:
  void Track(int64_t, std::string_view, int64_t, std::string_view, const core::Json*) override {}
  // Returning true declares that changes are recorded through TrackIn on the sale's executor.
  // Track does nothing here, so the error from TrackIn is the one thing that can fail this sale.
  bool RecordsInTransaction() const override { return true; }
  core::Status TrackIn(db::Executor&, int64_t, std::string_view, int64_t, std::string_view,
                       const core::Json*) override {
    return core::Error::Internal("changelog append failed");
  }
};

TEST_F(PosCheckoutTest, AChangeLogFailureInsideTheSaleFailsTheSale) {
  svc_->WithSyncTracker(std::make_shared<FailingInTxTracker>());
  // Counts taken before the attempt are compared with those after it, so the check holds whatever
  // rows the fixture may hold.
  const double sales = Scalar("SELECT COUNT(*) FROM pos_transaction");
  const double moves = Scalar("SELECT COUNT(*) FROM inv_stock_log");
  EXPECT_FALSE(svc_->Checkout(1, Sale()).ok());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction"), sales);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock_log"), moves);
}

TEST_F(PosCheckoutTest, TillNumbersAreCountedPerTenantPrefixAndDateWhateverTheDevice) {
  struct Case {
    const char* prefix;
    int64_t tenant;
    int64_t seq;
    const char* want;
  };
  // The tenant takes four digits: 7 is padded to 0007 and 123456 keeps its last four, 3456. The
  // sequence is padded to at least four digits but not cut, so 10000 takes five and the number
  // grows by one character.
  const Case cases[] = {
      {"POS", 1, 1, "POS2026121300010001"},
      {"RTN", 7, 12, "RTN2026121300070012"},
      {"PND", 123456, 1, "PND2026121334560001"},
      {"SFT", 1, 10000, "SFT20261213000110000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::docno::FormatTillNo(c.prefix, "20261213", c.tenant, c.seq), c.want);
  }
  // The two sales differ in nothing but the device, yet draw 0001 and 0002, so they share one
  // counter. A counter per device would give both the same number.
  auto a = Sale(1);
  a.device_id = "till-a";
  auto b = Sale(1);
  b.device_id = "till-b";
  auto first = svc_->Checkout(1, a);
  auto second = svc_->Checkout(1, b);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->txn_no, "POS2026121300010001");
  EXPECT_EQ(second->txn_no, "POS2026121300010002");
}

// A number another writer took after the till drew it refuses the sale, refund, held order or shift
// whole, as a refusal the till can send again (never a server error), and leaves nothing of it; sent
// again, each is numbered past what the other writer holds.
TEST_F(PosCheckoutTest, ANumberTakenAfterItsDrawRefusesTheTillsWriteWhole) {
  // This sale is needed twice: it gives the refund something to refer to, and it moves the sale
  // counter to 1, so that 0002 is the next number due.
  auto sale = svc_->Checkout(1, Sale());
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  // Both rows go straight into the table without touching biz_doc_sequence, so the counters know
  // nothing of them. They hold the next sale number and the first refund number.
  for (const char* no : {"POS2026121300010002", "RTN2026121300010001"}) {
    ASSERT_TRUE(tdb_.db()
                    ->Exec("INSERT INTO pos_transaction (id, tenant_id, txn_no) VALUES (:id, 1, :no)",
                           {{"id", core::MustNextID()}, {"no", no}})
                    .ok());
  }
  ASSERT_TRUE(
      tdb_.db()
          ->Exec("INSERT INTO pos_pending_order (id, tenant_id, pending_no, cart_data) VALUES (:id, 1, "
                 "'PND2026121300010001', '[]')",
                 {{"id", core::MustNextID()}})
          .ok());
  // The planted shift belongs to cashier 99 while cashier 7 opens one below, so the two clash over
  // the number and not over the cashier.
  ASSERT_TRUE(
      tdb_.db()
          ->Exec("INSERT INTO pos_shift (id, tenant_id, shift_no, cashier_id, start_time) VALUES (:id, 1, "
                 "'SFT2026121300010001', 99, '2026-12-13 08:00:00')",
                 {{"id", core::MustNextID()}})
          .ok());

  service::pos::RefundReq refund;
  refund.ref_txn_no = sale->txn_no;
  refund.warehouse_id = 501;
  refund.lines = {RefundLine{601, 1, 0, 0}};
  service::pos::CreatePendingReq park;
  park.cashier_id = 7;
  park.cart_data = "[]";
  service::pos::StartShiftReq open;
  open.cashier_id = 7;
  // The till's services over the counters given, as the program builds them.
  struct Till {
    CheckoutService checkout;
    service::pos::PendingService pending;
    service::pos::ShiftService shifts;
  };
  // Builds the three services over one sequence store, so the caller chooses whose counters they
  // draw from. The other stores come directly from repos_, without the failing wrappers. The
  // services are constructed in place inside Till, so they need not be movable.
  auto till = [&](std::shared_ptr<repo::DocSequenceRepo> seq) {
    auto stores = CheckoutStores::From(repos_);
    stores.seq = seq;
    return std::unique_ptr<Till>(
        new Till{CheckoutService(stores, *clock_),
                 service::pos::PendingService(repos_.db, repos_.pos_pending_order, seq, *clock_),
                 service::pos::ShiftService(repos_.db, repos_.pos_shift, repos_.pos_transaction,
                                            repos_.pos_payment, repos_.event_outbox, seq, *clock_)});
  };
  // The same write runs first against one till and then against another. The number in renumbered
  // is the one the second attempt must get.
  struct Case {
    const char* name;
    std::function<core::Result<std::string>(Till&)> write;
    const char* renumbered;
  };
  // The lambdas hold the requests by reference, which works because those live until the end of
  // the test. The sale is to end at 0003, past its own 0001 and the planted 0002; the other three
  // end at 0002, past a planted 0001.
  const Case cases[] = {
      {"sale",
       [&](Till& t) { return Numbered(t.checkout.Checkout(1, Sale()), &model::PosTransaction::txn_no); },
       "POS2026121300010003"},
      {"refund",
       [&](Till& t) { return Numbered(t.checkout.Refund(1, refund), &model::PosTransaction::txn_no); },
       "RTN2026121300010002"},
      {"held order",
       [&](Till& t) { return Numbered(t.pending.Create(1, park), &model::PosPendingOrder::pending_no); },
       "PND2026121300010002"},
      {"shift", [&](Till& t) { return Numbered(t.shifts.StartShift(1, open), &model::PosShift::shift_no); },
       "SFT2026121300010002"},
  };
  const std::string tables[] = {
      "pos_transaction", "pos_transaction_line", "pos_payment",  "pos_pending_order",
      "pos_shift",       "inv_stock_log",        "event_outbox", "biz_doc_sequence"};
  // Takes a snapshot that two calls can compare as a whole. Row counts would miss a counter or a
  // stock quantity changed in place, so the sums of current_seq and qty are added.
  auto rows = [&] {
    std::map<std::string, double> n;
    for (const auto& t : tables) n[t] = Scalar("SELECT COUNT(*) FROM " + t);
    n["counters"] = Scalar("SELECT COALESCE(SUM(current_seq), 0) FROM biz_doc_sequence");
    n["stock"] = Scalar("SELECT SUM(qty) FROM inv_stock");
    return n;
  };
  // Both tills work on the same database and differ only in the sequence store. The blind one is
  // expected to run into the planted numbers, the seeing one to draw past them.
  auto blind = till(std::make_shared<testing::BlindCounters>(repos_.doc_sequence));
  auto seeing = till(repos_.doc_sequence);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the successful second attempt of the case before has added
    // rows and moved a counter.
    const auto before = rows();
    auto refused = c.write(*blind);
    ASSERT_FALSE(refused.ok());
    // Code 10001 marks a refusal the till may send again; the message says that the number is
    // taken and asks for a retry.
    EXPECT_EQ(refused.error().code(), 10001);
    EXPECT_EQ(refused.error().message(), "编号已被占用，请重试");
    // Equality of the whole snapshot also covers the counters, so the refused attempt must give
    // back the number it drew.
    EXPECT_EQ(rows(), before);
    auto sent_again = c.write(*seeing);
    ASSERT_TRUE(sent_again.ok()) << sent_again.error().Text();
    EXPECT_EQ(*sent_again, c.renumbered);
  }
}

TEST_F(PosCheckoutTest, TheCheckoutEventCarriesEachPaymentWithItsChange) {
  auto r = svc_->Checkout(1, Sale());
  ASSERT_TRUE(r.ok());
  // The test makes one sale, so there is one event of this type and the query needs no further
  // condition.
  auto data = tdb_.db()->Get<std::string>(
      "SELECT event_data FROM event_outbox WHERE event_type='PosCheckoutCompleted'");
  ASSERT_TRUE(data.ok());
  auto j = core::Json::parse(*data);
  EXPECT_EQ(j["txn_no"], r->txn_no);
  // The type is checked apart from the value, so that an id written as text would be noticed. A
  // sale without a member carries member_id 0.
  EXPECT_TRUE(j["cashier_id"].is_number_integer());
  EXPECT_EQ(j["cashier_id"], 7);
  EXPECT_EQ(j["member_id"], 0);
  ASSERT_EQ(j["payments"].size(), 2u);
  EXPECT_EQ(j["payments"][0]["method_name"], "现金");
  EXPECT_DOUBLE_EQ(j["payments"][0]["amount"].get<double>(), 10);
  EXPECT_TRUE(j["payments"][0]["change"].is_number());
  EXPECT_DOUBLE_EQ(j["payments"][0]["change"].get<double>(), 2.01);
  // The second payment had no change and still carries the field, as 0, so a reader of the event
  // need not treat it as optional.
  EXPECT_DOUBLE_EQ(j["payments"][1]["change"].get<double>(), 0);
}

// However many payments a sale takes, each of a method with the longest name, its event lists them all.
TEST_F(PosCheckoutTest, ASaleOfManyLongNamedPaymentsIsBookedWithEveryPayment) {
  // 255 characters of four bytes make 1020 bytes, so the names of 100 payments alone put 102000
  // bytes into the event. A column or buffer sized for ordinary sales would not hold that.
  std::string name;
  for (int i = 0; i < 255; ++i) name += "\xF0\x9F\x92\xB3";
  CheckoutReq r = Sale();
  r.payments.clear();
  // 100 payments of 0.1 give 10, which covers the 7.99 of the standard lines.
  for (int i = 0; i < 100; ++i) r.payments.push_back(PaymentLine{0, name, 0.1, 0});
  auto sale = svc_->Checkout(1, r);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  auto data = tdb_.db()->Get<std::string>(
      "SELECT event_data FROM event_outbox WHERE event_type='PosCheckoutCompleted'");
  ASSERT_TRUE(data.ok()) << data.error().Text();
  const auto j = core::Json::parse(*data);
  ASSERT_EQ(j["payments"].size(), 100u);
  // The last payment is compared by its full name, since text cut short would lose its end first.
  EXPECT_EQ(j["payments"][99]["method_name"], name);
}

TEST_F(PosCheckoutTest, AMembersLongBasketIsSoldAndSummarisedWhole) {
  ASSERT_TRUE(tdb_.db()
                  ->Exec("INSERT INTO mbr_member (id, tenant_id, member_name, mobile) VALUES "
                         "(801, 1, '会员', '13900000801')")
                  .ok());
  CheckoutReq r = Sale();
  r.member_id = 801;
  r.lines.clear();
  // Twelve products, 700 to 711, one unit each at 2, so the total is 24. The payments of the
  // standard sale stay at 8.99, and a sale paid short of its total is accepted.
  for (int i = 0; i < 12; ++i)
    r.lines.push_back(CartLine{700 + i, "", "一件相当长的商品名称", "", "", "", 1, 2, 1});
  auto sale = svc_->Checkout(1, r);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  auto summary =
      tdb_.db()->Get<std::string>("SELECT product_summary FROM mbr_consume_log WHERE member_id=801");
  ASSERT_TRUE(summary.ok());
  // Parsing is part of the check: a summary cut to a fixed length would no longer be valid JSON,
  // and the size shows that no product was dropped.
  EXPECT_EQ(core::Json::parse(*summary).size(), 12u);
}

// A sale takes its goods only out of a warehouse of the tenant's, with or without the stock guard: no
// stock row is made under an unknown number.
TEST_F(PosCheckoutTest, ASaleFromAnUnknownWarehouseIsRefused) {
  CheckoutReq r = Sale();
  r.warehouse_id = 999;
  auto refused = svc_->Checkout(1, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 10001);
  EXPECT_EQ(refused.error().message(), "仓库不存在");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction"), 0);
  // Lines of quantity 0 take nothing from any warehouse.
  for (auto& l : r.lines) l.qty = 0;
  // With the quantities at 0 the total is 0, so the payment is set to 0 as well. The warehouse is
  // still 999, and the sale is now expected to go through.
  r.payments = {PaymentLine{0, "现金", 0, 0}};
  auto empty = svc_->Checkout(1, r);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock"), 1);
}

TEST_F(PosCheckoutTest, TheStockGuardRefusesAShortProductBeforeWritingAnything) {
  // The guard is switched on by this configuration row for tenant 1, and the service can read it
  // only once a settings service is attached. Both are needed for the refusals below.
  ASSERT_TRUE(tdb_.db()
                  ->Exec("INSERT INTO sys_config (id, tenant_id, config_key, config_value) VALUES "
                         "(1, 1, 'sales.disallow_negative_stock', 'true')")
                  .ok());
  svc_->WithSettings(std::make_shared<service::settings::Service>(repos_.sys_config));
  struct Case {
    const char* name;
    CheckoutReq req;
    const char* message;
  };
  // Either line alone fits the 10 in stock, but 6 + 5 = 11 does not, so the guard has to add up
  // quantities by product. The message takes the name of the first line, tea.
  CheckoutReq summed = Sale(6);
  summed.lines = {CartLine{601, "C601", "tea", "", "", "", 6, 1, 1},
                  CartLine{601, "C601", "tea2", "", "", "", 5, 1, 1}};
  // Product 699 has no stock row, which counts as 0 available and not as an error. The line has no
  // name, so the message falls back to its code.
  CheckoutReq missing = Sale(1);
  missing.lines = {CartLine{699, "C699", "", "", "", "", 1, 1, 1}};
  const Case cases[] = {
      {"two lines of one product", summed, "商品[tea]库存不足，当前可用 10，需要 11"},
      {"no stock row, code as name", missing, "商品[C699]库存不足，当前可用 0，需要 1"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Checkout(1, c.req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), 10001) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction"), 0);
  // Not even a counter row exists, so the guard runs before a number is drawn.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM biz_doc_sequence"), 0);
}

TEST_F(PosCheckoutTest, ARefundIsAllOrNothingAndReportedOnlyOnceWritten) {
  auto tracker = std::make_shared<CountingTracker>();
  svc_->WithSyncTracker(tracker);
  AddMember(901);
  // 4 x 3.50 + 0.99 = 14.99, the amount behind the points and the member's totals below.
  auto sale_req = Sale(4);
  sale_req.member_id = 901;
  auto sale = svc_->Checkout(1, sale_req);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  EXPECT_EQ(tracker->counts["pos_transaction"], 1);
  EXPECT_EQ(tracker->counts["pos_transaction_line"], 2);
  EXPECT_EQ(tracker->counts["pos_payment"], 2);
  EXPECT_EQ(tracker->counts["inv_stock_log"], 2);
  EXPECT_EQ(tracker->counts["mbr_member"], 1);
  auto member = repos_.mbr_member->GetByID(1, 901).value();
  EXPECT_EQ(member.points_balance, 14);  // one point per unit without a level: floor(14.99)
  EXPECT_EQ(member.total_count, 1);
  // Cleared so that the reports of the sale cannot hide a report made by the failing refund.
  tracker->counts.clear();

  service::pos::RefundReq req;
  req.ref_txn_no = sale->txn_no;
  req.warehouse_id = 501;
  req.lines = {service::pos::RefundLine{601, 3, 0, 0}};
  stock_->fail_update = true;
  auto failed = svc_->Refund(1, req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), 10005);
  // A report sent before the outcome was known would show up here, although nothing of the refund
  // was stored.
  EXPECT_TRUE(tracker->counts.empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction WHERE txn_type='refund'"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM event_outbox WHERE event_type='PosRefundCompleted'"), 0);
  EXPECT_DOUBLE_EQ(repos_.mbr_member->GetByID(1, 901)->total_amount, 14.99);

  stock_->fail_update = false;
  auto refund = svc_->Refund(1, req);
  ASSERT_TRUE(refund.ok()) << refund.error().Text();
  EXPECT_EQ(refund->txn_no, "RTN2026121300010001");
  EXPECT_DOUBLE_EQ(refund->total_amount, 10.5);  // 3 x 3.50, the sale's price
  EXPECT_EQ(refund->member_id.value, 901);
  EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 9);
  member = repos_.mbr_member->GetByID(1, 901).value();
  EXPECT_NEAR(member.total_amount, 4.49, 1e-9);
  // The refund lowers the amount the member has spent but leaves the number of purchases at 1.
  EXPECT_EQ(member.total_count, 1);
  // The points go back in the share refunded: 10.50 of 14.99 takes 10 of its 14.
  EXPECT_EQ(member.points_balance, 4);
  EXPECT_EQ(tracker->counts["pos_transaction"], 1);
  EXPECT_EQ(tracker->counts["inv_stock"], 1);
}

// Stored value is paid and credited to the cent: recharges and payments of 0.1, 0.2 and 0.3 in every
// order leave the exact balance after each step (a payment the balance does not cover is refused and paid
// at the end), and the last payment takes it to 0.
TEST_F(PosCheckoutTest, StoredValueIsKeptToTheCentInEveryOrder) {
  AddMember(902);
  service::member::Service members(repos_);
  // Sells one unit priced at the amount and pays it wholly from stored value, so total and payment
  // agree. The runs sell far more than the 10 units in stock, which passes because no settings
  // service is attached to turn the guard on.
  auto pay = [&](double amount) {
    CheckoutReq r;
    r.warehouse_id = 501;
    r.member_id = 902;
    r.lines = {CartLine{601, "C601", "tea", "", "", "", 1, amount, 0}};
    r.payments = {PaymentLine{0, std::string(service::pos::kStoredValueMethod), amount, 0}};
    return svc_->Checkout(1, r);
  };
  // The model counts in whole cents, so its own sums are exact and the stored figures can be held
  // against it.
  const std::vector<int> cents = {10, 20, 30};
  int64_t balance = 0;  // the model, in cents
  int64_t spent = 0;
  // The comparison is exact on purpose. Adding 0.1 and 0.2 as doubles gives 0.30000000000000004,
  // not the double nearest 0.30, so a balance kept by plain addition would fail. A failed ASSERT
  // leaves only this lambda.
  auto check = [&](const std::string& step) {
    auto got = repos_.mbr_member->GetByID(1, 902);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->stored_balance, static_cast<double>(balance) / 100) << step;
    EXPECT_EQ(got->total_amount, static_cast<double>(spent) / 100) << step;
  };
  std::vector<int> credits = cents;
  // next_permutation reaches every order only when it starts from the sorted one. Three distinct
  // amounts have 6 orders, so the nested loops make 36 rounds; debits is copied afresh from cents
  // for each order of credits.
  do {
    std::vector<int> debits = cents;
    do {
      // Two credits, a payment, the last credit, the two other payments.
      const std::vector<std::pair<char, int>> steps = {{'+', credits[0]}, {'+', credits[1]},
                                                       {'-', debits[0]},  {'+', credits[2]},
                                                       {'-', debits[1]},  {'-', debits[2]}};
      std::vector<int> later;
      std::string trail;
      for (const auto& [op, c] : steps) {
        trail += op + std::to_string(c) + " ";
        if (op == '+') {
          ASSERT_TRUE(members.Recharge(1, 902, service::member::RechargeReq{c / 100.0, 0, ""}, 0).ok())
              << trail;
          balance += c;
        } else if (c > balance) {
          auto refused = pay(c / 100.0);
          ASSERT_FALSE(refused.ok()) << trail;
          EXPECT_EQ(refused.error().message(), "会员储值余额不足") << trail;
          later.push_back(c);
        } else {
          ASSERT_TRUE(pay(c / 100.0).ok()) << trail;
          balance -= c;
          spent += c;
        }
        check(trail);
      }
      for (int c : later) {
        trail += "-" + std::to_string(c) + " ";
        auto paid = pay(c / 100.0);
        ASSERT_TRUE(paid.ok()) << trail << paid.error().Text();
        balance -= c;
        spent += c;
        check(trail);
      }
      // The same member serves all rounds, so the balance must be back at 0 before the next
      // begins. The amount spent is not reset and grows by 60 cents a round.
      ASSERT_EQ(balance, 0);
    } while (std::next_permutation(debits.begin(), debits.end()));
  } while (std::next_permutation(credits.begin(), credits.end()));
  // Each recharge logs the balance it left, as stored.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mbr_recharge_log WHERE member_id=902"), 36 * 3);
}

// A sale of lines in tenths stores its totals to the cent and its quantity to its decimals, and its
// refund gives back exactly what was sold.
TEST_F(PosCheckoutTest, ASaleOfTenthsStoresExactTotals) {
  AddMember(903);
  CheckoutReq r;
  r.warehouse_id = 501;
  r.member_id = 903;
  // Added one after another as doubles, 0.1, 0.2, 0.1 and 0.2 come to 0.6000000000000001, and so
  // do the payments 0.1, 0.2 and 0.3. The exact comparisons with 0.6 below fail unless the totals
  // are rounded before they are stored.
  for (double q : {0.1, 0.2, 0.1, 0.2}) r.lines.push_back(CartLine{601, "C601", "tea", "", "", "", q, 1, 1});
  r.payments = {PaymentLine{0, "现金", 0.1, 0}, PaymentLine{0, "微信", 0.2, 0},
                PaymentLine{0, "支付宝", 0.3, 0}};
  auto sale = svc_->Checkout(1, r);
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  const std::string where = " FROM pos_transaction WHERE txn_no='" + sale->txn_no + "'";
  EXPECT_EQ(Scalar("SELECT total_amount" + where), 0.6);
  EXPECT_EQ(Scalar("SELECT total_qty" + where), 0.6);
  EXPECT_EQ(Scalar("SELECT paid_amount" + where), 0.6);
  EXPECT_EQ(Scalar("SELECT total_amount FROM mbr_member WHERE id=903"), 0.6);
  EXPECT_EQ(Scalar("SELECT consume_amount FROM mbr_consume_log WHERE member_id=903"), 0.6);
  EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 9.4);

  service::pos::RefundReq back;
  back.ref_txn_no = sale->txn_no;
  back.warehouse_id = 501;
  // The four sold lines come back as two lines of 0.3, so what may be returned is counted by
  // product and not matched line by line.
  back.lines = {service::pos::RefundLine{601, 0.3, 0, 0}, service::pos::RefundLine{601, 0.3, 0, 0}};
  auto refund = svc_->Refund(1, back);
  ASSERT_TRUE(refund.ok()) << refund.error().Text();
  EXPECT_EQ(refund->total_amount, 0.6);
  EXPECT_EQ(refund->total_qty, 0.6);
  EXPECT_EQ(Scalar("SELECT total_amount FROM mbr_member WHERE id=903"), 0);
  // Selling 0.6 and taking it back must land on exactly 10, with no residue of binary fractions
  // left in stock.
  EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 10);
  // Everything has been returned, so even the small quantity of 0.0001 is too much. The message
  // prints it in full, not rounded to 0.
  back.lines = {service::pos::RefundLine{601, 0.0001, 0, 0}};
  auto more = svc_->Refund(1, back);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "退货数量超过可退数量，可退 0，申请 0.0001");
}

// Every refund line returns something the sale sold; a line of quantity 0 moves no stock, whichever
// warehouse it names; goods return only into a warehouse of the tenant's.
TEST_F(PosCheckoutTest, RefundLinesAreTheSalesAndZeroLinesMoveNoStock) {
  // This warehouse exists but belongs to tenant 2, so looking it up by id alone would wrongly find
  // it.
  ASSERT_TRUE(tdb_.db()
                  ->Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                         "VALUES (502, 2, 'W502', '别家仓')")
                  .ok());
  auto sale = svc_->Checkout(1, Sale());
  ASSERT_TRUE(sale.ok()) << sale.error().Text();
  // The sale itself creates a stock row and writes journal rows, so the baselines are taken after
  // it. No case below may change them.
  const double stock_rows = Scalar("SELECT COUNT(*) FROM inv_stock");
  const double moves = Scalar("SELECT COUNT(*) FROM inv_stock_log");
  struct Case {
    const char* name;
    int64_t warehouse;
    std::vector<service::pos::RefundLine> lines;
    const char* refused;  // nullptr: taken
  };
  // The first case has both an unsold product and an unknown warehouse and must report the
  // product, so the lines are checked against the sale first. The third shows that the warehouse
  // is not held against a line that moves nothing.
  const Case cases[] = {
      {"unsold product, quantity 0, no such warehouse", 999, {{603, 0, 0, 0}}, "商品ID=603 不在原交易中"},
      {"unsold product beside a sold one", 501, {{601, 1, 0, 0}, {603, 1, 0, 0}}, "商品ID=603 不在原交易中"},
      {"sold product, quantity 0, no such warehouse", 999, {{601, 0, 0, 0}}, nullptr},
      {"sold product, quantity 1, no such warehouse", 999, {{601, 1, 0, 0}}, "仓库不存在"},
      {"sold product, quantity 1, another tenant's warehouse", 502, {{601, 1, 0, 0}}, "仓库不存在"},
  };
  for (const auto& c : cases) {
    service::pos::RefundReq req;
    req.ref_txn_no = sale->txn_no;
    req.warehouse_id = c.warehouse;
    req.lines = c.lines;
    auto r = svc_->Refund(1, req);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code(), 10001) << c.name;
      EXPECT_EQ(r.error().message(), c.refused) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->total_amount, 0) << c.name;
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock"), stock_rows) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock_log"), moves) << c.name;
  }
  // The one accepted case, with quantity 0, is still recorded as a refund, with a total of 0.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction WHERE txn_type='refund'"), 1);
}

// A payment line is money taken in less the change handed back out of it: a line that would book
// negative income, or hand back more than it took, is refused before anything is written. Lines that
// together fall short of the sale's total are taken.
TEST_F(PosCheckoutTest, APaymentLineNeverGivesBackMoreThanItTook) {
  struct Case {
    const char* name;
    std::vector<PaymentLine> payments;
    const char* refused;  // nullptr: taken
    double paid;
  };
  // The first case nets 100, more than the sale costs, and is refused all the same, so lines are
  // judged one by one and not by their sum. Messages count the lines from 1. In the fifth case
  // 8.99 + 5 - 5 leaves 8.99 paid.
  const Case cases[] = {
      {"cash -50 beside 150 by WeChat", {{0, "现金", -50, 0}, {0, "微信", 150, 0}}, "支付[1]金额不能为负", 0},
      {"negative change", {{0, "现金", 20, -5}}, "支付[1]找零不能为负", 0},
      {"10 tendered, 20 change", {{0, "微信", 0, 0}, {0, "现金", 10, 20}}, "支付[2]找零 20 超过支付金额 10", 0},
      {"change a cent above", {{0, "现金", 10, 10.01}}, "支付[1]找零 10.01 超过支付金额 10", 0},
      {"change equal to the line", {{0, "现金", 8.99, 0}, {0, "现金", 5, 5}}, nullptr, 8.99},
      {"paying less than the total", {{0, "现金", 5, 0}}, nullptr, 5},
  };
  // Counts the sales accepted so far. The expected number, row counts and stock are derived from
  // it, so a refused case that left something behind breaks the checks at once.
  int sales = 0;
  for (const auto& c : cases) {
    CheckoutReq r = Sale();  // 7.99
    r.payments = c.payments;
    auto got = svc_->Checkout(1, r);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code(), 10001) << c.name;
      EXPECT_EQ(got.error().message(), c.refused) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      ++sales;
      EXPECT_DOUBLE_EQ(got->paid_amount, c.paid) << c.name;
      // A refused sale draws no number.
      EXPECT_EQ(got->txn_no, service::docno::FormatTillNo("POS", "20261213", 1, sales)) << c.name;
    }
    for (const char* table : {"pos_transaction", "event_outbox"}) {
      EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + table), sales) << c.name << ": " << table;
    }
    // Each accepted sale moves two products, 601 and 602, and takes 2 units of 601.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inv_stock_log"), 2 * sales) << c.name;
    EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 10 - 2 * sales) << c.name;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_payment WHERE amount<0 OR change_amount<0 OR "
                   "change_amount>amount"),
            0);
}

// Refunds are priced cumulatively: together they pay what the sale's lines took, the last piece gets
// what is left, whatever the rounding of the share of each.
TEST_F(PosCheckoutTest, TheRefundsOfASaleNeverPayBackMoreThanItTook) {
  struct Case {
    const char* name;
    std::vector<CartLine> sold;
    std::vector<std::vector<RefundLine>> refunds;
    std::vector<double> paid;  // each refund's total
  };
  auto line = [](double qty, double price) {
    return CartLine{601, "C601", "tea", "", "", "", qty, price, 1};
  };
  // Each refund pays the rounded price of everything returned so far less what was paid before.
  // For 3 at 3.3367 the sale took 10.01; one unit back is 3.34, two are 6.67 and three 10.01, so
  // the refunds pay 3.34, 3.33 and 3.34. Rounding each unit by itself would pay 10.02.
  const Case cases[] = {
      {"3 for 10.01, one by one",
       {line(3, 3.3367)},
       {{{601, 1}}, {{601, 1}}, {{601, 1}}},
       {3.34, 3.33, 3.34}},
      {"3 for 10.00, one by one",
       {line(3, 10.0 / 3)},
       {{{601, 1}}, {{601, 1}}, {{601, 1}}},
       {3.33, 3.34, 3.33}},
      {"two lines of one product",
       {line(1, 2.5), line(2, 2)},
       {{{601, 1}}, {{601, 1}}, {{601, 1}}},
       {2.17, 2.16, 2.17}},
      {"two lines of one refund", {line(3, 3.3367)}, {{{601, 1}, {601, 1}}, {{601, 1}}}, {6.67, 3.34}},
      {"tenths", {line(0.3, 3.3333)}, {{{601, 0.1}}, {{601, 0.2}}}, {0.33, 0.67}},
      {"nothing, then everything", {line(3, 3.3367)}, {{{601, 0}}, {{601, 3}}}, {0, 10.01}},
  };
  for (const auto& c : cases) {
    CheckoutReq r = Sale();
    r.lines = c.sold;
    // 20 in cash is more than any of these totals, so a refund based on the money tendered and not
    // on the lines would stand out.
    r.payments = {PaymentLine{0, "现金", 20, 0}};
    auto sale = svc_->Checkout(1, r);
    ASSERT_TRUE(sale.ok()) << c.name << ": " << sale.error().Text();
    double back = 0;
    for (size_t i = 0; i < c.refunds.size(); ++i) {
      RefundReq req;
      req.ref_txn_no = sale->txn_no;
      req.warehouse_id = 501;
      req.lines = c.refunds[i];
      auto refund = svc_->Refund(1, req);
      ASSERT_TRUE(refund.ok()) << c.name << " #" << i << ": " << refund.error().Text();
      EXPECT_DOUBLE_EQ(refund->total_amount, c.paid[i]) << c.name << " #" << i;
      // The amounts on the refund's own lines must add up to its total, also where one refund
      // returns the product on two lines.
      const std::string of = " FROM pos_transaction_line WHERE txn_no='" + refund->txn_no + "'";
      EXPECT_NEAR(Scalar("SELECT SUM(amount)" + of), c.paid[i], 1e-9) << c.name << " #" << i;
      EXPECT_DOUBLE_EQ(
          Scalar("SELECT total_amount FROM pos_transaction WHERE txn_no='" + refund->txn_no + "'"), c.paid[i])
          << c.name << " #" << i;
      back += refund->total_amount;
    }
    EXPECT_NEAR(back, sale->total_amount, 1e-9) << c.name;
  }
}

// A member's sale refunded in parts and in full: the stored value it took goes back to the card with
// a journal row, the points it earned are taken back with one, each in the share refunded and never
// beyond what the sale had; the cash book books only what leaves as money.
TEST_F(PosCheckoutTest, ARefundGivesBackTheSalesMoneyTheWayItCameIn) {
  // The cash book is written from outbox events, so this test runs the dispatcher itself. The
  // handlers must be registered before RunOnce meets the first event.
  service::finance::Dispatcher dispatcher(repos_.db, repos_.event_outbox, repos_.fin_event_fail_log);
  service::finance::RegisterHandlers(
      dispatcher, std::make_shared<service::finance::FinanceService>(repos_, "0001", *clock_));
  struct Step {
    double qty;
    double amount;   // the refund's total
    double stored;   // back to the stored value
    int64_t points;  // taken back
    double booked;   // the cash book's entry of the refund (0: none)
  };
  struct Case {
    const char* name;
    double qty, price;
    double stored_paid, cash_paid;
    int64_t earned;
    std::vector<Step> steps;
  };
  // In the split case 3 x 16.67 = 50.01 is paid as 30 stored and 20.01 cash, so each third returns
  // 10 to the card and 6.67 in cash. The points go 17, 17 and 16, which adds up to the 50 earned.
  // With change, 10 tendered less 7.50 leaves 2.50 to pay out.
  const Case cases[] = {
      {"stored value, whole", 1, 50, 50, 0, 50, {{1, 50, 50, 50, 0}}},
      {"cash, in two parts", 2, 10, 0, 20, 20, {{1, 10, 0, 10, -10}, {1, 10, 0, 10, -10}}},
      {"split, in three parts",
       3,
       16.67,
       30,
       20.01,
       50,
       {{1, 16.67, 10, 17, -6.67}, {1, 16.67, 10, 17, -6.67}, {1, 16.67, 10, 16, -6.67}}},
      {"stored value, a third then the rest",
       3,
       3.3367,
       10.01,
       0,
       10,
       {{1, 3.34, 3.34, 3, 0}, {2, 6.67, 6.67, 7, 0}}},
      {"split with change, whole", 1, 7.5, 5, 10, 7, {{1, 7.5, 5, 7, -2.5}}},
  };
  int64_t member = 910;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh member for each case keeps the journals of the cases apart, so the sums at the end
    // of the loop cover one sale and its refunds.
    ++member;
    AddMember(member);
    // Opens with 5 points and 100 of stored value, so the sale and its refunds are seen to change
    // balances that were not zero.
    ASSERT_TRUE(repos_.mbr_member->UpdateBalance(1, member, 5, 100, 0, 0).ok());
    CheckoutReq r;
    r.warehouse_id = 501;
    r.member_id = member;
    r.lines = {CartLine{601, "C601", "tea", "", "", "", c.qty, c.price, 1}};
    if (c.stored_paid > 0) {
      r.payments.push_back(PaymentLine{0, std::string(service::pos::kStoredValueMethod), c.stored_paid, 0});
    }
    // For the case with change this is 5 + 10 - 7.50 = 7.50, and 0 for the other cases with cash.
    // Rounding removes the residue of the subtraction, which could otherwise come out slightly
    // below zero and be refused as negative change.
    const double change = core::roundTwo(c.stored_paid + c.cash_paid - core::roundTwo(c.qty * c.price));
    if (c.cash_paid > 0) r.payments.push_back(PaymentLine{0, "现金", c.cash_paid, change});
    auto sale = svc_->Checkout(1, r);
    ASSERT_TRUE(sale.ok()) << sale.error().Text();
    EXPECT_EQ(sale->points_earned, c.earned);
    // These two follow the member's balances from step to step. They start at what the sale should
    // leave, so the first refund also checks the sale.
    double stored = core::roundTwo(100 - c.stored_paid);
    int64_t points = 5 + c.earned;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      RefundReq req;
      req.ref_txn_no = sale->txn_no;
      req.warehouse_id = 501;
      req.cashier_id = 7;
      req.lines = {RefundLine{601, s.qty, 0, 0}};
      auto refund = svc_->Refund(1, req);
      ASSERT_TRUE(refund.ok()) << refund.error().Text();
      EXPECT_DOUBLE_EQ(refund->total_amount, s.amount);
      EXPECT_DOUBLE_EQ(refund->paid_amount, core::roundTwo(s.amount - s.stored));  // paid out in money
      const auto m = repos_.mbr_member->GetByID(1, member).value();
      EXPECT_DOUBLE_EQ(m.stored_balance, core::roundTwo(stored + s.stored));
      EXPECT_EQ(m.points_balance, points - s.points);
      const std::string ref =
          " WHERE member_id=" + std::to_string(member) + " AND ref_no='" + refund->txn_no + "'";
      auto given = tdb_.db()->Select<model::MbrRechargeLog>("SELECT * FROM mbr_recharge_log" + ref).value();
      // A refund with no stored part must write no journal row at all, not one with amount 0. The
      // points journal is held to the same rule below.
      ASSERT_EQ(given.size(), s.stored > 0 ? 1u : 0u);
      if (!given.empty()) {
        EXPECT_EQ(given[0].change_type, "refund");
        EXPECT_DOUBLE_EQ(given[0].change_amount, s.stored);
        EXPECT_EQ(given[0].bonus_amount, 0);
        EXPECT_DOUBLE_EQ(given[0].before_balance, stored);
        EXPECT_DOUBLE_EQ(given[0].after_balance, m.stored_balance);
        // The operator in the journal is the cashier named in the refund request.
        EXPECT_EQ(given[0].operator_id.value, 7);
      }
      auto taken = tdb_.db()->Select<model::MbrPointsLog>("SELECT * FROM mbr_points_log" + ref).value();
      ASSERT_EQ(taken.size(), s.points > 0 ? 1u : 0u);
      if (!taken.empty()) {
        EXPECT_EQ(taken[0].change_type, "refund");
        EXPECT_EQ(taken[0].change_points, -s.points);
        EXPECT_EQ(taken[0].before_points, points);
        EXPECT_EQ(taken[0].after_points, m.points_balance);
      }
      // The balances just read become the starting point of the next step, so the before and after
      // figures of the journal rows must join up.
      stored = m.stored_balance;
      points = m.points_balance;

      // Books the events waiting so far. The first run in a case handles the sale's event together
      // with that of the first refund, since nothing is dispatched between them.
      EXPECT_EQ(dispatcher.RunOnce().failed, 0);
      auto flows =
          tdb_.db()
              ->Select<model::FinCashflow>("SELECT * FROM fin_cashflow WHERE ref_no='" + refund->txn_no + "'")
              .value();
      // A refund that goes wholly to the card moves no money, so the cash book must have no entry
      // for it. Otherwise there is one negative entry for the cash part.
      ASSERT_EQ(flows.size(), s.booked != 0 ? 1u : 0u);
      if (!flows.empty()) {
        EXPECT_DOUBLE_EQ(flows[0].amount, s.booked);
        EXPECT_EQ(flows[0].category.str(), "销售退款");
      }
    }
    // Refunded in full: the card and the points are as before the sale, and the money the sale took
    // in hand is all paid out again.
    const auto m = repos_.mbr_member->GetByID(1, member).value();
    EXPECT_DOUBLE_EQ(m.stored_balance, 100);
    EXPECT_EQ(m.points_balance, 5);
    EXPECT_NEAR(m.total_amount, 0, 1e-9);
    // Adds the entries of the sale and of the refunds that refer to it. In the split case that is
    // 20.01 in and three times 6.67 out.
    EXPECT_NEAR(
        Scalar("SELECT COALESCE(SUM(amount),0) FROM fin_cashflow WHERE ref_no='" + sale->txn_no +
               "' OR ref_no IN (SELECT txn_no FROM pos_transaction WHERE ref_txn_no='" + sale->txn_no + "')"),
        0, 1e-9);
    // The journals account for every change since the opening balances (which have none), as a
    // device's copy of the member is recomputed from them.
    const std::string of = " WHERE member_id=" + std::to_string(member);
    EXPECT_EQ(Scalar("SELECT COALESCE(SUM(change_points),0) FROM mbr_points_log" + of), 0);
    // What the sale took is recorded as stored_used in the purchase log, not as a negative
    // recharge, so it has to be subtracted from the amounts put back.
    EXPECT_NEAR(Scalar("SELECT COALESCE(SUM(change_amount+bonus_amount),0) FROM mbr_recharge_log" + of) -
                    Scalar("SELECT COALESCE(SUM(stored_used),0) FROM mbr_consume_log" + of),
                0, 1e-9);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

// A member disabled since the sale gets the stored value back as any other; one gone since cannot
// take it, so a refund with a stored-value part is refused and writes nothing, while a refund of a
// sale paid in money goes through without them. Refunds made before stored value went back paid it
// all out: what is still due back is held to what the refund pays.
TEST_F(PosCheckoutTest, StoredValueGoesBackOnlyToTheMemberItCameFrom) {
  struct Case {
    const char* name;
    const char* since;  // SQL run after the sale; %m names the member, %s the sale
    const char* method;
    double qty;           // refunded
    const char* refused;  // nullptr: taken
    double stored_back;
  };
  // In the last case an earlier refund of 10 is planted with no stored value returned. The sale
  // took 20 from the card, so 20 is still due, but this refund is worth 10 and gives back no more
  // than that.
  const Case cases[] = {
      {"disabled since", "UPDATE mbr_member SET is_active=0 WHERE id=%m", "储值卡", 2, nullptr, 20},
      {"gone since, paid from stored value", "DELETE FROM mbr_member WHERE id=%m", "储值卡", 2,
       "原交易的会员已不存在，储值部分无法退回", 0},
      {"gone since, paid in cash", "DELETE FROM mbr_member WHERE id=%m", "现金", 2, nullptr, 0},
      {"half refunded before, all paid out",
       "INSERT INTO pos_transaction (id, tenant_id, txn_no, txn_type, total_qty, total_amount, ref_txn_no) "
       "VALUES (88001, 1, 'RTNOLD', 'refund', 1, 10, '%s');"
       "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty, sell_price, "
       "amount) "
       "VALUES (88002, 1, 'RTNOLD', 1, 601, 1, 10, 10)",
       "储值卡", 1, nullptr, 10},
  };
  int64_t member = 930;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++member;
    AddMember(member);
    ASSERT_TRUE(repos_.mbr_member->UpdateBalance(1, member, 0, 50, 0, 0).ok());
    CheckoutReq r;
    r.warehouse_id = 501;
    r.member_id = member;
    r.lines = {CartLine{601, "C601", "tea", "", "", "", 2, 10, 1}};
    r.payments = {PaymentLine{0, c.method, 20, 0}};
    auto sale = svc_->Checkout(1, r);
    ASSERT_TRUE(sale.ok()) << sale.error().Text();
    std::string since = c.since;
    // Both placeholders are two characters long, hence the fixed length in replace. The search
    // starts from the front each time and ends because neither value contains a placeholder.
    for (auto [key, value] : {std::pair<std::string, std::string>{"%m", std::to_string(member)},
                              std::pair<std::string, std::string>{"%s", sale->txn_no}}) {
      for (size_t at; (at = since.find(key)) != std::string::npos;) since.replace(at, 2, value);
    }
    // Runs the statements one at a time, cut at the semicolons. This works as long as no SQL in
    // the table has a semicolon inside a literal.
    for (size_t from = 0; from < since.size();) {
      size_t end = since.find(';', from);
      if (end == std::string::npos) end = since.size();
      ASSERT_TRUE(tdb_.db()->Exec(since.substr(from, end - from)).ok()) << since;
      from = end + 1;
    }
    // Taken after the extra SQL has run, so the planted refund belongs to the baseline, as do the
    // rows of earlier cases.
    const double refunds = Scalar("SELECT COUNT(*) FROM pos_transaction WHERE txn_type='refund'");
    const double outbox = Scalar("SELECT COUNT(*) FROM event_outbox");
    const double stock = Scalar("SELECT qty FROM inv_stock WHERE id=1");

    RefundReq req;
    req.ref_txn_no = sale->txn_no;
    req.warehouse_id = 501;
    req.lines = {RefundLine{601, c.qty, 0, 0}};
    auto refund = svc_->Refund(1, req);
    if (c.refused) {
      ASSERT_FALSE(refund.ok());
      EXPECT_EQ(refund.error().code(), 10001);
      EXPECT_EQ(refund.error().message(), c.refused);
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction WHERE txn_type='refund'"), refunds);
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM event_outbox"), outbox);
      EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), stock);
      // A refused refund has no number and no event, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(refund.ok()) << refund.error().Text();
    // Earlier cases leave events of the same type, so the one wanted is found by the refund's
    // number inside its data.
    auto event =
        core::Json::parse(tdb_.db()
                              ->Get<std::string>("SELECT event_data FROM event_outbox WHERE "
                                                 "event_type='PosRefundCompleted' AND event_data LIKE '%" +
                                                 refund->txn_no + "%'")
                              .value());
    EXPECT_DOUBLE_EQ(event["refund_amount"].get<double>(), refund->total_amount);
    EXPECT_DOUBLE_EQ(event["stored_amount"].get<double>(), c.stored_back);
    auto m = repos_.mbr_member->GetByID(1, member);
    // A deleted member has no balance to read, and for the cash case the stored_amount of 0 in the
    // event is the check that counts.
    if (m.ok()) {
      // The opening 50, less the 20 the sale took from the card, plus what came back: 50 for the
      // disabled member and 40 where half had already been paid out.
      EXPECT_DOUBLE_EQ(m->stored_balance,
                       core::roundTwo(50 - (std::string(c.method) == "储值卡" ? 20 : 0) + c.stored_back));
    }
  }
}

}  // namespace
}  // namespace norla
