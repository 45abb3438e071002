#pragma once

// The reads of the signed open interface: a key's tenant's products, partners, stock, documents and
// members, paged as the stores page them (the page query is normalised in place).

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "model/document.h"
#include "model/member.h"
#include "model/partner.h"
#include "model/product.h"
#include "model/stock.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
class ProductRepo;
class PartnerRepo;
class InvStockRepo;
class DocHeaderRepo;
class MbrMemberRepo;
}  // namespace norla::repo

namespace norla::service::openapi {

class OpenReads {
 public:
  explicit OpenReads(const repo::Repos& repos);

  core::Result<repo::Paged<model::Product>> ListProducts(int64_t tenant_id, core::PageQuery& q);
  // The store's no-rows error for a product the tenant does not have.
  core::Result<model::Product> GetProduct(int64_t tenant_id, int64_t id);
  core::Result<repo::Paged<model::Partner>> ListPartners(int64_t tenant_id, core::PageQuery& q);
  // warehouse_id and product_id 0: any.
  core::Result<repo::Paged<model::InvStock>> ListInventory(int64_t tenant_id, int64_t warehouse_id,
                                                           int64_t product_id, core::PageQuery& q);
  // Every status; doc_type "" lists every type.
  core::Result<repo::Paged<model::DocHeader>> ListOrders(int64_t tenant_id, core::PageQuery& q,
                                                         std::string_view doc_type);
  // Every level.
  core::Result<repo::Paged<model::MbrMember>> ListMembers(int64_t tenant_id, core::PageQuery& q);

 private:
  std::shared_ptr<repo::ProductRepo> products_;
  std::shared_ptr<repo::PartnerRepo> partners_;
  std::shared_ptr<repo::InvStockRepo> stock_;
  std::shared_ptr<repo::DocHeaderRepo> documents_;
  std::shared_ptr<repo::MbrMemberRepo> members_;
};

}  // namespace norla::service::openapi
