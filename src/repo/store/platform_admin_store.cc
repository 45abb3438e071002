#include <memory>
#include <string>
#include <utility>

#include "db/db.h"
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
using model::PlatformAdmin;

constexpr const char* kAdminColumns =
    "id, username, password, real_name, mobile, email, status, last_login_at, created_at, updated_at";

// The same SQL serves both engines: the only difference, the local clock, comes from the dialect.
class PlatformAdminStore final : public PlatformAdminRepo {
 public:
  explicit PlatformAdminStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<int64_t> Count() override { return db_->Get<int64_t>("SELECT COUNT(*) FROM platform_admin"); }

  Result<int64_t> CountActive() override {
    return db_->Get<int64_t>("SELECT COUNT(*) FROM platform_admin WHERE status = 1");
  }

  Status Create(const PlatformAdmin& a) override {
    const std::string now(db_->dialect().NowLocal());
    const std::string sql =
        "INSERT INTO platform_admin (id, username, password, real_name, mobile, email, status, created_at, "
        "updated_at) VALUES (:id, :u, :p, :rn, :m, :e, :s, " +
        now + ", " + now + ")";
    return Done(db_->Exec(sql, {{"id", a.id},
                                {"u", a.username},
                                {"p", a.password},
                                {"rn", a.real_name},
                                {"m", a.mobile},
                                {"e", a.email},
                                {"s", a.status}}));
  }

  Result<PlatformAdmin> GetByID(int64_t id) override {
    static const std::string sql = Cat({"SELECT ", kAdminColumns, " FROM platform_admin WHERE id = :id"});
    return db_->Get<PlatformAdmin>(sql, {{"id", id}});
  }

  Result<PlatformAdmin> GetByUsername(std::string_view username) override {
    static const std::string sql =
        Cat({"SELECT ", kAdminColumns, " FROM platform_admin WHERE username = :u"});
    return db_->Get<PlatformAdmin>(sql, {{"u", username}});
  }

  Result<Paged<PlatformAdmin>> List(std::string_view keyword, int page, int page_size) override {
    core::PageQuery q;
    q.page = page < 1 ? 1 : page;
    q.page_size = page_size >= 1 && page_size <= 200 ? page_size : 20;
    std::string where = " FROM platform_admin";
    db::Params p;
    if (!keyword.empty()) {
      where += " WHERE (username LIKE :kw OR real_name LIKE :kw OR mobile LIKE :kw OR email LIKE :kw)";
      p.Add("kw", "%" + std::string(keyword) + "%");
    }
    Paged<PlatformAdmin> out;
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>(Cat({"SELECT COUNT(*)", where}), p));
    p.Add("limit", q.page_size).Add("offset", q.Offset());
    NORLA_ASSIGN_OR_RETURN(out.items, db_->Select<PlatformAdmin>(Cat({"SELECT ", kAdminColumns, where,
                                                                      " ORDER BY created_at DESC, id DESC",
                                                                      db_->dialect().LimitOffset()}),
                                                                 p));
    return out;
  }

  Status UpdateLastLogin(int64_t id) override {
    const std::string now(db_->dialect().NowLocal());
    return Done(db_->Exec(
        "UPDATE platform_admin SET last_login_at = " + now + ", updated_at = " + now + " WHERE id = :id",
        {{"id", id}}));
  }

  Status UpdatePassword(int64_t id, std::string_view hash) override {
    return Done(db_->Exec("UPDATE platform_admin SET password = :p, updated_at = " +
                              std::string(db_->dialect().NowLocal()) + " WHERE id = :id",
                          {{"p", hash}, {"id", id}}));
  }

  Status UpdateProfile(const PlatformAdmin& a) override {
    return Done(
        db_->Exec("UPDATE platform_admin SET real_name = :rn, mobile = :m, email = :e, updated_at = " +
                      std::string(db_->dialect().NowLocal()) + " WHERE id = :id",
                  {{"rn", a.real_name}, {"m", a.mobile}, {"e", a.email}, {"id", a.id}}));
  }

  Status UpdateStatus(int64_t id, int status) override {
    return Done(db_->Exec("UPDATE platform_admin SET status = :s, updated_at = " +
                              std::string(db_->dialect().NowLocal()) + " WHERE id = :id",
                          {{"s", status}, {"id", id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

void FillPlatformAdminStore(Repos& r) { r.platform_admin = std::make_shared<PlatformAdminStore>(r.db); }

}  // namespace norla::repo::store
