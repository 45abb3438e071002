/*
 * Builds the handlers for documents, stock and sales settings and registers their routes on the
 * given group. The services come from the caller, which can get them from the builder here, while
 * the stock handler is made straight from the repositories. Each table row pairs a method and path
 * with one permission code and a bound handler method.
 */
#include "http/handler/document_routes.h"

#include <string_view>

#include "core/perm.h"
#include "http/handler/bind.h"
#include "http/handler/document_handler.h"
#include "http/handler/inventory_handler.h"
#include "http/handler/settings_handler.h"
#include "service/docno/docno.h"
#include "service/document/area.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"
#include "service/pricing/pricing.h"
#include "service/settings/settings.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

// The views own no text, so a row must be filled from literals or constants that outlive the
// registration loop.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  std::string_view perm;
  HandlerFunc handler;
};

}  // namespace

DocumentServices BuildDocumentServices(const repo::Repos& repos) {
  return service::document::BuildAreaServices(repos);
}

void RegisterDocumentRoutes(RouteGroup& g, const repo::Repos& repos, const DocumentServices& s) {
  // The document and settings handlers get the same pricing service. Each bound route holds a
  // shared pointer to its handler, so these objects outlive this function although only locals
  // name them here.
  auto doc = std::make_shared<DocumentHandler>(s.documents, s.engine, s.pricing);
  auto inv = std::make_shared<InventoryHandler>(repos);
  auto set = std::make_shared<SettingsHandler>(s.settings, s.pricing);
  using D = DocumentHandler;
  using I = InventoryHandler;
  using S = SettingsHandler;

  // Every document type shares the purchase permission codes. The static /documents/next-no wins
  // over /documents/:docNo whatever the order (the router prefers literal segments).
  const RouteRow routes[] = {
      {"GET", "/settings/sales", perm::SystemConfigManage, Bind(set, &S::GetSalesSettings)},
      {"PUT", "/settings/sales", perm::SystemConfigManage, Bind(set, &S::UpdateSalesSettings)},
      {"GET", "/products/:id/last-purchase-price", perm::GoodsView, Bind(set, &S::GetLastPurchasePrice)},
      {"GET", "/documents", perm::PurchaseView, Bind(doc, &D::ListDocuments)},
      {"POST", "/documents", perm::PurchaseCreate, Bind(doc, &D::CreateDocument)},
      {"GET", "/documents/:docNo", perm::PurchaseView, Bind(doc, &D::GetDocument)},
      {"PUT", "/documents/:docNo", perm::PurchaseEdit, Bind(doc, &D::UpdateDocument)},
      {"DELETE", "/documents/:docNo", perm::PurchaseEdit, Bind(doc, &D::DeleteDocument)},
      {"POST", "/documents/:docNo/audit", perm::PurchaseAudit, Bind(doc, &D::AuditDocument)},
      {"POST", "/documents/:docNo/unaudit", perm::PurchaseAudit, Bind(doc, &D::UnauditDocument)},
      {"POST", "/documents/:docNo/void", perm::PurchaseVoid, Bind(doc, &D::VoidDocument)},
      {"GET", "/documents/next-no", perm::PurchaseView, Bind(doc, &D::PreviewDocNo)},
      {"GET", "/inventory/stock", perm::InventoryView, Bind(inv, &I::ListStock)},
      {"GET", "/inventory/stock-log", perm::InventoryView, Bind(inv, &I::ListStockLog)},
  };
  // The permission goes in with the route itself, so a new row needs the right code in its third
  // column; the handler methods bound here from the document handler do no permission check of
  // their own.
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
