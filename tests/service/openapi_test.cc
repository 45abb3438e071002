// The sealing of secrets, the webhook URL check, the demo tenant's reset and its schedule.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/idgen.h"
#include "db/db.h"
#include "model/identity.h"
#include "repo/config_repo.h"
#include "repo/identity_repo.h"
#include "repo/openapi_repo.h"
#include "repo/repos.h"
#include "service/openapi/secret_box.h"
#include "service/openapi/service.h"
#include "service/trialtenant/service.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"

namespace norla::service {
namespace {

namespace fs = std::filesystem;

// The first LoadOrCreate finds no key in the new directory and has to make one; the later call on
// the same path must read it back. One sealed string is then tried with the same key, with another
// key, and after one of its characters has changed.
TEST(SecretBoxTest, SealsUnderTheFileKeyAndRefusesAnotherKey) {
  const testing::TempDir dir("norla-box");
  const std::string path = dir.File("secret.key");
  auto a = openapi::SecretBox::LoadOrCreate(path);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, so this compares permissions alone: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = (*a)->Seal("0123456789abcdef");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("0123456789abcdef"), std::string::npos);
  // With start position 0, rfind can match at index 0 alone, which makes this a prefix test. The
  // prefix marks sealed values; a string without it, such as "plain-secret" below, comes back from
  // Open unchanged.
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_NE(*sealed, *(*a)->Seal("0123456789abcdef"));  // a fresh nonce each time

  // A second start (or a second program) reads the same key.
  auto b = openapi::SecretBox::LoadOrCreate(path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*(*b)->Open(*sealed), "0123456789abcdef");

  // 64 hex digits give a 32-byte key. It differs from the key in the file, so Open must return an
  // error rather than garbled text.
  auto other = openapi::SecretBox::FromHex(std::string(64, 'a'));
  EXPECT_FALSE((*other)->Open(*sealed).ok());
  std::string altered = *sealed;
  // Index 5 lies past the three characters of "v1:", so the marker stays intact and Open still
  // takes the value for a sealed one. The conditional guarantees that the character really
  // changes, whichever letter was there.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE((*a)->Open(altered).ok());
  // A value stored before sealing existed is its own plain text.
  EXPECT_EQ(*(*a)->Open("plain-secret"), "plain-secret");
}

TEST(SecretBoxTest, ProgramsStartingTogetherAgreeOnOneKey) {
  const testing::TempDir dir("norla-box");
  const std::string path = dir.File("secret.key");
  // The vector gets its full size up front because the threads hold references to its elements.
  // Growing it while they run could move the elements. Each thread writes one element of its own,
  // so no lock is needed, and the joins come before the first read.
  std::vector<std::shared_ptr<openapi::SecretBox>> boxes(4);
  std::vector<std::thread> threads;
  for (auto& box : boxes) threads.emplace_back([&box, &path] { box = *openapi::SecretBox::LoadOrCreate(path); });
  for (auto& t : threads) t.join();
  auto sealed = boxes[0]->Seal("x");
  // A thread that kept a key of its own, instead of the one that ended up in the file, would fail
  // here to open what boxes[0] sealed.
  for (auto& box : boxes) EXPECT_EQ(*box->Open(*sealed), "x");
}

// Name lookups from a table, so the test asks no name server; address literals stand for themselves.
bool TableResolve(const std::string& host, std::vector<std::string>& out) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
  // used; inet_pton serves just to tell whether the host is a literal.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    out.push_back(host);
    return true;
  }
  if (host == "intranet.example.com") {
    // The public address comes first and the private one second, so a check that stopped at the
    // first result would accept this host. The expected message names 10.0.0.7.
    out = {"93.184.216.34", "10.0.0.7"};
    return true;
  }
  if (host == "shop.example.com") {
    out = {"93.184.216.34", "2606:2800:220:1::1"};
    return true;
  }
  // False means that the lookup failed. hooks.example.invalid takes this path, and the validator
  // accepts it.
  return false;
}

TEST(WebhookURLTest, RefusesInternalTargets) {
  // The resolver is state outside this test, as ValidateWebhookURL takes nothing but the URL. It
  // is set before the first check and cleared after the last, so that later tests in the process
  // do not look names up in this table.
  openapi::SetHostResolver(TableResolve);
  struct Case {
    const char* url;
    const char* reason;  // "" = accepted
  } cases[] = {
      {"ftp://example.invalid/hook", "webhook URL must use http or https scheme"},
      {"http://:8080/hook", "webhook URL must have a hostname"},
      {"http://LOCALHOST/hook", "webhook URL must not target internal hosts"},
      {"https://printer.local/hook", "webhook URL must not target internal hosts"},
      {"http://metadata.google.internal/x", "webhook URL must not target internal hosts"},
      {"http://127.0.0.1/hook", "webhook URL must not resolve to a private/internal IP (127.0.0.1)"},
      {"http://10.1.2.3/hook", "webhook URL must not resolve to a private/internal IP (10.1.2.3)"},
      {"http://192.168.0.5/hook", "webhook URL must not resolve to a private/internal IP (192.168.0.5)"},
      {"http://172.16.0.1/hook", "webhook URL must not resolve to a private/internal IP (172.16.0.1)"},
      {"http://169.254.1.1/hook", "webhook URL must not resolve to a private/internal IP (169.254.1.1)"},
      {"http://[::1]:9000/hook", "webhook URL must not resolve to a private/internal IP (::1)"},
      {"https://hooks.example.invalid/in", ""},  // cannot be resolved: accepted
      {"https://shop.example.com:8443/in?x=1", ""},
      {"http://intranet.example.com/in", "webhook URL must not resolve to a private/internal IP (10.0.0.7)"},
      {"http://[::ffff:192.168.1.9]/in", "private/internal IP (::ffff:192.168.1.9)"},
      {"https://8.8.8.8/in", ""},
      {"http://exa mple.com/", "invalid URL"},
  };
  for (const auto& c : cases) {
    auto st = openapi::ValidateWebhookURL(c.url);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(st.ok()) << c.url << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.url;
      EXPECT_NE(st.error().Text().find(c.reason), std::string::npos) << c.url << ": " << st.error().Text();
    }
  }
  openapi::SetHostResolver(nullptr);
}

TEST(APIKeyServiceTest, ChecksScopesAndExpiryAtCreationAndSealsTheSecret) {
  testing::TempDb tdb;
  auto repos = *repo::NewRepos(tdb.db()->driver(), tdb.db());
  auto box = *openapi::SecretBox::FromHex(std::string(64, '7'));
  // The service and the test use the same repository, so the test can read the raw row and compare
  // it with what the service returned.
  openapi::APIKeyService svc(repos.api_key, box);

  struct Case {
    const char* perms;
    const char* expire;
    bool ok;
  } cases[] = {
      {"products,members", "", true},
      {" products , inventory ", "2030-01-31 23:59:59", true},
      {"products,stock", "", false},
      {"", "2030-01-31", false},
      {"", "2030-02-30 00:00:00", false},
      {"", "tomorrow", false},
  };
  for (const auto& c : cases) {
    // The refused rows cover an unknown scope ("stock"), a date without a time of day, a day that
    // is not in the calendar (30 February) and a plain word. Spaces around scope names are
    // accepted.
    auto k = svc.Create(9, "k", c.perms, 0, c.expire, 1);
    ASSERT_EQ(k.ok(), c.ok) << c.perms << " / " << c.expire;
    if (!c.ok) {
      EXPECT_EQ(k.error().code(), 10001);
      continue;
    }
    EXPECT_EQ(k->api_key.size(), 32u);
    EXPECT_EQ(k->api_secret.size(), 64u);
    // No position found means that all 32 characters are lowercase hex digits.
    EXPECT_EQ(k->api_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto stored = repos.api_key->GetByAPIKey(k->api_key);
    ASSERT_TRUE(stored.ok());
    // The row holds the sealed form, so it must differ from the secret handed to the caller.
    // Validate, two lines below, has to open it again and return the original.
    EXPECT_NE(stored->api_secret, k->api_secret);
    // Create was not given 100 anywhere, so this is a default filled in before the row is read
    // back.
    EXPECT_EQ(stored->rate_limit, 100);
    EXPECT_EQ(svc.Validate(k->api_key)->api_secret, k->api_secret);
  }
  // Scopes are compared as whole names after trimming: "product" does not match "products", and an
  // empty list grants nothing.
  EXPECT_TRUE(openapi::HasScope(" products , inventory ", "inventory"));
  EXPECT_FALSE(openapi::HasScope("products", "product"));
  EXPECT_FALSE(openapi::HasScope("", "products"));
}

// ---- demo tenant ---------------------------------------------------------------------------------

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos_ = *repo::NewRepos(tdb_.db()->driver(), tdb_.db());
    // Tenant 2 is the one to be reset. Tenant 3 is a bystander in one test and an opened tenant in
    // the other.
    for (int64_t id : {2, 3}) {
      model::Tenant t;
      t.id = id;
      t.tenant_name = "shop " + std::to_string(id);
      t.tenant_code = std::to_string(100000 + id);
      ASSERT_TRUE(repos_.tenant->Create(t).ok());
    }
    svc_ = std::make_unique<trialtenant::Service>(repos_, false);
  }

  int64_t Count(const std::string& table, int64_t tenant) {
    // A table name cannot be a bound parameter, so it is joined into the text; the tenant id is
    // bound. A failed query returns -1, which equals none of the expected counts.
    auto n = tdb_->Get<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE tenant_id=:t", {{"t", tenant}});
    EXPECT_TRUE(n.ok()) << table;
    return n.ok() ? *n : -1;
  }

  void Exec(const std::string& sql) {
    auto r = tdb_->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text() << " in " << sql;
  }

  // Members are destroyed in reverse order, so the database outlives the repositories and the
  // service built on it.
  testing::TempDb tdb_;
  repo::Repos repos_;
  std::unique_ptr<trialtenant::Service> svc_;
};

TEST_F(TrialTest, ResetLeavesTheSampleDataAndKeepsUsersRoles) {
  model::User u;
  u.id = 501;
  u.tenant_id = 2;
  u.username = "demo";
  u.password = "x";
  ASSERT_TRUE(repos_.user->Create(u).ok());
  Exec("INSERT INTO sys_role (id, tenant_id, role_name, role_code) VALUES (502, 2, 'r', 'r')");
  Exec("INSERT INTO md_unit (id, tenant_id, unit_name) VALUES (503, 2, 'old unit')");
  Exec("INSERT INTO md_unit (id, tenant_id, unit_name) VALUES (504, 3, 'other tenant unit')");
  Exec("INSERT INTO sys_api_key (id, tenant_id, key_name, api_key, api_secret) VALUES (505, 2, 'k', 'kk', 's')");
  Exec("INSERT INTO sync_device (id, tenant_id, device_id) VALUES (506, 2, 'DEV001')");
  Exec("INSERT INTO sys_notification (id, tenant_id, title) VALUES (507, 2, 'n')");

  // The tenant must be set before Reset, which otherwise returns ErrTrialNotConfigured.
  ASSERT_TRUE(svc_->SetTrialTenantID(2).ok());
  ASSERT_TRUE(svc_->Reset().ok());

  // The numbers show both wiping and seeding. md_unit is 3 because "old unit" is gone; had it
  // stayed, the count would be 4. Keys, devices and notifications drop to 0, while the user and
  // the role inserted above remain.
  const std::map<std::string, int64_t> want = {
      {"md_warehouse", 1}, {"md_payment_method", 3}, {"md_category", 3}, {"md_brand", 3},
      {"md_unit", 3},      {"md_product", 5},        {"md_barcode", 5},  {"inv_stock", 5},
      {"md_partner", 2},   {"mbr_level", 1},         {"mbr_member", 1},  {"sys_notification", 0},
      {"sys_api_key", 0},  {"sync_device", 0},       {"sys_user", 1},    {"sys_role", 1},
  };
  for (const auto& [table, n] : want) EXPECT_EQ(Count(table, 2), n) << table;
  EXPECT_EQ(Count("md_unit", 3), 1);
  auto cost = tdb_->Get<double>("SELECT SUM(cost_amount) FROM inv_stock WHERE tenant_id=2");
  // One term for each of the five stock rows, 744 in all.
  EXPECT_DOUBLE_EQ(*cost, 160 + 120 + 144 + 120 + 200);
  // The joins follow the ids from stock to product to category, so a row comes back only if the
  // newly made rows point at each other correctly.
  auto p001 = tdb_->Get<double>(
      "SELECT s.qty FROM inv_stock s JOIN md_product p ON p.id=s.product_id AND p.tenant_id=s.tenant_id "
      "JOIN md_category c ON c.id=p.category_id WHERE p.product_code='P001' AND c.category_name='零食' "
      "AND s.tenant_id=2");
  EXPECT_DOUBLE_EQ(*p001, 50);

  // Sorting by product_code puts the same product at the same index before and after the second
  // reset. The names must then match while each id differs, which shows that the rows were made
  // anew.
  auto first = *tdb_->Select<int64_t>("SELECT id FROM md_product WHERE tenant_id=2 ORDER BY product_code");
  auto names1 = *tdb_->Select<std::string>("SELECT product_name FROM md_product WHERE tenant_id=2 ORDER BY product_code");
  ASSERT_TRUE(svc_->Reset().ok());
  auto second = *tdb_->Select<int64_t>("SELECT id FROM md_product WHERE tenant_id=2 ORDER BY product_code");
  auto names2 = *tdb_->Select<std::string>("SELECT product_name FROM md_product WHERE tenant_id=2 ORDER BY product_code");
  EXPECT_EQ(names1, names2);
  ASSERT_EQ(second.size(), 5u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]);
  for (const auto& [table, n] : want) EXPECT_EQ(Count(table, 2), n) << table;
}

TEST_F(TrialTest, RefusesTenantsThatMustNotBeWiped) {
  Exec("UPDATE sys_tenant SET is_opened=1 WHERE id=3");
  struct Case {
    // Id 1 and the opened tenant 3 give 10001, 99 has no tenant and gives 10004, and 0 gives 400.
    int64_t id;
    int code;
  } cases[] = {{1, 10001}, {3, 10001}, {99, 10004}, {0, 400}};
  for (const auto& c : cases) {
    auto st = svc_->SetTrialTenantID(c.id);
    ASSERT_FALSE(st.ok()) << c.id;
    EXPECT_EQ(st.error().code(), c.code) << c.id;
  }
  // The refused calls must leave no setting behind; an unset tenant reads as 0.
  EXPECT_EQ(*svc_->TrialTenantID(), 0);
  EXPECT_TRUE(svc_->Reset().error().Is(trialtenant::ErrTrialNotConfigured));

  // A setting written past the endpoint still never wipes an opened tenant.
  model::SysConfig cfg;
  cfg.id = 801;
  cfg.config_key = "demo.tenant_id";
  cfg.config_value = "3";
  ASSERT_TRUE(repos_.sys_config->Upsert(cfg).ok());
  // The stored id is returned as it stands, so Reset itself has to check again whether the tenant
  // is opened.
  EXPECT_EQ(*svc_->TrialTenantID(), 3);
  EXPECT_FALSE(svc_->Reset().ok());

  // Tenant 2 is accepted in the reset test by a service built with false, so the flag alone causes
  // this refusal.
  trialtenant::Service standalone(repos_, true);
  EXPECT_EQ(standalone.SetTrialTenantID(2).error().code(), 10001);
}

TEST(TrialScheduleTest, RunsAtThreeInTheMorningLocalTime) {
  // Tests run with TZ=Asia/Shanghai (UTC+8, no daylight saving).
  auto at = [](const char* local) {
    core::TimePoint t;
    // The lambda returns a value, so ASSERT_TRUE, which returns without one, would not compile
    // here.
    EXPECT_TRUE(core::ParseLocal(local, t)) << local;
    return t;
  };
  struct Case {
    const char* now;
    const char* next;
  } cases[] = {
      {"2026-03-10 02:59:59", "2026-03-10 03:00:00"},
      {"2026-03-10 03:00:00", "2026-03-11 03:00:00"},
      {"2026-03-10 23:30:00", "2026-03-11 03:00:00"},
      {"2026-02-28 04:00:00", "2026-03-01 03:00:00"},
      {"2026-12-31 12:00:00", "2027-01-01 03:00:00"},
  };
  // The next run is strictly later than now: at 02:59:59 it is one second away, but at exactly
  // 03:00:00 it is the next day, so a run starting on the hour does not pick the same instant
  // again. The other rows cross midnight, the end of February in a common year, and the year's
  // end.
  for (const auto& c : cases)
    EXPECT_EQ(core::FormatLocal(trialtenant::nextRunAt(at(c.now), 3)), c.next) << c.now;
}

}  // namespace
}  // namespace norla::service
