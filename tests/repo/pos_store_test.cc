/*
 * Covers the point-of-sale stores: transactions with their lines and payments, cashier shifts and
 * held orders, all on a temporary database. Transactions, lines and payments are separate stores
 * joined by txn_no within a tenant, so the tests build the parts with small helpers and then read
 * or sum them by number or by shift. Batches and whole sales are checked to be stored entirely or
 * not at all. Shift totals and refundable quantities are checked against amounts worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "repo/pos_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::PosPayment;
using model::PosPendingOrder;
using model::PosShift;
using model::PosTransaction;
using model::PosTransactionLine;

class PosStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // A cashier, member or shift of 0 leaves the nullable field unset, so a test names only the
  // links it needs.
  static PosTransaction Txn(int64_t id, std::string no, std::string type = "sale", int64_t cashier = 0,
                            int64_t member = 0, int64_t shift = 0, int64_t tenant = 10) {
    PosTransaction t;
    t.id = id;
    t.tenant_id = tenant;
    t.txn_no = std::move(no);
    t.txn_type = std::move(type);
    if (cashier) t.cashier_id = cashier;
    if (member) t.member_id = member;
    if (shift) t.shift_id = shift;
    return t;
  }

  static PosTransactionLine Line(int64_t id, std::string no, int64_t line_no) {
    PosTransactionLine l;
    l.id = id;
    l.tenant_id = 10;
    l.txn_no = std::move(no);
    l.line_no = line_no;
    l.product_id = 100 + line_no;
    l.qty = 1;
    l.sell_price = l.amount = 2.5;
    return l;
  }

  // The method is nullable because a payment may have no method name, a case the shift sums treat
  // separately.
  static PosPayment Pay(int64_t id, std::string no, core::NullString method, double amount,
                        double change = 0) {
    PosPayment p;
    p.id = id;
    p.tenant_id = 10;
    p.txn_no = std::move(no);
    p.method_name = std::move(method);
    p.amount = amount;
    p.change_amount = change;
    return p;
  }

  // Every shift built here has the same start_time, so the start cannot decide which of two shifts
  // is the later one.
  static PosShift Shift(int64_t id, std::string no, int64_t cashier, const char* device = "D1") {
    PosShift s;
    s.id = id;
    s.tenant_id = 10;
    s.shift_no = std::move(no);
    s.cashier_id = cashier;
    s.start_time = "2026-12-14 09:00:00";
    s.device_id = device;
    return s;
  }

  // The query is taken by reference so that the caller sees the page and size List has corrected.
  std::vector<int64_t> TxnIDs(core::PageQuery& q, std::string_view type, int64_t cashier, int64_t member,
                              int64_t* total = nullptr) {
    auto page = r_.pos_transaction->List(10, q, type, cashier, member);
    EXPECT_TRUE(page.ok());
    std::vector<int64_t> ids;
    for (const auto& t : page->items) ids.push_back(t.id);
    if (total) *total = page->total;
    return ids;
  }

  testing::TempDb tdb_;
  Repos r_;
};

TEST_F(PosStoreTest, TransactionsCreateReadAndNumberPerTenant) {
  PosTransaction t = Txn(1, "X", "sale", 5, 7, 3);
  t.paid_amount = 12.5;
  t.points_earned = 12;
  ASSERT_TRUE(r_.pos_transaction->Create(t).ok());
  auto got = r_.pos_transaction->GetByTxnNo(10, "X");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->cashier_id.value, 5);
  EXPECT_DOUBLE_EQ(got->paid_amount, 12.5);
  EXPECT_EQ(got->points_earned, 12);
  // A plain sale refers to no earlier transaction; only refunds set ref_txn_no.
  EXPECT_FALSE(got->ref_txn_no.valid);
  EXPECT_EQ(got->created_at.size(), 19u);

  EXPECT_TRUE(r_.pos_transaction->Create(Txn(2, "X", "sale", 0, 0, 0, 11)).ok());  // other tenant
  EXPECT_FALSE(r_.pos_transaction->Create(Txn(3, "X")).ok());                      // same tenant
  EXPECT_TRUE(r_.pos_transaction->GetByTxnNo(10, "Y").error().IsNoRows());
  EXPECT_TRUE(r_.pos_transaction->GetByTxnNo(12, "X").error().IsNoRows());

  // Overwrites the money and points columns of one transaction, found by tenant and number. The
  // cashier stays, and so does tenant 11's transaction with the same number "X".
  ASSERT_TRUE(r_.pos_transaction->UpdateTotals(10, "X", 3, 30, 1, 29, 4, 5).ok());
  got = r_.pos_transaction->GetByTxnNo(10, "X");
  EXPECT_DOUBLE_EQ(got->total_amount, 30);
  EXPECT_EQ(got->points_used, 4);
  EXPECT_EQ(got->cashier_id.value, 5);
  EXPECT_DOUBLE_EQ(r_.pos_transaction->GetByTxnNo(11, "X")->total_amount, 0);
  // An unknown number changes nothing and still returns ok.
  EXPECT_TRUE(r_.pos_transaction->UpdateTotals(10, "none", 1, 1, 1, 1, 1, 1).ok());
}

TEST_F(PosStoreTest, TransactionListFiltersAndClamps) {
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(1, "A", "sale", 5, 7)).ok());
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(2, "B", "refund", 5)).ok());
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(3, "C", "sale", 6, 7)).ok());
  // Would match the sale and cashier 5 filters, but belongs to tenant 11.
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(4, "D", "sale", 5, 0, 0, 11)).ok());

  struct Case {
    const char* type;
    int64_t cashier, member;
    std::vector<int64_t> want;  // newest first, ties by id
  };
  // An empty type and a cashier or member of 0 or below switch that filter off. Filters that are
  // set must all match: "sale" with cashier 5 and member 7 leaves only transaction 1, since 2 is a
  // refund and 3 has cashier 6.
  const Case cases[] = {
      {"", 0, 0, {3, 2, 1}}, {"", -1, -1, {3, 2, 1}}, {"sale", 0, 0, {3, 1}}, {"refund", 0, 0, {2}},
      {"", 5, 0, {2, 1}},    {"", 0, 7, {3, 1}},      {"sale", 5, 7, {1}},    {"void", 0, 0, {}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    // Starts at -1, which no expected total equals, so a total that was never filled in cannot
    // pass for an empty result.
    int64_t total = -1;
    EXPECT_EQ(TxnIDs(q, c.type, c.cashier, c.member, &total), c.want) << c.type << c.cashier << c.member;
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size()));
  }

  struct Paging {
    int page, page_size;
    int want_page, want_size;
  };
  // A size of 500 is cut to 100, while 0 becomes 20; pages below 1 become 1. Page 2 of size 2
  // leaves one of the three rows.
  for (Paging p : {Paging{0, 500, 1, 100}, Paging{-3, 0, 1, 20}, Paging{2, 2, 2, 2}}) {
    core::PageQuery q;
    q.page = p.page;
    q.page_size = p.page_size;
    int64_t total = 0;
    auto ids = TxnIDs(q, "", 0, 0, &total);
    EXPECT_EQ(q.page, p.want_page);
    EXPECT_EQ(q.page_size, p.want_size);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(ids.size(), p.page == 2 ? 1u : 3u);
  }
}

TEST_F(PosStoreTest, LinesAndPaymentsAreAllOrNone) {
  // An empty batch is accepted, so callers need no check of their own before the call.
  ASSERT_TRUE(r_.pos_transaction_line->BatchCreate({}).ok());
  // The lines are stored in the order 2, 1 and come back sorted by line_no.
  ASSERT_TRUE(r_.pos_transaction_line->BatchCreate({Line(1, "A", 2), Line(2, "A", 1)}).ok());
  auto lines = r_.pos_transaction_line->ListByTxnNo(10, "A");
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].line_no, 1);
  EXPECT_DOUBLE_EQ((*lines)[0].amount, 2.5);
  // Line does not set a discount rate, so 1000 is the default for a new line.
  EXPECT_EQ((*lines)[0].discount_rate, 1000);

  // The second line reuses a stored identifier: nothing of the batch stays.
  EXPECT_FALSE(
      r_.pos_transaction_line->BatchCreate({Line(3, "B", 1), Line(1, "B", 2), Line(4, "B", 3)}).ok());
  EXPECT_TRUE(r_.pos_transaction_line->ListByTxnNo(10, "B")->empty());
  EXPECT_TRUE(r_.pos_transaction_line->ListByTxnNo(11, "A")->empty());

  ASSERT_TRUE(r_.pos_payment->BatchCreate({Pay(1, "A", "现金", 100, 20), Pay(2, "A", "card", 50)}).ok());
  // Payments follow the same rule: id 2 is taken, so the valid payment 3 is not stored either.
  EXPECT_FALSE(r_.pos_payment->BatchCreate({Pay(3, "C", "card", 1), Pay(2, "C", "card", 1)}).ok());
  EXPECT_TRUE(r_.pos_payment->ListByTxnNo(10, "C")->empty());
  auto pays = r_.pos_payment->ListByTxnNo(10, "A");
  ASSERT_EQ(pays->size(), 2u);
  EXPECT_DOUBLE_EQ((*pays)[0].change_amount, 20);
}

TEST_F(PosStoreTest, ASaleIsOneTransaction) {
  {
    // All three stores write through one transaction, and GetByTxnNo on it already finds the sale.
    // Leaving the scope without a commit discards the header, the line and the payment together.
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(r_.pos_transaction->Create(*tx, Txn(1, "A")).ok());
    ASSERT_TRUE(r_.pos_transaction_line->BatchCreate(*tx, {Line(1, "A", 1)}).ok());
    ASSERT_TRUE(r_.pos_payment->BatchCreate(*tx, {Pay(1, "A", "现金", 3)}).ok());
    EXPECT_TRUE(r_.pos_transaction->GetByTxnNo(*tx, 10, "A").ok());
    // A later step fails: the caller drops the transaction.
  }
  EXPECT_TRUE(r_.pos_transaction->GetByTxnNo(10, "A").error().IsNoRows());
  EXPECT_TRUE(r_.pos_transaction_line->ListByTxnNo(10, "A")->empty());
  EXPECT_TRUE(r_.pos_payment->ListByTxnNo(10, "A")->empty());

  auto tx = tdb_->Begin();
  ASSERT_TRUE(tx.ok());
  // Reuses the ids and the number of the dropped sale, which would clash if any of its rows had
  // stayed.
  ASSERT_TRUE(r_.pos_transaction->Create(*tx, Txn(1, "A")).ok());
  ASSERT_TRUE(r_.pos_transaction_line->BatchCreate(*tx, {Line(1, "A", 1)}).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(r_.pos_transaction_line->ListByTxnNo(10, "A")->size(), 1u);
}

TEST_F(PosStoreTest, ShiftSums) {
  struct TxnRow {
    int64_t id;
    const char* no;
    const char* type;
    int64_t shift;
    int64_t tenant;
    double paid, total;
  };
  // The 999 amounts belong to shift 8 or tenant 11, so a missing filter would show at once in the
  // sums for shift 7. S2 and R1 have different paid and total amounts, to show which of the two is
  // summed.
  const TxnRow txns[] = {
      {1, "S1", "sale", 7, 10, 130, 130}, {2, "S2", "sale", 7, 10, 20, 25},
      {3, "R1", "refund", 7, 10, 0, 15},  {4, "S3", "sale", 8, 10, 999, 999},
      {5, "S4", "sale", 7, 11, 999, 999},
  };
  for (const auto& t : txns) {
    PosTransaction row = Txn(t.id, t.no, t.type, 0, 0, t.shift, t.tenant);
    row.paid_amount = t.paid;
    row.total_amount = t.total;
    ASSERT_TRUE(r_.pos_transaction->Create(row).ok());
  }
  // A payment carries no shift of its own here; it reaches one through the transaction with its
  // txn_no.
  ASSERT_TRUE(r_.pos_payment
                  ->BatchCreate({Pay(1, "S1", "现金", 100, 20), Pay(2, "S1", "card", 50),
                                 Pay(3, "S2", {}, 20), Pay(4, "S3", "现金", 999), Pay(5, "R1", "现金 ", 5)})
                  .ok());
  PosPayment other = Pay(6, "S4", "现金", 999);
  other.tenant_id = 11;
  ASSERT_TRUE(r_.pos_payment->BatchCreate({other}).ok());

  struct Case {
    int64_t shift;
    double cash, non_cash, sales, refunds;
    int64_t sale_count;
  };
  // For shift 7, cash is 100 paid less 20 change, or 80, and non-cash is 50 by card plus the 5 on
  // R1, or 55. Sales add the paid amounts 130 + 20 = 150, not the totals. Refunds take R1's total
  // of 15, as its paid amount is 0. A shift without transactions gives zeros, not an error.
  const Case cases[] = {
      {7, 80, 55, 150, 15, 2},  // an unnamed payment counts in neither; "现金 " is not cash
      {8, 999, 0, 999, 0, 1},
      {9, 0, 0, 0, 0, 0},  // nothing at all
  };
  for (const auto& c : cases) {
    auto pay = r_.pos_payment->SumByShift(10, c.shift);
    ASSERT_TRUE(pay.ok());
    EXPECT_DOUBLE_EQ(pay->cash, c.cash) << c.shift;
    EXPECT_DOUBLE_EQ(pay->non_cash, c.non_cash) << c.shift;
    auto txn = r_.pos_transaction->SumByShift(10, c.shift);
    ASSERT_TRUE(txn.ok());
    EXPECT_DOUBLE_EQ(txn->sales, c.sales) << c.shift;
    EXPECT_DOUBLE_EQ(txn->refunds, c.refunds) << c.shift;
    EXPECT_EQ(txn->sale_count, c.sale_count) << c.shift;
  }
}

TEST_F(PosStoreTest, ShiftOpenCurrentEnd) {
  PosShift s = Shift(1, "SFT1", 5);
  // Total, remark and counted cash are filled in on purpose: Create must ignore them, and the
  // shift must also start with status 0 and no end time.
  s.total_sales = 99;  // a new shift starts from zero whatever the record says
  s.remark = "x";
  s.cash_actual = 3.0;
  ASSERT_TRUE(r_.pos_shift->Create(s).ok());
  auto got = r_.pos_shift->GetByID(10, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_DOUBLE_EQ(got->total_sales, 0);
  EXPECT_FALSE(got->remark.valid);
  EXPECT_FALSE(got->cash_actual.valid);
  EXPECT_FALSE(got->end_time.valid);
  EXPECT_EQ(got->status, 0);
  EXPECT_FALSE(r_.pos_shift->Create(Shift(2, "SFT1", 6)).ok());  // number taken in the tenant

  EXPECT_TRUE(r_.pos_shift->GetCurrent(10, 6).error().IsNoRows());
  // The same cashier may have two open shifts, here on different devices.
  ASSERT_TRUE(r_.pos_shift->Create(Shift(3, "SFT3", 5, "D2")).ok());
  struct Case {
    const char* name;
    core::Result<PosShift> got;
    int64_t want;  // 0: no row
  };
  // The lookups run while the array is built, with shifts 1 and 3 both open. GetCurrent looks at
  // the cashier alone, while GetActiveByDevice also needs the device, which is how it reaches the
  // older shift 1.
  Case cases[] = {
      {"current: the later of two open shifts", r_.pos_shift->GetCurrent(10, 5), 3},
      {"device D1", r_.pos_shift->GetActiveByDevice(10, "D1", 5), 1},
      {"device D9", r_.pos_shift->GetActiveByDevice(10, "D9", 5), 0},
      {"other tenant", r_.pos_shift->GetCurrent(11, 5), 0},
      {"by id of other tenant", r_.pos_shift->GetByID(11, 1), 0},
  };
  for (const auto& c : cases) {
    if (c.want == 0) {
      ASSERT_FALSE(c.got.ok()) << c.name;
      EXPECT_TRUE(c.got.error().IsNoRows()) << c.name;
    } else {
      ASSERT_TRUE(c.got.ok()) << c.name;
      EXPECT_EQ(c.got->id, c.want) << c.name;
    }
  }

  PosShift end = *r_.pos_shift->GetByID(10, 3);
  end.status = 0;  // stored as ended anyway
  end.end_time = "2026-12-14 18:00:00";
  end.total_sales = 150;
  end.total_txn_count = 2;
  end.cash_expected = 80;
  end.cash_actual = 70.0;
  // The difference is 70 counted less 80 expected. The test works it out itself, and EndShift
  // stores the figures it is given.
  end.cash_diff = -10.0;
  // EndShift does not write sync_version, which reads back as 0 below.
  end.sync_version = 42;
  ASSERT_TRUE(r_.pos_shift->EndShift(end).ok());
  got = r_.pos_shift->GetByID(10, 3);
  EXPECT_EQ(got->status, 1);
  EXPECT_EQ(got->end_time.value, "2026-12-14 18:00:00");
  EXPECT_EQ(got->total_txn_count, 2);
  EXPECT_DOUBLE_EQ(got->cash_diff.value, -10);
  EXPECT_EQ(got->sync_version, 0);
  // Once shift 3 has ended, the older shift 1 is the cashier's current one again.
  EXPECT_EQ(r_.pos_shift->GetCurrent(10, 5)->id, 1);

  // Ending a shift that does not exist, or one under the wrong tenant, returns ok and changes
  // nothing. Shift 1 therefore stays open.
  end.id = 99;
  EXPECT_TRUE(r_.pos_shift->EndShift(end).ok());
  PosShift foreign = *r_.pos_shift->GetByID(10, 1);
  foreign.tenant_id = 11;
  ASSERT_TRUE(r_.pos_shift->EndShift(foreign).ok());
  EXPECT_EQ(r_.pos_shift->GetByID(10, 1)->status, 0);

  core::PageQuery q;
  // Cashier 0 lists the shifts of every cashier. There are two, since the rejected shift 2 was
  // never stored.
  auto all = r_.pos_shift->List(10, q, 0);
  ASSERT_EQ(all->items.size(), 2u);
  EXPECT_EQ(all->items[0].id, 3);
  EXPECT_EQ(r_.pos_shift->List(10, q, 6)->total, 0);
}

TEST_F(PosStoreTest, HeldOrdersPerCashier) {
  struct Row {
    int64_t id;
    const char* no;
    int64_t cashier;  // -1: none
  };
  for (Row row : {Row{1, "P1", 5}, Row{2, "P2", 5}, Row{3, "P3", 0}, Row{4, "P4", -1}, Row{5, "P5", 6}}) {
    PosPendingOrder o;
    o.id = row.id;
    o.tenant_id = 10;
    o.pending_no = row.no;
    // Row 3 stores a real cashier id of 0, while row 4 leaves the field unset.
    if (row.cashier >= 0) o.cashier_id = row.cashier;
    o.cart_data = R"({"items":[]})";
    ASSERT_TRUE(r_.pos_pending_order->Create(o).ok());
  }

  struct Case {
    int64_t cashier;
    std::vector<int64_t> want;
  };
  // Here 0 is an ordinary cashier id and not a missing filter as in the transaction and shift
  // lists: it finds only order 3, not the order without a cashier. Orders come newest first.
  const Case cases[] = {{5, {2, 1}}, {0, {3}}, {6, {5}}, {7, {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(*r_.pos_pending_order->CountByCashier(10, c.cashier), static_cast<int64_t>(c.want.size()))
        << c.cashier;
    auto list = r_.pos_pending_order->ListByCashier(10, c.cashier);
    ASSERT_TRUE(list.ok());
    std::vector<int64_t> ids;
    for (const auto& o : *list) ids.push_back(o.id);
    EXPECT_EQ(ids, c.want) << c.cashier;
  }
  EXPECT_EQ(*r_.pos_pending_order->CountByCashier(11, 5), 0);

  EXPECT_EQ(r_.pos_pending_order->GetByID(10, 1)->cart_data, R"({"items":[]})");
  ASSERT_TRUE(r_.pos_pending_order->Delete(11, 1).ok());  // other tenant: nothing
  EXPECT_TRUE(r_.pos_pending_order->GetByID(10, 1).ok());
  ASSERT_TRUE(r_.pos_pending_order->Delete(10, 1).ok());
  EXPECT_TRUE(r_.pos_pending_order->GetByID(10, 1).error().IsNoRows());
  EXPECT_TRUE(r_.pos_pending_order->Delete(10, 1).ok());
  // Cashier 5 had orders 1 and 2, and only 2 is left. The delete under tenant 11 and the repeated
  // delete both succeeded without removing anything.
  EXPECT_EQ(*r_.pos_pending_order->CountByCashier(10, 5), 1);
}

TEST_F(PosStoreTest, RefundableByProductSumsTheSaleAndItsRefundsOnly) {
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(1, "S1")).ok());
  ASSERT_TRUE(r_.pos_transaction->Create(Txn(2, "S2")).ok());
  auto refund = Txn(3, "R1", "refund");
  refund.ref_txn_no = core::NullString("S1");
  ASSERT_TRUE(r_.pos_transaction->Create(refund).ok());
  // Has the same number R1 and refers to the same sale number S1, so only the tenant tells it
  // apart from the real refund.
  auto other_tenant = Txn(4, "R1", "refund", 0, 0, 0, 11);
  other_tenant.ref_txn_no = core::NullString("S1");
  ASSERT_TRUE(r_.pos_transaction->Create(other_tenant).ok());

  // The line number is simply the id, which keeps it unique within each transaction.
  auto line = [](int64_t id, const char* no, int64_t product, double qty, double price, double cost,
                 int64_t tenant = 10) {
    PosTransactionLine l;
    l.id = id;
    l.tenant_id = tenant;
    l.txn_no = no;
    l.line_no = id;
    l.product_id = product;
    l.qty = qty;
    l.sell_price = price;
    l.cost_price = cost;
    return l;
  };
  // Product 101 sold on two lines at two prices; 102 once; a refund of 101 on this sale, one on the
  // other sale, and one of another tenant that must not count.
  ASSERT_TRUE(r_.pos_transaction_line
                  ->BatchCreate({line(1, "S1", 101, 2, 3, 1), line(2, "S1", 101, 1, 6, 1),
                                 line(3, "S1", 102, 4, 1, 0.5), line(4, "S2", 101, 9, 3, 1),
                                 line(5, "R1", 101, 1.5, 4, 1)})
                  .ok());
  ASSERT_TRUE(r_.pos_transaction_line->BatchCreate({line(6, "R1", 101, 1, 4, 1, 11)}).ok());

  // The sale's refunds are its tenant's only; their lines are summed by the numbers they have.
  auto refunds = r_.pos_transaction->RefundsOf(*tdb_.db(), 10, "S1");
  ASSERT_TRUE(refunds.ok()) << refunds.error().Text();
  ASSERT_EQ(refunds->size(), 1u);
  EXPECT_EQ((*refunds)[0].txn_no, "R1");
  // The caller first collects the refund numbers with RefundsOf and passes them in; the sums then
  // cover the lines of the sale and of those refunds, grouped by product.
  auto got = r_.pos_transaction_line->RefundableByProduct(*tdb_.db(), 10, "S1", {(*refunds)[0].txn_no});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].product_id, 101);
  // Product 101 was sold on two lines: 2 + 1 = 3 pieces, worth 2 * 3 + 1 * 6 = 12 at a cost of 2 *
  // 1 + 1 * 1 = 3. The 9 pieces on S2 are left out, and so is tenant 11's refund of 1, which
  // leaves 1.5 refunded.
  EXPECT_DOUBLE_EQ((*got)[0].sold_qty, 3);
  EXPECT_DOUBLE_EQ((*got)[0].sold_value, 12);
  EXPECT_DOUBLE_EQ((*got)[0].sold_cost, 3);
  EXPECT_DOUBLE_EQ((*got)[0].refunded_qty, 1.5);
  EXPECT_EQ((*got)[1].product_id, 102);
  // A product without refunds still has its row, with a refunded quantity of 0.
  EXPECT_DOUBLE_EQ((*got)[1].refunded_qty, 0);
  // An unknown sale with no refund numbers gives an empty result and no error.
  auto none = r_.pos_transaction_line->RefundableByProduct(*tdb_.db(), 10, "NOPE", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace norla::repo
