// Documents audited and voided over HTTP become receivables and payables as they are audited, till sales
// and recharges become cash-flow entries once the finance dispatcher runs its pass.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler/document_routes.h"
#include "http/handler/finance_events.h"
#include "http/handler/finance_routes.h"
#include "http/handler/member_routes.h"
#include "http/handler/pos_routes.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/stock_repo.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "support/api_server.h"
#include "support/threads.h"

namespace norla {
namespace {

using core::Json;
using model::FinCashflow;
using model::FinPayable;
using model::FinReceivable;

class FinanceEventsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), docs_);
    http::handler::RegisterPosRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterFinanceRoutes(api_.tenant(), api_.repos(), docs_.docno);
    http::handler::RegisterMemberRoutes(api_.tenant(), api_.repos());
    api_.Start();
    token_ = api_.SignIn(1, 100,
                         {"PurchaseView", "PurchaseCreate", "PurchaseEdit", "PurchaseAudit", "PurchaseVoid",
                          "PosRetail", "PosRefund", "PosShiftView", "FinanceManage", "FinanceView",
                          "MemberView", "MemberManage", "MemberRecharge"});
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                          "VALUES (501, 1, 'W1', '主仓')")
                    .ok());
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price) "
                          "VALUES (601, 1, 'C-1', '可乐', 3.5)")
                    .ok());
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES "
                          "(31, 1, '华联超市', 'customer'), (32, 1, '饮料批发', 'supplier')")
                    .ok());
    auto& r = api_.repos();
    dispatcher_ =
        std::make_unique<service::finance::Dispatcher>(r.db, r.event_outbox, r.fin_event_fail_log, clock_);
    service::finance::RegisterHandlers(*dispatcher_, std::make_shared<service::finance::FinanceService>(r));
  }

  // Creates and audits a document of one line; answers its number.
  std::string Audit(const char* type, const char* partner, double qty, double price) {
    Json body{
        {"doc_type", type},
        {"warehouse_id", "501"},
        {"partner_id", partner},
        {"status", 1},
        {"lines",
         Json::array({Json{{"product_id", "601"}, {"qty", qty}, {"cost_price", 2}, {"price", price}}})}};
    auto created = api_.Post("/api/v1/documents", body, token_);
    EXPECT_EQ(created.code(), 0) << created.body.dump();
    std::string no = created.data().value("doc_no", std::string());
    auto audited = api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), token_);
    EXPECT_EQ(audited.code(), 0) << audited.body.dump();
    return no;
  }

  void Post(const std::string& path, const Json& body = Json::object()) {
    auto r = api_.Post(path, body, token_);
    EXPECT_EQ(r.code(), 0) << path << " " << r.body.dump();
  }

  template <class T>
  std::vector<T> Rows(const char* sql) {
    return api_.db().Select<T>(sql).value();
  }
  int64_t Pending() {
    return api_.db().Get<int64_t>("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0").value();
  }

  testing::ApiServer api_;
  http::handler::DocumentServices docs_;
  std::string token_;
  // Times the dispatcher's waits between the tries of a failed event.
  core::FakeClock clock_{core::TimePoint(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<service::finance::Dispatcher> dispatcher_;
};

TEST_F(FinanceEventsApiTest, DocumentsAndTillBecomeLedgerRows) {
  std::string sale = Audit("SC", "31", 2, 50);     // receivable 100
  std::string receipt = Audit("CR", "32", 10, 6);  // payable 60
  std::string ret = Audit("ST", "31", 1, 30);      // reduces the receivable by 30
  std::string voided = Audit("SC", "31", 1, 40);   // receivable 40, then voided
  Post("/api/v1/documents/" + voided + "/void", Json{{"reason", "录错"}});
  // Unaudit, edit to 10 at 3 and audit again: the payable is the document's current amount.
  Post("/api/v1/documents/" + receipt + "/unaudit");
  auto edited = api_.Put("/api/v1/documents/" + receipt,
                         Json{{"doc_type", "CR"},
                              {"warehouse_id", "501"},
                              {"partner_id", "32"},
                              {"status", 1},
                              {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 10}, {"cost_price", 2},
                                                          {"price", 3}}})}},
                         token_);
  ASSERT_EQ(edited.code(), 0) << edited.body.dump();
  Post("/api/v1/documents/" + receipt + "/audit");

  auto checkout = api_.Post(
      "/api/v1/pos/checkout",
      Json{{"warehouse_id", "501"},
           {"lines", Json::array({Json{
                         {"product_id", "601"}, {"product_name", "可乐"}, {"qty", 4}, {"sell_price", 3.5}}})},
           {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 10}, {"change_amount", 1}},
                                     Json{{"method_name", "微信"}, {"amount", 5}}})}},
      token_);
  ASSERT_EQ(checkout.code(), 0) << checkout.body.dump();
  std::string txn = checkout.data()["txn_no"].get<std::string>();
  auto refund =
      api_.Post("/api/v1/pos/refund",
                Json{{"ref_txn_no", txn},
                     {"warehouse_id", "501"},
                     {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}, {"sell_price", 3.5}}})}},
                token_);
  ASSERT_EQ(refund.code(), 0) << refund.body.dump();
  std::string rtn = refund.data()["txn_no"].get<std::string>();

  // The documents were booked as they were audited, voided and unaudited; the sale and the refund wait
  // for the dispatcher.
  EXPECT_EQ(Pending(), 2);
  EXPECT_EQ(api_.db().Get<int64_t>("SELECT COUNT(*) FROM event_outbox").value(), 9);
  service::finance::PassResult pass = dispatcher_->RunOnce();
  EXPECT_EQ(pass.handled, 2);
  EXPECT_EQ(pass.failed + pass.abandoned, 0);
  EXPECT_EQ(Pending(), 0);

  auto ar = Rows<FinReceivable>("SELECT * FROM fin_receivable ORDER BY receivable_no");
  ASSERT_EQ(ar.size(), 2u);
  EXPECT_EQ(ar[0].doc_no.str(), sale);
  EXPECT_EQ(ar[0].partner_name.str(), "华联超市");
  EXPECT_EQ(ar[0].total_amount, 100);
  EXPECT_EQ(ar[0].paid_amount, 30);
  EXPECT_EQ(ar[0].balance, 70);
  EXPECT_EQ(ar[0].status, 1);
  EXPECT_EQ(ar[1].doc_no.str(), voided);
  EXPECT_EQ(ar[1].status, 9);
  EXPECT_EQ(ar[1].balance, 0);

  auto ap = Rows<FinPayable>("SELECT * FROM fin_payable");
  ASSERT_EQ(ap.size(), 1u);
  EXPECT_EQ(ap[0].doc_no.str(), receipt);
  EXPECT_EQ(ap[0].partner_id.value, 32);
  EXPECT_EQ(ap[0].total_amount, 30);
  EXPECT_EQ(ap[0].balance, 30);
  EXPECT_EQ(ap[0].status, 0);

  auto flows = Rows<FinCashflow>("SELECT * FROM fin_cashflow ORDER BY flow_no");
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].ref_no.str(), txn);
  EXPECT_EQ(flows[0].amount, 9);  // cash tendered less change
  EXPECT_EQ(flows[0].payment_method.str(), "现金");
  EXPECT_EQ(flows[1].amount, 5);
  EXPECT_EQ(flows[1].payment_method.str(), "微信");
  EXPECT_EQ(flows[2].ref_no.str(), rtn);
  EXPECT_EQ(flows[2].amount, -3.5);
  EXPECT_EQ(flows[2].category.str(), "销售退款");
  EXPECT_EQ(api_.db().Get<int64_t>("SELECT COUNT(*) FROM fin_event_fail_log").value(), 0);

  // The same audit event handed over once more books nothing.
  model::EventOutbox again{
      .id = 77,
      .tenant_id = 1,
      .event_type = "DocumentAudited",
      .event_data =
          Json{{"doc_no", sale}, {"doc_type", "SC"}, {"partner_id", 31}, {"total_amount", 100}}.dump()};
  ASSERT_TRUE(api_.repos().event_outbox->Create(again).ok());
  EXPECT_EQ(dispatcher_->RunOnce().handled, 1);
  EXPECT_EQ(Rows<FinReceivable>("SELECT * FROM fin_receivable").size(), 2u);
}

// Money a member pays in for stored value is income of the day it is booked: the cash book lists the
// amount paid (not the bonus) by the method the page recorded, and the day's settlement counts it. A
// recharge the page recorded no method for is booked all the same.
TEST_F(FinanceEventsApiTest, ARechargeReachesTheCashBookAndTheDailySettlement) {
  auto member =
      api_.Post("/api/v1/members", Json{{"member_name", "储值客"}, {"mobile", "13800000007"}}, token_);
  ASSERT_EQ(member.code(), 0) << member.body.dump();
  const std::string id = member.data()["id"];
  Post("/api/v1/members/" + id + "/recharge",
       Json{{"amount", 200}, {"bonus_amount", 30}, {"remark", "[现金] 开卡"}});
  Post("/api/v1/members/" + id + "/recharge", Json{{"amount", 50.5}});
  EXPECT_EQ(Pending(), 2);
  auto pass = dispatcher_->RunOnce();
  EXPECT_EQ(pass.handled, 2);
  EXPECT_EQ(Pending(), 0);

  auto flows = Rows<FinCashflow>("SELECT * FROM fin_cashflow ORDER BY flow_no");
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].flow_type, "income");
  EXPECT_EQ(flows[0].category.str(), "会员充值");
  EXPECT_EQ(flows[0].amount, 200);
  EXPECT_EQ(flows[0].payment_method.str(), "现金");
  EXPECT_EQ(flows[0].operator_id.value, 100);
  EXPECT_EQ(flows[0].remark.str(), "会员 储值客 13800000007");
  EXPECT_EQ(flows[1].amount, 50.5);
  EXPECT_FALSE(flows[1].payment_method.valid);
  // The stored value holds the bonus too; the cash book only what was paid.
  EXPECT_EQ(api_.Get("/api/v1/members/" + id, token_).data()["stored_balance"], 280.5);

  auto listed = api_.Get(
      "/api/v1/finance/cashflows?category=" + std::string("%E4%BC%9A%E5%91%98%E5%85%85%E5%80%BC"), token_);
  ASSERT_EQ(listed.code(), 0) << listed.body.dump();
  EXPECT_EQ(listed.data()["total"], 2);

  // The day the entries were booked on, whichever day the test runs into (both, unless a midnight
  // fell between them).
  const std::string day = flows[0].flow_date.str();
  const double income = flows[1].flow_date.str() == day ? 250.5 : 200;
  auto settled = api_.Post("/api/v1/finance/settlement/daily?date=" + day, Json::object(), token_);
  ASSERT_EQ(settled.code(), 0) << settled.body.dump();
  EXPECT_DOUBLE_EQ(settled.data()["total_income"].get<double>(), income);
  EXPECT_DOUBLE_EQ(settled.data()["net_cashflow"].get<double>(), income);
}

TEST_F(FinanceEventsApiTest, UnauditIsRefusedOnceMoneyMovedAgainstTheItem) {
  std::string sale = Audit("SC", "31", 2, 50);  // receivable 100
  dispatcher_->RunOnce();
  auto ar = Rows<FinReceivable>("SELECT * FROM fin_receivable");
  ASSERT_EQ(ar.size(), 1u);
  auto receipt = api_.Post("/api/v1/finance/receipts",
                           Json{{"partner_id", "31"},
                                {"payment_method", "现金"},
                                {"lines", Json::array({Json{{"receivable_id", std::to_string(ar[0].id)},
                                                            {"amount", 40}}})}},
                           token_);
  ASSERT_EQ(receipt.code(), 0) << receipt.body.dump();
  const std::string receipt_no = receipt.data().value("receipt_no", std::string());

  auto refused = api_.Post("/api/v1/documents/" + sale + "/unaudit", Json::object(), token_);
  EXPECT_EQ(refused.code(), 10001) << refused.body.dump();
  const std::string msg = refused.body.value("message", std::string());
  EXPECT_NE(msg.find(ar[0].receivable_no), std::string::npos) << refused.body.dump();
  EXPECT_NE(msg.find(receipt_no), std::string::npos) << refused.body.dump();
  auto doc = api_.Get("/api/v1/documents/" + sale, token_);
  EXPECT_EQ(doc.data().value("status", 0), 2);
  EXPECT_EQ(Rows<FinReceivable>("SELECT * FROM fin_receivable")[0].balance, 60);
}

// An event whose data its handler refuses is given up once its tries are used up.
TEST_F(FinanceEventsApiTest, FailingEventIsAbandonedWhileNewerOnesAreBooked) {
  dispatcher_->Subscribe("Broken", [](db::Tx&, const service::finance::Event&) -> core::Status {
    return core::Error::New(errcode::kBadRequest, "cannot book");
  });
  model::EventOutbox broken{.id = 5, .tenant_id = 1, .event_type = "Broken", .event_data = "{}"};
  ASSERT_TRUE(api_.repos().event_outbox->Create(broken).ok());
  ASSERT_TRUE(api_.db().Exec("UPDATE event_outbox SET max_retries=2, created_at='2020-01-01 00:00:00'").ok());
  auto member =
      api_.Post("/api/v1/members", Json{{"member_name", "储值客"}, {"mobile", "13800000008"}}, token_);
  ASSERT_EQ(member.code(), 0) << member.body.dump();
  Post("/api/v1/members/" + member.data()["id"].get<std::string>() + "/recharge", Json{{"amount", 20}});

  auto first = dispatcher_->RunOnce();
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.handled, 1);
  auto flows = Rows<FinCashflow>("SELECT * FROM fin_cashflow");
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].amount, 20);

  EXPECT_EQ(dispatcher_->RunOnce().failed, 0);  // its next try comes after a wait
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(dispatcher_->RunOnce().abandoned, 1);
  // Given up, it stays pending with its error for people to see.
  EXPECT_EQ(Pending(), 1);
  EXPECT_NE(api_.db()
                .Get<std::string>("SELECT last_error FROM event_outbox WHERE id=5")
                .value()
                .find("cannot book"),
            std::string::npos);
  EXPECT_EQ(dispatcher_->RunOnce().failed, 0);
  auto logs = Rows<model::FinEventFailLog>("SELECT * FROM fin_event_fail_log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].event_type.str(), "Broken");
  EXPECT_EQ(logs[0].status, 2);
  EXPECT_NE(logs[0].error_msg.str().find("cannot book"), std::string::npos);
}

// The dispatcher the server starts books with the finance handlers on its own thread, and the stop it
// hands back ends and joins that thread.
TEST_F(FinanceEventsApiTest, BackgroundDispatcherBooksAndStopsOnRequest) {
  auto member =
      api_.Post("/api/v1/members", Json{{"member_name", "储值客"}, {"mobile", "13800000009"}}, token_);
  ASSERT_EQ(member.code(), 0) << member.body.dump();
  Post("/api/v1/members/" + member.data()["id"].get<std::string>() + "/recharge", Json{{"amount", 100}});
  ASSERT_EQ(Pending(), 1);
  const size_t threads = testing::ThreadCount();
  auto stop = http::handler::StartFinanceDispatcher(api_.repos());
  EXPECT_EQ(testing::ThreadCount(), threads + 1);
  // Its first pass comes after its first tick; a loaded machine may take longer.
  for (int i = 0; i < 600 && Pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Pending(), 0);
  auto flows = Rows<FinCashflow>("SELECT * FROM fin_cashflow");
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].amount, 100);
  stop();
  EXPECT_EQ(testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace norla
