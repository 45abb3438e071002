// A tenant's rows that point at a product number another tenant holds (a row written past the rules, or
// brought in before they held) show none of that product's code or name: joins on the product by its
// number also match the tenant.
#include <gtest/gtest.h>

#include <string>

#include "doc_fixture.h"
#include "service/inventory/stocktake.h"
#include "service/replenish/replenish.h"

namespace norla::testing {
namespace {

constexpr int64_t kOwn = 31;      // the tenant's own product
constexpr int64_t kForeign = 32;  // a product of tenant 2

class ForeignProductTest : public ::testing::Test, public DocFixture {
 protected:
  ForeignProductTest() {
    Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, sync_version) VALUES "
        "(31, 1, 'OWN31', 'own goods', 0), (32, 2, 'OTHER32', 'another shop''s goods', 0)");
    // Tenant 1 holds stock of both and sold both within the window, each read from its own rows.
    Exec(
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
        "(9101, 1, 101, 31, 4, 0, 0), (9102, 1, 101, 32, 3, 0, 0)");
    Exec(
        "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, "
        "qty, cost_price, amount, before_qty, after_qty, created_at) VALUES "
        "(9201, 1, 101, 31, 'S1', 'SC', -1, 6, 0, 0, 10, 4, '2026-01-13 01:00:00'), "
        "(9202, 1, 101, 32, 'S1', 'SC', -1, 5, 0, 0, 8, 3, '2026-01-13 01:00:00')");
  }

  void Exec(const std::string& sql) {
    auto r = DB().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  // The code and name shown for each product, the tenant's own one and the other's.
  template <typename Row>
  void ExpectNames(const std::vector<Row>& rows) {
    int seen = 0;
    for (const Row& r : rows) {
      if (r.product_id == kOwn) {
        ++seen;
        EXPECT_EQ(r.product_code, "OWN31");
        EXPECT_EQ(r.product_name, "own goods");
      } else if (r.product_id == kForeign) {
        ++seen;
        EXPECT_EQ(r.product_code, "");
        EXPECT_EQ(r.product_name, "");
      }
    }
    EXPECT_EQ(seen, 2);
  }
};

TEST_F(ForeignProductTest, TheReplenishmentAnalysisAndANewStocktakeShowNoneOfItsNames) {
  {
    SCOPED_TRACE("replenishment analysis");
    service::replenish::Service replenish(repos.db, clock);
    auto suggestions = replenish.Analyze(kTenant, kWh1);
    ASSERT_TRUE(suggestions.ok()) << suggestions.error().Text();
    ExpectNames(*suggestions);
  }
  {
    SCOPED_TRACE("a new stocktake");
    service::inventory::StocktakeService counts(repos.inv_count_header, repos.inv_count_line, repos.db, docs,
                                                engine, clock);
    service::inventory::CreateCountReq req;
    req.warehouse_id = kWh1;
    auto sheet = counts.Create(kTenant, kUser, "counter", req);
    ASSERT_TRUE(sheet.ok()) << sheet.error().Text();
    auto detail = counts.GetDetail(kTenant, sheet->id);
    ASSERT_TRUE(detail.ok()) << detail.error().Text();
    struct Shown {
      int64_t product_id;
      std::string product_code, product_name;
    };
    std::vector<Shown> shown;
    for (const auto& l : detail->lines) {
      shown.push_back({l.product_id, l.product_code.valid ? l.product_code.value : "",
                       l.product_name.valid ? l.product_name.value : ""});
    }
    ExpectNames(shown);
  }
}

}  // namespace
}  // namespace norla::testing
