/*
 * Checks how receipts, payments and expenses are saved together with their settlement lines and
 * cash-book entries, against a temporary database and a fixed clock. The fixture puts receivables
 * and payables straight into the repositories, the tests then go through the services, and the
 * outcome is read back from the repositories or by SQL. Both services share one numbering service,
 * so document and cash-flow numbers follow from the order of the calls and the clock's day.
 * Refusals are tested on two sides: the error the caller gets, and the tables left unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/idgen.h"
#include "db/db.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "service/docno/docno.h"
#include "service/finance/money.h"
#include "support/blind_counters.h"
#include "support/lost_lease.h"
#include "support/temp_db.h"

namespace norla::service::finance {
namespace {

using model::FinCashflow;
using model::FinPayable;
using model::FinReceivable;

constexpr int64_t kTenant = 7;
constexpr int64_t kUser = 42;

// EXPECT is used because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one. Noon lies well away from both midnights, so the day stays the given
// one.
core::TimePoint LocalNoon(const char* date) {
  core::TimePoint t;
  EXPECT_TRUE(core::ParseLocal(std::string(date) + " 12:00:00", t));
  return t;
}

class FinanceMoneyTest : public ::testing::Test {
 protected:
  // The day shows up in two places: as 20260310 inside document numbers, and as the date of an
  // expense sent without one.
  FinanceMoneyTest() : clock_(LocalNoon("2026-03-10")) {
    repos_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    // "0001" becomes the middle part of the numbers: prefix, day, "0001", then a four-digit
    // sequence, as in RC2026031000010004.
    auto docno = std::make_shared<docno::Service>(repos_.db, repos_.doc_sequence, "0001", clock_);
    receipts_ = std::make_unique<ReceiptService>(repos_, docno, clock_);
    expenses_ = std::make_unique<ExpenseService>(repos_, docno, clock_);
  }

  // Writes the row through the repository with the caller's id, so tests can name it in their
  // lines. No payment is recorded, whatever the status.
  template <class Item>
  Item Ledger(int64_t id, double total, int8_t status = 0, int64_t partner = 5, int64_t tenant = kTenant) {
    Item it;
    it.id = id;
    it.tenant_id = tenant;
    it.partner_id = core::NullInt64(partner);
    it.partner_name = core::NullString("P" + std::to_string(partner));
    it.total_amount = total;
    // Status 9 gets balance 0, while status 2 keeps the full total. A settled row of 100 thus
    // still shows 100 open, and a line of 10 against it can't be refused for exceeding the
    // balance: the status has to do it.
    it.balance = status == 9 ? 0 : total;
    it.status = status;
    // The two item types name their number field differently, so the branch must be chosen at
    // compile time; with a plain if, the other branch would not compile.
    if constexpr (std::is_same_v<Item, FinReceivable>) {
      it.receivable_no = "AR" + std::to_string(id);
      EXPECT_TRUE(repos_.fin_receivable->Create(it).ok());
    } else {
      it.payable_no = "AP" + std::to_string(id);
      EXPECT_TRUE(repos_.fin_payable->Create(it).ok());
    }
    return it;
  }

  // Tests compare the size of this list with exact counts, so it is asked for with page size -1
  // instead of the default page.
  std::vector<FinCashflow> Flows(std::string_view type = "") {
    core::PageQuery q;
    q.page_size = -1;
    return repos_.fin_cashflow->List(kTenant, q, type, "", {}).value().items;
  }
  // Takes the total rather than the number of items, so the page size has no bearing on the count.
  int64_t ReceiptCount() {
    core::PageQuery q;
    return repos_.fin_receipt->List(kTenant, q).value().total;
  }
  int64_t PaymentCount() {
    core::PageQuery q;
    return repos_.fin_payment->List(kTenant, q).value().total;
  }

  // Partner 0 goes with an empty name and stands for a receipt that names no partner; the lines
  // alone then decide what is settled.
  static CreateReceiptReq Receipt(std::vector<ReceiptLineReq> lines, int64_t partner = 0) {
    CreateReceiptReq r;
    r.partner_id = partner;
    r.partner_name = partner ? "P" + std::to_string(partner) : "";
    r.payment_method = "cash";
    r.lines = std::move(lines);
    return r;
  }
  static CreatePaymentReq Payment(std::vector<PaymentLineReq> lines, int64_t partner = 0) {
    CreatePaymentReq r;
    r.partner_id = partner;
    r.payment_method = "bank";
    r.lines = std::move(lines);
    return r;
  }

  core::FakeClock clock_;
  // Members are destroyed in reverse order, so the database must stay declared above the
  // repositories and services built on it.
  testing::TempDb tdb_;
  repo::Repos repos_;
  std::unique_ptr<ReceiptService> receipts_;
  std::unique_ptr<ExpenseService> expenses_;
};

// Two lines hit the same receivable: 60 leaves 40 open, then 40 leaves 0 and the status becomes 2.
// The cash book gets the sum, 100, as one entry and not one per line.
TEST_F(FinanceMoneyTest, ReceiptLinesSettleTheReceivableWithOneIncomeEntry) {
  Ledger<FinReceivable>(1, 100);
  auto r = receipts_->CreateReceipt(kTenant, Receipt({{1, 60}, {1, 40}}, 5), kUser);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->receipt_no.substr(0, 2), "RC");
  EXPECT_DOUBLE_EQ(r->total_amount, 100);
  // The returned receipt has an empty created_at, so a caller can't take the creation time from
  // it.
  EXPECT_EQ(r->created_at, "");
  EXPECT_EQ(r->operator_id, core::NullInt64(kUser));

  auto item = repos_.fin_receivable->GetByID(kTenant, 1).value();
  EXPECT_EQ(item.status, 2);
  EXPECT_DOUBLE_EQ(item.balance, 0);
  EXPECT_DOUBLE_EQ(item.paid_amount, 100);

  auto lines = repos_.fin_receipt_line->ListByReceiptNo(kTenant, r->receipt_no).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_DOUBLE_EQ(lines[0].amount, 60);
  EXPECT_EQ(lines[0].receivable_no, "AR1");

  auto flows = Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].flow_type, "income");
  EXPECT_EQ(flows[0].category, core::NullString("应收回款"));
  EXPECT_DOUBLE_EQ(flows[0].amount, 100);
  EXPECT_EQ(flows[0].ref_no, core::NullString(r->receipt_no));
  EXPECT_EQ(flows[0].partner_id, core::NullInt64(5));
  EXPECT_EQ(flows[0].flow_date, core::NullString("2026-03-10"));
}

// Payable 1 takes 60 + 40 and is settled in full, status 2; payable 2 takes 20 of 50, keeps 30
// open and gets status 1. The payment names no partner, yet may settle payables that belong to
// partner 5.
TEST_F(FinanceMoneyTest, PaymentLinesSettleThePayableWithOneExpenseEntry) {
  Ledger<FinPayable>(1, 100);
  Ledger<FinPayable>(2, 50);
  auto p = receipts_->CreatePayment(kTenant, Payment({{1, 60}, {1, 40}, {2, 20}}), kUser);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->payment_no.substr(0, 2), "PM");
  EXPECT_DOUBLE_EQ(p->total_amount, 120);
  auto one = repos_.fin_payable->GetByID(kTenant, 1).value();
  EXPECT_EQ(one.status, 2);
  EXPECT_DOUBLE_EQ(one.balance, 0);
  auto two = repos_.fin_payable->GetByID(kTenant, 2).value();
  EXPECT_EQ(two.status, 1);
  EXPECT_DOUBLE_EQ(two.balance, 30);
  EXPECT_EQ(repos_.fin_payment_line->ListByPaymentNo(kTenant, p->payment_no).value().size(), 3u);
  auto flows = Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].flow_type, "expense");
  EXPECT_EQ(flows[0].category, core::NullString("应付付款"));
  EXPECT_DOUBLE_EQ(flows[0].amount, 120);
}

// Every refused receipt leaves the receivables, the receipts, their lines and the cash flow as they were.
TEST_F(FinanceMoneyTest, RefusedReceiptsWriteNothing) {
  // Row 1 is the open one whose figures are checked at the end; rows 2, 3 and 4 each carry one
  // reason for refusal: settled, voided, owned by another tenant.
  Ledger<FinReceivable>(1, 100);
  Ledger<FinReceivable>(2, 100, 2);
  Ledger<FinReceivable>(3, 100, 9);
  Ledger<FinReceivable>(4, 100, 0, 5, kTenant + 1);  // another tenant's
  struct Case {
    const char* name;
    CreateReceiptReq req;
    int code;
  };
  // Several cases put a good line on receivable 1 before the bad one, so a settlement kept from
  // the first line would show up below. Two lines of 60 each fit into 100 alone but make 120
  // together, which needs a check over the sum. Another tenant's receivable gets the same code as
  // an unknown id.
  const Case cases[] = {
      {"unknown second line", Receipt({{1, 60}, {999, 40}}), 10004},
      {"another tenant's receivable", Receipt({{1, 10}, {4, 10}}), 10004},
      {"settled receivable", Receipt({{1, 10}, {2, 10}}), 10001},
      {"voided receivable", Receipt({{3, 30}}), 10001},
      {"above the balance", Receipt({{1, 120}}), 10001},
      {"lines together above the balance", Receipt({{1, 60}, {1, 60}}), 10001},
      {"another partner's receivable", Receipt({{1, 10}}, 6), 10001},
      {"no lines", Receipt({}), 10001},
      {"zero amount", Receipt({{1, 0}}), 10001},
      {"amount below a cent", Receipt({{1, 0.004}}), 10001},
      {"line without receivable", Receipt({{0, 10}}), 10001},
  };
  for (const auto& c : cases) {
    auto r = receipts_->CreateReceipt(kTenant, c.req, kUser);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
  }
  EXPECT_EQ(ReceiptCount(), 0);
  EXPECT_TRUE(Flows().empty());
  auto item = repos_.fin_receivable->GetByID(kTenant, 1).value();
  EXPECT_EQ(item.status, 0);
  EXPECT_DOUBLE_EQ(item.balance, 100);
  EXPECT_DOUBLE_EQ(item.paid_amount, 0);
  // Refused receipts return no number to look lines up by, so the whole table is counted.
  EXPECT_EQ(tdb_->Get<int64_t>("SELECT COUNT(*) FROM fin_receipt_line").value(), 0);
}

// The first line is valid and comes first, so the balance of 100 at the end shows that its 60 was
// not kept when the second line failed.
TEST_F(FinanceMoneyTest, PaymentWithAnUnknownLineWritesNothing) {
  Ledger<FinPayable>(1, 100);
  auto p = receipts_->CreatePayment(kTenant, Payment({{1, 60}, {999, 40}}), kUser);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), 10004);
  EXPECT_EQ(PaymentCount(), 0);
  EXPECT_TRUE(Flows().empty());
  EXPECT_EQ(tdb_->Get<int64_t>("SELECT COUNT(*) FROM fin_payment_line").value(), 0);
  EXPECT_DOUBLE_EQ(repos_.fin_payable->GetByID(kTenant, 1)->balance, 100);
}

// Receipts racing on one receivable never settle more than its balance nor lose a settlement.
TEST_F(FinanceMoneyTest, ConcurrentReceiptsNeverOversettle) {
  Ledger<FinReceivable>(1, 100);
  std::vector<std::thread> threads;
  // Atomic because the threads count their successes at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (receipts_->CreateReceipt(kTenant, Receipt({{1, 30}}), kUser).ok()) ++ok;
    });
  }
  // The threads hold references to locals of this test, and the figures below are final only once
  // all have finished.
  for (auto& t : threads) t.join();
  // Six receipts of 30 ask for 180 against 100. Three fit and leave 10, too little for a fourth;
  // fewer than three would mean one was refused while there was still room.
  EXPECT_EQ(ok.load(), 3);
  auto item = repos_.fin_receivable->GetByID(kTenant, 1).value();
  EXPECT_DOUBLE_EQ(item.paid_amount, 90);
  EXPECT_DOUBLE_EQ(item.balance, 10);
  EXPECT_EQ(ReceiptCount(), 3);
  EXPECT_EQ(Flows().size(), 3u);
}

TEST_F(FinanceMoneyTest, ExpensesWriteAnEntryAndListWithFilters) {
  struct In {
    const char* category;
    double amount;
    const char* date;
  };
  // The dates sit on the edges of March: its first day, its last day, the day after it, and an
  // empty one that becomes March 10.
  const In ins[] = {{"rent", 3000, "2026-03-01"},
                    {"wages", 800, "2026-03-31"},
                    {"rent", 100, "2026-04-01"},
                    {"rent", 50, ""}};
  for (const auto& in : ins) {
    CreateExpenseReq req{in.category, in.amount, "cash", in.date, ""};
    auto e = expenses_->CreateExpense(kTenant, req, kUser);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    EXPECT_EQ(e->expense_no.substr(0, 2), "EX");
    EXPECT_EQ(e->created_at, "");
    EXPECT_EQ(e->expense_date, core::NullString(*in.date ? in.date : "2026-03-10"));  // empty: today, local
  }
  auto flows = Flows("expense");
  ASSERT_EQ(flows.size(), 4u);
  // The newest entry comes first by order of saving, not by flow date: the expense saved last is
  // dated March 10, yet stands ahead of the one of April 1.
  EXPECT_EQ(flows[0].flow_date, core::NullString("2026-03-10"));
  EXPECT_EQ(flows[0].category, core::NullString("rent"));
  EXPECT_DOUBLE_EQ(flows[0].amount, 50);

  struct Case {
    const char *category, *from, *to;
    int64_t total;
  };
  // An empty string leaves that filter out. From March 2, "rent" matches April 1 and March 10, so
  // 2; the one "wages" expense is of March 31, so from April 1 there are 0.
  const Case cases[] = {
      {"", "", "", 4},
      {"rent", "", "", 3},
      {"", "2026-03-01", "2026-03-31", 3},  // both edge days included
      {"rent", "2026-03-02", "", 2},
      {"", "", "2026-03-01", 1},
      {"wages", "2026-04-01", "", 0},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    auto page = expenses_->ListExpenses(kTenant, q, c.category, c.from, c.to);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, c.total) << c.category << " " << c.from << ".." << c.to;
    EXPECT_EQ(static_cast<int64_t>(page->items.size()), c.total);
  }
  core::PageQuery q;
  // The cash book must agree with the expense list for the same month: 3 of the 4 entries, without
  // April 1.
  auto month = expenses_->ListCashflows(kTenant, q, "expense", "", "2026-03-01", "2026-03-31");
  ASSERT_TRUE(month.ok());
  EXPECT_EQ(month->total, 3);
}

// Receipts, payments, expenses and their cash-book entries, restored or brought over from another program,
// are numbered past at the first save; a number another writer takes between its draw and the save refuses
// the save whole, as a refusal the caller may send again.
TEST_F(FinanceMoneyTest, MoneyDocumentsAreNumberedPastNumbersTheTenantHolds) {
  struct Held {
    const char* table;  // with its number column, its other required columns and their values
    const char* prefix;
    int upto;
  };
  for (const Held& h :
       {Held{"fin_receipt (id, tenant_id, receipt_no, total_amount) VALUES (:id, :t, :no, 0)", "RC", 3},
        Held{"fin_payment (id, tenant_id, payment_no, total_amount) VALUES (:id, :t, :no, 0)", "PM", 2},
        Held{"fin_expense (id, tenant_id, expense_no, category, amount) VALUES (:id, :t, :no, 'x', 0)", "EX",
             4},
        Held{"fin_cashflow (id, tenant_id, flow_no, flow_type, amount) VALUES (:id, :t, :no, 'income', 0)",
             "CF", 5}}) {
    // Plain SQL with ready-made numbers, so nothing is drawn from the numbering service for these
    // rows.
    for (int seq = 1; seq <= h.upto; ++seq) {
      ASSERT_TRUE(tdb_.db()
                      ->Exec(std::string("INSERT INTO ") + h.table,
                             {{"id", core::MustNextID()},
                              {"t", kTenant},
                              {"no", docno::Service::Format(h.prefix, "20260310", "0001", seq)}})
                      .ok())
          << h.table;
    }
  }
  Ledger<FinReceivable>(1, 100);
  Ledger<FinPayable>(2, 100);
  auto receipt = receipts_->CreateReceipt(kTenant, Receipt({{1, 60}}), kUser);
  auto payment = receipts_->CreatePayment(kTenant, Payment({{2, 60}}), kUser);
  auto expense = expenses_->CreateExpense(kTenant, CreateExpenseReq{"rent", 10, "cash", "", ""}, kUser);
  ASSERT_TRUE(receipt.ok() && payment.ok() && expense.ok());
  // Each kind continues after its own highest held number: 3 receipts give 0004, 2 payments 0003,
  // 4 expenses 0005.
  EXPECT_EQ(receipt->receipt_no, "RC2026031000010004");
  EXPECT_EQ(payment->payment_no, "PM2026031000010003");
  EXPECT_EQ(expense->expense_no, "EX2026031000010005");
  std::vector<std::string> flows;
  for (const auto& f : Flows()) {
    // The planted entries were inserted without a ref_no, which tells them apart from the three
    // the services wrote.
    if (f.ref_no.valid) flows.push_back(f.flow_no);
  }
  // The sequence part has a fixed width here, so text order is number order. Five entries were
  // held, hence 6, 7 and 8, one for each document.
  std::sort(flows.begin(), flows.end());
  EXPECT_EQ(flows,
            (std::vector<std::string>{"CF2026031000010006", "CF2026031000010007", "CF2026031000010008"}));

  ExpenseService blind(
      repos_,
      std::make_shared<docno::Service>(
          repos_.db, std::make_shared<testing::BlindCounters>(repos_.doc_sequence), "0001", clock_),
      clock_);
  // The last expense took 0005, so 0006 is the next number due; planting it makes the coming save
  // collide.
  ASSERT_TRUE(
      tdb_.db()
          ->Exec("INSERT INTO fin_expense (id, tenant_id, expense_no, category, amount) VALUES (:id, :t, "
                 "'EX2026031000010006', '0', 0)",
                 {{"id", core::MustNextID()}, {"t", kTenant}})
          .ok());
  auto refused = blind.CreateExpense(kTenant, CreateExpenseReq{"rent", 10, "cash", "", ""}, kUser);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 10001);
  EXPECT_EQ(refused.error().message(), "编号已被占用，请重试");
  // Five planted and three written earlier: the refused expense left no cash-book entry behind.
  EXPECT_EQ(Flows().size(), 5u + 3u);
  // The same request through the ordinary service goes past the taken 0006 and gets 0007.
  auto again = expenses_->CreateExpense(kTenant, CreateExpenseReq{"rent", 10, "cash", "", ""}, kUser);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->expense_no, "EX2026031000010007");
}

TEST_F(FinanceMoneyTest, ExpensesRefuseBrokenBodiesAndDates) {
  // The first three fail on the date alone: wrong separators, a day February doesn't have, and a
  // word. The others lack an amount, a category and a payment method in turn.
  const CreateExpenseReq cases[] = {
      {"rent", 10, "cash", "2026/03/01", ""},
      {"rent", 10, "cash", "2026-02-30", ""},
      {"rent", 10, "cash", "yesterday", ""},
      {"rent", 0, "cash", "", ""},
      {"", 10, "cash", "", ""},
      {"rent", 10, "", "", ""},
  };
  for (const auto& req : cases) {
    auto e = expenses_->CreateExpense(kTenant, req, kUser);
    ASSERT_FALSE(e.ok()) << req.expense_date;
    EXPECT_EQ(e.error().code(), 10001) << req.category << "/" << req.expense_date;
  }
  core::PageQuery q;
  EXPECT_EQ(expenses_->ListExpenses(kTenant, q, "", "", "")->total, 0);
  EXPECT_TRUE(Flows().empty());
  // Nothing was drawn for them either: the first number of the day is still unused.
  CreateExpenseReq ok{"rent", 10, "cash", "", ""};
  auto e = expenses_->CreateExpense(kTenant, ok, kUser);
  ASSERT_TRUE(e.ok());
  // A number drawn for any refused request above would push this one past 0001.
  EXPECT_EQ(e->expense_no.substr(e->expense_no.size() - 4), "0001");
}

// Without an identifier node a receipt, a payment or an expense is refused for now (the request edge
// answers 503), not reported as a fault, and nothing is written.
TEST_F(FinanceMoneyTest, WithoutAnIdentifierNodeMoneyDocumentsWait) {
  Ledger<FinReceivable>(1, 100);
  Ledger<FinPayable>(2, 100);
  norla::testing::LostLease lease;
  ASSERT_TRUE(lease.Lose().ok());
  // A save that goes through by mistake is turned into an internal error reading "written", so it
  // fails the check below with a telling text.
  auto why = [](const auto& r) { return r.ok() ? core::Error::Internal("written") : r.error(); };
  const std::vector<core::Error> refused = {
      why(receipts_->CreateReceipt(kTenant, Receipt({{1, 60}}, 5), kUser)),
      why(receipts_->CreatePayment(kTenant, Payment({{2, 60}}, 5), kUser)),
      why(expenses_->CreateExpense(kTenant, CreateExpenseReq{"rent", 10, "cash", "", ""}, kUser)),
  };
  // EXPECT rather than ASSERT, so a failed check doesn't end the test before the lease is
  // regained.
  for (const auto& e : refused) EXPECT_TRUE(e.IsUnavailable()) << e.Text();
  ASSERT_TRUE(lease.Regain().ok());
  EXPECT_EQ(ReceiptCount(), 0);
  EXPECT_EQ(PaymentCount(), 0);
  EXPECT_TRUE(Flows().empty());
  EXPECT_DOUBLE_EQ(repos_.fin_receivable->GetByID(kTenant, 1)->balance, 100);
}

}  // namespace
}  // namespace norla::service::finance
