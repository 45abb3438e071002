/*
 * Copies purchase prices onto products and looks up the newest price paid. The copying path reads
 * the receipt header, then the setting, then the lines, and leaves at the first one that fails or
 * does not apply, so a transaction opens only when there are lines to go through. The lookup is a
 * single query on receipt lines and does not depend on the setting.
 */
#include "service/pricing/pricing.h"

#include <algorithm>
#include <vector>

#include "core/logger.h"
#include "db/db.h"
#include "model/document.h"
#include "repo/document_repo.h"
#include "service/settings/settings.h"

namespace norla::service::pricing {

namespace {

// One row of the lookup query, whose column aliases match these field names. A null warehouse
// becomes 0 in the public result.
struct LastRow {
  core::NullInt64 warehouse_id;
  double price = 0;
  std::string doc_no;
  std::string created_at;
};
NORLA_FIELDS(LastRow, warehouse_id, price, doc_no, created_at)

}  // namespace

// The clock is kept by reference and must outlive the service. A null settings pointer is allowed
// and turns the retail price sync off.
Service::Service(std::shared_ptr<db::Database> db, std::shared_ptr<settings::Service> settings,
                 std::shared_ptr<repo::DocHeaderRepo> header_repo,
                 std::shared_ptr<repo::DocLineRepo> line_repo, const core::Clock& clock)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      header_repo_(std::move(header_repo)),
      line_repo_(std::move(line_repo)),
      clock_(clock) {}

void Service::SyncOnAuditCR(int64_t tenant_id, std::string_view doc_no) {
  auto header = header_repo_->GetByDocNo(tenant_id, doc_no);
  if (!header.ok()) {
    log::Warn("pricing: header not found, skip", {log::Err(header.error()), {"doc_no", doc_no}});
    return;
  }
  if (header->doc_type != "CR" || !settings_) return;
  auto flat = settings_->GetBool(tenant_id, settings::kFlatPurchaseSell, false);
  if (!flat.ok()) {
    log::Warn("pricing: setting unreadable, skip flat-sell sync",
              {log::Err(flat.error()), {"doc_no", doc_no}});
    return;
  }
  if (!*flat) return;
  auto lines = line_repo_->ListByDocNo(tenant_id, doc_no);
  if (!lines.ok()) {
    log::Warn("pricing: list lines failed, skip flat-sell sync",
              {log::Err(lines.error()), {"doc_no", doc_no}});
    return;
  }
  if (lines->empty()) return;

  const std::string stamp = core::NowUTCText(clock_);
  // Products are written in identifier order (the last line of a product wins, as in line order), so
  // two receipts of overlapping products take their row locks in one order and never deadlock.
  std::vector<const model::DocLine*> ordered;
  for (const model::DocLine& l : *lines) ordered.push_back(&l);
  // Stability keeps the lines of one product in receipt order. Lines (7, 10.00), (3, 4.00), (7,
  // 12.00) are written as 3, 7, 7, and product 7 ends at 12.00.
  std::stable_sort(ordered.begin(), ordered.end(), [](const model::DocLine* a, const model::DocLine* b) {
    return a->product_id < b->product_id;
  });
  int64_t updated = 0;
  auto st = db::InTx(*db_, [&](db::Tx& tx) -> core::Status {
    // Reset inside the body, so a repeated run of it would not add to an earlier count.
    updated = 0;
    for (const model::DocLine* l : ordered) {
      // A line without a positive price falls back to its cost price. With neither it is skipped,
      // so no zero is written and an earlier line of the same product keeps its effect.
      double price = l->price > 0 ? l->price : l->cost_price;
      if (price <= 0) continue;
      auto r = tx.Exec(
          "UPDATE md_product SET retail_price=:price, sync_version=sync_version+1, updated_at=:now "
          "WHERE tenant_id=:t AND id=:id",
          {{"price", price}, {"now", stamp}, {"t", tenant_id}, {"id", l->product_id}});
      // The transaction rolls back: no price of this receipt changes.
      if (!r.ok())
        return r.error().Context("update retail_price of product " + std::to_string(l->product_id));
      // Counts updates issued, not distinct products: two priced lines of one product add 2 here.
      ++updated;
    }
    return core::Ok();
  });
  if (!st.ok()) {
    log::Warn("pricing: flat-sell sync failed", {log::Err(st.error()), {"doc_no", doc_no}});
    return;
  }
  log::Info("pricing: flat-purchase-sell synced retail_price <- line.Price",
            {{"doc_no", doc_no}, {"lines", static_cast<int64_t>(lines->size())}, {"updated", updated}});
}

core::Result<LastPurchasePrice> Service::GetLastPurchasePrice(int64_t tenant_id, int64_t product_id,
                                                              int64_t warehouse_id) {
  if (product_id == 0) return core::Error::Internal("pricing: productID is required");
  static const std::string kBase =
      "SELECT h.warehouse_id AS warehouse_id, l.price AS price, l.doc_no AS doc_no, h.created_at AS "
      "created_at "
      "FROM biz_doc_line l JOIN biz_doc_header h ON h.tenant_id=l.tenant_id AND h.doc_no=l.doc_no "
      "WHERE l.tenant_id=:t AND l.product_id=:p AND h.doc_type='CR' AND h.status=2 AND l.price>0";
  // Newest means the highest line id, not the latest created_at.
  static const std::string kAny = kBase + " ORDER BY l.id DESC LIMIT 1";
  static const std::string kInWarehouse = kBase + " AND h.warehouse_id=:w ORDER BY l.id DESC LIMIT 1";
  LastPurchasePrice out;
  out.product_id = product_id;
  auto row = warehouse_id > 0
                 ? db_->Get<LastRow>(kInWarehouse, {{"t", tenant_id}, {"p", product_id}, {"w", warehouse_id}})
                 : db_->Get<LastRow>(kAny, {{"t", tenant_id}, {"p", product_id}});
  if (!row.ok()) {
    // Only the no-rows case becomes an empty answer, which repeats the product and warehouse asked
    // for; other database errors go back to the caller.
    if (!row.error().IsNoRows()) return row.error();
    out.warehouse_id = warehouse_id > 0 ? warehouse_id : 0;
    return out;
  }
  out.found = true;
  out.warehouse_id = row->warehouse_id.valid ? row->warehouse_id.value : 0;
  out.cost_price = row->price;
  out.doc_no = row->doc_no;
  out.created_at = row->created_at;
  return out;
}

}  // namespace norla::service::pricing
