// Corrections of a document reach the finance ledger: an unaudit takes back the receivable or payable
// its audit booked (or is refused once money moved against it), an audit books the document as it then
// stands, a deleted document leaves nothing open, and a voided or unaudited return gives back exactly
// what it took, on the items it took it from.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "doc_fixture.h"
#include "model/finance.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/finance/money.h"

namespace norla::service::finance {
namespace {

using testing::DocFixture;

constexpr int64_t kPartner = 31;
constexpr int64_t kOtherPartner = 32;

struct Item {
  int64_t id = 0;
  std::string no;
  double total = 0;
  double paid = 0;
  double balance = 0;
  int8_t status = 0;
  bool operator==(const Item&) const = default;
};

class FinanceCorrectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<FinanceService>(f_.repos, "0001", f_.clock);
    f_.engine->WithLedger(svc_);
    earlier_ = std::make_shared<inventory::Engine>(f_.repos.db, f_.repos.doc_header, f_.repos.doc_line,
                                                   f_.repos.inv_stock, f_.repos.inv_stock_log,
                                                   f_.repos.event_outbox, f_.clock);
    d_ = std::make_unique<Dispatcher>(f_.repos.db, f_.repos.event_outbox, f_.repos.fin_event_fail_log);
    RegisterHandlers(*d_, svc_);
    receipts_ = std::make_unique<ReceiptService>(f_.repos, f_.docno, f_.clock);
    f_.AddProduct(1);
  }

  static bool IsReceivable(const std::string& doc_type) { return doc_type == "SC" || doc_type == "ST"; }

  // A saved document of `partner`: one line of product 1, `qty` at 2.00.
  std::string Saved(const std::string& type, double qty, int64_t partner = kPartner) {
    auto doc = f_.docs->Create(DocFixture::kTenant, DocFixture::kUser, Req(type, qty, partner));
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    return doc.ok() ? doc->doc_no : std::string();
  }
  document::CreateReq Req(const std::string& type, double qty, int64_t partner) {
    auto r = f_.Req(type, DocFixture::kWh1, {{1, qty, 1, 2}});
    r.partner_id = partner;
    return r;
  }
  // `earlier`: audited as an earlier version of the program did, leaving the booking to the dispatcher.
  std::string Posted(const std::string& type, double qty, int64_t partner = kPartner, bool earlier = false) {
    std::string no = Saved(type, qty, partner);
    EXPECT_TRUE(Audit(no, earlier).ok());
    return no;
  }
  core::Status Audit(const std::string& no, bool earlier = false) {
    return (earlier ? earlier_ : f_.engine)->AuditDocument(DocFixture::kTenant, no, DocFixture::kUser);
  }
  core::Status Unaudit(const std::string& no) {
    return f_.engine->UnauditDocument(DocFixture::kTenant, no, DocFixture::kUser);
  }
  core::Status Void(const std::string& no) {
    return f_.engine->VoidDocument(DocFixture::kTenant, no, "wrong", DocFixture::kUser);
  }
  // Hands every pending event to the ledger.
  void Book() {
    while (d_->RunOnce().handled > 0) {
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
  }
  int64_t Count(const std::string& sql) { return f_.DB().Get<int64_t>(sql).value(); }

  // The receivables (SC, ST) or payables (CR, CT) of one document, or of every document when empty.
  std::vector<Item> Items(const std::string& doc_type, const std::string& doc_no = "") {
    const std::string where = doc_no.empty() ? "" : " WHERE doc_no=:no";
    std::vector<Item> out;
    if (IsReceivable(doc_type)) {
      auto rows = f_.DB().Select<model::FinReceivable>("SELECT * FROM fin_receivable" + where + " ORDER BY id",
                                                       {{"no", doc_no}});
      for (const auto& r : rows.value())
        out.push_back({r.id, r.receivable_no, r.total_amount, r.paid_amount, r.balance, r.status});
    } else {
      auto rows = f_.DB().Select<model::FinPayable>("SELECT * FROM fin_payable" + where + " ORDER BY id",
                                                    {{"no", doc_no}});
      for (const auto& r : rows.value())
        out.push_back({r.id, r.payable_no, r.total_amount, r.paid_amount, r.balance, r.status});
    }
    return out;
  }

  // Settles `amount` of the item by a receipt (receivable) or payment (payable); its number.
  std::string Settle(const std::string& doc_type, const Item& item, double amount) {
    if (IsReceivable(doc_type)) {
      CreateReceiptReq req;
      req.partner_id = kPartner;
      req.payment_method = "现金";
      req.lines = {{item.id, amount}};
      auto r = receipts_->CreateReceipt(DocFixture::kTenant, req, DocFixture::kUser);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
      return r.ok() ? r->receipt_no : "";
    }
    CreatePaymentReq req;
    req.partner_id = kPartner;
    req.payment_method = "现金";
    req.lines = {{item.id, amount}};
    auto r = receipts_->CreatePayment(DocFixture::kTenant, req, DocFixture::kUser);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? r->payment_no : "";
  }

  DocFixture f_;
  std::shared_ptr<inventory::Engine> earlier_;  // without the ledger
  std::shared_ptr<FinanceService> svc_;
  std::unique_ptr<Dispatcher> d_;
  std::unique_ptr<ReceiptService> receipts_;
};

// Whether the audit was booked before the unaudit (as this version books it, at the audit), or its event
// was still waiting for the dispatcher (as an earlier version left it).
enum class Booked { kBeforeUnaudit, kAfterUnaudit };

TEST_F(FinanceCorrectionTest, UnauditEditAndAuditAgainBooksTheCurrentAmount) {
  for (const char* type : {"SC", "CR"}) {
    for (Booked booked : {Booked::kBeforeUnaudit, Booked::kAfterUnaudit}) {
      SCOPED_TRACE(std::string(type) + (booked == Booked::kBeforeUnaudit ? " booked" : " pending"));
      const std::string no = Posted(type, 3, kPartner, booked == Booked::kAfterUnaudit);  // 6.00
      if (booked == Booked::kBeforeUnaudit) {
        ASSERT_EQ(Items(type, no).size(), 1u);
        EXPECT_EQ(Items(type, no)[0].balance, 6);
      } else {
        EXPECT_TRUE(Items(type, no).empty());
      }
      ASSERT_TRUE(Unaudit(no).ok());
      EXPECT_TRUE(Items(type, no).empty());
      Book();  // an audit event handled after the unaudit books nothing
      EXPECT_TRUE(Items(type, no).empty());

      auto edited = f_.docs->Update(DocFixture::kTenant, DocFixture::kUser, no, Req(type, 15, kPartner));
      ASSERT_TRUE(edited.ok()) << edited.error().Text();
      ASSERT_TRUE(Audit(no).ok());
      Book();
      auto items = Items(type, no);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].total, 30);
      EXPECT_EQ(items[0].balance, 30);
      EXPECT_EQ(items[0].paid, 0);
      EXPECT_EQ(items[0].status, 0);
    }
  }
  // Both audit events of a document still waiting (audit, unaudit, edit, audit): one item, of the
  // document as it now stands.
  const std::string no = Posted("SC", 3, kPartner, true);
  ASSERT_TRUE(Unaudit(no).ok());
  ASSERT_TRUE(f_.docs->Update(DocFixture::kTenant, DocFixture::kUser, no, Req("SC", 5, kPartner)).ok());
  ASSERT_TRUE(Audit(no, true).ok());
  Book();
  auto items = Items("SC", no);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].balance, 10);
}

TEST_F(FinanceCorrectionTest, AuditUnauditAndDeleteLeavesNoItem) {
  for (const char* type : {"SC", "CR"}) {
    for (Booked booked : {Booked::kBeforeUnaudit, Booked::kAfterUnaudit}) {
      SCOPED_TRACE(std::string(type) + (booked == Booked::kBeforeUnaudit ? " booked" : " pending"));
      const std::string no = Posted(type, 6, kPartner, booked == Booked::kAfterUnaudit);
      ASSERT_TRUE(Unaudit(no).ok());
      ASSERT_TRUE(f_.docs->Delete(DocFixture::kTenant, no).ok());
      Book();
      EXPECT_TRUE(Items(type, no).empty());
    }
  }
}

TEST_F(FinanceCorrectionTest, UnauditOrVoidOfASettledItemIsRefusedNamingTheSettlementAndChangesNothing) {
  struct Case {
    const char* type;
    double settled;     // by a receipt or payment; 0: by a return
    const char* label;  // what the message calls the item
    bool is_void;       // else an unaudit
  };
  const Case cases[] = {
      {"SC", 2, "应收款", false},  // partly
      {"SC", 6, "应收款", false},  // wholly
      {"CR", 2, "应付款", false},
      {"SC", 0, "应收款", false},  // a return took part of it
      {"CR", 0, "应付款", false},
      {"SC", 4, "应收款", true},
      {"SC", 6, "应收款", true},
      {"CR", 2, "应付款", true},
      {"SC", 0, "应收款", true},
      {"CR", 0, "应付款", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " settled " + std::to_string(c.settled) + (c.is_void ? " void" : " unaudit"));
    const std::string no = Posted(c.type, 3);  // 6.00
    Book();
    ASSERT_EQ(Items(c.type, no).size(), 1u);
    std::string by;
    if (c.settled > 0) {
      by = Settle(c.type, Items(c.type, no)[0], c.settled);
    } else {
      // Only this item is open for the partner: a return of 1.00 reduces it.
      by = Posted(std::string(c.type) == "SC" ? "ST" : "CT", 0.5);
      Book();
    }
    ASSERT_FALSE(by.empty());
    const Item before = Items(c.type, no)[0];
    ASSERT_GT(before.paid, 0);
    const auto logs = f_.Logs(no).size();
    const auto events = f_.Outbox().size();
    const double stock = f_.Stock(DocFixture::kWh1, 1).qty;

    auto st = c.is_void ? Void(no) : Unaudit(no);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), 10001);
    EXPECT_NE(st.error().message().find(c.label + before.no), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find("已" + std::string(IsReceivable(c.type) ? "收款 " : "付款 ") +
                                        core::FormatG(before.paid)),
              std::string::npos)
        << st.error().message();
    EXPECT_NE(st.error().message().find(by), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(c.is_void ? "不能作废" : "不能反审核"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(f_.Status(no), 2);
    EXPECT_EQ(Items(c.type, no), std::vector<Item>{before});
    EXPECT_EQ(f_.Logs(no).size(), logs);
    EXPECT_EQ(f_.Outbox().size(), events);
    EXPECT_EQ(f_.Stock(DocFixture::kWh1, 1).qty, stock);
    Book();  // nothing was left for the ledger to do
    EXPECT_EQ(Items(c.type, no), std::vector<Item>{before});
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
    // Settle the rest and close the partner's books, so the next case starts from nothing open.
    for (const Item& open : Items(c.type)) {
      if (open.balance > 0) Settle(c.type, open, open.balance);
    }
  }
}

// A void takes the open item with it in its own transaction: from then on no receipt or payment can
// settle it, and the void's event, when it comes, finds nothing left to do.
TEST_F(FinanceCorrectionTest, VoidOfAnUnsettledDocumentVoidsItsItemAtOnce) {
  for (const char* type : {"SC", "CR"}) {
    for (Booked booked : {Booked::kBeforeUnaudit, Booked::kAfterUnaudit}) {
      SCOPED_TRACE(std::string(type) + (booked == Booked::kBeforeUnaudit ? " booked" : " pending"));
      const std::string no = Posted(type, 5, kPartner, booked == Booked::kAfterUnaudit);  // 10.00
      const double stock = f_.Stock(DocFixture::kWh1, 1).qty;
      ASSERT_TRUE(Void(no).ok());
      EXPECT_EQ(f_.Status(no), 9);
      EXPECT_EQ(f_.Stock(DocFixture::kWh1, 1).qty, stock + (std::string(type) == "SC" ? 5 : -5));
      if (booked == Booked::kBeforeUnaudit) {
        auto items = Items(type, no);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].status, 9);
        EXPECT_EQ(items[0].balance, 0);
        EXPECT_EQ(items[0].total, 10);
        // Nothing can be settled against it any more.
        if (IsReceivable(type)) {
          CreateReceiptReq req;
          req.partner_id = kPartner;
          req.payment_method = "现金";
          req.lines = {{items[0].id, 4}};
          EXPECT_FALSE(receipts_->CreateReceipt(DocFixture::kTenant, req, DocFixture::kUser).ok());
        } else {
          CreatePaymentReq req;
          req.partner_id = kPartner;
          req.payment_method = "现金";
          req.lines = {{items[0].id, 4}};
          EXPECT_FALSE(receipts_->CreatePayment(DocFixture::kTenant, req, DocFixture::kUser).ok());
        }
      }
      Book();
      auto items = Items(type, no);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].status, 9);
      EXPECT_EQ(items[0].paid, 0);
      EXPECT_EQ(items[0].balance, 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
    }
  }
}

TEST_F(FinanceCorrectionTest, VoidedOrUnauditedReturnGivesBackExactlyWhatItTook) {
  enum class Undo { kVoid, kUnaudit };
  struct Case {
    const char* item_type;  // the documents whose items the return reduces
    const char* return_type;
    Undo undo;
  };
  const Case cases[] = {
      {"SC", "ST", Undo::kVoid},
      {"SC", "ST", Undo::kUnaudit},
      {"CR", "CT", Undo::kVoid},
      {"CR", "CT", Undo::kUnaudit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.return_type) + (c.undo == Undo::kVoid ? " void" : " unaudit"));
    // Open items of 100 and 80 for the partner, one of 20 for another partner; one of 50 partly paid.
    Posted(c.item_type, 50);
    Posted(c.item_type, 40);
    Posted(c.item_type, 10, kOtherPartner);
    const std::string partly = Posted(c.item_type, 25);
    Book();
    Settle(c.item_type, Items(c.item_type, partly)[0], 5);
    const std::vector<Item> before = Items(c.item_type);

    // A return of 150: takes it off the partner's open items.
    const std::string ret = Posted(c.return_type, 75);
    Book();
    const std::vector<Item> reduced = Items(c.item_type);
    double taken = 0;
    for (size_t i = 0; i < reduced.size(); ++i) taken += reduced[i].paid - before[i].paid;
    EXPECT_EQ(taken, 150);

    // Money received meanwhile on a reduced item stays.
    size_t paid_after = reduced.size();
    for (size_t i = 0; i < reduced.size(); ++i) {
      if (reduced[i].balance > 0 && reduced[i].paid > before[i].paid) paid_after = i;
    }
    ASSERT_LT(paid_after, reduced.size());
    Settle(c.item_type, reduced[paid_after], 1);

    ASSERT_TRUE((c.undo == Undo::kVoid ? Void(ret) : Unaudit(ret)).ok());
    std::vector<Item> want = before;
    want[paid_after].paid += 1;
    want[paid_after].balance -= 1;
    want[paid_after].status = 1;
    EXPECT_EQ(Items(c.item_type), want);  // given back with the void or unaudit itself
    Book();
    EXPECT_EQ(Items(c.item_type), want);

    if (c.undo == Undo::kUnaudit) {
      // Audited again, the return takes it once more, and once only.
      ASSERT_TRUE(Audit(ret).ok());
      Book();
      double again = 0;
      for (const Item& i : Items(c.item_type)) again += i.paid;
      double was = 0;
      for (const Item& i : want) was += i.paid;
      EXPECT_EQ(again - was, 150);
      ASSERT_TRUE(Void(ret).ok());
      Book();
      EXPECT_EQ(Items(c.item_type), want);
    }
    // Clear the books for the next case.
    ASSERT_TRUE(f_.DB().Exec(IsReceivable(c.item_type) ? "DELETE FROM fin_receivable" : "DELETE FROM fin_payable").ok());
  }
}

}  // namespace
}  // namespace norla::service::finance
