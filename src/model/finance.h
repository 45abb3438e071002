#pragma once

// Records of finance: the open-item ledgers (receivables, payables) with the receipts and payments
// that settle them and their allocation lines, the cash-flow journal, expenses, period settlements
// and the log of finance events whose handling failed. Stamps the database fills are UTC.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fields.h"
#include "core/types.h"

namespace norla::model {

// What a customer owes. status: 0 open, 1 partly settled, 2 settled, 9 voided.
struct FinReceivable {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string receivable_no{};
  core::NullString doc_no{};
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  double total_amount = 0;
  double paid_amount = 0;
  double balance = 0;
  int8_t status = 0;
  core::NullString due_date{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
  std::string updated_at{};  // UTC
  core::NullInt64 source_event_id{};  // the outbox event that booked it; unique

  static constexpr std::string_view kJsonHidden[] = {"source_event_id"};
};
NORLA_FIELDS(FinReceivable, id, tenant_id, receivable_no, doc_no, partner_id, partner_name, total_amount,
             paid_amount, balance, status, due_date, remark, sync_version, created_at, updated_at,
             source_event_id)

// What is owed to a supplier; the twin of FinReceivable.
struct FinPayable {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string payable_no{};
  core::NullString doc_no{};
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  double total_amount = 0;
  double paid_amount = 0;
  double balance = 0;
  int8_t status = 0;
  core::NullString due_date{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
  std::string updated_at{};  // UTC
  core::NullInt64 source_event_id{};  // the outbox event that booked it; unique

  static constexpr std::string_view kJsonHidden[] = {"source_event_id"};
};
NORLA_FIELDS(FinPayable, id, tenant_id, payable_no, doc_no, partner_id, partner_name, total_amount,
             paid_amount, balance, status, due_date, remark, sync_version, created_at, updated_at,
             source_event_id)

// Money received from a partner.
struct FinReceipt {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string receipt_no{};
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  double total_amount = 0;
  core::NullString payment_method{};
  core::NullInt64 operator_id{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinReceipt, id, tenant_id, receipt_no, partner_id, partner_name, total_amount, payment_method,
             operator_id, remark, sync_version, created_at)

// The part of a receipt allocated to one receivable.
struct FinReceiptLine {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string receipt_no{};
  int64_t receivable_id = 0;
  std::string receivable_no{};
  double amount = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinReceiptLine, id, tenant_id, receipt_no, receivable_id, receivable_no, amount, created_at)

// Money paid to a partner.
struct FinPayment {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string payment_no{};
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  double total_amount = 0;
  core::NullString payment_method{};
  core::NullInt64 operator_id{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinPayment, id, tenant_id, payment_no, partner_id, partner_name, total_amount, payment_method,
             operator_id, remark, sync_version, created_at)

// The part of a payment allocated to one payable.
struct FinPaymentLine {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string payment_no{};
  int64_t payable_id = 0;
  std::string payable_no{};
  double amount = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinPaymentLine, id, tenant_id, payment_no, payable_id, payable_no, amount, created_at)

// One partner's open balance in a ledger summary. Items raised without a partner are summed under
// partner_id 0 and an empty name.
struct PartnerBalance {
  int64_t partner_id = 0;
  std::string partner_name{};
  double balance = 0;
};
NORLA_FIELDS(PartnerBalance, partner_id, partner_name, balance)

// One movement of money: flow_type "income" or "expense"; amount is signed and summed as stored.
struct FinCashflow {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string flow_no{};
  std::string flow_type{};
  core::NullString category{};
  double amount = 0;
  core::NullString payment_method{};
  core::NullString ref_no{};  // the causing sale, receipt, payment or expense
  core::NullInt64 partner_id{};
  core::NullString partner_name{};
  core::NullInt64 operator_id{};
  core::NullString remark{};
  core::NullString flow_date{};  // local business date as the caller gives it
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
  // The outbox event that booked it and its place among that event's rows; unique together.
  core::NullInt64 source_event_id{};
  core::NullInt64 source_line{};

  static constexpr std::string_view kJsonHidden[] = {"source_event_id", "source_line"};
};
NORLA_FIELDS(FinCashflow, id, tenant_id, flow_no, flow_type, category, amount, payment_method, ref_no,
             partner_id, partner_name, operator_id, remark, flow_date, sync_version, created_at,
             source_event_id, source_line)

struct FinExpense {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string expense_no{};
  std::string category{};
  double amount = 0;
  core::NullString payment_method{};
  core::NullString expense_date{};  // local date as the caller gives it
  core::NullInt64 operator_id{};
  core::NullString remark{};
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinExpense, id, tenant_id, expense_no, category, amount, payment_method, expense_date,
             operator_id, remark, sync_version, created_at)

// The figures of one period: period_type "daily" (key 2024-05-01) or "monthly" (key 2024-05);
// status 0 by default, 1 once settled.
struct FinSettlement {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string period_type{};
  std::string period_key{};
  double total_income = 0;
  double total_expense = 0;
  double total_receivable = 0;
  double total_payable = 0;
  double net_cashflow = 0;  // income minus expenses
  int8_t status = 0;
  core::NullInt64 settled_by{};
  core::NullString settled_at{};  // as the caller gives it
  core::NumInt64 sync_version = 0;
  std::string created_at{};  // UTC
};
NORLA_FIELDS(FinSettlement, id, tenant_id, period_type, period_key, total_income, total_expense,
             total_receivable, total_payable, net_cashflow, status, settled_by, settled_at, sync_version,
             created_at)

// A finance event whose handler failed: status 0 pending, 1 processed, 2 abandoned.
struct FinEventFailLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NullString event_type{};
  core::NullString event_data{};  // the payload as received
  core::NullString error_msg{};   // the last error
  core::NumInt64 retry_count = 0;
  int8_t status = 0;
  std::string created_at{};  // UTC
  std::string updated_at{};  // UTC
};
NORLA_FIELDS(FinEventFailLog, id, tenant_id, event_type, event_data, error_msg, retry_count, status,
             created_at, updated_at)

}  // namespace norla::model
