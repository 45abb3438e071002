/*
 * Stores roles, the permissions linked to them, the links from users to roles, and the audit log.
 * A user's rights follow a chain: sys_user_role leads to sys_role, and sys_role_permission from
 * there to sys_permission, where a role counts for a user only if both belong to the same tenant.
 * The link tables hold no tenant, so methods that change links test it through sys_user or
 * sys_role. Those changes run in a transaction that ends by raising the tenant's permission
 * version. FillRoleStore builds the stores on one shared database handle.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/like.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/identity_sql.h"

namespace norla::repo::store {
namespace {

using identity::Cat;
using identity::Done;

using core::Error;
using core::Result;
using core::Status;
using model::AuditLog;
using model::Permission;
using model::Role;

// Keep in step with the list in UserRoleStore::GetRolesByUserID, which repeats these columns with
// a table prefix because its join makes bare names ambiguous.
constexpr const char* kRoleColumns =
    "id, tenant_id, role_name, role_code, data_scope, remark, is_system, created_at, updated_at";
// GetPermsByRoleID repeats this list with a prefix, for the same reason.
constexpr const char* kPermColumns = "id, perm_code, perm_name, module, sort_order";
constexpr const char* kAuditColumns =
    "id, tenant_id, user_id, username, action, module, target_type, target_id, detail, ip, user_agent, "
    "created_at";

// The shared shape of the paged lists of this store: normalise the query, count, read a page newest
// first. `where` starts with " WHERE" (or is empty) and uses the parameters in `p`.
template <class T>
Result<Paged<T>> PagedList(db::Database& db, std::string_view table, std::string_view columns,
                           std::string where, db::Params& p, core::PageQuery& q) {
  Paged<T> out;
  // The count and the page share this text, so total is counted under the same filter as the
  // items. Table, columns and where enter the SQL as they stand and must come from constants; user
  // input goes through p.
  std::string from = " FROM " + std::string(table) + where;
  NORLA_ASSIGN_OR_RETURN(out.total, db.Get<int64_t>("SELECT COUNT(*)" + from, p));
  // Added after the count, whose text has no such parameters. p is the caller's object and keeps
  // the two additions, so it should not be used for a second list.
  p.Add("limit", q.page_size).Add("offset", q.Offset());
  NORLA_ASSIGN_OR_RETURN(out.items,
                         db.Select<T>("SELECT " + std::string(columns) + from + " ORDER BY created_at DESC" +
                                          std::string(db.dialect().LimitOffset()),
                                      p));
  return out;
}

// Raises the tenant's permission version (see UserRoleRepo); runs inside the transaction that changes
// the links, so no server can read the new links under the old version and keep them.
Status BumpPermVersion(db::Executor& ex, int64_t tenant_id) {
  // Makes sure a row exists, as the UPDATE below would match nothing for a tenant without one. A
  // new tenant starts at 0 and ends at 1; a tenant at 7 keeps its row, since the insert is
  // ignored, and ends at 8.
  NORLA_TRY(
      ex.Exec(db::Sql<"{insert_ignore}sys_perm_version (tenant_id, version) VALUES (:t, 0)">(ex.dialect()),
              {{"t", tenant_id}}));
  return Done(
      ex.Exec("UPDATE sys_perm_version SET version = version + 1 WHERE tenant_id = :t", {{"t", tenant_id}}));
}

class RoleStore final : public RoleRepo {
 public:
  explicit RoleStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Create(const Role& r) override { return Create(*db_, r); }

  Status Create(db::Executor& ex, const Role& r) override {
    // This is an SQL expression and has to be part of the text; bound as a parameter it would be
    // stored as a literal string.
    const std::string now(ex.dialect().Now());
    const std::string sql =
        "INSERT INTO sys_role (id, tenant_id, role_name, role_code, data_scope, remark, is_system, "
        "created_at, updated_at) VALUES (:id, :tenant_id, :role_name, :role_code, :data_scope, :remark, "
        ":is_system, " +
        now + ", " + now + ")";
    return Done(ex.Exec(sql, {{"id", r.id},
                              {"tenant_id", r.tenant_id},
                              {"role_name", r.role_name},
                              {"role_code", r.role_code},
                              {"data_scope", r.data_scope},
                              {"remark", r.remark},
                              {"is_system", r.is_system}}));
  }

  Status Delete(int64_t tenant_id, int64_t id) override {
    // Links carry no tenant: they are removed only once the role is known to be this tenant's. The
    // role is locked, so a permission assignment of it waits and then finds it gone.
    return db::InTx(*db_, [&](db::Tx& tx) -> Status {
      auto role = tx.Get<int64_t>(db::Sql<"SELECT id FROM sys_role WHERE tenant_id = :t AND id = :id"
                                          "{for_update}">(tx.dialect()),
                                  {{"t", tenant_id}, {"id", id}});
      // A role that is missing or belongs to another tenant is no error: the call succeeds,
      // changes nothing and leaves the version alone. Deleting twice is therefore harmless, while
      // a real database error is passed on.
      if (!role.ok()) return role.error().IsNoRows() ? core::Ok() : role.error();
      // Links go before the role they point to, which is the order foreign keys would demand.
      NORLA_TRY(tx.Exec("DELETE FROM sys_role_permission WHERE role_id = :id", {{"id", id}}));
      NORLA_TRY(tx.Exec("DELETE FROM sys_user_role WHERE role_id = :id", {{"id", id}}));
      NORLA_TRY(
          tx.Exec("DELETE FROM sys_role WHERE tenant_id = :t AND id = :id", {{"t", tenant_id}, {"id", id}}));
      return BumpPermVersion(tx, tenant_id);
    });
  }

  Result<Role> GetByCode(int64_t tenant_id, std::string_view code) override {
    return GetByCode(*db_, tenant_id, code);
  }

  // Role codes are looked up within a tenant, so two tenants may use the same code for different
  // roles.
  Result<Role> GetByCode(db::Executor& ex, int64_t tenant_id, std::string_view code) override {
    static const std::string sql =
        Cat({"SELECT ", kRoleColumns, " FROM sys_role WHERE tenant_id = :t AND role_code = :c"});
    return ex.Get<Role>(sql, {{"t", tenant_id}, {"c", code}});
  }

  Result<Role> GetByID(int64_t tenant_id, int64_t id) override {
    static const std::string sql =
        Cat({"SELECT ", kRoleColumns, " FROM sys_role WHERE tenant_id = :t AND id = :id"});
    return db_->Get<Role>(sql, {{"t", tenant_id}, {"id", id}});
  }

  Result<Paged<Role>> List(int64_t tenant_id, core::PageQuery& q) override {
    // PagedList reads the page size and offset as they are, so the query has to be normalised
    // before it is called.
    q.Normalize();
    db::Params p;
    p.Add("t", tenant_id);
    std::string where = " WHERE tenant_id = :t";
    // Matches the keyword anywhere in the text: "adm" becomes "%adm%". It is added as a parameter
    // only if the keyword is not empty, because the SQL names :kw only then.
    std::string like = "%" + q.keyword + "%";
    // Without the parentheses the OR would let role_code matches from other tenants through, as
    // AND binds tighter.
    if (!q.keyword.empty()) {
      where += " AND (role_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
               " OR role_code LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
      p.Add("kw", like);
    }
    return PagedList<Role>(*db_, "sys_role", kRoleColumns, where, p, q);
  }

  // role_code and is_system are not written, so changes to them in r are ignored. The permission
  // version is not raised either, since no link changes here.
  Status Update(const Role& r) override {
    static const std::string sql =
        "UPDATE sys_role SET role_name = :role_name, data_scope = :data_scope, remark = :remark, "
        "updated_at = " +
        std::string(db_->dialect().Now()) + " WHERE tenant_id = :tenant_id AND id = :id";
    return Done(db_->Exec(sql, {{"role_name", r.role_name},
                                {"data_scope", r.data_scope},
                                {"remark", r.remark},
                                {"tenant_id", r.tenant_id},
                                {"id", r.id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

// Permissions carry no tenant: one list serves all tenants, and roles pick from it.
class PermissionStore final : public PermissionRepo {
 public:
  explicit PermissionStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<std::vector<Permission>> GetAll() override { return GetAll(*db_); }

  Result<std::vector<Permission>> GetAll(db::Executor& ex) override {
    static const std::string sql = Cat({"SELECT ", kPermColumns, " FROM sys_permission ORDER BY sort_order"});
    return ex.Select<Permission>(sql);
  }

  Result<std::vector<Permission>> GetByIDs(const std::vector<int64_t>& ids) override {
    // An IN list with no values is a syntax error in some databases, and the answer is known
    // without asking.
    if (ids.empty()) return std::vector<Permission>{};
    // The result follows sort_order and not the order of ids. Unknown ids are left out without an
    // error, so compare the sizes if each one must exist.
    static const std::string sql =
        Cat({"SELECT ", kPermColumns, " FROM sys_permission WHERE id IN (:ids) ORDER BY sort_order"});
    return db_->Select<Permission>(sql, {{"ids", db::In(ids)}});
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class UserRoleStore final : public UserRoleRepo {
 public:
  explicit UserRoleStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status AssignRoles(int64_t tenant_id, int64_t user_id, const std::vector<int64_t>& role_ids) override {
    return AssignRoles(*db_, tenant_id, user_id, role_ids);
  }

  // Replaces the user's whole set of roles in this tenant; role_ids is the new set and not an
  // addition. With roles 1 and 2 linked, passing 2 and 3 leaves 2 and 3, and an empty list leaves
  // none. Ids are inserted as given, so the caller should pass each one once.
  Status AssignRoles(db::Executor& ex, int64_t tenant_id, int64_t user_id,
                     const std::vector<int64_t>& role_ids) override {
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      // The user locked: two assignments for one user replace the links one after the other, never
      // leaving a mix of both.
      NORLA_ASSIGN_OR_RETURN(
          auto users,
          tx.Get<int64_t>(db::Sql<"SELECT COUNT(*) FROM sys_user WHERE tenant_id = :t AND id = :id"
                                  "{for_update}">(tx.dialect()),
                          {{"t", tenant_id}, {"id", user_id}}));
      // The link row stores no tenant, so this is the place where a user of another tenant is
      // refused.
      if (users == 0) {
        return Error::Internal("user " + std::to_string(user_id) + " not found in tenant " +
                               std::to_string(tenant_id));
      }
      // The roles are all checked before the delete below, so a wrong id is reported while the old
      // links are still untouched.
      for (int64_t role_id : role_ids) {
        NORLA_ASSIGN_OR_RETURN(
            auto roles, tx.Get<int64_t>("SELECT COUNT(*) FROM sys_role WHERE tenant_id = :t AND id = :id",
                                        {{"t", tenant_id}, {"id", role_id}}));
        if (roles == 0) {
          return Error::Internal("role " + std::to_string(role_id) + " not found in tenant " +
                                 std::to_string(tenant_id));
        }
      }
      // Removes links to this tenant's roles only; a link of the user to a role of another tenant
      // is not touched here.
      NORLA_TRY(
          tx.Exec("DELETE FROM sys_user_role WHERE user_id = :u AND role_id IN "
                  "(SELECT id FROM sys_role WHERE tenant_id = :t)",
                  {{"u", user_id}, {"t", tenant_id}}));
      // Prepared once and run for each role, so the statement is not parsed again every time.
      NORLA_ASSIGN_OR_RETURN(auto ins,
                             tx.Prepare("INSERT INTO sys_user_role (user_id, role_id) VALUES (:u, :r)"));
      for (int64_t role_id : role_ids) NORLA_TRY(ins.Exec({{"u", user_id}, {"r", role_id}}));
      // Raised even if the new set equals the old one; that costs a reload at most, while a missed
      // raise would leave old rights in use.
      return BumpPermVersion(tx, tenant_id);
    });
  }

  Result<int64_t> CountByRoleID(int64_t tenant_id, int64_t role_id) override {
    // The tenant is taken from the user, because the link itself has none. Links whose user row is
    // gone are not counted, owing to the inner join.
    return db_->Get<int64_t>(
        "SELECT COUNT(*) FROM sys_user_role ur JOIN sys_user u ON u.id = ur.user_id "
        "WHERE ur.role_id = :r AND u.tenant_id = :t",
        {{"r", role_id}, {"t", tenant_id}});
  }

  Result<std::vector<Role>> GetRolesByUserID(int64_t user_id) override {
    // A link to a role of another tenant would lend that tenant's rights; only the user's own
    // tenant's roles count.
    return db_->Select<Role>(
        "SELECT r.id, r.tenant_id, r.role_name, r.role_code, r.data_scope, r.remark, r.is_system, "
        "r.created_at, r.updated_at FROM sys_user_role ur "
        "JOIN sys_user u ON u.id = ur.user_id "
        "JOIN sys_role r ON r.id = ur.role_id AND r.tenant_id = u.tenant_id "
        "WHERE ur.user_id = :u",
        {{"u", user_id}});
  }

  Result<std::vector<int64_t>> GetUserIDsByRoleID(int64_t tenant_id, int64_t role_id) override {
    return db_->Select<int64_t>(
        "SELECT ur.user_id FROM sys_user_role ur JOIN sys_user u ON u.id = ur.user_id "
        "WHERE ur.role_id = :r AND u.tenant_id = :t",
        {{"r", role_id}, {"t", tenant_id}});
  }

  // Does the delete of AssignRoles without its checks: an unknown user matches no link, yet the
  // call succeeds and the version still rises.
  Status RemoveAllRoles(int64_t tenant_id, int64_t user_id) override {
    return db::InTx(*db_, [&](db::Tx& tx) -> Status {
      NORLA_TRY(
          tx.Exec("DELETE FROM sys_user_role WHERE user_id = :u AND role_id IN "
                  "(SELECT id FROM sys_role WHERE tenant_id = :t)",
                  {{"u", user_id}, {"t", tenant_id}}));
      return BumpPermVersion(tx, tenant_id);
    });
  }

 private:
  std::shared_ptr<db::Database> db_;
};

class RolePermStore final : public RolePermRepo {
 public:
  explicit RolePermStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status AssignPerms(int64_t tenant_id, int64_t role_id, const std::vector<int64_t>& perm_ids) override {
    return AssignPerms(*db_, tenant_id, role_id, perm_ids);
  }

  // Replaces the role's whole set of permissions; an empty perm_ids leaves the role without any.
  // The lock on the role row also meets the one in RoleStore::Delete, so a role being deleted
  // cannot gain new links.
  Status AssignPerms(db::Executor& ex, int64_t tenant_id, int64_t role_id,
                     const std::vector<int64_t>& perm_ids) override {
    return db::InTx(ex, [&](db::Tx& tx) -> Status {
      // The role locked: two assignments for one role replace the links one after the other.
      NORLA_ASSIGN_OR_RETURN(
          auto roles,
          tx.Get<int64_t>(db::Sql<"SELECT COUNT(*) FROM sys_role WHERE tenant_id = :t AND id = :id"
                                  "{for_update}">(tx.dialect()),
                          {{"t", tenant_id}, {"id", role_id}}));
      // Covers a role of another tenant as well as one deleted while this call waited for the
      // lock.
      if (roles == 0) {
        return Error::Internal("role " + std::to_string(role_id) + " not found in tenant " +
                               std::to_string(tenant_id));
      }
      // No tenant test is needed in this delete, as the role was just found to be the tenant's own
      // and is held locked.
      NORLA_TRY(tx.Exec("DELETE FROM sys_role_permission WHERE role_id = :r", {{"r", role_id}}));
      NORLA_ASSIGN_OR_RETURN(
          auto ins, tx.Prepare("INSERT INTO sys_role_permission (role_id, perm_id) VALUES (:r, :p)"));
      // The permission ids are not looked up first. GetPermCodesByUserID joins sys_permission, so
      // a link to an id without a row there would yield no code.
      for (int64_t perm_id : perm_ids) NORLA_TRY(ins.Exec({{"r", role_id}, {"p", perm_id}}));
      return BumpPermVersion(tx, tenant_id);
    });
  }

  Result<std::vector<std::string>> GetPermCodesByUserID(int64_t user_id) override {
    // Only roles of the user's own tenant count, whatever links exist.
    return db_->Select<std::string>(
        "SELECT DISTINCT p.perm_code FROM sys_user_role ur "
        "JOIN sys_user u ON u.id = ur.user_id "
        "JOIN sys_role r ON r.id = ur.role_id AND r.tenant_id = u.tenant_id "
        "JOIN sys_role_permission rp ON rp.role_id = r.id "
        "JOIN sys_permission p ON p.id = rp.perm_id "
        "WHERE ur.user_id = :u",
        {{"u", user_id}});
  }

  // Takes no tenant and reads the links of whatever role is named, so the caller must already know
  // that the role belongs to its tenant.
  Result<std::vector<Permission>> GetPermsByRoleID(int64_t role_id) override {
    return db_->Select<Permission>(
        "SELECT p.id, p.perm_code, p.perm_name, p.module, p.sort_order FROM sys_role_permission rp "
        "JOIN sys_permission p ON p.id = rp.perm_id WHERE rp.role_id = :r ORDER BY p.sort_order",
        {{"r", role_id}});
  }

  Status RemoveAllPerms(int64_t tenant_id, int64_t role_id) override {
    return db::InTx(*db_, [&](db::Tx& tx) -> Status {
      // The EXISTS test stands in for the tenant column the link table lacks: for a role of
      // another tenant nothing is deleted. The version of tenant_id rises in either case.
      NORLA_TRY(
          tx.Exec("DELETE FROM sys_role_permission WHERE role_id = :r AND EXISTS "
                  "(SELECT 1 FROM sys_role WHERE id = :r AND tenant_id = :t)",
                  {{"r", role_id}, {"t", tenant_id}}));
      return BumpPermVersion(tx, tenant_id);
    });
  }

 private:
  std::shared_ptr<db::Database> db_;
};

// Audit rows are written after each request's own work. On SQLite every write waits for the one
// writer, so each row is inserted as a grouped transaction: rows (and sales) that arrive together are
// committed together, and each caller still returns only once its row is stored or has failed. MySQL
// has no single writer, so each row is inserted alone there.
class AuditLogStore final : public AuditLogRepo {
 public:
  // group_ is worked out once from the db_ member, as the parameter db has already been moved
  // from. A null handle gives false here and is not dereferenced.
  explicit AuditLogStore(std::shared_ptr<db::Database> db)
      : db_(std::move(db)), group_(db_ && db_->dialect().SingleWriter()) {}

  Status Create(const AuditLog& a) override {
    if (!group_) return Insert(*db_, a);
    // Insert gets the transaction and not the database, so that the row becomes part of the group.
    // The lambda can refer to a directly because the call returns only after the row's fate is
    // settled.
    return db::InGroupedTx(*db_, [&](db::Tx& tx) { return Insert(tx, a); });
  }

  // Stores a row again that may or may not have reached the database before. The id decides: if it
  // is present the call succeeds without writing, so replaying the same row twice one after the
  // other leaves one copy.
  Status Restore(const AuditLog& a) override {
    auto there = db_->Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log WHERE id = :id", {{"id", a.id}});
    if (!there.ok()) return there.error();
    return *there > 0 ? core::Ok() : Create(a);
  }

  Result<Paged<AuditLog>> List(int64_t tenant_id, core::PageQuery& q) override {
    return ListFiltered(tenant_id, true, q);
  }

  Result<Paged<AuditLog>> ListAll(int64_t tenant_id, core::PageQuery& q) override {
    // A tenant_id of 0 or less means no tenant filter: 7 lists the rows of tenant 7, and 0 lists
    // those of every tenant.
    return ListFiltered(tenant_id, tenant_id > 0, q);
  }

  // by_tenant is separate from tenant_id so that List filters always, even for an id of 0, whereas
  // ListAll can leave the filter out.
  Result<Paged<AuditLog>> ListFiltered(int64_t tenant_id, bool by_tenant, core::PageQuery& q) {
    q.Normalize();
    db::Params p;
    std::string where;
    // Starts the clause with WHERE and continues it with AND. Tenant and keyword together give "
    // WHERE tenant_id = :t AND (username LIKE ...)", the keyword alone gives " WHERE (username
    // LIKE ...)", and with neither the text stays empty, as PagedList allows.
    auto add = [&](std::string_view cond) {
      where += where.empty() ? " WHERE " : " AND ";
      where += cond;
    };
    if (by_tenant) {
      add("tenant_id = :t");
      p.Add("t", tenant_id);
    }
    std::string like = "%" + q.keyword + "%";
    if (!q.keyword.empty()) {
      // Grouped in parentheses so that the tenant condition applies to all three comparisons and
      // not just to the first.
      add("(username LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + " OR action LIKE :kw" +
          std::string(db::LikeCollate(db_->dialect())) + " OR module LIKE :kw" +
          std::string(db::LikeCollate(db_->dialect())) + ")");
      p.Add("kw", like);
    }
    return PagedList<AuditLog>(*db_, "sys_audit_log", kAuditColumns, where, p, q);
  }

 private:
  // Its time is the one the row carries (a row kept aside while the database was away), else now.
  static Status Insert(db::Executor& ex, const AuditLog& a) {
    // The current-time expression is part of the text, so one statement is kept per dialect.
    static const db::PerDialect kSql([](const db::Dialect& d) {
      return "INSERT INTO sys_audit_log (id, tenant_id, user_id, username, action, module, target_type, "
             "target_id, detail, ip, user_agent, created_at) VALUES (:id, :tenant_id, :user_id, :username, "
             ":action, :module, :target_type, :target_id, :detail, :ip, :user_agent, COALESCE(:created_at, " +
             std::string(d.Now()) + "))";
    });
    // An empty created_at is bound as NULL because COALESCE passes over NULL only; an empty string
    // would be stored as the time.
    return Done(ex.Exec(
        kSql(ex.dialect()),
        {{"id", a.id},
         {"tenant_id", a.tenant_id},
         {"user_id", a.user_id},
         {"username", a.username},
         {"action", a.action},
         {"module", a.module},
         {"target_type", a.target_type},
         {"target_id", a.target_id},
         {"detail", a.detail},
         {"ip", a.ip},
         {"user_agent", a.user_agent},
         {"created_at", a.created_at.empty() ? core::NullString() : core::NullString(a.created_at)}}));
  }

  // Keep db_ declared before group_: members are initialised in the order of declaration, and the
  // value of group_ is read from db_.
  std::shared_ptr<db::Database> db_;
  const bool group_;
};

}  // namespace

// Needs r.db to be set already: AuditLogStore asks its dialect while being built, and the choice
// between grouped and single inserts is then fixed for the life of the store.
void FillRoleStore(Repos& r) {
  r.role = std::make_shared<RoleStore>(r.db);
  r.permission = std::make_shared<PermissionStore>(r.db);
  r.user_role = std::make_shared<UserRoleStore>(r.db);
  r.role_perm = std::make_shared<RolePermStore>(r.db);
  r.audit_log = std::make_shared<AuditLogStore>(r.db);
}

}  // namespace norla::repo::store
