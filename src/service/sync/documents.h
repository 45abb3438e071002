#pragma once

// A device's documents: a header's new status performed by the server's own engine, its lines written
// while the document may still change, and the movements the device logged for them, which say only
// what happened. Each of them is taken only under a document the server holds as the device last wrote
// it; one of a document the server refused, or that another writer changed since, is refused with it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/sync.h"
#include "service/sync/apply.h"

namespace norla::db {
class Executor;
}

namespace norla::service::sync {

struct UploadChange;

// The upload's changes in the order the server takes them. Older recorders logged an operation on a
// document with its movements first and the header's new status last; the server judges a movement by
// the status of its document, so a movement not preceded in the upload by a change of its document to
// the status it needs (posted, or saved or voided for a reversal) is taken right after the first later
// change that writes that status. A line written or deleted after its document was posted in the same
// upload (a writer that logged its headers ahead of the rest) is taken before that header change. Every
// other change keeps its place.
// The number of the document the server holds line `id` in ("" when none).
using LineDocument = std::function<std::string(int64_t id)>;
std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes,
                                             const LineDocument& line_document = nullptr);

// The status a movement's document holds when the movement takes back what its audit moved: saved for an
// unaudit's reversal, voided for a void's; nullopt for any other movement.
std::optional<int64_t> ReversalStatus(std::string_view biz_type);

// Refuses a change (`what` names its kind) under document `number`, row `id` of `table` (nullopt: the
// server holds none), unless the server holds it as `device` last wrote it: written by this slice, or last
// logged as the device's change (the rows the server wrote performing the device's step are logged as its
// too).
core::Status CheckHeldAsSent(db::Executor& ex, const ApplyServices& s, int64_t tenant_id,
                             const SliceWrites& writes, std::string_view device, std::string_view table,
                             const std::optional<int64_t>& id, const std::string& what,
                             std::string_view number);

// A device's document header: written while both the server and the device hold it editable; its new
// status (posted, saved again, voided) performed by the server's engine on the server's own lines and
// stock, then the header written as the device sent it. Deleted only while editable and as the device
// last wrote it, with its lines.
core::Status ApplyHeader(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                         const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

// A line of a device's document, written or deleted while its document is editable and held as the
// device last wrote it. A posted document's line updated with the cost its audit recorded is taken as
// the server's own record (the server's audit recorded its cost).
core::Status ApplyDocLine(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                          const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

// Whether line `id` is in a document the server holds posted as `device` last wrote it (CheckHeldAsSent).
// The device's update of such a line is the cost its audit recorded, which the server recorded itself as
// it performed that audit: it is taken as that record (ApplyDocLine) and meets no other writer's change.
core::Result<bool> LineOfOwnPostedDocument(db::Executor& ex, const ApplyServices& s, int64_t tenant_id,
                                           const SliceWrites& writes, std::string_view device, int64_t id);

// A movement the device logged: kept to the ledger's rules and its tenant, and taken only under its
// document (header, till sale, or product whose opening stock it is) as the device last wrote it, in the
// status the movement needs. The server entered its own movements when it took the document's change,
// so the device's is not entered, but for a product's opening stock, which the server enters as its own
// the first time (its value: the quantity at the product's cost, as its own product creation enters it).
core::Status ApplyMovement(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                           const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

}  // namespace norla::service::sync
