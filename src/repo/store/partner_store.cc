/*
 * Stores partners with their categories, contacts and addresses, and also warehouses and payment
 * methods, as SQL with named parameters. Partners are soft-deleted and hidden from reads by
 * deleted_at, while the other tables lose their rows on Delete. Contacts, addresses and warehouses
 * have a default flag that Create and Update do not police. To move it, a caller runs ClearDefault
 * first and then writes the new default, on one executor inside a transaction, so the lock taken
 * by ClearDefault covers both steps.
 */
#include "repo/store/partner_store.h"

#include "db/db.h"
#include "db/like.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::Partner;
using model::PartnerAddress;
using model::PartnerCategory;
using model::PartnerContact;
using model::PaymentMethod;
using model::Warehouse;

// ---- PartnerStore -----------------------------------------------------------------------------------

Status PartnerStore::Create(const Partner& p) {
  // deleted_at is kept out of the insert along with the times, so a value left in the model cannot
  // create a partner that is already deleted.
  static const std::string kSql =
      db::InsertSQL<Partner>("md_partner", {"created_at", "updated_at", "deleted_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(p)));
}

Result<Partner> PartnerStore::GetByID(int64_t tenant_id, int64_t id) { return GetByID(*db_, tenant_id, id); }

// A soft-deleted partner is reported just like an id that does not exist. An inactive one is still
// returned, so old references to it can be resolved.
Result<Partner> PartnerStore::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<Partner>("SELECT * FROM md_partner WHERE tenant_id=:t AND id=:id AND deleted_at IS NULL",
                         {{"t", tenant_id}, {"id", id}});
}

Result<Paged<Partner>> PartnerStore::List(int64_t tenant_id, core::PageQuery& q) {
  db::Params params{{"t", tenant_id}};
  // Inactive partners are left out here, although GetByID finds them.
  std::string where = "FROM md_partner WHERE tenant_id=:t AND deleted_at IS NULL AND is_active=1";
  // An empty keyword adds no condition and lists every active partner. The parentheses keep the OR
  // from bypassing the tenant, deleted and active conditions before it.
  if (!q.keyword.empty()) {
    where += " AND (partner_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
             " OR pinyin_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(q.keyword));
  }
  // DESC applies to id alone: sort_order runs upwards and, within one value, the higher id comes
  // first. Partners with (sort_order, id) of (1,5), (1,9) and (2,7) come out as 9, 5, 7.
  return ReadPage<Partner>(*db_, "SELECT * ", where, "sort_order,id DESC", std::move(params), q);
}

// Returns one capped list without a total, where List gives pages. Both filters are optional, and
// each adds its condition together with its parameter, so the SQL never names a parameter that was
// not bound.
Result<std::vector<Partner>> PartnerStore::Search(int64_t tenant_id, std::string_view keyword,
                                                  std::string_view partner_type, int64_t limit) {
  db::Params params{{"t", tenant_id}};
  std::string sql = "SELECT * FROM md_partner WHERE tenant_id=:t AND deleted_at IS NULL AND is_active=1";
  if (!keyword.empty()) {
    sql += " AND (partner_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
           " OR pinyin_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
    params.Add("kw", Contains(keyword));
  }
  if (!partner_type.empty()) {
    // The type is matched as a substring, so a filter of "supp" would find a stored "supplier".
    sql += " AND partner_type LIKE :type" + std::string(db::LikeCollate(db_->dialect()));
    params.Add("type", Contains(partner_type));
  }
  // Ties in sort_order go to the lower id here, the reverse of List.
  sql += " ORDER BY sort_order,id LIMIT :limit";
  // Zero or a negative limit becomes 20; a positive one such as 50 is used as given.
  params.Add("limit", limit <= 0 ? int64_t{20} : limit);
  return db_->Select<Partner>(sql, params);
}

Status PartnerStore::SoftDelete(int64_t tenant_id, int64_t id) {
  // Only the partner row is stamped. Its contacts and addresses stay in their tables, and their
  // own reads do not check the partner's deleted_at.
  return WriteStatus(db_->Exec(
      db::Sql<"UPDATE md_partner SET deleted_at={now} WHERE tenant_id=:t AND id=:id">(db_->dialect()),
      {{"t", tenant_id}, {"id", id}}));
}

Status PartnerStore::Update(const Partner& p) {
  // The second list names columns the update must leave alone, whatever the model holds: the
  // creation data stays as first written, and deleted_at can be neither set nor cleared this way.
  // updated_at is on that list because the last argument sets it from the database clock.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<Partner>(
        "md_partner", {"id", "tenant_id"},
        {"sync_version", "device_id", "created_by", "created_at", "updated_at", "deleted_at"},
        db::Expand("updated_at={now}", d));
  });
  return WriteStatus(db_->Exec(kSql(db_->dialect()), db::Bind(p)));
}

// ---- PartnerCategoryStore ---------------------------------------------------------------------------

Status PartnerCategoryStore::Create(const PartnerCategory& c) {
  static const std::string kSql =
      db::InsertSQL<PartnerCategory>("md_partner_category", {"created_at", "updated_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(c)));
}

// Removes the row itself. Partners that refer to the category are not changed here.
Status PartnerCategoryStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("DELETE FROM md_partner_category WHERE tenant_id=:t AND id=:id",
                               {{"t", tenant_id}, {"id", id}}));
}

Result<PartnerCategory> PartnerCategoryStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<PartnerCategory>("SELECT * FROM md_partner_category WHERE tenant_id=:t AND id=:id",
                                   {{"t", tenant_id}, {"id", id}});
}

// Returns the whole set without paging, with the id as a fixed order among equal sort_order
// values.
Result<std::vector<PartnerCategory>> PartnerCategoryStore::ListAll(int64_t tenant_id) {
  return db_->Select<PartnerCategory>(
      "SELECT * FROM md_partner_category WHERE tenant_id=:t ORDER BY sort_order,id", {{"t", tenant_id}});
}

Status PartnerCategoryStore::Update(const PartnerCategory& c) {
  // Built once per dialect, since the expanded {now} is part of the text.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<PartnerCategory>("md_partner_category", {"id", "tenant_id"},
                                          {"sync_version", "created_at", "updated_at"},
                                          db::Expand("updated_at={now}", d));
  });
  return WriteStatus(db_->Exec(kSql(db_->dialect()), db::Bind(c)));
}

// ---- PartnerContactStore ----------------------------------------------------------------------------

namespace {

// The partner's row stands for its contacts and addresses: two writers of a new default take turns, so
// the second clears the first's default too and one default remains.
Status LockPartner(db::Executor& ex, int64_t tenant_id, int64_t partner_id) {
  // The selected id is not used; the read is made for the lock. That lock ends with the
  // transaction, so the executor must stay in the same one until the new default is written.
  auto held = ex.Get<int64_t>(
      db::Sql<"SELECT id FROM md_partner WHERE tenant_id=:t AND id=:p{for_update}">(ex.dialect()),
      {{"t", tenant_id}, {"p", partner_id}});
  // No such partner is not an error: there is nothing to lock, and the caller's UPDATE goes ahead.
  // Any other failure stops the work before a flag is cleared.
  if (!held.ok() && !held.error().IsNoRows()) return held.error();
  return core::Ok();
}

}  // namespace

Status PartnerContactStore::ClearDefault(int64_t tenant_id, int64_t partner_id) {
  return ClearDefault(*db_, tenant_id, partner_id);
}

// Clears the flag on every contact of the partner, so there is no default until the caller writes
// one. The usual order in one transaction is ClearDefault, then Create or Update with is_default
// set; the other way round would clear the new default as well.
Status PartnerContactStore::ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) {
  // The lock must come before the UPDATE. Otherwise two transactions could each clear the old flag
  // without seeing the other's uncommitted contact, and both would commit a default.
  NORLA_TRY(LockPartner(ex, tenant_id, partner_id));
  return WriteStatus(
      ex.Exec("UPDATE md_partner_contact SET is_default=0 WHERE tenant_id=:t AND partner_id=:p",
              {{"t", tenant_id}, {"p", partner_id}}));
}

Status PartnerContactStore::Create(const PartnerContact& c) { return Create(*db_, c); }

// Writes is_default as given and does not look at the partner's other contacts.
Status PartnerContactStore::Create(db::Executor& ex, const PartnerContact& c) {
  static const std::string kSql =
      db::InsertSQL<PartnerContact>("md_partner_contact", {"created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(c)));
}

// Deleting the default contact does not promote another one.
Status PartnerContactStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("DELETE FROM md_partner_contact WHERE tenant_id=:t AND id=:id",
                               {{"t", tenant_id}, {"id", id}}));
}

Result<PartnerContact> PartnerContactStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<PartnerContact>("SELECT * FROM md_partner_contact WHERE tenant_id=:t AND id=:id",
                                  {{"t", tenant_id}, {"id", id}});
}

// The default contact comes first, then the rest by id, so the first element is the default
// whenever one is set.
Result<std::vector<PartnerContact>> PartnerContactStore::ListByPartnerID(int64_t tenant_id,
                                                                         int64_t partner_id) {
  return db_->Select<PartnerContact>(
      "SELECT * FROM md_partner_contact WHERE tenant_id=:t AND partner_id=:p ORDER BY is_default DESC,id",
      {{"t", tenant_id}, {"p", partner_id}});
}

Status PartnerContactStore::Update(const PartnerContact& c) { return Update(*db_, c); }

// partner_id is excluded from the update, so a contact cannot be moved to another partner; a
// changed value in the model is ignored.
Status PartnerContactStore::Update(db::Executor& ex, const PartnerContact& c) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<PartnerContact>("md_partner_contact", {"id", "tenant_id"},
                                         {"partner_id", "created_at", "updated_at"},
                                         db::Expand("updated_at={now}", d));
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(c)));
}

// ---- PartnerAddressStore ----------------------------------------------------------------------------

Status PartnerAddressStore::ClearDefault(int64_t tenant_id, int64_t partner_id) {
  return ClearDefault(*db_, tenant_id, partner_id);
}

// Locks the same partner row as the contact version, so changes of a default contact and a default
// address of one partner also wait for each other.
Status PartnerAddressStore::ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) {
  NORLA_TRY(LockPartner(ex, tenant_id, partner_id));
  return WriteStatus(
      ex.Exec("UPDATE md_partner_address SET is_default=0 WHERE tenant_id=:t AND partner_id=:p",
              {{"t", tenant_id}, {"p", partner_id}}));
}

Status PartnerAddressStore::Create(const PartnerAddress& a) { return Create(*db_, a); }

// As with contacts, the default flag is stored as given; call ClearDefault first on the same
// executor when this address is to be the default.
Status PartnerAddressStore::Create(db::Executor& ex, const PartnerAddress& a) {
  static const std::string kSql =
      db::InsertSQL<PartnerAddress>("md_partner_address", {"created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(a)));
}

Status PartnerAddressStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("DELETE FROM md_partner_address WHERE tenant_id=:t AND id=:id",
                               {{"t", tenant_id}, {"id", id}}));
}

Result<PartnerAddress> PartnerAddressStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<PartnerAddress>("SELECT * FROM md_partner_address WHERE tenant_id=:t AND id=:id",
                                  {{"t", tenant_id}, {"id", id}});
}

// The order puts the default address first, so a caller can preselect the first entry.
Result<std::vector<PartnerAddress>> PartnerAddressStore::ListByPartnerID(int64_t tenant_id,
                                                                         int64_t partner_id) {
  return db_->Select<PartnerAddress>(
      "SELECT * FROM md_partner_address WHERE tenant_id=:t AND partner_id=:p ORDER BY is_default DESC,id",
      {{"t", tenant_id}, {"p", partner_id}});
}

Status PartnerAddressStore::Update(const PartnerAddress& a) { return Update(*db_, a); }

// The address keeps its partner: partner_id is skipped, and the row is picked by id and tenant_id.
Status PartnerAddressStore::Update(db::Executor& ex, const PartnerAddress& a) {
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<PartnerAddress>("md_partner_address", {"id", "tenant_id"},
                                         {"partner_id", "created_at", "updated_at"},
                                         db::Expand("updated_at={now}", d));
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(a)));
}

// ---- WarehouseStore ---------------------------------------------------------------------------------

Status WarehouseStore::ClearDefault(int64_t tenant_id) { return ClearDefault(*db_, tenant_id); }

// Warehouses have no parent partner, so the scope of the default, and of the lock, is the whole
// tenant.
Status WarehouseStore::ClearDefault(db::Executor& ex, int64_t tenant_id) {
  // The tenant's row stands for its warehouses: two writers of a new default take turns, so the second
  // clears the first's default too and one default remains.
  auto held = ex.Get<int64_t>(db::Sql<"SELECT id FROM sys_tenant WHERE id=:t{for_update}">(ex.dialect()),
                              {{"t", tenant_id}});
  // A missing tenant row is tolerated, as there is nothing to lock; other errors, such as a failed
  // lock, return before any flag changes.
  if (!held.ok() && !held.error().IsNoRows()) return held.error();
  // Touches every warehouse of the tenant, including the one about to become the default, so the
  // new flag has to be written afterwards.
  return WriteStatus(ex.Exec("UPDATE md_warehouse SET is_default=0 WHERE tenant_id=:t", {{"t", tenant_id}}));
}

Status WarehouseStore::Create(const Warehouse& w) { return Create(*db_, w); }

// Does not clear an earlier default; that is the caller's step before this one.
Status WarehouseStore::Create(db::Executor& ex, const Warehouse& w) {
  static const std::string kSql = db::InsertSQL<Warehouse>("md_warehouse", {"created_at", "updated_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(w)));
}

Status WarehouseStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(
      db_->Exec("DELETE FROM md_warehouse WHERE tenant_id=:t AND id=:id", {{"t", tenant_id}, {"id", id}}));
}

Result<Warehouse> WarehouseStore::GetByID(int64_t tenant_id, int64_t id) {
  return GetByID(*db_, tenant_id, id);
}

// With the caller's executor the read belongs to its transaction and sees a warehouse created
// there but not yet committed.
Result<Warehouse> WarehouseStore::GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) {
  return ex.Get<Warehouse>("SELECT * FROM md_warehouse WHERE tenant_id=:t AND id=:id",
                           {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<Warehouse>> WarehouseStore::ListAll(int64_t tenant_id) {
  // Has no condition on any status column, so callers get all the tenant's warehouses.
  return db_->Select<Warehouse>("SELECT * FROM md_warehouse WHERE tenant_id=:t ORDER BY sort_order,id",
                                {{"t", tenant_id}});
}

Status WarehouseStore::Update(const Warehouse& w) { return Update(*db_, w); }

Status WarehouseStore::Update(db::Executor& ex, const Warehouse& w) {
  // warehouse_code is skipped, so the code given at creation stays; a different one in the model
  // is silently ignored.
  static const db::PerDialect kSql([](const db::Dialect& d) {
    return db::UpdateSQL<Warehouse>("md_warehouse", {"id", "tenant_id"},
                                    {"warehouse_code", "sync_version", "created_at", "updated_at"},
                                    db::Expand("updated_at={now}", d));
  });
  return WriteStatus(ex.Exec(kSql(ex.dialect()), db::Bind(w)));
}

// ---- PaymentMethodStore -----------------------------------------------------------------------------

Status PaymentMethodStore::Create(const PaymentMethod& m) { return Create(*db_, m); }

// created_at is the one column kept out of the insert here.
Status PaymentMethodStore::Create(db::Executor& ex, const PaymentMethod& m) {
  static const std::string kSql = db::InsertSQL<PaymentMethod>("md_payment_method", {"created_at"});
  return WriteStatus(ex.Exec(kSql, db::Bind(m)));
}

// A real delete; records elsewhere that name this payment method are not checked or changed by
// this statement.
Status PaymentMethodStore::Delete(int64_t tenant_id, int64_t id) {
  return WriteStatus(db_->Exec("DELETE FROM md_payment_method WHERE tenant_id=:t AND id=:id",
                               {{"t", tenant_id}, {"id", id}}));
}

Result<PaymentMethod> PaymentMethodStore::GetByID(int64_t tenant_id, int64_t id) {
  return db_->Get<PaymentMethod>("SELECT * FROM md_payment_method WHERE tenant_id=:t AND id=:id",
                                 {{"t", tenant_id}, {"id", id}});
}

Result<std::vector<PaymentMethod>> PaymentMethodStore::ListAll(int64_t tenant_id) {
  return db_->Select<PaymentMethod>(
      "SELECT * FROM md_payment_method WHERE tenant_id=:t ORDER BY sort_order,id", {{"t", tenant_id}});
}

Status PaymentMethodStore::Update(const PaymentMethod& m) {
  // A plain string is enough, without the per-dialect cache, because no current time is written
  // and the text is the same for every dialect. method_code is skipped and so stays as created.
  static const std::string kSql = db::UpdateSQL<PaymentMethod>("md_payment_method", {"id", "tenant_id"},
                                                               {"method_code", "sync_version", "created_at"});
  return WriteStatus(db_->Exec(kSql, db::Bind(m)));
}

// ---- fill -------------------------------------------------------------------------------------------

void FillPartnerStore(Repos& r) {
  // Needs r.db to be set beforehand. The stores share that one handle, and each keeps it alive
  // through its own shared pointer.
  r.partner = std::make_shared<PartnerStore>(r.db);
  r.partner_category = std::make_shared<PartnerCategoryStore>(r.db);
  r.partner_contact = std::make_shared<PartnerContactStore>(r.db);
  r.partner_address = std::make_shared<PartnerAddressStore>(r.db);
  r.warehouse = std::make_shared<WarehouseStore>(r.db);
  r.payment_method = std::make_shared<PaymentMethodStore>(r.db);
}

}  // namespace norla::repo::store
