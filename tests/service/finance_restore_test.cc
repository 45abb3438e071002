// A tenant's copy (a restored backup, an imported migration document, the phases of one) corrects its
// returns as the tenant it came from does: what each return took off which receivable or payable comes
// along, so a void puts it back, an unaudit puts it back and a re-audit takes it once more.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "doc_fixture.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/migration/export.h"
#include "service/migration/gzip.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/migration/session.h"
#include "service/migration/tables.h"
#include "support/exported_text.h"
#include "support/temp_dir.h"

namespace norla::service::finance {
namespace {

using core::Json;
using testing::DocFixture;
namespace mig = service::migration;

constexpr int64_t kSource = DocFixture::kTenant;
constexpr int64_t kPartner = 31;

// A receivable or payable (or none: total -1) and the stock, as one step of the corrections left them.
struct Figures {
  double total = -1, paid = 0, balance = 0;
  int64_t status = -1;
  double stock = 0;
  std::string answer;  // the correction's refusal, "" when it went through
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "{total " << f.total << ", paid " << f.paid << ", balance " << f.balance << ", status "
            << f.status << ", stock " << f.stock << ", \"" << f.answer << "\"}";
}

class FinanceRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<FinanceService>(f_.repos, "0001", f_.clock);
    f_.engine->WithLedger(svc_);
    d_ = std::make_unique<Dispatcher>(f_.repos.db, f_.repos.event_outbox, f_.repos.fin_event_fail_log);
    RegisterHandlers(*d_, svc_);
    f_.AddProduct(1);
    ASSERT_TRUE(f_.DB()
                    .Exec("INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES "
                          "(:id, 1, '甲方', 'customer')",
                          {{"id", kPartner}})
                    .ok());
  }

  // Posts `type` of `qty` at 2.00 for the partner and hands its event to the ledger.
  std::string Posted(const std::string& type, double qty) {
    auto r = f_.Req(type, DocFixture::kWh1, {{1, qty, 2, 2}});
    r.partner_id = kPartner;
    auto doc = f_.docs->Create(kSource, DocFixture::kUser, r);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    if (!doc.ok()) return {};
    EXPECT_TRUE(f_.engine->AuditDocument(kSource, doc->doc_no, DocFixture::kUser).ok());
    Book();
    return doc->doc_no;
  }

  void Book() {
    while (d_->RunOnce().handled > 0) {
    }
  }

  // The item of `doc_no` in `tenant` (receivable for SC, payable for CR) and the tenant's stock.
  Figures Read(int64_t tenant, const std::string& doc_type, const std::string& doc_no,
               const core::Status& st) {
    Figures f;
    const std::string table = doc_type == "SC" ? "fin_receivable" : "fin_payable";
    auto rows = f_.DB().Query("SELECT total_amount, paid_amount, balance, status FROM " + table +
                                  " WHERE tenant_id=:t AND doc_no=:no",
                              {{"t", tenant}, {"no", doc_no}});
    EXPECT_TRUE(rows.ok());
    if (rows.ok() && rows->Next()) {
      f.total = rows->row().Float64(0);
      f.paid = rows->row().Float64(1);
      f.balance = rows->row().Float64(2);
      f.status = rows->row().Int64(3);
    }
    f.stock =
        f_.DB()
            .Get<double>("SELECT COALESCE(SUM(qty),0) FROM inv_stock WHERE tenant_id=:t", {{"t", tenant}})
            .value_or(-1);
    if (!st.ok()) f.answer = std::to_string(st.error().code()) + " " + st.error().message();
    return f;
  }

  // Void of the first return, unaudit and re-audit of the second, the item's document unaudited (refused
  // while the second return holds part of it), the second return voided, then the document unaudited:
  // the figures after each step.
  std::vector<Figures> Corrections(int64_t tenant, const std::string& item_doc_type, const std::string& item,
                                   const std::string& first, const std::string& second) {
    auto& e = *f_.engine;
    const int64_t user = DocFixture::kUser;
    std::vector<Figures> out;
    auto step = [&](const core::Status& st) {
      Book();
      out.push_back(Read(tenant, item_doc_type, item, st));
    };
    step(core::Ok());
    step(e.VoidDocument(tenant, first, "错单", user));
    step(e.UnauditDocument(tenant, second, user));
    step(e.AuditDocument(tenant, second, user));
    step(e.UnauditDocument(tenant, item, user));
    step(e.VoidDocument(tenant, second, "错单", user));
    step(e.UnauditDocument(tenant, item, user));
    EXPECT_EQ(f_.DB().Get<int64_t>("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0").value(), 0);
    return out;
  }

  std::string ExportText(int64_t tenant) { return ::norla::testing::ExportedText(f_.repos.db, tenant); }

  std::unique_ptr<mig::SpooledDocument> Spool(std::istream& in) {
    auto doc = mig::SpooledDocument::Read(in, mig::SpooledDocument::Shape::kDocument, dir_.path());
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    return doc.ok() ? std::move(doc).value() : nullptr;
  }

  std::unique_ptr<mig::SpooledDocument> Spool(const std::string& text) {
    std::istringstream in(text);
    return Spool(in);
  }

  // The tenant's backup file, gzip as the download writes it, restored into `into`.
  void Restore(int64_t from, int64_t into) {
    const std::string path = dir_.File("backup-" + std::to_string(from) + ".json.gz");
    mig::GzipFileWriter gz(path);
    ASSERT_TRUE(gz.ok());
    auto written = mig::ExportService(f_.repos.db)
                       .Write(
                           from, [&](std::string_view s) { return gz.Write(s); },
                           mig::WriteOptions{.indent = true, .escape_html = true});
    ASSERT_TRUE(written.ok()) << written.error().Text();
    ASSERT_TRUE(gz.Close().ok());
    std::ifstream file(path, std::ios::binary);
    mig::GzipReadBuf inflater(file, uint64_t{1} << 30);
    std::istream in(&inflater);
    auto doc = Spool(in);
    ASSERT_TRUE(doc);
    auto report = mig::ImportService(f_.repos.db).Import(into, *doc);
    ASSERT_TRUE(report.ok()) << report.error().Text();
  }

  void Import(const std::string& text, int64_t into) {
    auto doc = Spool(text);
    ASSERT_TRUE(doc);
    auto report = mig::ImportService(f_.repos.db).Import(into, *doc);
    ASSERT_TRUE(report.ok()) << report.error().Text();
  }

  void ImportInPhases(const std::string& text, int64_t into) {
    auto doc = Spool(text);
    ASSERT_TRUE(doc);
    mig::SessionManager sessions(f_.repos.db, f_.clock, false);
    auto s = sessions.Create(into);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    mig::ImportService im(f_.repos.db);
    for (auto phase : mig::kPhaseOrder) {
      auto r = im.RunPhase(into, s->id, phase, *doc, sessions.NowMillis());
      ASSERT_TRUE(r.ok()) << phase << ": " << r.error().Text();
    }
  }

  DocFixture f_;
  std::shared_ptr<FinanceService> svc_;
  std::unique_ptr<Dispatcher> d_;
  testing::TempDir dir_{"norla-restore"};
};

TEST_F(FinanceRestoreTest, CopiesCorrectTheirReturnsAsTheSourceDoes) {
  struct Kind {
    const char* item;  // delivery or purchase receipt
    const char* ret;   // its return
    const char* paid;  // what the refusal says was paid
  };
  const Kind kinds[] = {{"SC", "ST", "已收款 20"}, {"CR", "CT", "已付款 20"}};
  struct Docs {
    std::string item, first, second;
  };
  std::vector<Docs> docs;
  for (const Kind& k : kinds) {
    Docs d;
    d.item = Posted(k.item, 50);   // 100.00
    d.first = Posted(k.ret, 15);   // 30.00 off it
    d.second = Posted(k.ret, 10);  // 20.00 off it
    docs.push_back(d);
  }

  const std::string text = ExportText(kSource);
  // A document of an earlier version, without what the returns took: it still imports whole.
  Json old_doc = Json::parse(text);
  ASSERT_EQ(old_doc["fin_event_reductions"].size(), 4u);
  old_doc.erase("fin_event_reductions");
  Import(old_doc.dump(), 9);
  EXPECT_EQ(f_.DB()
                .Get<int64_t>("SELECT COUNT(*) FROM fin_receivable WHERE tenant_id=9 AND paid_amount=50")
                .value(),
            1);
  EXPECT_EQ(
      f_.DB().Get<int64_t>("SELECT COUNT(*) FROM fin_payable WHERE tenant_id=9 AND paid_amount=50").value(),
      1);
  EXPECT_EQ(f_.DB().Get<int64_t>("SELECT COUNT(*) FROM fin_event_reduction WHERE tenant_id=9").value(), 0);

  struct Copy {
    const char* how;
    int64_t tenant;
  };
  const Copy copies[] = {{"backup restored", 2}, {"migration imported", 3}, {"imported in phases", 4}};
  Restore(kSource, 2);
  Import(text, 3);
  ImportInPhases(text, 4);
  // The reductions point at the copies' own items.
  for (const Copy& c : copies) {
    EXPECT_EQ(f_.DB()
                  .Get<int64_t>("SELECT COUNT(*) FROM fin_event_reduction r JOIN fin_receivable i ON "
                                "i.id=r.item_id AND i.tenant_id=r.tenant_id WHERE r.tenant_id=:t AND "
                                "r.item_type='receivable'",
                                {{"t", c.tenant}})
                  .value(),
              2)
        << c.how;
    EXPECT_EQ(f_.DB()
                  .Get<int64_t>("SELECT COUNT(*) FROM fin_event_reduction r JOIN fin_payable i ON "
                                "i.id=r.item_id AND i.tenant_id=r.tenant_id WHERE r.tenant_id=:t AND "
                                "r.item_type='payable'",
                                {{"t", c.tenant}})
                  .value(),
              2)
        << c.how;
  }

  for (size_t k = 0; k < std::size(kinds); ++k) {
    SCOPED_TRACE(kinds[k].item);
    const Docs& d = docs[k];
    const std::vector<Figures> source = Corrections(kSource, kinds[k].item, d.item, d.first, d.second);
    // The source's own figures, by hand: 100 owed, 30 and 20 taken off by the returns.
    const bool receives = std::string(kinds[k].item) == "SC";
    const double out = receives ? -1 : 1;  // the item's document moves the stock this way
    const double start = source[0].stock;
    const std::string refusal = "10001 " + std::string(receives ? "应收款" : "应付款");
    ASSERT_EQ(source.size(), 7u);
    EXPECT_EQ(source[0], (Figures{100, 50, 50, 1, start, ""}));
    EXPECT_EQ(source[1], (Figures{100, 20, 80, 1, start + out * 15, ""}));  // first return voided
    EXPECT_EQ(source[2], (Figures{100, 0, 100, 0, start + out * 25, ""}));  // second unaudited
    EXPECT_EQ(source[3], (Figures{100, 20, 80, 1, start + out * 15, ""}));  // second audited again
    Figures held = source[3];  // the document is held by what the second return took
    held.answer = source[4].answer;
    EXPECT_EQ(source[4], held);
    EXPECT_EQ(source[4].answer.rfind(refusal, 0), 0u) << source[4].answer;
    EXPECT_NE(source[4].answer.find(std::string(kinds[k].paid) + "（" + d.second + "），不能反审核"),
              std::string::npos)
        << source[4].answer;
    EXPECT_EQ(source[5], (Figures{100, 0, 100, 0, start + out * 25, ""}));           // second voided
    EXPECT_EQ(source[6], (Figures{-1, 0, 0, -1, start + out * 25 - out * 50, ""}));  // unaudited: gone

    for (const Copy& c : copies) {
      SCOPED_TRACE(c.how);
      EXPECT_EQ(Corrections(c.tenant, kinds[k].item, d.item, d.first, d.second), source);
    }
  }
}

}  // namespace
}  // namespace norla::service::finance
