/*
 * Exercises storage of business documents: number sequences, headers, lines, and the JSON form of
 * a header with its lines. Headers and lines are separate rows joined by tenant and doc_no, so
 * writing them as a unit takes a transaction passed to both repositories. Calls without a
 * transaction go through the repository's own handle. Tenant scoping runs through the tests: the
 * same number may exist in two tenants, and a read or write under the wrong tenant finds nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::DocHeader;
using model::DocLine;

class DocStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // Leaves partner, amounts and audit fields at the model's defaults; tests that need them set
  // them on the returned value.
  DocHeader Header(int64_t id, std::string no, std::string type = "CD", int8_t status = 0,
                   int64_t tenant = 10) {
    DocHeader h;
    h.id = id;
    h.tenant_id = tenant;
    h.doc_no = std::move(no);
    h.doc_type = std::move(type);
    h.doc_date = "2025-03-10";
    h.status = status;
    return h;
  }
  DocLine Line(int64_t id, std::string no, int64_t line_no, int64_t tenant = 10) {
    DocLine l;
    l.id = id;
    l.tenant_id = tenant;
    l.doc_no = std::move(no);
    l.line_no = line_no;
    l.product_id = 500 + line_no;
    l.qty = static_cast<double>(line_no);
    return l;
  }

  testing::TempDb tdb_;
  Repos r_;
};

// The steps run in order against one database. The last one returns to the first combination and
// expects 4, which shows that the counters started in between did not disturb it.
TEST_F(DocStoreTest, NextSeqCountsPerTenantTypeDateAndDevice) {
  struct Step {
    int64_t tenant;
    const char *type, *date, *device;
    int64_t want;
  };
  const Step steps[] = {
      {10, "CD", "20250310", "0001", 1}, {10, "CD", "20250310", "0001", 2},
      {10, "CD", "20250310", "0001", 3}, {10, "CD", "20250310", "0002", 1},  // another device
      {10, "CD", "20250311", "0001", 1},                                     // another day
      {10, "SD", "20250310", "0001", 1},                                     // another type
      {11, "CD", "20250310", "0001", 1},                                     // another tenant
      {10, "CD", "20250310", "0001", 4},
  };
  for (const auto& s : steps) {
    auto n = r_.doc_sequence->NextSeq(s.tenant, s.type, s.date, s.device);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, s.want) << s.tenant << s.type << s.date << s.device;
  }
  EXPECT_EQ(*r_.doc_sequence->CurrentSeq(10, "CD", "20250310", "0001"), 4);
  EXPECT_EQ(*r_.doc_sequence->CurrentSeq(10, "CD", "20250312", "0001"), 0);  // no row: 0, no error
  // Reads the table directly, past the repository, to confirm that tenant 11 has a single stored
  // counter with the value 1.
  EXPECT_EQ(*tdb_->Get<int64_t>("SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=11"), 1);

  // Inside a caller's transaction the number is taken with it, and given back when it rolls back.
  {
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    // The overload taking the transaction must be used here. Going through the plain handle would
    // put the increment outside this transaction, and the rollback below would not undo it.
    EXPECT_EQ(*r_.doc_sequence->NextSeq(*tx, 10, "CD", "20250310", "0001"), 5);
    ASSERT_TRUE(tx->Rollback().ok());
  }
  // Back at 4, so 5 will be handed out again. A number taken in a transaction is final only once
  // that transaction commits.
  EXPECT_EQ(*r_.doc_sequence->CurrentSeq(10, "CD", "20250310", "0001"), 4);
}

TEST_F(DocStoreTest, ConcurrentNextSeqGivesEveryNumberOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  // One inner vector per thread, created before the threads start. Each thread appends only to its
  // own, so no lock is needed.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto n = r_.doc_sequence->NextSeq(10, "CD", "20250310", "0001");
        if (n.ok()) {
          got[t].push_back(*n);
        } else {
          // Failures are counted instead of stopping the thread, and are checked once after the
          // joins.
          ++errors;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  std::vector<int64_t> all;
  for (const auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want(kThreads * kCalls);
  // With 8 threads making 50 calls each, the sorted result must be exactly 1 to 400. A duplicate
  // and a gap would both break the comparison.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(all, want);
}

TEST_F(DocStoreTest, HeadersAreUniquePerTenantAndReadBackWhole) {
  DocHeader h = Header(1, "CD20250310001");
  h.partner_id = 9;
  h.partner_name = "Acme";
  h.total_amount = 12.5;
  h.status = 1;
  ASSERT_TRUE(r_.doc_header->Create(h).ok());
  // The id differs, so the conflict comes from the number within tenant 10. The next line stores
  // the same number for tenant 11.
  EXPECT_TRUE(r_.doc_header->Create(Header(2, "CD20250310001")).error().IsConflict());
  EXPECT_TRUE(r_.doc_header->Create(Header(3, "CD20250310001", "CD", 0, 11)).ok());

  auto got = r_.doc_header->GetByDocNo(10, "CD20250310001");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, 1);
  EXPECT_EQ(got->partner_name.str(), "Acme");
  EXPECT_EQ(got->total_amount, 12.5);
  EXPECT_EQ(got->status, 1);
  // A header that was never audited reads back with no audit user at all, not with user 0.
  EXPECT_FALSE(got->audit_user_id.valid);
  EXPECT_EQ(got->sync_status, 0);
  EXPECT_EQ(r_.doc_header->GetByID(10, 1)->doc_no, "CD20250310001");
  EXPECT_TRUE(r_.doc_header->GetByDocNo(12, "CD20250310001").error().IsNoRows());
  // Id 1 exists, but in tenant 10: lookups by id are scoped by tenant too.
  EXPECT_TRUE(r_.doc_header->GetByID(11, 1).error().IsNoRows());
}

TEST_F(DocStoreTest, StatusWritesAndUpdatesOfMissingRowsAreNoError) {
  ASSERT_TRUE(r_.doc_header->Create(Header(1, "D1")).ok());
  ASSERT_TRUE(r_.doc_header->UpdateStatus(10, "D1", 2, 77, "2025-03-10 09:00:00").ok());
  auto audited = r_.doc_header->GetByDocNo(10, "D1");
  EXPECT_EQ(audited->status, 2);
  EXPECT_EQ(audited->audit_user_id, core::NullInt64(77));
  EXPECT_EQ(audited->audit_time.str(), "2025-03-10 09:00:00");

  ASSERT_TRUE(r_.doc_header->SetVoid(10, "D1", "duplicate", 78).ok());
  auto voided = r_.doc_header->GetByDocNo(10, "D1");
  // SetVoid takes no status from the caller. It writes 9 itself and records the acting user in
  // updated_by, while UpdateStatus above stores its user in audit_user_id.
  EXPECT_EQ(voided->status, 9);
  EXPECT_EQ(voided->void_reason.str(), "duplicate");
  EXPECT_EQ(voided->updated_by, core::NullInt64(78));

  // Starts from the stored row and changes fields Update may write together with ones it must
  // ignore. The new doc_no matches no row, yet the remark arrives, so the row is not looked up by
  // its number.
  DocHeader edit = *voided;
  edit.doc_no = "CHANGED";
  edit.doc_type = "SD";
  edit.remark = "note";
  edit.status = 1;
  edit.audit_user_id = core::NullInt64();
  ASSERT_TRUE(r_.doc_header->Update(edit).ok());
  auto after = r_.doc_header->GetByID(10, 1);
  EXPECT_EQ(after->doc_no, "D1");
  EXPECT_EQ(after->doc_type, "CD");
  EXPECT_EQ(after->remark.str(), "note");
  // Update stores the status as given, so the voided document's 9 becomes 1.
  EXPECT_EQ(after->status, 1);
  EXPECT_EQ(after->audit_user_id, core::NullInt64(77));  // audit fields are not the update's

  DocHeader missing = Header(99, "NOPE");
  EXPECT_TRUE(r_.doc_header->Update(missing).ok());
  EXPECT_TRUE(r_.doc_header->Delete(10, "NOPE").ok());
  EXPECT_TRUE(r_.doc_header->SetVoid(10, "NOPE", "x", 1).ok());
  EXPECT_TRUE(r_.doc_header->UpdateStatus(10, "NOPE", 2, 1, "t").ok());
  EXPECT_TRUE(r_.doc_header->UpdateStatus(11, "D1", 0, 1, "t").ok());  // another tenant's number
  // Still 1: the call for tenant 11 asked for status 0 on the same number and must not have
  // reached this row.
  EXPECT_EQ(r_.doc_header->GetByID(10, 1)->status, 1);
  ASSERT_TRUE(r_.doc_header->Delete(10, "D1").ok());
  EXPECT_TRUE(r_.doc_header->GetByID(10, 1).error().IsNoRows());
}

TEST_F(DocStoreTest, ListFiltersPagesAndOrdersNewestFirst) {
  // Same created_at second for all: the identifier decides the order.
  ASSERT_TRUE(r_.doc_header->Create(Header(1, "CD2025001", "CD", 0)).ok());
  ASSERT_TRUE(r_.doc_header->Create(Header(2, "CD2025002", "CD", 2)).ok());
  // The number has no "20" in it, so the keyword case for "20" can find this header only through
  // its partner name.
  DocHeader s = Header(3, "SD1999001", "SD", 0);
  s.partner_name = "Shop 20";
  ASSERT_TRUE(r_.doc_header->Create(s).ok());
  ASSERT_TRUE(r_.doc_header->Create(Header(4, "SD1999002", "SD", 1)).ok());
  // Belongs to tenant 11 but would fit several of the filters below, so a missing tenant condition
  // would show up as id 5.
  ASSERT_TRUE(r_.doc_header->Create(Header(5, "CD2025003", "CD", 0, 11)).ok());
  ASSERT_TRUE(tdb_->Exec("UPDATE biz_doc_header SET created_at='2025-03-10 08:00:00'").ok());

  struct Case {
    const char* type;
    std::optional<int8_t> status;
    const char* keyword;
    std::vector<int64_t> want;
  };
  // An empty type or keyword and a missing status each mean no filter. The "sd" case expects
  // matches on SD numbers, so keyword search ignores case.
  const Case cases[] = {
      {"", std::nullopt, "", {4, 3, 2, 1}}, {"CD", std::nullopt, "", {2, 1}},
      {"", int8_t{0}, "", {3, 1}},                                                // status 0 filters drafts
      {"SD", int8_t{0}, "", {3}},           {"", std::nullopt, "20", {3, 2, 1}},  // doc_no or partner_name
      {"", std::nullopt, "sd", {4, 3}},     {"XX", std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    auto r = r_.doc_header->List(10, q, c.type, c.status);
    ASSERT_TRUE(r.ok());
    std::vector<int64_t> ids;
    for (const auto& h : r->items) ids.push_back(h.id);
    EXPECT_EQ(ids, c.want) << c.type << "/" << c.keyword;
    // Each expected list fits on one page, so the total must equal its length.
    EXPECT_EQ(r->total, static_cast<int64_t>(c.want.size()));
  }
  core::PageQuery q;
  q.page = 0;
  q.page_size = 5000;
  auto r = r_.doc_header->List(10, q, "", std::nullopt);
  // List corrects the caller's query in place: page 0 becomes 1 and a size of 5000 is cut to 100.
  // Callers that echo the query afterwards report the values really used.
  EXPECT_EQ(q.page, 1);
  EXPECT_EQ(q.page_size, 100);
  q.page = 2;
  q.page_size = 3;
  r = r_.doc_header->List(10, q, "", std::nullopt);
  // Four rows at three per page: the second page skips ids 4, 3 and 2 and holds only id 1, while
  // the total stays 4.
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].id, 1);
  EXPECT_EQ(r->total, 4);
}

TEST_F(DocStoreTest, BatchCreateStoresAllLinesOrNone) {
  // An empty batch is a valid request and succeeds.
  EXPECT_TRUE(r_.doc_line->BatchCreate({}).ok());

  // The second line reuses the first's identifier: nothing is stored.
  std::vector<DocLine> bad = {Line(1, "D1", 1), Line(1, "D1", 2), Line(3, "D1", 3)};
  auto st = r_.doc_line->BatchCreate(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsConflict());
  EXPECT_TRUE(r_.doc_line->ListByDocNo(10, "D1")->empty());

  // Given out of order on purpose, so the ascending result has to come from the read.
  std::vector<DocLine> good = {Line(3, "D1", 3), Line(1, "D1", 1), Line(2, "D1", 2)};
  ASSERT_TRUE(r_.doc_line->BatchCreate(good).ok());
  auto lines = r_.doc_line->ListByDocNo(10, "D1");
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].line_no, 1);  // in line order
  EXPECT_EQ((*lines)[2].line_no, 3);
  // Line() never sets the discount rate, so 1000 is a default that survives the write and the
  // read.
  EXPECT_EQ((*lines)[1].discount_rate, 1000);
  EXPECT_TRUE(r_.doc_line->ListByDocNo(11, "D1")->empty());

  // Inside a caller's transaction the lines go with the header, and both roll back together.
  {
    // This block has neither Commit nor Rollback. The checks after it expect that letting the
    // transaction go out of scope undoes its writes.
    auto tx = tdb_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(r_.doc_header->Create(*tx, Header(20, "D2")).ok());
    ASSERT_TRUE(r_.doc_line->BatchCreate(*tx, {Line(21, "D2", 1), Line(22, "D2", 2)}).ok());
    // Reading through the same transaction shows its uncommitted lines.
    EXPECT_EQ(r_.doc_line->ListByDocNo(*tx, 10, "D2")->size(), 2u);
    // The handle itself still sees the state before the transaction.
    EXPECT_TRUE(r_.doc_line->ListByDocNo(10, "D2")->empty());
  }
  EXPECT_TRUE(r_.doc_header->GetByDocNo(10, "D2").error().IsNoRows());
  EXPECT_TRUE(r_.doc_line->ListByDocNo(10, "D2")->empty());

  // Succeeds without touching tenant 10's lines, which the count of 3 confirms.
  ASSERT_TRUE(r_.doc_line->DeleteByDocNo(11, "D1").ok());
  EXPECT_EQ(r_.doc_line->ListByDocNo(10, "D1")->size(), 3u);
  ASSERT_TRUE(r_.doc_line->DeleteByDocNo(10, "D1").ok());
  EXPECT_TRUE(r_.doc_line->ListByDocNo(10, "D1")->empty());
}

TEST_F(DocStoreTest, HeaderWithLinesWritesHeaderKeysAtTheTop) {
  model::DocHeaderWithLines d;
  // Assigns only the header part of the derived object, leaving its lines empty.
  static_cast<DocHeader&>(d) = Header(1, "D1");
  core::Json empty = core::ToJson(d);
  EXPECT_EQ(empty["doc_no"], "D1");
  // Ids are written as JSON strings, not numbers, as is product_id in the lines below.
  EXPECT_EQ(empty["id"], "1");
  // An empty line list comes out as null, not as an empty array, and readers of this JSON must
  // accept both forms.
  EXPECT_TRUE(empty["lines"].is_null());
  d.lines = {Line(2, "D1", 1)};
  core::Json full = core::ToJson(d);
  ASSERT_TRUE(full["lines"].is_array());
  EXPECT_EQ(full["lines"][0]["product_id"], "501");
  EXPECT_EQ(full.size(), empty.size());
}

}  // namespace
}  // namespace norla::repo
