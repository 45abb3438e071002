/*
 * Keeps chain stores, the assignment of users to stores and per-store product prices in three
 * tables. Reads map rows straight to model types through Get, Select or ReadPage, and writes turn
 * the result of Exec into a Status. Every read, update and delete filters on the tenant, so an id
 * from another tenant matches nothing. No method takes an executor, so each call runs on the
 * shared handle by itself. The classes are local to this file and are reached only through the
 * pointers that FillChainStore puts into Repos.
 */
#include <memory>
#include <string>

#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/store_helpers.h"
#include "repo/store_repo.h"

namespace norla::repo::store {

using core::Result;
using core::Status;
using model::Store;
using model::StorePriceRule;
using model::StoreUser;

namespace {

// The stamps of these tables are local time on both engines, so every write names them itself
// rather than leaving them to a column default (MySQL's would be the server's UTC).
class ChainStoreStore : public StoreRepo {
 public:
  explicit ChainStoreStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The named parameters are bound from the record, but both stamps come from {now_local}, which
  // db::Sql expands for the dialect in use. Any stamps the caller set in the record are therefore
  // ignored.
  Status Create(const Store& s) override {
    return WriteStatus(db_->Exec(
        db::Sql<
            "INSERT INTO chain_store (id,tenant_id,store_code,store_name,is_hq,parent_id,warehouse_id,"
            "address,contact_name,contact_phone,status,created_at,updated_at) VALUES (:id,:tenant_id,"
            ":store_code,:store_name,:is_hq,:parent_id,:warehouse_id,:address,:contact_name,:contact_phone,"
            ":status,{now_local},{now_local})">(db_->dialect()),
        db::Bind(s)));
  }

  // The is_hq=0 condition protects the headquarters: a call with its id matches no row and leaves
  // it in place.
  Status Delete(int64_t tenant_id, int64_t id) override {
    return WriteStatus(db_->Exec("DELETE FROM chain_store WHERE tenant_id=:t AND id=:id AND is_hq=0",
                                 {{"t", tenant_id}, {"id", id}}));
  }

  Result<Store> GetByCode(int64_t tenant_id, std::string_view code) override {
    return db_->Get<Store>("SELECT * FROM chain_store WHERE tenant_id=:t AND store_code=:c",
                           {{"t", tenant_id}, {"c", code}});
  }

  Result<Store> GetByID(int64_t tenant_id, int64_t id) override {
    return db_->Get<Store>("SELECT * FROM chain_store WHERE tenant_id=:t AND id=:id",
                           {{"t", tenant_id}, {"id", id}});
  }

  // Status is not checked, so a headquarters whose status is not 1 is still returned.
  Result<Store> GetHQ(int64_t tenant_id) override {
    return db_->Get<Store>("SELECT * FROM chain_store WHERE tenant_id=:t AND is_hq=1 LIMIT 1",
                           {{"t", tenant_id}});
  }

  // Pages over stores of every status, unlike ListAll.
  Result<Paged<Store>> List(int64_t tenant_id, core::PageQuery& q) override {
    return ReadPage<Store>(*db_, "SELECT * ", "FROM chain_store WHERE tenant_id=:t",
                           "is_hq DESC,store_code ASC", db::Params{{"t", tenant_id}}, q);
  }

  // Despite the name, only stores with status 1 are returned. Headquarters sorts first whatever
  // its code: with headquarters Z9 and branches B2 and A1 the order is Z9, A1, B2.
  Result<std::vector<Store>> ListAll(int64_t tenant_id) override {
    return db_->Select<Store>(
        "SELECT * FROM chain_store WHERE tenant_id=:t AND status=1 ORDER BY is_hq DESC,store_code ASC",
        {{"t", tenant_id}});
  }

  // The store code, the headquarters flag, the parent and created_at are not in the SET list, so
  // changes to them in the record are silently left out.
  Status Update(const Store& s) override {
    return WriteStatus(db_->Exec(
        db::Sql<
            "UPDATE chain_store SET store_name=:store_name, warehouse_id=:warehouse_id, address=:address, "
            "contact_name=:contact_name, contact_phone=:contact_phone, status=:status, "
            "updated_at={now_local} WHERE id=:id AND tenant_id=:tenant_id">(db_->dialect()),
        db::Bind(s)));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class StoreUserStore : public StoreUserRepo {
 public:
  explicit StoreUserStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The statement text is built once, on the first call, and reused. It is a plain insert, so a
  // row that clashes with a unique key fails instead of replacing the old one.
  Status Assign(const StoreUser& a) override {
    static const std::string kSql = db::InsertSQL<StoreUser>("chain_store_user");
    return WriteStatus(db_->Exec(kSql, db::Bind(a)));
  }

  // With several assignments this returns just one, and no order decides which; ListByUser gives
  // them all.
  Result<StoreUser> GetUserStore(int64_t tenant_id, int64_t user_id) override {
    return db_->Get<StoreUser>("SELECT * FROM chain_store_user WHERE tenant_id=:t AND user_id=:u LIMIT 1",
                               {{"t", tenant_id}, {"u", user_id}});
  }

  Result<std::vector<StoreUser>> ListByStore(int64_t tenant_id, int64_t store_id) override {
    return db_->Select<StoreUser>("SELECT * FROM chain_store_user WHERE tenant_id=:t AND store_id=:s",
                                  {{"t", tenant_id}, {"s", store_id}});
  }

  Result<std::vector<StoreUser>> ListByUser(int64_t tenant_id, int64_t user_id) override {
    return db_->Select<StoreUser>("SELECT * FROM chain_store_user WHERE tenant_id=:t AND user_id=:u",
                                  {{"t", tenant_id}, {"u", user_id}});
  }

  Status Remove(int64_t tenant_id, int64_t store_id, int64_t user_id) override {
    return WriteStatus(
        db_->Exec("DELETE FROM chain_store_user WHERE tenant_id=:t AND store_id=:s AND user_id=:u",
                  {{"t", tenant_id}, {"s", store_id}, {"u", user_id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class StorePriceRuleStore : public StorePriceRuleRepo {
 public:
  explicit StorePriceRuleStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Delete(int64_t tenant_id, int64_t store_id, int64_t product_id) override {
    return WriteStatus(
        db_->Exec("DELETE FROM chain_store_price WHERE tenant_id=:t AND store_id=:s AND product_id=:p",
                  {{"t", tenant_id}, {"s", store_id}, {"p", product_id}}));
  }

  Result<StorePriceRule> GetByStoreProduct(int64_t tenant_id, int64_t store_id, int64_t product_id) override {
    return db_->Get<StorePriceRule>(
        "SELECT * FROM chain_store_price WHERE tenant_id=:t AND store_id=:s AND product_id=:p",
        {{"t", tenant_id}, {"s", store_id}, {"p", product_id}});
  }

  // A store has at most one rule per product, so product_id alone gives a fixed order and rows do
  // not shift between pages while the data is unchanged.
  Result<Paged<StorePriceRule>> ListByStore(int64_t tenant_id, int64_t store_id,
                                            core::PageQuery& q) override {
    return ReadPage<StorePriceRule>(*db_, "SELECT * ",
                                    "FROM chain_store_price WHERE tenant_id=:t AND store_id=:s",
                                    "product_id ASC", db::Params{{"t", tenant_id}, {"s", store_id}}, q);
  }

  // Because the old row is replaced and not edited, created_at starts again and the id becomes the
  // record's. If rule 7 holds store 3, product 50, writing the same pair with id 9 leaves only row
  // 9. Reusing an id that belongs to another product's rule removes that rule too.
  Status Upsert(const StorePriceRule& r) override {
    // REPLACE deletes every row that clashes on the id or on (tenant, store, product) and inserts this
    // one, on SQLite and MySQL alike.
    return WriteStatus(db_->Exec(
        db::Sql<"REPLACE INTO chain_store_price (id,tenant_id,store_id,product_id,price,min_price,created_at,"
                "updated_at) VALUES (:id,:tenant_id,:store_id,:product_id,:price,:min_price,{now_local},"
                "{now_local})">(db_->dialect()),
        db::Bind(r)));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

void FillChainStore(Repos& r) {
  r.store = std::make_shared<ChainStoreStore>(r.db);
  r.store_user = std::make_shared<StoreUserStore>(r.db);
  r.store_price_rule = std::make_shared<StorePriceRuleStore>(r.db);
}

}  // namespace norla::repo::store
