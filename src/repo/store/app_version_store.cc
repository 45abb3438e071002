/*
 * Stores the registry of application releases in app_versions and finds the newest published one.
 * Insert and update bind the same named values, and the row reads select one shared column list.
 * Newest means the highest version_code, with the higher id deciding a tie; the version text is
 * never compared. The lookups for a latest release turn a missing row into an empty optional,
 * while the read by id passes the error on.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/text.h"
#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/identity_sql.h"
#include "repo/telemetry_repo.h"

namespace norla::repo::store {
namespace {

using core::Result;
using core::Status;
using identity::Cat;
using identity::Done;
using model::AppVersion;

// A column added to the table for the model has to go in here as well as into the statements of
// Create and Update and into Values.
constexpr const char* kColumns =
    "id, package_name, platform, version, version_code, min_version, download_url, file_name, file_size, "
    "changelog, force_update, is_published, build_date, created_at, updated_at";

// The registry's stamps are local time on both engines (the dialect's NowLocal).
class AppVersionStore final : public AppVersionRepo {
 public:
  explicit AppVersionStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // The id comes from the caller. Both stamps come from the database, so whatever created_at and
  // updated_at hold in `v` is not used.
  Status Create(const AppVersion& v) override {
    return Done(db_->Exec(
        db::Sql<
            "INSERT INTO app_versions (id, package_name, platform, version, version_code, min_version, "
            "download_url, file_name, file_size, changelog, force_update, is_published, build_date, "
            "created_at, updated_at) VALUES (:id, :pkg, :pf, :v, :vc, :mv, :url, :fn, :fs, :cl, :fu, :pub, "
            ":bd, {now_local}, {now_local})">(db_->dialect()),
        Values(v)));
  }

  // Removes the row for good; SetPublished with false withdraws a release and keeps its row.
  Status Delete(int64_t id) override {
    return Done(db_->Exec("DELETE FROM app_versions WHERE id = :id", {{"id", id}}));
  }

  // Finds unpublished releases too, unlike the two lookups for the latest one.
  Result<AppVersion> GetByID(int64_t id) override {
    static const std::string sql = Cat({"SELECT ", kColumns, " FROM app_versions WHERE id = :id"});
    return db_->Get<AppVersion>(sql, {{"id", id}});
  }

  Result<std::optional<AppVersion>> LatestByPackage(std::string_view package_name,
                                                    std::string_view platform) override {
    const std::string_view pkg = core::TrimSpace(package_name);
    const std::string_view pf = core::TrimSpace(platform);
    // With neither filter the statement would pick the highest code across unrelated packages, so
    // the answer is empty without a query.
    if (pkg.empty() && pf.empty()) return std::optional<AppVersion>();
    std::string sql = Cat({"SELECT ", kColumns, " FROM app_versions WHERE is_published = 1"});
    db::Params p;
    // Each condition is added together with its parameter, so the text names no placeholder
    // without a value. A package " app " with a blank platform searches for "app" on every
    // platform.
    if (!pkg.empty()) {
      sql += " AND package_name = :pkg";
      p.Add("pkg", pkg);
    }
    if (!pf.empty()) {
      sql += " AND platform = :pf";
      p.Add("pf", pf);
    }
    // Of the codes 12 (id 5), 12 (id 9) and 11 (id 10), the row with id 9 is returned.
    sql += " ORDER BY version_code DESC, id DESC LIMIT 1";
    return Optional(db_->Get<AppVersion>(sql, p));
  }

  // The platform is compared as given, without trimming, and an empty one matches only rows whose
  // platform is empty, not every platform.
  Result<std::optional<AppVersion>> LatestPublished(std::string_view platform) override {
    static const std::string sql = Cat({"SELECT ", kColumns,
                                        " FROM app_versions WHERE platform = :pf AND is_published = 1 "
                                        "ORDER BY version_code DESC, id DESC LIMIT 1"});
    return Optional(db_->Get<AppVersion>(sql, {{"pf", platform}}));
  }

  Result<Paged<AppVersion>> List(std::string_view package_name, std::string_view platform, int page,
                                 int page_size) override {
    core::PageQuery q;
    q.page = page < 1 ? 1 : page;
    // A size out of range falls back to 20 and is not cut to the nearest bound: 500 gives 20, not
    // 200.
    q.page_size = page_size >= 1 && page_size <= 200 ? page_size : 20;
    const std::string_view pkg = core::TrimSpace(package_name);
    const std::string_view pf = core::TrimSpace(platform);
    // The condition that is true for every row lets each filter below start with AND, whichever of
    // them is present.
    std::string where = " FROM app_versions WHERE 1 = 1";
    db::Params p;
    if (!pkg.empty()) {
      where += " AND package_name = :pkg";
      p.Add("pkg", pkg);
    }
    if (!pf.empty()) {
      where += " AND platform = :pf";
      p.Add("pf", pf);
    }
    Paged<AppVersion> out;
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>(Cat({"SELECT COUNT(*)", where}), p));
    // Added only after the count, whose statement has no such placeholders.
    p.Add("limit", q.page_size).Add("offset", q.Offset());
    // The id ends the sort so that rows with equal platform and code keep one order, and
    // consecutive pages neither repeat nor skip them.
    NORLA_ASSIGN_OR_RETURN(
        out.items, db_->Select<AppVersion>(
                       Cat({"SELECT ", kColumns, where, " ORDER BY platform ASC, version_code DESC, id DESC",
                            db_->dialect().LimitOffset()}),
                       p));
    return out;
  }

  Status SetPublished(int64_t id, bool published) override {
    return Done(db_->Exec(
        db::Sql<"UPDATE app_versions SET is_published = :p, updated_at = {now_local} WHERE id = :id">(
            db_->dialect()),
        {{"p", published ? 1 : 0}, {"id", id}}));
  }

  // Overwrites every column but id and created_at, is_published included, so a caller changing one
  // field must pass the other fields with their present values.
  Status Update(const AppVersion& v) override {
    return Done(db_->Exec(
        db::Sql<
            "UPDATE app_versions SET package_name = :pkg, platform = :pf, version = :v, version_code = :vc, "
            "min_version = :mv, download_url = :url, file_name = :fn, file_size = :fs, changelog = :cl, "
            "force_update = :fu, is_published = :pub, build_date = :bd, updated_at = {now_local} "
            "WHERE id = :id">(db_->dialect()),
        Values(v)));
  }

 private:
  // The names must match the placeholders of both statements; `id` is the inserted key in Create
  // and the row sought in Update.
  static db::Params Values(const AppVersion& v) {
    return db::Params{{"id", v.id},
                      {"pkg", v.package_name},
                      {"pf", v.platform},
                      {"v", v.version},
                      {"vc", static_cast<int64_t>(v.version_code)},
                      {"mv", v.min_version},
                      {"url", v.download_url},
                      {"fn", v.file_name},
                      {"fs", static_cast<int64_t>(v.file_size)},
                      {"cl", v.changelog},
                      {"fu", v.force_update},
                      {"pub", v.is_published},
                      {"bd", v.build_date}};
  }

  // Only a missing row becomes an empty optional; any other error is returned, so a failed query
  // is not taken for a registry without releases.
  static Result<std::optional<AppVersion>> Optional(Result<AppVersion> r) {
    if (r.ok()) return std::optional<AppVersion>(std::move(r).value());
    if (r.error().IsNoRows()) return std::optional<AppVersion>();
    return r.error();
  }

  std::shared_ptr<db::Database> db_;
};

}  // namespace

void FillAppVersionStore(Repos& r) { r.app_version = std::make_shared<AppVersionStore>(r.db); }

}  // namespace norla::repo::store
