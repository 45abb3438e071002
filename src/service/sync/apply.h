#pragma once

// Taking one of a device's uploaded changes into the server's own tables. A device's operation enters
// the server's books as the server's own would: its document's new status drives the server's engine
// (an audit, an unaudit, a void, an audit again), its till lines drive the till's stock step, and the
// device's own movements and stock figures only say what happened; the server's movements take the
// server's ids in the server's order, at the server's values. Every other row is written as the device
// sent it, its tenant's only.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "model/sync.h"
#include "repo/sync_tracker.h"

namespace norla::db {
class Tx;
}
namespace norla::repo {
class InvStockRepo;
class InvStockLogRepo;
class PosTransactionRepo;
class PosTransactionLineRepo;
class SyncChangelogRepo;
}  // namespace norla::repo
namespace norla::service::inventory {
class Engine;
}

namespace norla::service::sync {

// What the apply rules need of the server besides the upload's transaction.
struct ApplyServices {
  inventory::Engine* engine = nullptr;
  repo::InvStockRepo* stock = nullptr;
  repo::InvStockLogRepo* stock_log = nullptr;
  repo::PosTransactionRepo* txn = nullptr;
  repo::PosTransactionLineRepo* txn_line = nullptr;
  repo::SyncChangelogRepo* changelog = nullptr;  // who last wrote a row
  bool guard_stock = false;  // the tenant refuses deliveries below zero, as read for this upload
};

// The rows one slice of an upload wrote as its device sent them, by table and id: within the slice's
// transaction they are the device's still (their rows are held locked, or the whole store is).
class SliceWrites {
 public:
  void Wrote(std::string_view table, int64_t id) { rows_.emplace(table, id); }
  void Removed(std::string_view table, int64_t id) { rows_.erase({std::string(table), id}); }
  bool Holds(std::string_view table, int64_t id) const { return rows_.contains({std::string(table), id}); }

 private:
  std::set<std::pair<std::string, int64_t>> rows_;
};

// A row the server wrote beside a change, or in place of what the change sent, which every device (the
// uploader included) is handed as the server holds it.
struct Corrected {
  std::string table;
  int64_t id = 0;
  std::string operation;
};

// What taking a change wrote besides the change itself.
struct Applied {
  // False when the change is taken as what the server did itself (a device's movement or stock figures,
  // the cost its audit recorded on a line): it is not logged, so no device is handed it.
  bool log_change = true;
  // The rows the server wrote performing the device's step (its movements): logged as the device's, so
  // the other devices take them and the device, which holds its own, does not.
  std::vector<repo::TrackedChange> performed;
  // Rows whose figures are the server's: logged as the server's, for every device.
  std::vector<Corrected> corrected;
};

// Applies one change of `change.device_id` to the server's tables through `tx` (in a savepoint the
// caller undoes when this fails). A rule of the server's that the change breaks is a bad-request error
// whose message is the reason; a value another row holds under a unique key is a conflict error, and any
// other failure of the write its own error.
core::Status ApplyChange(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                         const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

}  // namespace norla::service::sync
