#pragma once

// The apply rules of device sync: what the server takes of a device's uploaded change, and how a
// taken change is written into the server's own tables (a stock row's figures from its movements, a
// member's balances from its logs, every other row replaced as a whole).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "model/sync.h"

namespace norla::db {
class Executor;
class Row;
}  // namespace norla::db
namespace norla::repo {
class InvStockRepo;
}  // namespace norla::repo

namespace norla::service::sync {

struct UploadChange;

// The two tables whose conflicting updates are merged rather than dropped: the server works their
// figures out itself when it applies them.
inline constexpr char kStockTable[] = "inv_stock";
inline constexpr char kMemberTable[] = "mbr_member";
// The number a product's opening stock is moved under: this and the product's code.
inline constexpr std::string_view kOpeningPrefix = "INIT-";

// What an upload's changes tell the apply rules of its other changes, for the whole of one upload (every
// slice of it).
class UploadScope {
 public:
  // A document this upload has written as its device sent it: a document header or a till sale by its
  // number, or a product created with its opening stock (by that stock's number, "INIT-" and the code).
  struct Sent {
    std::string table;
    int64_t id = 0;
    std::optional<int64_t> status;  // a header's status as sent
  };

  // Notes the stock row the device keeps for each product in a warehouse, from the upload's stock rows,
  // the documents whose unaudit or void the upload carries the reversals of, the movements a settling row
  // of theirs follows, and the document whose header change ends the upload.
  void NoteStockRows(const std::vector<UploadChange>& changes);
  // Whether the upload carries movements that take back what the document under `number` moved.
  bool CarriesReversals(std::string_view number) const;
  // Whether the upload ends with a change of the header of the document under `number`.
  bool EndsWith(std::string_view number) const;
  // Whether a settling row of the same document and stock row follows movement `id` in the upload.
  bool SettledAfter(int64_t id) const;
  // The device's stock row of the product in the warehouse, 0 when the upload carries none.
  int64_t StockRowOf(int64_t product_id, int64_t warehouse_id) const;

  // The document change of `table` (a header, a till sale, a product) went through as `row` (the row
  // written, or nullptr for a deletion); `operation` as the device named it.
  void Wrote(std::string_view table, int64_t record_id, std::string_view operation, const core::Json* row);
  // A change of the document was not taken (refused, or the server's kept): the movements after it are
  // not the document's as the server holds it.
  void Missed(const UploadChange& change);
  // The document under `number` as this upload last wrote it, or nullptr.
  const Sent* Find(std::string_view number) const;
  // Whether this upload's latest change of the document under `number` was not taken.
  bool MissedChangeOf(std::string_view number) const { return missed_.contains(number); }

 private:
  void Missed(std::string_view table, int64_t record_id);

  std::map<std::pair<int64_t, int64_t>, int64_t> stock_rows_;  // (product, warehouse) -> row id
  std::set<std::string, std::less<>> reversed_;                // numbers
  std::string last_;                                           // number
  std::set<int64_t> settled_after_;                            // movements
  std::map<std::string, Sent, std::less<>> documents_;         // by number
  std::map<std::pair<std::string, int64_t>, std::string, std::less<>> numbers_;  // (table, id) -> number
  std::set<std::string, std::less<>> missed_;                                   // numbers
};

// Whether changes of `table` are documents a device's stock movements belong to.
bool DocumentTable(std::string_view table);

// The number a document change of `table` (DocumentTable) names its document by, as its movements name
// it: a header's or a till sale's number, or "INIT-" and the code of a product created; empty for none.
std::string DocumentNumber(std::string_view table, std::string_view operation, const core::Json& row);

// Why the server will not take the change, as far as the change itself shows (a table it does not
// synchronise, a record of another tenant, a snapshot it cannot write): a bad-request error whose
// message is the reason. Any other error is a failure to find out.
core::Status CheckChange(db::Executor& ex, int64_t tenant_id, const UploadChange& change);

// Applies one taken change to the server's own table through `ex` (the upload's transaction, in a
// savepoint the caller undoes when this fails). A rule of the server's that the change breaks (a row it
// recorded and never rewrites, a second stock row of a product in a warehouse, another tenant's row, a
// movement outside a document of the upload, a figure past the bounds) is a bad-request error whose
// message is the reason; a value another row holds under a unique key is a conflict error, and any
// other failure of the write its own error. A movement is entered as the stock engine enters one
// recorded elsewhere, moving its stock row through `stock`. A document written is noted in `scope`. A
// stock or member row whose figures the server worked out differ from the device's, a stock row a
// movement moved, a movement entered at another value than sent and a settling row written beside it
// add to `corrections` when given a change of the server's own carrying the row as written.
core::Status ApplyChange(db::Executor& ex, repo::InvStockRepo& stock, int64_t tenant_id,
                         const model::SyncChangelog& change, UploadScope& scope,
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
