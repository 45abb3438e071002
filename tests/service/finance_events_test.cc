// The finance handlers of outbox events: receivables and payables of audited documents, reductions by
// returns, voids, and cash-flow entries of till sales and refunds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "db/db.h"
#include "model/finance.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "support/temp_db.h"

namespace norla::service::finance {
namespace {

using core::Json;
using model::FinCashflow;
using model::FinEventFailLog;
using model::FinPayable;
using model::FinReceivable;

using HandlerFn = core::Status (FinanceService::*)(db::Tx&, const Event&);

// Turns a literal into the instant the fake clock starts from. The parse outcome is not looked at,
// so the text must have the form ParseLocal reads, as "2026-01-13 08:30:00" does.
core::TimePoint LocalTime(const char* text) {
  core::TimePoint t;
  core::ParseLocal(text, t);
  return t;
}

// Calls the FinanceService handlers directly, with no dispatcher and no outbox rows, then reads
// the ledger tables back. gtest builds a new fixture for each test, so the database, the clock and
// the event counter start afresh.
class FinanceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value();
    svc_ = std::make_unique<FinanceService>(r_, "0001", clock_);
    // Only these two partners exist. The delivery test relies on 31 having a name here, because
    // its event carries none.
    ASSERT_TRUE(tdb_->Exec("INSERT INTO md_partner (id, tenant_id, partner_name) VALUES (31, 1, '华联超市'), "
                           "(32, 1, '乙')")
                    .ok());
  }

  // Runs a handler in its own transaction, committed when it succeeds, as the dispatcher does; each
  // call is another event unless `event_id` names one.
  core::Status Run(HandlerFn fn, const std::string& data, int64_t event_id = 0) {
    // Commit is reached only after the handler succeeds, and its status is what the caller gets,
    // so a commit that fails also fails the test.
    auto tx = tdb_->Begin();
    if (!tx.ok()) return tx.error();
    // With no `event_id` the counter steps first, so an automatic id is 1001 or higher and two
    // calls never look like the same event handed over twice.
    auto s = ((*svc_).*fn)(*tx, Event{event_id != 0 ? event_id : ++last_event_, 1, data});
    if (!s.ok()) return s;
    return tx->Commit();
  }
  // The ledger books the document as it stands: the event's document, audited, unless it is there.
  core::Status Audited(const Json& ev) {
    const std::string no = ev.value("doc_no", std::string());
    // The header is written once per document number. A second call with another total leaves the
    // first one standing: SC1 is stored at 120.5, and a later event saying 999 does not change the
    // header.
    if (tdb_->Get<int64_t>("SELECT COUNT(*) FROM biz_doc_header WHERE doc_no=:no", {{"no", no}}).value() == 0) {
      const int64_t partner = ev.value("partner_id", int64_t{0});
      // Header ids come from the same counter as event ids. In a fresh fixture the first call
      // gives the header 1001 and its event 1002.
      db::Params p{{"id", ++last_event_},
                   {"no", no},
                   {"type", ev.value("doc_type", std::string())},
                   {"total", ev.value("total_amount", 0.0)}};
      // A missing or zero partner is stored as NULL, not 0, so the document reads as having no
      // partner at all.
      if (partner > 0) {
        p.Add("p", partner);
      } else {
        p.Add("p", nullptr);
      }
      auto ins = tdb_->Exec(
          "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, total_amount, "
          "status) VALUES (:id, 1, :no, :type, '2026-01-13', :p, :total, 2)",
          p);
      if (!ins.ok()) return ins.error();
    }
    // The event is handed over even when the header was already there, which is how a test repeats
    // an audit.
    return Run(&FinanceService::OnDocumentAudited, ev.dump());
  }

  // An open receivable or payable of partner `partner` created at `created_at` (UTC).
  template <class Item>
  void Seed(int64_t id, int64_t partner, double total, double paid, int8_t status, const char* created_at) {
    // Create makes the row, then plain SQL sets the amounts, status and created_at, so the test
    // decides each item's age, on which the newest-first order of returns depends. The balance is
    // always total less paid, even for status 9: a seeded voided item of 40 keeps a balance of 40.
    // A failed ASSERT here ends Seed only, not the test that called it.
    Item item;
    item.id = id;
    item.tenant_id = 1;
    // The two models name their number field differently. As this is a template, `if constexpr`
    // drops the branch that would not compile for the other type.
    if constexpr (std::is_same_v<Item, FinReceivable>) {
      item.receivable_no = "AR-" + std::to_string(id);
      ASSERT_TRUE(r_.fin_receivable->Create(item).ok());
    } else {
      item.payable_no = "AP-" + std::to_string(id);
      ASSERT_TRUE(r_.fin_payable->Create(item).ok());
    }
    // A table name cannot be a bound parameter, so it is joined into the SQL; it is one of two
    // literals.
    const char* table = std::is_same_v<Item, FinReceivable> ? "fin_receivable" : "fin_payable";
    ASSERT_TRUE(tdb_->Exec(std::string("UPDATE ") + table +
                               " SET partner_id=:p, doc_no=:no, total_amount=:t, paid_amount=:paid, "
                               "balance=:t-:paid, status=:s, created_at=:c WHERE id=:id",
                           {{"p", partner},
                            {"no", "DOC-" + std::to_string(id)},
                            {"t", total},
                            {"paid", paid},
                            {"s", static_cast<int64_t>(status)},
                            {"c", created_at},
                            {"id", id}})
                    .ok());
  }

  // Ordered by id, so the index of a row follows the ids given to Seed and not the created_at
  // dates.
  std::vector<FinReceivable> Receivables() {
    return tdb_->Select<FinReceivable>("SELECT * FROM fin_receivable ORDER BY id").value();
  }
  std::vector<FinPayable> Payables() {
    return tdb_->Select<FinPayable>("SELECT * FROM fin_payable ORDER BY id").value();
  }
  std::vector<FinCashflow> Flows() {
    return tdb_->Select<FinCashflow>("SELECT * FROM fin_cashflow ORDER BY flow_no").value();
  }
  // Rows with the same created_at fall back to id order. The test of unreadable events takes the
  // last row as the one just written.
  std::vector<FinEventFailLog> FailLogs() {
    return tdb_->Select<FinEventFailLog>("SELECT * FROM fin_event_fail_log ORDER BY created_at,id").value();
  }

  // No test here moves the clock, so the day in the expected numbers and flow dates stays
  // 2026-01-13.
  core::FakeClock clock_{LocalTime("2026-01-13 08:30:00")};
  // Members are destroyed in reverse order, so the service and the repos go before the database
  // and the clock they were built with.
  testing::TempDb tdb_;
  repo::Repos r_;
  std::unique_ptr<FinanceService> svc_;
  int64_t last_event_ = 1000;
};

// A delivery (SC) opens a receivable and a receipt (CR) a payable. The repeated SC1 arrives under
// a new event id, so the single item cannot come from matching event ids.
TEST_F(FinanceEventsTest, AuditedDeliveryAndReceiptOpenOneItemEach) {
  // The stock engine's payload: no partner_name, extra keys ignored.
  ASSERT_TRUE(Audited(Json{{"doc_no", "SC1"},
                           {"doc_type", "SC"},
                           {"partner_id", 31},
                           {"total_amount", 120.5},
                           {"audit_user", 9},
                           {"audit_time", "x"},
                           {"tenant_id", 1}})
                  .ok());
  ASSERT_TRUE(
      Audited(Json{{"doc_no", "CR1"}, {"doc_type", "CR"}, {"partner_id", 0}, {"total_amount", 60}}).ok());
  // The same delivery again (a re-audit, or the event handed over twice) changes nothing.
  ASSERT_TRUE(
      Audited(Json{{"doc_no", "SC1"}, {"doc_type", "SC"}, {"partner_id", 31}, {"total_amount", 999}}).ok());

  auto ar = Receivables();
  ASSERT_EQ(ar.size(), 1u);
  EXPECT_EQ(ar[0].receivable_no, "AR2026011300010001");
  EXPECT_EQ(ar[0].doc_no.str(), "SC1");
  EXPECT_EQ(ar[0].partner_id.value, 31);
  EXPECT_EQ(ar[0].partner_name.str(), "华联超市");  // taken from the partner record
  EXPECT_EQ(ar[0].total_amount, 120.5);
  EXPECT_EQ(ar[0].balance, 120.5);
  EXPECT_EQ(ar[0].paid_amount, 0);
  EXPECT_EQ(ar[0].status, 0);

  auto ap = Payables();
  ASSERT_EQ(ap.size(), 1u);
  // Ends in 00010001 although a receivable was numbered before it: AR and AP numbers are counted
  // separately.
  EXPECT_EQ(ap[0].payable_no, "AP2026011300010001");
  EXPECT_FALSE(ap[0].partner_id.valid);
  EXPECT_FALSE(ap[0].partner_name.valid);
  EXPECT_EQ(ap[0].balance, 60);
  EXPECT_TRUE(FailLogs().empty());
}

// The return of 150 first takes all 100 of item 2, the newest one open, then 50 of item 1, leaving
// 30 there. Items 4 and 5 are newer still but are passed over as settled and voided, and item 3
// belongs to another partner.
TEST_F(FinanceEventsTest, ReturnsReduceThePartnersUnsettledItemsNewestFirst) {
  Seed<FinReceivable>(1, 31, 80, 0, 0, "2026-01-10 00:00:00");   // older open
  Seed<FinReceivable>(2, 31, 100, 0, 0, "2026-01-11 00:00:00");  // newer open
  Seed<FinReceivable>(3, 32, 500, 0, 0, "2026-01-12 00:00:00");  // another partner
  Seed<FinReceivable>(4, 31, 50, 50, 2, "2026-01-12 00:00:00");  // settled
  Seed<FinReceivable>(5, 31, 40, 0, 9, "2026-01-12 00:00:00");   // voided
  ASSERT_TRUE(
      Audited(Json{{"doc_no", "ST1"}, {"doc_type", "ST"}, {"partner_id", 31}, {"total_amount", 150}}).ok());

  auto ar = Receivables();
  struct Want {
    double paid, balance;
    int status;
  };
  // In id order. Status follows the balance: 1 while part is still owed, 2 once nothing is.
  const Want want[] = {{50, 30, 1}, {100, 0, 2}, {0, 500, 0}, {50, 0, 2}, {0, 40, 9}};
  for (size_t i = 0; i < ar.size(); ++i) {
    EXPECT_EQ(ar[i].paid_amount, want[i].paid) << i;
    EXPECT_EQ(ar[i].balance, want[i].balance) << i;
    EXPECT_EQ(ar[i].status, want[i].status) << i;
  }
  EXPECT_TRUE(FailLogs().empty());

  // A partly settled item is still owed: a second return settles it, and what is left over is logged.
  ASSERT_TRUE(
      Audited(Json{{"doc_no", "ST2"}, {"doc_type", "ST"}, {"partner_id", 31}, {"total_amount", 45.5}}).ok());
  // Only 30 was still open for the partner, so of 45.5 the remaining 15.5 has nothing to reduce.
  // The handler still succeeds, and the amount left over goes to the fail log.
  ar = Receivables();
  EXPECT_EQ(ar[0].paid_amount, 80);
  EXPECT_EQ(ar[0].balance, 0);
  EXPECT_EQ(ar[0].status, 2);
  auto logs = FailLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].event_type.str(), "DocumentAudited");
  EXPECT_NE(logs[0].error_msg.str().find("15.5"), std::string::npos) << logs[0].error_msg.str();
  EXPECT_EQ(logs[0].status, 0);
}

// Partner 31 has a payable and a receivable of 70 each, so a return that reached for the wrong
// table would show up in the balances.
TEST_F(FinanceEventsTest, PurchaseReturnReducesPayablesAndAReturnWithoutPartnerReducesNothing) {
  Seed<FinPayable>(1, 31, 70, 0, 0, "2026-01-10 00:00:00");
  Seed<FinReceivable>(2, 31, 70, 0, 0, "2026-01-10 00:00:00");
  ASSERT_TRUE(
      Audited(Json{{"doc_no", "CT1"}, {"doc_type", "CT"}, {"partner_id", 31}, {"total_amount", 20}}).ok());
  EXPECT_EQ(Payables()[0].balance, 50);
  EXPECT_EQ(Payables()[0].status, 1);
  EXPECT_EQ(Receivables()[0].balance, 70);

  ASSERT_TRUE(
      Audited(Json{{"doc_no", "ST9"}, {"doc_type", "ST"}, {"partner_id", 0}, {"total_amount", 20}}).ok());
  // Without a partner there is no one whose items could be reduced. The event still counts as
  // done, and the log entry names the document.
  EXPECT_EQ(Receivables()[0].balance, 70);
  auto logs = FailLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].error_msg.str().find("ST9"), std::string::npos);
}

TEST_F(FinanceEventsTest, VoidsCancelUnpaidItemsOnly) {
  Seed<FinReceivable>(1, 31, 80, 0, 0, "2026-01-10 00:00:00");
  Seed<FinReceivable>(2, 31, 80, 30, 1, "2026-01-10 00:00:00");
  Seed<FinPayable>(3, 31, 60, 0, 0, "2026-01-10 00:00:00");
  // The event says SC for all four, yet DOC-3 is a payable and is voided too: items are found by
  // document number in both tables, whatever the type. KO-none matches no item and still succeeds.
  for (const char* no : {"DOC-1", "DOC-2", "DOC-3", "KO-none"})
    ASSERT_TRUE(Run(&FinanceService::OnDocumentVoided, Json{{"doc_no", no}, {"doc_type", "SC"}}.dump()).ok())
        << no;

  auto ar = Receivables();
  EXPECT_EQ(ar[0].status, 9);
  EXPECT_EQ(ar[0].balance, 0);
  EXPECT_EQ(ar[0].total_amount, 80);
  EXPECT_EQ(ar[1].status, 1);  // money moved against it: left for a person
  EXPECT_EQ(ar[1].balance, 50);
  EXPECT_EQ(Payables()[0].status, 9);
  auto logs = FailLogs();
  // Just one entry, for the partly paid DOC-2; the number that matches nothing is not logged.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].error_msg.str(), "receivable AR-2 partially paid");
  EXPECT_EQ(logs[0].event_type.str(), "DocumentVoided");
}

// POS1 gives two entries from three payments, since the stored-value card brings in no new money.
// POS2, with null payments, gives none, and the refund gives the third.
TEST_F(FinanceEventsTest, TillSalesAndRefundsBookIncome) {
  Json sale{{"txn_no", "POS1"},
            {"total_amount", 57.99},
            {"payments", Json::array({Json{{"method_name", "储值卡"}, {"amount", 30}},
                                      Json{{"method_name", "现金"}, {"amount", 30}, {"change", 2.01}},
                                      Json{{"method_name", "微信"}, {"amount", 0}}})}};
  ASSERT_TRUE(Run(&FinanceService::OnPosCheckout, sale.dump()).ok());
  ASSERT_TRUE(Run(&FinanceService::OnPosCheckout, R"({"txn_no":"POS2","payments":null})").ok());
  ASSERT_TRUE(
      Run(&FinanceService::OnPosRefund, R"({"txn_no":"RTN1","ref_txn_no":"POS1","refund_amount":25})").ok());

  auto flows = Flows();
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].flow_no, "CF2026011300010001");
  EXPECT_EQ(flows[0].payment_method.str(), "现金");
  // 30 tendered less 2.01 change. With the 30 from the card this makes up the sale's 57.99.
  EXPECT_EQ(flows[0].amount, 27.99);  // tendered less change
  EXPECT_EQ(flows[0].category.str(), "销售收入");
  EXPECT_EQ(flows[0].ref_no.str(), "POS1");
  EXPECT_EQ(flows[0].flow_date.str(), "2026-01-13");
  EXPECT_EQ(flows[0].flow_type, "income");
  EXPECT_EQ(flows[1].payment_method.str(), "微信");
  // A payment of 0 still gets its entry.
  EXPECT_EQ(flows[1].amount, 0);
  // A refund is a negative amount under flow type income, as checked for the next test's refunds,
  // so summing income gives takings net of refunds.
  EXPECT_EQ(flows[2].amount, -25);
  EXPECT_EQ(flows[2].category.str(), "销售退款");
  EXPECT_EQ(flows[2].ref_no.str(), "RTN1");
  EXPECT_FALSE(flows[2].payment_method.valid);
  EXPECT_FALSE(flows[2].partner_id.valid);
}

// A refund books only what it paid out, not what went back onto a member's stored value; a refund's
// event of an earlier version, without that part, is all paid out. A recharge books the money paid in,
// without its bonus, by the method it names; one paid with stored value brings nothing in.
TEST_F(FinanceEventsTest, TheCashBookTakesOnlyTheMoneyThatMoved) {
  // When `booked` is false the fields after it are not looked at; the case then only checks that
  // no row was added.
  struct Case {
    const char* name;
    HandlerFn fn;
    Json event;
    bool booked;
    double amount;
    const char* category;
    const char* method;  // nullptr: none
    const char* remark;  // nullptr: none
  };
  // Two refunds pay out 0 but differ: 25 wholly to stored value books nothing, while a refund of 0
  // books an entry of 0. Skipping therefore cannot be decided from the paid-out amount alone. The
  // partly stored one books 25 - 10.01 = 14.99, negated.
  const Case cases[] = {
      {"refund of an earlier version", &FinanceService::OnPosRefund,
       Json{{"txn_no", "RTN1"}, {"ref_txn_no", "POS1"}, {"refund_amount", 25}}, true, -25, "销售退款",
       nullptr, nullptr},
      {"refund partly to stored value", &FinanceService::OnPosRefund,
       Json{{"txn_no", "RTN2"}, {"refund_amount", 25}, {"stored_amount", 10.01}}, true, -14.99, "销售退款",
       nullptr, nullptr},
      {"refund wholly to stored value", &FinanceService::OnPosRefund,
       Json{{"txn_no", "RTN3"}, {"refund_amount", 25}, {"stored_amount", 25}}, false, 0, nullptr, nullptr,
       nullptr},
      {"refund of nothing", &FinanceService::OnPosRefund,
       Json{{"txn_no", "RTN4"}, {"refund_amount", 0}, {"stored_amount", 0}}, true, 0, "销售退款", nullptr,
       nullptr},
      {"recharge in cash", &FinanceService::OnMemberRecharged,
       Json{{"member_id", 901},
            {"amount", 100},
            {"bonus_amount", 20},
            {"payment_method", "现金"},
            {"operator_id", 42},
            {"member_name", "Ann"},
            {"mobile", "13800000001"}},
       true, 100, "会员充值", "现金", "会员 Ann 13800000001"},
      {"recharge naming no method", &FinanceService::OnMemberRecharged,
       Json{{"member_id", 901}, {"amount", 0.3}, {"payment_method", ""}}, true, 0.3, "会员充值", nullptr,
       nullptr},
      {"recharge from stored value", &FinanceService::OnMemberRecharged,
       Json{{"member_id", 901}, {"amount", 50}, {"payment_method", "储值卡"}}, false, 0, nullptr, nullptr,
       nullptr},
  };
  // Rows pile up over the cases, so this holds the count so far; a case that books nothing must
  // leave it as it was.
  size_t rows = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(Run(c.fn, c.event.dump()).ok()) << c.name;
    auto flows = tdb_->Select<FinCashflow>("SELECT * FROM fin_cashflow ORDER BY id").value();
    ASSERT_EQ(flows.size(), rows + (c.booked ? 1 : 0)) << c.name;
    if (!c.booked) continue;
    rows = flows.size();
    const FinCashflow& f = flows.back();
    EXPECT_EQ(f.flow_type, "income") << c.name;
    // 25 - 10.01 has no exact binary form, so the amounts are compared with a tolerance of a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(f.amount, c.amount) << c.name;
    EXPECT_EQ(f.category.str(), c.category) << c.name;
    EXPECT_EQ(f.payment_method.valid, c.method != nullptr) << c.name;
    if (c.method) {
      EXPECT_EQ(f.payment_method.str(), c.method) << c.name;
    }
    EXPECT_EQ(f.remark.valid, c.remark != nullptr) << c.name;
    if (c.remark) {
      EXPECT_EQ(f.remark.str(), c.remark) << c.name;
    }
    EXPECT_EQ(f.flow_date.str(), "2026-01-13") << c.name;
    // Only refunds carry a reference, their own transaction number; a recharge has none.
    EXPECT_EQ(f.ref_no.valid, c.fn == &FinanceService::OnPosRefund) << c.name;
  }
  // One case alone names operator 42, and its entry must keep that id.
  EXPECT_EQ(tdb_->Select<FinCashflow>("SELECT * FROM fin_cashflow WHERE operator_id=42").value().size(), 1u);
  EXPECT_TRUE(FailLogs().empty());
}

// Bad data would be just as bad on another try, so the handler reports success and keeps the event
// in the fail log instead.
TEST_F(FinanceEventsTest, UnreadableOrIgnoredEventsAreDoneWithoutLedgerRows) {
  struct Case {
    HandlerFn fn;
    const char* data;
    bool logged;
  };
  // Unlogged cases are readable events whose type the ledger does not book. SCX shows that the
  // type is compared whole, not by its first letters. A wrong JSON type counts as unreadable, even
  // a number written as a string such as "12" or a fractional partner id.
  const Case cases[] = {
      {&FinanceService::OnDocumentAudited, "not json", true},
      {&FinanceService::OnDocumentAudited, "[1,2]", true},
      {&FinanceService::OnDocumentAudited, R"({"doc_no":"SC1","doc_type":"SC","total_amount":"12"})", true},
      {&FinanceService::OnDocumentAudited, R"({"doc_no":"SC1","doc_type":"SC","partner_id":1.5})", true},
      {&FinanceService::OnDocumentAudited, R"({"doc_no":"KI1","doc_type":"KI","total_amount":5})", false},
      {&FinanceService::OnDocumentAudited, R"({"doc_no":"X1","doc_type":"SCX","total_amount":5})", false},
      {&FinanceService::OnDocumentVoided, R"({"doc_no":5})", true},
      {&FinanceService::OnPosCheckout, R"({"txn_no":"P","payments":{"amount":1}})", true},
      {&FinanceService::OnPosCheckout, R"({"txn_no":"P","payments":[{"method_name":"现金","amount":"1"}]})",
       true},
      {&FinanceService::OnPosRefund, R"({"txn_no":"R","refund_amount":true})", true},
      {&FinanceService::OnPosRefund, R"({"txn_no":"R","refund_amount":5,"stored_amount":"5"})", true},
      {&FinanceService::OnMemberRecharged, R"({"member_id":1,"amount":"100"})", true},
      {&FinanceService::OnMemberRecharged, R"({"member_id":1,"amount":100,"payment_method":3})", true},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    // Run is used directly, not Audited, because some of these texts are not JSON and no document
    // header should be made from them.
    EXPECT_TRUE(Run(c.fn, c.data).ok()) << c.data;
    if (c.logged) ++logged;
    auto logs = FailLogs();
    ASSERT_EQ(logs.size(), logged) << c.data;
    if (c.logged) {
      // The log keeps the event's text exactly as it came, so even "not json" can be read later by
      // a person.
      EXPECT_EQ(logs.back().event_data.str(), c.data);
      EXPECT_EQ(logs.back().status, 0);
      EXPECT_EQ(logs.back().retry_count, 0);
    }
  }
  EXPECT_TRUE(Receivables().empty());
  EXPECT_TRUE(Flows().empty());
}

}  // namespace
}  // namespace norla::service::finance
