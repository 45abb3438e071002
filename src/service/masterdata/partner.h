#pragma once

// Partners (customers and suppliers) with their categories, contacts and addresses. Every read and
// write names the tenant, so an identifier of another tenant's row behaves as a missing row, and a
// contact or address is reached only through its own partner. Every row written here is reported to
// the sync tracker after its write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/partner.h"
#include "repo/common.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::masterdata {

// The body of creating and updating a partner.
struct PartnerReq {
  std::string partner_name;  // required on create; empty on update keeps the stored name
  std::string short_name;
  std::string partner_type;  // empty: "customer" on create, the stored type on update
  core::FlexInt64 category_id;
  std::string category_name;
  std::string credit_code;
  std::string license_no;
  std::string business_scope;
  std::string remark;
  static constexpr std::string_view kTable = "md_partner";
};
NORLA_FIELDS(PartnerReq, partner_name, short_name, partner_type, category_id, category_name, credit_code,
             license_no, business_scope, remark)

struct PartnerCategoryReq {
  std::string category_name;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_partner_category";
};
NORLA_FIELDS(PartnerCategoryReq, category_name, sort_order)

struct ContactReq {
  std::string contact_name;
  std::string phone;
  std::string email;
  std::string position;
  int8_t is_default = 0;
  static constexpr std::string_view kTable = "md_partner_contact";
};
NORLA_FIELDS(ContactReq, contact_name, phone, email, position, is_default)

struct AddressReq {
  std::string address;
  std::string contact_name;
  std::string phone;
  int8_t is_default = 0;
  static constexpr std::string_view kTable = "md_partner_address";
};
NORLA_FIELDS(AddressReq, address, contact_name, phone, is_default)

// A partner with its contacts and addresses; a list that could not be read is empty (nullopt).
struct PartnerDetail {
  model::Partner partner;
  std::optional<std::vector<model::PartnerContact>> contacts;
  std::optional<std::vector<model::PartnerAddress>> addresses;
};

class PartnerService {
 public:
  explicit PartnerService(const repo::Repos& repos);

  core::Result<repo::Paged<model::Partner>> ListPartners(int64_t tenant_id, core::PageQuery& q) const;
  core::Result<std::vector<model::Partner>> SearchPartners(int64_t tenant_id, std::string_view keyword,
                                                           std::string_view partner_type,
                                                           int64_t limit) const;
  // ErrNotFound when the tenant has no such partner.
  core::Result<model::Partner> GetPartner(int64_t tenant_id, int64_t id) const;
  core::Result<PartnerDetail> GetPartnerDetail(int64_t tenant_id, int64_t id) const;
  core::Result<model::Partner> CreatePartner(int64_t tenant_id, const PartnerReq& req, int64_t user_id);
  // Applies `req` to `p` (read with GetPartner): the optional texts are replaced, a key left out clears
  // its field.
  core::Result<model::Partner> UpdatePartner(int64_t tenant_id, model::Partner p, const PartnerReq& req,
                                             int64_t user_id);
  // A soft delete; the partner's supplier-portal tokens go with it.
  core::Status DeletePartner(int64_t tenant_id, int64_t id);

  core::Result<std::vector<model::PartnerCategory>> ListCategories(int64_t tenant_id) const;
  core::Result<model::PartnerCategory> GetCategory(int64_t tenant_id, int64_t id) const;
  core::Result<model::PartnerCategory> CreateCategory(int64_t tenant_id, const PartnerCategoryReq& req);
  core::Result<model::PartnerCategory> UpdateCategory(int64_t tenant_id, model::PartnerCategory cat,
                                                      const PartnerCategoryReq& req, bool has_sort_order);
  core::Status DeleteCategory(int64_t tenant_id, int64_t id);

  // Contacts and addresses: a new default clears the partner's old one in the same transaction (a
  // failed write leaves the old default) and is then copied onto the partner record.
  core::Result<std::vector<model::PartnerContact>> ListContacts(int64_t tenant_id, int64_t partner_id) const;
  // ErrNotFound when the row is missing or belongs to another partner.
  core::Result<model::PartnerContact> GetContact(int64_t tenant_id, int64_t partner_id, int64_t id) const;
  core::Result<model::PartnerContact> CreateContact(int64_t tenant_id, int64_t partner_id,
                                                    const ContactReq& req);
  core::Result<model::PartnerContact> UpdateContact(int64_t tenant_id, model::PartnerContact ct,
                                                    const ContactReq& req, bool has_is_default);
  // A row already gone is no error; a row of another partner is ErrNotFound.
  core::Status DeleteContact(int64_t tenant_id, int64_t partner_id, int64_t id);

  core::Result<std::vector<model::PartnerAddress>> ListAddresses(int64_t tenant_id, int64_t partner_id) const;
  core::Result<model::PartnerAddress> GetAddress(int64_t tenant_id, int64_t partner_id, int64_t id) const;
  core::Result<model::PartnerAddress> CreateAddress(int64_t tenant_id, int64_t partner_id,
                                                    const AddressReq& req);
  core::Result<model::PartnerAddress> UpdateAddress(int64_t tenant_id, model::PartnerAddress a,
                                                    const AddressReq& req, bool has_is_default);
  core::Status DeleteAddress(int64_t tenant_id, int64_t partner_id, int64_t id);

 private:
  // Copy the partner's default contact / address onto the partner record.
  void SyncDefaultContact(int64_t tenant_id, int64_t partner_id);
  void SyncDefaultAddress(int64_t tenant_id, int64_t partner_id);

  std::shared_ptr<const repo::Repos> repos_;
};

}  // namespace norla::service::masterdata
