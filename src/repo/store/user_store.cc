/*
 * Reads and writes sys_user rows and answers the session check that joins a user with its tenant
 * and permission version. FillUserStore places the implementation in Repos behind UserRepo. Reads
 * of whole users pass through ReadUsers or ReadOneUser, which hand each row to ReadUser.
 * Statements carry the tenant id next to the user id, except the two Find methods, which search
 * across tenants.
 */
#include <memory>
#include <string>
#include <utility>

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

using core::Result;
using core::Status;
using model::User;

// Every read of a User selects this list. It must keep created_by, which ReadUser looks up by that
// name, and it includes the stored password.
constexpr const char* kUserColumns =
    "id, tenant_id, username, password, real_name, mobile, email, avatar_url, employee_no, status, "
    "last_login, created_by, created_at, updated_at, token_version";

// created_by keeps its object JSON form through a type the column scanner does not know, so it is read
// here by hand.
User ReadUser(const db::Row& row) {
  // The scan comes first and fills the other fields; created_by is then set over whatever the scan
  // left there.
  User u = db::Scan<User>(row);
  int i = row.Index("created_by");
  // A negative index means the result has no such column, and the scanned value stays. A null
  // column gives valid false and value 0.
  if (i >= 0) {
    u.created_by.valid = !row.IsNull(i);
    u.created_by.value = u.created_by.valid ? row.Int64(i) : 0;
  }
  return u;
}

Result<std::vector<User>> ReadUsers(db::Executor& ex, std::string_view sql, db::ParamView params) {
  NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(sql, params));
  std::vector<User> out;
  while (rows.Next()) out.push_back(ReadUser(rows.row()));
  // The loop ends both at the last row and on a read error; without this check a broken read would
  // pass for a shorter list.
  NORLA_TRY(rows.status());
  return out;
}

// Returns the first row and looks at no further ones, so the statement should match one user at
// most.
Result<User> ReadOneUser(db::Executor& ex, std::string_view sql, db::ParamView params) {
  NORLA_ASSIGN_OR_RETURN(auto rows, ex.Query(sql, params));
  if (!rows.Next()) {
    // A read error must be told apart from an empty result before NoRows is reported.
    NORLA_TRY(rows.status());
    return core::Error::NoRows();
  }
  return ReadUser(rows.row());
}

class UserStore final : public UserRepo {
 public:
  explicit UserStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Create(const User& u) override { return Create(*db_, u); }

  // token_version and last_login are not in the insert, so a new row takes the column defaults for
  // them. Both stamps are the database's own time expression.
  Status Create(db::Executor& ex, const User& u) override {
    const std::string sql =
        "INSERT INTO sys_user (id, tenant_id, username, password, real_name, mobile, email, avatar_url, "
        "employee_no, status, created_by, created_at, updated_at) VALUES (:id, :tenant_id, :username, "
        ":password, :real_name, :mobile, :email, :avatar_url, :employee_no, :status, :created_by, " +
        std::string(ex.dialect().Now()) + ", " + std::string(ex.dialect().Now()) + ")";
    // The cast on created_by binds it as a plain nullable integer, the counterpart of the reading
    // by hand in ReadUser.
    return Done(ex.Exec(sql, {{"id", u.id},
                              {"tenant_id", u.tenant_id},
                              {"username", u.username},
                              {"password", u.password},
                              {"real_name", u.real_name},
                              {"mobile", u.mobile},
                              {"email", u.email},
                              {"avatar_url", u.avatar_url},
                              {"employee_no", u.employee_no},
                              {"status", u.status},
                              {"created_by", static_cast<const core::NullInt64&>(u.created_by)}}));
  }

  Status Delete(int64_t tenant_id, int64_t id) override {
    return Done(
        db_->Exec("DELETE FROM sys_user WHERE tenant_id = :t AND id = :id", {{"t", tenant_id}, {"id", id}}));
  }

  // Can return users of several tenants, as the same mobile may be in use in more than one; only
  // rows with status 1 count. No match gives an empty list, not NoRows.
  Result<std::vector<User>> FindByMobile(std::string_view mobile) override {
    static const std::string sql =
        Cat({"SELECT ", kUserColumns, " FROM sys_user WHERE mobile = :m AND status = 1"});
    return ReadUsers(*db_, sql, {{"m", mobile}});
  }

  // Like FindByMobile, it spans tenants and takes status 1 only. GetByUsername is the lookup
  // within one tenant.
  Result<std::vector<User>> FindByUsername(std::string_view username) override {
    static const std::string sql =
        Cat({"SELECT ", kUserColumns, " FROM sys_user WHERE username = :u AND status = 1"});
    return ReadUsers(*db_, sql, {{"u", username}});
  }

  Result<User> GetByID(int64_t tenant_id, int64_t id) override {
    static const std::string sql =
        Cat({"SELECT ", kUserColumns, " FROM sys_user WHERE tenant_id = :t AND id = :id"});
    return ReadOneUser(*db_, sql, {{"t", tenant_id}, {"id", id}});
  }

  // Finds the user whatever its status, so a caller that cares must look at the status field.
  Result<User> GetByUsername(int64_t tenant_id, std::string_view username) override {
    static const std::string sql =
        Cat({"SELECT ", kUserColumns, " FROM sys_user WHERE tenant_id = :t AND username = :u"});
    return ReadOneUser(*db_, sql, {{"t", tenant_id}, {"u", username}});
  }

  // Normalises the caller's page in place, then runs two statements over the same condition: one
  // for the total, one for the page, newest first. The total therefore counts all matches, not
  // just those on the page.
  Result<Paged<User>> List(int64_t tenant_id, core::PageQuery& q) override {
    q.Normalize();
    // Begins at FROM so that the count and the page query can each put their own select list in
    // front and cannot drift apart in what they match.
    std::string where = " FROM sys_user WHERE tenant_id = :t";
    std::string like;
    if (!q.keyword.empty()) {
      where += " AND (username LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
               " OR real_name LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) +
               " OR mobile LIKE :kw" + std::string(db::LikeCollate(db_->dialect())) + ")";
      // Matches the keyword anywhere in the column: "an" becomes "%an%". One bound value serves
      // all three :kw places.
      like = "%" + q.keyword + "%";
    }
    db::Params p;
    p.Add("t", tenant_id);
    // The pattern holds at least the two percent signs once a keyword is given, so it is empty
    // exactly when the condition has no :kw.
    if (!like.empty()) p.Add("kw", like);
    Paged<User> out;
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>(Cat({"SELECT COUNT(*)", where}), p));
    // Added only after the count, whose statement has no limit or offset.
    p.Add("limit", q.page_size).Add("offset", q.Offset());
    NORLA_ASSIGN_OR_RETURN(out.items,
                           ReadUsers(*db_,
                                     Cat({"SELECT ", kUserColumns, where, " ORDER BY created_at DESC",
                                          db_->dialect().LimitOffset()}),
                                     p));
    return out;
  }

  // Changes profile fields and status only; username, password and token_version keep their
  // values. The tenant id in the condition means a record carrying another tenant's id changes
  // nothing.
  Status Update(const User& u) override {
    static const std::string sql =
        "UPDATE sys_user SET real_name = :real_name, mobile = :mobile, email = :email, avatar_url = "
        ":avatar_url, employee_no = :employee_no, status = :status, updated_at = " +
        std::string(db_->dialect().Now()) + " WHERE tenant_id = :tenant_id AND id = :id";
    return Done(db_->Exec(sql, {{"real_name", u.real_name},
                                {"mobile", u.mobile},
                                {"email", u.email},
                                {"avatar_url", u.avatar_url},
                                {"employee_no", u.employee_no},
                                {"status", u.status},
                                {"tenant_id", u.tenant_id},
                                {"id", u.id}}));
  }

  // Leaves updated_at out of the statement, so a login is not written as an edit of the record.
  Status UpdateLastLogin(int64_t tenant_id, int64_t id) override {
    return Done(db_->Exec(
        db::Sql<"UPDATE sys_user SET last_login = {now} WHERE tenant_id = :t AND id = :id">(db_->dialect()),
        {{"t", tenant_id}, {"id", id}}));
  }

  // Stores the hash exactly as passed; no hashing happens here. token_version is not raised, which
  // is the job of EndSessions.
  Status UpdatePassword(int64_t tenant_id, int64_t id, std::string_view hash) override {
    const std::string& sql =
        db::Sql<"UPDATE sys_user SET password = :p, updated_at = {now} WHERE tenant_id = :t AND id = :id">(
            db_->dialect());
    return Done(db_->Exec(sql, {{"p", hash}, {"t", tenant_id}, {"id", id}}));
  }

  // The database does the addition, so two calls at once both count: 4 becomes 6, not 5.
  // GetSessionState hands out the new number.
  Status EndSessions(int64_t tenant_id, int64_t id) override {
    return Done(
        db_->Exec("UPDATE sys_user SET token_version = token_version + 1 WHERE tenant_id = :t AND id = :id",
                  {{"t", tenant_id}, {"id", id}}));
  }

  Result<SessionState> GetSessionState(int64_t tenant_id, int64_t id) override {
    // Three primary-key reads in one statement: it runs on every request of every signed-in user.
    NORLA_ASSIGN_OR_RETURN(
        auto rows, db_->Query("SELECT u.status, u.token_version, t.status AS tenant_status, v.version "
                              "FROM sys_user u LEFT JOIN sys_tenant t ON t.id = u.tenant_id "
                              "LEFT JOIN sys_perm_version v ON v.tenant_id = u.tenant_id "
                              "WHERE u.id = :id AND u.tenant_id = :t",
                              {{"id", id}, {"t", tenant_id}}));
    // The left joins keep the user's row even when the tenant or version row is missing, so an
    // empty result means the user itself was not found in this tenant.
    if (!rows.Next()) {
      NORLA_TRY(rows.status());
      return core::Error::NoRows();
    }
    const db::Row& row = rows.row();
    SessionState s;
    // Columns are read by position, so these indexes must follow the order of the select list.
    s.status = static_cast<int>(row.Int64(0));
    s.token_version = row.Int64(1);
    // A null here tells a missing tenant row; tenant_status means something only when tenant_found
    // is true.
    s.tenant_found = !row.IsNull(2);
    s.tenant_status = static_cast<int>(row.Int64(2));
    s.perm_version = row.Int64(3);
    return s;
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

void FillUserStore(Repos& r) { r.user = std::make_shared<UserStore>(r.db); }

}  // namespace norla::repo::store
