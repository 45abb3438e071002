/*
 * Keeps tenant rows in sys_tenant and hands out their numeric codes. FillTenantStore puts the one
 * implementation into Repos, and callers reach it through the TenantRepo interface. Methods that
 * take an executor run on it, so they can join a caller's transaction; the others go straight to
 * the shared database handle. New codes come from the largest one stored, which both EnsureCodes
 * and NextCode read through MaxCode.
 */
#include <cstdio>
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
using model::Tenant;

// Shared by GetByCode and GetByID, so both fill a Tenant from the same columns.
constexpr const char* kTenantColumns =
    "id, tenant_name, tenant_code, contact_name, contact_mobile, billing_email, product_count, "
    "user_count, status, is_opened, opened_at, created_at, updated_at";

// Pads with zeros to at least six digits and never cuts: 42 gives "000042", 1234567 stays
// "1234567". The buffer has room for any 64-bit value with its sign.
std::string FormatCode(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(n));
  return buf;
}

class TenantStore final : public TenantRepo {
 public:
  explicit TenantStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status Create(const Tenant& t) override { return Create(*db_, t); }

  Status Create(db::Executor& ex, const Tenant& t) override {
    // This is SQL text that the database evaluates, so it is joined into the statement and not
    // bound as a parameter.
    const std::string now(ex.dialect().Now());
    const std::string sql =
        "INSERT INTO sys_tenant (id, tenant_name, tenant_code, status, contact_name, contact_mobile, "
        "billing_email, created_at, updated_at) VALUES (:id, :name, :code, :status, :cn, :cm, :be, " +
        now + ", " + now + ")";
    return Done(ex.Exec(sql, {{"id", t.id},
                              {"name", t.tenant_name},
                              {"code", t.tenant_code},
                              {"status", t.status},
                              {"cn", t.contact_name},
                              {"cm", t.contact_mobile},
                              {"be", t.billing_email}}));
  }

  Status EnsureCodes() override { return EnsureCodes(*db_); }

  // Gives a code to each tenant whose code is empty or null, oldest first. With 100007 as the
  // largest code, three such tenants get 100008, 100009 and 100010. The first failing update ends
  // the run; a later run selects only the rows still without a code.
  Status EnsureCodes(db::Executor& ex) override {
    NORLA_ASSIGN_OR_RETURN(
        auto ids,
        ex.Select<int64_t>("SELECT id FROM sys_tenant WHERE tenant_code = '' OR tenant_code IS NULL "
                           "ORDER BY created_at ASC"));
    if (ids.empty()) return core::Ok();
    // A failing read of the largest code counts from 0, as the codes were first handed out.
    auto max = MaxCode(ex);
    int64_t counter = max.ok() ? *max : 0;
    for (int64_t id : ids) {
      ++counter;
      NORLA_TRY(ex.Exec("UPDATE sys_tenant SET tenant_code = :c WHERE id = :id",
                        {{"c", FormatCode(counter)}, {"id", id}}));
    }
    return core::Ok();
  }

  // Unlike EnsureCodes, a failed read is returned to the caller here. While no tenant has a code
  // the result is "100001".
  Result<std::string> NextCode(db::Executor& ex) override {
    NORLA_ASSIGN_OR_RETURN(int64_t max, MaxCode(ex));
    return FormatCode(max + 1);
  }

  Result<Tenant> GetByCode(std::string_view code) override {
    static const std::string sql =
        Cat({"SELECT ", kTenantColumns, " FROM sys_tenant WHERE tenant_code = :c"});
    return db_->Get<Tenant>(sql, {{"c", code}});
  }

  Result<Tenant> GetByID(int64_t id) override {
    static const std::string sql = Cat({"SELECT ", kTenantColumns, " FROM sys_tenant WHERE id = :id"});
    return db_->Get<Tenant>(sql, {{"id", id}});
  }

  // Stamps opened_at anew on each call, even for a tenant already open; OpenIfClosed keeps the
  // first stamp.
  Status SetOpened(int64_t id) override {
    const std::string now(db_->dialect().Now());
    return Done(db_->Exec("UPDATE sys_tenant SET is_opened = 1, opened_at = " + now +
                              ", updated_at = " + now + " WHERE id = :id",
                          {{"id", id}}));
  }

  // The test and the change are one statement, so of two calls racing for the same tenant only one
  // gets true. False means already open or no such id.
  Result<bool> OpenIfClosed(int64_t id) override {
    const std::string now(db_->dialect().Now());
    NORLA_ASSIGN_OR_RETURN(auto r,
                           db_->Exec("UPDATE sys_tenant SET is_opened = 1, opened_at = " + now +
                                         ", updated_at = " + now + " WHERE id = :id AND is_opened = 0",
                                     {{"id", id}}));
    return r.rows_affected == 1;
  }

  // Leaves tenant_code and the opened fields as they are.
  Status Update(const Tenant& t) override {
    static const std::string sql =
        "UPDATE sys_tenant SET tenant_name = :name, status = :status, contact_name = :cn, contact_mobile = "
        ":cm, billing_email = :be, updated_at = " +
        std::string(db_->dialect().Now()) + " WHERE id = :id";
    return Done(db_->Exec(sql, {{"name", t.tenant_name},
                                {"status", t.status},
                                {"cn", t.contact_name},
                                {"cm", t.contact_mobile},
                                {"be", t.billing_email},
                                {"id", t.id}}));
  }

 private:
  // The largest code in use read as an integer (leading digits; 0 without any), 100000 when no tenant
  // has a code.
  static Result<int64_t> MaxCode(db::Executor& ex) {
    // The <> '' test drops null codes too, since comparing null is never true in SQL.
    return ex.Get<int64_t>("SELECT COALESCE(MAX(" + ex.dialect().CastInteger("tenant_code") +
                           "), 100000) FROM sys_tenant WHERE tenant_code <> ''");
  }

  std::shared_ptr<db::Database> db_;
};

}  // namespace

void FillTenantStore(Repos& r) { r.tenant = std::make_shared<TenantStore>(r.db); }

}  // namespace norla::repo::store
