#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/idgen.h"
#include "doc_fixture.h"
#include "support/integers.h"
#include "support/work_counter.h"

namespace norla::testing {
namespace {

using repo::NumberHolder;
using service::docno::Service;
namespace docno = service::docno;

TEST(DocNumberFormat, PadsToFourDigitsAndGrowsBeyond) {
  struct Case {
    int64_t seq;
    const char* want;
  } cases[] = {
      {1, "CR2026011300010001"},
      {42, "CR2026011300010042"},
      {9999, "CR2026011300019999"},
      {10000, "CR20260113000110000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::Format("CR", "20260113", "0001", c.seq), c.want) << c.seq;
}

TEST(DocNumbering, PreviewShowsWithoutUsingUp) {
  DocFixture f;
  auto p1 = f.docno->Preview(1, "CR");
  auto p2 = f.docno->Preview(1, "CR");
  auto c = f.docno->Confirm(1, "CR");
  auto p3 = f.docno->Preview(1, "CR");
  ASSERT_TRUE(p1.ok() && p2.ok() && c.ok() && p3.ok());
  EXPECT_EQ(*p1, "CR2026011300010001");
  EXPECT_EQ(*p2, *p1);
  EXPECT_EQ(*c, *p1);
  EXPECT_EQ(*p3, "CR2026011300010002");
}

TEST(DocNumbering, TenantsTypesAndLocalDaysCountApart) {
  DocFixture f;
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010001");
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010002");
  EXPECT_EQ(*f.docno->Confirm(1, "CT"), "CT2026011300010001");
  EXPECT_EQ(*f.docno->Confirm(2, "CR"), "CR2026011300010001");
  // 23:59:59 local is still the 13th; one second later the counter starts again on the 14th.
  core::TimePoint t;
  ASSERT_TRUE(core::ParseLocal("2026-01-13 23:59:59", t));
  f.clock.Set(t);
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010003");
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*f.docno->Preview(1, "CR"), "CR2026011400010001");
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011400010001");
}

class FailingSeq : public repo::DocSequenceRepo {
 public:
  core::Result<int64_t> CurrentSeq(int64_t, std::string_view, std::string_view, std::string_view) override {
    return core::Error::Internal("database is closed");
  }
  core::Result<int64_t> NextSeq(int64_t, std::string_view, std::string_view, std::string_view) override {
    return core::Error::Busy("database is locked");
  }
  core::Result<int64_t> NextSeq(db::Executor&, int64_t, std::string_view, std::string_view,
                                std::string_view) override {
    return core::Error::Busy("database is locked");
  }
  core::Result<int64_t> NextSeqPast(db::Executor&, int64_t, std::string_view, std::string_view,
                                    std::string_view, int64_t) override {
    return core::Error::Busy("database is locked");
  }
  core::Result<bool> Holds(db::Executor&, int64_t, repo::NumberHolder, std::string_view) override {
    return core::Error::Busy("database is locked");
  }
  core::Result<std::string> HighestHeld(db::Executor&, int64_t, repo::NumberHolder, std::string_view,
                                        std::string_view) override {
    return core::Error::Busy("database is locked");
  }
};

TEST(DocNumbering, StoreFailureIsWrappedAndGivesNoNumber) {
  TempDb tdb;
  Service svc(tdb.db(), std::make_shared<FailingSeq>(), "0001");
  auto c = svc.Confirm(1, "CR");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Text().starts_with("next seq: ")) << c.error().Text();
  EXPECT_EQ(c.error().kind(), core::ErrorKind::kBusy);
  auto p = svc.Preview(1, "CR");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "database is closed");
}

// A row of the holder's table under `number`, as a device's upload, an import or a restore leaves it:
// only what the table requires.
void Hold(db::Database& db, NumberHolder holder, int64_t tenant_id, const std::string& number) {
  static const std::map<NumberHolder, const char*> kInsert = {
      {NumberHolder::kDocument,
       "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date) VALUES (:id, :t, :no, 'CR', "
       "'2026-01-13')"},
      {NumberHolder::kTillTransaction,
       "INSERT INTO pos_transaction (id, tenant_id, txn_no) VALUES (:id, :t, :no)"},
      {NumberHolder::kHeldOrder,
       "INSERT INTO pos_pending_order (id, tenant_id, pending_no, cart_data) VALUES (:id, :t, :no, '[]')"},
      {NumberHolder::kShift,
       "INSERT INTO pos_shift (id, tenant_id, shift_no, cashier_id, start_time) VALUES (:id, :t, :no, 0, "
       "'2026-01-13 09:00:00')"},
      {NumberHolder::kReceivable,
       "INSERT INTO fin_receivable (id, tenant_id, receivable_no, total_amount) VALUES (:id, :t, :no, 0)"},
      {NumberHolder::kPayable,
       "INSERT INTO fin_payable (id, tenant_id, payable_no, total_amount) VALUES (:id, :t, :no, 0)"},
      {NumberHolder::kCashflow,
       "INSERT INTO fin_cashflow (id, tenant_id, flow_no, flow_type, amount) VALUES (:id, :t, :no, 'income', "
       "0)"},
      {NumberHolder::kReceipt,
       "INSERT INTO fin_receipt (id, tenant_id, receipt_no, total_amount) VALUES (:id, :t, :no, 0)"},
      {NumberHolder::kPayment,
       "INSERT INTO fin_payment (id, tenant_id, payment_no, total_amount) VALUES (:id, :t, :no, 0)"},
      {NumberHolder::kExpense,
       "INSERT INTO fin_expense (id, tenant_id, expense_no, category, amount) VALUES (:id, :t, :no, '房租', "
       "0)"},
  };
  auto r = db.Exec(kInsert.at(holder), {{"id", core::MustNextID()}, {"t", tenant_id}, {"no", number}});
  ASSERT_TRUE(r.ok()) << number << ": " << r.error().Text();
}

// Every numbering of the server, drawn the way its writers draw: documents and finance records through
// the numbering service, the till's numbers in the till's transaction.
struct Numbering {
  docno::Series series;
  bool till;

  std::string No(int64_t tenant_id, int64_t seq, const char* date = "20260113") const {
    return till ? docno::FormatTillNo(series.prefix, date, tenant_id, seq)
                : docno::Format(series.prefix, date, "0001", seq);
  }
  core::Result<std::string> Draw(DocFixture& f, int64_t tenant_id) const {
    if (till) return docno::NextTillNo(f.DB(), *f.repos.doc_sequence, tenant_id, series, "20260113");
    if (series.holder == NumberHolder::kDocument) return f.docno->Confirm(tenant_id, series.prefix);
    return f.docno->Confirm(tenant_id, series);
  }
};

const Numbering kEveryNumbering[] = {
    {docno::DocumentSeries("CR"), false},
    {docno::DocumentSeries("SC"), false},
    {docno::kTillSale, true},
    {docno::kTillRefund, true},
    {docno::kHeldOrder, true},
    {docno::kShift, true},
    {docno::kReceivable, false},
    {docno::kPayable, false},
    {docno::kCashflow, false},
    {docno::kReceipt, false},
    {docno::kPayment, false},
    {docno::kExpense, false},
};

// Numbers the tenant holds, whoever wrote them, are never handed out again: the draw that meets one moves
// past the greatest number of its prefix held that day, over the gaps below it, within the same call.
// Another day's numbers and another tenant's move nothing.
TEST(DocNumbering, EveryNumberingStepsPastTheDaysNumbersItsTenantHolds) {
  DocFixture f;
  for (const auto& n : kEveryNumbering) {
    SCOPED_TRACE(std::string(n.series.prefix));
    for (int64_t seq : {1, 2, 3, 7}) Hold(f.DB(), n.series.holder, 1, n.No(1, seq));
    Hold(f.DB(), n.series.holder, 1, n.No(1, 90, "20260112"));
    Hold(f.DB(), n.series.holder, 2, n.No(2, 50));
    for (auto [tenant, seq] : {std::pair<int64_t, int64_t>{1, 8}, {1, 9}, {3, 1}}) {
      auto got = n.Draw(f, tenant);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, n.No(tenant, seq));
    }
  }
}

// Where a clash leaves the counter, as the preview shows it and the draw takes it: past the greatest
// number held as wide as the one met, on to wider ones once a day outgrows four digits. A number that
// is free is taken, though greater ones are held: the normal draw looks up only its own number.
TEST(DocNumbering, AClashMovesPastTheGreatestNumberHeldThatDay) {
  struct Case {
    const char* name;
    int64_t counter;                // what the server's own counter gave out before
    std::vector<std::string> held;  // the sequence parts the tenant holds
    const char* want;               // the sequence part drawn
  };
  const Case cases[] = {
      {"a device's run after the server's own", 2, {"0003", "0004", "0005"}, "0006"},
      {"gaps below the greatest", 0, {"0001", "0003", "0007"}, "0008"},
      {"a free number before held ones", 0, {"0002", "0005"}, "0001"},
      {"a day past four digits", 0, {"0001", "0002", "9999", "10000", "10001"}, "10002"},
      {"five digits met by the counter", 10004, {"9998", "10005", "10006"}, "10007"},
      {"texts of other forms above them",
       0,
       {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008", "0009", "0010", "0011", "0012",
        "5abc", "3-10"},
       "0013"},
  };
  DocFixture f;
  int64_t tenant = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++tenant;
    if (c.counter > 0) {
      ASSERT_TRUE(f.DB()
                      .Exec("INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, "
                            "current_seq) VALUES (:id, :t, 'CR', '20260113', '0001', :seq)",
                            {{"id", core::MustNextID()}, {"t", tenant}, {"seq", c.counter}})
                      .ok());
    }
    for (const auto& h : c.held) Hold(f.DB(), NumberHolder::kDocument, tenant, "CR202601130001" + h);
    const std::string want = std::string("CR202601130001") + c.want;
    auto preview = f.docno->Preview(tenant, "CR");
    auto drawn = f.docno->Confirm(tenant, "CR");
    ASSERT_TRUE(preview.ok() && drawn.ok());
    EXPECT_EQ(*preview, want);
    EXPECT_EQ(*drawn, want);
  }
}

// Two server programs over one database draw at once while the tenant holds numbers ahead of their
// counter: every draw succeeds, no number comes twice and none is one the tenant holds.
TEST(DocNumbering, ProgramsDrawingAtOnceShareNoNumberAndTakeNoneHeld) {
  DocFixture f;
  std::set<std::string> held;
  for (int seq : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31, 32, 33, 34, 35, 60}) {
    const std::string no = Service::Format("CR", "20260113", "0001", seq);
    held.insert(no);
    Hold(f.DB(), NumberHolder::kDocument, 1, no);
  }
  constexpr int kPrograms = 2, kThreads = 4, kEach = 25;
  std::vector<std::shared_ptr<db::Database>> handles;
  std::vector<repo::Repos> repos;
  std::vector<std::unique_ptr<Service>> programs;
  for (int p = 0; p < kPrograms; ++p) {
    handles.push_back(f.tdb.OpenAnother(kThreads));
    repos.push_back(repo::NewRepos(f.tdb.driver(), handles.back()).value());
    programs.push_back(std::make_unique<Service>(handles.back(), repos.back().doc_sequence, "0001", f.clock));
  }
  std::mutex mu;
  std::vector<std::string> drawn, failures;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPrograms; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          auto no = programs[static_cast<size_t>(p)]->Confirm(1, "CR");
          std::lock_guard lock(mu);
          (no.ok() ? drawn : failures).push_back(no.ok() ? *no : no.error().Text());
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const std::set<std::string> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kPrograms * kThreads * kEach));
  for (const auto& no : drawn) EXPECT_FALSE(held.contains(no)) << no;
  for (auto& h : handles) h->Close();
}

// A draw costs what the day's numbers of its prefix hold, whatever the tenant's history: beside 20,000
// numbers of earlier days, another prefix's day and another tenant's, a draw, and a draw that meets held
// numbers, do the work they did without them (SQLite's virtual-machine steps, MariaDB's handler reads on
// a program of one connection).
TEST(DocNumbering, ADrawCostsTheSameWhateverTheHistory) {
  DocFixture f;
  const bool mysql = f.tdb.driver() == "mysql";
  auto one = f.tdb.OpenAnother(1);
  auto repos = repo::NewRepos(f.tdb.driver(), one).value();
  Service svc(one, repos.doc_sequence, "0001", f.clock);
  testing::WorkCounter work(*one, mysql);
  auto measured = [&](const char* type) -> int64_t {
    work.Start();
    auto no = svc.Confirm(1, type);
    const int64_t n = work.Stop();
    EXPECT_TRUE(no.ok()) << no.error().Text();
    return n;
  };
  auto hold = [&](int from, int to) {
    for (int seq = from; seq <= to; ++seq) {
      Hold(f.DB(), NumberHolder::kDocument, 1, Service::Format("CR", "20260113", "0001", seq));
    }
  };
  hold(1, 5);
  const int64_t plain = measured("CD");
  const int64_t clash = measured("CR");  // meets 1..5, takes 6

  struct History {
    int64_t tenant;
    const char* head;  // the numbers' text before a five-digit counter
    int64_t ids;
  };
  for (const History& h :
       {History{1, "CR2025", 800000000}, History{1, "CD2025", 810000000},
        History{1, "SC202601130001", 820000000}, History{2, "CR202601130001", 830000000}}) {
    ASSERT_TRUE(f.DB()
                    .Exec("INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date) SELECT " +
                          std::to_string(h.ids) + " + n, " + std::to_string(h.tenant) + ", '" + h.head +
                          "' || (10000 + n), 'CR', '2025-06-01' FROM " + Integers(5) + " WHERE n < 20000")
                    .ok());
  }
  if (mysql) {
    ASSERT_TRUE(f.DB().Exec("ANALYZE TABLE biz_doc_header").ok());
  }
  hold(7, 11);
  const int64_t plain_busy = measured("CD");
  const int64_t clash_busy = measured("CR");  // meets 7..11, takes 12
  EXPECT_LE(plain_busy, 3 * plain) << "quiet " << plain << ", beside the history " << plain_busy;
  EXPECT_LE(clash_busy, 3 * clash) << "quiet " << clash << ", beside the history " << clash_busy;
  EXPECT_EQ(*f.docno->Preview(1, "CR"), "CR2026011300010013");
  one->Close();
}

}  // namespace
}  // namespace norla::testing
