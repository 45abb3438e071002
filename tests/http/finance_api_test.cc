// The finance endpoints over HTTP: ledgers with their filters and summaries, receipts, payments,
// expenses, cash flows and settlements, and the permission gate of every route (30003 when the user
// lacks the route's code).
#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "http/handler/document_routes.h"
#include "http/handler/finance_routes.h"
#include "repo/finance_repo.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Seeds ledger rows straight through the repositories, then drives the finance routes with
// signed-in tokens and checks the reply code, HTTP status and data. Writes go in under manager_
// and most reads under viewer_, so a test posts first and then lists ledgers, cash flows or
// settlements to see what the write left behind. The tests reuse small ids such as 1 and count
// exact totals, so they depend on starting from empty finance tables. Routes must be registered
// before the server starts, and the tokens are taken after that.
constexpr int64_t kTenant = 1;

class FinanceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterFinanceRoutes(api_.tenant(), api_.repos(),
                                         http::handler::BuildDocumentServices(api_.repos()).docno);
    api_.Start();
    // User id 100 comes back later as operator_id of a receipt and settled_by of a settlement, so
    // changing it breaks those checks.
    manager_ = api_.SignIn(kTenant, 100, {"FinanceView", "FinanceManage", "FinanceCostView"});
    // Holds neither FinanceManage nor FinanceCostView; the permission test needs both to be
    // missing.
    viewer_ = api_.SignIn(kTenant, 101, {"FinanceView"});
  }

  // Bypasses the API so that a test can start from any status, including ones that would otherwise
  // take a receipt or a void to reach. The ASSERT inside ends only this helper, not the calling
  // test.
  void Receivable(int64_t id, double total, int8_t status, int64_t partner) {
    model::FinReceivable r;
    r.id = id;
    r.tenant_id = kTenant;
    r.receivable_no = "AR" + std::to_string(id);
    r.partner_id = core::NullInt64(partner);
    r.partner_name = core::NullString("P" + std::to_string(partner));
    r.total_amount = total;
    // Balance and paid amount follow from the status: a total of 20 gives balance 0 and paid 20 at
    // status 2, and 0 and 0 at status 9. Any other status, 1 included, keeps the full total as
    // balance with nothing paid, which is why the summary test counts its status 1 row of 40 in
    // full.
    r.balance = status == 2 || status == 9 ? 0 : total;
    r.paid_amount = status == 2 ? total : 0;
    r.status = status;
    ASSERT_TRUE(api_.repos().fin_receivable->Create(r).ok());
  }

  // Sets no status or paid amount, so the row keeps the model's defaults with its whole total
  // open.
  void Payable(int64_t id, double total, int64_t partner) {
    model::FinPayable p;
    p.id = id;
    p.tenant_id = kTenant;
    p.payable_no = "AP" + std::to_string(id);
    p.partner_id = core::NullInt64(partner);
    p.partner_name = core::NullString("S" + std::to_string(partner));
    p.total_amount = total;
    p.balance = total;
    ASSERT_TRUE(api_.repos().fin_payable->Create(p).ok());
  }

  testing::ApiServer api_;
  std::string manager_;
  std::string viewer_;
};

TEST_F(FinanceApiTest, EveryRouteChecksItsPermission) {
  // A valid sign-in with an unrelated code, so the refusal comes from the permission check and not
  // from a missing login.
  const std::string nobody = api_.SignIn(kTenant, 102, {"GoodsView"});
  struct Route {
    const char *method, *path;
    bool view_suffices;
  };
  const Route routes[] = {
      {"GET", "/api/v1/finance/receivables", true},
      {"GET", "/api/v1/finance/receivables/summary", true},
      {"GET", "/api/v1/finance/payables", true},
      {"GET", "/api/v1/finance/payables/summary", true},
      {"POST", "/api/v1/finance/receipts", false},
      {"GET", "/api/v1/finance/receipts", true},
      {"POST", "/api/v1/finance/payments", false},
      {"GET", "/api/v1/finance/payments", true},
      {"POST", "/api/v1/finance/expenses", false},
      {"GET", "/api/v1/finance/expenses", false},  // needs FinanceCostView
      {"GET", "/api/v1/finance/cashflows", true},
      {"POST", "/api/v1/finance/settlement/daily", false},
      {"POST", "/api/v1/finance/settlement/monthly", false},
      {"GET", "/api/v1/finance/settlements", true},
  };
  for (const auto& r : routes) {
    // An expense without a category is refused with 10001, so getting 30003 for "{}" shows that
    // the permission is checked before the body.
    auto refused = api_.Send(r.method, r.path, "{}", nobody);
    EXPECT_EQ(refused.code(), 30003) << r.method << " " << r.path;
    EXPECT_EQ(refused.status, 403) << r.method << " " << r.path;
    auto as_viewer = api_.Send(r.method, r.path, "{}", viewer_);
    if (r.view_suffices) {
      EXPECT_EQ(as_viewer.code(), 0) << r.method << " " << r.path << as_viewer.body.dump();
    } else {
      EXPECT_EQ(as_viewer.code(), 30003) << r.method << " " << r.path;
    }
  }
  // Without FinanceView this user still gets the list: FinanceCostView is enough by itself.
  const std::string cost_viewer = api_.SignIn(kTenant, 103, {"FinanceCostView"});
  EXPECT_EQ(api_.Get("/api/v1/finance/expenses", cost_viewer).code(), 0);
}

// Of the four rows, three belong to partner 123 and two have status 2; only id 2 is in both
// groups, so the combined filter must give 1.
TEST_F(FinanceApiTest, LedgerListsFilterByPartnerAndStatus) {
  Receivable(1, 10, 0, 123);
  Receivable(2, 20, 2, 123);
  Receivable(3, 30, 2, 124);
  Receivable(4, 40, 1, 123);
  struct Case {
    const char* query;
    int64_t total;
  };
  // A status that reads as -1, or a partner id that is no number, switches that filter off and
  // gives all 4 rows. Status text that is no number does not: it becomes 0, a real status, and
  // finds only id 1.
  const Case cases[] = {
      {"", 4},
      {"?status=2&partner_id=123", 1},
      {"?status=2", 2},
      {"?partner_id=123", 3},
      {"?status=abc", 1},  // reads as status 0
      {"?status=-1", 4},
      {"?status=258", 2},  // only the low eight bits count: 2
      {"?status=255", 4},  // -1 as a signed byte
      {"?partner_id=x", 4},
      {"?status=9", 0},
  };
  for (const auto& c : cases) {
    auto r = api_.Get(std::string("/api/v1/finance/receivables") + c.query, viewer_);
    ASSERT_EQ(r.code(), 0) << c.query;
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
  }
  auto settled = api_.Get("/api/v1/finance/receivables?status=2&partner_id=123", viewer_);
  ASSERT_EQ(settled.data()["items"].size(), 1u);
  const Json& row = settled.data()["items"][0];
  // Ids travel as JSON strings while the status stays a number; a doc_no that was never set is
  // null.
  EXPECT_EQ(row["id"], "2");
  EXPECT_EQ(row["partner_id"], "123");
  EXPECT_EQ(row["status"], 2);
  EXPECT_EQ(row["doc_no"], nullptr);

  // An empty page has null for items, not an empty array, and still reports the default paging.
  auto empty = api_.Get("/api/v1/finance/receivables?status=9", viewer_);
  EXPECT_TRUE(empty.data()["items"].is_null());
  EXPECT_EQ(empty.data()["page"], 1);
  EXPECT_EQ(empty.data()["page_size"], 20);

  // Paging values out of range are pulled to the nearest limit instead of refused: 500 becomes 100
  // and page 0 becomes 1.
  auto big = api_.Get("/api/v1/finance/payables?page_size=500&page=0", viewer_);
  ASSERT_EQ(big.code(), 0);
  EXPECT_EQ(big.data()["page_size"], 100);
  EXPECT_EQ(big.data()["page"], 1);
  EXPECT_TRUE(big.data()["items"].is_null());
}

TEST_F(FinanceApiTest, SummariesListOpenBalancesPerPartner) {
  Receivable(1, 10, 2, 123);
  Receivable(2, 20, 9, 124);
  auto none = api_.Get("/api/v1/finance/receivables/summary", viewer_);
  ASSERT_EQ(none.code(), 0);
  EXPECT_TRUE(none.data().is_null());  // only settled and voided items

  // Partner 123 now owes 30 + 40 = 70; its settled row adds nothing, and partner 124, with only a
  // voided row, stays out of the list.
  Receivable(3, 30, 0, 123);
  Receivable(4, 40, 1, 123);
  auto some = api_.Get("/api/v1/finance/receivables/summary", viewer_);
  ASSERT_EQ(some.data().size(), 1u);
  // Compares the whole object, so an added or renamed field fails here too.
  EXPECT_EQ(some.data()[0], (Json{{"partner_id", "123"}, {"partner_name", "P123"}, {"balance", 70}}));

  Payable(5, 15, 9);
  auto pay = api_.Get("/api/v1/finance/payables/summary", viewer_);
  ASSERT_EQ(pay.data().size(), 1u);
  EXPECT_EQ(pay.data()[0]["balance"], 15);
}

TEST_F(FinanceApiTest, ReceiptsSettleAndListOrAreRefused) {
  Receivable(1, 100, 0, 123);
  // Two lines pay the same receivable, 60 + 40 = 100, so the second has to work on the 40 left by
  // the first for the item to end as settled.
  Json body{{"partner_id", "123"},
            {"partner_name", "P123"},
            {"payment_method", "cash"},
            {"lines", Json::array({Json{{"receivable_id", "1"}, {"amount", 60}},
                                   Json{{"receivable_id", "1"}, {"amount", 40}}})}};
  auto r = api_.Post("/api/v1/finance/receipts", body, manager_);
  ASSERT_EQ(r.code(), 0) << r.body.dump();
  EXPECT_EQ(r.data()["total_amount"], 100);
  EXPECT_EQ(r.data()["created_at"], "");
  EXPECT_EQ(r.data()["partner_id"], "123");
  EXPECT_EQ(r.data()["operator_id"], "100");
  EXPECT_EQ(r.data()["remark"], nullptr);
  EXPECT_EQ(r.data()["receipt_no"].get<std::string>().substr(0, 2), "RC");

  auto settled = api_.Get("/api/v1/finance/receivables?status=2", viewer_);
  EXPECT_EQ(settled.data()["total"], 1);
  auto list = api_.Get("/api/v1/finance/receipts", viewer_);
  ASSERT_EQ(list.data()["total"], 1);
  EXPECT_EQ(list.data()["items"][0]["receipt_no"], r.data()["receipt_no"]);
  // One receipt makes one income entry, however its lines are split: two lines here, total 1.
  auto flows = api_.Get("/api/v1/finance/cashflows?flow_type=income", viewer_);
  ASSERT_EQ(flows.data()["total"], 1);
  EXPECT_EQ(flows.data()["items"][0]["category"], "应收回款");
  EXPECT_EQ(flows.data()["items"][0]["flow_date"], core::TodayLocal());

  // A fresh open item, so that the cases naming it fail for their own fault and not because it is
  // already settled.
  Receivable(2, 50, 0, 123);
  struct Case {
    const char* name;
    // Raw text rather than Json, because the first case is not parseable.
    std::string body;
    int code;
    int status;
  };
  // In the "unknown line" case the first line is valid and the second names no receivable; the
  // whole receipt must be refused, not booked in part.
  const Case cases[] = {
      {"not JSON", "{", 10001, 400},
      {"bare number id", R"({"partner_id":123,"lines":[{"receivable_id":"2","amount":1}]})", 10001, 400},
      {"empty id text", R"({"partner_id":"","lines":[{"receivable_id":"2","amount":1}]})", 10001, 400},
      {"no lines", R"({"lines":[]})", 10001, 400},
      {"zero amount", R"({"lines":[{"receivable_id":"2","amount":0}]})", 10001, 400},
      {"bare line id", R"({"lines":[{"receivable_id":2,"amount":1}]})", 10001, 400},
      {"unknown line", R"({"lines":[{"receivable_id":"2","amount":1},{"receivable_id":"99","amount":1}]})",
       10004, 404},
      {"settled item", R"({"lines":[{"receivable_id":"1","amount":1}]})", 10001, 400},
  };
  for (const auto& c : cases) {
    auto bad = api_.PostRaw("/api/v1/finance/receipts", c.body, manager_);
    EXPECT_EQ(bad.code(), c.code) << c.name;
    EXPECT_EQ(bad.status, c.status) << c.name;
  }
  // Still the one receipt and one cash-flow entry from above: the refused bodies stored nothing.
  EXPECT_EQ(api_.Get("/api/v1/finance/receipts", viewer_).data()["total"], 1);
  EXPECT_EQ(api_.Get("/api/v1/finance/cashflows", viewer_).data()["total"], 1);
}

TEST_F(FinanceApiTest, PaymentsSettlePayables) {
  Payable(1, 100, 9);
  // Paying 30 of 100 leaves the payable at status 1 with balance 70. No partner is sent, and the
  // reply keeps it null instead of taking partner 9 from the payable.
  Json body{{"lines", Json::array({Json{{"payable_id", "1"}, {"amount", 30}}})}};
  auto p = api_.Post("/api/v1/finance/payments", body, manager_);
  ASSERT_EQ(p.code(), 0) << p.body.dump();
  EXPECT_EQ(p.data()["payment_no"].get<std::string>().substr(0, 2), "PM");
  EXPECT_EQ(p.data()["partner_id"], nullptr);
  auto open = api_.Get("/api/v1/finance/payables?status=1", viewer_);
  ASSERT_EQ(open.data()["total"], 1);
  EXPECT_EQ(open.data()["items"][0]["balance"], 70);
  EXPECT_EQ(api_.Get("/api/v1/finance/payments", viewer_).data()["total"], 1);
  auto flows = api_.Get("/api/v1/finance/cashflows?flow_type=expense&category=应付付款", viewer_);
  EXPECT_EQ(flows.data()["total"], 1);

  auto unknown =
      api_.PostRaw("/api/v1/finance/payments", R"({"lines":[{"payable_id":"5","amount":1}]})", manager_);
  EXPECT_EQ(unknown.code(), 10004);
  EXPECT_EQ(api_.Get("/api/v1/finance/payments", viewer_).data()["total"], 1);
}

TEST_F(FinanceApiTest, ExpensesAreCreatedAndListed) {
  const std::string cost = api_.SignIn(kTenant, 104, {"FinanceCostView"});
  struct In {
    const char* category;
    double amount;
    const char* date;
  };
  for (const In& in : {In{"rent", 3000, "2026-03-01"}, In{"wages", 800, "2026-03-31"}, In{"rent", 10, ""}}) {
    Json body{{"category", in.category}, {"amount", in.amount}, {"payment_method", "cash"}};
    // An empty date is left out of the body, and the expense is then dated today.
    if (*in.date) body["expense_date"] = in.date;
    auto e = api_.Post("/api/v1/finance/expenses", body, manager_);
    ASSERT_EQ(e.code(), 0) << e.body.dump();
    EXPECT_EQ(e.data()["created_at"], "");
    EXPECT_EQ(e.data()["expense_date"], *in.date ? std::string(in.date) : core::TodayLocal());
  }
  struct Refused {
    const char* name;
    Json body;
  };
  const Refused refused[] = {
      {"amount 0", Json{{"category", "rent"}, {"amount", 0}, {"payment_method", "cash"}}},
      {"no category", Json{{"amount", 5}, {"payment_method", "cash"}}},
      {"bad date",
       Json{{"category", "rent"}, {"amount", 5}, {"payment_method", "cash"}, {"expense_date", "03/01/2026"}}},
  };
  for (const auto& r : refused) {
    auto e = api_.Post("/api/v1/finance/expenses", r.body, manager_);
    EXPECT_EQ(e.code(), 10001) << r.name;
    EXPECT_EQ(e.status, 400) << r.name;
  }
  struct Case {
    const char* query;
    int64_t total;
  };
  // Both date bounds are inclusive, since the rows of 1 and 31 March both count. Filters combine,
  // so wages dated the 31st are not found up to the 1st. The total of 3 also shows that the
  // refused bodies stored nothing.
  const Case cases[] = {{"", 3},
                        {"?category=rent", 2},
                        {"?from=2026-03-01&to=2026-03-31", 2},
                        {"?category=wages&to=2026-03-01", 0}};
  for (const auto& c : cases) {
    auto r = api_.Get(std::string("/api/v1/finance/expenses") + c.query, cost);
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
  }
  // Creating an expense also writes an expense cash flow, dated by expense_date and not by the day
  // of entry, so the two March rows are found.
  auto flows = api_.Get("/api/v1/finance/cashflows?flow_type=expense&from=2026-03-01&to=2026-03-31", viewer_);
  EXPECT_EQ(flows.data()["total"], 2);
}

TEST_F(FinanceApiTest, SettlementsRunAndList) {
  auto today = api_.Post("/api/v1/finance/settlement/daily", Json::object(), manager_);
  ASSERT_EQ(today.code(), 0) << today.body.dump();
  EXPECT_EQ(today.data()["period_type"], "daily");
  EXPECT_EQ(today.data()["period_key"], core::TodayLocal());
  EXPECT_EQ(today.data()["status"], 1);
  EXPECT_EQ(today.data()["settled_by"], "100");
  EXPECT_EQ(today.data()["created_at"], "");

  auto day = api_.Post("/api/v1/finance/settlement/daily?date=2026-03-10", Json::object(), manager_);
  ASSERT_EQ(day.code(), 0);
  // Settling a day again gives back the same row with its sync_version at 1, not a second
  // settlement.
  auto again = api_.Post("/api/v1/finance/settlement/daily?date=2026-03-10", Json::object(), manager_);
  EXPECT_EQ(again.data()["id"], day.data()["id"]);
  EXPECT_EQ(again.data()["sync_version"], 1);

  auto month = api_.Post("/api/v1/finance/settlement/monthly?year_month=2026-02", Json::object(), manager_);
  ASSERT_EQ(month.code(), 0);
  EXPECT_EQ(month.data()["period_type"], "monthly");
  EXPECT_EQ(month.data()["period_key"], "2026-02");
  // With no year_month the current month is settled; the first seven characters of the local date
  // are its key, as in "2026-02".
  auto this_month = api_.Post("/api/v1/finance/settlement/monthly", Json::object(), manager_);
  EXPECT_EQ(this_month.data()["period_key"], core::TodayLocal().substr(0, 7));

  // Today and 10 March make two daily rows, as the repeated run added none; with the two monthly
  // ones the unfiltered list has 4.
  auto daily = api_.Get("/api/v1/finance/settlements?period_type=daily", viewer_);
  ASSERT_EQ(daily.code(), 0);
  EXPECT_EQ(daily.data()["total"], 2);
  EXPECT_EQ(daily.data()["items"][0]["period_key"], core::TodayLocal());  // newest first
  EXPECT_EQ(api_.Get("/api/v1/finance/settlements", viewer_).data()["total"], 4);
}

}  // namespace
}  // namespace norla
