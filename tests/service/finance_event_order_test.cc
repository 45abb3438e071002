// A document's audit and void reach the finance ledger in whichever order the dispatcher hands them
// over (events of one second written by two programs, or an audit given up and handed over again by
// hand, come in either order): a voided sales delivery or purchase receipt never keeps an open
// receivable or payable, and ends with the same item either way. An audit that fails keeps its void
// waiting behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "doc_fixture.h"
#include "model/finance.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"

namespace norla::service::finance {
namespace {

using testing::DocFixture;

enum class Order { kAuditFailsOnce, kVoidFirst, kAuditFirst };

struct Item {
  int8_t status = 0;
  double balance = 0;
  double total = 0;
};

class FinanceEventOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<FinanceService>(f_.repos, "0001", f_.clock);
    d_ = std::make_unique<Dispatcher>(f_.repos.db, f_.repos.event_outbox, f_.repos.fin_event_fail_log, f_.clock);
    RegisterHandlers(*d_, svc_);
    // The real handlers, with an audit that fails at its first hand-over when asked to, and a record of
    // the order in which each document's events were handled.
    d_->Subscribe("DocumentAudited", [this](db::Tx& tx, const Event& e) -> core::Status {
      const std::string doc = DocNo(e);
      if (fail_once_.erase(doc) > 0) return core::Error::Internal("ledger busy");
      handled_.push_back("audit " + doc);
      return svc_->OnDocumentAudited(tx, e);
    });
    d_->Subscribe("DocumentVoided", [this](db::Tx& tx, const Event& e) -> core::Status {
      handled_.push_back("void " + DocNo(e));
      return svc_->OnDocumentVoided(tx, e);
    });
    f_.AddProduct(1);
    f_.Posted("CR", DocFixture::kWh1, {{1, 1000, 2}});  // stock for the deliveries
    ASSERT_EQ(d_->RunOnce().handled, 1);
    handled_.clear();
  }

  static std::string DocNo(const Event& e) {
    return core::Json::parse(e.data, nullptr, false).value("doc_no", std::string());
  }

  // The receivables (of a delivery) or payables (of a receipt) booked for one document.
  std::vector<Item> Items(const std::string& doc_type, const std::string& doc_no) {
    return doc_type == "SC" ? Read<model::FinReceivable>("fin_receivable", doc_no)
                            : Read<model::FinPayable>("fin_payable", doc_no);
  }
  template <class Row>
  std::vector<Item> Read(const std::string& table, const std::string& doc_no) {
    auto rows = f_.DB().Select<Row>("SELECT * FROM " + table + " WHERE doc_no=:no", {{"no", doc_no}});
    EXPECT_TRUE(rows.ok());
    std::vector<Item> out;
    if (rows.ok())
      for (const auto& r : *rows) out.push_back({r.status, r.balance, r.total_amount});
    return out;
  }
  double Total(const std::string& doc_no) {
    return f_.repos.doc_header->GetByDocNo(DocFixture::kTenant, doc_no)->total_amount;
  }

  int64_t Pending() {
    return f_.DB().Get<int64_t>("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0").value();
  }

  DocFixture f_;
  std::shared_ptr<FinanceService> svc_;
  std::unique_ptr<Dispatcher> d_;
  std::set<std::string> fail_once_;
  std::vector<std::string> handled_;
};

TEST_F(FinanceEventOrderTest, VoidedDocumentKeepsNoOpenItemWhicheverEventIsHandledFirst) {
  struct Case {
    const char* doc_type;
    Order order;
  };
  const Case cases[] = {
      {"SC", Order::kAuditFailsOnce}, {"SC", Order::kVoidFirst}, {"SC", Order::kAuditFirst},
      {"CR", Order::kAuditFailsOnce}, {"CR", Order::kVoidFirst}, {"CR", Order::kAuditFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc_type) + " order " + std::to_string(static_cast<int>(c.order)));
    handled_.clear();
    const std::string no = f_.Posted(c.doc_type, DocFixture::kWh1, {{1, 3, 2, 5}});
    ASSERT_TRUE(f_.engine->VoidDocument(DocFixture::kTenant, no, "wrong partner", DocFixture::kUser).ok());
    const double total = Total(no);
    ASSERT_GT(total, 0);

    switch (c.order) {
      case Order::kAuditFailsOnce: {
        fail_once_.insert(no);
        PassResult first = d_->RunOnce();
        EXPECT_EQ(first.failed, 1);
        EXPECT_EQ(first.held, 1);  // the void, behind its audit until the audit's next try
        EXPECT_EQ(first.handled, 0);
        EXPECT_EQ(Pending(), 2);
        EXPECT_TRUE(Items(c.doc_type, no).empty());
        f_.clock.Advance(std::chrono::seconds(1));
        EXPECT_EQ(d_->RunOnce().handled, 2);
        break;
      }
      case Order::kVoidFirst:
        ASSERT_TRUE(
            f_.DB()
                .Exec("UPDATE event_outbox SET created_at='2001-01-01 00:00:00' WHERE dispatched=0 AND "
                      "event_type='DocumentVoided'")
                .ok());
        EXPECT_EQ(d_->RunOnce().handled, 2);
        break;
      case Order::kAuditFirst:
        EXPECT_EQ(d_->RunOnce().handled, 2);
        break;
    }
    const bool void_first = c.order == Order::kVoidFirst;
    EXPECT_EQ(handled_, (void_first ? std::vector<std::string>{"void " + no, "audit " + no}
                                    : std::vector<std::string>{"audit " + no, "void " + no}));
    EXPECT_EQ(Pending(), 0);
    // One item, voided: the same row whichever order the events came in.
    auto items = Items(c.doc_type, no);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, 9);
    EXPECT_EQ(items[0].balance, 0);
    EXPECT_EQ(items[0].total, total);
  }
  // A delivery that stays audited still gets its open receivable.
  const std::string kept = f_.Posted("SC", DocFixture::kWh1, {{1, 1, 2, 5}});
  EXPECT_EQ(d_->RunOnce().handled, 1);
  auto items = Items("SC", kept);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, 0);
  EXPECT_EQ(items[0].balance, Total(kept));
}

}  // namespace
}  // namespace norla::service::finance
