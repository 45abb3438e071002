/*
 * Turns partner requests into calls of the partner service and writes the results back. A method
 * reads the path ids and the body it needs, stops at the first failure with c.Fail, and otherwise
 * passes the tenant id from the context along with the data. Updates load the stored record first
 * and hand it to the service together with the request body. Contacts and addresses follow the
 * same pattern under a partner, addressed by the pair of partner and child id.
 */
#include "http/handler/partner_handler.h"

#include <utility>

#include "http/handler/masterdata_bind.h"
#include "service/masterdata/partner.h"

namespace norla::http::handler {

using core::Json;
using service::masterdata::AddressReq;
using service::masterdata::ContactReq;
using service::masterdata::PartnerCategoryReq;
using service::masterdata::PartnerReq;

namespace {

// The path's :id and :<child_param>.
core::Result<std::pair<int64_t, int64_t>> PartnerAndChild(const Context& c, std::string_view child_param) {
  // The partner id is checked first, so if both are malformed the caller sees the error of :id.
  // Path values 5 and 9 give the pair (5, 9).
  auto partner = PathID(c, "id");
  if (!partner.ok()) return partner.error();
  auto child = PathID(c, child_param);
  if (!child.ok()) return child.error();
  return std::make_pair(*partner, *child);
}

}  // namespace

// ---- partners ---------------------------------------------------------------------------------------

void PartnerHandler::ListPartners(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = svc_->ListPartners(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  // The answer repeats the page and page size of the query next to the total, so a client can work
  // out how many pages there are.
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void PartnerHandler::SearchPartners(Context& c) {
  // The default of 20 applies when the parameter is absent. A number too large for 64 bits is held
  // at the limit of the range and does not wrap round.
  const int64_t limit = c.HasQuery("limit") ? core::ParseIntSaturating(c.Query("limit")) : 20;
  AnswerList(c, svc_->SearchPartners(c.TenantID(), c.Query("keyword"), c.Query("partner_type"), limit));
}

void PartnerHandler::GetPartner(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto d = svc_->GetPartnerDetail(c.TenantID(), *id);
  if (!d.ok()) return c.Fail(d.error());
  Json data = Json::object();
  data["partner"] = core::ToJson(d->partner);
  // A detail may come without its contacts or addresses. The key is still written, with null as
  // its value, so the answer has the same three keys in each case.
  data["contacts"] = d->contacts ? core::JsonListOrNull(*d->contacts) : Json(nullptr);
  data["addresses"] = d->addresses ? core::JsonListOrNull(*d->addresses) : Json(nullptr);
  c.OK(data);
}

void PartnerHandler::CreatePartner(Context& c) {
  PartnerReq body;
  auto raw = BindBody(c, body);
  // BindBody fills the struct and also returns the raw body. A create needs just the error from
  // it, while some updates ask the raw body which fields were sent.
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreatePartner(c.TenantID(), body, c.UserID()));
}

void PartnerHandler::UpdatePartner(Context& c) {
  PartnerReq body;
  // ReadForUpdate gets the stored partner through the lambda and fills the body. An empty result
  // ends the method with no answer written here, so the helper is relied on to have given it.
  auto read =
      ReadForUpdate<model::Partner>(c, body, [&](int64_t t, int64_t id) { return svc_->GetPartner(t, id); });
  if (!read) return;
  // The stored record is moved into the service call, so read->first must not be used after this
  // line.
  Answer(c, svc_->UpdatePartner(c.TenantID(), std::move(read->first), body, c.UserID()));
}

void PartnerHandler::DeletePartner(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeletePartner(c.TenantID(), *id));
}

// ---- partner categories -----------------------------------------------------------------------------

void PartnerHandler::ListPartnerCategories(Context& c) { AnswerList(c, svc_->ListCategories(c.TenantID())); }

void PartnerHandler::CreatePartnerCategory(Context& c) {
  PartnerCategoryReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateCategory(c.TenantID(), body));
}

void PartnerHandler::UpdatePartnerCategory(Context& c) {
  PartnerCategoryReq body;
  auto read = ReadForUpdate<model::PartnerCategory>(
      c, body, [&](int64_t t, int64_t id) { return svc_->GetCategory(t, id); });
  if (!read) return;
  // These names refer into *read and are not copies, so the move below empties the record held
  // there.
  auto& [cat, raw] = *read;
  // Has tells a sort_order that was sent from one left out: {"sort_order": 0} gives true and {}
  // gives false, though the bound number could be 0 in both.
  Answer(c, svc_->UpdateCategory(c.TenantID(), std::move(cat), body, Has(raw, "sort_order")));
}

void PartnerHandler::DeletePartnerCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerStatus(c, svc_->DeleteCategory(c.TenantID(), *id));
}

// ---- contacts ---------------------------------------------------------------------------------------

void PartnerHandler::ListContacts(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerList(c, svc_->ListContacts(c.TenantID(), *id));
}

void PartnerHandler::CreateContact(Context& c) {
  // The path is checked before the body is read, so a malformed partner id is reported even when
  // the body is bad too.
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  ContactReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->CreateContact(c.TenantID(), *partner, body));
}

void PartnerHandler::UpdateContact(Context& c) {
  auto ids = PartnerAndChild(c, "cid");
  if (!ids.ok()) return c.Fail(ids.error());
  const int64_t tenant = c.TenantID();
  // The lookup takes the partner id as well as the contact id, and it comes before the body is
  // read: a contact that is not found is answered first.
  auto found = svc_->GetContact(tenant, ids->first, ids->second);
  if (!found.ok()) return c.Fail(found.error());
  ContactReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  // The last argument says whether is_default was present in the body, so the service can treat a
  // missing flag differently from one sent as false.
  Answer(c, svc_->UpdateContact(tenant, std::move(found).value(), body, Has(*raw, "is_default")));
}

void PartnerHandler::DeleteContact(Context& c) {
  auto ids = PartnerAndChild(c, "cid");
  if (!ids.ok()) return c.Fail(ids.error());
  // Both ids go to the service, so the delete names the contact together with its partner.
  AnswerStatus(c, svc_->DeleteContact(c.TenantID(), ids->first, ids->second));
}

// ---- addresses --------------------------------------------------------------------------------------

void PartnerHandler::ListAddresses(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  AnswerList(c, svc_->ListAddresses(c.TenantID(), *id));
}

void PartnerHandler::CreateAddress(Context& c) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  AddressReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  // The partner comes from the path, not from the body.
  Answer(c, svc_->CreateAddress(c.TenantID(), *partner, body));
}

void PartnerHandler::UpdateAddress(Context& c) {
  auto ids = PartnerAndChild(c, "aid");
  if (!ids.ok()) return c.Fail(ids.error());
  const int64_t tenant = c.TenantID();
  // As with contacts, the stored address is fetched by partner and address id before the body is
  // read, then moved into the update.
  auto found = svc_->GetAddress(tenant, ids->first, ids->second);
  if (!found.ok()) return c.Fail(found.error());
  AddressReq body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  Answer(c, svc_->UpdateAddress(tenant, std::move(found).value(), body, Has(*raw, "is_default")));
}

void PartnerHandler::DeleteAddress(Context& c) {
  auto ids = PartnerAndChild(c, "aid");
  if (!ids.ok()) return c.Fail(ids.error());
  // The delete has no record to return, so AnswerStatus is used in place of Answer.
  AnswerStatus(c, svc_->DeleteAddress(c.TenantID(), ids->first, ids->second));
}

}  // namespace norla::http::handler
