/*
 * Picks the rule for one uploaded change by its table name and runs it in the caller's
 * transaction. Tables without a rule of their own go through ApplyRow, which writes or deletes the
 * row and keeps SliceWrites in step. The stock and member rules report the id of a row to correct,
 * which ApplyChange turns into a Corrected entry; the other rules return their status directly.
 */
#include "service/sync/apply.h"

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"
#include "db/db.h"
#include "service/sync/documents.h"
#include "service/sync/rows.h"
#include "service/sync/till.h"
#include "service/sync/values.h"

namespace norla::service::sync {

using core::Error;
using core::Json;
using core::Status;
using model::SyncChangelog;

namespace {

// Every other table: a row written as the device sent it, or deleted.
Status ApplyRow(db::Tx& tx, int64_t tenant_id, const SyncChangelog& change, SliceWrites& writes) {
  const std::string& table = change.table_name;  // checked against the synchronised list
  if (change.operation == "DELETE") {
    NORLA_TRY(DeleteRow(tx, tenant_id, table, change.record_id));
    // Runs once the delete has succeeded, so later Holds checks in the slice stop counting the row
    // as written by the device.
    writes.Removed(table, change.record_id);
    return core::Ok();
  }
  if (change.operation != "INSERT" && change.operation != "UPDATE") {
    return Error::Internal("unknown operation: " + change.operation);
  }
  // An insert or update without a snapshot succeeds with nothing written, and `writes` does not
  // gain the row.
  if (!change.data_snapshot.valid) return core::Ok();
  NORLA_ASSIGN_OR_RETURN(Json row, RowOf(change, tenant_id, "unmarshal snapshot"));
  NORLA_TRY(UpsertRow(tx, tenant_id, table, row));
  writes.Wrote(table, change.record_id);  // a product whose opening stock follows, say
  return core::Ok();
}

}  // namespace

Status ApplyChange(db::Tx& tx, const ApplyServices& s, int64_t tenant_id, const SyncChangelog& change,
                   SliceWrites& writes, Applied& out) {
  const std::string& table = change.table_name;
  if (!core::IsSyncableTable(table)) return Error::Internal("sync: table \"" + table + "\" not in whitelist");
  int64_t corrected = 0;
  if (table == kStockTable) {
    out.log_change = false;
    NORLA_TRY(CompareStockRow(tx, tenant_id, change, corrected));
  } else if (table == kMemberTable) {
    NORLA_TRY(ApplyMember(tx, tenant_id, change, corrected));
  } else if (table == "inv_stock_log") {
    return ApplyMovement(tx, s, tenant_id, change, writes, out);
  } else if (table == "biz_doc_header") {
    return ApplyHeader(tx, s, tenant_id, change, writes, out);
  } else if (table == "biz_doc_line") {
    return ApplyDocLine(tx, s, tenant_id, change, writes, out);
  } else if (table == "pos_transaction") {
    return ApplySale(tx, s, tenant_id, change, writes, out);
  } else if (table == "pos_transaction_line") {
    return ApplySaleLine(tx, s, tenant_id, change, writes, out);
  } else if (table == "pos_payment") {
    return ApplyPayment(tx, s, tenant_id, change, writes, out);
  } else {
    return ApplyRow(tx, tenant_id, change, writes);
  }
  // Reached only from the stock and member branches. Zero means no row to hand back; an id of 42
  // yields {table, 42, "UPDATE"}.
  if (corrected != 0) out.corrected.push_back({table, corrected, "UPDATE"});
  return core::Ok();
}

}  // namespace norla::service::sync
