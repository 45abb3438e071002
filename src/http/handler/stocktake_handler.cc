/*
 * Turns the count-sheet requests into calls on the stocktake service and shapes the replies. A
 * handler parses the path id if it has one, binds and checks the body, calls the service under the
 * caller's tenant, and stops at the first failure. The handler keeps no state of its own between
 * requests beyond the shared service pointer.
 */
#include "http/handler/stocktake_handler.h"

#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/perm.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_bind.h"
#include "service/inventory/engine.h"
#include "service/inventory/stocktake.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

using service::inventory::BatchUpdateReq;
using service::inventory::CreateCountReq;
using service::inventory::UpdateLineReq;

// A body that does not bind is a bad request.
core::Error BindError() { return errcode::ErrBadRequest; }

// Storage failures of these routes answer "服务器内部错误".
core::Error Internal(const core::Error& e) { return e.IsBusiness() ? e : errcode::ErrInternal; }

core::Json HeaderJson(const model::InvCountHeader& h) { return core::ToJson(h); }

}  // namespace

void StocktakeHandler::Create(Context& c) {
  CreateCountReq req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BindError()));
  // A warehouse_id of 0 counts as missing and is refused before the service is called.
  if (req.warehouse_id == 0) return c.Fail(BindError());
  auto h = svc_->Create(c.TenantID(), c.UserID(), c.Username(), req);
  // A business error passes through unchanged, while any other is replaced by ErrInternal, so its
  // own text is not sent to the client.
  if (!h.ok()) return c.Fail(Internal(h.error()));
  c.OK(HeaderJson(*h));
}

void StocktakeHandler::List(Context& c) {
  core::PageQuery q = c.PageQuery();
  // Normalizing the local copy before the call keeps the reply honest: the page and page_size sent
  // back are the values the service was asked for.
  q.Normalize();
  auto page = svc_->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

// Answers with two keys, header and lines, taken from a single service call.
void StocktakeHandler::GetDetail(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto d = svc_->GetDetail(c.TenantID(), *id);
  if (!d.ok()) return c.Fail(d.error());
  core::Json data = core::Json::object();
  data["header"] = HeaderJson(d->header);
  data["lines"] = core::JsonListOrNull(d->lines);
  c.OK(data);
}

void StocktakeHandler::UpdateLine(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  UpdateLineReq req;
  if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BindError()));
  // Line id 0 is treated as not given, since the service needs a line to update within the sheet
  // named by the path.
  if (req.line_id == 0) return c.Fail(BindError());
  auto st = svc_->UpdateLine(c.TenantID(), *id, req);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void StocktakeHandler::BatchUpdateLines(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  BatchUpdateReq req;
  auto body = BindBody(c, req);
  if (!body.ok()) return c.Fail(BindFailure(body.error(), BindError()));
  // The loop below accepts an empty list, so a body without the key has to be caught here, on the
  // raw JSON, where the key can still be seen to be absent.
  if (!Has(*body, "lines")) return c.Fail(BindError());
  for (const auto& l : req.lines) {
    if (l.line_id == 0) return c.Fail(BindError());
  }
  auto st = svc_->BatchUpdateLines(c.TenantID(), *id, req);
  if (!st.ok()) return c.Fail(st.error());
  c.OK();
}

void StocktakeHandler::Finalize(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto r = svc_->Finalize(c.TenantID(), *id);
  if (!r.ok()) return c.Fail(r.error());
  core::Json data = core::Json::object();
  data["count_no"] = r->count_no;
  // The document numbers are left out when empty, while both line counts are sent even when 0. A
  // client must therefore read a missing overage_doc_no or shortage_doc_no as no number for that
  // side.
  if (!r->overage_doc_no.empty()) data["overage_doc_no"] = r->overage_doc_no;
  if (!r->shortage_doc_no.empty()) data["shortage_doc_no"] = r->shortage_doc_no;
  data["overage_lines"] = r->overage_lines;
  data["shortage_lines"] = r->shortage_lines;
  c.OK(data);
}

void StocktakeHandler::DiffReport(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto items = svc_->DiffReport(c.TenantID(), *id);
  if (!items.ok()) return c.Fail(items.error());
  core::Json data = core::Json::object();
  data["items"] = core::JsonListOrNull(*items);
  c.OK(data);
}

// The service and handler are built once here and live on in the route closures, which hold copies
// of the handler's shared pointer.
void RegisterStocktakeRoutes(RouteGroup& g, const repo::Repos& repos, const DocumentServices& s) {
  auto svc = std::make_shared<service::inventory::StocktakeService>(repos, s.documents, s.engine);
  auto h = std::make_shared<StocktakeHandler>(svc);
  auto bind = [h](void (StocktakeHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = StocktakeHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // Routes that create, change or finalize a sheet need InventoryCount, and the reading ones need
  // InventoryView. The single-line and batch updates differ only in the last path segment, line
  // against lines.
  const Row routes[] = {
      {"POST", "/inventory/stocktake", perm::InventoryCount, bind(&H::Create)},
      {"GET", "/inventory/stocktake", perm::InventoryView, bind(&H::List)},
      {"GET", "/inventory/stocktake/:id", perm::InventoryView, bind(&H::GetDetail)},
      {"PUT", "/inventory/stocktake/:id/line", perm::InventoryCount, bind(&H::UpdateLine)},
      {"PUT", "/inventory/stocktake/:id/lines", perm::InventoryCount, bind(&H::BatchUpdateLines)},
      {"POST", "/inventory/stocktake/:id/finalize", perm::InventoryCount, bind(&H::Finalize)},
      {"GET", "/inventory/stocktake/:id/diff", perm::InventoryView, bind(&H::DiffReport)},
  };
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
