/*
 * Manages a tenant's chain stores, their user assignments and their price rules on top of the
 * repositories. Listings and plain removals pass straight through, while the other writes first
 * check the request against rows looked up under the caller's tenant. The headquarters is its own
 * parent, and a branch points to the headquarters found when it is created, so the headquarters
 * has to come first for its branches to be linked. Ids are drawn only after the checks have
 * passed.
 */
#include "service/store/store.h"

#include "core/error.h"
#include "core/idgen.h"
#include "core/types.h"
#include "model/identity.h"
#include "repo/identity_repo.h"
#include "repo/product_repo.h"
#include "repo/repos.h"
#include "repo/store_repo.h"

namespace norla::service::store {

namespace {

// An empty text becomes NULL, so the optional contact columns have one form for "not given".
core::NullString NullIfEmpty(const std::string& s) {
  return s.empty() ? core::NullString() : core::NullString(s);
}
// The request's warehouse_id starts at 0, so a request without one stores NULL; 5 stays 5, and a
// negative number becomes NULL too.
core::NullInt64 NullUnlessPositive(int64_t v) { return v > 0 ? core::NullInt64(v) : core::NullInt64(); }

// Built on the first call and shared afterwards; callers get a reference to the one instance.
const core::Error& ErrBadStatus() {
  static const core::Error e = core::Error::New(errcode::ErrBadRequest.code(), "无效的门店状态值");
  return e;
}

}  // namespace

// The argument order matters: store_user fills users_, the links between stores and users, while
// user fills accounts_, the users themselves.
Service::Service(const repo::Repos& repos)
    : Service(repos.store, repos.store_user, repos.store_price_rule, repos.user, repos.product) {}

core::Result<repo::Paged<model::Store>> Service::ListStores(int64_t tenant_id, core::PageQuery& q) {
  return stores_->List(tenant_id, q);
}

core::Result<std::vector<model::Store>> Service::ListAllStores(int64_t tenant_id) {
  return stores_->ListAll(tenant_id);
}

// Hands back the repository's error as it is, whereas UpdateStore and DeleteStore pass theirs
// through core::NotFoundOr.
core::Result<model::Store> Service::GetStore(int64_t tenant_id, int64_t id) {
  return stores_->GetByID(tenant_id, id);
}

core::Result<std::vector<model::StoreUser>> Service::ListStoreUsers(int64_t tenant_id, int64_t store_id) {
  return users_->ListByStore(tenant_id, store_id);
}

core::Status Service::RemoveUser(int64_t tenant_id, int64_t store_id, int64_t user_id) {
  return users_->Remove(tenant_id, store_id, user_id);
}

core::Result<repo::Paged<model::StorePriceRule>> Service::ListPriceRules(int64_t tenant_id, int64_t store_id,
                                                                         core::PageQuery& q) {
  return prices_->ListByStore(tenant_id, store_id, q);
}

core::Status Service::DeletePriceRule(int64_t tenant_id, int64_t store_id, int64_t product_id) {
  return prices_->Delete(tenant_id, store_id, product_id);
}

core::Result<model::Store> Service::CreateStore(int64_t tenant_id, const CreateStoreReq& req) {
  // Only 0 and 1 mean anything; another value would be a store that neither counts as the
  // headquarters nor can ever be deleted.
  if (req.is_hq != 0 && req.is_hq != 1) return errcode::ErrBadRequest.Wrap("is_hq must be 0 or 1");
  auto existing = stores_->GetByCode(tenant_id, req.store_code);
  if (existing.ok() && existing->id > 0) {
    return errcode::ErrBadRequest.Wrap("store code '" + req.store_code + "' already exists");
  }
  if (req.is_hq == 1) {
    auto hq = stores_->GetHQ(tenant_id);
    if (hq.ok()) return errcode::ErrBadRequest.Wrap("HQ already exists: " + hq->store_name);
  }
  // The id is needed before the insert because a headquarters also stores it as its own parent.
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  model::Store s;
  s.id = id;
  s.tenant_id = tenant_id;
  s.store_code = req.store_code;
  s.store_name = req.store_name;
  // The value fits the narrower type because anything but 0 and 1 was refused above.
  s.is_hq = static_cast<int8_t>(req.is_hq);
  s.warehouse_id = NullUnlessPositive(req.warehouse_id);
  s.address = NullIfEmpty(req.address);
  s.contact_name = NullIfEmpty(req.contact_name);
  s.contact_phone = NullIfEmpty(req.contact_phone);
  // The request has no status field; a new store starts with 1, one of the two values UpdateStore
  // accepts.
  s.status = 1;
  if (s.is_hq == 1) {
    // A headquarters with id 700 gets parent_id 700.
    s.parent_id = core::NullInt64(id);
  } else {
    auto hq = stores_->GetHQ(tenant_id);
    // Without a headquarters the branch is still created, with a NULL parent. UpdateStore doesn't
    // touch parent_id, so a headquarters added later does not adopt it.
    if (hq.ok() && hq->id > 0) s.parent_id = core::NullInt64(hq->id);
  }
  auto st = stores_->Create(s);
  if (!st.ok()) return errcode::ErrInternal.Wrap(st.error());
  return s;
}

core::Status Service::UpdateStore(int64_t tenant_id, int64_t id, const UpdateStoreReq& req) {
  // Checked before the row is read. The request's status starts at 0, so leaving it out writes 0
  // rather than keeping the old value.
  if (req.status != 0 && req.status != 1) return ErrBadStatus();
  auto s = stores_->GetByID(tenant_id, id);
  if (!s.ok()) return core::NotFoundOr(s.error());
  // The loaded row is changed in place and handed back whole, so the code, the headquarters flag
  // and the parent keep their stored values. The fields below are overwritten even when empty: a
  // request holding just a new name also clears the warehouse, address and contacts.
  if (!req.store_name.empty()) s->store_name = req.store_name;
  s->warehouse_id = NullUnlessPositive(req.warehouse_id);
  s->address = NullIfEmpty(req.address);
  s->contact_name = NullIfEmpty(req.contact_name);
  s->contact_phone = NullIfEmpty(req.contact_phone);
  s->status = static_cast<int8_t>(req.status);
  return stores_->Update(*s);
}

core::Status Service::DeleteStore(int64_t tenant_id, int64_t id) {
  auto s = stores_->GetByID(tenant_id, id);
  if (!s.ok()) return core::NotFoundOr(s.error());
  // The decision rests on the stored flag, which is why the row is loaded before the delete.
  if (s->is_hq == 1) return errcode::ErrBadRequest.Wrap("cannot delete HQ store");
  return stores_->Delete(tenant_id, id);
}

core::Status Service::AssignUser(int64_t tenant_id, int64_t store_id, int64_t user_id) {
  // Both ids come from the request: another tenant's store or user is not found here.
  auto s = stores_->GetByID(tenant_id, store_id);
  if (!s.ok()) return core::NotFoundOr(s.error());
  auto u = accounts_->GetByID(tenant_id, user_id);
  if (!u.ok()) return core::NotFoundOr(u.error());
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  // The initialiser is positional and must follow the field order of model::StoreUser; store and
  // user ids are both int64_t, so a swap would go unnoticed by the compiler.
  return users_->Assign(model::StoreUser{id, tenant_id, store_id, user_id});
}

core::Status Service::UpsertPriceRule(int64_t tenant_id, int64_t store_id, const PriceRuleReq& req) {
  // Both ids come from the request: another tenant's store or product is not found here.
  auto s = stores_->GetByID(tenant_id, store_id);
  if (!s.ok()) return core::NotFoundOr(s.error());
  auto p = products_->GetByID(tenant_id, req.product_id);
  if (!p.ok()) return core::NotFoundOr(p.error());
  // Drawn for each call, also when the store already has a rule for this product; the repository's
  // upsert settles which case it is.
  NORLA_ASSIGN_OR_RETURN(int64_t id, core::NextID());
  model::StorePriceRule r;
  r.id = id;
  r.tenant_id = tenant_id;
  r.store_id = store_id;
  r.product_id = req.product_id;
  r.price = req.price;
  r.min_price = req.min_price;
  return prices_->Upsert(r);
}

}  // namespace norla::service::store
