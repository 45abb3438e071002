/*
 * Serves stores, the users assigned to them and their price rules, from a handler class local to
 * this file and a table of routes. Requests follow one path: ids are parsed from the URL, a body
 * is bound and its required fields tested, and the service is called with the tenant id from the
 * context. Service errors are passed on as they are, except in GetStore, which sorts them into not
 * found and internal. RegisterStoreRoutes is the only entry point from outside.
 */
#include "http/handler/store_routes.h"

#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/perm.h"
#include "http/handler/masterdata_bind.h"
#include "service/store/store.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

using service::store::AssignUserReq;
using service::store::CreateStoreReq;
using service::store::PriceRuleReq;
using service::store::UpdateStoreReq;

// A body that does not bind or misses a required field is the caller's mistake: a bad request, not a
// server fault.
const core::Error& BadBody() { return errcode::ErrBadRequest; }

// Holds nothing but the service pointer, so one instance can be shared by all the routes; tenant
// and input come from the Context of the request at hand.
class StoreHandler {
 public:
  explicit StoreHandler(std::shared_ptr<service::store::Service> svc) : svc_(std::move(svc)) {}

  void CreateStore(Context& c) {
    CreateStoreReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BadBody()));
    // Binding alone does not prove that the fields were sent, so empty strings are tested here: a
    // code with an empty name is refused.
    if (req.store_code.empty() || req.store_name.empty()) return c.Fail(BadBody());
    auto s = svc_->CreateStore(c.TenantID(), req);
    if (!s.ok()) return c.Fail(s.error());
    c.OK(core::ToJson(*s));
  }

  void ListStores(Context& c) {
    core::PageQuery q = c.PageQuery();
    // The same q goes to the service and then fills the page fields of the reply.
    auto page = svc_->ListStores(c.TenantID(), q);
    if (!page.ok()) return c.Fail(page.error());
    c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
  }

  // Returns the list without paging, so the reply has no total or page fields, unlike ListStores.
  void ListAllStores(Context& c) {
    auto all = svc_->ListAllStores(c.TenantID());
    if (!all.ok()) return c.Fail(all.error());
    c.OK(core::JsonListOrNull(*all));
  }

  void GetStore(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    auto s = svc_->GetStore(c.TenantID(), *id);
    // A store that is not there is not found; only a failing store is a server fault.
    if (!s.ok())
      return c.Fail(s.error().IsNoRows() ? errcode::ErrNotFound : core::Error::Internal(s.error().Text()));
    c.OK(core::ToJson(*s));
  }

  void UpdateStore(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    UpdateStoreReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BadBody()));
    // Required fields are not tested here, in contrast to CreateStore, so the service receives the
    // request as it was bound.
    auto st = svc_->UpdateStore(c.TenantID(), *id, req);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  void DeleteStore(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    auto st = svc_->DeleteStore(c.TenantID(), *id);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  void AssignUser(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    AssignUserReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BadBody()));
    // A user_id of 0 counts as missing; the store itself comes from the path, not from the body.
    if (req.user_id == 0) return c.Fail(BadBody());
    auto st = svc_->AssignUser(c.TenantID(), *id, req.user_id);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  void RemoveUser(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    // Both ids are parsed before the service is called, so a malformed user id removes nothing.
    auto user = PathID(c, "userId");
    if (!user.ok()) return c.Fail(user.error());
    auto st = svc_->RemoveUser(c.TenantID(), *id, *user);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  void ListStoreUsers(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    auto rows = svc_->ListStoreUsers(c.TenantID(), *id);
    if (!rows.ok()) return c.Fail(rows.error());
    c.OK(core::JsonListOrNull(*rows));
  }

  void UpsertPriceRule(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    PriceRuleReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return c.Fail(BindFailure(bound.error(), BadBody()));
    // Zero stands for not given in both fields, which means that a price of 0 cannot be set
    // through this route: product_id 12 with price 0 is a bad request.
    if (req.product_id == 0 || req.price == 0) return c.Fail(BadBody());
    auto st = svc_->UpsertPriceRule(c.TenantID(), *id, req);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  void DeletePriceRule(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    // The rule is addressed by store and product together, so no id of the rule itself is needed.
    auto product = PathID(c, "productId");
    if (!product.ok()) return c.Fail(product.error());
    auto st = svc_->DeletePriceRule(c.TenantID(), *id, *product);
    if (!st.ok()) return c.Fail(st.error());
    c.OK();
  }

  // Pages through the rules of the one store named in the path, with the paging taken from the
  // query.
  void ListPriceRules(Context& c) {
    auto id = PathID(c, "id");
    if (!id.ok()) return c.Fail(id.error());
    core::PageQuery q = c.PageQuery();
    auto page = svc_->ListPriceRules(c.TenantID(), *id, q);
    if (!page.ok()) return c.Fail(page.error());
    c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
  }

 private:
  std::shared_ptr<service::store::Service> svc_;
};

}  // namespace

void RegisterStoreRoutes(RouteGroup& tenant, const repo::Repos& repos) {
  auto h = std::make_shared<StoreHandler>(std::make_shared<service::store::Service>(repos));
  // Copying h into each closure keeps the handler, and through it the service, alive after this
  // function returns.
  auto bind = [h](void (StoreHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = StoreHandler;
  // The views in a row do not own their text; the paths point at string literals, which last for
  // the whole program.
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // The path /stores/all also fits the pattern /stores/:id, with "all" as the id, so the literal
  // route must win for ListAllStores to be reached. Permissions follow the data touched: changing
  // a store's users needs SystemUserManage, changing prices GoodsManage and reading prices
  // GoodsView, while the remaining routes, listing a store's users among them, need
  // SystemConfigManage.
  const Row routes[] = {
      {"POST", "/stores", perm::SystemConfigManage, bind(&H::CreateStore)},
      {"GET", "/stores", perm::SystemConfigManage, bind(&H::ListStores)},
      {"GET", "/stores/all", perm::SystemConfigManage, bind(&H::ListAllStores)},
      {"GET", "/stores/:id", perm::SystemConfigManage, bind(&H::GetStore)},
      {"PUT", "/stores/:id", perm::SystemConfigManage, bind(&H::UpdateStore)},
      {"DELETE", "/stores/:id", perm::SystemConfigManage, bind(&H::DeleteStore)},
      {"POST", "/stores/:id/users", perm::SystemUserManage, bind(&H::AssignUser)},
      {"DELETE", "/stores/:id/users/:userId", perm::SystemUserManage, bind(&H::RemoveUser)},
      {"GET", "/stores/:id/users", perm::SystemConfigManage, bind(&H::ListStoreUsers)},
      {"POST", "/stores/:id/prices", perm::GoodsManage, bind(&H::UpsertPriceRule)},
      {"DELETE", "/stores/:id/prices/:productId", perm::GoodsManage, bind(&H::DeletePriceRule)},
      {"GET", "/stores/:id/prices", perm::GoodsView, bind(&H::ListPriceRules)},
  };
  for (const auto& r : routes) tenant.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
