/*
 * Read-only calls that each pass a tenant id to one repository and return its result or error
 * unchanged. The object holds no state beyond the shared repository pointers, and the filters the
 * interface does not offer are fixed here.
 */
#include "service/openapi/open_reads.h"

#include <optional>

#include "repo/document_repo.h"
#include "repo/member_repo.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"

namespace norla::service::openapi {

// Copies the shared pointers out of the set, so the stores stay alive even if the set itself is
// destroyed first.
OpenReads::OpenReads(const repo::Repos& repos)
    : products_(repos.product),
      partners_(repos.partner),
      stock_(repos.inv_stock),
      documents_(repos.doc_header),
      members_(repos.mbr_member) {}

core::Result<repo::Paged<model::Product>> OpenReads::ListProducts(int64_t tenant_id, core::PageQuery& q) {
  return products_->List(tenant_id, q);
}

core::Result<model::Product> OpenReads::GetProduct(int64_t tenant_id, int64_t id) {
  return products_->GetByID(tenant_id, id);
}

core::Result<repo::Paged<model::Partner>> OpenReads::ListPartners(int64_t tenant_id, core::PageQuery& q) {
  return partners_->List(tenant_id, q);
}

core::Result<repo::Paged<model::InvStock>> OpenReads::ListInventory(int64_t tenant_id, int64_t warehouse_id,
                                                                    int64_t product_id, core::PageQuery& q) {
  return stock_->ListByWarehouse(tenant_id, warehouse_id, product_id, q);
}

core::Result<repo::Paged<model::DocHeader>> OpenReads::ListOrders(int64_t tenant_id, core::PageQuery& q,
                                                                  std::string_view doc_type) {
  // The empty optional is the status filter, left unset; callers can narrow by document type only.
  return documents_->List(tenant_id, q, doc_type, std::nullopt);
}

core::Result<repo::Paged<model::MbrMember>> OpenReads::ListMembers(int64_t tenant_id, core::PageQuery& q) {
  // The 0 is the level filter, meaning no restriction.
  return members_->List(tenant_id, q, 0);
}

}  // namespace norla::service::openapi
