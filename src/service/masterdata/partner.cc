/*
 * Manages partner records and their categories, contacts and addresses through one set of
 * repositories. A write goes to its repository first and reaches the sync tracker only after it
 * succeeded, so a failed write is not reported. Update methods take a row the caller has already
 * read and lay the request over it. Creating or updating a contact or address runs in a
 * transaction, because a new default also has to clear the old one; the copy of that default onto
 * the partner row follows as a separate step whose failure does not undo the first.
 */
#include "service/masterdata/partner.h"

#include <utility>

#include "core/error.h"
#include "core/idgen.h"
#include "core/logger.h"
#include "core/pinyin.h"
#include "db/db.h"
#include "repo/partner_repo.h"
#include "repo/repos.h"
#include "repo/sync_tracker.h"
#include "service/masterdata/rows.h"
#include "service/supplier/portal.h"

namespace norla::service::masterdata {

namespace {

// The fields a create sets and an update always replaces (a key left out clears the field).
void ApplyReplacedFields(model::Partner& p, const PartnerReq& b) {
  p.short_name = NullIfEmpty(b.short_name);
  p.category_id = NullIfZero(b.category_id.value);
  p.category_name = NullIfEmpty(b.category_name);
  p.credit_code = NullIfEmpty(b.credit_code);
  p.license_no = NullIfEmpty(b.license_no);
  p.business_scope = NullIfEmpty(b.business_scope);
  p.remark = NullIfEmpty(b.remark);
}

// The row `id` of `store` when it belongs to `partner_id`; a missing row or one of another partner is
// ErrNotFound, so one partner's path never reaches another's rows.
template <class Store>
auto ChildOfPartner(Store& store, int64_t tenant_id, int64_t partner_id, int64_t id)
    -> decltype(store.GetByID(tenant_id, id)) {
  auto row = store.GetByID(tenant_id, id);
  // Only a missing row is turned into ErrNotFound; other read errors pass through, so a database
  // failure is not mistaken for an absent row.
  if (!row.ok()) return row.error().IsNoRows() ? errcode::ErrNotFound : row.error();
  if (row->partner_id != partner_id) return errcode::ErrNotFound;
  return row;
}

// Deletes row `id` of `store` unless it belongs to another partner (ErrNotFound); a row already gone
// is no error.
template <class Store>
core::Status DeleteChildOfPartner(Store& store, int64_t tenant_id, int64_t partner_id, int64_t id) {
  auto row = store.GetByID(tenant_id, id);
  // Only a genuine read failure stops here. For a missing row the ownership check below is skipped
  // and Delete still runs, so its status decides the result.
  if (!row.ok() && !row.error().IsNoRows()) return row.error();
  if (row.ok() && row->partner_id != partner_id) return errcode::ErrNotFound;
  return store.Delete(tenant_id, id);
}

// The first default row of `rows`, or null.
template <class Row>
const Row* DefaultOf(const std::vector<Row>& rows) {
  // With several flagged rows the order of the list decides. The pointer refers into `rows`, so
  // the caller must keep that vector alive and unchanged while using it.
  for (const auto& r : rows) {
    if (r.is_default == 1) return &r;
  }
  return nullptr;
}

}  // namespace

// Keeps its own copy of the set, so the caller's `repos` object need not outlive the service.
PartnerService::PartnerService(const repo::Repos& repos)
    : repos_(std::make_shared<const repo::Repos>(repos)) {}

// ---- partners ---------------------------------------------------------------------------------------

core::Result<repo::Paged<model::Partner>> PartnerService::ListPartners(int64_t tenant_id,
                                                                       core::PageQuery& q) const {
  return repos_->partner->List(tenant_id, q);
}

core::Result<std::vector<model::Partner>> PartnerService::SearchPartners(int64_t tenant_id,
                                                                         std::string_view keyword,
                                                                         std::string_view partner_type,
                                                                         int64_t limit) const {
  return repos_->partner->Search(tenant_id, keyword, partner_type, limit);
}

core::Result<model::Partner> PartnerService::GetPartner(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->partner->GetByID(tenant_id, id));
}

// Only the partner read can fail the whole call. The contact and address reads are independent of
// each other, so one list can be nullopt while the other is filled, and a caller has to tell
// nullopt from a list that was read and is empty.
core::Result<PartnerDetail> PartnerService::GetPartnerDetail(int64_t tenant_id, int64_t id) const {
  NORLA_ASSIGN_OR_RETURN(auto p, GetPartner(tenant_id, id));
  PartnerDetail d;
  d.partner = std::move(p);
  d.contacts = IfRead(repos_->partner_contact->ListByPartnerID(tenant_id, id));
  d.addresses = IfRead(repos_->partner_address->ListByPartnerID(tenant_id, id));
  return d;
}

core::Result<model::Partner> PartnerService::CreatePartner(int64_t tenant_id, const PartnerReq& req,
                                                           int64_t user_id) {
  if (req.partner_name.empty()) return errcode::ErrBadRequest;
  model::Partner p;
  // The id is assigned before the insert, so the stored row, the tracker entry and the returned
  // partner all carry the same one.
  p.id = core::MustNextID();
  p.tenant_id = tenant_id;
  p.partner_name = req.partner_name;
  p.partner_type = req.partner_type.empty() ? std::string("customer") : req.partner_type;
  ApplyReplacedFields(p, req);
  // Derived from the name, so it has to follow the assignment of partner_name.
  p.pinyin_name = core::Initials(p.partner_name);
  p.is_active = 1;
  p.created_by = user_id;
  p.updated_by = user_id;
  NORLA_TRY(repos_->partner->Create(p));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner", p.id, "INSERT", p);
  return p;
}

// `tenant_id` serves only the tracker call here; the row written is the one `p` identifies, so `p`
// must have been read under the same tenant. Fields the request has no key for, such as
// default_contact, keep the values `p` came in with.
core::Result<model::Partner> PartnerService::UpdatePartner(int64_t tenant_id, model::Partner p,
                                                           const PartnerReq& req, int64_t user_id) {
  if (!req.partner_name.empty()) p.partner_name = req.partner_name;
  if (!req.partner_type.empty()) p.partner_type = req.partner_type;
  ApplyReplacedFields(p, req);
  // Recomputed after the name was settled, whether or not the request changed it, so the initials
  // cannot lag behind a rename.
  p.pinyin_name = core::Initials(p.partner_name);
  p.updated_by = user_id;
  NORLA_TRY(repos_->partner->Update(p));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner", p.id, "UPDATE", p);
  return p;
}

core::Status PartnerService::DeletePartner(int64_t tenant_id, int64_t id) {
  // The soft delete comes first and a failure ends the call, so a partner that stays keeps its
  // tokens.
  NORLA_TRY(repos_->partner->SoftDelete(tenant_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_partner", id);
  // A deleted partner's portal tokens go with it (the portal also refuses them by the partner).
  if (auto revoked = supplier::RevokePartnerTokens(*repos_->db, tenant_id, id); !revoked.ok()) {
    // Logged and not returned: the partner is already deleted and reported by now, so the call
    // still succeeds.
    log::Warn("delete partner: revoke supplier tokens failed",
              {log::Err(revoked.error()), {"partner_id", id}});
  }
  return core::Ok();
}

// ---- partner categories -----------------------------------------------------------------------------

core::Result<std::vector<model::PartnerCategory>> PartnerService::ListCategories(int64_t tenant_id) const {
  return repos_->partner_category->ListAll(tenant_id);
}

core::Result<model::PartnerCategory> PartnerService::GetCategory(int64_t tenant_id, int64_t id) const {
  return OrNotFound(repos_->partner_category->GetByID(tenant_id, id));
}

core::Result<model::PartnerCategory> PartnerService::CreateCategory(int64_t tenant_id,
                                                                    const PartnerCategoryReq& req) {
  // The member pointer tells the shared helper which field of this row type holds the name.
  return CreateNamed(*repos_->partner_category, *repos_->sync, "md_partner_category",
                     &model::PartnerCategory::category_name, tenant_id, req.category_name, req.sort_order);
}

core::Result<model::PartnerCategory> PartnerService::UpdateCategory(int64_t tenant_id,
                                                                    model::PartnerCategory cat,
                                                                    const PartnerCategoryReq& req,
                                                                    bool has_sort_order) {
  // `has_sort_order` separates a key left out from an explicit 0, which look the same in the
  // request because sort_order defaults to 0.
  return UpdateNamed(*repos_->partner_category, *repos_->sync, "md_partner_category",
                     &model::PartnerCategory::category_name, tenant_id, std::move(cat), req.category_name,
                     req.sort_order, has_sort_order);
}

core::Status PartnerService::DeleteCategory(int64_t tenant_id, int64_t id) {
  return DeleteNamed(*repos_->partner_category, *repos_->sync, "md_partner_category", tenant_id, id);
}

// ---- contacts ---------------------------------------------------------------------------------------

core::Result<std::vector<model::PartnerContact>> PartnerService::ListContacts(int64_t tenant_id,
                                                                              int64_t partner_id) const {
  // The partner itself is not looked up, so an unknown partner id gives whatever the contact store
  // returns for it.
  return repos_->partner_contact->ListByPartnerID(tenant_id, partner_id);
}

core::Result<model::PartnerContact> PartnerService::GetContact(int64_t tenant_id, int64_t partner_id,
                                                               int64_t id) const {
  return ChildOfPartner(*repos_->partner_contact, tenant_id, partner_id, id);
}

core::Result<model::PartnerContact> PartnerService::CreateContact(int64_t tenant_id, int64_t partner_id,
                                                                  const ContactReq& req) {
  if (req.contact_name.empty()) return errcode::ErrBadRequest;
  // Makes sure the partner exists under this tenant before a child row refers to it; the partner
  // read here is not otherwise used.
  NORLA_TRY(GetPartner(tenant_id, partner_id));
  model::PartnerContact ct;
  ct.id = core::MustNextID();
  ct.tenant_id = tenant_id;
  ct.partner_id = partner_id;
  ct.contact_name = req.contact_name;
  ct.phone = NullIfEmpty(req.phone);
  ct.email = NullIfEmpty(req.email);
  ct.position = NullIfEmpty(req.position);
  ct.is_default = req.is_default;
  // ClearDefault must run before Create: it is told only the partner, with no row to spare, so
  // running it afterwards would take the flag from the new contact too. Sharing the transaction
  // keeps the old default in place if the insert fails.
  NORLA_TRY(db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    if (ct.is_default == 1) NORLA_TRY(repos_->partner_contact->ClearDefault(tx, tenant_id, partner_id));
    return repos_->partner_contact->Create(tx, ct);
  }));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner_contact", ct.id, "INSERT", ct);
  // Done after the transaction because SyncDefaultContact reads the contacts back without `tx` and
  // has to find the new row stored.
  if (ct.is_default == 1) SyncDefaultContact(tenant_id, partner_id);
  return ct;
}

core::Result<model::PartnerContact> PartnerService::UpdateContact(int64_t tenant_id, model::PartnerContact ct,
                                                                  const ContactReq& req,
                                                                  bool has_is_default) {
  // Unlike the optional texts below, an empty name keeps the stored one, so a contact cannot lose
  // its name through an update.
  if (!req.contact_name.empty()) ct.contact_name = req.contact_name;
  ct.phone = NullIfEmpty(req.phone);
  ct.email = NullIfEmpty(req.email);
  ct.position = NullIfEmpty(req.position);
  // Only an explicit 1 in this request moves the default. With the key left out the stored flag
  // stays as it was and no other contact is touched; an explicit 0 takes the flag from this
  // contact without choosing a successor.
  const bool make_default = has_is_default && req.is_default == 1;
  if (has_is_default) ct.is_default = req.is_default;
  NORLA_TRY(db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    // The partner is taken from the row, as the method has no partner argument. Clearing comes
    // before the update so that this contact's own flag survives.
    if (make_default) NORLA_TRY(repos_->partner_contact->ClearDefault(tx, tenant_id, ct.partner_id));
    return repos_->partner_contact->Update(tx, ct);
  }));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner_contact", ct.id, "UPDATE", ct);
  if (make_default) SyncDefaultContact(tenant_id, ct.partner_id);
  return ct;
}

// The ownership check and the delete both sit in the helper, so a contact of another partner
// returns before anything is reported. A repeated delete of a row already gone is still reported
// to the tracker.
core::Status PartnerService::DeleteContact(int64_t tenant_id, int64_t partner_id, int64_t id) {
  NORLA_TRY(DeleteChildOfPartner(*repos_->partner_contact, tenant_id, partner_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_partner_contact", id);
  return core::Ok();
}

// Best effort: the contact is already stored when this runs, so a failed read, a missing default
// or a failed update just ends it without telling the caller. It rereads the list and does not
// take the contact as an argument, so the copy reflects what is stored.
void PartnerService::SyncDefaultContact(int64_t tenant_id, int64_t partner_id) {
  auto contacts = repos_->partner_contact->ListByPartnerID(tenant_id, partner_id);
  if (!contacts.ok()) return;
  const model::PartnerContact* def = DefaultOf(*contacts);
  if (def == nullptr) return;
  // Read fresh so that the update carries the partner's current values in the fields not copied
  // here.
  auto p = repos_->partner->GetByID(tenant_id, partner_id);
  if (!p.ok()) return;
  p->default_contact = def->contact_name;
  p->default_phone = def->phone;
  if (!repos_->partner->Update(*p).ok()) return;
  // The partner row changed as well, so it is reported in its own right, besides the contact's
  // entry.
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner", partner_id, "UPDATE", *p);
}

// ---- addresses --------------------------------------------------------------------------------------

core::Result<std::vector<model::PartnerAddress>> PartnerService::ListAddresses(int64_t tenant_id,
                                                                               int64_t partner_id) const {
  return repos_->partner_address->ListByPartnerID(tenant_id, partner_id);
}

core::Result<model::PartnerAddress> PartnerService::GetAddress(int64_t tenant_id, int64_t partner_id,
                                                               int64_t id) const {
  return ChildOfPartner(*repos_->partner_address, tenant_id, partner_id, id);
}

core::Result<model::PartnerAddress> PartnerService::CreateAddress(int64_t tenant_id, int64_t partner_id,
                                                                  const AddressReq& req) {
  if (req.address.empty()) return errcode::ErrBadRequest;
  // As with contacts, an unknown partner stops the create before an id is drawn or a row written.
  NORLA_TRY(GetPartner(tenant_id, partner_id));
  model::PartnerAddress a;
  a.id = core::MustNextID();
  a.tenant_id = tenant_id;
  a.partner_id = partner_id;
  a.address = req.address;
  a.contact_name = NullIfEmpty(req.contact_name);
  a.phone = NullIfEmpty(req.phone);
  a.is_default = req.is_default;
  NORLA_TRY(db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    // Any flag value other than 1 is stored as given but neither clears the old default nor
    // triggers the copy to the partner.
    if (a.is_default == 1) NORLA_TRY(repos_->partner_address->ClearDefault(tx, tenant_id, partner_id));
    return repos_->partner_address->Create(tx, a);
  }));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner_address", a.id, "INSERT", a);
  if (a.is_default == 1) SyncDefaultAddress(tenant_id, partner_id);
  return a;
}

core::Result<model::PartnerAddress> PartnerService::UpdateAddress(int64_t tenant_id, model::PartnerAddress a,
                                                                  const AddressReq& req,
                                                                  bool has_is_default) {
  // The address text is required on create, so an empty one here means "keep", while an empty
  // contact name or phone clears its field.
  if (!req.address.empty()) a.address = req.address;
  a.contact_name = NullIfEmpty(req.contact_name);
  a.phone = NullIfEmpty(req.phone);
  // The flag in the request defaults to 0, so `has_is_default` is needed to keep an update that
  // omits the key from dropping the default.
  const bool make_default = has_is_default && req.is_default == 1;
  if (has_is_default) a.is_default = req.is_default;
  NORLA_TRY(db::InTx(repos_->DB(), [&](db::Tx& tx) -> core::Status {
    if (make_default) NORLA_TRY(repos_->partner_address->ClearDefault(tx, tenant_id, a.partner_id));
    return repos_->partner_address->Update(tx, a);
  }));
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner_address", a.id, "UPDATE", a);
  if (make_default) SyncDefaultAddress(tenant_id, a.partner_id);
  return a;
}

core::Status PartnerService::DeleteAddress(int64_t tenant_id, int64_t partner_id, int64_t id) {
  NORLA_TRY(DeleteChildOfPartner(*repos_->partner_address, tenant_id, partner_id, id));
  repo::TrackDelete(*repos_->sync, tenant_id, "md_partner_address", id);
  return core::Ok();
}

// The address counterpart of SyncDefaultContact, with the same silent exits; with no flagged
// address the partner keeps the values it has.
void PartnerService::SyncDefaultAddress(int64_t tenant_id, int64_t partner_id) {
  auto addresses = repos_->partner_address->ListByPartnerID(tenant_id, partner_id);
  if (!addresses.ok()) return;
  const model::PartnerAddress* def = DefaultOf(*addresses);
  if (def == nullptr) return;
  auto p = repos_->partner->GetByID(tenant_id, partner_id);
  if (!p.ok()) return;
  p->default_address = def->address;
  // SyncDefaultContact writes these two fields as well, so the partner holds the phone and name of
  // whichever default, contact or address, was copied last.
  p->default_phone = def->phone;
  p->default_contact = def->contact_name;
  if (!repos_->partner->Update(*p).ok()) return;
  repo::TrackRow(*repos_->sync, tenant_id, "md_partner", partner_id, "UPDATE", *p);
}

}  // namespace norla::service::masterdata
