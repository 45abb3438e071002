#pragma once

// Writing a device's rows into the server's own tables: a row replaced as a whole (its tenant's only),
// deleted, or, for the rows whose figures the server keeps itself (a member's balances, a stock row's
// quantity and value), written with the server's figures in place of the device's.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "model/sync.h"

namespace norla::db {
class Executor;
}

namespace norla::service::sync {

struct UploadChange;

// The two tables whose conflicting updates are merged rather than dropped: the server works their
// figures out itself.
inline constexpr char kStockTable[] = "inv_stock";
inline constexpr char kMemberTable[] = "mbr_member";

// Why the server will not take the change, as far as the change itself shows (a table it does not
// synchronise, a record of another tenant, a snapshot it cannot write): a bad-request error whose
// message is the reason. Any other error is a failure to find out.
core::Status CheckChange(db::Executor& ex, int64_t tenant_id, const UploadChange& change);

// A row the server holds for another tenant is never written, deleted or passed on for this one (a
// bad-request error). A row the server does not hold at all is no refusal.
core::Status CheckOwner(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id);

// Whether the tenant holds row `id` of `table` (one of the synchronised tables).
core::Result<bool> HoldsRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id);

// Figures the server keeps itself, worked out inside the write that replaces the row, after locking what
// they are read from.
using Recompute = std::function<core::Status(db::Executor& tx, core::Json& row)>;

// Replaces the tenant's row with `obj`'s id as a whole (columns the object lacks take their defaults),
// never a row of another tenant, nor a different row that merely shares a unique key (a conflict error).
core::Status UpsertRow(db::Executor& ex, int64_t tenant_id, std::string_view table, const core::Json& obj,
                       const Recompute& recompute = nullptr);

// Deletes the tenant's row `id` of `table` (one of the synchronised tables).
core::Status DeleteRow(db::Executor& ex, int64_t tenant_id, const std::string& table, int64_t id);

// A member as the device sent it, its stored value, points, spend and visits the server's; sets
// `corrected` to the member's id when they differ from the device's.
core::Status ApplyMember(db::Executor& ex, int64_t tenant_id, const model::SyncChangelog& change,
                         int64_t& corrected);

// A device's copy of a stock row is never written: the server's row moves only with its own movements.
// Sets `corrected` to the server's row of the same product and warehouse when it differs from the copy.
core::Status CompareStockRow(db::Executor& ex, int64_t tenant_id, const model::SyncChangelog& change,
                             int64_t& corrected);

}  // namespace norla::service::sync
