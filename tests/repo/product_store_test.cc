/*
 * Writes products, barcodes, categories, brands, units and images through their stores into a
 * temporary database and checks what comes back. GoogleTest builds a new fixture for each test, so
 * ids such as 1 can be reused from one test to the next. Rows are made for tenant 10 unless a test
 * says otherwise, and tenant 11 is used to show that a call stays within one tenant. Failures are
 * told apart by kind: IsNoRows for a single-row lookup that finds nothing, IsConflict for a value
 * already taken. Updates and deletes that match no row still return ok, so the tests read the data
 * back to see what happened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.h"
#include "repo/document_repo.h"
#include "repo/product_repo.h"
#include "repo/repos.h"
#include "support/temp_db.h"

namespace norla::repo {
namespace {

using model::Product;

class ProductStoreTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before the test body and after tdb_ has been built. The driver name is
  // taken from the database itself, so the stores are made for the database they work on.
  void SetUp() override { r_ = NewRepos(tdb_.db()->driver(), tdb_.db()).value(); }

  // Fills only the identifying fields. All others keep the defaults of the Product type, and a
  // test changes them on the returned copy before passing it to Add.
  Product Make(int64_t id, std::string code, std::string name, int64_t tenant = 10) {
    Product p;
    p.id = id;
    p.tenant_id = tenant;
    p.product_code = std::move(code);
    p.product_name = std::move(name);
    return p;
  }
  // A failed ASSERT returns from Add only, not from the calling test: the test is marked as failed
  // but goes on with its next line.
  void Add(const Product& p) { ASSERT_TRUE(r_.product->Create(p).ok()) << p.product_code; }

  // Keeps the order of the input, so comparing the result with a list checks the order of the rows
  // as well as which rows they are.
  static std::vector<int64_t> Ids(const std::vector<Product>& v) {
    std::vector<int64_t> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  }

  // Must stay declared before r_. Members are destroyed in reverse order, so the stores built on
  // this database go first.
  testing::TempDb tdb_;
  Repos r_;
};

// Columns the test leaves unset are checked too: brand_id and short_name must read back as NULL,
// while is_active must read back as 1.
TEST_F(ProductStoreTest, CreateStoresEveryListedColumnAndReadsBack) {
  Product p = Make(1, "P1", "Apple");
  p.pinyin_name = "pg";
  p.category_id = 7;
  p.retail_price = 3.5;
  p.status = 0;  // a zero number is stored as 0, not the column default 1
  p.sort_order = 4;
  p.extra_fields = R"({"a":1})";
  Add(p);
  // The tenant comes first and the product id second. Both are plain integers, so swapping them
  // would compile.
  auto got = r_.product->GetByID(10, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->product_name, "Apple");
  EXPECT_EQ(got->pinyin_name, core::NullString("pg"));
  EXPECT_EQ(got->category_id, core::NullInt64(7));
  EXPECT_FALSE(got->brand_id.valid);
  EXPECT_FALSE(got->short_name.valid);
  EXPECT_EQ(got->retail_price, 3.5);
  EXPECT_EQ(got->status, 0);
  EXPECT_EQ(got->is_active, 1);
  EXPECT_EQ(got->extra_fields.str(), R"({"a":1})");
  // Nothing here sets created_at, so it is filled in when the row is stored. A stamp like
  // "2025-01-01 00:00:00" has 19 characters.
  EXPECT_EQ(got->created_at.size(), 19u);
  EXPECT_FALSE(got->deleted_at.valid);

  // Another tenant never sees it.
  EXPECT_TRUE(r_.product->GetByID(11, 1).error().IsNoRows());
}

// Takes product 1 through its states: live, softly deleted, restored, deleted again and removed.
// GetByID finds it only while it is live and GetDeletedByID only while it is softly deleted, so
// the two lookups together show where the row stands after a step.
TEST_F(ProductStoreTest, SoftDeleteRestoreAndHardDelete) {
  Add(Make(1, "P1", "Apple"));

  // A live product is never removed for good.
  ASSERT_TRUE(r_.product->HardDelete(10, 1).ok());
  // HardDelete returned ok although it removed nothing, so it takes this lookup to show that the
  // row survived.
  ASSERT_TRUE(r_.product->GetByID(10, 1).ok());
  EXPECT_TRUE(r_.product->GetDeletedByID(10, 1).error().IsNoRows());

  ASSERT_TRUE(r_.product->SoftDelete(10, 1).ok());
  EXPECT_TRUE(r_.product->GetByID(10, 1).error().IsNoRows());
  auto deleted = r_.product->GetDeletedByID(10, 1);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->deleted_at.valid);

  // The code stays taken while the product is deleted softly.
  auto dup = r_.product->Create(Make(2, "P1", "Other"));
  // Id 2 is free, so the clash comes from the code alone. Because the code stays reserved, Restore
  // cannot bring back a second live P1.
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().IsConflict());

  ASSERT_TRUE(r_.product->Restore(10, 1).ok());
  ASSERT_TRUE(r_.product->GetByID(10, 1).ok());
  EXPECT_FALSE(r_.product->GetByID(10, 1)->deleted_at.valid);

  // HardDelete works only after a soft deletion. Once the row is gone its code is free again, and
  // the Create that gave a conflict above succeeds.
  ASSERT_TRUE(r_.product->SoftDelete(10, 1).ok());
  ASSERT_TRUE(r_.product->HardDelete(10, 1).ok());
  EXPECT_TRUE(r_.product->GetDeletedByID(10, 1).error().IsNoRows());
  EXPECT_TRUE(r_.product->Create(Make(2, "P1", "Other")).ok());

  // Writes that match nothing are no error.
  EXPECT_TRUE(r_.product->SoftDelete(10, 999).ok());
  EXPECT_TRUE(r_.product->Restore(10, 999).ok());
  EXPECT_TRUE(r_.product->HardDelete(10, 999).ok());
}

// List must leave out the inactive product 3, the softly deleted product 4 and product 5 of the
// other tenant. ListDeleted must show product 4 even though it is inactive as well.
TEST_F(ProductStoreTest, ListFiltersAndKeywords) {
  Product a = Make(1, "A-001", "Green Tea");
  a.pinyin_name = "lc";
  Product b = Make(2, "B-002", "Black Tea");
  b.pinyin_name = "hc";
  Product inactive = Make(3, "C-003", "Old Tea");
  inactive.is_active = 0;
  Product gone = Make(4, "D-004", "Lost Tea");
  // Same pinyin as product 1: with the keyword "lc", ListDeleted would return id 4 if it searched
  // pinyin.
  gone.pinyin_name = "lc";
  gone.is_active = 0;
  for (const auto& p : {a, b, inactive, gone}) Add(p);
  Add(Make(5, "E-005", "Tea", 11));  // another tenant
  ASSERT_TRUE(r_.product->SoftDelete(10, 4).ok());

  struct Case {
    const char* keyword;
    std::vector<int64_t> list;     // ids of List, in order
    std::vector<int64_t> deleted;  // ids of ListDeleted
  };
  // Neither live product sets sort_order, so the newer id 2 comes before id 1. The pattern "_-00_"
  // fits "A-001" as one character, then "-00", then one more; it fits "C-003" as well, but that
  // product is inactive and stays out.
  const Case cases[] = {
      {"", {2, 1}, {4}},      {"tea", {2, 1}, {4}},  // letters match regardless of case
      {"lc", {1}, {}},                               // pinyin is searched by List only
      {"b-0", {2}, {}},                              // code
      {"D-004", {}, {4}},                            // code of the deleted one
      {"_-00_", {2, 1}, {4}},                        // _ is a wildcard
      {" tea", {2, 1}, {4}},                         // not trimmed: "Green Tea" contains " Tea"
      {"x", {}, {}},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    auto list = r_.product->List(10, q);
    ASSERT_TRUE(list.ok()) << c.keyword;
    EXPECT_EQ(Ids(list->items), c.list) << c.keyword;
    // The total counts all matches, not just those on the page. The two are equal here because the
    // few rows fit on one page.
    EXPECT_EQ(list->total, static_cast<int64_t>(c.list.size())) << c.keyword;
    // ListDeleted gets a query of its own, since List writes the page and size it used back into
    // the one it is given.
    core::PageQuery qd;
    qd.keyword = c.keyword;
    auto deleted = r_.product->ListDeleted(10, qd);
    ASSERT_TRUE(deleted.ok()) << c.keyword;
    EXPECT_EQ(Ids(deleted->items), c.deleted) << c.keyword;
  }
}

TEST_F(ProductStoreTest, ListOrdersBySortOrderThenNewestAndClampsPaging) {
  // sort_order 1 for ids 1..3, sort_order 0 for ids 4..130.
  auto st = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    for (int64_t id = 1; id <= 130; ++id) {
      Product p = Make(id, "C" + std::to_string(id), "N" + std::to_string(id));
      p.sort_order = id <= 3 ? 1 : 0;
      // Passing tx makes the insert part of the surrounding transaction, so the 130 rows are
      // stored together or not at all. The first error ends the lambda and arrives in st.
      NORLA_TRY(r_.product->Create(tx, p));
    }
    return core::Ok();
  });
  ASSERT_TRUE(st.ok());

  struct Case {
    int page, page_size;
    int want_page, want_size;
    size_t items;
    int64_t first_id;
  };
  // In list order the ids run from 130 down to 4, then 3, 2, 1. Page 2 of size 100 skips 130 to 31
  // and starts at 30, with 30 rows left. Page 7 of size 20 skips 120 rows and starts at 10, with
  // 10 rows left.
  const Case cases[] = {
      {0, 0, 1, 20, 20, 130},                                 // defaults
      {-3, -1, 1, 20, 20, 130}, {1, 5000, 1, 100, 100, 130},  // at most 100
      {2, 100, 2, 100, 30, 30},                               // the rest of sort_order 0, then sort_order 1
      {7, 20, 7, 20, 10, 10},   {99, 20, 99, 20, 0, 0},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.page = c.page;
    q.page_size = c.page_size;
    auto r = r_.product->List(10, q);
    ASSERT_TRUE(r.ok());
    // List has changed q in place, so a caller can read the page and size really used: a size of
    // 5000 has become 100.
    EXPECT_EQ(q.page, c.want_page);
    EXPECT_EQ(q.page_size, c.want_size);
    // The total does not depend on the page. Page 99 lies past the end and gives no items, yet
    // still reports 130 and no error.
    EXPECT_EQ(r->total, 130);
    ASSERT_EQ(r->items.size(), c.items) << c.page << "/" << c.page_size;
    // Calling front() on an empty vector is undefined, and the case past the end has no first id
    // to compare.
    if (c.items > 0) {
      EXPECT_EQ(r->items.front().id, c.first_id);
    }
  }
  core::PageQuery last;
  last.page = 2;
  last.page_size = 100;
  auto tail = r_.product->List(10, last);
  // This page holds 30 rows, so stepping back three from its end below stays inside the vector.
  ASSERT_TRUE(tail.ok());
  // The page ends with sort_order 1, newest first.
  EXPECT_EQ(Ids(std::vector<Product>(tail->items.end() - 3, tail->items.end())),
            (std::vector<int64_t>{3, 2, 1}));
}

// GetByBarcode goes by the state of the product behind the barcode: a soft deletion hides the
// barcode without removing it, while being inactive does not hide it.
TEST_F(ProductStoreTest, BarcodesFindLiveProductsOnly) {
  Add(Make(1, "P1", "Apple"));
  Product inactive = Make(2, "P2", "Pear");
  inactive.is_active = 0;
  Add(inactive);
  // C++ wants designated initializers in the order in which the struct declares its fields, so a
  // further field has to be put in its proper place and not simply at the end.
  model::Barcode b1{.id = 11, .tenant_id = 10, .product_id = 1, .barcode = "690001"};
  model::Barcode b2{.id = 12, .tenant_id = 10, .product_id = 2, .barcode = "690002", .barcode_type = "main"};
  ASSERT_TRUE(r_.barcode->Create(b1).ok());
  ASSERT_TRUE(r_.barcode->Create(b2).ok());

  auto list = r_.barcode->ListByProductID(10, 1);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].barcode_type.valid) << "a barcode without a type stores NULL, not the default";

  EXPECT_EQ(r_.product->GetByBarcode(10, "690001")->id, 1);
  EXPECT_EQ(r_.product->GetByBarcode(10, "690002")->id, 2);  // inactive products are found
  // "69000" is the beginning of both stored barcodes, so finding a product here would mean that
  // partial matches count.
  EXPECT_TRUE(r_.product->GetByBarcode(10, "69000").error().IsNoRows());
  EXPECT_TRUE(r_.product->GetByBarcode(11, "690001").error().IsNoRows());

  ASSERT_TRUE(r_.product->SoftDelete(10, 1).ok());
  EXPECT_TRUE(r_.product->GetByBarcode(10, "690001").error().IsNoRows());
  // The barcode still belongs to the deleted product.
  model::Barcode again{.id = 13, .tenant_id = 10, .product_id = 2, .barcode = "690001"};
  // A barcode is unique within its tenant, and GetByBarcode no longer finding it does not free it.
  // The same text is accepted for tenant 11 below.
  EXPECT_TRUE(r_.barcode->Create(again).error().IsConflict());
  again.tenant_id = 11;
  EXPECT_TRUE(r_.barcode->Create(again).ok());

  ASSERT_TRUE(r_.barcode->DeleteByProductID(10, 1).ok());
  EXPECT_EQ(r_.barcode->ListByProductID(10, 1)->size(), 0u);
  // This call takes the id of the barcode, 12, whereas the one above takes the id of a product.
  ASSERT_TRUE(r_.barcode->DeleteByID(10, 12).ok());
  EXPECT_EQ(r_.barcode->ListByProductID(10, 2)->size(), 0u);
}

// Names are compared more strictly than in the keyword search of List, which finds "Green Tea" for
// "tea": here "apple" does not match "Apple".
TEST_F(ProductStoreTest, ExistsByName) {
  Add(Make(1, "P1", "Apple"));
  Add(Make(2, "P2", "Pear"));
  Add(Make(3, "P3", "Plum"));
  ASSERT_TRUE(r_.product->SoftDelete(10, 3).ok());
  struct Case {
    const char* name;
    // Id of a product to leave out, so that a product can keep its own name without clashing with
    // itself. 0 leaves out none of the rows, whose ids are 1 to 3.
    int64_t exclude;
    bool want;
  };
  const Case cases[] = {
      {"Apple", 0, true},   {"Apple", 1, false},  // its own name
      {"Apple", 2, true},   {"apple", 0, false},  // exact match
      {"Apple ", 0, false}, {"Plum", 0, false},   // deleted products do not count
  };
  for (const auto& c : cases) {
    auto r = r_.product->ExistsByName(10, c.name, c.exclude);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.name << " excluding " << c.exclude;
  }
  EXPECT_FALSE(*r_.product->ExistsByName(11, "Apple", 0));

  // Many names at once match as ExistsByName does (exact, live products only), each name once.
  auto found = r_.product->ExistingNames(10, {"Apple", "apple", "Apple ", "Plum", "Pear", "Pear", "Kiwi"});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  // Sorting makes the check independent of the order in which the names come back. Of the seven
  // names given, "apple", "Apple " and "Kiwi" match nothing, "Plum" is deleted and "Pear" is given
  // twice, which leaves two.
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<std::string>{"Apple", "Pear"}));
  EXPECT_TRUE(r_.product->ExistingNames(11, {"Apple"})->empty());
  EXPECT_TRUE(r_.product->ExistingNames(10, {})->empty());
}

// ListByIDs has no page limit such as the 100 of List. 1202 ids go in, the repeated and the
// unknown one add nothing, and 1200 products come out.
TEST_F(ProductStoreTest, ListByIDsTakesAnyNumberOfIdentifiers) {
  EXPECT_TRUE(r_.product->ListByIDs(10, {})->empty());
  std::vector<int64_t> ids;
  auto st = db::InTx(*tdb_, [&](db::Tx& tx) -> core::Status {
    for (int64_t id = 1; id <= 1200; ++id) {
      NORLA_TRY(r_.product->Create(tx, Make(id, "C" + std::to_string(id), "N")));
      ids.push_back(id);
    }
    return core::Ok();
  });
  // The lambda fills ids as it goes, and a rollback would not empty it again, so st has to be
  // checked before ids is used.
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(r_.product->SoftDelete(10, 5).ok());
  ids.push_back(5);       // repeated
  ids.push_back(999999);  // unknown
  auto got = r_.product->ListByIDs(10, ids);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1200u);  // softly deleted included, each once
  EXPECT_TRUE(r_.product->ListByIDs(11, ids)->empty());
}

// Product 1 is on the line of a voided document, product 2 on a till line and product 3 on
// neither.
TEST_F(ProductStoreTest, IsUsedByAnyDocumentOrTillLine) {
  for (int64_t id = 1; id <= 3; ++id) Add(Make(id, "P" + std::to_string(id), "N"));
  model::DocHeader h{
      .id = 100, .tenant_id = 10, .doc_no = "CD001", .doc_type = "CD", .doc_date = "2025-01-01"};
  ASSERT_TRUE(r_.doc_header->Create(h).ok());
  model::DocLine l{.id = 101, .tenant_id = 10, .doc_no = "CD001", .line_no = 1, .product_id = 1, .qty = 1};
  ASSERT_TRUE(r_.doc_line->BatchCreate({l}).ok());
  // Voiding the document does not release its products: the line still counts, and IsUsed(10, 1)
  // stays true.
  ASSERT_TRUE(r_.doc_header->SetVoid(10, "CD001", "wrong", 1).ok());
  // No till transaction is stored to go with this line, so IsUsed must find product 2 by the line
  // alone.
  ASSERT_TRUE(tdb_->Exec("INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty) "
                         "VALUES (200, 10, 'POS1', 1, 2, 1)")
                  .ok());
  struct Case {
    int64_t tenant, product;
    bool want;
  };
  const Case cases[] = {{10, 1, true}, {10, 2, true}, {10, 3, false}, {11, 1, false}};
  for (const auto& c : cases) {
    auto r = r_.product->IsUsed(c.tenant, c.product);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.tenant << "/" << c.product;
  }
}

// Deleting a category and detaching products are separate steps. The products sit in category 2,
// which is not deleted here, so it is ClearCategoryID that empties their category_id.
TEST_F(ProductStoreTest, CategoryRemovalLeavesProductsToTheCaller) {
  model::Category root{.id = 1, .tenant_id = 10, .category_name = "Food", .sort_order = 2};
  model::Category child{.id = 2, .tenant_id = 10, .category_name = "Fruit", .parent_id = 1, .sort_order = 1};
  ASSERT_TRUE(r_.category->Create(root).ok());
  ASSERT_TRUE(r_.category->Create(child).ok());
  auto all = r_.category->ListAll(10);
  ASSERT_EQ(all->size(), 2u);
  // Fruit has sort_order 1 and its parent Food has 2, so a child can come before its parent. Code
  // that builds a tree from this list cannot rely on seeing parents first.
  EXPECT_EQ((*all)[0].id, 2);  // by sort_order

  Product a = Make(1, "P1", "Apple");
  a.category_id = 2;
  Product b = Make(2, "P2", "Pear");
  b.category_id = 2;
  Add(a);
  Add(b);
  ASSERT_TRUE(r_.product->SoftDelete(10, 2).ok());
  EXPECT_EQ(*r_.product->CountByCategoryID(10, 2), 1);  // live products only

  child.category_name = "Fresh fruit";
  child.sync_version = 42;  // never changed by an update
  ASSERT_TRUE(r_.category->Update(child).ok());
  auto got = r_.category->GetByID(10, 2);
  EXPECT_EQ(got->category_name, "Fresh fruit");
  // The 42 was dropped without an error: Update returned ok and the value from the creation
  // stayed.
  EXPECT_EQ(got->sync_version, 0);

  ASSERT_TRUE(r_.category->Delete(10, 1).ok());
  EXPECT_EQ(r_.category->GetByID(10, 2)->parent_id, 1);  // children keep their parent
  // This changes live and softly deleted products alike, while CountByCategoryID counts live ones
  // only. Here a count of 1 goes with two changed rows.
  ASSERT_TRUE(r_.product->ClearCategoryID(10, 2).ok());
  EXPECT_FALSE(r_.product->GetByID(10, 1)->category_id.valid);
  EXPECT_FALSE(r_.product->GetDeletedByID(10, 2)->category_id.valid);  // deleted ones too
}

TEST_F(ProductStoreTest, UnitsBrandsAndImages) {
  // Tenant 1's default units are seed rows.
  auto seeded = r_.unit->ListAll(1);
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(seeded->size(), 15u);
  // Unknown ids are skipped without an error: of 1, 3 and 77, two units come back.
  auto picked = r_.unit->ListByIDs(1, {1, 3, 77});
  EXPECT_EQ(picked->size(), 2u);
  EXPECT_TRUE(r_.unit->ListByIDs(1, {})->empty());
  // The seed units belong to tenant 1 alone, and a lookup for another tenant does not fall back on
  // them.
  EXPECT_TRUE(r_.unit->GetByID(10, 1).error().IsNoRows());

  model::Brand brand{.id = 5, .tenant_id = 10, .brand_name = "Acme"};
  ASSERT_TRUE(r_.brand->Create(brand).ok());
  brand.brand_name = "Acme Co";
  ASSERT_TRUE(r_.brand->Update(brand).ok());
  EXPECT_EQ(r_.brand->GetByID(10, 5)->brand_name, "Acme Co");
  ASSERT_TRUE(r_.brand->Delete(10, 5).ok());
  EXPECT_TRUE(r_.brand->ListAll(10)->empty());

  // Image b has the highest sort_order, 9, so only is_main can put it first. After it, c with 0
  // comes before a with 1.
  model::ProductImage a{.id = 1, .tenant_id = 10, .product_id = 1, .image_url = "a.png", .sort_order = 1};
  model::ProductImage b{
      .id = 2, .tenant_id = 10, .product_id = 1, .image_url = "b.png", .is_main = 1, .sort_order = 9};
  model::ProductImage c{.id = 3, .tenant_id = 10, .product_id = 1, .image_url = "c.png", .sort_order = 0};
  for (const auto& img : {a, b, c}) ASSERT_TRUE(r_.product_image->Create(img).ok());
  auto imgs = r_.product_image->ListByProductID(10, 1);
  ASSERT_EQ(imgs->size(), 3u);
  EXPECT_EQ((*imgs)[0].image_url, "b.png");  // the main image first, then by sort_order
  EXPECT_EQ((*imgs)[1].image_url, "c.png");
  ASSERT_TRUE(r_.product_image->DeleteByID(10, 2).ok());
  ASSERT_TRUE(r_.product_image->DeleteByProductID(11, 1).ok());  // another tenant: nothing
  // Three images less b leaves two. Had the call for tenant 11 reached these rows, there would be
  // none.
  EXPECT_EQ(r_.product_image->ListByProductID(10, 1)->size(), 2u);
  ASSERT_TRUE(r_.product_image->DeleteByProductID(10, 1).ok());
  EXPECT_TRUE(r_.product_image->ListByProductID(10, 1)->empty());
}

// Update also writes to a softly deleted product and leaves it deleted. It ignores product_code
// and sync_version without an error: p carries CHANGED and 8, but the row keeps P1 and 3.
TEST_F(ProductStoreTest, UpdateKeepsCodeAndDeletionState) {
  Product p = Make(1, "P1", "Apple");
  p.sync_version = 3;
  Add(p);
  ASSERT_TRUE(r_.product->SoftDelete(10, 1).ok());
  p.product_code = "CHANGED";
  p.product_name = "Green apple";
  p.retail_price = 9.9;
  p.sync_version = 8;
  ASSERT_TRUE(r_.product->Update(p).ok());
  auto got = r_.product->GetDeletedByID(10, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->product_code, "P1");
  EXPECT_EQ(got->product_name, "Green apple");
  EXPECT_EQ(got->retail_price, 9.9);
  EXPECT_EQ(got->sync_version, 3);
  EXPECT_TRUE(got->deleted_at.valid);
  p.tenant_id = 11;  // another tenant's row is never touched
  p.product_name = "Nope";
  // With tenant 11 in p no row matches, and the call still returns ok. The status alone does not
  // tell a caller that anything was changed.
  ASSERT_TRUE(r_.product->Update(p).ok());
  EXPECT_EQ(r_.product->GetDeletedByID(10, 1)->product_name, "Green apple");
}

}  // namespace
}  // namespace norla::repo
