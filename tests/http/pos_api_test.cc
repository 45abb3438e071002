// The till over HTTP: a worked shift, members' points and stored value, refund limits, held orders,
// parallel checkouts and the permission gates.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/handler/pos_routes.h"
#include "model/member.h"
#include "repo/member_repo.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// The last test also writes the clerk's id as a bare 101 in SQL and JSON, and the permission test
// signs in a third user as 102, so a change to these values has to keep all of them in step and
// distinct.
constexpr int64_t kCashier = 100;
constexpr int64_t kClerk = 101;  // PosRetail only

// Builds one cart line for a checkout body. The product id travels as a string, and the arguments
// run quantity, price, cost, so Line("601", 3, 4, 2) is three pieces sold at 4 that cost 2.
Json Line(const std::string& product, double qty, double price, double cost = 1) {
  return Json{{"product_id", product},
              {"product_name", "p" + product},
              {"qty", qty},
              {"sell_price", price},
              {"cost_price", cost}};
}

// The amount is what was handed over and the change is what went back, so Pay("现金", 30, 4.5)
// settles 25.5.
Json Pay(const std::string& method, double amount, double change = 0) {
  return Json{{"method_name", method}, {"amount", amount}, {"change_amount", change}};
}

// gtest builds a new fixture object for each test, and with it a new server member. The tests
// count rows over whole tables, so they depend on starting without sales or shifts of another
// test.
class PosApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterPosRoutes(api_.tenant(), api_.repos());
    api_.Start();
    // Checkout() falls back to warehouse 501, so it has to exist before a test body runs. A fatal
    // failure here makes gtest skip that body.
    ASSERT_TRUE(api_.db()
                    .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
                          "(501, 1, 'W501', '门店仓')")
                    .ok());
    // The two tokens differ only in user and permissions. Refunds and the shift views need the
    // first one, and the gate test relies on the clerk lacking exactly those two rights.
    token_ = api_.SignIn(1, kCashier, {"PosRetail", "PosRefund", "PosShiftView"});
    clerk_ = api_.SignIn(1, kClerk, {"PosRetail"});
  }

  // The body is taken by value, so the default warehouse never reaches the caller's copy. Only a
  // missing key is filled in: a body that brings a malformed warehouse_id is sent as it stands.
  testing::ApiServer::Reply Checkout(Json body, const std::string& token) {
    if (!body.contains("warehouse_id")) body["warehouse_id"] = "501";
    return api_.Post("/api/v1/pos/checkout", body, token);
  }

  // Reads a single number straight from the database, past the API. A failed query is reported
  // with its SQL and yields -1, a value no caller expects, so the comparison fails as well. EXPECT
  // is used because ASSERT needs a function returning void.
  double Scalar(const std::string& sql) {
    auto v = api_.db().Get<double>(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }

  testing::ApiServer api_;
  std::string token_;
  std::string clerk_;
};

TEST_F(PosApiTest, WorkedShiftEndsWithItsTotalsAndCashDifference) {
  auto shift = api_.Post("/api/v1/pos/shift/start", Json{{"cashier_name", "Ann"}}, token_);
  ASSERT_EQ(shift.code(), 0) << shift.body.dump();
  std::string shift_id = shift.data()["id"];
  EXPECT_EQ(shift.data()["cashier_id"], std::to_string(kCashier));
  // One open shift per cashier.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/start", Json::object(), token_).message(), "当前已有进行中的班次");

  // 10 x 10 = 100, split over two methods: only the 60 in cash belongs in the drawer, the 40 by
  // card does not.
  auto sale1 = Checkout({{"shift_id", shift_id},
                         {"lines", Json::array({Line("601", 10, 10)})},
                         {"payments", Json::array({Pay("现金", 60), Pay("银行卡", 40)})}},
                        token_);
  ASSERT_EQ(sale1.code(), 0) << sale1.body.dump();
  EXPECT_EQ(sale1.data()["cashier_id"], std::to_string(kCashier));
  // Tenders 30 for 25.5, so that the change has to be taken off both the paid amount and the
  // expected cash.
  auto sale2 = Checkout({{"shift_id", shift_id},
                         {"lines", Json::array({Line("602", 1, 25.5)})},
                         {"payments", Json::array({Pay("现金", 30, 4.5)})}},
                        token_);
  ASSERT_EQ(sale2.code(), 0) << sale2.body.dump();
  EXPECT_EQ(sale2.data()["paid_amount"], 25.5);
  // The refund line carries no price: the 10 checked below comes from the sale it refers to.
  auto refund = api_.Post("/api/v1/pos/refund",
                          Json{{"ref_txn_no", sale1.data()["txn_no"]},
                               {"warehouse_id", "501"},
                               {"shift_id", shift_id},
                               {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}}})}},
                          token_);
  ASSERT_EQ(refund.code(), 0) << refund.body.dump();
  EXPECT_EQ(refund.data()["total_amount"], 10);
  // A sale booked on no shift counts in none.
  ASSERT_EQ(
      Checkout({{"lines", Json::array({Line("602", 1, 7)})}, {"payments", Json::array({Pay("现金", 7)})}},
               token_)
          .code(),
      0);

  // A body that is there but does not bind leaves the shift open.
  EXPECT_EQ(api_.PostRaw("/api/v1/pos/shift/end/" + shift_id, "{\"cash_actual\":", token_).code(), 10001);
  // The failed close must have had no effect, or the real close further down would be refused as
  // already ended.
  EXPECT_EQ(api_.Get("/api/v1/pos/shift/current", token_).data()["id"], shift_id);

  auto ended = api_.Post("/api/v1/pos/shift/end/" + shift_id, Json{{"cash_actual", 80}}, token_);
  ASSERT_EQ(ended.code(), 0) << ended.body.dump();
  // The figures trace back to the steps above: two sales of 100 and 25.5 give 125.5, and the
  // refund is totalled apart without adding to the count. Expected cash is 60 + 30 - 4.5 = 85.5,
  // to which neither the card payment nor the refund contributes. The counted 80 then leaves 80 -
  // 85.5 = -5.5.
  const Json& s = ended.data();
  EXPECT_EQ(s["status"], 1);
  EXPECT_EQ(s["total_txn_count"], 2);
  EXPECT_DOUBLE_EQ(s["total_sales"].get<double>(), 125.5);
  EXPECT_DOUBLE_EQ(s["total_refunds"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(s["cash_expected"].get<double>(), 85.5);
  EXPECT_DOUBLE_EQ(s["cash_actual"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(s["cash_diff"].get<double>(), -5.5);
  EXPECT_FALSE(s["end_time"].is_null());

  // Closing works once; a repeat is refused and does not recompute the totals with an empty count.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/" + shift_id, Json::object(), token_).message(), "班次已结束");
  EXPECT_EQ(api_.Get("/api/v1/pos/shift/current", token_).code(), 10004);
  // A sale cannot be booked on an ended shift.
  EXPECT_EQ(Checkout({{"shift_id", shift_id},
                      {"lines", Json::array({Line("602", 1, 7)})},
                      {"payments", Json::array({Pay("现金", 7)})}},
                     token_)
                .code(),
            10001);
  // One event for three attempts to close: neither the unreadable body nor the repeated close may
  // have written another.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM event_outbox WHERE event_type='PosShiftCompleted'"), 1);
}

// Sales of 0.1 and 0.2 sum to 0.30000000000000004 in binary: the shift keeps its totals in cents, so
// counting 0.3 in the drawer leaves no difference (and never a -0).
TEST_F(PosApiTest, ShiftTotalsAreInCentsWithoutBinaryResidue) {
  auto shift = api_.Post("/api/v1/pos/shift/start", Json::object(), token_);
  ASSERT_EQ(shift.code(), 0) << shift.body.dump();
  std::string shift_id = shift.data()["id"];
  // Each price is paid exactly in cash, so sales and expected cash must both come to 0.3.
  for (double price : {0.1, 0.2}) {
    ASSERT_EQ(Checkout({{"shift_id", shift_id},
                        {"lines", Json::array({Line("601", 1, price)})},
                        {"payments", Json::array({Pay("现金", price)})}},
                       token_)
                  .code(),
              0);
  }
  auto ended = api_.Post("/api/v1/pos/shift/end/" + shift_id, Json{{"cash_actual", 0.3}}, token_);
  ASSERT_EQ(ended.code(), 0) << ended.body.dump();
  for (const char* key : {"total_sales", "cash_expected", "cash_diff"}) {
    const double want = std::string(key) == "cash_diff" ? 0 : 0.3;
    // Exact comparison is the point here. EXPECT_DOUBLE_EQ tolerates 4 ULPs, and
    // 0.30000000000000004 is only one away from 0.3, so it would let the residue pass.
    EXPECT_EQ(ended.data()[key].get<double>(), want) << key << ": " << ended.data()[key].dump();
    // -0.0 compares equal to 0, so the check above cannot tell them apart; only the sign bit can.
    EXPECT_FALSE(std::signbit(ended.data()[key].get<double>())) << key;
  }
  // The stored row is checked too, since a value rounded only for the reply would still leave the
  // residue in the table.
  EXPECT_EQ(Scalar("SELECT total_sales FROM pos_shift WHERE id=" + shift_id), 0.3);
}

// The opening float is kept with the shift, so any till or browser that closes it knows it. A shift
// without one (opened before shifts kept it) takes the float stated at the close; a kept one is never
// replaced.
TEST_F(PosApiTest, ShiftKeepsItsOpeningFloat) {
  // This refusal must not leave a shift behind: the cashier may have one open at a time, and the
  // next start has to succeed.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/start", Json{{"opening_float", -1}}, token_).message(),
            "备用金不能为负");
  // 50.004 has a fraction of a cent; it is kept as 50.00, and the later reads must return exactly
  // that.
  auto shift = api_.Post("/api/v1/pos/shift/start", Json{{"opening_float", 50.004}}, token_);
  ASSERT_EQ(shift.code(), 0) << shift.body.dump();
  const std::string id = shift.data()["id"];
  EXPECT_EQ(shift.data()["opening_float"], 50);
  EXPECT_EQ(api_.Get("/api/v1/pos/shift/current", token_).data()["opening_float"], 50);
  // A negative float is refused at the close even though this shift already has its own, and the
  // shift stays open for the valid close that follows.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/" + id, Json{{"opening_float", -2}}, token_).message(),
            "备用金不能为负");
  // States 20 against the kept 50. The close succeeds, and the 20 is ignored instead of being
  // reported as an error.
  auto ended =
      api_.Post("/api/v1/pos/shift/end/" + id, Json{{"cash_actual", 0}, {"opening_float", 20}}, token_);
  ASSERT_EQ(ended.code(), 0) << ended.body.dump();
  EXPECT_EQ(ended.data()["opening_float"], 50);

  // No float given at the start is none; a shift from before keeps NULL until its close states one.
  auto none = api_.Post("/api/v1/pos/shift/start", Json::object(), token_);
  EXPECT_EQ(none.data()["opening_float"], 0);
  // Needed before the next start, as the same cashier cannot have two shifts open.
  ASSERT_EQ(
      api_.Post("/api/v1/pos/shift/end/" + std::string(none.data()["id"]), Json::object(), token_).code(), 0);
  auto old = api_.Post("/api/v1/pos/shift/start", Json::object(), token_);
  const std::string old_id = old.data()["id"];
  // A start without a float stores 0, so the NULL of an older row can only be produced directly in
  // the database.
  ASSERT_TRUE(api_.db().Exec("UPDATE pos_shift SET opening_float=NULL WHERE id=" + old_id).ok());
  // NULL must come through as null and not as 0, otherwise a till could not tell an unknown float
  // from an empty drawer.
  EXPECT_TRUE(api_.Get("/api/v1/pos/shift/current", token_).data()["opening_float"].is_null());
  auto closed =
      api_.Post("/api/v1/pos/shift/end/" + old_id, Json{{"cash_actual", 5}, {"opening_float", 30}}, token_);
  ASSERT_EQ(closed.code(), 0) << closed.body.dump();
  EXPECT_EQ(closed.data()["opening_float"], 30);
  EXPECT_EQ(Scalar("SELECT opening_float FROM pos_shift WHERE id=" + old_id), 30);
}

TEST_F(PosApiTest, ShiftOfAnotherCashierNeedsTheShiftViewRight) {
  auto shift = api_.Post("/api/v1/pos/shift/start", Json::object(), token_);
  ASSERT_EQ(shift.code(), 0);
  std::string id = shift.data()["id"];
  // The clerk does pass the route's permission gate, which would answer 30003; 10003 comes from
  // the ownership check on the shift itself.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/" + id, Json::object(), clerk_).code(), 10003);
  auto own = api_.Post("/api/v1/pos/shift/start", Json::object(), clerk_);
  ASSERT_EQ(own.code(), 0);
  // No body: nothing counted.
  auto ended = api_.PostRaw("/api/v1/pos/shift/end/" + std::string(own.data()["id"]), "", clerk_);
  ASSERT_EQ(ended.code(), 0) << ended.body.dump();
  EXPECT_DOUBLE_EQ(ended.data()["cash_actual"].get<double>(), 0);
  // The clerk's refused attempt left this shift open, so its owner can still close it.
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/" + id, Json{{"cash_actual", 1}}, token_).code(), 0);
  // An id that is not a number is a bad request (10001), while a well-formed id without a shift is
  // not found (10004).
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/abc", Json::object(), token_).code(), 10001);
  EXPECT_EQ(api_.Post("/api/v1/pos/shift/end/123", Json::object(), token_).code(), 10004);
}

TEST_F(PosApiTest, MemberEarnsPointsAtItsLevelRateAndPaysFromStoredValue) {
  // The rate of 1.5 is chosen so that points come out fractional and the rounding shows.
  model::MbrLevel level;
  level.id = 801;
  level.tenant_id = 1;
  level.level_name = "gold";
  level.points_rate = 1.5;
  ASSERT_TRUE(api_.repos().mbr_level->Create(level).ok());
  model::MbrMember m;
  m.id = 901;
  m.tenant_id = 1;
  m.member_name = "M";
  m.mobile = "13800000000";
  m.level_id = core::NullInt64(801);
  ASSERT_TRUE(api_.repos().mbr_member->Create(m).ok());
  // Loads 50 of stored value. The other amounts stay 0, so the points, visit count and total spend
  // checked after the sale come from that sale alone.
  ASSERT_TRUE(api_.repos().mbr_member->UpdateBalance(1, 901, 0, 50, 0, 0).ok());

  auto sale = Checkout({{"member_id", "901"},
                        {"lines", Json::array({Line("601", 1, 10.01)})},
                        {"payments", Json::array({Pay("储值卡", 10.01)})}},
                       token_);
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  // 10.01 x 1.5 = 15.015, rounded down to whole points.
  EXPECT_EQ(sale.data()["points_earned"], 15);
  auto after = api_.repos().mbr_member->GetByID(1, 901);
  ASSERT_TRUE(after.ok());
  // 50 - 10.01 is not exact in binary, hence the tolerance.
  EXPECT_NEAR(after->stored_balance, 39.99, 1e-9);
  EXPECT_EQ(after->points_balance, 15);
  EXPECT_EQ(after->total_count, 1);
  EXPECT_NEAR(after->total_amount, 10.01, 1e-9);
  EXPECT_NEAR(Scalar("SELECT stored_used FROM mbr_consume_log WHERE member_id=901"), 10.01, 1e-9);

  struct Case {
    const char* name;
    Json body;
  };
  // Each body breaks one rule, as close to the limit as is useful: 40 against a balance of 39.99,
  // 16 points against 15. The payments -50 and 150 add up to the due 100, so a check of the sum
  // alone would accept them. Change of 20 on a tendered 10 would make the payment negative. The
  // warehouse 501 exists, but ids must arrive as strings, so the bare number is refused.
  const Case refused[] = {
      {"stored value beyond the balance",
       {{"member_id", "901"},
        {"lines", Json::array({Line("601", 1, 40)})},
        {"payments", Json::array({Pay("储值卡", 40)})}}},
      {"stored value without a member",
       {{"lines", Json::array({Line("601", 1, 5)})}, {"payments", Json::array({Pay("储值卡", 5)})}}},
      {"more points than the member has",
       {{"member_id", "901"},
        {"points_used", 16},
        {"lines", Json::array({Line("601", 1, 5)})},
        {"payments", Json::array({Pay("现金", 5)})}}},
      {"points without a member",
       {{"points_used", 1},
        {"lines", Json::array({Line("601", 1, 5)})},
        {"payments", Json::array({Pay("现金", 5)})}}},
      {"a negative quantity",
       {{"lines", Json::array({Line("601", -1, 5)})}, {"payments", Json::array({Pay("现金", 5)})}}},
      {"no payments", {{"lines", Json::array({Line("601", 1, 5)})}, {"payments", Json::array()}}},
      {"a negative payment beside a larger one",
       {{"lines", Json::array({Line("601", 1, 100)})},
        {"payments", Json::array({Pay("现金", -50), Pay("微信", 150)})}}},
      {"more change than tendered",
       {{"lines", Json::array({Line("601", 1, 5)})}, {"payments", Json::array({Pay("现金", 10, 20)})}}},
      {"a bare number as warehouse",
       {{"warehouse_id", 501},
        {"lines", Json::array({Line("601", 1, 5)})},
        {"payments", Json::array({Pay("现金", 5)})}}},
      {"a cashier who is no user",
       {{"cashier_id", "424242"},
        {"lines", Json::array({Line("601", 1, 5)})},
        {"payments", Json::array({Pay("现金", 5)})}}},
  };
  for (const auto& c : refused) {
    auto r = Checkout(c.body, token_);
    EXPECT_EQ(r.code(), 10001) << c.name << ": " << r.body.dump();
  }
  // Only the first sale is on record. The balances are then read afresh, because the earlier
  // result is a snapshot from before the refusals.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_transaction"), 1);
  after = api_.repos().mbr_member->GetByID(1, 901);
  EXPECT_NEAR(after->stored_balance, 39.99, 1e-9);
  EXPECT_EQ(after->points_balance, 15);

  // Redeeming what the member has: 15 points off, and a discount of 0.15.
  auto redeem = Checkout({{"member_id", "901"},
                          {"points_used", 15},
                          {"lines", Json::array({Line("601", 1, 2)})},
                          {"payments", Json::array({Pay("现金", 2)})}},
                         token_);
  ASSERT_EQ(redeem.code(), 0) << redeem.body.dump();
  // A point is worth 0.01, so 15 points take off 0.15.
  EXPECT_DOUBLE_EQ(redeem.data()["discount_amount"].get<double>(), 0.15);
  EXPECT_EQ(api_.repos().mbr_member->GetByID(1, 901)->points_balance, 3);  // 15 - 15 + floor(1.5 * 2)
}

TEST_F(PosApiTest, RefundNeverExceedsWhatTheSaleHasLeft) {
  // 3 x 4 + 1 x 9 = 21, with two products so that what is left is tracked per product and not per
  // sale.
  auto sale = Checkout({{"lines", Json::array({Line("601", 3, 4, 2), Line("602", 1, 9)})},
                        {"payments", Json::array({Pay("现金", 21)})}},
                       token_);
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  std::string no = sale.data()["txn_no"];
  // Always sends a price of 99, which the refund has to ignore. Two pieces at the sale's 4 give 8;
  // taking the body's price would give 198.
  auto refund = [&](const std::string& ref, const std::string& product, double qty) {
    return api_.Post(
        "/api/v1/pos/refund",
        Json{{"ref_txn_no", ref},
             {"warehouse_id", "501"},
             {"lines", Json::array({Json{{"product_id", product}, {"qty", qty}, {"sell_price", 99}}})}},
        token_);
  };
  auto first = refund(no, "601", 2);
  ASSERT_EQ(first.code(), 0) << first.body.dump();
  EXPECT_DOUBLE_EQ(first.data()["total_amount"].get<double>(), 8);  // at the sale's price, not the body's
  // Three were sold and two are back, so one is left: asking for two is refused whole, not cut
  // down to one. The refusal uses nothing up, as the single piece still goes through below, and
  // after that nothing is left.
  EXPECT_EQ(refund(no, "601", 2).code(), 10001);
  EXPECT_EQ(refund(no, "603", 1).code(), 10001);  // not sold
  EXPECT_EQ(refund(no, "601", -1).code(), 10001);
  EXPECT_EQ(refund(no, "601", 1).code(), 0);
  EXPECT_EQ(refund(no, "601", 1).code(), 10001);
  EXPECT_EQ(refund(first.data()["txn_no"], "601", 1).message(), "只能退售卖交易");
  EXPECT_EQ(refund("POS000", "601", 1).message(), "原交易不存在");
  // Stock: 3 out, 3 back.
  EXPECT_DOUBLE_EQ(Scalar("SELECT qty FROM inv_stock WHERE warehouse_id=501 AND product_id=601"), 0);

  auto detail = api_.Get("/api/v1/pos/transactions/" + std::string(first.data()["txn_no"]), token_);
  ASSERT_EQ(detail.code(), 0);
  EXPECT_TRUE(detail.data()["payments"].is_null());
  EXPECT_EQ(detail.data()["lines"].size(), 1u);
  EXPECT_EQ(api_.Get("/api/v1/pos/transactions/NOPE", token_).code(), 10004);
  // Neither odd parameter is an error: a cashier_id that is not a number does not narrow the
  // result, and a page_size of 500 is cut to 100. The total of 2 is the two refunds that
  // succeeded.
  auto list = api_.Get("/api/v1/pos/transactions?txn_type=refund&cashier_id=abc&page_size=500", token_);
  ASSERT_EQ(list.code(), 0);
  EXPECT_EQ(list.data()["total"], 2);
  EXPECT_EQ(list.data()["page_size"], 100);
}

TEST_F(PosApiTest, HeldOrdersStopAtTenPerCashier) {
  // A cashier without held orders gets null, not an empty array.
  EXPECT_TRUE(api_.Get("/api/v1/pos/pending", token_).data().is_null());
  // Twenty parallel requests of one cashier: the lock lets exactly ten through.
  const int port = api_.router().local()->port();
  // -1 marks a request that got no reply. Each thread writes only its own element and the vector
  // is not resized meanwhile, so no lock is needed; the codes are read only after the joins.
  std::vector<int> codes(20, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port);
      httplib::Headers h{{"Authorization", "Bearer " + token_}};
      auto r =
          cli.Post("/api/v1/pos/pending", h, Json{{"cart_data", "[{\"a\":1}]"}}.dump(), "application/json");
      if (r) codes[i] = Json::parse(r->body)["code"].get<int>();
    });
  }
  for (auto& t : threads) t.join();
  // Exactly ten get through. The rest are refused by the limit; on a machine short of CPU a request
  // may instead give up waiting for the writer (10005), which is a refusal too, never an eleventh order.
  std::string seen;
  for (int c : codes) seen += std::to_string(c) + " ";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 10) << seen;
  EXPECT_GE(std::count(codes.begin(), codes.end(), 10001), 1) << seen;
  // The two refusal codes must account for all ten others, so a lost reply (-1) or an unexpected
  // code fails here.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10001) + std::count(codes.begin(), codes.end(), 10005), 10)
      << seen;
  // With the threads finished there is no contention, so this refusal can only be the limit, and
  // its message can be checked.
  auto eleventh = api_.Post("/api/v1/pos/pending", Json{{"cart_data", "[]"}}, token_);
  EXPECT_EQ(eleventh.message(), "挂单数量已达上限(10)");

  auto list = api_.Get("/api/v1/pos/pending", token_);
  ASSERT_EQ(list.data().size(), 10u);
  // The cart is an opaque string to the server and comes back character for character, not as
  // parsed JSON.
  EXPECT_EQ(list.data()[0]["cart_data"], "[{\"a\":1}]");
  std::string id = list.data()[0]["id"];
  // Another cashier's count is its own, and it may not drop this cashier's order.
  EXPECT_EQ(api_.Post("/api/v1/pos/pending", Json{{"cart_data", "[]"}}, clerk_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/pos/pending/" + id, clerk_).code(), 10003);
  auto del = api_.Delete("/api/v1/pos/pending/" + id, token_);
  EXPECT_EQ(del.code(), 0);
  EXPECT_FALSE(del.body.contains("data"));
  EXPECT_EQ(api_.Delete("/api/v1/pos/pending/" + id, token_).code(), 10004);
  // The deletion freed one place, 10 - 1 + 1 = 10, so the limit counts the orders held now and not
  // those ever created.
  EXPECT_EQ(api_.Post("/api/v1/pos/pending", Json{{"cart_data", "[]"}}, token_).code(), 0);
  EXPECT_EQ(api_.Post("/api/v1/pos/pending", Json{{"remark", "x"}}, token_).code(), 10001);
}

TEST_F(PosApiTest, ParallelCheckoutsTakeExactlyTheirSumFromStock) {
  // Starts at 1000 pieces, well above the 180 to be sold, with a cost of 2000 that matches the
  // average of 2.
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                        "avg_cost) VALUES (1, 1, 501, 601, 1000, 2000, 2)")
                  .ok());
  const int port = api_.router().local()->port();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  // One list per thread, sized up front, so the threads append without sharing a container.
  std::vector<std::vector<std::string>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port);
      httplib::Headers h{{"Authorization", "Bearer " + token_}};
      for (int k = 0; k < kEach; ++k) {
        // Till i sells i + 1 pieces a time, so the tills take different amounts and an update lost
        // between them changes the remaining stock.
        Json body{{"warehouse_id", "501"},
                  {"device_id", "till-" + std::to_string(i)},
                  {"lines", Json::array({Line("601", i + 1, 3)})},
                  {"payments", Json::array({Pay("现金", 3 * (i + 1))})}};
        auto r = cli.Post("/api/v1/pos/checkout", h, body.dump(), "application/json");
        // A lost reply is only skipped here; it leaves the till's list short, which the size check
        // after the joins reports.
        if (!r) continue;
        auto j = Json::parse(r->body);
        if (j["code"] == 0) numbers[i].push_back(j["data"]["txn_no"]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  double sold = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(numbers[i].size(), static_cast<size_t>(kEach)) << "till " << i;
    distinct.insert(numbers[i].begin(), numbers[i].end());
    // Adds up the confirmed sales: 5 x (1 + 2 + ... + 8) = 180, so 820 pieces should remain.
    sold += static_cast<double>((i + 1) * numbers[i].size());
  }
  // All 40 transaction numbers must differ, across tills as well as within one.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_DOUBLE_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 1000 - sold);
  // The stock log holds quantities sold as positive numbers, so its sum equals the amount sold,
  // not its negative.
  EXPECT_DOUBLE_EQ(Scalar("SELECT SUM(qty) FROM inv_stock_log WHERE product_id=601"), sold);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM event_outbox WHERE event_type='PosCheckoutCompleted'"),
            kThreads * kEach);
}

TEST_F(PosApiTest, GatesRefuseWithoutThePermission) {
  const std::string none = api_.SignIn(1, 102, {});
  struct Case {
    const char* method;
    const char* path;
    const std::string* token;
  };
  // Routes for which PosRetail is enough are tried with no permission at all; those that need more
  // are tried as the clerk, to show that PosRetail does not open them.
  const Case cases[] = {
      {"POST", "/api/v1/pos/checkout", &none},      {"POST", "/api/v1/pos/refund", &clerk_},
      {"GET", "/api/v1/pos/transactions", &clerk_}, {"GET", "/api/v1/pos/transactions/X", &clerk_},
      {"POST", "/api/v1/pos/pending", &none},       {"GET", "/api/v1/pos/pending", &none},
      {"DELETE", "/api/v1/pos/pending/1", &none},   {"POST", "/api/v1/pos/shift/start", &none},
      {"POST", "/api/v1/pos/shift/end/1", &none},   {"GET", "/api/v1/pos/shift/current", &clerk_},
      {"GET", "/api/v1/pos/shifts", &clerk_},
  };
  for (const auto& c : cases) {
    // The bodies are empty and the ids name nothing, yet the answer is still 30003: the permission
    // is checked before the body or the record is looked at.
    auto r = api_.Send(c.method, c.path, "{}", *c.token);
    // The shared gate answers "权限不足"; the till's own ownership refusals answer 10003.
    EXPECT_EQ(r.code(), 30003) << c.method << " " << c.path;
  }
  // The counterpart to the refusals: the right opens the list, and with no shifts yet its items
  // are null.
  auto shifts = api_.Get("/api/v1/pos/shifts", token_);
  EXPECT_EQ(shifts.code(), 0);
  EXPECT_TRUE(shifts.data()["items"].is_null());
}

TEST_F(PosApiTest, ParallelShiftStartsOpenOneShiftAndANamedCashierMustBeAUser) {
  const int port = api_.router().local()->port();
  std::vector<int> codes(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", port);
      httplib::Headers h{{"Authorization", "Bearer " + token_}};
      auto r = cli.Post("/api/v1/pos/shift/start", h, "{}", "application/json");
      if (r) codes[i] = Json::parse(r->body)["code"].get<int>();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  // The replies alone could hide a second open row, so the table is counted as well.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pos_shift WHERE status=0"), 1);

  // The clerk is an active user of the tenant: a sale may name it as the cashier.
  auto named = Checkout({{"cashier_id", std::to_string(kClerk)},
                         {"lines", Json::array({Line("601", 1, 5)})},
                         {"payments", Json::array({Pay("现金", 5)})}},
                        token_);
  ASSERT_EQ(named.code(), 0) << named.body.dump();
  // The sale is booked on the named clerk, not on the user whose token sent it.
  EXPECT_EQ(named.data()["cashier_id"], std::to_string(kClerk));
  // Disabling the clerk has to come after the accepted sale: the same request now fails only
  // because of the user's status, and the held order below is refused for the same cashier.
  ASSERT_TRUE(api_.db().Exec("UPDATE sys_user SET status=0 WHERE id=101").ok());
  EXPECT_EQ(Checkout({{"cashier_id", std::to_string(kClerk)},
                      {"lines", Json::array({Line("601", 1, 5)})},
                      {"payments", Json::array({Pay("现金", 5)})}},
                     token_)
                .message(),
            "收银员不存在或已停用");
  EXPECT_EQ(api_.Post("/api/v1/pos/pending", Json{{"cashier_id", "101"}, {"cart_data", "[]"}}, token_).code(),
            10001);
}

}  // namespace
}  // namespace norla
