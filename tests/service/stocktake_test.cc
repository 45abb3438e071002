/*
 * Drives StocktakeService over the repositories, document service and audit engine of DocFixture,
 * and checks the stock, documents and sheet status that result. The usual path posts stock,
 * creates a sheet that freezes the book quantities, enters counts and finalizes, which turns
 * differences into a KI document for overage and a KO document for shortage. The retry tests hand
 * the service a FlakyEngine that refuses KO audits, so the first Finalize stops partway and a
 * second one, with the engine disarmed, must continue from what was left. Documents are tied to
 * their sheet by ref_doc_no, which holds the sheet's count_no.
 */
#include "service/inventory/stocktake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/error.h"
#include "doc_fixture.h"

namespace norla::testing {
namespace {

using service::inventory::AdjustmentEngine;
using service::inventory::BatchUpdateReq;
using service::inventory::CreateCountReq;
using service::inventory::StocktakeService;
using service::inventory::UpdateLineReq;

// Passes audits to the real engine, failing those of one document type while armed.
class FlakyEngine : public AdjustmentEngine {
 public:
  // Keeps a reference to the fixture, so the engine must not outlive the test that made it.
  FlakyEngine(DocFixture& f, std::string fail_type) : f_(f), fail_type_(std::move(fail_type)) {}
  core::Status AuditDocument(int64_t tenant_id, std::string_view doc_no, int64_t user_id) override {
    // The call carries only a document number, so the type comes from the stored header. When the
    // lookup fails, the call still goes to the real engine and its answer is returned.
    auto h = f_.repos.doc_header->GetByDocNo(tenant_id, doc_no);
    if (armed && h.ok() && h->doc_type == fail_type_) return core::Error::Internal("audit refused");
    return f_.engine->AuditDocument(tenant_id, doc_no, user_id);
  }
  // Starts armed so that the first Finalize fails; a test clears it before the retry.
  std::atomic<bool> armed{true};

 private:
  DocFixture& f_;
  std::string fail_type_;
};

class StocktakeTest : public ::testing::Test, public DocFixture {
 protected:
  // Assigned in the body, once the DocFixture base has been constructed and its engine and
  // repositories can be used.
  StocktakeTest() { svc = Service(engine); }

  // Only the engine varies. The repositories, document service and clock are the fixture's own, so
  // a sheet made through one service can be read through another, as Lines does with svc.
  std::shared_ptr<StocktakeService> Service(std::shared_ptr<AdjustmentEngine> eng) {
    return std::make_shared<StocktakeService>(repos.inv_count_header, repos.inv_count_line, repos.db, docs,
                                              std::move(eng), clock);
  }

  // Products 1..3 with 10, 10 and 5 in stock at average costs 5, 4 and 2.
  void Stock3() {
    for (int64_t p = 1; p <= 3; ++p) AddProduct(p);
    // One posting per product makes its average cost equal the cost given here, and the later cost
    // checks rest on that.
    Posted("CR", kWh1, {{1, 10, 5}, {2, 10, 4}, {3, 5, 2}});
  }

  model::InvCountHeader NewSheet(StocktakeService& s, int64_t wh = kWh1) {
    CreateCountReq req;
    req.warehouse_id = wh;
    req.warehouse_name = "main";
    auto h = s.Create(kTenant, kUser, "alice", req);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets a default header.
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().Text());
    return h.ok() ? *h : model::InvCountHeader{};
  }

  std::vector<model::InvCountLine> Lines(const model::InvCountHeader& h) {
    auto d = svc->GetDetail(kTenant, h.id);
    EXPECT_TRUE(d.ok());
    return d.ok() ? d->lines : std::vector<model::InvCountLine>{};
  }

  // Sets the counted quantities of products by product id.
  void Count(StocktakeService& s, const model::InvCountHeader& h, std::map<int64_t, double> counted) {
    BatchUpdateReq req;
    for (const auto& l : Lines(h)) {
      auto it = counted.find(l.product_id);
      // Products absent from the map are left out of the request and keep their earlier count, so
      // a recount may name just the product that changed.
      if (it != counted.end()) req.lines.push_back({l.id, it->second});
    }
    // A failed ASSERT leaves this helper only; the calling test runs on with the failure recorded.
    ASSERT_TRUE(s.BatchUpdateLines(kTenant, h.id, req).ok());
  }

  // Ordered by id, so made[0] is the document created first. Status is not filtered: a document
  // that was saved but never audited is listed too.
  std::vector<model::DocHeader> Adjustments(const std::string& count_no) {
    auto r = DB().Select<model::DocHeader>("SELECT * FROM biz_doc_header WHERE ref_doc_no=:no ORDER BY id",
                                           {{"no", count_no}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<model::DocHeader>{};
  }

  std::shared_ptr<StocktakeService> svc;
};

TEST_F(StocktakeTest, CreateFreezesEveryStockRow) {
  Stock3();
  auto h = NewSheet(*svc);
  EXPECT_EQ(h.count_no.size(), 14u);
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(h.count_no.rfind("PD20260113", 0), 0u);
  EXPECT_EQ(h.status, 0);
  auto lines = Lines(h);
  ASSERT_EQ(lines.size(), 3u);
  const double book[] = {10, 10, 5};
  // Index i stands for product i + 1, so the check also holds the lines to product order.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].product_id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(lines[i].product_code.value, "P" + std::to_string(i + 1));
    EXPECT_EQ(lines[i].system_qty, book[i]);
    EXPECT_EQ(lines[i].actual_qty, 0);
    // An uncounted line has an actual quantity of 0, so its difference is the whole book quantity:
    // 0 - 10 = -10.
    EXPECT_EQ(lines[i].diff_qty, -book[i]);
  }
}

// Nothing was posted to kWh2, so the sheet has no lines. Finalize still succeeds and leaves both
// document numbers empty.
TEST_F(StocktakeTest, EmptyWarehouseFinalizesWithoutDocuments) {
  auto h = NewSheet(*svc, kWh2);
  EXPECT_TRUE(Lines(h).empty());
  auto r = svc->Finalize(kTenant, h.id);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->overage_doc_no.empty());
  EXPECT_TRUE(r->shortage_doc_no.empty());
  EXPECT_TRUE(Adjustments(h.count_no).empty());
}

TEST_F(StocktakeTest, FinalizePostsOverageAndShortageAtAverageCost) {
  Stock3();
  auto h = NewSheet(*svc);
  // Against books of 10, 10 and 5 this gives +2 for product 1, -3 for product 2 and 0 for product
  // 3.
  Count(*svc, h, {{1, 12}, {2, 7}, {3, 5}});

  auto diff = svc->DiffReport(kTenant, h.id);
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff->size(), 2u);  // product 3 matched its book quantity

  auto r = svc->Finalize(kTenant, h.id);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->overage_lines, 1);
  EXPECT_EQ(r->shortage_lines, 1);

  auto ki = docs->GetDetail(kTenant, r->overage_doc_no);
  auto ko = docs->GetDetail(kTenant, r->shortage_doc_no);
  ASSERT_TRUE(ki.ok() && ko.ok());
  EXPECT_EQ(ki->doc_type, "KI");
  EXPECT_EQ(ko->doc_type, "KO");
  EXPECT_EQ(ki->status, 2);
  EXPECT_EQ(ko->status, 2);
  EXPECT_EQ(ki->ref_doc_no.value, h.count_no);
  EXPECT_EQ(ki->remark.value, "盘点单 " + h.count_no + " 自动生成");
  ASSERT_EQ(ki->lines.size(), 1u);
  ASSERT_EQ(ko->lines.size(), 1u);
  EXPECT_EQ(ki->lines[0].qty, 2);
  EXPECT_EQ(ki->lines[0].cost_price, 5);
  // Quantities are stored as positive numbers and the document type carries the direction: 10 - 7
  // is 3 on the KO.
  EXPECT_EQ(ko->lines[0].qty, 3);
  EXPECT_EQ(ko->lines[0].cost_price, 4);

  EXPECT_EQ(Stock(kWh1, 1).qty, 12);
  EXPECT_EQ(Stock(kWh1, 2).qty, 7);
  EXPECT_EQ(Stock(kWh1, 3).qty, 5);
  // The overage enters at the current average, which therefore does not move: (10 * 5 + 2 * 5) /
  // 12 = 5.
  EXPECT_DOUBLE_EQ(Stock(kWh1, 1).avg_cost, 5);

  auto again = svc->Finalize(kTenant, h.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), 10001);
  EXPECT_EQ(Adjustments(h.count_no).size(), 2u);

  // A finalized sheet is read-only.
  auto st = svc->UpdateLine(kTenant, h.id, UpdateLineReq{Lines(h)[0].id, 1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), 10001);
}

TEST_F(StocktakeTest, RetryAfterFailedAuditReusesTheOverage) {
  Stock3();
  auto flaky = std::make_shared<FlakyEngine>(*this, "KO");
  auto s = Service(flaky);
  auto h = NewSheet(*s);
  Count(*s, h, {{1, 12}, {2, 7}, {3, 5}});

  auto first = s->Finalize(kTenant, h.id);
  ASSERT_FALSE(first.ok());
  // The text names the shortage document as the step that failed, so the overage had already been
  // handled.
  EXPECT_NE(first.error().Text().find("生成盘亏单失败"), std::string::npos);
  auto open = repos.inv_count_header->GetByID(kTenant, h.id);
  ASSERT_TRUE(open.ok());
  // The sheet stays open and can be finalized again, although the KI has already raised product 1
  // to 12. The two documents do not succeed or fail as one.
  EXPECT_EQ(open->status, 0);
  EXPECT_EQ(Stock(kWh1, 1).qty, 12);
  EXPECT_EQ(Stock(kWh1, 2).qty, 10);

  flaky->armed = false;
  auto r = s->Finalize(kTenant, h.id);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto made = Adjustments(h.count_no);
  ASSERT_EQ(made.size(), 2u);  // the KI of the first run and one KO
  EXPECT_EQ(r->overage_doc_no, made[0].doc_no);
  EXPECT_EQ(r->shortage_doc_no, made[1].doc_no);
  // Posting the overage a second time would have given 14.
  EXPECT_EQ(Stock(kWh1, 1).qty, 12);
  EXPECT_EQ(Stock(kWh1, 2).qty, 7);
  EXPECT_EQ(Logs(r->overage_doc_no).size(), 1u);
  EXPECT_EQ(Logs(r->shortage_doc_no).size(), 1u);
}

TEST_F(StocktakeTest, VoidedAdjustmentIsReplacedOnRetry) {
  Stock3();
  auto flaky = std::make_shared<FlakyEngine>(*this, "KO");
  auto s = Service(flaky);
  auto h = NewSheet(*s);
  // Differences are +2 for product 1 and -1 for product 3, so both document types are needed.
  Count(*s, h, {{1, 12}, {2, 10}, {3, 4}});
  ASSERT_FALSE(s->Finalize(kTenant, h.id).ok());
  auto made = Adjustments(h.count_no);
  ASSERT_EQ(made.size(), 2u);
  // Voided through the real engine, which takes the overage back out: 12 returns to 10.
  ASSERT_TRUE(engine->VoidDocument(kTenant, made[0].doc_no, "", kUser).ok());
  EXPECT_EQ(Stock(kWh1, 1).qty, 10);

  flaky->armed = false;
  auto r = s->Finalize(kTenant, h.id);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A voided document no longer covers its difference, so a new KI is made, while the KO saved by
  // the first run is audited under its old number.
  EXPECT_NE(r->overage_doc_no, made[0].doc_no);
  EXPECT_EQ(r->shortage_doc_no, made[1].doc_no);
  EXPECT_EQ(Stock(kWh1, 1).qty, 12);
  EXPECT_EQ(Stock(kWh1, 3).qty, 4);
}

TEST_F(StocktakeTest, SavedAdjustmentTakesTheRecountOnRetry) {
  Stock3();
  auto flaky = std::make_shared<FlakyEngine>(*this, "KO");
  auto s = Service(flaky);
  auto h = NewSheet(*s);
  // Only product 2 differs, so no KI is made and the refused KO is the single document.
  Count(*s, h, {{1, 10}, {2, 7}, {3, 5}});
  ASSERT_FALSE(s->Finalize(kTenant, h.id).ok());

  // Recounted after the failed attempt: the saved shortage follows the sheet.
  Count(*s, h, {{2, 8}});
  flaky->armed = false;
  auto r = s->Finalize(kTenant, h.id);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto made = Adjustments(h.count_no);
  ASSERT_EQ(made.size(), 1u);
  auto ko = docs->GetDetail(kTenant, r->shortage_doc_no);
  ASSERT_TRUE(ko.ok());
  ASSERT_EQ(ko->lines.size(), 1u);
  // The same document was rewritten from 10 - 7 = 3 to 10 - 8 = 2 before its audit.
  EXPECT_EQ(ko->lines[0].qty, 2);
  EXPECT_EQ(Stock(kWh1, 2).qty, 8);
}

TEST_F(StocktakeTest, DraftAdjustmentIsRefused) {
  Stock3();
  auto h = NewSheet(*svc);
  Count(*svc, h, {{1, 10}, {2, 7}, {3, 5}});
  // Same product and quantity as the shortage Finalize would write, yet the document is neither
  // adopted nor posted.
  auto req = Req("KO", kWh1, {{2, 3}}, 0);
  // This link is how Finalize finds the document as belonging to the sheet.
  req.ref_doc_no = h.count_no;
  ASSERT_TRUE(docs->Create(kTenant, kUser, req).ok());

  auto r = svc->Finalize(kTenant, h.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 10001);
  EXPECT_EQ(repos.inv_count_header->GetByID(kTenant, h.id)->status, 0);
  EXPECT_EQ(Stock(kWh1, 2).qty, 10);
}

TEST_F(StocktakeTest, LineOfAnotherSheetIsNotTouched) {
  Stock3();
  auto a = NewSheet(*svc);
  // A second sheet may be created for the warehouse while the first is still open.
  auto b = NewSheet(*svc);
  auto line_b = Lines(b)[0];
  // Not a line of sheet a: refused as unknown (10004), and sheet b's line is left as it was.
  auto st = svc->UpdateLine(kTenant, a.id, UpdateLineReq{line_b.id, 99});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), 10004);
  EXPECT_EQ(Lines(b)[0].actual_qty, 0);

  auto missing = svc->Finalize(kTenant, 424242);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), 10004);
}

}  // namespace
}  // namespace norla::testing
