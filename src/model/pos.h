#pragma once

// Records of the till: sales and refunds with their lines and payments, cashier shifts and held
// orders. created_at is UTC as the database writes it; other stamps come from the caller.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

struct PosTransaction {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string txn_no{};
  core::NullInt64 store_id{};
  core::NullInt64 warehouse_id{};
  core::NullInt64 cashier_id{};
  core::NullInt64 member_id{};
  core::NullInt64 shift_id{};
  std::string txn_type = "sale";  // "sale" or "refund"
  double total_qty = 0;
  double total_amount = 0;
  double discount_amount = 0;
  double paid_amount = 0;  // net of change
  core::NumInt64 points_used = 0;
  core::NumInt64 points_earned = 0;
  core::NullString ref_txn_no{};  // a refund's sale
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  core::NullString device_id{};
  std::string created_at{};
};
NORLA_FIELDS(PosTransaction, id, tenant_id, txn_no, store_id, warehouse_id, cashier_id, member_id, shift_id,
             txn_type, total_qty, total_amount, discount_amount, paid_amount, points_used, points_earned,
             ref_txn_no, remark, sync_version, device_id, created_at)

struct PosTransactionLine {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string txn_no{};
  core::NumInt64 line_no = 0;
  int64_t product_id = 0;
  core::NullString product_code{};
  core::NullString product_name{};
  core::NullString barcode{};
  core::NullString spec{};
  core::NullString unit{};
  double qty = 0;
  double original_price = 0;
  double sell_price = 0;
  double amount = 0;
  double cost_price = 0;
  core::NumInt64 discount_rate = 1000;  // per mille of the list price
  std::string created_at{};
};
NORLA_FIELDS(PosTransactionLine, id, tenant_id, txn_no, line_no, product_id, product_code, product_name,
             barcode, spec, unit, qty, original_price, sell_price, amount, cost_price, discount_rate,
             created_at)

struct PosPayment {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string txn_no{};
  core::NullInt64 method_id{};
  core::NullString method_name{};  // "现金" marks cash
  double amount = 0;               // tendered
  double change_amount = 0;
  std::string created_at{};
};
NORLA_FIELDS(PosPayment, id, tenant_id, txn_no, method_id, method_name, amount, change_amount, created_at)

// status 0 open, 1 ended.
struct PosShift {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string shift_no{};
  int64_t cashier_id = 0;
  core::NullString cashier_name{};
  core::NullInt64 store_id{};
  std::string start_time{};
  core::NullString end_time{};
  int8_t status = 0;
  double total_sales = 0;
  double total_refunds = 0;
  core::NumInt64 total_txn_count = 0;  // sales only
  double cash_expected = 0;
  core::NullFloat64 cash_actual{};
  core::NullFloat64 cash_diff{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  core::NullString device_id{};
  std::string created_at{};
  core::NullFloat64 opening_float{};  // cash in the drawer at the start; null: not known
};
NORLA_FIELDS(PosShift, id, tenant_id, shift_no, cashier_id, cashier_name, store_id, start_time, end_time,
             status, total_sales, total_refunds, total_txn_count, cash_expected, cash_actual, cash_diff,
             remark, sync_version, device_id, created_at, opening_float)

struct PosPendingOrder {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string pending_no{};
  core::NullInt64 cashier_id{};
  core::NullInt64 member_id{};
  std::string cart_data{};  // kept and returned unchanged
  core::NullString remark{};
  std::string created_at{};
};
NORLA_FIELDS(PosPendingOrder, id, tenant_id, pending_no, cashier_id, member_id, cart_data, remark, created_at)

}  // namespace norla::model
