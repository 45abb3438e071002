#pragma once

// A device's till records: a sale or refund, its lines and its payments, each recorded once. Each line
// moves the server's stock as the server's own till's line would (a sale's goods out at the server's
// average, a refund's back at what the server's sale took out for them), and keeps the cost the server's
// ledger took. A line or payment is taken only under a sale the server holds as the device wrote it.

#include <cstdint>

#include "core/result.h"
#include "model/sync.h"
#include "service/sync/apply.h"

namespace norla::service::sync {

// A sale or refund: written once, never rewritten; a refund only of a sale the server holds.
core::Status ApplySale(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                       const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

// A line of a sale or refund, with the stock step the server's till takes for it.
core::Status ApplySaleLine(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                           const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

// A payment of a sale or refund.
core::Status ApplyPayment(db::Tx& tx, const ApplyServices& s, int64_t tenant_id,
                          const model::SyncChangelog& change, SliceWrites& writes, Applied& out);

}  // namespace norla::service::sync
