#pragma once

// Chain stores, their user assignments and their price rules. Every statement is scoped to one tenant;
// a single-row read that finds nothing returns core::Error::NoRows(); writes that match no row are no
// error. Identifiers come filled in by the caller.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/store.h"
#include "repo/common.h"

namespace norla::repo {

class StoreRepo {
 public:
  virtual ~StoreRepo() = default;
  // Both stamps are the local time of the insert; a code already used in the tenant fails with the
  // constraint error.
  virtual core::Status Create(const model::Store& s) = 0;
  // Removes only a branch (is_hq 0); the headquarters or a missing store is left alone, no error.
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Store> GetByCode(int64_t tenant_id, std::string_view code) = 0;
  virtual core::Result<model::Store> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Store> GetHQ(int64_t tenant_id) = 0;
  // Every store whatever its status, headquarters first, then by code; keyword and sort are not used.
  virtual core::Result<Paged<model::Store>> List(int64_t tenant_id, core::PageQuery& q) = 0;
  // The stores in use, headquarters first, then by code.
  virtual core::Result<std::vector<model::Store>> ListAll(int64_t tenant_id) = 0;
  // store_name, warehouse_id, address, contacts and status; updated_at becomes the local now.
  virtual core::Status Update(const model::Store& s) = 0;
};

class StoreUserRepo {
 public:
  virtual ~StoreUserRepo() = default;
  // A second assignment of the same user to the same store fails with the constraint error.
  virtual core::Status Assign(const model::StoreUser& a) = 0;
  virtual core::Result<model::StoreUser> GetUserStore(int64_t tenant_id, int64_t user_id) = 0;
  virtual core::Result<std::vector<model::StoreUser>> ListByStore(int64_t tenant_id, int64_t store_id) = 0;
  virtual core::Result<std::vector<model::StoreUser>> ListByUser(int64_t tenant_id, int64_t user_id) = 0;
  virtual core::Status Remove(int64_t tenant_id, int64_t store_id, int64_t user_id) = 0;
};

class StorePriceRuleRepo {
 public:
  virtual ~StorePriceRuleRepo() = default;
  virtual core::Status Delete(int64_t tenant_id, int64_t store_id, int64_t product_id) = 0;
  virtual core::Result<model::StorePriceRule> GetByStoreProduct(int64_t tenant_id, int64_t store_id,
                                                                int64_t product_id) = 0;
  // By product_id.
  virtual core::Result<Paged<model::StorePriceRule>> ListByStore(int64_t tenant_id, int64_t store_id,
                                                                 core::PageQuery& q) = 0;
  // Replaces whatever rule the store has for the product by this one (the record's id, fresh stamps)
  // on both engines: the same row outcome whichever store runs.
  virtual core::Status Upsert(const model::StorePriceRule& r) = 0;
};

}  // namespace norla::repo
