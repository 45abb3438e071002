/*
 * Checks how stored settings are read and saved, how the stock engine and the till behave when
 * settings cannot be read, and how audited purchase receipts feed retail prices and the last
 * purchase price. Each test that needs storage builds its own DocFixture, so no rows carry over
 * between tests. Settings are written raw or through the service, then read back through the
 * service or the repository. Pricing tests post documents first and then call pricing by hand, so
 * prices can be compared around that call.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/idgen.h"
#include "doc_fixture.h"
#include "repo/config_repo.h"
#include "service/pos/checkout.h"

namespace norla::testing {
namespace {

using service::settings::SalesSettings;

// Writes through the repository, bypassing the service, so a test can store texts such as "Yes"
// under a bool key. A failed ASSERT here leaves just this helper; the calling test goes on.
void PutRaw(DocFixture& f, int64_t tenant, const std::string& key, const std::string& value) {
  model::SysConfig c;
  c.id = core::MustNextID();
  c.tenant_id = tenant;
  c.config_key = key;
  c.config_value = value;
  c.config_type = "bool";
  ASSERT_TRUE(f.repos.sys_config->Upsert(c).ok());
}

// Rows with a recognised text carry the opposite default, so falling back to the default cannot
// pass them. "Yes" appears with both defaults to show that an unknown text yields the default.
// Matching is exact: " true" and "tRUE" are unknown too.
TEST(Settings, BooleanTexts) {
  struct Case {
    const char* value;
    bool def;
    bool want;
  } cases[] = {
      {"1", false, true},    {"t", false, true},     {"T", false, true},     {"TRUE", false, true},
      {"true", false, true}, {"True", false, true},  {"0", true, false},     {"f", true, false},
      {"F", true, false},    {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"Yes", false, false}, {"Yes", true, true},    {"", true, true},       {" true", false, false},
      {"tRUE", true, true},
  };
  DocFixture f;
  for (const auto& c : cases) {
    // The rows share one key, so each pass relies on Upsert replacing the value of the pass
    // before.
    PutRaw(f, 1, "x.flag", c.value);
    EXPECT_EQ(f.settings->GetBool(1, "x.flag", c.def).value(), c.want)
        << "'" << c.value << "' default " << c.def;
  }
  EXPECT_TRUE(f.settings->GetBool(1, "x.missing", true).value());
  EXPECT_EQ(f.settings->GetString(1, "x.missing", "dflt").value(), "dflt");
  // A stored empty text is a real value for GetString, although GetBool above treats it as unset
  // and answers the default.
  PutRaw(f, 1, "x.text", "");
  EXPECT_EQ(f.settings->GetString(1, "x.text", "dflt").value(), "");
}

TEST(Settings, SalesSettingsRoundTripPerTenant) {
  DocFixture f;
  SalesSettings fresh = f.settings->GetSales(1).value();
  EXPECT_FALSE(fresh.flat_purchase_sell || fresh.use_last_purchase_price ||
               fresh.disallow_negative_stock_sale || fresh.pos_auto_print);
  EXPECT_EQ(fresh.pos_default_printer, "");

  SalesSettings s{true, false, true, true, "XP-58"};
  // Saved twice with the same record: the sync_version of 2 expected below counts both saves, even
  // though the second changes no value.
  ASSERT_TRUE(f.settings->UpdateSales(1, &s).ok());
  ASSERT_TRUE(f.settings->UpdateSales(1, &s).ok());
  SalesSettings got = f.settings->GetSales(1).value();
  EXPECT_TRUE(got.flat_purchase_sell);
  EXPECT_FALSE(got.use_last_purchase_price);
  EXPECT_TRUE(got.disallow_negative_stock_sale);
  EXPECT_TRUE(got.pos_auto_print);
  EXPECT_EQ(got.pos_default_printer, "XP-58");
  // The storage key differs from the field name disallow_negative_stock_sale. Code that asks for
  // the key directly must still see what UpdateSales saved.
  EXPECT_TRUE(f.settings->GetBool(1, "sales.disallow_negative_stock", false).value());
  // One row per key, raised on every save.
  auto rows = f.repos.sys_config->ListByPrefix(1, "");
  ASSERT_TRUE(rows.ok());
  // Counts the matched rows, since the checks inside the loop would pass unnoticed if neither key
  // were found.
  int ours = 0;
  for (const auto& r : *rows) {
    if (r.config_key == "pricing.flat_purchase_sell" || r.config_key == "pos.default_printer") {
      ++ours;
      EXPECT_EQ(r.sync_version, 2) << r.config_key;
    }
    if (r.config_key == "pos.default_printer") {
      EXPECT_EQ(r.config_type, "string");
    }
    if (r.config_key == "pricing.flat_purchase_sell") {
      EXPECT_EQ(r.config_value, "true");
      EXPECT_EQ(r.description, "启用后采购入库审核会同步更新商品销售价 = 进货价");
    }
  }
  EXPECT_EQ(ours, 2);

  // Another tenant is untouched; an empty record switches everything off.
  EXPECT_FALSE(f.settings->GetSales(2)->flat_purchase_sell);
  // Saving writes the whole record, so false and empty fields overwrite what was stored instead of
  // being skipped as unset.
  SalesSettings off;
  ASSERT_TRUE(f.settings->UpdateSales(1, &off).ok());
  got = f.settings->GetSales(1).value();
  EXPECT_FALSE(got.flat_purchase_sell || got.disallow_negative_stock_sale || got.pos_auto_print);
  EXPECT_EQ(got.pos_default_printer, "");
  EXPECT_FALSE(f.settings->UpdateSales(1, nullptr).ok());
}

// A settings store whose reads fail as a database that is away does.
class UnreadableConfig : public repo::SysConfigRepo {
 public:
  static core::Error Away() { return core::Error::Internal("database is away"); }
  core::Status Delete(int64_t, std::string_view) override { return Away(); }
  core::Result<model::SysConfig> Get(int64_t, std::string_view) override { return Away(); }
  core::Result<std::vector<model::SysConfig>> ListByPrefix(int64_t, std::string_view) override {
    return Away();
  }
  core::Status Upsert(const model::SysConfig&) override { return Away(); }
  core::Status Upsert(db::Executor&, const model::SysConfig&) override { return Away(); }
};

// Only a missing setting reads as its default: one that cannot be read is an error, and what depends
// on it (the negative-stock guard of the till and of the stock engine) fails instead of running
// unguarded.
TEST(Settings, AnUnreadableSettingIsAnErrorNotTheDefault) {
  DocFixture f;
  auto unreadable = std::make_shared<service::settings::Service>(std::make_shared<UnreadableConfig>());
  EXPECT_FALSE(unreadable->GetBool(1, "sales.disallow_negative_stock", false).ok());
  EXPECT_FALSE(unreadable->GetString(1, "pos.default_printer", "").ok());
  EXPECT_FALSE(unreadable->GetSales(1).ok());

  f.AddProduct(21, 5);
  // Created while settings can still be read; the broken store is put in afterwards, so the
  // failure belongs to the audit.
  std::string doc = f.Create("SC", f.kWh1, {{21, 1, 0, 5}});
  f.engine->WithSettings(unreadable);
  EXPECT_FALSE(f.engine->AuditDocument(1, doc, 7).ok());
  // A failed audit must leave no trace: not even a stock row for the product may exist.
  EXPECT_FALSE(f.HasStockRow(f.kWh1, 21));

  service::pos::CheckoutService till(service::pos::CheckoutStores::From(f.repos), f.clock);
  till.WithSettings(unreadable);
  service::pos::CheckoutReq sale;
  sale.warehouse_id = f.kWh1;
  sale.lines = {service::pos::CartLine{21, "C21", "tea", "", "", "", 1, 5, 1}};
  sale.payments = {service::pos::PaymentLine{0, "现金", 5, 0}};
  auto r = till.Checkout(1, sale);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 10005);
  // The refused sale must not leave a transaction behind.
  EXPECT_EQ(*f.DB().Get<int64_t>("SELECT COUNT(*) FROM pos_transaction"), 0);
}

// The dumped text is compared whole, so the order of the keys counts as well as their names.
TEST(Settings, SalesSettingsJsonKeys) {
  SalesSettings s{false, true, true, false, "p"};
  EXPECT_EQ(
      core::ToJson(s).dump(),
      R"({"flat_purchase_sell":false,"use_last_purchase_price":true,"disallow_negative_stock_sale":true,)"
      R"("pos_auto_print":false,"pos_default_printer":"p"})");
}

struct ProductRow {
  double retail_price = 0;
  core::NumInt64 sync_version = 0;
  std::string updated_at;
};
NORLA_FIELDS(ProductRow, retail_price, sync_version, updated_at)

ProductRow Product(DocFixture& f, int64_t id) {
  auto r = f.DB().Get<ProductRow>(
      "SELECT retail_price, sync_version, updated_at FROM md_product WHERE id=:id", {{"id", id}});
  // EXPECT is used because ASSERT returns without a value, which a function returning a row cannot
  // do. After a failed read the caller gets a zeroed row.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ProductRow{};
}

TEST(Pricing, FlatPurchaseSellTakesOverReceiptPrices) {
  DocFixture f;
  for (int64_t id : {21, 22, 23}) f.AddProduct(id, 99);
  // The last number wins when it is not zero, so 21 takes 12.5 and not 3. With a zero there, 22
  // falls back to the 8 before it. 23 has neither and must keep its 99.
  auto lines = std::vector<Line>{{21, 1, 3, 12.5}, {22, 1, 8, 0}, {23, 1, 0, 0}};

  std::string off = f.Posted("CR", f.kWh1, lines);
  f.pricing->SyncOnAuditCR(1, off);
  EXPECT_DOUBLE_EQ(Product(f, 21).retail_price, 99);

  ASSERT_TRUE(f.settings->SetBool(1, "pricing.flat_purchase_sell", true, "").ok());
  // With the setting on, other document types passed to the same call must still leave the price
  // alone.
  for (const char* t : {"SC", "CT", "KI"}) {
    std::string other = f.Posted(t, f.kWh1, lines);
    f.pricing->SyncOnAuditCR(1, other);
  }
  EXPECT_DOUBLE_EQ(Product(f, 21).retail_price, 99);

  std::string on = f.Posted("CR", f.kWh1, lines);
  f.pricing->SyncOnAuditCR(1, on);
  auto p21 = Product(f, 21);
  EXPECT_DOUBLE_EQ(p21.retail_price, 12.5);
  // Exactly one raise shows that the earlier calls, with the setting off or with other document
  // types, wrote nothing to this product.
  EXPECT_EQ(p21.sync_version, 1);
  EXPECT_EQ(p21.updated_at, core::FormatUTC(f.clock.Now()));  // UTC, not the local 10:00
  EXPECT_DOUBLE_EQ(Product(f, 22).retail_price, 8);
  EXPECT_DOUBLE_EQ(Product(f, 23).retail_price, 99);
  EXPECT_EQ(Product(f, 23).sync_version, 0);
  f.pricing->SyncOnAuditCR(1, "NOPE");  // only logged
}

TEST(Pricing, LastPurchasePriceIsTheNewestAuditedReceipt) {
  DocFixture f;
  auto none = f.pricing->GetLastPurchasePrice(1, 21, 5);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);
  // Finding nothing is a successful answer that repeats the warehouse asked for, with a cost of 0.
  EXPECT_EQ(none->warehouse_id, 5);
  EXPECT_DOUBLE_EQ(none->cost_price, 0);
  EXPECT_EQ(core::ToJson(*none)["warehouse_id"], "5");

  std::string old_cr = f.Posted("CR", f.kWh1, {{21, 1, 0, 4}});
  // The second line costs 0 and must not replace the 5 of the line before it.
  std::string new_cr = f.Posted("CR", f.kWh2, {{21, 1, 0, 5}, {21, 1, 0, 0}});
  // These later documents must all be ignored: another type, an unaudited receipt, a voided one
  // and one never audited. Each has its own cost, so a wrong answer tells which one slipped in.
  f.Posted("CD", f.kWh1, {{21, 1, 0, 50}});
  std::string unaudited = f.Posted("CR", f.kWh1, {{21, 1, 0, 60}});
  ASSERT_TRUE(f.engine->UnauditDocument(1, unaudited, 7).ok());
  std::string voided = f.Posted("CR", f.kWh1, {{21, 1, 0, 70}});
  ASSERT_TRUE(f.engine->VoidDocument(1, voided, "", 7).ok());
  f.Create("CR", f.kWh1, {{21, 1, 0, 80}});

  // Warehouse 0 searches across warehouses and finds the 5 in the second one; naming the first
  // warehouse below gives 4.
  auto any = f.pricing->GetLastPurchasePrice(1, 21, 0);
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->found);
  EXPECT_DOUBLE_EQ(any->cost_price, 5);
  EXPECT_EQ(any->doc_no, new_cr);
  EXPECT_EQ(any->warehouse_id, f.kWh2);
  EXPECT_FALSE(any->created_at.empty());

  auto in_wh1 = f.pricing->GetLastPurchasePrice(1, 21, f.kWh1);
  EXPECT_DOUBLE_EQ(in_wh1->cost_price, 4);
  EXPECT_EQ(in_wh1->doc_no, old_cr);
  EXPECT_FALSE(f.pricing->GetLastPurchasePrice(2, 21, 0)->found);
  // Product 0 is refused as an error, unlike a product without receipts, which answers found as
  // false.
  EXPECT_FALSE(f.pricing->GetLastPurchasePrice(1, 0, 0).ok());
}

}  // namespace
}  // namespace norla::testing
