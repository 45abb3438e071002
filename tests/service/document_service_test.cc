/*
 * Drives the document service through DocFixture: documents are created, edited, listed and
 * deleted, then read back and compared with literal figures. The tracker collects the reported row
 * changes, and Take hands them over and empties it, so a test calls it after its setup and again
 * after the step it checks. Audited and voided documents are made through the engine, which posts
 * the stock. The last two tests use threads to check numbering and the race between an edit and an
 * audit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "doc_fixture.h"
#include "support/blind_counters.h"

namespace norla::testing {
namespace {

using service::document::CreateReq;
using service::document::LineReq;

TEST(DocService, LineAmountsAndDiscounts) {
  struct Case {
    double qty, price;
    int64_t rate;
    double amount;
    int64_t stored_rate;
  } cases[] = {
      {1, 0.125, 0, 0.13, 1000},                               // half away from zero
      {-1, 0.125, 0, -0.13, 1000}, {3, 1.005, 0, 3.01, 1000},  // the computed double 3.01499... lies below
                                                               // the half
      {3, 33.33, 880, 87.99, 880},                             // 99.99 before the discount
      {1, 100, 880, 88, 880},      {1, 100, 1000, 100, 1000}, {1, 100, 1200, 100, 1200},
      {1, 100, -5, 100, -5},
  };
  DocFixture f;
  for (const auto& c : cases) {
    // A line in braces is product, quantity, cost and price; the discount rate is set on the
    // request afterwards.
    CreateReq req = f.Req("CD", 0, {{1, c.qty, 0, c.price}});
    req.lines[0].discount_rate = c.rate;
    auto doc = f.docs->Create(1, 7, req);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    ASSERT_EQ(doc->lines.size(), 1u);
    EXPECT_DOUBLE_EQ(doc->lines[0].amount, c.amount) << c.qty << " x " << c.price << " @" << c.rate;
    EXPECT_EQ(doc->lines[0].discount_rate, c.stored_rate);
    EXPECT_DOUBLE_EQ(doc->total_amount, c.amount);
  }
}

// A purchase line is costed at its price (after its own discount), whatever cost the sender put; edits
// cost the same way, and the audit values the stock at that cost.
TEST(DocService, PurchaseLinesCostWhatTheyAreBoughtAt) {
  // At price 10 a rate of 880 gives a cost of 10 x 880 / 1000 = 8.8, and 1200 leaves the full 10.
  // CR, CT and CD take the price as cost, while SC, ST and KI keep the sent 19.88.
  struct Case {
    const char* type;
    double price, sent_cost;
    int64_t rate;
    double cost;
  } cases[] = {
      {"CR", 5, 19.88, 0, 5},       {"CT", 5, 19.88, 0, 5},      {"CD", 5, 19.88, 0, 5},
      {"CR", 10, 19.88, 880, 8.8},  {"CR", 10, 19.88, 1200, 10},  // a rate that is no discount
      {"CR", 0, 19.88, 0, 19.88},                                 // no price: the sent cost stays
      {"SC", 5, 19.88, 0, 19.88},   {"ST", 5, 19.88, 0, 19.88},  {"KI", 5, 19.88, 0, 19.88},
  };
  DocFixture f;
  for (const auto& c : cases) {
    CreateReq req = f.Req(c.type, f.kWh1, {{1, 12, c.sent_cost, c.price}});
    req.lines[0].discount_rate = c.rate;
    auto doc = f.docs->Create(1, 7, req);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_DOUBLE_EQ(doc->lines.at(0).cost_price, c.cost) << c.type << " " << c.price << " @" << c.rate;
    auto up = f.docs->Update(1, 7, doc->doc_no, req);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    EXPECT_DOUBLE_EQ(up->lines.at(0).cost_price, c.cost) << c.type << " edited";
  }

  // 12 bought at 5.00 with a card cost of 19.88: the stock holds 60.00, and a return at 5.00 takes
  // back what it cost.
  f.Posted("CR", f.kWh2, {{1, 12, 19.88, 5}});
  // 12 x 5 = 60; with the sent cost the stock would hold 12 x 19.88 = 238.56. The return below
  // takes 2 x 5 = 10, which leaves 50 over 10 pieces and the average at 5.
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh2, 1).cost_amount, 60);
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh2, 1).avg_cost, 5);
  f.Posted("CT", f.kWh2, {{1, 2, 19.88, 5}});
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh2, 1).cost_amount, 50);
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh2, 1).avg_cost, 5);
}

TEST(DocService, CreateFillsHeaderDefaultsAndNulls) {
  DocFixture f;
  // Status 5 is not taken over: the document is stored as 0, a draft. Warehouse 0 stands for none
  // and is stored as null.
  CreateReq req = f.Req("CR", 0, {{1, 2, 0, 1.5}, {2, 3.333, 0, 2}}, /*status=*/5);
  auto doc = f.docs->Create(1, 7, req);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // The number is the type, the date without dashes, device 0001 and a four-digit sequence that
  // starts at 1.
  EXPECT_EQ(doc->doc_no, "CR2026011300010001");
  EXPECT_EQ(doc->status, 0);
  EXPECT_EQ(doc->doc_date, "2026-01-13");
  EXPECT_EQ(doc->doc_time.str(), "10:00:00");
  EXPECT_FALSE(doc->partner_id.valid);
  EXPECT_FALSE(doc->warehouse_id.valid);
  EXPECT_FALSE(doc->remark.valid);
  EXPECT_EQ(doc->device_id.str(), "0001");
  EXPECT_EQ(doc->operator_id.value, 7);
  EXPECT_DOUBLE_EQ(doc->total_qty, 5.33);
  EXPECT_DOUBLE_EQ(doc->total_amount, 9.67);  // 3 + 6.67 (3.333 x 2 = 6.666)
  ASSERT_EQ(doc->lines.size(), 2u);
  EXPECT_EQ(doc->lines[0].line_no, 1);
  EXPECT_EQ(doc->lines[1].line_no, 2);
  EXPECT_FALSE(doc->lines[0].product_code.valid);
  EXPECT_FALSE(doc->created_at.empty());

  auto calls = f.tracker->Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].table, "biz_doc_header");
  EXPECT_EQ(calls[0].op, "INSERT");
  EXPECT_EQ(calls[1].table, "biz_doc_line");
  EXPECT_EQ(calls[2].id, doc->lines[1].id);
}

// An edit deletes the stored lines and inserts the new ones, so line ids change and line_no starts
// again at 1. A line id must therefore not be held across an edit; the document number stays good.
TEST(DocService, UpdateReplacesLinesAndOnlyRaisesStatus) {
  DocFixture f;
  std::string no = f.Create("CR", f.kWh1, {{1, 1, 0, 1}, {2, 1, 0, 1}}, 0);
  auto before = f.docs->GetDetail(1, no);
  ASSERT_TRUE(before.ok());
  f.tracker->Take();

  CreateReq req = f.Req("XX", f.kWh2, {{3, 4, 0, 2.5}}, 1);
  req.doc_date = "";
  auto up = f.docs->Update(1, 8, no, req);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->status, 1);
  EXPECT_EQ(up->doc_type, "CR");  // the type never changes
  EXPECT_EQ(up->doc_date, "");
  EXPECT_EQ(up->warehouse_id.value, f.kWh2);
  EXPECT_EQ(up->updated_by.value, 8);
  EXPECT_EQ(up->created_by.value, 7);
  ASSERT_EQ(up->lines.size(), 1u);
  EXPECT_EQ(up->lines[0].line_no, 1);
  EXPECT_NE(up->lines[0].id, before->lines[0].id);
  EXPECT_DOUBLE_EQ(up->total_amount, 10);

  // Old lines' deletions, then the header, then the new lines.
  auto calls = f.tracker->Take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "DELETE");
  EXPECT_EQ(calls[0].id, before->lines[0].id);
  EXPECT_EQ(calls[1].op, "DELETE");
  EXPECT_EQ(calls[2].table, "biz_doc_header");
  EXPECT_EQ(calls[2].op, "UPDATE");
  EXPECT_EQ(calls[3].op, "INSERT");

  // A saved document never goes back to draft.
  auto again = f.docs->Update(1, 8, no, f.Req("CR", f.kWh2, {{3, 4, 0, 2.5}}, 0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 1);
}

// Posted leaves a document audited, and CD moves no stock, so it can do without a warehouse. The
// quantity of 1 read back at the end shows that the refused edit to 2 left nothing behind.
TEST(DocService, AuditedAndVoidedDocumentsAreReadOnly) {
  DocFixture f;
  std::string audited = f.Posted("CD", 0, {{1, 1}});
  std::string voided = f.Posted("CD", 0, {{1, 1}});
  ASSERT_TRUE(f.engine->VoidDocument(1, voided, "x", 7).ok());
  for (const std::string& no : {audited, voided}) {
    auto up = f.docs->Update(1, 7, no, f.Req("CD", 0, {{1, 2}}));
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().code(), 10001);
    EXPECT_EQ(up.error().message(), "单据状态不允许编辑");
    auto del = f.docs->Delete(1, no);
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message(), "只能删除草稿或已保存的单据");
    auto doc = f.docs->GetDetail(1, no);
    ASSERT_TRUE(doc.ok());
    EXPECT_DOUBLE_EQ(doc->lines.at(0).qty, 1);
  }
  EXPECT_TRUE(f.docs->Update(1, 7, "NOPE", f.Req("CD", 0, {})).error().Is(errcode::ErrNotFound));
  EXPECT_TRUE(f.docs->Delete(1, "NOPE").error().Is(errcode::ErrNotFound));
  EXPECT_TRUE(f.docs->GetDetail(1, "NOPE").error().Is(errcode::ErrNotFound));
  // Another tenant does not see the document.
  EXPECT_TRUE(f.docs->GetDetail(2, audited).error().Is(errcode::ErrNotFound));
}

TEST(DocService, DeleteRemovesHeaderAndLines) {
  DocFixture f;
  std::string no = f.Create("CR", f.kWh1, {{1, 1}, {2, 2}});
  f.tracker->Take();
  ASSERT_TRUE(f.docs->Delete(1, no).ok());
  EXPECT_TRUE(f.docs->GetDetail(1, no).error().Is(errcode::ErrNotFound));
  // Counted directly in the table: once the header is gone GetDetail reports not found, so lines
  // left behind would not show there.
  auto left = f.DB().Get<int64_t>("SELECT COUNT(*) FROM biz_doc_line WHERE doc_no=:no", {{"no", no}});
  EXPECT_EQ(*left, 0);
  auto calls = f.tracker->Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].table, "biz_doc_header");
  EXPECT_EQ(calls[2].op, "DELETE");
}

// A create that fails on a number already taken must leave no tracked change, and that number must
// not be handed out afterwards: the next one confirmed is 0002.
TEST(DocService, FailedInsertStillUsesTheNumber) {
  DocFixture f;
  // A header another writer stores under the next number after it was drawn makes the insert fail.
  auto next = f.docno->Preview(1, "CR");
  // Written with SQL past the service, so the tracker hears nothing of it and the empty Take below
  // speaks for the failed create alone.
  ASSERT_TRUE(f.DB()
                  .Exec("INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date) "
                        "VALUES (1, 1, :no, 'CR', '2026-01-13')",
                        {{"no", *next}})
                  .ok());
  auto blind = std::make_shared<service::docno::Service>(
      f.repos.db, std::make_shared<BlindCounters>(f.repos.doc_sequence), "0001", f.clock);
  service::document::Service docs(f.repos.db, f.repos.doc_header, f.repos.doc_line, blind, f.tracker,
                                  f.clock);
  auto doc = docs.Create(1, 7, f.Req("CR", f.kWh1, {{1, 1}}));
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(f.tracker->Take().empty());
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010002");
}

// Ids travel as strings: product_id "5" binds, while partner_id as a bare 5 or an empty string is
// refused and null counts as none. Quantity may be negative but not 0, and a line needs its
// product. Bad JSON, a wrong shape and a broken rule end in the same code 10001.
TEST(DocService, BindingRules) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"doc_type":"CR","lines":[{"product_id":"5","qty":-2}]})", true},
      {R"({"doc_type":"CR","partner_id":null})", true},
      {R"({"doc_type":""})", false},
      {R"({"lines":[]})", false},
      {R"({"doc_type":"CR","partner_id":5})", false},
      {R"({"doc_type":"CR","partner_id":""})", false},
      {R"({"doc_type":"CR","lines":[{"qty":1}]})", false},
      {R"({"doc_type":"CR","lines":[{"product_id":"5","qty":0}]})", false},
      {R"({"doc_type":"CR","status":300})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    CreateReq req;
    core::Status st;
    auto parsed = core::ParseJson(c.body);
    if (!parsed.ok()) {
      st = parsed.error();
    } else {
      st = core::FromJson(*parsed, req);
      // Validate needs a bound request, so it is skipped after a binding error, which is then the
      // one reported.
      if (st.ok()) st = service::document::Validate(req);
    }
    EXPECT_EQ(st.ok(), c.ok) << c.body;
    if (!st.ok()) {
      EXPECT_EQ(st.error().code(), 10001) << c.body;
    }
  }
}

TEST(DocService, ListFiltersSeveralTypes) {
  DocFixture f;
  for (const char* t : {"CR", "CT", "SC", "CR"}) f.Create(t, f.kWh1, {{1, 1}});
  core::PageQuery q;
  q.page_size = 2;
  auto page = f.docs->List(1, q, {"CR", "CT"}, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  // The total counts the two CR and the one CT over the whole result, while the page stops at its
  // size of 2.
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->items.size(), 2u);
  core::PageQuery q2;
  auto one = f.docs->List(1, q2, {"SC"}, std::optional<int8_t>(1));
  EXPECT_EQ(one->total, 1);
  auto drafts = f.docs->List(1, q2, {"CR", "SC"}, std::optional<int8_t>(0));
  EXPECT_EQ(drafts->total, 0);
}

TEST(DocServiceConcurrency, ParallelCreatesGetConsecutiveNumbers) {
  DocFixture f;
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::mutex mu;
  std::vector<std::string> numbers;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto doc = f.docs->Create(1, 7, f.Req("SC", f.kWh1, {{1, 1}, {2, 2}}));
        if (!doc.ok()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> g(mu);
        numbers.push_back(doc->doc_no);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  // Threads finish in no fixed order. The sequence is zero-padded, so sorting the text sorts by
  // number.
  std::sort(numbers.begin(), numbers.end());
  for (int i = 0; i < kThreads * kEach; ++i) {
    // A gap or a duplicate shows as a shift: if 0003 came twice, it would also sit at index 3,
    // where 0004 is expected.
    EXPECT_EQ(numbers[i], service::docno::Service::Format("SC", "20260113", "0001", i + 1));
  }
}

// An edit that races an audit either lands before it (and is what gets posted) or is refused; it
// never changes the lines of an audited document.
TEST(DocServiceConcurrency, EditRacingAuditNeverChangesAnAuditedDocument) {
  DocFixture f;
  // Which side wins depends on timing, so the race is run 20 times, each on a fresh document.
  for (int round = 0; round < 20; ++round) {
    std::string no = f.Create("CR", f.kWh1, {{1, 1, 1}});
    std::atomic<bool> go{false};
    core::Status audit;
    core::Result<model::DocHeaderWithLines> edit = core::Error::Internal("not run");
    std::thread a([&] {
      while (!go) {
      }
      audit = f.engine->AuditDocument(1, no, 7);
    });
    std::thread b([&] {
      while (!go) {
      }
      edit = f.docs->Update(1, 7, no, f.Req("CR", f.kWh1, {{1, 5, 1}, {2, 3, 1}}, 1));
    });
    go = true;
    a.join();
    b.join();
    // The audit must succeed in either order, since the edit leaves the document saved; the edit
    // alone may be refused.
    ASSERT_TRUE(audit.ok()) << audit.error().Text();
    if (!edit.ok()) {
      EXPECT_EQ(edit.error().message(), "单据状态不允许编辑");
    }
    auto doc = f.docs->GetDetail(1, no);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->status, 2);
    // The posted rows are exactly the document's lines.
    auto logs = f.Logs(no);
    // Fatal, so that the loop does not index past the lines. A receipt posts one row per line in
    // line order, which is why rows and lines can be compared by position.
    ASSERT_EQ(logs.size(), doc->lines.size());
    for (size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].product_id, doc->lines[i].product_id);
      EXPECT_DOUBLE_EQ(logs[i].qty, doc->lines[i].qty);
    }
    EXPECT_EQ(doc->lines.size(), edit.ok() ? 2u : 1u);
  }
}

}  // namespace
}  // namespace norla::testing
