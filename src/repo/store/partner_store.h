#pragma once

// SQLite implementations of the partner, warehouse and payment-method stores. Each holds the shared
// database handle and nothing else; the forms without an executor run on the handle itself.

#include <memory>

#include "repo/partner_repo.h"

namespace norla::db {
class Database;
}

namespace norla::repo::store {

class PartnerStore : public PartnerRepo {
 public:
  explicit PartnerStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::Partner& p) override;
  core::Result<model::Partner> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::Partner> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<Paged<model::Partner>> List(int64_t tenant_id, core::PageQuery& q) override;
  core::Result<std::vector<model::Partner>> Search(int64_t tenant_id, std::string_view keyword,
                                                   std::string_view partner_type, int64_t limit) override;
  core::Status SoftDelete(int64_t tenant_id, int64_t id) override;
  core::Status Update(const model::Partner& p) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PartnerCategoryStore : public PartnerCategoryRepo {
 public:
  explicit PartnerCategoryStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::PartnerCategory& c) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::PartnerCategory> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::PartnerCategory>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::PartnerCategory& c) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PartnerContactStore : public PartnerContactRepo {
 public:
  explicit PartnerContactStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status ClearDefault(int64_t tenant_id, int64_t partner_id) override;
  core::Status ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) override;
  core::Status Create(const model::PartnerContact& c) override;
  core::Status Create(db::Executor& ex, const model::PartnerContact& c) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::PartnerContact> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::PartnerContact>> ListByPartnerID(int64_t tenant_id,
                                                                   int64_t partner_id) override;
  core::Status Update(const model::PartnerContact& c) override;
  core::Status Update(db::Executor& ex, const model::PartnerContact& c) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PartnerAddressStore : public PartnerAddressRepo {
 public:
  explicit PartnerAddressStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status ClearDefault(int64_t tenant_id, int64_t partner_id) override;
  core::Status ClearDefault(db::Executor& ex, int64_t tenant_id, int64_t partner_id) override;
  core::Status Create(const model::PartnerAddress& a) override;
  core::Status Create(db::Executor& ex, const model::PartnerAddress& a) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::PartnerAddress> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::PartnerAddress>> ListByPartnerID(int64_t tenant_id,
                                                                   int64_t partner_id) override;
  core::Status Update(const model::PartnerAddress& a) override;
  core::Status Update(db::Executor& ex, const model::PartnerAddress& a) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class WarehouseStore : public WarehouseRepo {
 public:
  explicit WarehouseStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status ClearDefault(int64_t tenant_id) override;
  core::Status ClearDefault(db::Executor& ex, int64_t tenant_id) override;
  core::Status Create(const model::Warehouse& w) override;
  core::Status Create(db::Executor& ex, const model::Warehouse& w) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::Warehouse> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<model::Warehouse> GetByID(db::Executor& ex, int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::Warehouse>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::Warehouse& w) override;
  core::Status Update(db::Executor& ex, const model::Warehouse& w) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

class PaymentMethodStore : public PaymentMethodRepo {
 public:
  explicit PaymentMethodStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  core::Status Create(const model::PaymentMethod& m) override;
  core::Status Create(db::Executor& ex, const model::PaymentMethod& m) override;
  core::Status Delete(int64_t tenant_id, int64_t id) override;
  core::Result<model::PaymentMethod> GetByID(int64_t tenant_id, int64_t id) override;
  core::Result<std::vector<model::PaymentMethod>> ListAll(int64_t tenant_id) override;
  core::Status Update(const model::PaymentMethod& m) override;

 protected:
  std::shared_ptr<db::Database> db_;
};

}  // namespace norla::repo::store
