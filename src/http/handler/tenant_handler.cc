/*
 * Lets a tenant's users read and edit their own tenant and open its books. Each handler takes the
 * tenant id from the request context, calls the tenant service and turns its error into a
 * response. The register function creates the single handler that the three routes share.
 */
#include "http/handler/tenant_handler.h"

#include <string>
#include <utility>

#include "core/perm.h"
#include "http/handler/masterdata_bind.h"
#include "service/admin/tenant_admin.h"

namespace norla::http::handler {
namespace {

// The only fields a client can change here; the update takes nothing else from the body.
struct UpdateMyTenantBody {
  std::string tenant_name;
  std::string contact_name;
  std::string contact_mobile;
  std::string billing_email;
  static constexpr std::string_view kTable = "sys_tenant";
};
NORLA_FIELDS(UpdateMyTenantBody, tenant_name, contact_name, contact_mobile, billing_email)

const core::Error kErrBooksOpened = core::Error::New(errcode::ErrBadRequest.code(), "该账套已开账，无法重复操作");

}  // namespace

void AdminHandler::GetMyTenant(Context& c) {
  auto t = tenants_->GetByID(c.TenantID());
  if (!t.ok()) return c.Fail(core::NotFoundOr(t.error()));
  c.OK(core::ToJson(*t));
}

void AdminHandler::UpdateMyTenant(Context& c) {
  UpdateMyTenantBody body;
  if (auto bound = BindBody(c, body); !bound.ok()) return c.Fail(bound.error());
  auto found = tenants_->GetByID(c.TenantID());
  if (!found.ok()) return c.Fail(core::NotFoundOr(found.error()));
  // The edit starts from the stored row, so columns that are not in the body go back to Update
  // unchanged.
  model::Tenant t = std::move(found).value();
  // The name is required on the row, so an empty one keeps it; the contact data is replaced as sent,
  // which is how a user clears it.
  if (!body.tenant_name.empty()) t.tenant_name = body.tenant_name;
  // An empty text is stored as null, so leaving a contact key out of the body clears it just as
  // sending "" does.
  t.contact_name = NullIfEmpty(body.contact_name);
  t.contact_mobile = NullIfEmpty(body.contact_mobile);
  t.billing_email = NullIfEmpty(body.billing_email);
  if (auto st = tenants_->Update(t); !st.ok()) return c.Fail(errcode::ErrInternal.Wrap(st.error()));
  c.OK(core::ToJson(t));
}

void AdminHandler::OpenBooks(Context& c) {
  auto st = tenants_->OpenBooks(c.TenantID());
  if (st.ok()) return c.OK();
  // Tested before the general case, so a repeated opening gets its own message as a bad request
  // instead of an internal error.
  if (st.error().Is(service::admin::ErrBooksAlreadyOpened)) return c.Fail(kErrBooksOpened);
  c.Fail(errcode::ErrInternal.Wrap(st.error()));
}

void RegisterOwnTenantRoutes(RouteGroup& g, const repo::Repos& repos) {
  namespace perm = core::perm;
  auto svc = std::make_shared<service::admin::TenantAdminService>(repos);
  // Each route lambda copies this pointer, which keeps the handler alive after the function
  // returns.
  auto h = std::make_shared<AdminHandler>(std::move(svc));
  // Reading carries no permission code, while the two changing routes each name one.
  g.GET("/tenant/me", [h](Context& c) { h->GetMyTenant(c); });
  g.PUT(
      "/tenant/me", [h](Context& c) { h->UpdateMyTenant(c); }, perm::SystemConfigManage);
  g.POST(
      "/tenant/open-books", [h](Context& c) { h->OpenBooks(c); }, perm::SystemRoleManage);
}

}  // namespace norla::http::handler
