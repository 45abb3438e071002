#pragma once

// Partners (deleted softly, no restore) with their categories, contacts and addresses; warehouses and
// payment methods. Every statement is scoped to one tenant; a single-row read that finds nothing
// returns core::Error::NoRows(); writes that match no row are no error. Operations with a
// db::Executor& join the caller's transaction: a service clears the old default and writes the new
// one in one transaction.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/partner.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

class PartnerRepo {
 public:
  virtual ~PartnerRepo() = default;
  virtual core::Status Create(const model::Partner& p) = 0;
  // Live partners only, active or not.
  virtual core::Result<model::Partner> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Partner> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // Live, active partners: sort_order ascending, newest first within one sort_order.
  virtual core::Result<Paged<model::Partner>> List(int64_t tenant_id, core::PageQuery& q) = 0;
  // An unpaged pick list of live, active partners, oldest first within one sort_order. limit <= 0
  // means 20; partner_type matches any type containing it.
  virtual core::Result<std::vector<model::Partner>> Search(int64_t tenant_id, std::string_view keyword,
                                                           std::string_view partner_type, int64_t limit) = 0;
  virtual core::Status SoftDelete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status Update(const model::Partner& p) = 0;
};

class PartnerCategoryRepo {
 public:
  virtual ~PartnerCategoryRepo() = default;
  virtual core::Status Create(const model::PartnerCategory& c) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PartnerCategory> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::PartnerCategory>> ListAll(int64_t tenant_id) = 0;
  virtual core::Status Update(const model::PartnerCategory& c) = 0;
};

class PartnerContactRepo {
 public:
  virtual ~PartnerContactRepo() = default;
  // Unsets the default flag of every contact of the partner.
  virtual core::Status ClearDefault(int64_t tenant_id, int64_t partner_id) = 0;
  virtual core::Status ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) = 0;
  virtual core::Status Create(const model::PartnerContact& c) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PartnerContact& c) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PartnerContact> GetByID(int64_t tenant_id, int64_t id) = 0;
  // The default first, then by identifier.
  virtual core::Result<std::vector<model::PartnerContact>> ListByPartnerID(int64_t tenant_id,
                                                                           int64_t partner_id) = 0;
  virtual core::Status Update(const model::PartnerContact& c) = 0;
  virtual core::Status Update(db::Executor& ex, const model::PartnerContact& c) = 0;
};

class PartnerAddressRepo {
 public:
  virtual ~PartnerAddressRepo() = default;
  virtual core::Status ClearDefault(int64_t tenant_id, int64_t partner_id) = 0;
  virtual core::Status ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) = 0;
  virtual core::Status Create(const model::PartnerAddress& a) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PartnerAddress& a) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PartnerAddress> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::PartnerAddress>> ListByPartnerID(int64_t tenant_id,
                                                                           int64_t partner_id) = 0;
  virtual core::Status Update(const model::PartnerAddress& a) = 0;
  virtual core::Status Update(db::Executor& ex, const model::PartnerAddress& a) = 0;
};

class WarehouseRepo {
 public:
  virtual ~WarehouseRepo() = default;
  // Unsets the default flag of every warehouse of the tenant.
  virtual core::Status ClearDefault(int64_t tenant_id) = 0;
  virtual core::Status ClearDefault(db::Executor& ex, int64_t tenant_id) = 0;
  virtual core::Status Create(const model::Warehouse& w) = 0;
  virtual core::Status Create(db::Executor& ex, const model::Warehouse& w) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Warehouse> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Warehouse> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) = 0;
  // Active and inactive alike, by sort_order then identifier.
  virtual core::Result<std::vector<model::Warehouse>> ListAll(int64_t tenant_id) = 0;
  // Never changes the warehouse code.
  virtual core::Status Update(const model::Warehouse& w) = 0;
  virtual core::Status Update(db::Executor& ex, const model::Warehouse& w) = 0;
};

class PaymentMethodRepo {
 public:
  virtual ~PaymentMethodRepo() = default;
  virtual core::Status Create(const model::PaymentMethod& m) = 0;
  virtual core::Status Create(db::Executor& ex, const model::PaymentMethod& m) = 0;
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::PaymentMethod> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<std::vector<model::PaymentMethod>> ListAll(int64_t tenant_id) = 0;
  // Never changes the method code.
  virtual core::Status Update(const model::PaymentMethod& m) = 0;
};

}  // namespace norla::repo
