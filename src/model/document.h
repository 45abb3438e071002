#pragma once

// Records of business documents: a header row and its numbered lines, joined by (tenant_id, doc_no).
// created_at holds UTC; a header's updated_at holds UTC at insert and local time after each change.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

// Document statuses.
inline constexpr int8_t kDocDraft = 0;
inline constexpr int8_t kDocSaved = 1;
inline constexpr int8_t kDocAudited = 2;
inline constexpr int8_t kDocVoided = 9;

// Whether a document may still be edited or deleted: it has posted nothing yet.
inline bool DocEditable(int64_t status) { return status == kDocDraft || status == kDocSaved; }

struct DocHeader {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string doc_no{};
  std::string doc_type{};  // two-letter type
  std::string doc_date{};  // YYYY-MM-DD
  core::NullString doc_time{};
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  core::NullInt64 warehouse_id{};
  core::NullString warehouse_name{};
  core::NullInt64 target_warehouse_id{};
  core::NullString target_warehouse_name{};
  core::NullString ref_doc_no{};
  core::NullInt64 operator_id{};
  core::NullString operator_name{};
  double total_qty = 0;
  double total_amount = 0;
  double discount_amount = 0;
  double paid_amount = 0;
  int8_t status = 0;  // 0 draft, 1 saved, 2 audited, 9 voided
  core::NullInt64 audit_user_id{};
  core::NullString audit_time{};
  core::NullString void_reason{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  int8_t sync_status = 0;
  core::NullString device_id{};
  core::NullInt64 created_by{};
  core::NullInt64 updated_by{};
  std::string created_at{};
  std::string updated_at{};
};

// The header's field list, shared by DocHeaderWithLines, whose JSON carries the header keys at the
// top level.
#define NORLA_DOC_HEADER_FIELDS                                                                              \
  id, tenant_id, doc_no, doc_type, doc_date, doc_time, partner_id, partner_name, warehouse_id,               \
      warehouse_name, target_warehouse_id, target_warehouse_name, ref_doc_no, operator_id, operator_name,    \
      total_qty, total_amount, discount_amount, paid_amount, status, audit_user_id, audit_time, void_reason, \
      remark, sync_version, sync_status, device_id, created_by, updated_by, created_at, updated_at

NORLA_FIELDS(DocHeader, NORLA_DOC_HEADER_FIELDS)

struct DocLine {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string doc_no{};
  core::NumInt64 line_no = 0;  // from 1
  int64_t product_id = 0;
  core::NullString product_code{};
  core::NullString product_name{};
  core::NullString spec{};
  core::NullString unit{};
  core::NullString barcode{};
  double qty = 0;
  double price = 0;
  double amount = 0;
  double cost_price = 0;
  core::NumInt64 discount_rate = 1000;  // per mille, 1000 = no discount
  double discount_amount = 0;
  core::NullString remark{};
  core::NullString batch_no{};
  core::NullString expire_date{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};
};
NORLA_FIELDS(DocLine, id, tenant_id, doc_no, line_no, product_id, product_code, product_name, spec, unit,
             barcode, qty, price, amount, cost_price, discount_rate, discount_amount, remark, batch_no,
             expire_date, sync_version, created_at)

// A header with its lines in line order; lines is written as null when there are none.
struct DocHeaderWithLines : DocHeader {
  std::vector<DocLine> lines{};

  static constexpr std::string_view kNotColumns[] = {"lines"};
};
NORLA_FIELDS(DocHeaderWithLines, NORLA_DOC_HEADER_FIELDS, lines)

}  // namespace norla::model
