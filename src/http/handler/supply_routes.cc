/*
 * Builds the supplier, transfer, export and replenishment handlers over the repository set and
 * binds them to paths on two route groups. Staff routes come from a table that pairs each path
 * with a permission code, and one loop registers them on the tenant group. The portal routes carry
 * no permission code and rely on the supplier token check added to their group. The handlers are
 * held by shared pointers.
 */
#include "http/handler/supply_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/bind.h"
#include "http/handler/document_export_handler.h"
#include "http/handler/replenish_handler.h"
#include "http/handler/supplier_handler.h"
#include "http/handler/transfer_handler.h"
#include "http/middleware/supplier_auth.h"
#include "service/masterdata/transfer.h"
#include "service/replenish/replenish.h"
#include "service/supplier/portal.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

// One tenant route. The string views own nothing, so they must point at text that outlives the
// row, as literals do. A row that leaves out the last member gets a default BodyLimit; the two CSV
// imports set their own.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  std::string_view perm;
  HandlerFunc handler;
  BodyLimit body{};
};

}  // namespace

void RegisterSupplyRoutes(RouteGroup& tenant, RouteGroup& portal, const repo::Repos& repos,
                          const DocumentServices& docs) {
  // One service instance serves both the handler, which issues and revokes tokens, and the
  // SupplierAuth check on the portal group.
  auto portal_service = std::make_shared<service::supplier::Service>(repos);
  auto supplier = std::make_shared<SupplierHandler>(portal_service);
  auto transfer =
      std::make_shared<TransferHandler>(std::make_shared<service::masterdata::TransferService>(repos));
  auto exports = std::make_shared<DocumentExportHandler>(docs.documents);
  auto replenish =
      std::make_shared<ReplenishHandler>(std::make_shared<service::replenish::Service>(repos));
  using S = SupplierHandler;
  using T = TransferHandler;
  using E = DocumentExportHandler;
  using R = ReplenishHandler;

  // Literal segments (export, import, backfill-pinyin) win over :id / :docNo whatever the order.
  const RouteRow routes[] = {
      {"GET", "/products/export", perm::GoodsView, Bind(transfer, &T::ExportProducts)},
      {"POST", "/products/import", perm::GoodsManage, Bind(transfer, &T::ImportProducts), ImportBodyLimit()},
      {"POST", "/products/backfill-pinyin", perm::GoodsManage, Bind(transfer, &T::BackfillPinyin)},
      {"GET", "/partners/export", perm::PartnerView, Bind(transfer, &T::ExportPartners)},
      {"POST", "/partners/import", perm::PartnerManage, Bind(transfer, &T::ImportPartners), ImportBodyLimit()},
      {"GET", "/documents/export", perm::PurchaseView, Bind(exports, &E::ExportDocumentList)},
      {"GET", "/documents/:docNo/export", perm::PurchaseView, Bind(exports, &E::ExportDocument)},
      {"POST", "/supplier/token", perm::PartnerManage, Bind(supplier, &S::GenerateToken)},
      {"DELETE", "/supplier/token/:partnerId", perm::PartnerManage, Bind(supplier, &S::RevokeToken)},
      {"GET", "/replenish/analyze", perm::InventoryView, Bind(replenish, &R::Analyze)},
      {"GET", "/replenish/summary", perm::InventoryView, Bind(replenish, &R::Summary)},
      {"PUT", "/replenish/config", perm::InventoryAdjust, Bind(replenish, &R::UpdateConfig)},
  };
  for (const auto& r : routes) tenant.Handle(r.method, r.path, {}, r.handler, r.perm, r.body);

  // The portal handlers read the tenant and supplier from the context rather than from the
  // request, so this check has to run ahead of them.
  portal.Use(SupplierAuth(portal_service));
  portal.GET("/orders", Bind(supplier, &S::PortalListOrders));
  portal.GET("/orders/:docNo", Bind(supplier, &S::PortalGetOrderDetail));
  portal.POST("/orders/:docNo/ship", Bind(supplier, &S::PortalConfirmShipment));
}

}  // namespace norla::http::handler
