// The ledger books a shop's documents in the order they happened, through any fault. A delivery's
// receivable (a purchase receipt's payable) is booked, and a return's reduction settled, when its audit
// answers: from then on the document a return reduced can no longer be voided or unaudited, nor settled
// past what is left. What an earlier version of the program left to the dispatcher is booked in the
// order written after a fault of any length, and a return books what still waits of it first. On one
// server and on two over one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/json.h"
#include "core/numbers.h"
#include "doc_fixture.h"
#include "model/finance.h"
#include "model/stock.h"
#include "repo/stock_repo.h"
#include "service/docno/docno.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/finance/money.h"
#include "support/threads.h"

namespace norla::service::finance {
namespace {

using std::chrono::milliseconds;
using testing::DocFixture;
using testing::RunTogether;

// A ledger: the documents that raise its items, the returns that reduce them, and its table.
struct Side {
  const char* delivery;
  const char* ret;
  const char* table;
};
constexpr Side kSales{"SC", "ST", "fin_receivable"};
constexpr Side kPurchases{"CR", "CT", "fin_payable"};

// What a test reads of a receivable or payable.
struct Item {
  int64_t id = 0;
  double total = 0;
  double paid = 0;
  double balance = 0;
};
NORLA_FIELDS(Item, id, total, paid, balance)

// One server program over the database: its own connections, services and dispatcher.
struct Server {
  repo::Repos repos;
  std::shared_ptr<FinanceService> ledger;
  std::shared_ptr<inventory::Engine> engine;   // books each audit in the audit's own transaction
  std::shared_ptr<inventory::Engine> earlier;  // leaves its audits to the dispatcher, as earlier versions did
  std::unique_ptr<ReceiptService> receipts;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Takes ledger tables away (renamed) for as long as it lives or until Back().
class Outage {
 public:
  Outage(db::Database& db, std::vector<std::string> tables) : db_(db), tables_(std::move(tables)) {
    for (const auto& t : tables_) Rename(t, t + "_away");
  }
  ~Outage() { Back(); }
  void Back() {
    for (const auto& t : tables_) Rename(t + "_away", t);
    tables_.clear();
  }

 private:
  void Rename(const std::string& from, const std::string& to) {
    auto st = db_.Exec("ALTER TABLE " + from + " RENAME TO " + to);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
  db::Database& db_;
  std::vector<std::string> tables_;
};

class LedgerOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.AddProduct(1);
    other_ = f_.tdb.OpenAnother();
    AddServer(f_.repos);
    AddServer(repo::NewRepos(other_->driver(), other_).value());
  }
  void TearDown() override {
    for (auto& s : servers_) s.dispatcher->Stop();
    servers_.clear();
    other_->Close();
  }

  void AddServer(repo::Repos repos) {
    Server s;
    s.repos = std::move(repos);
    s.ledger = std::make_shared<FinanceService>(s.repos, "0001", f_.clock);
    auto engine = [&] {
      return std::make_shared<inventory::Engine>(s.repos.db, s.repos.doc_header, s.repos.doc_line,
                                                 s.repos.inv_stock, s.repos.inv_stock_log,
                                                 s.repos.event_outbox, f_.clock);
    };
    s.engine = engine();
    s.engine->WithLedger(s.ledger);
    s.earlier = engine();
    s.receipts = std::make_unique<ReceiptService>(
        s.repos, std::make_shared<docno::Service>(s.repos.db, s.repos.doc_sequence, "0001", f_.clock),
        f_.clock);
    NewDispatcher(s);
    servers_.push_back(std::move(s));
  }

  // A dispatcher of its own for the server (one stopped cannot be started again).
  void NewDispatcher(Server& s) {
    s.dispatcher =
        std::make_unique<Dispatcher>(s.repos.db, s.repos.event_outbox, s.repos.fin_event_fail_log, f_.clock);
    RegisterHandlers(*s.dispatcher, s.ledger);
    // The real handlers, noting what each booked, in the order booked.
    using Fn = core::Status (FinanceService::*)(db::Tx&, const Event&);
    const std::pair<const char*, Fn> handlers[] = {
        {"DocumentAudited", &FinanceService::OnDocumentAudited},
        {"DocumentVoided", &FinanceService::OnDocumentVoided},
        {"PosCheckoutCompleted", &FinanceService::OnPosCheckout},
        {"PosRefundCompleted", &FinanceService::OnPosRefund},
        {"MemberRecharged", &FinanceService::OnMemberRecharged},
    };
    for (const auto& [type, fn] : handlers) {
      s.dispatcher->Subscribe(type,
                              [this, ledger = s.ledger, fn](db::Tx& tx, const Event& e) -> core::Status {
                                NORLA_TRY(((*ledger).*fn)(tx, e));
                                std::lock_guard g(mu_);
                                booked_.push_back(e.id);
                                return core::Ok();
                              });
    }
  }

  // Clears the events, the failure log and what the dispatchers noted (documents and items stay: each
  // case has partners of its own).
  void NewCase() {
    ASSERT_TRUE(f_.DB().Exec("DELETE FROM event_outbox").ok());
    ASSERT_TRUE(f_.DB().Exec("DELETE FROM fin_event_fail_log").ok());
    std::lock_guard g(mu_);
    booked_.clear();
  }

  // A saved document of `partner`: `qty` of product 1 at 10.00.
  std::string Saved(const std::string& type, double qty, int64_t partner) {
    auto req = f_.Req(type, DocFixture::kWh1, {{1, qty, 10, 10}});
    req.partner_id = partner;
    auto doc = f_.docs->Create(DocFixture::kTenant, DocFixture::kUser, req);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    return doc.ok() ? doc->doc_no : std::string();
  }
  core::Status Audit(Server& s, const std::string& no, bool earlier = false) {
    return (earlier ? s.earlier : s.engine)->AuditDocument(DocFixture::kTenant, no, DocFixture::kUser);
  }
  // One pass of each of the first `servers` dispatchers, at the same moment.
  void Passes(int servers) {
    RunTogether(servers, [&](int k) { servers_[static_cast<size_t>(k)].dispatcher->RunOnce(); });
  }

  int64_t Count(const std::string& sql) { return f_.DB().Get<int64_t>(sql).value(); }
  double Sum(const std::string& sql, db::ParamView params = {}) {
    return core::roundTwo(f_.DB().Get<double>(sql, params).value());
  }
  // What `partner` still owes (or is owed) on one ledger.
  double Owed(const Side& side, int64_t partner) {
    return Sum(std::string("SELECT COALESCE(SUM(balance),0) FROM ") + side.table +
                   " WHERE tenant_id=1 AND partner_id=:p AND status IN (0,1)",
               {{"p", partner}});
  }
  // The items raised from one document.
  std::vector<Item> Items(const Side& side, const std::string& doc_no) {
    return f_.DB()
        .Select<Item>(std::string("SELECT id, total_amount AS total, paid_amount AS paid, balance FROM ") +
                          side.table + " WHERE tenant_id=1 AND doc_no=:no",
                      {{"no", doc_no}})
        .value();
  }
  double Total(const std::string& doc_no) {
    return f_.repos.doc_header->GetByDocNo(DocFixture::kTenant, doc_no)->total_amount;
  }
  // Settles `amount` of an item by a receipt (receivable) or payment (payable) on server `s`.
  core::Status Settle(Server& s, const Side& side, int64_t item, int64_t partner, double amount) {
    auto req = [&](auto r) {
      r.partner_id = partner;
      r.payment_method = "现金";
      r.lines = {{item, amount}};
      return r;
    };
    if (std::string_view(side.table) == kSales.table) {
      auto r = s.receipts->CreateReceipt(DocFixture::kTenant, req(CreateReceiptReq()), DocFixture::kUser);
      if (!r.ok()) return r.error();
      return core::Ok();
    }
    auto r = s.receipts->CreatePayment(DocFixture::kTenant, req(CreatePaymentReq()), DocFixture::kUser);
    if (!r.ok()) return r.error();
    return core::Ok();
  }

  // Every event the dispatchers booked was booked once, and a tenant's in the order written.
  void ExpectBookedOnceInTheOrderWritten() {
    auto written = f_.DB().Select<int64_t>("SELECT id FROM event_outbox ORDER BY created_at,id").value();
    std::map<int64_t, size_t> place;
    for (size_t i = 0; i < written.size(); ++i) place[written[i]] = i;
    std::lock_guard g(mu_);
    for (size_t i = 1; i < booked_.size(); ++i) {
      EXPECT_LT(place.at(booked_[i - 1]), place.at(booked_[i]))
          << "booked " << booked_[i] << " after " << booked_[i - 1];
    }
  }
  std::vector<int64_t> Booked() {
    std::lock_guard g(mu_);
    return booked_;
  }

  DocFixture f_;
  std::shared_ptr<db::Database> other_;
  std::vector<Server> servers_;
  std::mutex mu_;
  std::vector<int64_t> booked_;
};

// While a ledger's table is away, a shop audits a delivery of 100.00, one of 50.00 20 s later and a
// return of 30.00 of the same partner 25 s after that; the table is back 3 s later. This version refuses
// the audits while it cannot book them, and books each as it goes through; the events an earlier version
// left to the dispatcher wait behind the first that failed (untried) and follow it in the order written.
// Either way the partner owes 120.00: the return took 30.00 off the newest item, nothing was left over.
TEST_F(LedgerOrderTest, AReturnAuditedDuringAnOutageIsBookedAfterTheDeliveriesBeforeIt) {
  int64_t partner = 100;
  for (const Side& side : {kSales, kPurchases}) {
    for (bool earlier : {true, false}) {
      for (int servers : {1, 2}) {
        SCOPED_TRACE(std::string(side.table) + (earlier ? " earlier version" : " this version") +
                     " servers " + std::to_string(servers));
        NewCase();
        ++partner;
        struct Step {
          double at;
          const char* type;
          double qty;
        };
        const Step steps[] = {{0, side.delivery, 10}, {20, side.delivery, 5}, {45, side.ret, 3}};
        std::vector<std::string> docs;
        for (const Step& s : steps) docs.push_back(Saved(s.type, s.qty, partner));

        Outage outage(f_.DB(), {side.table});
        std::deque<size_t> waiting;  // the documents the shop is auditing, in its order
        size_t next = 0;
        for (int half = 0; half <= 2 * (48 + 40); ++half) {
          const double t = half / 2.0;
          if (t == 48) outage.Back();
          while (next < docs.size() && steps[next].at <= t) waiting.push_back(next++);
          // The shop tries the next document each second; one refused stays first.
          while (half % 2 == 0 && !waiting.empty()) {
            const size_t i = waiting.front();
            auto st = Audit(servers_[i % static_cast<size_t>(servers)], docs[i], earlier);
            if (!st.ok()) {
              EXPECT_FALSE(earlier) << st.error().Text();
              EXPECT_LT(t, 48);
              // Refused whole: nothing of it stays.
              EXPECT_EQ(f_.Status(docs[i]), 1);
              EXPECT_TRUE(f_.Logs(docs[i]).empty());
              EXPECT_TRUE(f_.Outbox().empty() || earlier);
              break;
            }
            waiting.pop_front();
          }
          Passes(servers);
          f_.clock.Advance(milliseconds(500));
        }
        EXPECT_TRUE(waiting.empty());

        EXPECT_EQ(Owed(side, partner), 120);
        auto first = Items(side, docs[0]);
        auto second = Items(side, docs[1]);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].balance, 100);
        EXPECT_EQ(second[0].paid, 30);
        EXPECT_EQ(second[0].balance, 20);
        EXPECT_LT(first[0].id, second[0].id);  // booked in the order audited
        EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
        ExpectBookedOnceInTheOrderWritten();
        if (earlier) {
          EXPECT_EQ(Booked().size(), 3u);
          // Only the first delivery's event was tried during the outage; the others waited untried.
          EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE failures>0"), 1);
        } else {
          EXPECT_TRUE(Booked().empty());  // nothing was left for the dispatcher
        }
      }
    }
  }
}

// A shop goes on for 5 s and for 60 s without its ledger tables: two customers take deliveries and
// return goods, two suppliers deliver and take goods back, tills sell (partly from stored value) and
// refund, members recharge. Documents are audited by this version and by an earlier one alternately (a
// server program not yet upgraded); this version's audits are refused until the tables are back, the
// till's and the earlier version's events queue. Afterwards every partner owes what its documents say
// less its returns, each document has its one item, nothing is left over, the cash book has each entry
// once, and the dispatchers booked the events in the order written, with only the first of them tried
// during the outage.
TEST_F(LedgerOrderTest, OutagesOfFiveAndSixtySecondsKeepEveryBalanceAndTheOrder) {
  int64_t partner = 200;
  for (int outage_s : {5, 60}) {
    for (int servers : {1, 2}) {
      SCOPED_TRACE(std::to_string(outage_s) + " s, servers " + std::to_string(servers));
      NewCase();
      const int64_t a = ++partner, b = ++partner, s1 = ++partner, s2 = ++partner;
      struct Doc {
        std::string no;
        const Side* side;
        int64_t partner;
        bool delivery;
        bool earlier;
      };
      std::vector<Doc> docs;
      std::deque<size_t> waiting;
      int doc_count = 0;
      auto doc = [&](const Side& side, bool delivery, double qty, int64_t who) {
        docs.push_back(Doc{Saved(delivery ? side.delivery : side.ret, qty, who), &side, who, delivery,
                           doc_count++ % 2 == 0});
        waiting.push_back(docs.size() - 1);
      };
      int sales = 0, refunds = 0, recharges = 0;
      auto event = [&](const char* type, const std::string& data) {
        model::EventOutbox e{.tenant_id = DocFixture::kTenant, .event_type = type, .event_data = data};
        e.id = core::MustNextID();
        auto st = servers_[static_cast<size_t>(e.id % servers)].repos.event_outbox->Create(e);
        EXPECT_TRUE(st.ok()) << st.error().Text();
      };

      std::optional<Outage> outage;
      const int end = 10 + outage_s + 40;
      for (int half = 0; half <= 2 * end; ++half) {
        const int t = half / 2;
        if (half == 2 * 10)
          outage.emplace(f_.DB(), std::vector<std::string>{"fin_receivable", "fin_payable", "fin_cashflow"});
        if (half == 2 * (10 + outage_s)) outage.reset();
        if (half % 2 == 0 && t < end - 30) {
          switch (t % 6) {
            case 0:
              doc(kSales, true, 10 + t % 3 * 5, a);
              doc(kPurchases, true, 8, s1);
              break;
            case 1:
              doc(kSales, true, 12, b);
              event("PosCheckoutCompleted", R"({"txn_no":"POS)" + std::to_string(t) +
                                                R"(","payments":[{"method_name":"现金","amount":20},)"
                                                R"({"method_name":"储值卡","amount":30}]})");
              event("PosRefundCompleted",
                    R"({"txn_no":"RTN)" + std::to_string(t) + R"(","refund_amount":5})");
              ++sales, ++refunds;
              break;
            case 2:
              doc(kSales, false, 2, a);
              doc(kPurchases, true, 9, s2);
              break;
            case 3:
              doc(kSales, false, 1, b);
              doc(kPurchases, false, 2, s1);
              break;
            case 4:
              event("MemberRecharged", R"({"amount":100,"payment_method":"现金","member_name":"A"})");
              ++recharges;
              doc(kPurchases, false, 1, s2);
              break;
            case 5:
              doc(kSales, true, 7, a);
              break;
          }
          // The shop audits in its order; one refused stays first and is tried again next second.
          while (!waiting.empty()) {
            const Doc& d = docs[waiting.front()];
            auto st = Audit(servers_[waiting.front() % static_cast<size_t>(servers)], d.no, d.earlier);
            if (!st.ok()) {
              EXPECT_TRUE(outage.has_value()) << st.error().Text();
              break;
            }
            waiting.pop_front();
          }
        }
        Passes(servers);
        f_.clock.Advance(milliseconds(500));
      }
      EXPECT_TRUE(waiting.empty());
      for (int i = 0; i < 200 && Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0") > 0; ++i) {
        Passes(servers);
        f_.clock.Advance(milliseconds(500));
      }

      EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
      std::map<int64_t, double> want;
      for (const Doc& d : docs) {
        EXPECT_EQ(f_.Status(d.no), 2) << d.no;
        want[d.partner] += (d.delivery ? 1 : -1) * Total(d.no);
        if (d.delivery) {
          auto items = Items(*d.side, d.no);
          ASSERT_EQ(items.size(), 1u) << d.no;
          EXPECT_EQ(items[0].total, Total(d.no));
        }
      }
      EXPECT_EQ(Owed(kSales, a), want[a]);
      EXPECT_EQ(Owed(kSales, b), want[b]);
      EXPECT_EQ(Owed(kPurchases, s1), want[s1]);
      EXPECT_EQ(Owed(kPurchases, s2), want[s2]);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow WHERE category='销售收入' AND ref_no LIKE 'POS%'"),
                sales);
      EXPECT_EQ(
          Sum("SELECT COALESCE(SUM(amount),0) FROM fin_cashflow WHERE category='销售收入' AND ref_no LIKE "
              "'POS%'"),
          20.0 * sales);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow WHERE category='销售退款' AND ref_no LIKE 'RTN%'"),
                refunds);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_cashflow WHERE category='会员充值'"), recharges);
      ExpectBookedOnceInTheOrderWritten();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE failures>0"), 1);
      ASSERT_TRUE(f_.DB().Exec("DELETE FROM fin_cashflow").ok());
    }
  }
}

// A return audited and, at once, the delivery (purchase receipt) it reduced voided, unaudited or
// settled in full, on the same server or the other: the void and the unaudit are refused naming the
// return, the settlement is refused beyond what the return left; the goods came back once. Every round
// ends as it did when the return's booking came first. Half the deliveries are audited by an earlier
// version, whose event the dispatchers running meanwhile may or may not have booked when the return
// comes: the return books it first when they have not, and it is booked once either way.
TEST_F(LedgerOrderTest, AReturnIsSettledWhenItsAuditAnswers) {
  enum class Act { kVoid, kUnaudit, kSettleInFull };
  constexpr int kRounds = 20;
  int64_t partner = 300;
  for (int servers : {1, 2}) {
    for (int k = 0; k < servers; ++k) servers_[static_cast<size_t>(k)].dispatcher->Start(milliseconds(2));
    for (const Side& side : {kSales, kPurchases}) {
      for (Act act : {Act::kVoid, Act::kUnaudit, Act::kSettleInFull}) {
        SCOPED_TRACE(std::string(side.table) + " act " + std::to_string(static_cast<int>(act)) + " servers " +
                     std::to_string(servers));
        ++partner;
        for (int round = 0; round < kRounds; ++round) {
          SCOPED_TRACE(round);
          Server& here = servers_[0];
          Server& there = servers_[static_cast<size_t>(servers - 1)];
          const double stock = f_.Stock(DocFixture::kWh1, 1).qty;
          const std::string delivery = Saved(side.delivery, 10, partner);
          ASSERT_TRUE(Audit(here, delivery, round % 2 == 1).ok());
          const double returned = round % 4 < 2 ? 10 : 4;
          const std::string ret = Saved(side.ret, returned, partner);
          auto audited = Audit(here, ret);
          ASSERT_TRUE(audited.ok()) << audited.error().Text();

          auto items = Items(side, delivery);
          ASSERT_EQ(items.size(), 1u);
          core::Status st = core::Ok();
          switch (act) {
            case Act::kVoid:
              st = there.engine->VoidDocument(DocFixture::kTenant, delivery, "at once", DocFixture::kUser);
              break;
            case Act::kUnaudit:
              st = there.engine->UnauditDocument(DocFixture::kTenant, delivery, DocFixture::kUser);
              break;
            case Act::kSettleInFull:
              st = Settle(there, side, items[0].id, partner, 100);
              break;
          }
          ASSERT_FALSE(st.ok());
          EXPECT_EQ(st.error().code(), 10001);
          if (act != Act::kSettleInFull) {
            EXPECT_NE(st.error().message().find(ret), std::string::npos) << st.error().message();
          }
          EXPECT_EQ(f_.Status(delivery), 2);
          // What came back came back once: a delivery of 10 less the return, and no more.
          const double kept = std::string_view(side.table) == kSales.table ? returned - 10 : 10 - returned;
          EXPECT_EQ(f_.Stock(DocFixture::kWh1, 1).qty, stock + kept);
          items = Items(side, delivery);
          ASSERT_EQ(items.size(), 1u);
          EXPECT_EQ(items[0].paid, returned * 10);
          EXPECT_EQ(items[0].balance, 100 - returned * 10);
          EXPECT_EQ(Owed(side, partner), 100 - returned * 10);
          // What is left can be settled, and then nothing is owed.
          if (items[0].balance > 0) {
            ASSERT_TRUE(Settle(there, side, items[0].id, partner, items[0].balance).ok());
          }
          EXPECT_EQ(Owed(side, partner), 0);
          EXPECT_EQ(
              Sum("SELECT COALESCE(SUM(amount),0) FROM fin_event_reduction WHERE tenant_id=1 AND doc_no=:no "
                  "AND restored=0",
                  {{"no", ret}}),
              returned * 10);
        }
      }
    }
    for (int i = 0; i < 1000 && Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0") > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (int k = 0; k < servers; ++k) servers_[static_cast<size_t>(k)].dispatcher->Stop();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
    ExpectBookedOnceInTheOrderWritten();
    for (auto& s : servers_) NewDispatcher(s);
  }
}

// Document events an earlier version left to the dispatcher (a delivery, a return and its void) are
// booked by the next return this version audits, before its own reduction and in the order written:
// it finds the delivery's item, the voided return takes nothing, and the dispatcher finds them done.
TEST_F(LedgerOrderTest, AReturnBooksTheDocumentEventsStillWaitingBeforeIt) {
  int64_t partner = 400;
  for (const Side& side : {kSales, kPurchases}) {
    SCOPED_TRACE(side.table);
    NewCase();
    ++partner;
    Server& s = servers_[0];
    const std::string delivery = Saved(side.delivery, 10, partner);
    ASSERT_TRUE(Audit(s, delivery, true).ok());
    const std::string voided = Saved(side.ret, 2, partner);
    ASSERT_TRUE(Audit(s, voided, true).ok());
    ASSERT_TRUE(s.earlier->VoidDocument(DocFixture::kTenant, voided, "wrong", DocFixture::kUser).ok());
    ASSERT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 3);
    EXPECT_TRUE(Items(side, delivery).empty());

    const std::string ret = Saved(side.ret, 3, partner);
    ASSERT_TRUE(Audit(s, ret).ok());
    EXPECT_EQ(Owed(side, partner), 70);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event_outbox WHERE dispatched=0"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
    PassResult pass = s.dispatcher->RunOnce();
    EXPECT_EQ(pass.handled + pass.failed + pass.skipped, 0);
    EXPECT_EQ(Owed(side, partner), 70);
    ASSERT_EQ(Items(side, delivery).size(), 1u);
  }
}

}  // namespace
}  // namespace norla::service::finance
