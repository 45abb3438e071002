#pragma once

// Chain stores: creating, updating, reading and deleting a tenant's shops, assigning users to them and
// writing and reading their price rules.

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/store.h"
#include "repo/common.h"

namespace norla::repo {
class StoreRepo;
class StoreUserRepo;
class StorePriceRuleRepo;
class UserRepo;
class ProductRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::store {

struct CreateStoreReq {
  std::string store_code;
  std::string store_name;
  core::NumInt64 is_hq = 0;
  int64_t warehouse_id = 0;
  std::string address, contact_name, contact_phone;
  static constexpr std::string_view kTable = "chain_store";
};
NORLA_FIELDS(CreateStoreReq, store_code, store_name, is_hq, warehouse_id, address, contact_name,
             contact_phone)

struct UpdateStoreReq {
  std::string store_name;
  int64_t warehouse_id = 0;
  std::string address, contact_name, contact_phone;
  core::NumInt64 status = 0;
  static constexpr std::string_view kTable = "chain_store";
};
NORLA_FIELDS(UpdateStoreReq, store_name, warehouse_id, address, contact_name, contact_phone, status)

struct AssignUserReq {
  int64_t user_id = 0;
};
NORLA_FIELDS(AssignUserReq, user_id)

struct PriceRuleReq {
  int64_t product_id = 0;
  double price = 0;
  double min_price = 0;
};
NORLA_FIELDS(PriceRuleReq, product_id, price, min_price)

class Service {
 public:
  // Over the store, store-user, price-rule, user and product stores of the set.
  explicit Service(const repo::Repos& repos);
  Service(std::shared_ptr<repo::StoreRepo> stores, std::shared_ptr<repo::StoreUserRepo> users,
          std::shared_ptr<repo::StorePriceRuleRepo> prices, std::shared_ptr<repo::UserRepo> accounts,
          std::shared_ptr<repo::ProductRepo> products)
      : stores_(std::move(stores)),
        users_(std::move(users)),
        prices_(std::move(prices)),
        accounts_(std::move(accounts)),
        products_(std::move(products)) {}

  // The new store as built (empty stamps). A used code, a second headquarters or an is_hq other than 0
  // and 1 is a bad request.
  core::Result<model::Store> CreateStore(int64_t tenant_id, const CreateStoreReq& req);
  // Name only when given; warehouse, address, contacts and status always replaced.
  core::Status UpdateStore(int64_t tenant_id, int64_t id, const UpdateStoreReq& req);
  // A branch only; the headquarters is a bad request.
  core::Status DeleteStore(int64_t tenant_id, int64_t id);
  // Store and user must both be the tenant's.
  core::Status AssignUser(int64_t tenant_id, int64_t store_id, int64_t user_id);
  // Store and product must both be the tenant's.
  core::Status UpsertPriceRule(int64_t tenant_id, int64_t store_id, const PriceRuleReq& req);

  // The reads and the plain removals, as the stores answer them (a missing store reads as no rows).
  core::Result<repo::Paged<model::Store>> ListStores(int64_t tenant_id, core::PageQuery& q);
  core::Result<std::vector<model::Store>> ListAllStores(int64_t tenant_id);
  core::Result<model::Store> GetStore(int64_t tenant_id, int64_t id);
  core::Result<std::vector<model::StoreUser>> ListStoreUsers(int64_t tenant_id, int64_t store_id);
  core::Status RemoveUser(int64_t tenant_id, int64_t store_id, int64_t user_id);
  core::Result<repo::Paged<model::StorePriceRule>> ListPriceRules(int64_t tenant_id, int64_t store_id,
                                                                  core::PageQuery& q);
  core::Status DeletePriceRule(int64_t tenant_id, int64_t store_id, int64_t product_id);

 private:
  std::shared_ptr<repo::StoreRepo> stores_;
  std::shared_ptr<repo::StoreUserRepo> users_;
  std::shared_ptr<repo::StorePriceRuleRepo> prices_;
  std::shared_ptr<repo::UserRepo> accounts_;
  std::shared_ptr<repo::ProductRepo> products_;
};

}  // namespace norla::service::store
