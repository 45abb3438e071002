#pragma once

// Records of members: levels, members, and the journals of points, stored value and purchases.
// Every stamp is UTC as the database writes it.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct MbrMember {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NullString card_no{};
  std::string member_name{};
  std::string mobile{};
  int8_t gender = 0;
  core::NullString birthday{};
  core::NullString wechat{};
  core::NullInt64 level_id{};
  core::NumInt64 points_balance = 0;  // may go below zero
  double stored_balance = 0;
  double total_amount = 0;             // spent to date
  core::NumInt64 total_count = 0;      // purchases to date
  core::NullString last_consume_at{};  // last balance change
  core::NullString tags{};
  std::string source = "manual";
  int8_t is_active = 1;
  core::NumInt64 sync_version = 0;
  core::NullString device_id{};
  core::NullInt64 created_by{};
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(MbrMember, id, tenant_id, card_no, member_name, mobile, gender, birthday, wechat, level_id,
             points_balance, stored_balance, total_amount, total_count, last_consume_at, tags, source,
             is_active, sync_version, device_id, created_by, created_at, updated_at)

struct MbrLevel {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string level_name{};
  double min_amount = 0;                // spending that qualifies
  core::NumInt64 discount_rate = 1000;  // per mille of the list price
  double points_rate = 1.0;             // points per unit of money
  int8_t auto_upgrade = 1;
  int8_t auto_downgrade = 0;
  core::NumInt64 sort_order = 0;
  core::NumInt64 sync_version = 0;
  std::string created_at{};
  std::string updated_at{};
};
NORLA_FIELDS(MbrLevel, id, tenant_id, level_name, min_amount, discount_rate, points_rate, auto_upgrade,
             auto_downgrade, sort_order, sync_version, created_at, updated_at)

struct MbrPointsLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t member_id = 0;
  std::string change_type{};         // "earn", "redeem"
  core::NumInt64 change_points = 0;  // signed
  core::NumInt64 before_points = 0;
  core::NumInt64 after_points = 0;
  core::NullString ref_no{};
  core::NullString remark{};
  core::NullInt64 operator_id{};
  std::string created_at{};
};
NORLA_FIELDS(MbrPointsLog, id, tenant_id, member_id, change_type, change_points, before_points, after_points,
             ref_no, remark, operator_id, created_at)

struct MbrRechargeLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t member_id = 0;
  std::string change_type{};  // "recharge"
  double change_amount = 0;   // paid in
  double bonus_amount = 0;    // credited on top
  double before_balance = 0;
  double after_balance = 0;
  core::NullString ref_no{};
  core::NullString remark{};
  core::NullInt64 operator_id{};
  std::string created_at{};
};
NORLA_FIELDS(MbrRechargeLog, id, tenant_id, member_id, change_type, change_amount, bonus_amount,
             before_balance, after_balance, ref_no, remark, operator_id, created_at)

struct MbrConsumeLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t member_id = 0;
  core::NullString txn_no{};
  core::NullString doc_no{};
  std::string consume_type{};  // "pos" for the till
  double consume_amount = 0;
  core::NumInt64 points_earned = 0;
  core::NumInt64 points_used = 0;
  double stored_used = 0;
  core::NullString product_summary{};  // opaque; the checkout keeps a JSON list of {name, qty, amount}
  std::string created_at{};
};
NORLA_FIELDS(MbrConsumeLog, id, tenant_id, member_id, txn_no, doc_no, consume_type, consume_amount,
             points_earned, points_used, stored_used, product_summary, created_at)

}  // namespace norla::model
