/*
 * Plain row records, with a field list after each struct that names its members for shared code.
 * The partner is the centre: contacts and addresses point to it by partner_id, and it points to
 * its category by category_id while keeping text copies of some related values. Warehouses and
 * payment methods stand alone, and each record carries its own tenant_id.
 */
#pragma once

// Records of partners (customers and suppliers) with their categories, contacts and addresses, and of
// warehouses and payment methods. Time stamps are UTC texts "YYYY-MM-DD HH:MM:SS" filled by the
// database.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct Partner {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string partner_name{};
  core::NullString short_name{};
  core::NullString pinyin_name{};
  std::string partner_type{};  // "customer", "supplier", ...
  core::NullInt64 category_id{};
  // Held beside category_id as separate text, so renaming the category changes it only if this row
  // is written too.
  core::NullString category_name{};  // copy of the category's name
  core::NullString credit_code{};
  core::NullString license_no{};
  core::NullString business_scope{};
  // These texts carry no id of the contact or address row they came from, so the source cannot be
  // told from the partner alone.
  core::NullString default_address{};  // copies of the default address and contact
  core::NullString default_phone{};
  core::NullString default_contact{};
  core::NullString avatar_url{};
  core::NullString remark{};
  core::NumInt64 sort_order = 0;
  int8_t is_active = 1;
  core::NumInt64 sync_version = 0;
  core::NullString device_id{};
  core::NullInt64 created_by{};
  core::NullInt64 updated_by{};
  std::string created_at{};
  std::string updated_at{};
  // Separate from is_active: an inactive partner need not carry a deletion stamp.
  core::NullString deleted_at{};
};
// A member added to the struct needs adding here too, or code driven by the list will not see it.
NORLA_FIELDS(Partner, id, tenant_id, partner_name, short_name, pinyin_name, partner_type, category_id,
             category_name, credit_code, license_no, business_scope, default_address, default_phone,
             default_contact, avatar_url, remark, sort_order, is_active, sync_version, device_id, created_by,
             updated_by, created_at, updated_at, deleted_at)

struct PartnerCategory {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string category_name{};
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(PartnerCategory, id, tenant_id, category_name, sort_order, sync_version, created_at, updated_at)

struct PartnerContact {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t partner_id = 0;
  std::string contact_name{};
  core::NullString phone{};
  core::NullString email{};
  core::NullString position{};
  // A flag on each row; this type does not tie it to the flags of the partner's other contacts.
  int8_t is_default = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(PartnerContact, id, tenant_id, partner_id, contact_name, phone, email, position, is_default,
             created_at, updated_at)

struct PartnerAddress {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t partner_id = 0;
  std::string address{};
  core::NullString contact_name{};
  core::NullString phone{};
  int8_t is_default = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(PartnerAddress, id, tenant_id, partner_id, address, contact_name, phone, is_default, created_at,
             updated_at)

struct Warehouse {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string warehouse_code{};
  std::string warehouse_name{};
  core::NullString address{};
  int8_t is_default = 0;
  int8_t is_active = 1;
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(Warehouse, id, tenant_id, warehouse_code, warehouse_name, address, is_default, is_active,
             sort_order, sync_version, created_at, updated_at)

struct PaymentMethod {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string method_name{};
  std::string method_code{};
  int8_t is_active = 1;
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  // The only stamp in this record: with no updated_at, a later change leaves no time behind.
  std::string created_at{};
};
NORLA_FIELDS(PaymentMethod, id, tenant_id, method_name, method_code, is_active, sort_order, sync_version,
             created_at)

}  // namespace norla::model
