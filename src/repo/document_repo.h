#pragma once

// Business documents (a header row and its lines, joined by tenant and doc_no) and the daily counters
// their numbers are made from. The store applies no business rule: which status may change is the
// callers'. Every statement is scoped to one tenant; a single-row read that finds nothing returns
// core::Error::NoRows(); writes that match no row are no error. Operations with a db::Executor& join
// the caller's transaction.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/document.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

// The columns that keep the numbers the counters make, each unique within a tenant. Numbers get there
// from the server's own counters and from every other writer (a device's upload, an import, a restore).
enum class NumberHolder {
  kDocument,         // biz_doc_header.doc_no
  kTillTransaction,  // pos_transaction.txn_no: sales and refunds
  kHeldOrder,        // pos_pending_order.pending_no
  kShift,            // pos_shift.shift_no
  kReceivable,       // fin_receivable.receivable_no
  kPayable,          // fin_payable.payable_no
  kCashflow,         // fin_cashflow.flow_no
  kReceipt,          // fin_receipt.receipt_no
  kPayment,          // fin_payment.payment_no
  kExpense,          // fin_expense.expense_no
};

// One counter per (tenant, doc type, date key, device); the three texts are opaque to the store.
class DocSequenceRepo {
 public:
  virtual ~DocSequenceRepo() = default;
  // The last number taken, for previews; 0 when the counter does not exist or cannot be read.
  virtual core::Result<int64_t> CurrentSeq(int64_t tenant_id, std::string_view doc_type,
                                           std::string_view date_key, std::string_view device_id) = 0;
  // Takes the next number (1 for a new key) in one atomic statement: concurrent callers get distinct
  // numbers and never a busy failure of their own making.
  virtual core::Result<int64_t> NextSeq(int64_t tenant_id, std::string_view doc_type,
                                        std::string_view date_key, std::string_view device_id) = 0;
  virtual core::Result<int64_t> NextSeq(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                        std::string_view date_key, std::string_view device_id) = 0;
  // NextSeq that also passes `past`: the counter becomes the greater of itself and `past`, plus one, in
  // the same single statement, so concurrent callers still get distinct numbers.
  virtual core::Result<int64_t> NextSeqPast(db::Executor& ex, int64_t tenant_id, std::string_view doc_type,
                                            std::string_view date_key, std::string_view device_id,
                                            int64_t past) = 0;
  // Whether the tenant holds `number` in the holder's column (one look-up of its unique key).
  virtual core::Result<bool> Holds(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                                   std::string_view number) = 0;
  // The tenant's greatest number (compared as text) in the holder's column from `from` to `to` and of
  // their length, read down the unique key from `to`; "" when there is none.
  virtual core::Result<std::string> HighestHeld(db::Executor& ex, int64_t tenant_id, NumberHolder holder,
                                                std::string_view from, std::string_view to) = 0;
};

class DocHeaderRepo {
 public:
  virtual ~DocHeaderRepo() = default;
  // The audit fields and void_reason stay NULL, sync_status 0; a used doc_no fails (Conflict).
  virtual core::Status Create(const model::DocHeader& h) = 0;
  virtual core::Status Create(db::Executor& ex, const model::DocHeader& h) = 0;
  // The header alone; lines are not touched.
  virtual core::Status Delete(int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Status Delete(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Result<model::DocHeader> GetByDocNo(int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Result<model::DocHeader> GetByDocNo(db::Executor& ex, int64_t tenant_id,
                                                    std::string_view doc_no) = 0;
  // GetByDocNo, locking the header for the rest of the caller's transaction: what gates a change of the
  // document (its status, its lines) holds until the change commits.
  virtual core::Result<model::DocHeader> GetByDocNoForUpdate(db::Executor& ex, int64_t tenant_id,
                                                             std::string_view doc_no) = 0;
  virtual core::Result<model::DocHeader> GetByID(int64_t tenant_id, int64_t id) = 0;
  // Newest first; doc_type "" and no status list every type and status; the keyword matches doc_no or
  // partner_name.
  virtual core::Result<Paged<model::DocHeader>> List(int64_t tenant_id, core::PageQuery& q,
                                                     std::string_view doc_type,
                                                     std::optional<int8_t> status) = 0;
  // Status 9 with the reason, whatever the current status.
  virtual core::Status SetVoid(int64_t tenant_id, std::string_view doc_no, std::string_view reason,
                               int64_t user_id) = 0;
  virtual core::Status SetVoid(db::Executor& ex, int64_t tenant_id, std::string_view doc_no,
                               std::string_view reason, int64_t user_id) = 0;
  // Never changes doc_no, doc_type, the audit fields, void_reason or the sync fields.
  virtual core::Status Update(const model::DocHeader& h) = 0;
  virtual core::Status Update(db::Executor& ex, const model::DocHeader& h) = 0;
  virtual core::Status UpdateStatus(int64_t tenant_id, std::string_view doc_no, int8_t status,
                                    int64_t audit_user_id, std::string_view audit_time) = 0;
  virtual core::Status UpdateStatus(db::Executor& ex, int64_t tenant_id, std::string_view doc_no,
                                    int8_t status, int64_t audit_user_id, std::string_view audit_time) = 0;
};

class DocLineRepo {
 public:
  virtual ~DocLineRepo() = default;
  // All lines or none. Without an executor it runs its own transaction; with one it joins the
  // caller's, whose rollback then undoes the lines. An empty list does nothing.
  virtual core::Status BatchCreate(const std::vector<model::DocLine>& lines) = 0;
  virtual core::Status BatchCreate(db::Executor& ex, const std::vector<model::DocLine>& lines) = 0;
  virtual core::Status DeleteByDocNo(int64_t tenant_id, std::string_view doc_no) = 0;
  virtual core::Status DeleteByDocNo(db::Executor& ex, int64_t tenant_id, std::string_view doc_no) = 0;
  // In line order.
  virtual core::Result<std::vector<model::DocLine>> ListByDocNo(int64_t tenant_id,
                                                                std::string_view doc_no) = 0;
  virtual core::Result<std::vector<model::DocLine>> ListByDocNo(db::Executor& ex, int64_t tenant_id,
                                                                std::string_view doc_no) = 0;
};

}  // namespace norla::repo
