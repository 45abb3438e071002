#pragma once

// A document's changes judged together: its header, lines and movements, wherever the device's change
// log put them in an upload, and whatever of the document another writer changed since.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/result.h"

namespace norla::db {
class Executor;
}  // namespace norla::db
namespace norla::model {
struct InvStockLog;
}  // namespace norla::model

namespace norla::service::sync {

struct UploadChange;
class UploadScope;

// A document as the server holds it.
struct HeldDoc {
  int64_t id = 0;
  int64_t status = 0;
};
NORLA_FIELDS(HeldDoc, id, status)

// The upload's changes in the order the server takes them. The server judges a movement by the document
// change it came with. A device's recorder logs an operation on a document with the header's new status
// first and the movements (and the stock rows they moved) after it; older recorders logged the header
// last, for an audit, an unaudit, a void and an audit again alike. So a movement not preceded in the
// upload by a change of its document to the status it needs (posted, or saved or voided for a reversal)
// is taken right after the first later change that writes that status; every other change keeps its
// place.
std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes);

// The status a movement's document takes when the movement takes back what its audit moved: saved for an
// unaudit's reversal, voided for a void's; nullopt for any other movement.
std::optional<int64_t> ReversalStatus(std::string_view biz_type);

// Whether the server holds document header `id` (number `number`) as `device` last wrote it: written by
// this upload and by nobody since, or last logged as the device's change. A document the device posted
// itself stays the device's to take back, void or complete with its lines; one the server or another
// device changed since is theirs.
core::Result<bool> DeviceHolds(db::Executor& ex, int64_t tenant_id, const UploadScope& scope,
                               std::string_view device, int64_t id, std::string_view number);

// Whether `device`'s movement `l` belongs to its document: refused, naming the document, when it does not.
core::Status CheckBelongs(db::Executor& ex, int64_t tenant_id, const model::InvStockLog& l,
                          const UploadScope& scope, std::string_view device);

}  // namespace norla::service::sync
