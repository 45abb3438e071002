// Who reaches the master-data rows: permission gates per route, and tenant scoping in saas mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "http/handler/masterdata_routes.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Sends requests to the master-data routes in two tests: one checks the permission code of each
// route, the other checks that tenants stay apart. Both read kRoutes. The first turns each row
// into a request and its expected gate, while the second only gathers the codes, so that both its
// users hold all of them. Routes are registered before the server starts, and each token comes
// from SignIn, which ties a tenant, a user and a set of codes together. The isolation test
// compares tenant A's views before and after tenant B's requests, so a change is noticed even
// where the answer code is left open.
struct RouteCase {
  const char* method;
  const char* path;
  const char* perm;  // "" for none
};

// Every master-data route with the code that gates it.
const RouteCase kRoutes[] = {
    {"GET", "/api/v1/products", "GoodsView"},
    {"POST", "/api/v1/products", "GoodsManage"},
    {"GET", "/api/v1/products/recycle-bin", "GoodsManage"},
    {"GET", "/api/v1/products/by-barcode/123", "GoodsView"},
    {"GET", "/api/v1/products/1", "GoodsView"},
    {"PUT", "/api/v1/products/1", "GoodsManage"},
    {"DELETE", "/api/v1/products/1", "GoodsManage"},
    {"POST", "/api/v1/products/1/restore", "GoodsManage"},
    {"DELETE", "/api/v1/products/1/permanent", "GoodsManage"},
    {"POST", "/api/v1/products/1/barcodes", "GoodsManage"},
    {"DELETE", "/api/v1/products/1/barcodes/2", "GoodsManage"},
    {"GET", "/api/v1/categories", "GoodsView"},
    {"GET", "/api/v1/categories/tree", "GoodsView"},
    {"POST", "/api/v1/categories", "GoodsManage"},
    {"PUT", "/api/v1/categories/1", "GoodsManage"},
    {"DELETE", "/api/v1/categories/1", "GoodsManage"},
    {"GET", "/api/v1/brands", "GoodsView"},
    {"POST", "/api/v1/brands", "GoodsManage"},
    {"PUT", "/api/v1/brands/1", "GoodsManage"},
    {"DELETE", "/api/v1/brands/1", "GoodsManage"},
    {"GET", "/api/v1/units", "GoodsView"},
    {"POST", "/api/v1/units", "GoodsManage"},
    {"PUT", "/api/v1/units/1", "GoodsManage"},
    {"DELETE", "/api/v1/units/1", "GoodsManage"},
    {"GET", "/api/v1/partners", "PartnerView"},
    {"POST", "/api/v1/partners", "PartnerManage"},
    {"GET", "/api/v1/partners/search", "PartnerView"},
    {"GET", "/api/v1/partners/1", "PartnerView"},
    {"PUT", "/api/v1/partners/1", "PartnerManage"},
    {"DELETE", "/api/v1/partners/1", "PartnerManage"},
    {"GET", "/api/v1/partner-categories", "PartnerView"},
    {"POST", "/api/v1/partner-categories", "PartnerManage"},
    {"PUT", "/api/v1/partner-categories/1", "PartnerManage"},
    {"DELETE", "/api/v1/partner-categories/1", "PartnerManage"},
    {"GET", "/api/v1/partners/1/contacts", "PartnerView"},
    {"POST", "/api/v1/partners/1/contacts", "PartnerManage"},
    {"PUT", "/api/v1/partners/1/contacts/2", "PartnerManage"},
    {"DELETE", "/api/v1/partners/1/contacts/2", "PartnerManage"},
    {"GET", "/api/v1/partners/1/addresses", "PartnerView"},
    {"POST", "/api/v1/partners/1/addresses", "PartnerManage"},
    {"PUT", "/api/v1/partners/1/addresses/2", "PartnerManage"},
    {"DELETE", "/api/v1/partners/1/addresses/2", "PartnerManage"},
    {"GET", "/api/v1/warehouses", "InventoryView"},
    {"POST", "/api/v1/warehouses", "InventoryAdjust"},
    {"PUT", "/api/v1/warehouses/1", "InventoryAdjust"},
    {"DELETE", "/api/v1/warehouses/1", "InventoryAdjust"},
    {"GET", "/api/v1/payment-methods", ""},
    {"POST", "/api/v1/payment-methods", "SystemConfigManage"},
    {"PUT", "/api/v1/payment-methods/1", "SystemConfigManage"},
    {"DELETE", "/api/v1/payment-methods/1", "SystemConfigManage"},
};

TEST(MasterDataAccessTest, EachRouteIsGatedByItsCode) {
  // Each row is sent twice by two different users: one holds all codes except the row's own, the
  // other holds just that one. For POST /api/v1/products the first user has GoodsView,
  // PartnerManage and the rest, but not GoodsManage, and must be refused.
  testing::ApiServer api;
  http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
  api.Start();
  // A user holding every code but the route's: a view code never opens a manage route.
  std::set<std::string> all;
  for (const auto& rc : kRoutes) {
    // The set folds repeated codes together, and rows without a code are skipped, so seven codes
    // remain.
    if (*rc.perm) all.insert(rc.perm);
  }
  // Counts up before each sign-in, so the first row uses users 1001 and 1002. No user is signed in
  // twice, which keeps the codes granted for one row out of the next.
  int64_t user = 1000;
  for (const auto& rc : kRoutes) {
    SCOPED_TRACE(std::string(rc.method) + " " + rc.path);
    std::set<std::string> others = all;
    // For the row without a code this removes nothing, so its first user holds all the codes and
    // is expected to succeed below.
    others.erase(rc.perm);
    auto refused = api.Send(rc.method, rc.path, "{}", api.SignIn(1, ++user, others));
    auto allowed = api.Send(rc.method, rc.path, "{}", api.SignIn(1, ++user, {rc.perm}));
    if (*rc.perm) {
      // A missing code shows up in two places: 30003 in the reply body and 403 as the HTTP status.
      EXPECT_EQ(refused.code(), 30003);
      EXPECT_EQ(refused.status, 403);
    } else {
      EXPECT_EQ(refused.code(), 0);
    }
    // Only the permission refusal is ruled out here. The body is an empty object and identifiers
    // such as 1 and 2 need not exist, so a permitted request may still end in a validation or
    // not-found error.
    EXPECT_NE(allowed.code(), 30003);
    // An unknown path would also answer something other than 30003, so the check above could pass
    // without a handler. Asking the router closes that gap.
    EXPECT_TRUE(api.router().Find(rc.method, rc.path).found) << "route not registered";
  }
  // Without a token the answer is 10002, which keeps "not signed in" distinct from "signed in but
  // lacking the code".
  EXPECT_EQ(api.Get("/api/v1/products", "").code(), 10002);
}

// Tenant B, with every code, addresses tenant A's rows by identifier: nothing of A is read or changed.
TEST(MasterDataAccessTest, AnotherTenantCannotReachRowsByIdentifier) {
  // In this mode the tenant is taken from the token, so the two sign-ins below act on tenants 1
  // and 2 through the same paths.
  testing::ApiServer api("saas");
  http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
  api.Start();
  // Both users get all the codes, so a failure for tenant B cannot come from the permission gate.
  // It has to come from the tenant scoping.
  std::set<std::string> every;
  for (const auto& rc : kRoutes) {
    if (*rc.perm) every.insert(rc.perm);
  }
  const std::string a = api.SignIn(1, 11, every);
  const std::string b = api.SignIn(2, 22, every);

  // Uses EXPECT because a fatal ASSERT needs a function returning void, and this lambda returns
  // the identifier as text, ready to be put into a path.
  auto id = [&](const testing::ApiServer::Reply& r) {
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data()["id"].get<std::string>();
  };
  // Names given to tenant A's listed rows begin with "A " or "A's". The list checks near the end
  // search for those two prefixes, so a new row of A should follow the same pattern.
  const std::string product =
      id(api.Post("/api/v1/products", Json{{"product_name", "A's"}, {"barcodes", {"A-1"}}}, a));
  // A second product is deleted at once, so the recycle-bin view has content and the restore and
  // permanent-delete cases have a row to aim at.
  const std::string deleted = id(api.Post("/api/v1/products", Json{{"product_name", "A's bin"}}, a));
  ASSERT_EQ(api.Delete("/api/v1/products/" + deleted, a).code(), 0);
  // This barcode gets its own identifier for the delete case, while A-1, created along with the
  // product, serves the lookup by barcode.
  const std::string barcode =
      id(api.Post("/api/v1/products/" + product + "/barcodes", Json{{"barcode", "A-2"}}, a));
  const std::string category = id(api.Post("/api/v1/categories", Json{{"category_name", "A cat"}}, a));
  const std::string brand = id(api.Post("/api/v1/brands", Json{{"brand_name", "A brand"}}, a));
  const std::string unit = id(api.Post("/api/v1/units", Json{{"unit_name", "A unit"}}, a));
  const std::string partner = id(api.Post("/api/v1/partners", Json{{"partner_name", "A partner"}}, a));
  const std::string pcat = id(api.Post("/api/v1/partner-categories", Json{{"category_name", "A pcat"}}, a));
  const std::string contact = id(api.Post("/api/v1/partners/" + partner + "/contacts",
                                          Json{{"contact_name", "c"}, {"is_default", 1}}, a));
  const std::string address = id(api.Post("/api/v1/partners/" + partner + "/addresses",
                                          Json{{"address", "addr"}, {"is_default", 1}}, a));
  const std::string warehouse =
      id(api.Post("/api/v1/warehouses", Json{{"warehouse_name", "A wh"}, {"is_default", 1}}, a));
  const std::string method =
      id(api.Post("/api/v1/payment-methods", Json{{"method_name", "A pay"}, {"method_code", "ap"}}, a));

  // What tenant A sees of its own rows.
  const std::vector<std::string> views = {"/api/v1/products/" + product,
                                          "/api/v1/products/recycle-bin",
                                          "/api/v1/categories",
                                          "/api/v1/brands",
                                          "/api/v1/units",
                                          "/api/v1/partners/" + partner,
                                          "/api/v1/partner-categories",
                                          "/api/v1/warehouses",
                                          "/api/v1/payment-methods"};
  // Keeps whole reply bodies in the order of views, so entry i of two snapshots belongs to the
  // same path. The product and partner details also carry barcodes and contacts, which covers
  // those child rows.
  auto snapshot = [&] {
    std::vector<Json> out;
    for (const auto& v : views) out.push_back(api.Get(v, a).body);
    return out;
  };
  // Must be taken after the last row of A is created and before B's first request, or the
  // comparison at the end would report the setup as a change.
  const auto before = snapshot();

  struct Case {
    const char* method;
    std::string path;
    Json body;
    int code;  // -1: any answer, as long as A's rows stay as they were
  };
  // One body serves all the PUT cases: it has a new name for each kind of row, plus is_default and
  // status, so whichever row was wrongly reached would visibly change.
  const Json upd = {
      {"product_name", "B's"}, {"category_name", "B"}, {"brand_name", "B"}, {"unit_name", "B"},
      {"partner_name", "B"},   {"contact_name", "B"},  {"address", "B"},    {"warehouse_name", "B"},
      {"method_name", "B"},    {"is_default", 1},      {"status", 0}};
  const std::string pp = "/api/v1/partners/" + partner;
  // Reads, updates and additions below a foreign parent must answer 10004, as must restore and
  // permanent delete. The plain deletes are left at -1. Tenant B's own default warehouse is the
  // one case that must succeed: it shows that making a default in B does not take the mark from
  // A's default warehouse, which the warehouse view would reveal.
  const Case cases[] = {
      {"GET", "/api/v1/products/" + product, nullptr, 10004},
      {"GET", "/api/v1/products/by-barcode/A-1", nullptr, 10004},
      {"PUT", "/api/v1/products/" + product, upd, 10004},
      {"DELETE", "/api/v1/products/" + product, nullptr, -1},
      {"POST", "/api/v1/products/" + deleted + "/restore", nullptr, 10004},
      {"DELETE", "/api/v1/products/" + deleted + "/permanent", nullptr, 10004},
      {"DELETE", "/api/v1/products/" + product + "/barcodes/" + barcode, nullptr, -1},
      {"PUT", "/api/v1/categories/" + category, upd, 10004},
      {"DELETE", "/api/v1/categories/" + category, nullptr, -1},
      {"PUT", "/api/v1/brands/" + brand, upd, 10004},
      {"DELETE", "/api/v1/brands/" + brand, nullptr, -1},
      {"PUT", "/api/v1/units/" + unit, upd, 10004},
      {"DELETE", "/api/v1/units/" + unit, nullptr, -1},
      {"GET", pp, nullptr, 10004},
      {"PUT", pp, upd, 10004},
      {"DELETE", pp, nullptr, -1},
      {"PUT", "/api/v1/partner-categories/" + pcat, upd, 10004},
      {"DELETE", "/api/v1/partner-categories/" + pcat, nullptr, -1},
      {"PUT", pp + "/contacts/" + contact, upd, 10004},
      {"DELETE", pp + "/contacts/" + contact, nullptr, -1},
      {"PUT", pp + "/addresses/" + address, upd, 10004},
      {"DELETE", pp + "/addresses/" + address, nullptr, -1},
      {"POST", pp + "/contacts", Json{{"contact_name", "B"}, {"is_default", 1}}, 10004},
      {"POST", pp + "/addresses", Json{{"address", "B"}, {"is_default", 1}}, 10004},
      {"POST", "/api/v1/products/" + product + "/barcodes", Json{{"barcode", "B-1"}}, 10004},
      {"PUT", "/api/v1/warehouses/" + warehouse, upd, 10004},
      {"POST", "/api/v1/warehouses", Json{{"warehouse_name", "B wh"}, {"is_default", 1}}, 0},
      {"DELETE", "/api/v1/warehouses/" + warehouse, nullptr, -1},
      {"PUT", "/api/v1/payment-methods/" + method, upd, 10004},
      {"DELETE", "/api/v1/payment-methods/" + method, nullptr, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    // A null body is sent as no text at all, since dumping it would send the word "null".
    auto r = api.Send(tc.method, tc.path, tc.body.is_null() ? "" : tc.body.dump(), b);
    if (tc.code >= 0) {
      EXPECT_EQ(r.code(), tc.code) << r.body.dump();
    }
  }
  // B's own lists show none of A's rows.
  for (const char* list : {"/api/v1/products", "/api/v1/products/recycle-bin", "/api/v1/categories",
                           "/api/v1/brands", "/api/v1/partners", "/api/v1/partner-categories",
                           "/api/v1/payment-methods", "/api/v1/partners/search"}) {
    SCOPED_TRACE(list);
    auto r = api.Get(list, b);
    ASSERT_EQ(r.code(), 0);
    // Searches the complete reply text, so a leaked name is found in whatever field or nesting
    // level it appears.
    EXPECT_EQ(r.body.dump().find("A "), std::string::npos);
    EXPECT_EQ(r.body.dump().find("A's"), std::string::npos);
  }

  const auto after = snapshot();
  // This is the check that gives the -1 cases their meaning: whatever they answered, each view of
  // A has to equal its earlier copy.
  for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(after[i], before[i]) << views[i];
}

}  // namespace
}  // namespace norla
