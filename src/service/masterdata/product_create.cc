/*
 * Stores a prepared product, then its barcodes, then its opening stock inside one transaction
 * body. Each step only queues its change reports as closures, and they run in the order queued
 * once the transaction has succeeded. The caller supplies the product's identifier, tenant and
 * columns; this code settles a generated product code and gives the dependent rows their
 * identifiers.
 */
#include "service/masterdata/product_create.h"

#include <functional>
#include <utility>

#include "core/bounds.h"
#include "core/idgen.h"
#include "core/numbers.h"
#include "db/db.h"
#include "model/identity.h"
#include "model/stock.h"
#include "repo/identity_repo.h"
#include "repo/partner_repo.h"
#include "repo/product_repo.h"
#include "repo/stock_repo.h"
#include "service/masterdata/codes.h"

namespace norla::service::masterdata {

using core::Error;
using core::Result;
using core::Status;

namespace {

// Whether the tenant's books are opened; a failed read counts as not opened.
bool BooksOpened(const repo::Repos& repos, int64_t tenant_id) {
  // Without a tenant repository the books count as not opened too, so opening stock is accepted.
  if (!repos.tenant) return false;
  auto t = repos.tenant->GetByID(tenant_id);
  return t.ok() && t->is_opened == 1;
}

}  // namespace

Result<model::Product> CreateProduct(const repo::Repos& repos, NewProduct in, const core::Clock& clock) {
  model::Product& p = in.product;
  const int64_t tenant = p.tenant_id;
  // Decided once, before the transaction. With opened books the entries are ignored and the
  // product is still created.
  const bool take_stock = !in.init_stock.empty() && !BooksOpened(repos, tenant);

  // Change reports wait for the commit, so a rolled-back create reports nothing.
  std::vector<std::function<void()>> reports;
  auto& tracker = *repos.sync;

  Status st = db::InTx(repos.DB(), [&](db::Tx& tx) -> Status {
    // Should the body run more than once, reports of an earlier run must not remain.
    reports.clear();
    for (int attempt = 0;; ++attempt) {
      if (in.generate_code) p.product_code = GeneratedCode("SP", clock, attempt);
      Status created = repos.product->Create(tx, p);
      if (created.ok()) break;
      // Only a conflict on a generated code is retried. If kGeneratedCodeTries were 3, attempts 0,
      // 1 and 2 would run and the third conflict would be returned.
      if (!in.generate_code || !created.error().IsConflict() || attempt + 1 >= kGeneratedCodeTries) {
        return created.error();
      }
    }
    // The closure copies the product after the loop, so it carries the code that was finally
    // stored.
    reports.push_back(
        [&tracker, p] { repo::TrackRow(tracker, p.tenant_id, "md_product", p.id, "INSERT", p); });

    for (const std::string& code : in.barcodes) {
      model::Barcode b;
      b.id = core::MustNextID();
      b.tenant_id = tenant;
      b.product_id = p.id;
      b.barcode = code;
      b.barcode_type = "main";
      Status s = repos.barcode->Create(tx, b);
      // Returning here rolls back the product as well; a conflict names the offending code.
      if (!s.ok()) return s.error().IsConflict() ? ErrBarcodeExists.Wrap(code) : s.error();
      reports.push_back(
          [&tracker, b] { repo::TrackRow(tracker, b.tenant_id, "md_barcode", b.id, "INSERT", b); });
    }

    if (!take_stock) return core::Ok();
    for (const OpeningStockEntry& e : in.init_stock) {
      // Written as !(qty > 0) so that NaN is skipped too.
      if (e.warehouse_id == 0 || !(e.qty > 0)) continue;
      auto wh = repos.warehouse->GetByID(tx, tenant, e.warehouse_id);
      if (!wh.ok()) return wh.error().IsNoRows() ? ErrWarehouseNotFound : wh.error();
      NORLA_ASSIGN_OR_RETURN(model::InvStock stock,
                             repos.inv_stock->GetOrCreate(tx, tenant, e.warehouse_id, p.id));
      // What its backup can restore: the row's quantity, value and average within the bounds of a row.
      const double amount = core::roundTwo(p.cost_price * e.qty);
      // At a cost of 2.5, 4 pieces add 10; a row holding 6 pieces worth 20 is checked as 10, 30
      // and an average of 3. UpdateQty then receives the increments 4 and 10, not the sums.
      const double qty = stock.qty + e.qty;
      const double value = stock.cost_amount + amount;
      NORLA_TRY(core::CheckStockFigures(qty, value, qty > 0 ? value / qty : 0));
      NORLA_TRY(repos.inv_stock->UpdateQty(tx, tenant, stock.id, e.qty, amount, "INIT-" + p.product_code));
      model::InvStockLog log;
      log.id = core::MustNextID();
      log.tenant_id = tenant;
      log.warehouse_id = e.warehouse_id;
      log.product_id = p.id;
      log.doc_no = "INIT-" + p.product_code;
      log.biz_type = "INIT";
      log.direction = 1;
      log.qty = e.qty;
      log.cost_price = p.cost_price;
      log.amount = amount;
      log.before_qty = 0;
      log.after_qty = e.qty;
      log.remark = "期初库存";
      NORLA_TRY(repos.inv_stock_log->Create(tx, log));
      // `stock` was read before UpdateQty, so its report carries only the identifier and no row.
      const int64_t stock_id = stock.id;
      reports.push_back([&tracker, log, stock_id] {
        repo::TrackRow(tracker, log.tenant_id, "inv_stock_log", log.id, "INSERT", log);
        tracker.Track(log.tenant_id, "inv_stock", stock_id, "UPDATE", nullptr);
      });
    }
    return core::Ok();
  });
  if (!st.ok()) return st.error();
  for (auto& report : reports) report();
  return p;
}

}  // namespace norla::service::masterdata
