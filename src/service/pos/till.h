#pragma once

// The till's services over one repository set, built once and shared by every request, and the checks
// of who works the till.

#include <cstdint>
#include <memory>
#include <string_view>

namespace norla::repo {
class RolePermRepo;
class UserRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::pos {

class CheckoutService;
class ShiftService;
class PendingService;

// The tenant's users as the till sees them.
class TillStaff {
 public:
  explicit TillStaff(const repo::Repos& repos);

  // Whether the tenant has an active user (status 1) with this id; false when the read fails.
  bool IsActiveUser(int64_t tenant_id, int64_t user_id);
  // Whether the user's roles grant the permission code; false when the read fails.
  bool HasPermission(int64_t user_id, std::string_view code);

 private:
  std::shared_ptr<repo::UserRepo> users_;
  std::shared_ptr<repo::RolePermRepo> role_perms_;
};

struct TillServices {
  std::shared_ptr<CheckoutService> checkout;
  std::shared_ptr<ShiftService> shifts;
  std::shared_ptr<PendingService> pending;
  std::shared_ptr<TillStaff> staff;
};

// Every service reports to the set's change tracker; checkout reads the tenant's sales settings.
TillServices BuildTillServices(const repo::Repos& repos);

}  // namespace norla::service::pos
