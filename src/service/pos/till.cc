/*
 * Wires the checkout, shift and held-order services to one repository set, and answers staff
 * checks straight from the user and role repositories, keeping no answers between calls.
 */
#include "service/pos/till.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/identity.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "service/pos/checkout.h"
#include "service/pos/shift.h"
#include "service/settings/settings.h"

namespace norla::service::pos {

TillStaff::TillStaff(const repo::Repos& repos) : users_(repos.user), role_perms_(repos.role_perm) {}

bool TillStaff::IsActiveUser(int64_t tenant_id, int64_t user_id) {
  auto user = users_->GetByID(tenant_id, user_id);
  // The ok() test must come first, since a failed read holds no user to look at.
  return user.ok() && user->status == 1;
}

bool TillStaff::HasPermission(int64_t user_id, std::string_view code) {
  auto codes = role_perms_->GetPermCodesByUserID(user_id);
  if (!codes.ok()) return false;
  // Only an exact, case-sensitive match counts; a code that is a prefix of a granted one is
  // refused.
  return std::find(codes->begin(), codes->end(), code) != codes->end();
}

TillServices BuildTillServices(const repo::Repos& repos) {
  TillServices s;
  s.checkout = std::make_shared<CheckoutService>(CheckoutStores::From(repos));
  // Without the settings reader the negative-stock guard would stay off.
  s.checkout->WithSyncTracker(repos.sync).WithSettings(std::make_shared<settings::Service>(repos.sys_config));
  // The per-cashier locks live inside this instance and the held-order one below, so requests
  // queue on them only while they share the same objects.
  s.shifts = std::make_shared<ShiftService>(repos.db, repos.pos_shift, repos.pos_transaction, repos.pos_payment,
                                            repos.event_outbox, repos.doc_sequence);
  s.shifts->WithSyncTracker(repos.sync);
  s.pending = std::make_shared<PendingService>(repos.db, repos.pos_pending_order, repos.doc_sequence);
  s.pending->WithSyncTracker(repos.sync);
  s.staff = std::make_shared<TillStaff>(repos);
  return s;
}

}  // namespace norla::service::pos
