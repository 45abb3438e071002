#pragma once

// Records of the identity area: users, roles, the permission catalogue, the two link tables, the audit
// trail and the tenants.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/json.h"
#include "core/types.h"

namespace norla::model {

// created_by of a user row. It is written like every other nullable identifier (a decimal string, or
// null); reading also takes the older object form {"Int64": n, "Valid": b} that earlier backups hold.
struct ObjectNullInt64 : core::NullInt64 {
  using core::NullInt64::NullInt64;
  ObjectNullInt64() = default;
  ObjectNullInt64(const core::NullInt64& v) : core::NullInt64(v) {}  // NOLINT: implicit by design
};

template <class J>
void to_json(J& j, const ObjectNullInt64& v) {
  j = v.valid ? J(std::to_string(v.value)) : J(nullptr);
}

template <class J>
void from_json(const J& j, ObjectNullInt64& v) {
  v.valid = false;
  v.value = 0;
  if (j.is_null()) return;
  if (j.is_object()) {
    auto vi = j.find("Valid");
    auto ii = j.find("Int64");
    v.valid = vi != j.end() && vi->is_boolean() && vi->template get<bool>();
    if (ii != j.end() && !ii->is_null()) {
      if (!ii->is_number_integer()) throw core::JsonDecodeError("created_by.Int64: expected integer");
      v.value = ii->template get<int64_t>();
    }
    if (!v.valid) v.value = 0;
    return;
  }
  if (j.is_number_integer()) {
    v.value = j.template get<int64_t>();
    v.valid = true;
    return;
  }
  if (!j.is_string()) throw core::JsonDecodeError("created_by: expected a decimal string");
  const std::string& s = j.template get_ref<const std::string&>();
  size_t used = 0;
  try {
    v.value = std::stoll(s, &used);
  } catch (...) {
    used = 0;
  }
  if (s.empty() || used != s.size()) throw core::JsonDecodeError("created_by: expected a decimal string");
  v.valid = true;
}

// One row of sys_user. The password hash never reaches JSON.
struct User {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string username;
  std::string password;  // bcrypt hash
  core::NullString real_name;
  core::NullString mobile;
  core::NullString email;
  core::NullString avatar_url;
  core::NullString employee_no;
  int status = 1;  // 1 active, anything else disabled
  core::NullString last_login;
  ObjectNullInt64 created_by;
  std::string created_at;
  std::string updated_at;
  // Raised whenever the user's sessions end; tokens carry the version they were issued under.
  int64_t token_version = 0;

  static constexpr std::string_view kJsonHidden[] = {"password", "token_version"};
};
NORLA_FIELDS(User, id, tenant_id, username, password, real_name, mobile, email, avatar_url, employee_no,
             status, last_login, created_by, created_at, updated_at, token_version)

// One row of sys_role.
struct Role {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string role_name;
  std::string role_code;
  std::string data_scope = "SELF";  // ALL, STORE or SELF; shown, consulted by nothing
  core::NullString remark;
  int is_system = 0;  // 1 for the built-in roles, which the role endpoints keep read-only
  std::string created_at;
  std::string updated_at;
};
NORLA_FIELDS(Role, id, tenant_id, role_name, role_code, data_scope, remark, is_system, created_at, updated_at)

// One row of the global permission catalogue sys_permission.
struct Permission {
  int64_t id = 0;
  std::string perm_code;
  std::string perm_name;
  std::string module;
  core::NumInt64 sort_order = 0;
};
NORLA_FIELDS(Permission, id, perm_code, perm_name, module, sort_order)

// Link rows: a user holds a role, a role carries a permission.
struct UserRole {
  int64_t user_id = 0;
  int64_t role_id = 0;
};
NORLA_FIELDS(UserRole, user_id, role_id)

struct RolePermission {
  int64_t role_id = 0;
  int64_t perm_id = 0;
};
NORLA_FIELDS(RolePermission, role_id, perm_id)

// One row of sys_audit_log. Its JSON is its own (AuditLogJson): keys in alphabetical order, and the
// nullable columns left out when NULL rather than written as null.
struct AuditLog {
  int64_t id = 0;
  int64_t tenant_id = 0;
  core::NullInt64 user_id;
  core::NullString username;
  std::string action;
  core::NullString module;
  core::NullString target_type;
  core::NullString target_id;
  core::NullString detail;
  core::NullString ip;
  core::NullString user_agent;
  std::string created_at;
};
NORLA_FIELDS(AuditLog, id, tenant_id, user_id, username, action, module, target_type, target_id, detail, ip,
             user_agent, created_at)

// The JSON form of an audit row, and of a list of them (null when empty).
core::Json AuditLogJson(const AuditLog& log);
core::Json AuditLogListJson(const std::vector<AuditLog>& logs);

// One row of sys_tenant.
struct Tenant {
  int64_t id = 0;
  std::string tenant_name;
  std::string tenant_code;  // six digits (or more); empty only while a new tenant is being created
  core::NullString contact_name;
  core::NullString contact_mobile;
  core::NullString billing_email;
  core::NumInt64 product_count = 0;
  core::NumInt64 user_count = 0;
  int status = 1;  // 0 pending, 1 active, anything else suspended
  int is_opened = 0;
  core::NullString opened_at;
  std::string created_at;
  std::string updated_at;
};
NORLA_FIELDS(Tenant, id, tenant_name, tenant_code, contact_name, contact_mobile, billing_email, product_count,
             user_count, status, is_opened, opened_at, created_at, updated_at)

inline constexpr int kTenantPending = 0;
inline constexpr int kTenantActive = 1;
inline constexpr int kTenantSuspended = 2;

}  // namespace norla::model
