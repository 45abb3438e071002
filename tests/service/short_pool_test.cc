// Work done in a transaction reads through that transaction only: under a pool of two connections
// (MySQL) many requests at once all go through with what they read, none of them waiting for a second
// connection while holding one. On SQLite the same runs hold the rule itself: a read asked of the
// database inside a transaction's body fails there too.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "core/json.h"
#include "db/db.h"
#include "model/finance.h"
#include "repo/finance_repo.h"
#include "repo/repos.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/masterdata/product_create.h"
#include "service/pos/checkout.h"
#include "support/temp_db.h"

namespace norla {
namespace {

constexpr int kRequests = 16;

class ShortPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tdb_.OpenAnother(2);
    repos_ = repo::NewRepos(db_->driver(), db_).value();
  }
  void TearDown() override { db_->Close(); }

  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  double Scalar(const std::string& sql) { return db_->Get<double>(sql).value(); }

  // Runs job(i) for i in [0, kRequests) on as many threads, released together; each job's outcome.
  std::vector<core::Status> AllAtOnce(const std::function<core::Status(int)>& job) {
    std::vector<core::Status> out(kRequests);
    std::latch start(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        out[static_cast<size_t>(i)] = job(i);
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }
  static void ExpectAllOk(const std::vector<core::Status>& results) {
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_TRUE(results[i].ok()) << "request " << i << ": " << results[i].error().Text();
    }
  }

  testing::TempDb tdb_;
  std::shared_ptr<db::Database> db_;
  repo::Repos repos_;
};

// Each sale of a member whose level earns two points per unit of money earns twice its total.
TEST_F(ShortPoolTest, ConcurrentSalesEarnTheirMembersLevelRate) {
  Exec("INSERT INTO mbr_level (id, tenant_id, level_name, points_rate) VALUES (70, 1, 'gold', 2)");
  for (int i = 0; i < kRequests; ++i) {
    Exec("INSERT INTO mbr_member (id, tenant_id, member_name, mobile, level_id) VALUES (" +
         std::to_string(800 + i) + ", 1, 'm', '1380000" + std::to_string(1000 + i) + "', 70)");
  }
  Exec(
      "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
      "VALUES (1, 1, 501, 601, 1000, 0, 0)");
  Exec(
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W501', "
      "'门店仓')");
  service::pos::CheckoutService svc(service::pos::CheckoutStores::From(repos_), core::SystemClock());

  auto results = AllAtOnce([&](int i) -> core::Status {
    service::pos::CheckoutReq r;
    r.warehouse_id = 501;
    r.member_id = 800 + i;
    r.lines = {service::pos::CartLine{601, "C601", "tea", "", "", "", static_cast<double>(i + 1), 1.25, 1}};
    r.payments = {service::pos::PaymentLine{0, "现金", 1.25 * (i + 1), 0}};
    auto sale = svc.Checkout(1, r);
    if (!sale.ok()) return sale.error();
    return core::Ok();
  });
  ExpectAllOk(results);
  for (int i = 0; i < kRequests; ++i) {
    const std::string member = std::to_string(800 + i);
    const double total = 1.25 * (i + 1);
    EXPECT_EQ(Scalar("SELECT points_earned FROM pos_transaction WHERE member_id=" + member),
              std::floor(2 * total))
        << "member " << member;
    EXPECT_EQ(Scalar("SELECT points_balance FROM mbr_member WHERE id=" + member), std::floor(2 * total));
  }
  EXPECT_EQ(Scalar("SELECT qty FROM inv_stock WHERE id=1"), 1000 - kRequests * (kRequests + 1) / 2);
}

// Products created with opening stock, each checking its warehouse inside the create.
TEST_F(ShortPoolTest, ConcurrentProductCreatesTakeTheirOpeningStock) {
  Exec(
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W1', "
      "'main')");
  auto results = AllAtOnce([&](int i) -> core::Status {
    service::masterdata::NewProduct in;
    in.product.id = core::MustNextID();
    in.product.tenant_id = 1;
    in.product.product_code = "SP-" + std::to_string(i);
    in.product.product_name = "p" + std::to_string(i);
    in.init_stock = {{501, 3}};
    auto p = service::masterdata::CreateProduct(repos_, in);
    if (!p.ok()) return p.error();
    return core::Ok();
  });
  ExpectAllOk(results);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM md_product WHERE product_code LIKE 'SP-%'"), kRequests);
  EXPECT_EQ(Scalar("SELECT COALESCE(SUM(qty), 0) FROM inv_stock WHERE warehouse_id=501"), 3 * kRequests);
}

// Audited deliveries booked as the dispatcher books them, one transaction each: every receivable
// carries the partner's name from the partner record.
TEST_F(ShortPoolTest, ConcurrentBookingsNameTheirPartner) {
  Exec("INSERT INTO md_partner (id, tenant_id, partner_name) VALUES (31, 1, '华联超市')");
  // The audited deliveries: the ledger books them as they stand.
  for (int i = 0; i < kRequests; ++i) {
    Exec(
        "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, total_amount, "
        "status) VALUES (" +
        std::to_string(2000 + i) + ", 1, 'SC" + std::to_string(i) + "', 'SC', '2026-01-13', 31, " +
        std::to_string(10 + i) + ", 2)");
  }
  service::finance::FinanceService svc(repos_);
  auto results = AllAtOnce([&](int i) -> core::Status {
    const core::Json ev{{"doc_no", "SC" + std::to_string(i)},
                        {"doc_type", "SC"},
                        {"partner_id", 31},
                        {"total_amount", 10 + i}};
    return db::InTx(*db_, [&](db::Tx& tx) {
      return svc.OnDocumentAudited(tx, service::finance::Event{int64_t{1000} + i, 1, ev.dump()});
    });
  });
  ExpectAllOk(results);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fin_receivable WHERE partner_name='华联超市'"), kRequests);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fin_event_fail_log"), 0);
}

}  // namespace
}  // namespace norla
