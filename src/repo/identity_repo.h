#pragma once

// Store interfaces of the identity area: users, roles, the permission catalogue, the user-role and
// role-permission links, the audit trail and the tenants. Operations are listed in slot order.
//
// Shared rules: a tenant-scoped operation takes the tenant next and touches only that tenant's rows; a
// single-row read that finds nothing returns the database's no-row error (Error::IsNoRows); a list that
// finds nothing is an empty vector (null in JSON); a write that matches no row is no error. Paged lists
// normalise the caller's PageQuery in place so that the caller reports the values used. Operations with
// a db::Executor& join the caller's transaction: registration writes a whole new tenant in one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "model/identity.h"
#include "repo/common.h"

namespace norla::db {
class Executor;
}

namespace norla::repo {

// What the token check reads of a token's user on every request, in one statement: the user's row,
// its tenant's status and its tenant's permission version (sys_perm_version, 0 without a row).
struct SessionState {
  int status = 0;
  int64_t token_version = 0;
  int64_t perm_version = 0;
  bool tenant_found = false;
  int tenant_status = 0;
};

class UserRepo {
 public:
  virtual ~UserRepo() = default;
  // Inserts the row with its identifier and hash as given; both stamps become the current UTC time.
  virtual core::Status Create(const model::User& user) = 0;
  virtual core::Status Create(db::Executor& ex, const model::User& user) = 0;
  // Deletes the user of the tenant; its role links stay.
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  // Active users of every tenant with this mobile number (no tenant filter: login looks tenants up).
  virtual core::Result<std::vector<model::User>> FindByMobile(std::string_view mobile) = 0;
  // Active users of every tenant with this user name.
  virtual core::Result<std::vector<model::User>> FindByUsername(std::string_view username) = 0;
  virtual core::Result<model::User> GetByID(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::User> GetByUsername(int64_t tenant_id, std::string_view username) = 0;
  // Keyword over username, real_name and mobile; newest first.
  virtual core::Result<Paged<model::User>> List(int64_t tenant_id, core::PageQuery& query) = 0;
  // Profile fields and status of the row matching the record's tenant and id.
  virtual core::Status Update(const model::User& user) = 0;
  // Stamps last_login; updated_at stays.
  virtual core::Status UpdateLastLogin(int64_t tenant_id, int64_t id) = 0;
  virtual core::Status UpdatePassword(int64_t tenant_id, int64_t id, std::string_view hash) = 0;
  // Ends every session of the user: raises its token_version, so tokens issued before are refused.
  virtual core::Status EndSessions(int64_t tenant_id, int64_t id) = 0;
  // The user's session state; the not-found error when the tenant has no such user.
  virtual core::Result<SessionState> GetSessionState(int64_t tenant_id, int64_t id) = 0;
};

class RoleRepo {
 public:
  virtual ~RoleRepo() = default;
  virtual core::Status Create(const model::Role& role) = 0;
  virtual core::Status Create(db::Executor& ex, const model::Role& role) = 0;
  // Deletes the role of the tenant together with its permission links and user links, in one
  // transaction, so that no half-removed role stays behind; a role of another tenant changes nothing.
  // Refusing a role that active users still hold is the caller's task.
  virtual core::Status Delete(int64_t tenant_id, int64_t id) = 0;
  virtual core::Result<model::Role> GetByCode(int64_t tenant_id, std::string_view code) = 0;
  virtual core::Result<model::Role> GetByCode(db::Executor& ex, int64_t tenant_id, std::string_view code) = 0;
  virtual core::Result<model::Role> GetByID(int64_t tenant_id, int64_t id) = 0;
  // Keyword over role_name and role_code; newest first.
  virtual core::Result<Paged<model::Role>> List(int64_t tenant_id, core::PageQuery& query) = 0;
  // Name, data scope and remark of the row matching the record's tenant and id.
  virtual core::Status Update(const model::Role& role) = 0;
};

class PermissionRepo {
 public:
  virtual ~PermissionRepo() = default;
  // The whole catalogue ordered by sort_order.
  virtual core::Result<std::vector<model::Permission>> GetAll() = 0;
  virtual core::Result<std::vector<model::Permission>> GetAll(db::Executor& ex) = 0;
  // Catalogue rows with these identifiers, ordered by sort_order; an empty list asks nothing.
  virtual core::Result<std::vector<model::Permission>> GetByIDs(const std::vector<int64_t>& ids) = 0;
};

// Every write of role links below (and a role's delete) raises the tenant's permission version in its
// own transaction (SessionState::perm_version), which tells every server to read the codes again.
class UserRoleRepo {
 public:
  virtual ~UserRoleRepo() = default;
  // Replaces the user's roles within the tenant in one transaction. The user and every role must
  // belong to the tenant ("user %d not found in tenant %d", "role %d not found in tenant %d").
  virtual core::Status AssignRoles(int64_t tenant_id, int64_t user_id,
                                   const std::vector<int64_t>& role_ids) = 0;
  virtual core::Status AssignRoles(db::Executor& ex, int64_t tenant_id, int64_t user_id,
                                   const std::vector<int64_t>& role_ids) = 0;
  // Links of the role whose user belongs to the tenant.
  virtual core::Result<int64_t> CountByRoleID(int64_t tenant_id, int64_t role_id) = 0;
  // Roles linked to the user within the user's own tenant.
  virtual core::Result<std::vector<model::Role>> GetRolesByUserID(int64_t user_id) = 0;
  virtual core::Result<std::vector<int64_t>> GetUserIDsByRoleID(int64_t tenant_id, int64_t role_id) = 0;
  // Deletes the user's links to roles of the tenant.
  virtual core::Status RemoveAllRoles(int64_t tenant_id, int64_t user_id) = 0;
};

class RolePermRepo {
 public:
  virtual ~RolePermRepo() = default;
  // Replaces the role's permissions in one transaction; the role must belong to the tenant.
  virtual core::Status AssignPerms(int64_t tenant_id, int64_t role_id,
                                   const std::vector<int64_t>& perm_ids) = 0;
  virtual core::Status AssignPerms(db::Executor& ex, int64_t tenant_id, int64_t role_id,
                                   const std::vector<int64_t>& perm_ids) = 0;
  // Distinct permission codes of the user's roles within the user's own tenant.
  virtual core::Result<std::vector<std::string>> GetPermCodesByUserID(int64_t user_id) = 0;
  // Catalogue rows linked to the role, ordered by sort_order.
  virtual core::Result<std::vector<model::Permission>> GetPermsByRoleID(int64_t role_id) = 0;
  // Deletes the role's links when the role belongs to the tenant.
  virtual core::Status RemoveAllPerms(int64_t tenant_id, int64_t role_id) = 0;
};

class AuditLogRepo {
 public:
  virtual ~AuditLogRepo() = default;
  virtual core::Status Create(const model::AuditLog& log) = 0;
  // Writes a row again (one kept aside while the database was away, whose first write may have
  // committed unanswered): a row of its identifier already there is left as it is.
  virtual core::Status Restore(const model::AuditLog& log) = 0;
  // One tenant's rows (tenant 0 included); keyword over username, action and module; newest first.
  virtual core::Result<Paged<model::AuditLog>> List(int64_t tenant_id, core::PageQuery& query) = 0;
  // The same across tenants: the tenant filter applies only for a tenant above 0.
  virtual core::Result<Paged<model::AuditLog>> ListAll(int64_t tenant_id, core::PageQuery& query) = 0;
};

// The named lock (Database::LockName) under which tenants are numbered (TenantRepo::NextCode).
inline constexpr char kTenantNumberingLock[] = "tenant-numbering";

class TenantRepo {
 public:
  virtual ~TenantRepo() = default;
  // Inserts id, name, code, status and contact fields; a code in use fails on the unique index.
  virtual core::Status Create(const model::Tenant& tenant) = 0;
  virtual core::Status Create(db::Executor& ex, const model::Tenant& tenant) = 0;
  // Gives every tenant without a code the next free six-digit code, oldest first.
  virtual core::Status EnsureCodes() = 0;
  virtual core::Status EnsureCodes(db::Executor& ex) = 0;
  // The code after the largest in use ("%06d", 100001 when no tenant has one). The answer stays free
  // while the caller holds the named lock kTenantNumberingLock (Database::LockName) until its write
  // transaction has committed, so a new tenant is inserted with its final code and overlapping
  // registrations, on any server program, get distinct ones.
  virtual core::Result<std::string> NextCode(db::Executor& ex) = 0;
  virtual core::Result<model::Tenant> GetByCode(std::string_view code) = 0;
  virtual core::Result<model::Tenant> GetByID(int64_t id) = 0;
  // Marks the books opened now.
  virtual core::Status SetOpened(int64_t id) = 0;
  // Marks the books opened now only when they are still closed, in one conditional write; answers
  // whether this call opened them, so of two overlapping openings exactly one sees true.
  virtual core::Result<bool> OpenIfClosed(int64_t id) = 0;
  // Name, status and contact fields; the code and the books flag stay.
  virtual core::Status Update(const model::Tenant& tenant) = 0;
};

// The platform administrators (no tenant). Stamps are local time, filled by the store.
class PlatformAdminRepo {
 public:
  virtual ~PlatformAdminRepo() = default;
  // Every row, enabled or not.
  virtual core::Result<int64_t> Count() = 0;
  // Rows with status 1.
  virtual core::Result<int64_t> CountActive() = 0;
  // Inserts id, username, hash, real_name, mobile, email and status; a taken name fails on the unique key.
  virtual core::Status Create(const model::PlatformAdmin& admin) = 0;
  virtual core::Result<model::PlatformAdmin> GetByID(int64_t id) = 0;
  virtual core::Result<model::PlatformAdmin> GetByUsername(std::string_view username) = 0;
  // Keyword over username, real_name, mobile and email; newest first. A size outside 1..200 reads 20
  // rows, a page below 1 the first page; the arguments are values, the caller's stay as they were.
  virtual core::Result<Paged<model::PlatformAdmin>> List(std::string_view keyword, int page,
                                                         int page_size) = 0;
  virtual core::Status UpdateLastLogin(int64_t id) = 0;
  virtual core::Status UpdatePassword(int64_t id, std::string_view hash) = 0;
  // real_name, mobile and email of the record's id; name, hash and status stay.
  virtual core::Status UpdateProfile(const model::PlatformAdmin& admin) = 0;
  virtual core::Status UpdateStatus(int64_t id, int status) = 0;
};

}  // namespace norla::repo
