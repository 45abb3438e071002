#include "http/handler/partner_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "core/idgen.h"
#include "core/pinyin.h"
#include "db/db.h"
#include "http/handler/masterdata_bind.h"
#include "core/logger.h"
#include "repo/partner_repo.h"
#include "service/supplier/portal.h"

namespace norla::http::handler {

using core::Json;
using core::NumInt64;

namespace {

struct PartnerBody {
  std::string partner_name;
  std::string short_name;
  std::string partner_type;
  core::FlexInt64 category_id;
  std::string category_name;
  std::string credit_code;
  std::string license_no;
  std::string business_scope;
  std::string remark;
  static constexpr std::string_view kTable = "md_partner";
};
NORLA_FIELDS(PartnerBody, partner_name, short_name, partner_type, category_id, category_name, credit_code,
             license_no, business_scope, remark)

struct PartnerCategoryBody {
  std::string category_name;
  NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "md_partner_category";
};
NORLA_FIELDS(PartnerCategoryBody, category_name, sort_order)

struct ContactBody {
  std::string contact_name;
  std::string phone;
  std::string email;
  std::string position;
  int8_t is_default = 0;
  static constexpr std::string_view kTable = "md_partner_contact";
};
NORLA_FIELDS(ContactBody, contact_name, phone, email, position, is_default)

struct AddressBody {
  std::string address;
  std::string contact_name;
  std::string phone;
  int8_t is_default = 0;
  static constexpr std::string_view kTable = "md_partner_address";
};
NORLA_FIELDS(AddressBody, address, contact_name, phone, is_default)

// The fields a create sets and an update always replaces (a key left out clears the field).
void ApplyReplacedFields(model::Partner& p, const PartnerBody& b) {
  p.short_name = NullIfEmpty(b.short_name);
  p.category_id = NullIfZero(b.category_id.value);
  p.category_name = NullIfEmpty(b.category_name);
  p.credit_code = NullIfEmpty(b.credit_code);
  p.license_no = NullIfEmpty(b.license_no);
  p.business_scope = NullIfEmpty(b.business_scope);
  p.remark = NullIfEmpty(b.remark);
}

// Reads :id and the row of :<child_param>, and makes sure the row belongs to that partner. A row of
// another partner is answered as missing, so one partner's path never reaches another's rows.
template <class Row, class Repo>
core::Result<std::pair<int64_t, Row>> ChildOfPartner(const Context& c, Repo& repo,
                                                     std::string_view child_param) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return partner.error();
  auto child = PathID(c, child_param);
  if (!child.ok()) return child.error();
  auto row = repo.GetByID(c.TenantID(), *child);
  if (!row.ok()) return row.error().IsNoRows() ? errcode::ErrNotFound : row.error();
  if (row->partner_id != *partner) return errcode::ErrNotFound;
  return std::make_pair(*partner, std::move(row).value());
}

}  // namespace

// ---- partners ---------------------------------------------------------------------------------------

void PartnerHandler::ListPartners(Context& c) {
  core::PageQuery q = c.PageQuery();
  auto page = repos_.partner->List(c.TenantID(), q);
  if (!page.ok()) return c.Fail(page.error());
  c.OKWithPage(core::JsonListOrNull(page->items), page->total, q.page, q.page_size);
}

void PartnerHandler::SearchPartners(Context& c) {
  const int64_t limit = c.HasQuery("limit") ? core::ParseIntSaturating(c.Query("limit")) : 20;
  auto rows = repos_.partner->Search(c.TenantID(), c.Query("keyword"), c.Query("partner_type"), limit);
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

void PartnerHandler::GetPartner(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto p = repos_.partner->GetByID(tenant, *id);
  if (!p.ok()) return c.Fail(errcode::ErrNotFound);
  auto contacts = repos_.partner_contact->ListByPartnerID(tenant, *id);
  auto addresses = repos_.partner_address->ListByPartnerID(tenant, *id);
  Json data = Json::object();
  data["partner"] = core::ToJson(*p);
  data["contacts"] = contacts.ok() ? core::JsonListOrNull(*contacts) : Json(nullptr);
  data["addresses"] = addresses.ok() ? core::JsonListOrNull(*addresses) : Json(nullptr);
  c.OK(data);
}

void PartnerHandler::CreatePartner(Context& c) {
  PartnerBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.partner_name.empty()) return c.Fail(errcode::ErrBadRequest);
  model::Partner p;
  p.id = core::MustNextID();
  p.tenant_id = c.TenantID();
  p.partner_name = body.partner_name;
  p.partner_type = body.partner_type.empty() ? std::string("customer") : body.partner_type;
  ApplyReplacedFields(p, body);
  p.pinyin_name = core::Initials(p.partner_name);
  p.is_active = 1;
  p.created_by = c.UserID();
  p.updated_by = c.UserID();
  auto st = repos_.partner->Create(p);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), p.tenant_id, "md_partner", p.id, "INSERT", p);
  c.OK(core::ToJson(p));
}

void PartnerHandler::UpdatePartner(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.partner->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::Partner p = std::move(found).value();
  PartnerBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.partner_name.empty()) p.partner_name = body.partner_name;
  if (!body.partner_type.empty()) p.partner_type = body.partner_type;
  ApplyReplacedFields(p, body);
  p.pinyin_name = core::Initials(p.partner_name);
  p.updated_by = c.UserID();
  auto st = repos_.partner->Update(p);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner", p.id, "UPDATE", p);
  c.OK(core::ToJson(p));
}

void PartnerHandler::DeletePartner(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.partner->SoftDelete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_partner", *id);
  // A deleted partner's portal tokens go with it (the portal also refuses them by the partner).
  if (auto revoked = service::supplier::RevokePartnerTokens(*repos_.db, tenant, *id); !revoked.ok()) {
    log::Warn("delete partner: revoke supplier tokens failed", {log::Err(revoked.error()), {"partner_id", *id}});
  }
  c.OK();
}

// ---- partner categories -----------------------------------------------------------------------------

void PartnerHandler::ListPartnerCategories(Context& c) {
  auto all = repos_.partner_category->ListAll(c.TenantID());
  if (!all.ok()) return c.Fail(all.error());
  c.OK(core::JsonListOrNull(*all));
}

void PartnerHandler::CreatePartnerCategory(Context& c) {
  PartnerCategoryBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.category_name.empty()) return c.Fail(errcode::ErrBadRequest);
  model::PartnerCategory cat;
  cat.id = core::MustNextID();
  cat.tenant_id = c.TenantID();
  cat.category_name = body.category_name;
  cat.sort_order = body.sort_order;
  auto st = repos_.partner_category->Create(cat);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), cat.tenant_id, "md_partner_category", cat.id, "INSERT", cat);
  c.OK(core::ToJson(cat));
}

void PartnerHandler::UpdatePartnerCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto found = repos_.partner_category->GetByID(tenant, *id);
  if (!found.ok()) return c.Fail(errcode::ErrNotFound);
  model::PartnerCategory cat = std::move(found).value();
  PartnerCategoryBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (!body.category_name.empty()) cat.category_name = body.category_name;
  if (Has(*raw, "sort_order")) cat.sort_order = body.sort_order;
  auto st = repos_.partner_category->Update(cat);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner_category", cat.id, "UPDATE", cat);
  c.OK(core::ToJson(cat));
}

void PartnerHandler::DeletePartnerCategory(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  const int64_t tenant = c.TenantID();
  auto st = repos_.partner_category->Delete(tenant, *id);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_partner_category", *id);
  c.OK();
}

// ---- contacts ---------------------------------------------------------------------------------------

void PartnerHandler::ListContacts(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto rows = repos_.partner_contact->ListByPartnerID(c.TenantID(), *id);
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

void PartnerHandler::CreateContact(Context& c) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  ContactBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.contact_name.empty()) return c.Fail(errcode::ErrBadRequest);
  const int64_t tenant = c.TenantID();
  model::PartnerContact ct;
  ct.id = core::MustNextID();
  ct.tenant_id = tenant;
  ct.partner_id = *partner;
  ct.contact_name = body.contact_name;
  ct.phone = NullIfEmpty(body.phone);
  ct.email = NullIfEmpty(body.email);
  ct.position = NullIfEmpty(body.position);
  ct.is_default = body.is_default;
  // The old default is cleared in the transaction that writes the new one, so a failed write leaves
  // the partner's default as it was.
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (ct.is_default == 1) NORLA_TRY(repos_.partner_contact->ClearDefault(tx, tenant, ct.partner_id));
    return repos_.partner_contact->Create(tx, ct);
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner_contact", ct.id, "INSERT", ct);
  if (ct.is_default == 1) SyncDefaultContact(tenant, ct.partner_id);
  c.OK(core::ToJson(ct));
}

void PartnerHandler::UpdateContact(Context& c) {
  auto found = ChildOfPartner<model::PartnerContact>(c, *repos_.partner_contact, "cid");
  if (!found.ok()) return c.Fail(found.error());
  const int64_t partner = found->first;
  model::PartnerContact& ct = found->second;
  ContactBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  const int64_t tenant = c.TenantID();
  if (!body.contact_name.empty()) ct.contact_name = body.contact_name;
  ct.phone = NullIfEmpty(body.phone);
  ct.email = NullIfEmpty(body.email);
  ct.position = NullIfEmpty(body.position);
  const bool make_default = Has(*raw, "is_default") && body.is_default == 1;
  if (Has(*raw, "is_default")) ct.is_default = body.is_default;
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (make_default) NORLA_TRY(repos_.partner_contact->ClearDefault(tx, tenant, partner));
    return repos_.partner_contact->Update(tx, ct);
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner_contact", ct.id, "UPDATE", ct);
  if (make_default) SyncDefaultContact(tenant, partner);
  c.OK(core::ToJson(ct));
}

void PartnerHandler::DeleteContact(Context& c) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  auto cid = PathID(c, "cid");
  if (!cid.ok()) return c.Fail(cid.error());
  const int64_t tenant = c.TenantID();
  // A row that is already gone is no error; a row of another partner is answered as missing.
  auto row = repos_.partner_contact->GetByID(tenant, *cid);
  if (!row.ok() && !row.error().IsNoRows()) return c.Fail(row.error());
  if (row.ok() && row->partner_id != *partner) return c.Fail(errcode::ErrNotFound);
  auto st = repos_.partner_contact->Delete(tenant, *cid);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_partner_contact", *cid);
  c.OK();
}

void PartnerHandler::SyncDefaultContact(int64_t tenant_id, int64_t partner_id) {
  auto contacts = repos_.partner_contact->ListByPartnerID(tenant_id, partner_id);
  if (!contacts.ok()) return;
  const model::PartnerContact* def = nullptr;
  for (const auto& ct : *contacts) {
    if (ct.is_default == 1) {
      def = &ct;
      break;
    }
  }
  if (def == nullptr) return;
  auto p = repos_.partner->GetByID(tenant_id, partner_id);
  if (!p.ok()) return;
  p->default_contact = def->contact_name;
  p->default_phone = def->phone;
  if (!repos_.partner->Update(*p).ok()) return;
  repo::TrackRow(tracker(), tenant_id, "md_partner", partner_id, "UPDATE", *p);
}

// ---- addresses --------------------------------------------------------------------------------------

void PartnerHandler::ListAddresses(Context& c) {
  auto id = PathID(c, "id");
  if (!id.ok()) return c.Fail(id.error());
  auto rows = repos_.partner_address->ListByPartnerID(c.TenantID(), *id);
  if (!rows.ok()) return c.Fail(rows.error());
  c.OK(core::JsonListOrNull(*rows));
}

void PartnerHandler::CreateAddress(Context& c) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  AddressBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  if (body.address.empty()) return c.Fail(errcode::ErrBadRequest);
  const int64_t tenant = c.TenantID();
  model::PartnerAddress a;
  a.id = core::MustNextID();
  a.tenant_id = tenant;
  a.partner_id = *partner;
  a.address = body.address;
  a.contact_name = NullIfEmpty(body.contact_name);
  a.phone = NullIfEmpty(body.phone);
  a.is_default = body.is_default;
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (a.is_default == 1) NORLA_TRY(repos_.partner_address->ClearDefault(tx, tenant, a.partner_id));
    return repos_.partner_address->Create(tx, a);
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner_address", a.id, "INSERT", a);
  if (a.is_default == 1) SyncDefaultAddress(tenant, a.partner_id);
  c.OK(core::ToJson(a));
}

void PartnerHandler::UpdateAddress(Context& c) {
  auto found = ChildOfPartner<model::PartnerAddress>(c, *repos_.partner_address, "aid");
  if (!found.ok()) return c.Fail(found.error());
  const int64_t partner = found->first;
  model::PartnerAddress& a = found->second;
  AddressBody body;
  auto raw = BindBody(c, body);
  if (!raw.ok()) return c.Fail(raw.error());
  const int64_t tenant = c.TenantID();
  if (!body.address.empty()) a.address = body.address;
  a.contact_name = NullIfEmpty(body.contact_name);
  a.phone = NullIfEmpty(body.phone);
  const bool make_default = Has(*raw, "is_default") && body.is_default == 1;
  if (Has(*raw, "is_default")) a.is_default = body.is_default;
  auto st = db::InTx(repos_.DB(), [&](db::Tx& tx) -> core::Status {
    if (make_default) NORLA_TRY(repos_.partner_address->ClearDefault(tx, tenant, partner));
    return repos_.partner_address->Update(tx, a);
  });
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackRow(tracker(), tenant, "md_partner_address", a.id, "UPDATE", a);
  if (make_default) SyncDefaultAddress(tenant, partner);
  c.OK(core::ToJson(a));
}

void PartnerHandler::DeleteAddress(Context& c) {
  auto partner = PathID(c, "id");
  if (!partner.ok()) return c.Fail(partner.error());
  auto aid = PathID(c, "aid");
  if (!aid.ok()) return c.Fail(aid.error());
  const int64_t tenant = c.TenantID();
  // A row that is already gone is no error; a row of another partner is answered as missing.
  auto row = repos_.partner_address->GetByID(tenant, *aid);
  if (!row.ok() && !row.error().IsNoRows()) return c.Fail(row.error());
  if (row.ok() && row->partner_id != *partner) return c.Fail(errcode::ErrNotFound);
  auto st = repos_.partner_address->Delete(tenant, *aid);
  if (!st.ok()) return c.Fail(st.error());
  repo::TrackDelete(tracker(), tenant, "md_partner_address", *aid);
  c.OK();
}

void PartnerHandler::SyncDefaultAddress(int64_t tenant_id, int64_t partner_id) {
  auto addresses = repos_.partner_address->ListByPartnerID(tenant_id, partner_id);
  if (!addresses.ok()) return;
  const model::PartnerAddress* def = nullptr;
  for (const auto& a : *addresses) {
    if (a.is_default == 1) {
      def = &a;
      break;
    }
  }
  if (def == nullptr) return;
  auto p = repos_.partner->GetByID(tenant_id, partner_id);
  if (!p.ok()) return;
  p->default_address = def->address;
  p->default_phone = def->phone;
  p->default_contact = def->contact_name;
  if (!repos_.partner->Update(*p).ok()) return;
  repo::TrackRow(tracker(), tenant_id, "md_partner", partner_id, "UPDATE", *p);
}

}  // namespace norla::http::handler
