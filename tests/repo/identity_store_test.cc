/*
 * Checks the stores for users, roles, permissions, audit rows and tenants against a real migrated
 * database. The fixture opens a fresh database for each test and builds the repositories over it;
 * tests write through those repositories, then read back through them or with raw SQL where a
 * store would hide or filter the row. Raw SQL also sets up states the stores do not produce, such
 * as links across tenants and backdated timestamps. Many expectations lean on rows the migrations
 * seed: tenant 1, its roles and the permission catalogue. Tests therefore pick ids well away from
 * the seeded ones.
 */
#include <gtest/gtest.h>

#include "support/temp_db.h"
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "db/migrate.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::repo {
namespace {

namespace fs = std::filesystem;
using model::AuditLog;
using model::Role;
using model::Tenant;
using model::User;

// A migrated SQLite database in a fresh temporary folder, with the SQLite store set over it.
class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine of the run (SQLite, or MySQL for the suites' MySQL run).
    tdb_ = std::make_unique<testing::TempDb>();
    db_ = tdb_->db();
    // The driver name selects the store implementation, so the same tests run against whichever
    // engine the temporary database uses.
    auto r = NewRepos(db_->driver(), db_);
    ASSERT_TRUE(r.ok());
    repos_ = std::move(r).value();
  }

  // Release runs from user to owner: the repositories first, then the connection, then the
  // temporary database under it. The null check covers a SetUp that stopped before db_ was set,
  // since TearDown still runs after a fatal failure there.
  void TearDown() override {
    repos_ = Repos{};
    if (db_) db_->Close();
    db_.reset();
    tdb_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // ASSERT in a helper leaves only the helper. A failed statement marks the test as failed, but
  // the calling test carries on with its next line.
  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // This returns a value, so it has to use EXPECT; ASSERT compiles only in void functions. On a
  // failed query it returns -1, which no COUNT can yield, so an equality check in the caller fails
  // too.
  int64_t Count(const std::string& sql) {
    auto r = db_->Get<int64_t>(sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : -1;
  }

  // Inserts through the store under test and returns the local model, so callers can alter a copy
  // and write it back. Ids come from the caller; the store is not asked to generate them.
  User MakeUser(int64_t id, int64_t tenant, std::string name, core::NullString mobile = {}, int status = 1) {
    User u;
    u.id = id;
    u.tenant_id = tenant;
    u.username = std::move(name);
    u.password = "$2b$10$hash";
    u.mobile = std::move(mobile);
    u.status = status;
    auto st = repos_.user->Create(u);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return u;
  }
  // Sets just the identifying fields. role_name is derived from the code, so "clerk" becomes
  // "name-clerk", which later checks use to prove the name was not overwritten.
  Role MakeRole(int64_t id, int64_t tenant, std::string code) {
    Role r;
    r.id = id;
    r.tenant_id = tenant;
    r.role_code = code;
    r.role_name = "name-" + code;
    auto st = repos_.role->Create(r);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return r;
  }
  // The code may be empty, which the tenant code test uses to make a tenant still waiting for one.
  void MakeTenant(int64_t id, std::string code) {
    Tenant t;
    t.id = id;
    t.tenant_name = "T" + std::to_string(id);
    t.tenant_code = std::move(code);
    auto st = repos_.tenant->Create(t);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  fs::path dir_;
  std::unique_ptr<testing::TempDb> tdb_;
  std::shared_ptr<db::Database> db_;
  Repos repos_;
};

TEST_F(IdentityStoreTest, UserCreateReadAndUniqueNamePerTenant) {
  User u = MakeUser(100, 7, "alice", "13800000000");
  auto got = repos_.user->GetByID(7, 100);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->username, "alice");
  EXPECT_EQ(got->password, u.password);
  EXPECT_FALSE(got->last_login.valid);
  // Timestamps are handled as text: "YYYY-MM-DD HH:MM:SS" is 19 characters, so they resolve to
  // whole seconds.
  EXPECT_EQ(got->created_at.size(), 19u);
  EXPECT_EQ(got->created_at, got->updated_at);

  // The same name again in the tenant clashes; in another tenant it is fine.
  User dup = u;
  // A new id rules out a primary key clash, so the conflict must come from the other columns
  // copied from alice.
  dup.id = 101;
  auto st = repos_.user->Create(dup);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsConflict()) << st.error().Text();
  MakeUser(102, 8, "alice");

  EXPECT_TRUE(repos_.user->GetByUsername(7, "bob").error().IsNoRows());
  EXPECT_TRUE(repos_.user->GetByID(8, 100).error().IsNoRows());  // not across tenants
}

TEST_F(IdentityStoreTest, UserJsonHidesHashAndWritesCreatedByAsValueOrNull) {
  MakeUser(100, 7, "alice");
  auto got = repos_.user->GetByID(7, 100);
  ASSERT_TRUE(got.ok());
  core::Json j = core::ToJson(*got);
  EXPECT_FALSE(j.contains("password"));
  EXPECT_TRUE(j["created_by"].is_null());  // never the {"Int64","Valid"} wrapper
  // Ids are written as JSON strings, which keeps 64-bit values exact in clients that read numbers
  // as doubles.
  EXPECT_EQ(j["id"], "100");
  EXPECT_TRUE(j["real_name"].is_null());
  // A client's JSON never sets the hash.
  User in;
  // The wrapper object is still accepted on input, although output uses the plain value. The
  // password key is ignored without making the parse fail.
  ASSERT_TRUE(
      core::FromJson(core::Json::parse(R"({"password":"x","created_by":{"Int64":5,"Valid":true}})"), in)
          .ok());
  EXPECT_EQ(in.password, "");
  EXPECT_TRUE(in.created_by.valid);
  EXPECT_EQ(in.created_by.value, 5);
  // The value form reads and writes back as itself.
  User in2;
  ASSERT_TRUE(core::FromJson(core::Json::parse(R"({"created_by":"42"})"), in2).ok());
  EXPECT_EQ(core::ToJson(in2)["created_by"], "42");
}

TEST_F(IdentityStoreTest, FindByMobileCrossesTenantsAndSkipsDisabled) {
  MakeUser(100, 7, "a", "13900000000");
  MakeUser(101, 8, "b", "13900000000");
  MakeUser(102, 9, "c", "13900000000", /*status=*/0);
  auto found = repos_.user->FindByMobile("13900000000");
  ASSERT_TRUE(found.ok());
  std::vector<int64_t> ids;
  for (auto& u : *found) ids.push_back(u.id);
  // Sorting first keeps the check independent of the order in which the store returns matches.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{100, 101}));
  // The disabled one is still readable by id and name.
  EXPECT_TRUE(repos_.user->GetByUsername(9, "c").ok());
  auto none = repos_.user->FindByMobile("10000000000");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The lookup across tenants skips the disabled user, while GetByUsername above, given the
  // tenant, still finds the same row.
  auto by_name = repos_.user->FindByUsername("c");
  ASSERT_TRUE(by_name.ok());
  EXPECT_TRUE(by_name->empty());
}

TEST_F(IdentityStoreTest, UserListPagesKeywordAndNormalises) {
  for (int i = 0; i < 105; ++i) MakeUser(1000 + i, 7, "user" + std::to_string(i));
  MakeUser(2000, 7, "x_y");
  MakeUser(2001, 7, "x%z");

  // The want_page and want_size fields hold the values expected in the query object after the
  // call, since List writes its normalised paging back into it.
  struct Case {
    std::string name;
    int page, size;
    std::string keyword;
    int want_page, want_size;
    int64_t want_total;
    size_t want_items;
  };
  // The table holds 105 numbered users plus two, so 107. Page 0 becomes 1 and size 500 is cut to
  // 100; page 2 of 100 then leaves 7; size 0 becomes 20. Were wildcards escaped, "x%" would match
  // just "x%z" and "x_" just "x_y"; both patterns find 2 because they reach LIKE unescaped.
  const Case cases[] = {
      {"clamped", 0, 500, "", 1, 100, 107, 100},
      {"last page", 2, 100, "", 2, 100, 107, 7},
      {"size zero", 1, 0, "", 1, 20, 107, 20},
      {"keyword", 1, 20, "user10", 1, 20, 6, 6},  // user10, user100..user104
      {"percent is a wildcard", 1, 20, "x%", 1, 20, 2, 2},
      {"underscore is a wildcard", 1, 20, "x_", 1, 20, 2, 2},
      {"no match", 1, 20, "nobody", 1, 20, 0, 0},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.page = c.page;
    q.page_size = c.size;
    q.keyword = c.keyword;
    auto r = repos_.user->List(7, q);
    ASSERT_TRUE(r.ok()) << c.name;
    // The total counts the matches before paging, so it can exceed the number of items, as with
    // 107 against 20.
    EXPECT_EQ(q.page, c.want_page) << c.name;
    EXPECT_EQ(q.page_size, c.want_size) << c.name;
    EXPECT_EQ(r->total, c.want_total) << c.name;
    EXPECT_EQ(r->items.size(), c.want_items) << c.name;
  }
}

TEST_F(IdentityStoreTest, UserStampsAndPassword) {
  MakeUser(100, 7, "alice");
  // Backdating makes a change visible. With stamps of one second, an update right after the insert
  // could otherwise write the same text and look like no update.
  Exec("UPDATE sys_user SET updated_at = '2000-01-01 00:00:00' WHERE id = 100");
  ASSERT_TRUE(repos_.user->UpdateLastLogin(7, 100).ok());
  auto u = repos_.user->GetByID(7, 100);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->last_login.valid);
  // A login is not an edit of the user, so it sets last_login and leaves updated_at alone; the
  // password change below does move updated_at.
  EXPECT_EQ(u->updated_at, "2000-01-01 00:00:00");

  ASSERT_TRUE(repos_.user->UpdatePassword(7, 100, "$2b$10$other").ok());
  u = repos_.user->GetByID(7, 100);
  EXPECT_EQ(u->password, "$2b$10$other");
  EXPECT_NE(u->updated_at, "2000-01-01 00:00:00");
}

// Writes addressed with another tenant's id change nothing, whatever identifier they name.
TEST_F(IdentityStoreTest, TenantIsolationOfWrites) {
  User u = MakeUser(100, 7, "alice");
  Role r = MakeRole(200, 7, "clerk");
  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {200}).ok());

  // The id stays real and just the tenant is wrong, so the tenant condition alone can stop the
  // write.
  User hostile = u;
  hostile.tenant_id = 8;
  hostile.status = 0;
  hostile.real_name = "changed";
  // These calls report success even though they match no row. An ok status is thus no proof of a
  // change, and the reads at the end carry the test.
  ASSERT_TRUE(repos_.user->Update(hostile).ok());
  ASSERT_TRUE(repos_.user->UpdatePassword(8, 100, "$2b$10$evil").ok());
  ASSERT_TRUE(repos_.user->Delete(8, 100).ok());
  Role hostile_role = r;
  hostile_role.tenant_id = 8;
  hostile_role.role_name = "changed";
  ASSERT_TRUE(repos_.role->Update(hostile_role).ok());
  ASSERT_TRUE(repos_.role->Delete(8, 200).ok());
  ASSERT_TRUE(repos_.role_perm->RemoveAllPerms(8, 1).ok());  // tenant 1's super_admin
  ASSERT_TRUE(repos_.user_role->RemoveAllRoles(8, 100).ok());

  auto got = repos_.user->GetByID(7, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 1);
  EXPECT_FALSE(got->real_name.valid);
  EXPECT_EQ(got->password, u.password);
  auto role = repos_.role->GetByID(7, 200);
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role->role_name, "name-clerk");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user_role WHERE user_id = 100 AND role_id = 200"), 1);
  // The migrations seed this role's permissions, so the check asks for more than none instead of
  // fixing a number.
  EXPECT_GT(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = 1"), 0);
}

TEST_F(IdentityStoreTest, UserDeleteKeepsRoleLinks) {
  MakeUser(100, 7, "alice");
  MakeRole(200, 7, "clerk");
  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {200}).ok());
  ASSERT_TRUE(repos_.user->Delete(7, 100).ok());
  EXPECT_TRUE(repos_.user->GetByID(7, 100).error().IsNoRows());
  // Raw SQL shows that the link row outlives the user, while CountByRoleID below ignores it
  // because it counts users that still exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user_role WHERE user_id = 100"), 1);
  // A role held only by a deleted user counts as unused.
  auto n = repos_.user_role->CountByRoleID(7, 200);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(IdentityStoreTest, RoleReadUpdateListAndDeleteWithLinks) {
  MakeUser(100, 7, "alice");
  Role r = MakeRole(200, 7, "clerk");
  // The row repeats both the id and the code, and the store reports the clash as a conflict, not
  // as a general error.
  EXPECT_TRUE(repos_.role->Create(r).error().IsConflict());
  MakeRole(201, 8, "clerk");  // same code in another tenant

  auto by_code = repos_.role->GetByCode(7, "clerk");
  ASSERT_TRUE(by_code.ok());
  EXPECT_EQ(by_code->id, 200);
  // MakeRole sets no data_scope, so SELF is the default a new role gets.
  EXPECT_EQ(by_code->data_scope, "SELF");
  EXPECT_TRUE(repos_.role->GetByCode(7, "nope").error().IsNoRows());

  r.role_name = "renamed";
  // Changes to role_code and is_system are dropped silently: the call succeeds and the reads below
  // find the old values, while role_name and remark are stored.
  r.role_code = "other";
  r.is_system = 1;
  r.remark = "note";
  ASSERT_TRUE(repos_.role->Update(r).ok());
  auto got = repos_.role->GetByID(7, 200);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->role_name, "renamed");
  EXPECT_EQ(got->role_code, "clerk");
  EXPECT_EQ(got->is_system, 0);
  EXPECT_EQ(got->remark.str(), "note");

  core::PageQuery q;
  // As with users, a page size of 0 turns into 20 and is written back into the query.
  q.page_size = 0;
  auto list = repos_.role->List(1, q);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(q.page_size, 20);
  EXPECT_EQ(list->total, 4);  // tenant 1's built-in roles
  q.keyword = "cash";
  list = repos_.role->List(1, q);
  EXPECT_EQ(list->total, 1);

  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {200}).ok());
  ASSERT_TRUE(repos_.role_perm->AssignPerms(7, 200, {7, 8}).ok());
  // Deleting a role also removes its links to users and permissions, unlike deleting a user, which
  // keeps them.
  ASSERT_TRUE(repos_.role->Delete(7, 200).ok());
  EXPECT_TRUE(repos_.role->GetByID(7, 200).error().IsNoRows());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = 200"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user_role WHERE role_id = 200"), 0);
  EXPECT_TRUE(repos_.role->GetByID(8, 201).ok());
}

TEST_F(IdentityStoreTest, AssignRolesReplacesWithinTenantOnly) {
  MakeUser(100, 7, "alice");
  MakeRole(200, 7, "a");
  MakeRole(201, 7, "b");
  MakeRole(300, 8, "foreign");
  // A stale link to a role of another tenant, as old data might hold.
  Exec("INSERT INTO sys_user_role (user_id, role_id) VALUES (100, 300)");

  // Reads the raw links of every tenant, sorted so they can be compared as a list. A failed query
  // gives {-1}, which matches no expected list.
  auto links = [&] {
    auto ids = db_->Select<int64_t>("SELECT role_id FROM sys_user_role WHERE user_id = 100 ORDER BY role_id");
    return ids.ok() ? *ids : std::vector<int64_t>{-1};
  };

  // Replacing covers just the links to roles of the given tenant, so the stale link to role 300
  // survives next to the two new ones.
  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {200, 201}).ok());
  EXPECT_EQ(links(), (std::vector<int64_t>{200, 201, 300}));

  struct Case {
    std::string name;
    int64_t tenant, user;
    std::vector<int64_t> roles;
    std::string want_error;
  };
  // Each call must fail and leave the links as they were. In the first, role 200 is valid but must
  // not be applied alone; in the last, a replacement that got halfway would have lost 200. An
  // empty want_error checks for failure without fixing the text, since the duplicate has no
  // message promised here.
  const Case failing[] = {
      {"foreign role", 7, 100, {200, 300}, "role 300 not found in tenant 7"},
      {"unknown user", 7, 999, {200}, "user 999 not found in tenant 7"},
      {"user of another tenant", 8, 100, {300}, "user 100 not found in tenant 8"},
      {"role twice", 7, 100, {201, 201}, ""},
  };
  for (const auto& c : failing) {
    auto st = repos_.user_role->AssignRoles(c.tenant, c.user, c.roles);
    ASSERT_FALSE(st.ok()) << c.name;
    if (!c.want_error.empty()) {
      EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
    }
    EXPECT_EQ(links(), (std::vector<int64_t>{200, 201, 300})) << c.name;
  }

  // Roles are read only within the user's tenant, whatever links exist.
  auto roles = repos_.user_role->GetRolesByUserID(100);
  ASSERT_TRUE(roles.ok());
  // Three links exist, but role 300 belongs to tenant 8 and user 100 to tenant 7, so two roles
  // come back.
  EXPECT_EQ(roles->size(), 2u);

  // An empty list is a valid request that clears the user's links in this tenant; 300 stays once
  // more.
  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {}).ok());
  EXPECT_EQ(links(), (std::vector<int64_t>{300}));

  auto ids = repos_.user_role->GetUserIDsByRoleID(8, 300);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());  // user 100 is not tenant 8's
}

TEST_F(IdentityStoreTest, RolePermissionsAndCodes) {
  MakeUser(100, 7, "alice");
  MakeRole(200, 7, "a");
  MakeRole(201, 7, "b");
  MakeRole(300, 8, "foreign");
  ASSERT_TRUE(repos_.role_perm->AssignPerms(7, 200, {7, 8}).ok());
  ASSERT_TRUE(repos_.role_perm->AssignPerms(7, 201, {8, 9, 9999}).ok());  // 9999: not in the catalogue
  ASSERT_TRUE(repos_.role_perm->AssignPerms(8, 300, {1}).ok());
  ASSERT_TRUE(repos_.user_role->AssignRoles(7, 100, {200, 201}).ok());
  Exec("INSERT INTO sys_user_role (user_id, role_id) VALUES (100, 300)");

  auto codes = repos_.role_perm->GetPermCodesByUserID(100);
  ASSERT_TRUE(codes.ok());
  std::sort(codes->begin(), codes->end());
  // GoodsManage once although both roles carry it; the foreign role's SystemUserView not at all.
  EXPECT_EQ(*codes, (std::vector<std::string>{"GoodsImport", "GoodsManage", "GoodsView"}));

  auto perms = repos_.role_perm->GetPermsByRoleID(201);
  ASSERT_TRUE(perms.ok());
  // Role 201 was given three ids, and the assignment accepted 9999. Reading goes through the
  // catalogue, so the unknown id drops out and two remain.
  ASSERT_EQ(perms->size(), 2u);
  EXPECT_EQ((*perms)[0].perm_code, "GoodsManage");

  auto st = repos_.role_perm->AssignPerms(8, 200, {1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "role 200 not found in tenant 8");
  // The repeated id makes the call fail as a whole; the count of 2 below shows that the earlier
  // permissions 7 and 8 are still in place.
  EXPECT_FALSE(repos_.role_perm->AssignPerms(7, 200, {1, 1}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = 200"), 2);

  ASSERT_TRUE(repos_.role_perm->AssignPerms(7, 200, {}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = 200"), 0);
  ASSERT_TRUE(repos_.role_perm->RemoveAllPerms(7, 201).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission WHERE role_id = 201"), 0);
}

TEST_F(IdentityStoreTest, PermissionCatalogue) {
  auto all = repos_.permission->GetAll();
  ASSERT_TRUE(all.ok());
  // Fixes the size of the seeded catalogue, so a migration that adds or removes a permission has
  // to change this number too.
  ASSERT_EQ(all->size(), 52u);
  EXPECT_TRUE(
      std::is_sorted(all->begin(), all->end(), [](auto& a, auto& b) { return a.sort_order < b.sort_order; }));
  // Unknown ids are left out of the result without an error, so callers must compare sizes if they
  // need to notice a missing one.
  auto some = repos_.permission->GetByIDs({9, 7, 12345});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].perm_code, "GoodsView");
  // No ids means an empty result, not an error and not the whole catalogue.
  auto none = repos_.permission->GetByIDs({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(IdentityStoreTest, AuditLogListsAndJson) {
  auto add = [&](int64_t id, int64_t tenant, std::string action, core::NullString user) {
    AuditLog a;
    a.id = id;
    a.tenant_id = tenant;
    a.action = std::move(action);
    a.username = std::move(user);
    ASSERT_TRUE(repos_.audit_log->Create(a).ok());
  };
  add(1, 0, "platform", "root");
  add(2, 7, "POST /api/v1/users", "alice");
  add(3, 8, "DELETE /api/v1/roles/1", {});

  struct Case {
    std::string name;
    bool all;
    int64_t tenant;
    std::string keyword;
    int64_t want;
  };
  // Tenant 0 means two things: List takes it as an ordinary tenant and finds one row, while
  // ListAll takes it as no filter and finds all three. The lower-case "delete" matches the
  // upper-case action, so the keyword ignores case.
  const Case cases[] = {
      {"one tenant", false, 7, "", 1},
      {"tenant 0 is a tenant", false, 0, "", 1},
      {"all tenants", true, 0, "", 3},
      {"all, one tenant", true, 8, "", 1},
      {"keyword on action", true, 0, "delete", 1},
      {"keyword on user", true, 0, "ali", 1},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    q.keyword = c.keyword;
    auto r = c.all ? repos_.audit_log->ListAll(c.tenant, q) : repos_.audit_log->List(c.tenant, q);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->total, c.want) << c.name;
    EXPECT_EQ(static_cast<int64_t>(r->items.size()), c.want) << c.name;
  }

  core::PageQuery q;
  auto r = repos_.audit_log->List(8, q);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->items.size(), 1u);
  core::Json j = model::AuditLogJson(r->items[0]);
  // Alphabetical keys; NULL columns are left out, not written as null.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "created_at", "id", "tenant_id"}));
  EXPECT_EQ(j["id"], "3");
  EXPECT_EQ(j["tenant_id"], "8");
  // An empty list becomes JSON null, not an empty array.
  EXPECT_TRUE(model::AuditLogListJson({}).is_null());
}

// Rows written at the same time are each stored once and answered for alone: a row that cannot be
// stored (its id taken) fails only its own caller, whatever it shares a transaction with.
TEST_F(IdentityStoreTest, AuditRowsWrittenTogetherAreAnsweredOneByOne) {
  // The 8 threads write 25 rows each, 200 in total. Thread 0 uses the taken id at i = 0, 5, 10, 15
  // and 20, so 5 rows fail and 195 are stored.
  constexpr int kThreads = 8, kEach = 25;
  // Takes id 5 beforehand. Its action differs from that of the threads' rows, so the two kinds can
  // be counted apart afterwards.
  AuditLog taken;
  taken.id = 5;
  taken.action = "CREATE";
  ASSERT_TRUE(repos_.audit_log->Create(taken).ok());
  std::atomic<int> failed{0}, stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the
    // shared counters are atomic and captured by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The other ids run from 1001 to 1199 without repeats, because each thread has its own
        // block of 25: thread 1 starts at 1025, thread 2 at 1050.
        AuditLog a;
        // Every fifth row of the first thread reuses the taken id.
        a.id = (t == 0 && i % 5 == 0) ? 5 : 1000 + t * kEach + i;
        a.tenant_id = 1;
        a.action = "UPDATE";
        a.detail = core::NullString(std::to_string(a.id));
        (repos_.audit_log->Create(a).ok() ? stored : failed)++;
      }
    });
  }
  // The counters are final only after the joins, and the lambdas refer to locals of this test, so
  // the threads must end before it does.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), kEach / 5);
  EXPECT_EQ(stored.load(), kThreads * kEach - kEach / 5);
  // Compares the answers with the table: as many rows must exist as callers were told were stored,
  // which catches both lost and doubled rows.
  EXPECT_EQ(*tdb_->db()->Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log WHERE action = 'UPDATE'"),
            stored.load());
  // The first row under id 5 must still be there unchanged, so a clash neither overwrites nor
  // removes it.
  EXPECT_EQ(
      *tdb_->db()->Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log WHERE id = 5 AND action = 'CREATE'"), 1);
}

TEST_F(IdentityStoreTest, TenantCodesAreHandedOutInOrder) {
  // Tenant 1 carries 100001 from the migrations.
  auto t1 = repos_.tenant->GetByCode("100001");
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->id, 1);
  EXPECT_TRUE(repos_.tenant->GetByCode("999999").error().IsNoRows());

  // Leaves a gap after 100001. New codes continue from the highest one in use, so 100002 to 100006
  // are not filled in.
  MakeTenant(50, "100007");
  MakeTenant(51, "");
  Tenant dup;
  dup.id = 52;
  dup.tenant_name = "dup";
  EXPECT_TRUE(repos_.tenant->Create(dup).error().IsConflict());  // a second empty code
  // Tenant 51 now dates from 2020 and tenant 53, added below, from 2019. Age and id thus give
  // opposite orders, which shows which one EnsureCodes follows.
  Exec("UPDATE sys_tenant SET created_at = '2020-01-01 00:00:00' WHERE id = 51");
  // As before the index existed: two tenants without a code.
  Exec(db_->dialect().Name() == "mysql" ? "DROP INDEX idx_tenant_code ON sys_tenant"
                                        : "DROP INDEX idx_tenant_code");
  Exec(
      "INSERT INTO sys_tenant (id, tenant_name, tenant_code, created_at) VALUES (53, 'older', '', "
      "'2019-01-01 00:00:00')");
  // Starting after 100007, the older tenant 53 gets 100008 and tenant 51 gets 100009, by creation
  // time and not by id.
  ASSERT_TRUE(repos_.tenant->EnsureCodes().ok());
  EXPECT_EQ(repos_.tenant->GetByID(53)->tenant_code, "100008");
  EXPECT_EQ(repos_.tenant->GetByID(51)->tenant_code, "100009");

  auto next = repos_.tenant->NextCode(*db_);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "100010");
  // A longer code tells numeric from text order: as text "1000000" sorts before "100009", and the
  // next code would be 100010 again; as a number it is the highest, giving 1000001.
  MakeTenant(54, "1000000");
  EXPECT_EQ(*repos_.tenant->NextCode(*db_), "1000001");
}

TEST_F(IdentityStoreTest, TenantUpdateAndOpening) {
  MakeTenant(50, "200000");
  Tenant t = *repos_.tenant->GetByID(50);
  // MakeTenant sets neither field, so these are the defaults: status 1 and books not yet opened.
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.is_opened, 0);
  t.tenant_name = "renamed";
  // Update accepts the changed code but does not store it; the read below still finds 200000,
  // while name, status and billing email are changed.
  t.tenant_code = "999999";
  t.status = 2;
  t.billing_email = "a@b.c";
  ASSERT_TRUE(repos_.tenant->Update(t).ok());
  Tenant got = *repos_.tenant->GetByID(50);
  EXPECT_EQ(got.tenant_name, "renamed");
  EXPECT_EQ(got.tenant_code, "200000");
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.billing_email.str(), "a@b.c");

  ASSERT_TRUE(repos_.tenant->SetOpened(50).ok());
  got = *repos_.tenant->GetByID(50);
  EXPECT_EQ(got.is_opened, 1);
  EXPECT_TRUE(got.opened_at.valid);
  EXPECT_TRUE(repos_.tenant->GetByID(4242).error().IsNoRows());
}

// Opening is one conditional write: only the call that finds the books closed opens them, and the time
// of that first opening stays.
TEST_F(IdentityStoreTest, TenantOpensOnlyOnce) {
  MakeTenant(60, "200060");
  auto first = repos_.tenant->OpenIfClosed(60);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(*first);
  // Backdated so that a second opening would show; a new stamp within the same second could equal
  // the first.
  Exec("UPDATE sys_tenant SET opened_at = '2020-01-01 00:00:00' WHERE id = 60");
  auto second = repos_.tenant->OpenIfClosed(60);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  Tenant got = *repos_.tenant->GetByID(60);
  EXPECT_EQ(got.is_opened, 1);
  EXPECT_EQ(got.opened_at.str(), "2020-01-01 00:00:00");
  // An unknown tenant gives ok with false, the same answer as one already open, so a caller cannot
  // tell the two apart from this result.
  auto unknown = repos_.tenant->OpenIfClosed(4242);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace norla::repo
