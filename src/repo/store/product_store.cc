/*
 * Reads and writes the product catalogue tables with SQL bound to named parameters, every
 * statement limited to one tenant or keyed by the tenant in the model. A product row has two
 * states, live while deleted_at is NULL and soft-deleted once it is set; SoftDelete and Restore
 * move it between them, and HardDelete removes it from the second. Inserts and updates are
 * generated from the model's fields, less the columns named in an exclusion list. Where a method
 * has two forms, the short one passes the shared database as the executor, so both run the same
 * statement. FillProductStore puts the stores into the repository set.
 */
#include "repo/store/product_store.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::Barcode;
using model::Brand;
using model::Category;
using model::Product;
using model::ProductImage;
using model::Unit;

// ---- ProductStore -----------------------------------------------------------------------------------

Status ProductStore::ClearCategoryID(int64_t tenant_id, int64_t category_id) {
  // There is no deleted_at test here, so soft-deleted products lose the category too. Otherwise a
  // product restored later would still point at a category that may be gone by then.
  return WriteStatus(db_->Exec("UPDATE md_product SET category_id=NULL WHERE tenant_id=:t AND category_id=:c",
                               {{"t", tenant_id}, {"c", category_id}}));
}

Result<int64_t> ProductStore::CountByCategoryID(int64_t tenant_id, int64_t category_id) {
  // Counts live products only, so the result can be 0 while soft-deleted products still refer to
  // the category; ClearCategoryID reaches those as well.
  return db_->Get<int64_t>(
      "SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND category_id=:c AND deleted_at IS NULL",
      {{"t", tenant_id}, {"c", category_id}});
}

Status ProductStore::Create(const Product& p) { return Create(*db_, p); }

Status ProductStore::Create(db::Executor& ex, const Product& p) {
  // The text is built on the first call and reused, which works for any dialect because nothing in
  // it depends on one. The listed time columns are left out of the insert, so values set in the
  // model for them are not stored.
  static const std::string kSql =
      db::InsertSQL<Product>("md_product", {"created_at", "updated_at", "deleted_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(p)));
}

// exclude_id lets a product keep its own name during an edit: with product 7 being renamed, row 7
// is not counted against itself. For a new product pass an id that no row has. Names of
// soft-deleted products count as free.
Result<bool> ProductStore::ExistsByName(int64_t tenant_id, std::string_view name, int64_t exclude_id) {
  auto n = db_->Get<int64_t>(
      "SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND product_name=:name AND id!=:id AND "
      "deleted_at IS NULL",
      {{"t", tenant_id}, {"name", name}, {"id", exclude_id}});
  if (!n.ok()) return n.error();
  return *n > 0;
}

// Returns those of the given names that live products already use, sorted and without duplicates.
// The order of the input is lost, and an empty input gives an empty result without any query.
Result<std::vector<std::string>> ProductStore::ExistingNames(int64_t tenant_id,
                                                             const std::vector<std::string>& names) {
  // Bounds the number of values in one IN list, since databases limit the parameters of a
  // statement. For example 1200 names run as three queries of 500, 500 and 200.
  constexpr size_t kChunk = 500;
  std::vector<std::string> out;
  for (size_t start = 0; start < names.size(); start += kChunk) {
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(start);
    // The last chunk may be short, hence the min: with 1200 names and start at 1000 it takes 200,
    // where a full 500 would run past the end of the vector.
    const std::vector<std::string> chunk(
        first, first + static_cast<std::ptrdiff_t>(std::min(kChunk, names.size() - start)));
    // A failing chunk ends the whole call with its error; names found by earlier chunks are
    // dropped, so a caller never takes a partial list for a full one.
    NORLA_ASSIGN_OR_RETURN(auto found,
                           db_->Select<std::string>("SELECT DISTINCT product_name FROM md_product "
                                                    "WHERE tenant_id=:t AND deleted_at IS NULL "
                                                    "AND product_name IN (:names)",
                                                    {{"t", tenant_id}, {"names", db::In(chunk)}}));
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // DISTINCT works within one query only. A name given twice can fall into two chunks and be found
  // by both, so the joined list is sorted to bring equal names together and unique can drop them.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Product> ProductStore::GetByBarcode(int64_t tenant_id, std::string_view barcode) {
  // The join compares the tenant as well as the product id, so a barcode row of another tenant
  // cannot lead to this product. A soft-deleted product is not found by its barcode, even while
  // the barcode row remains.
  return db_->Get<Product>(
      "SELECT p.* FROM md_product p JOIN md_barcode b ON b.product_id=p.id AND b.tenant_id=p.tenant_id "
      "WHERE p.tenant_id=:t AND b.barcode=:code AND p.deleted_at IS NULL",
      {{"t", tenant_id}, {"code", barcode}});
}

Result<Product> ProductStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<Product>("SELECT * FROM md_product WHERE tenant_id=:t AND id=:id AND deleted_at IS NULL",
                           {{"t", tenant_id}, {"id", id}});
}

Result<Product> ProductStore::GetDeletedByID(int64_t tenant_id, int64_t id) {
  // The counterpart of GetByID: a product is visible to exactly one of the two, depending on
  // deleted_at.
  return db_->Get<Product>(
      "SELECT * FROM md_product WHERE tenant_id=:t AND id=:id AND deleted_at IS NOT NULL",
      {{"t", tenant_id}, {"id", id}});
}

Status ProductStore::HardDelete(int64_t tenant_id, int64_t id) {
  // The deleted_at test means a live product is not removed by this call; it must go through
  // SoftDelete first. The statement names md_product alone, and barcodes and images have their own
  // DeleteByProductID.
  return WriteStatus(
      db_->Exec("DELETE FROM md_product WHERE tenant_id=:t AND id=:id AND deleted_at IS NOT NULL",
                {{"t", tenant_id}, {"id", id}}));
}

// True if a document line or a till line refers to the product. EXISTS yields 0 or 1 and can stop
// at the first match, so this costs less than counting lines. A failed query is returned as an
// error and not as "unused".
Result<bool> ProductStore::IsUsed(int64_t tenant_id, int64_t id) {
  // Lines of every status count, drafts and voided documents included.
  auto doc =
      db_->Get<int64_t>("SELECT EXISTS(SELECT 1 FROM biz_doc_line WHERE tenant_id=:t AND product_id=:id)",
                        {{"t", tenant_id}, {"id", id}});
  if (!doc.ok()) return doc.error();
  // One reference settles the answer, so the till lines are not searched then.
  if (*doc != 0) return true;
  auto pos = db_->Get<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM pos_transaction_line WHERE tenant_id=:t AND product_id=:id)",
      {{"t", tenant_id}, {"id", id}});
  if (!pos.ok()) return pos.error();
  return *pos != 0;
}

// Lists live and active products; inactive ones are hidden here but remain reachable through
// GetByID and ListByIDs.
Result<Paged<Product>> ProductStore::List(int64_t tenant_id, core::PageQuery& q) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM md_product WHERE tenant_id=:t AND deleted_at IS NULL AND is_active=1";
  // The parentheses are needed: AND binds tighter than OR, so without them a match on pinyin_name
  // or product_code would ignore the tenant and the deleted and active tests. One bound :kw serves
  // the three comparisons.
  if (!q.keyword.empty()) {
    where += " AND (product_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR pinyin_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR product_code LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(q.keyword));
  }
  // The select list is passed apart from the FROM text. The id after sort_order gives products of
  // equal sort_order a fixed order, so that they do not change places between pages.
  return ReadPage<Product>(*db_, "SELECT * ", where, "sort_order,id DESC", std::move(params), q);
}

Result<std::vector<Product>> ProductStore::ListByIDs(int64_t tenant_id, const std::vector<int64_t>& ids) {
  return SelectByIDs<Product>(*db_, "SELECT * FROM md_product WHERE tenant_id=:t AND id IN (:ids)", tenant_id,
                              ids);
}

// Most recently deleted first, with the id to settle equal times. Unlike List it does not test
// is_active, so inactive products appear here too, and the keyword is not compared with
// pinyin_name.
Result<Paged<Product>> ProductStore::ListDeleted(int64_t tenant_id, core::PageQuery& q) {
  db::Params params{{"t", tenant_id}};
  std::string where = "FROM md_product WHERE tenant_id=:t AND deleted_at IS NOT NULL";
  if (!q.keyword.empty()) {
    where += " AND (product_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR product_code LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(q.keyword));
  }
  return ReadPage<Product>(*db_, "SELECT * ", where, "deleted_at DESC,id DESC", std::move(params), q);
}

Status ProductStore::Restore(int64_t tenant_id, int64_t id) {
  // Clears deleted_at and nothing else, so the product returns with the is_active value and
  // category it has in the row.
  return WriteStatus(db_->Exec(
      "UPDATE md_product SET deleted_at=NULL WHERE tenant_id=:t AND id=:id AND deleted_at IS NOT NULL",
      {{"t", tenant_id}, {"id", id}}));
}

Status ProductStore::SoftDelete(int64_t tenant_id, int64_t id) {
  // Requiring deleted_at IS NULL keeps the time of the first deletion: a second call matches no
  // row and cannot move the product up in ListDeleted. {now} becomes the current-time expression
  // of the database in use.
  return WriteStatus(db_->Exec(
      db::Sql<"UPDATE md_product SET deleted_at={now} WHERE tenant_id=:t AND id=:id AND deleted_at IS NULL">(
          db_->dialect()),
      {{"t", tenant_id}, {"id", id}}));
}

Status ProductStore::Update(const Product& p) { return Update(*db_, p); }

// The row is found by id and tenant_id. The second list names columns an edit must not overwrite
// from the model: the product code, the origin of the row, its sync version and its times. With
// deleted_at among them, an update can neither delete nor restore a product.
Status ProductStore::Update(db::Executor& ex, const Product& p) {
  // updated_at is excluded from the model's columns and set by the database clock. That expression
  // differs between databases, so a text is kept for each dialect and chosen by the executor's
  // own.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<Product>(
        "md_product", {"id", "tenant_id"},
        {"product_code", "sync_version", "device_id", "created_by", "created_at", "updated_at", "deleted_at"},
        db::Expand("updated_at={now}", d));
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(p)));
}

// ---- BarcodeStore -----------------------------------------------------------------------------------

Status BarcodeStore::Create(const Barcode& b) { return Create(*db_, b); }

Status BarcodeStore::Create(db::Executor& ex, const Barcode& b) {
  static const std::string kSql = db::InsertSQL<Barcode>("md_barcode", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(b)));
}

Status BarcodeStore::DeleteByID(int64_t tenant_id, int64_t id) {
  return WriteStatus(
      db_->Exec("DELETE FROM md_barcode WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Status BarcodeStore::DeleteByProductID(int64_t tenant_id, int64_t product_id) {
  return DeleteByProductID(*db_, tenant_id, product_id);
}

Status BarcodeStore::DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) {
  // Removes the barcodes of one product together. With the executor form the caller can delete and
  // recreate them in one transaction.
  return WriteStatus(ex.Exec("DELETE FROM md_barcode WHERE tenant_id=:t AND product_id=:p",
                             {{"t", tenant_id}, {"p", product_id}}));
}

Result<std::vector<Barcode>> BarcodeStore::ListByProductID(int64_t tenant_id, int64_t product_id) {
  // No ORDER BY, so callers must not rely on the order of the barcodes.
  return db_->Select<Barcode>("SELECT * FROM md_barcode WHERE tenant_id=:t AND product_id=:p",
                              {{"t", tenant_id}, {"p", product_id}});
}

// ---- CategoryStore ----------------------------------------------------------------------------------

Status CategoryStore::Create(const Category& c) {
  static const std::string kSql = db::InsertSQL<Category>("md_category", {"created_at", "updated_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(c)));
}

Status CategoryStore::Delete(int64_t tenant_id, int64_t id) {
  // A real delete, as categories have no deleted_at. It does not touch md_product; ClearCategoryID
  // is what detaches the products.
  return WriteStatus(
      db_->Exec("DELETE FROM md_category WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<Category> CategoryStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<Category>("SELECT * FROM md_category WHERE tenant_id=:t AND id=:id",
                            {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<Category>> CategoryStore::ListAll(int64_t tenant_id) {
  // The id breaks ties, so categories of equal sort_order keep the same order from call to call.
  return db_->Select<Category>("SELECT * FROM md_category WHERE tenant_id=:t ORDER BY sort_order,id",
                               {{"t", tenant_id}});
}

Status CategoryStore::Update(const Category& c) {
  // Same scheme as for products: updated_at comes from the database clock, so the text depends on
  // the dialect.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<Category>("md_category", {"id", "tenant_id"},
                                   {"sync_version", "created_at", "updated_at"},
                                   db::Expand("updated_at={now}", d));
  });
  return WriteStatus(db_->Exec(kSql(db_->dialect()), db::Bind(c)));
}

// ---- BrandStore -------------------------------------------------------------------------------------

Status BrandStore::Create(const Brand& b) {
  static const std::string kSql = db::InsertSQL<Brand>("md_brand", {"created_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(b)));
}

Status BrandStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(
      db_->Exec("DELETE FROM md_brand WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<Brand> BrandStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<Brand>("SELECT * FROM md_brand WHERE tenant_id=:t AND id=:id",
                         {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<Brand>> BrandStore::ListAll(int64_t tenant_id) {
  return db_->Select<Brand>("SELECT * FROM md_brand WHERE tenant_id=:t ORDER BY sort_order,id",
                            {{"t", tenant_id}});
}

Status BrandStore::Update(const Brand& b) {
  // No time column is written here, so one text fits every dialect and a plain static string is
  // enough. Units are updated the same way.
  static const std::string kSql =
      db::UpdateSQL<Brand>("md_brand", {"id", "tenant_id"}, {"sync_version", "created_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(b)));
}

// ---- UnitStore --------------------------------------------------------------------------------------

Status UnitStore::Create(const Unit& u) {
  static const std::string kSql = db::InsertSQL<Unit>("md_unit", {"created_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(u)));
}

Status UnitStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(
      db_->Exec("DELETE FROM md_unit WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<Unit> UnitStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<Unit>("SELECT * FROM md_unit WHERE tenant_id=:t AND id=:id",
                        {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<Unit>> UnitStore::ListAll(int64_t tenant_id) {
  return db_->Select<Unit>("SELECT * FROM md_unit WHERE tenant_id=:t ORDER BY sort_order,id",
                           {{"t", tenant_id}});
}

Result<std::vector<Unit>> UnitStore::ListByIDs(int64_t tenant_id, const std::vector<int64_t>& ids) {
  // Rows come back in no stated order, so match them to ids by their id field and not by position.
  return SelectByIDs<Unit>(*db_, "SELECT * FROM md_unit WHERE tenant_id=:t AND id IN (:ids)", tenant_id, ids);
}

Status UnitStore::Update(const Unit& u) {
  static const std::string kSql =
      db::UpdateSQL<Unit>("md_unit", {"id", "tenant_id"}, {"sync_version", "created_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(u)));
}

// ---- ProductImageStore ------------------------------------------------------------------------------

Status ProductImageStore::Create(const ProductImage& img) { return Create(*db_, img); }

Status ProductImageStore::Create(db::Executor& ex, const ProductImage& img) {
  static const std::string kSql = db::InsertSQL<ProductImage>("md_product_image", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(img)));
}

Status ProductImageStore::DeleteByID(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("DELETE FROM md_product_image WHERE tenant_id=:t AND id=:id",
                               {{"t", tenant_id}, {"id", id}}));
}

Status ProductImageStore::DeleteByProductID(int64_t tenant_id, int64_t product_id) {
  return DeleteByProductID(*db_, tenant_id, product_id);
}

Status ProductImageStore::DeleteByProductID(db::Executor& ex, int64_t tenant_id, int64_t product_id) {
  return WriteStatus(ex.Exec("DELETE FROM md_product_image WHERE tenant_id=:t AND product_id=:p",
                             {{"t", tenant_id}, {"p", product_id}}));
}

Result<std::vector<ProductImage>> ProductImageStore::ListByProductID(int64_t tenant_id, int64_t product_id) {
  // The main image comes first because is_main sorts descending, then the rest by sort_order and
  // id. A caller that wants one picture can take the first element, after checking that the list
  // is not empty.
  return db_->Select<ProductImage>(
      "SELECT * FROM md_product_image WHERE tenant_id=:t AND product_id=:p ORDER BY is_main "
      "DESC,sort_order,id",
      {{"t", tenant_id}, {"p", product_id}});
}

// ---- fill -------------------------------------------------------------------------------------------

void FillProductStore(Repos& r) {
  // r.db has to be set before this runs, as the stores copy the pointer here; replacing r.db later
  // does not reach them.
  r.product = std::make_shared<ProductStore>(r.db);
  r.barcode = std::make_shared<BarcodeStore>(r.db);
  r.category = std::make_shared<CategoryStore>(r.db);
  r.brand = std::make_shared<BrandStore>(r.db);
  r.unit = std::make_shared<UnitStore>(r.db);
  r.product_image = std::make_shared<ProductImageStore>(r.db);
}

}  // namespace norla::repo::store
