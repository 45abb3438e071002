#pragma once

// The values of a device's snapshots: what they are, whether the server's columns can keep them, and
// how they are read and bound, so that both engines store what a device sent or neither does.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/statement.h"
#include "model/sync.h"

namespace norla::db {
class Row;
}

namespace norla::service::sync {

// Why a change is not taken: a bad-request error whose message the device is answered with.
core::Error Refuse(std::string reason);

// Why a change that failed to apply is refused, as the device is answered: a rule's own reason, or the
// failure in the system's words (a unique value another row holds names its field).
std::string RefusalReason(const core::Error& e);

// Upload values: an RFC 3339 date-time (or one without offset) becomes "YYYY-MM-DD HH:MM:SS" with the
// same figures; everything else passes unchanged. An empty text stays a text here: whether a column
// keeps it or takes NULL is the column's kind (BoundValue).
core::Json SanitizeValue(const core::Json& v);

// The value bound for `key` of `table`: an empty text is kept in a text column (as the device stored it)
// and NULL in a column of any other kind; identifiers stay exact 64-bit integers.
core::Result<db::Value> BoundValue(std::string_view table, const std::string& key, const core::Json& raw);

// The row's column names and values, as both engines would store them: a bad-request error naming the
// first one that breaks its column's bounds or kind.
core::Status CheckRow(std::string_view table, const core::Json& obj);

// The change's snapshot as the row to write: the uploader's tenant, every value held to its column,
// numbers as numbers, and a stamp of when it was made that the device left empty taken at the time it is
// written (the column's default).
core::Result<core::Json> RowOf(const model::SyncChangelog& change, int64_t tenant_id, std::string_view what);

// An identifier from a snapshot: a decimal text or an integer as it is, a double cut toward zero,
// anything else 0.
int64_t ToInt64(const core::Json& v);
int64_t ToInt64(const core::SortedJson& v);

// Fields of a snapshot: an identifier (0 when absent), a text ("" when absent or not a text), a number
// (0 when absent or not a number).
int64_t IdField(const core::Json& row, const char* key);
std::string TextField(const core::Json& row, const char* key);
double NumberField(const core::Json& row, const char* key);

// One row as a JSON object of what the engine holds: integers as exact integers, reals as numbers,
// texts as texts (a barcode "0012" stays "0012"), NULL as null. For core::Json and core::SortedJson.
template <class J>
J RowObject(const db::Row& row);

// A row of `table` as the devices are handed it (RowObject): the server's own note of which operation
// last moved a stock row, and the average it carried before, orders the server's undos and stays there.
template <class J>
J DeviceRow(std::string_view table, const db::Row& row);

}  // namespace norla::service::sync
