#pragma once

// The apply rules of device sync: what the server takes of a device's uploaded change, and how a
// taken change is written into the server's own tables (a stock row's figures from its movements, a
// member's balances from its logs, every other row replaced as a whole).

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "model/sync.h"

namespace norla::db {
class Executor;
class Row;
}  // namespace norla::db

namespace norla::service::sync {

struct UploadChange;

// The two tables whose conflicting updates are merged rather than dropped: the server works their
// figures out itself when it applies them.
inline constexpr char kStockTable[] = "inv_stock";
inline constexpr char kMemberTable[] = "mbr_member";

// Why the server will not take the change, as far as the change itself shows (a table it does not
// synchronise, a record of another tenant, a snapshot it cannot write): a bad-request error whose
// message is the reason. Any other error is a failure to find out.
core::Status CheckChange(db::Executor& ex, int64_t tenant_id, const UploadChange& change);

// Applies one taken change to the server's own table through `ex` (the upload's transaction, in a
// savepoint the caller undoes when this fails). A rule of the server's that the change breaks (a row it
// recorded and never rewrites, a second stock row of a product in a warehouse, another tenant's row)
// is a bad-request error whose message is the reason; a value another row holds under a unique key is
// a conflict error, and any other failure of the write its own error. A stock or member row whose
// figures the server worked out differ from the device's adds, to `corrections` when given, a change of
// the server's own carrying the row as written.
core::Status ApplyChange(db::Executor& ex, int64_t tenant_id, const model::SyncChangelog& change,
                         std::vector<model::SyncChangelog>* corrections = nullptr);

// Whether the tenant holds row `id` of `table` (one of the synchronised tables).
core::Result<bool> HoldsRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id);

// Why a change that failed to apply is refused, as the device is answered: a rule's own reason, or the
// failure in the system's words (a unique value another row holds names its field).
std::string RefusalReason(const core::Error& e);

// One row as a JSON object of what the engine holds: integers as exact integers, reals as numbers,
// texts as texts (a barcode "0012" stays "0012"), NULL as null. For core::Json and core::SortedJson.
template <class J>
J RowObject(const db::Row& row);

// Upload values: an empty text becomes null and an RFC 3339 date-time (or one without offset) becomes
// "YYYY-MM-DD HH:MM:SS" with the same figures; everything else passes unchanged.
core::Json SanitizeValue(const core::Json& v);
// An identifier from a snapshot: a decimal text or an integer as it is, a double cut toward zero,
// anything else 0.
int64_t ToInt64(const core::Json& v);
int64_t ToInt64(const core::SortedJson& v);

}  // namespace norla::service::sync
