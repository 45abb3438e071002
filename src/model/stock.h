#pragma once

// Records of stock: the stock row per warehouse and product, the movement ledger, count sheets with
// their lines, price changes, and the outbox of domain events.

#include <cstdint>
#include <string>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

// One row per tenant, warehouse and product. updated_at is UTC when the row is created and local time
// after each quantity change.
struct InvStock {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  double qty = 0;          // may go negative
  double cost_amount = 0;  // total cost of the quantity
  double avg_cost = 0;     // moving average unit cost; the last one while qty is 0 or below
  std::string updated_at{};
};
NORLA_FIELDS(InvStock, id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost, updated_at)

// One posted movement; never updated.
struct InvStockLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t warehouse_id = 0;
  int64_t product_id = 0;
  std::string doc_no{};
  // document type with "-IN"/"-VOID"/"-UNAUDIT", "POS", "RTN", "INIT", or "SETTLE" (value alone, qty 0)
  std::string biz_type{};
  int8_t direction = 0;    // +1 in, -1 out
  double qty = 0;          // positive
  double cost_price = 0;
  double amount = 0;  // the value it moved, signed, to the cent: a stock row's value is the sum of these
  double before_qty = 0;
  double after_qty = 0;
  core::NullString remark{};
  std::string created_at{};  // UTC
};
NORLA_FIELDS(InvStockLog, id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty,
             cost_price, amount, before_qty, after_qty, remark, created_at)

// A count sheet: status 0 open, 1 finalised.
struct InvCountHeader {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string count_no{};
  int64_t warehouse_id = 0;
  core::NullString warehouse_name{};
  int8_t status = 0;
  core::NullInt64 operator_id{};
  core::NullString operator_name{};
  core::NullString remark{};
  std::string created_at{};  // UTC
  std::string updated_at{};  // UTC at creation, local time after each change
};
NORLA_FIELDS(InvCountHeader, id, tenant_id, count_no, warehouse_id, warehouse_name, status, operator_id,
             operator_name, remark, created_at, updated_at)

struct InvCountLine {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string count_no{};
  int64_t product_id = 0;
  core::NullString product_code{};
  core::NullString product_name{};
  double system_qty = 0;  // stock when the sheet was made
  double actual_qty = 0;  // counted
  double diff_qty = 0;    // actual_qty - system_qty
  core::NullString remark{};
  std::string created_at{};
};
NORLA_FIELDS(InvCountLine, id, tenant_id, count_no, product_id, product_code, product_name, system_qty,
             actual_qty, diff_qty, remark, created_at)

struct InvPriceChange {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NullString doc_no{};
  int64_t product_id = 0;
  core::NullString product_code{};
  core::NullString product_name{};
  double old_price = 0;
  double new_price = 0;
  core::NullString price_field{};  // which price of the product changed
  core::NullInt64 operator_id{};
  core::NullString operator_name{};
  std::string created_at{};
};
NORLA_FIELDS(InvPriceChange, id, tenant_id, doc_no, product_id, product_code, product_name, old_price,
             new_price, price_field, operator_id, operator_name, created_at)

// A domain event waiting for the dispatcher: dispatched 0 pending, 1 processed.
struct EventOutbox {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string event_type{};
  std::string event_data{};  // the event's JSON object
  int8_t dispatched = 0;
  core::NumInt64 retry_count = 0;  // failed tries that were the event's own fault
  core::NumInt64 max_retries = 5;  // given up when retry_count reaches it
  std::string created_at{};        // UTC
  core::NullString dispatched_at{};
  core::NullString last_error{};   // the error of the last failed try
  core::NumInt64 failures = 0;     // failed tries of any kind: the wait before the next grows with them
  core::NumInt64 next_try_at = 0;  // no try before this (milliseconds since 1970, UTC); 0: at once
  core::NullString doc_key{};      // the document it reports, once it failed or waited behind one that did
  int8_t holds_tenant = 0;  // its last try failed for the database: its tenant's later events wait for it
};
NORLA_FIELDS(EventOutbox, id, tenant_id, event_type, event_data, dispatched, retry_count, max_retries,
             created_at, dispatched_at, last_error, failures, next_try_at, doc_key, holds_tenant)

}  // namespace norla::model
