// Every GET route of the whole API, asked on three tenants: one with nothing in it, one whose rows were
// made with only the fields a request must carry (so every optional value is null), and one whose rows
// carry every optional field, on top of the sample data set. The platform's global lists are asked once
// before anything exists and once after. Like every answer of the API suites, these are recorded and
// held against the API description (api_answers_check), and tools/api_shapes.py takes the description's
// answers from them, so the description knows the empty lists (null or []), the null values and the
// keys an answer leaves out, not only what other suites happened to see.
//
// The route list comes from the router itself: a new GET route with a path parameter fails here until
// it says where its row comes from, and a list route fails until it is seen both empty and full.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/idgen.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler/platform_routes.h"
#include "http/middleware/openapi_auth.h"
#include "http/server.h"
#include "http/setup.h"
#include "service/finance/dispatcher.h"
#include "service/finance/events.h"
#include "service/openapi/service.h"
#include "service/platformauth/service.h"
#include "service/trialtenant/service.h"
#include "support/answer_recorder.h"
#include "support/api_server.h"
#include "support/lost_lease.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

using core::Json;

// Where a path parameter's value comes from: a key of the tenant's created rows; routes not named
// here take the parameter's fallback (an unknown row: the error answer is asked for too).
struct Fill {
  const char* pattern;
  std::map<std::string, std::string> params;  // parameter -> key of Rows
};
const Fill kFills[] = {
    {"/api/v1/documents/:docNo", {{"docNo", "doc_no"}}},
    {"/api/v1/documents/:docNo/export", {{"docNo", "doc_no"}}},
    {"/api/v1/inventory/stocktake/:id", {{"id", "stocktake"}}},
    {"/api/v1/inventory/stocktake/:id/diff", {{"id", "stocktake"}}},
    {"/api/v1/members/:id", {{"id", "member"}}},
    {"/api/v1/members/:id/points-log", {{"id", "member"}}},
    {"/api/v1/members/:id/recharge-log", {{"id", "member"}}},
    {"/api/v1/members/by-mobile/:mobile", {{"mobile", "mobile"}}},
    {"/api/v1/migrate/session/:id", {{"id", "migrate_session"}}},
    {"/api/v1/partners/:id", {{"id", "partner"}}},
    {"/api/v1/partners/:id/addresses", {{"id", "partner"}}},
    {"/api/v1/partners/:id/contacts", {{"id", "partner"}}},
    {"/api/v1/platform/telemetry/crashes/:id", {{"id", "crash"}}},
    {"/api/v1/platform/tenants/:id", {{"id", "tenant"}}},
    {"/api/v1/platform/tenants/:id/users", {{"id", "tenant"}}},
    {"/api/v1/platform/tenants/:id/users/:uid", {{"id", "tenant"}, {"uid", "user"}}},
    {"/api/v1/pos/transactions/:txnNo", {{"txnNo", "txn_no"}}},
    {"/api/v1/products/:id", {{"id", "product"}}},
    {"/api/v1/products/:id/last-purchase-price", {{"id", "product"}}},
    {"/api/v1/products/by-barcode/:barcode", {{"barcode", "barcode"}}},
    {"/api/v1/reports/member/:id/preference", {{"id", "member"}}},
    {"/api/v1/stores/:id", {{"id", "store"}}},
    {"/api/v1/stores/:id/prices", {{"id", "store"}}},
    {"/api/v1/stores/:id/users", {{"id", "store"}}},
    {"/api/v1/supplier-portal/orders/:docNo", {{"docNo", "portal_doc_no"}}},
    {"/api/v1/system/roles/:id/permissions", {{"id", "role"}}},
    {"/api/v1/webhooks/:id/logs", {{"id", "webhook"}}},
    {"/open/v1/products/:id", {{"id", "product"}}},
    {"/swagger/*any", {{"any", "swagger_file"}}},
    {"/uploads/*filepath", {{"filepath", "upload"}}},
};

// Lists that are never empty where they can be asked: the signed-in user and its role, the permission
// catalogue, the seed administrator, the tenants of the run and the users of a tenant, the default
// warehouse and payment methods every new tenant gets, and the lists of the open API and the supplier
// portal, which are asked with a key or token that only the tenant with rows has.
const std::set<std::string> kNeverEmpty = {
    "GET /api/v1/system/users",    "GET /api/v1/system/roles",     "GET /api/v1/system/permissions",
    "GET /api/v1/platform/admins", "GET /api/v1/platform/tenants", "GET /api/v1/platform/tenants/:id/users",
    "GET /api/v1/warehouses",      "GET /api/v1/payment-methods",  "GET /api/v1/supplier-portal/orders",
    "GET /open/v1/inventory",      "GET /open/v1/members",         "GET /open/v1/orders",
    "GET /open/v1/partners",       "GET /open/v1/products",
};

// Queries that the routes need to answer rows (dates wide enough for every row made today).
const std::map<std::string, std::string> kQueries = {
    {"/api/v1/documents/next-no", "doc_type=CR"},
    {"/api/v1/export/report", "report=sales_summary&from=2000-01-01&to=2099-12-31"},
    {"/api/v1/partners/search", "keyword=a"},
};
constexpr char kWideDates[] = "from=2000-01-01&to=2099-12-31&start_date=2000-01-01&end_date=2099-12-31";

// The list of an answer's data: the data itself or its "list"/"items"; nullptr when it has none.
const Json* ListOf(const Json& data, bool& has_list) {
  has_list = false;
  if (data.is_array()) {
    has_list = true;
    return &data;
  }
  if (data.is_object())
    for (const char* key : {"list", "items"})
      if (data.contains(key) && (data[key].is_array() || data[key].is_null())) {
        has_list = true;
        return &data[key];
      }
  return nullptr;
}

class AnswerCoverage : public ::testing::Test {
 protected:
  using Rows = std::map<std::string, std::string>;

  void SetUp() override {
    // Webhook hosts are looked up in a table: the test asks no name server.
    service::openapi::SetHostResolver([](const std::string& host, std::vector<std::string>& out) {
      if (host == "hooks.example.invalid") out.push_back("93.184.216.34");
      return !out.empty();
    });
    std::filesystem::create_directories(upload_dir_.path() / "img");
    std::ofstream(upload_dir_.path() / "img" / "a.png") << "png";
    auto all = data_.repos().permission->GetAll();
    ASSERT_TRUE(all.ok());
    for (const auto& p : *all) perms_.insert(p.perm_code);
    // The seed administrator exists before the first platform sign-in.
    ASSERT_TRUE(http::handler::BuildPlatformAuth(*data_.auth(), data_.repos())->Bootstrap().ok());

    http::ServerOptions options;
    options.mode = "saas";
    options.rate_limit_per_minute = 1000000;
    options.run_finance_dispatcher = false;  // driven below, so the ledgers are filled when asked
    options.upload_dir = upload_dir_.path().string();
    options.secret_key_file = (upload_dir_.path() / "secret.key").string();
    setup_ = http::Setup(options, data_.repos(), data_.auth());
    server_ = std::make_unique<http::Server>(*setup_.router);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    cli_->set_read_timeout(60, 0);
    auto& r = data_.repos();
    dispatcher_ = std::make_unique<service::finance::Dispatcher>(r.db, r.event_outbox, r.fin_event_fail_log);
    service::finance::RegisterHandlers(*dispatcher_, std::make_shared<service::finance::FinanceService>(r));
  }

  void TearDown() override {
    service::openapi::SetHostResolver(nullptr);
    cli_.reset();
    if (server_) server_->Stop();
    if (setup_.cleanup) setup_.cleanup();
  }

  struct Reply {
    int status = 0;
    Json body;
    const Json& data() const {
      static const Json none;
      return body.is_object() && body.contains("data") ? body["data"] : none;
    }
  };

  Reply Send(const std::string& method, const std::string& path, const Json* body, httplib::Headers h) {
    httplib::Result r = method == "GET"    ? cli_->Get(path, h)
                        : method == "HEAD" ? cli_->Head(path, h)
                        : method == "PUT" ? cli_->Put(path, h, body ? body->dump() : "{}", "application/json")
                        : method == "DELETE"
                            ? cli_->Delete(path, h, body ? body->dump() : "", "application/json")
                            : cli_->Post(path, h, body ? body->dump() : "{}", "application/json");
    Reply out;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return out;
    }
    out.status = r->status;
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }
  static httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // A write that must succeed; answers its data.
  Json Must(const std::string& method, const std::string& path, const Json& body, const std::string& token) {
    Reply r = Send(method, path, &body, Bearer(token));
    // Then, when probing, the same body without each of its keys in turn: which keys a route cannot do
    // without is read from these answers (tools/api_shapes.py). Their rows, if taken, are extra rows.
    if (probe_ && method != "GET" && r.status == 200 && body.is_object())
      for (const auto& [key, value] : body.items()) {
        Json partial = body;
        partial.erase(key);
        Send(method, path, &partial, Bearer(token));
      }
    EXPECT_TRUE(r.status == 200 && r.body.value("code", -1) == 0)
        << method << " " << path << " " << body.dump() << " -> " << r.status << " " << r.body.dump();
    // A refused write has already failed the test; an empty object keeps the set-up going.
    return r.data().is_null() ? Json::object() : r.data();
  }
  Json Post(const std::string& path, const Json& body, const std::string& token) {
    return Must("POST", path, body, token);
  }

  std::string PlatformToken() {
    Json body = {{"username", "ruvo"}, {"password", "ruvo907815"}};
    Reply r = Send("POST", "/api/v1/platform/auth/login", &body, {});
    EXPECT_EQ(r.body.value("code", -1), 0) << r.body.dump();
    return r.data().value("access_token", "");
  }

  // A tenant made by the platform console, with its administrator signed in holding every permission.
  std::string NewTenant(const std::string& name, Rows& rows) {
    Json t = Post("/api/v1/platform/tenants",
                  Json{{"tenant_name", name}, {"admin_username", "boss"}, {"admin_password", "secret1"}},
                  platform_);
    rows["tenant"] = t.value("id", "");
    const int64_t tenant = std::stoll(rows["tenant"]);
    const int64_t user = core::MustNextID();
    rows["user"] = std::to_string(user);
    return data_.SignIn(tenant, user, perms_);
  }

  Rows Seed(const std::string& token, bool full, Rows rows);
  void Visit(const std::string& phase, const std::string& token, const Rows& rows, bool platform);
  // One request of a route, its answer noted.
  void Ask(const std::string& phase, const std::string& token, const Rows& rows,
           const http::RouteEntry& route, std::string path);

  testing::TempDir upload_dir_{"norla-coverage"};
  testing::ApiServer data_{"saas"};  // the database, the repositories and the authentication service
  std::set<std::string> perms_;
  http::SetupResult setup_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> cli_;
  std::unique_ptr<service::finance::Dispatcher> dispatcher_;
  std::string platform_;
  bool probe_ = false;  // Must also sends each body without each key

  // Per route: how its list was seen; answers asked.
  struct Seen {
    bool null_data = false;
    bool empty = false;
    bool full = false;
  };
  std::map<std::string, Seen> seen_;
  std::set<std::string> asked_;
  int answers_ = 0;
};

// Fallbacks for parameters no row fills: an unknown row.
std::string Fallback(const std::string& param) {
  if (param == "docNo" || param == "txnNo") return "XX20000101000001";
  if (param == "mobile") return "13000000000";
  if (param == "barcode") return "0000000000000";
  if (param == "any") return "/missing.js";
  if (param == "filepath") return "/missing.png";
  return "1";
}

void AnswerCoverage::Visit(const std::string& phase, const std::string& token, const Rows& rows,
                           bool platform) {
  for (const auto& route : setup_.router->Table()) {
    if (route.method != "GET" && route.method != "HEAD") continue;
    const bool platform_route = route.group == "platform" || route.group == "platform sign-in";
    if (platform_route != platform) continue;
    const Fill* fill = nullptr;
    for (const auto& f : kFills)
      if (route.pattern == f.pattern) fill = &f;
    // A row-scoped list is asked of a row that has children and, where there is one, of a bare row.
    for (const std::string variant : {"", "_bare"}) {
      bool any = variant.empty();
      if (fill)
        for (const auto& [param, key] : fill->params) any = any || rows.count(key + variant) > 0;
      if (!any) continue;
      std::string path;
      for (size_t i = 0; i < route.pattern.size();) {
        size_t end = route.pattern.find('/', i + 1);
        if (end == std::string::npos || route.pattern[i + 1] == '*') end = route.pattern.size();
        std::string seg = route.pattern.substr(i + 1, end - i - 1);
        if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) {
          const std::string param = seg.substr(1);
          std::string value = Fallback(param);
          if (fill && fill->params.count(param)) {
            const std::string& key = fill->params.at(param);
            if (rows.count(key + variant))
              value = rows.at(key + variant);
            else if (rows.count(key))
              value = rows.at(key);
          }
          seg = seg[0] == '*' ? value.substr(1) : value;
        }
        path += "/" + seg;
        i = end;
      }
      Ask(phase, token, rows, route, path);
    }
  }
}

void AnswerCoverage::Ask(const std::string& phase, const std::string& token, const Rows& rows,
                         const http::RouteEntry& route, std::string path) {
  auto q = kQueries.find(route.pattern);
  path += "?" + (q != kQueries.end() ? q->second : std::string(kWideDates));

  httplib::Headers h;
  if (route.group == "open API") {
    if (rows.count("api_key")) {
      const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
      h = {{"X-Api-Key", rows.at("api_key")},
           {"X-Timestamp", stamp},
           {"X-Signature",
            http::computeHMACSHA256(rows.at("api_secret"), "GET" + path.substr(0, path.find('?')) + stamp)}};
    }
  } else if (route.group == "supplier portal") {
    if (rows.count("portal_token")) h = Bearer(rows.at("portal_token"));
  } else if (!token.empty()) {
    h = Bearer(token);
  }
  Reply r = Send(route.method, path, nullptr, h);
  ++answers_;
  const std::string key = route.method + " " + route.pattern;
  asked_.insert(key);
  // Codes of the code table answer HTTP 500 too (an unknown role is 40201); only an internal error is a
  // fault here.
  const int code = r.body.is_object() ? r.body.value("code", 0) : 0;
  EXPECT_TRUE(r.status < 500 || (code != 10005 && code != 500)) << phase << ": " << key << " -> " << r.status << " "
                           << r.body.dump().substr(0, 300);
  if (r.status != 200) return;
  bool has_list = false;
  const Json* list = ListOf(r.data(), has_list);
  Seen& seen = seen_[key];
  // A null data of a route whose answer is a list is its empty list.
  seen.null_data = seen.null_data || r.data().is_null();
  if (has_list) (list && !list->empty() ? seen.full : seen.empty) = true;
}

// Rows of every kind the GET routes list, made through the API (and, for the few rows only a background
// job or a delivery writes, through the database): `full` also gives every optional field, otherwise
// only what a request must carry, so the optional values stay null.
AnswerCoverage::Rows AnswerCoverage::Seed(const std::string& token, bool full, Rows rows) {
  // The body with the optional fields added when the tenant is the full one.
  auto with = [full](Json body, const Json& optional) {
    if (full) body.update(optional);
    return body;
  };
  const std::string tag = std::to_string(core::MustNextID() % 100000);
  std::string category =
      Post("/api/v1/categories", Json{{"category_name", "饮料" + tag}}, token).value("id", "");
  Post("/api/v1/brands", with({{"brand_name", "牌" + tag}}, {{"sort_order", 2}}), token);
  std::string unit = Post("/api/v1/units", Json{{"unit_name", "瓶" + tag}}, token).value("id", "");
  std::string pcat =
      Post("/api/v1/partner-categories", Json{{"category_name", "批发" + tag}}, token).value("id", "");
  Post("/api/v1/payment-methods",
       with({{"method_code", "card" + tag}, {"method_name", "卡" + tag}}, {{"sort_order", 3}}), token);
  std::string warehouse = Post("/api/v1/warehouses",
                               with({{"warehouse_code", "W" + tag}, {"warehouse_name", "仓" + tag}},
                                    {{"address", "江滨路1号"}, {"is_default", 1}}),
                               token)
                              .value("id", "");
  rows["barcode"] = "69" + std::to_string(core::MustNextID() % 100000000000LL);
  std::string product = Post("/api/v1/products",
                             with({{"product_name", "可乐" + tag},
                                   {"retail_price", 3.5},
                                   {"barcodes", Json::array({rows["barcode"]})}},
                                  {{"category_id", category},
                                   {"unit_id", unit},
                                   {"short_name", "乐"},
                                   {"spec", "500ml"},
                                   {"cost_price", 2},
                                   {"shelf_life_days", 365}}),
                             token)
                            .value("id", "");
  rows["product"] = product;
  rows["upload"] = "/img/a.png";
  rows["swagger_file"] = "/doc.json";
  std::string gone = Post("/api/v1/products", Json{{"product_name", "旧品" + tag}}, token).value("id", "");
  Must("DELETE", "/api/v1/products/" + gone, Json::object(), token);  // the recycle bin

  std::string supplier = Post("/api/v1/partners",
                              with({{"partner_name", "供货" + tag}, {"partner_type", "supplier"}},
                                   {{"category_id", pcat}, {"short_name", "供"}, {"remark", "老客"}}),
                              token)
                             .value("id", "");
  std::string customer =
      Post("/api/v1/partners", Json{{"partner_name", "客户" + tag}, {"partner_type", "customer"}}, token)
          .value("id", "");
  rows["partner"] = supplier;
  Post("/api/v1/partners/" + supplier + "/contacts",
       with({{"contact_name", "张三"}}, {{"phone", "13800000001"}}), token);
  Post("/api/v1/partners/" + supplier + "/addresses",
       with({{"address", "北街2号"}}, {{"phone", "13800000002"}}), token);

  // Documents: a receipt that brings stock in, a sale that leaves a receivable, an order for the portal.
  auto doc = [&](const std::string& type, const std::string& partner, double qty, double price) {
    Json body =
        with({{"doc_type", type},
              {"status", 1},
              {"warehouse_id", warehouse},
              {"partner_id", partner},
              {"lines", Json::array({Json{{"product_id", product}, {"qty", qty}, {"price", price}}})}},
             {{"remark", "备注"}, {"doc_date", "2024-05-01"}});
    return Post("/api/v1/documents", body, token).value("doc_no", "");
  };
  std::string receipt = doc("CR", supplier, 40, 2);
  Post("/api/v1/documents/" + receipt + "/audit", Json::object(), token);
  std::string sale = doc("SC", customer, 5, 6);
  Post("/api/v1/documents/" + sale + "/audit", Json::object(), token);
  rows["doc_no"] = sale;
  rows["portal_doc_no"] = doc("CD", supplier, 10, 2);
  Json portal = Post("/api/v1/supplier/token", Json{{"partner_id", supplier}}, token);
  rows["portal_token"] = portal.value("token", "");

  std::string stocktake =
      Post("/api/v1/inventory/stocktake", Json{{"warehouse_id", warehouse}}, token).value("id", "");
  rows["stocktake"] = stocktake;
  std::string empty_warehouse =
      Post("/api/v1/warehouses", Json{{"warehouse_code", "E" + tag}, {"warehouse_name", "空仓" + tag}}, token)
          .value("id", "");
  rows["stocktake_bare"] =
      Post("/api/v1/inventory/stocktake", Json{{"warehouse_id", empty_warehouse}}, token).value("id", "");

  std::string store = Post("/api/v1/stores",
                           with({{"store_code", "S" + tag}, {"store_name", "门店" + tag}},
                                {{"address", "南路3号"}, {"warehouse_id", warehouse}}),
                           token)
                          .value("id", "");
  rows["store"] = store;
  rows["store_bare"] =
      Post("/api/v1/stores", Json{{"store_code", "B" + tag}, {"store_name", "空店" + tag}}, token)
          .value("id", "");
  Post("/api/v1/stores/" + store + "/prices", Json{{"product_id", product}, {"price", 3}}, token);
  Post("/api/v1/stores/" + store + "/users", Json{{"user_id", rows["user"]}}, token);

  std::string level =
      Post("/api/v1/member-levels", Json{{"level_name", "金卡" + tag}}, token).value("id", "");
  rows["mobile"] = "139" + std::to_string(10000000 + core::MustNextID() % 89999999);
  std::string member =
      Post("/api/v1/members",
           with({{"member_name", "会员" + tag}, {"mobile", rows["mobile"]}},
                {{"level_id", level}, {"card_no", "C" + tag}, {"gender", 1}, {"birthday", "1990-01-02"}}),
           token)
          .value("id", "");
  rows["member"] = member;
  rows["member_bare"] =
      Post("/api/v1/members",
           Json{{"member_name", "新客" + tag}, {"mobile", "137" + rows["mobile"].substr(3)}}, token)
          .value("id", "");
  Post("/api/v1/members/" + member + "/recharge",
       with({{"amount", 100}}, {{"bonus_amount", 10}, {"remark", "充"}}), token);

  // The till: a shift, a sale to the member (points), a refund of it, a held order.
  std::string shift = Post("/api/v1/pos/shift/start", with(Json::object(), {{"cashier_name", "小王"}}), token)
                          .value("id", "");
  Json sold =
      Post("/api/v1/pos/checkout",
           Json{{"warehouse_id", warehouse},
                {"shift_id", shift},
                {"member_id", member},
                {"lines", Json::array({Json{{"product_id", product}, {"qty", 2}, {"sell_price", 3.5}}})},
                {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 7}}})}},
           token);
  rows["txn_no"] = sold.value("txn_no", "");
  Post("/api/v1/pos/refund",
       Json{{"ref_txn_no", rows["txn_no"]},
            {"warehouse_id", warehouse},
            {"lines", Json::array({Json{{"product_id", product}, {"qty", 1}, {"sell_price", 3.5}}})}},
       token);
  Post("/api/v1/pos/pending", Json{{"cart_data", "[]"}}, token);
  if (!full) Post("/api/v1/pos/shift/end/" + shift, Json{{"cash_actual", 7}}, token);

  // The ledgers the document and till events feed, then money in and out and a settlement.
  dispatcher_->RunOnce();
  auto items = [](const Json& data) {
    bool has_list = false;
    const Json* list = ListOf(data, has_list);
    return list ? *list : Json::array();
  };
  Json receivables = Must("GET", "/api/v1/finance/receivables", Json(), token);
  for (const auto& ar : items(receivables))
    Post("/api/v1/finance/receipts",
         with({{"partner_id", ar["partner_id"]},
               {"lines", Json::array({Json{{"receivable_id", ar["id"]}, {"amount", 1}}})}},
              {{"payment_method", "现金"}}),
         token);
  Json payables = Must("GET", "/api/v1/finance/payables", Json(), token);
  for (const auto& ap : items(payables))
    Post("/api/v1/finance/payments",
         Json{{"lines", Json::array({Json{{"payable_id", ap["id"]}, {"amount", 1}}})}}, token);
  Post("/api/v1/finance/expenses",
       with({{"amount", 12.5}, {"category", "房租"}, {"payment_method", "现金"}},
            {{"expense_date", "2024-05-02"}}),
       token);
  Post("/api/v1/finance/settlement/daily", Json::object(), token);
  dispatcher_->RunOnce();

  // Keys, hooks and the rows only deliveries, background jobs and other copies write.
  Json key =
      Post("/api/v1/api-keys",
           Json{{"key_name", "erp" + tag}, {"permissions", "products,partners,inventory,orders,members"}},
           token);
  rows["api_key"] = key.value("api_key", "");
  rows["api_secret"] = key.value("api_secret", "");
  std::string hook = Post("/api/v1/webhooks",
                          with({{"url", "https://hooks.example.invalid/in"}, {"events", "order.created"}},
                               {{"webhook_name", "h"}}),
                          token)
                         .value("id", "");
  rows["webhook"] = hook;
  rows["webhook_bare"] =
      Post("/api/v1/webhooks", Json{{"url", "https://hooks.example.invalid/b"}, {"events", "order.created"}},
           token)
          .value("id", "");
  const std::string tenant = rows["tenant"];
  const std::string id = std::to_string(core::MustNextID());
  auto exec = [&](const std::string& sql) { EXPECT_TRUE(data_.db().Exec(sql).ok()) << sql; };
  exec(full ? "INSERT INTO sys_webhook_log (id, tenant_id, webhook_id, event_type, payload, response_status, "
              "response_body, success) VALUES (" +
                  id + ", " + tenant + ", " + hook + ", 'order.created', '{}', 200, 'ok', 1)"
            : "INSERT INTO sys_webhook_log (id, tenant_id, webhook_id) VALUES (" + id + ", " + tenant + ", " +
                  hook + ")");
  exec(full ? "INSERT INTO sys_notification (id, tenant_id, user_id, title, content, ref_type, ref_id) "
              "VALUES (" +
                  id + ", " + tenant + ", NULL, '到货', '已到', 'doc', '" + sale + "')"
            : "INSERT INTO sys_notification (id, tenant_id, title) VALUES (" + id + ", " + tenant +
                  ", '到货')");
  exec(full ? "INSERT INTO sync_conflict_log (id, tenant_id, table_name, record_id, local_data, remote_data, "
              "resolution, "
              "resolved_at) VALUES (" +
                  id + ", " + tenant + ", 'md_product', " + product +
                  ", '{}', '{}', 'server', "
                  "'2024-05-01 00:00:00')"
            : "INSERT INTO sync_conflict_log (id, tenant_id) VALUES (" + id + ", " + tenant + ")");
  const std::string device =
      Post("/api/v1/sync/register-device", with({{"device_name", "前台" + tag}}, {{"device_type", "pos"}}), token)
          .value("device_id", "");
  Post("/api/v1/sync/full-download?device_id=" + device, Json::object(), token);
  rows["migrate_session"] = Post("/api/v1/migrate/session", Json::object(), token).value("session_id", "");
  Post("/api/v1/system/roles", Json{{"role_code", "clerk" + tag}, {"role_name", "店员" + tag}}, token);
  Post("/api/v1/system/users",
       with({{"username", "clerk" + tag}, {"password", "secret12"}}, {{"real_name", "店员"}}), token);
  Json roles = Must("GET", "/api/v1/system/roles", Json(), token);
  if (!roles.value("list", Json::array()).empty()) rows["role"] = roles["list"][0].value("id", "");

  // The platform's global rows: a release, an administrator, a crash report and a heartbeat.
  Post("/api/v1/platform/app-versions",
       with({{"platform", "windows"},
             {"version", "1.0." + tag},
             {"download_url", "https://example.invalid/a.exe"}},
            {{"min_version", "0.9.0"}, {"force_update", true}, {"is_published", true}}),
       platform_);
  Post("/api/v1/platform/admins",
       with({{"username", "ops" + tag}, {"password", "secret12"}}, {{"mobile", "13700000000"}}), platform_);
  Json crash = with({{"machine_id", "m" + tag}, {"message", "boom"}, {"fingerprint", "fp" + tag}},
                    {{"stack", "at x"}, {"client_version", "1.0.0"}, {"os", "linux"}, {"url", "/x"}});
  Send("POST", "/api/v1/telemetry/crash", &crash, {});
  Json beat = with({{"machine_id", "m" + tag}},
                   {{"client_version", "1.0.0"}, {"os", "linux"}, {"uptime_seconds", 5}});
  Send("POST", "/api/v1/telemetry/heartbeat", &beat, {});
  Post("/api/v1/platform/telemetry/blocklist", Json{{"machine_id", "bad" + tag}}, platform_);
  Post("/api/v1/platform/telemetry/blocklist", Json{{"machine_id", "gone" + tag}}, platform_);
  Must("DELETE", "/api/v1/platform/telemetry/blocklist/gone" + tag, Json::object(), platform_);
  Json crashes = Must("GET", "/api/v1/platform/telemetry/crashes", Json(), platform_);
  if (!crashes.value("list", Json::array()).empty()) rows["crash"] = crashes["list"][0].value("id", "");
  // A sign-in that fails often enough locks the name.
  for (int i = 0; i < 6; ++i) {
    Json bad = {{"username", "ops" + tag}, {"password", "wrong"}};
    Send("POST", "/api/v1/platform/auth/login", &bad, {});
  }
  return rows;
}

TEST_F(AnswerCoverage, EveryGetRouteOnEmptyNullAndFullTenants) {
  // Every GET route with a path parameter says where its row comes from.
  for (const auto& route : setup_.router->Table()) {
    if ((route.method != "GET" && route.method != "HEAD") ||
        route.pattern.find_first_of(":*") == std::string::npos)
      continue;
    bool named = false;
    for (const auto& f : kFills) named = named || route.pattern == f.pattern;
    EXPECT_TRUE(named) << route.pattern << ": add it to kFills";
  }

  // Before anything exists: the platform's own lists, then a tenant with nothing in it.
  Rows none;
  platform_ = PlatformToken();
  Visit("empty platform", platform_, none, true);
  Rows empty_rows;
  const std::string empty = NewTenant("空店", empty_rows);
  Visit("empty tenant", empty, empty_rows, false);

  Rows null_rows;
  const std::string nulls = NewTenant("空值店", null_rows);
  null_rows = Seed(nulls, false, null_rows);
  Visit("tenant with null fields", nulls, null_rows, false);

  Rows full_rows;
  const std::string full = NewTenant("满店", full_rows);
  service::trialtenant::Service trial(data_.repos(), false);
  ASSERT_TRUE(trial.ResetTenant(std::stoll(full_rows["tenant"])).ok());
  full_rows = Seed(full, true, full_rows);
  Visit("full tenant", full, full_rows, false);
  Visit("full platform", platform_, full_rows, true);

  int lists = 0;
  for (const auto& [route, seen] : seen_) {
    if (!seen.empty && !seen.full) continue;  // not a list
    ++lists;
    EXPECT_TRUE(seen.empty || seen.null_data || kNeverEmpty.count(route))
        << route << ": list never seen empty";
    EXPECT_TRUE(seen.full) << route << ": list never seen full";
  }
  std::cout << answers_ << " answers of " << asked_.size() << " GET routes asked, " << lists
            << " list routes each seen empty and full\n";
}

// The write routes: bodies taken whole and without each key (which keys a route needs), answers of
// cases that the set-up's bodies leave out, every write route with bodies that are not what it takes,
// and every write route of a server that lost its identifier node lease. All of them recorded and held
// against the API description like every other answer.
TEST_F(AnswerCoverage, WriteRoutesWithWholeAndPartialBodies) {
  platform_ = PlatformToken();
  Rows rows;
  const std::string token = NewTenant("探店", rows);
  probe_ = true;
  rows = Seed(token, true, rows);
  probe_ = false;
  const std::string tag = std::to_string(core::MustNextID() % 100000);

  // Writes from a client that sends no User-Agent: audit rows without one.
  Json role_body = {{"role_code", "ua" + tag}, {"role_name", "无标识" + tag}};
  Reply role = Send("POST", "/api/v1/system/roles", &role_body, {{"Authorization", "Bearer " + token}, {"User-Agent", ""}});
  EXPECT_EQ(role.status, 200) << role.body.dump();
  Json admin_body = {{"username", "noua" + tag}, {"password", "secret12"}};
  Reply admin =
      Send("POST", "/api/v1/platform/admins", &admin_body, {{"Authorization", "Bearer " + platform_}, {"User-Agent", ""}});
  EXPECT_EQ(admin.status, 200) << admin.body.dump();
  auto audit_rows = [](const Json& data) {
    bool has_list = false;
    const Json* list = ListOf(data, has_list);
    int without = 0;
    if (list && list->is_array())
      for (const auto& row : *list) without += row.contains("user_agent") ? 0 : 1;
    return without;
  };
  EXPECT_GT(audit_rows(Must("GET", "/api/v1/system/audit-logs?page_size=100", Json(), token)), 0);
  EXPECT_GT(audit_rows(Must("GET", "/api/v1/platform/audit-logs?page_size=100", Json(), platform_)), 0);

  // A stocktake of an empty warehouse: finalized with no differences, so no overage or shortage document.
  Json done = Post("/api/v1/inventory/stocktake/" + rows["stocktake_bare"] + "/finalize", Json::object(), token);
  EXPECT_FALSE(done.contains("overage_doc_no")) << done.dump();

  // The users of a tenant that does not exist: null items.
  Json users = Must("GET", "/api/v1/platform/tenants/987654321/users", Json(), platform_);
  EXPECT_TRUE(users.contains("items") && users["items"].is_null()) << users.dump();

  // A contact updated without a phone, an address and a role updated: each answers its record.
  const std::string partner = rows["partner"];
  std::string contact =
      Post("/api/v1/partners/" + partner + "/contacts", Json{{"contact_name", "王五"}, {"phone", "13800000003"}}, token)
          .value("id", "");
  Json updated = Must("PUT", "/api/v1/partners/" + partner + "/contacts/" + contact, Json{{"contact_name", "王六"}}, token);
  EXPECT_TRUE(updated.contains("phone") && updated["phone"].is_null()) << updated.dump();
  std::string address =
      Post("/api/v1/partners/" + partner + "/addresses", Json{{"address", "西街4号"}}, token).value("id", "");
  EXPECT_TRUE(Must("PUT", "/api/v1/partners/" + partner + "/addresses/" + address, Json{{"address", "西街5号"}}, token)
                  .contains("id"));
  EXPECT_TRUE(Must("PUT", "/api/v1/system/roles/" + role.data().value("id", ""), Json{{"role_name", "改名" + tag}}, token)
                  .contains("id"));

  // The interchange document, a category renamed, a product with every price and bound.
  // The server streams it from a file, which reaches the recorder without the body: recorded as received.
  httplib::Result exported = cli_->Get("/api/v1/migrate/export", Bearer(token));
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  EXPECT_TRUE(Json::parse(exported->body, nullptr, false)["data"].is_object()) << exported->body.substr(0, 200);
  const std::string type = exported->get_header_value("Content-Type");
  testing::RecordReceivedAnswer({"GET", "/api/v1/migrate/export", "/api/v1/migrate/export", exported->status, type,
                                 exported->body, ""});
  std::string category = Post("/api/v1/categories", Json{{"category_name", "零食" + tag}}, token).value("id", "");
  EXPECT_EQ(Must("PUT", "/api/v1/categories/" + category, Json{{"category_name", "小食" + tag}}, token)
                .value("category_name", ""),
            "小食" + tag);
  std::string brand = Post("/api/v1/brands", Json{{"brand_name", "标" + tag}}, token).value("id", "");
  Post("/api/v1/products",
       Json{{"product_name", "薯片" + tag}, {"brand_id", brand}, {"min_stock", 1}, {"max_stock", 50},
            {"member_price", 4}, {"wholesale_price", 3.5}, {"retail_price", 5}},
       token);

  std::vector<const http::RouteEntry*> writes;
  for (const auto& route : setup_.router->Table())
    if (route.method == "POST" || route.method == "PUT" || route.method == "PATCH" || route.method == "DELETE")
      writes.push_back(&route);
  // Signing out ends the tokens the other requests use: last.
  std::stable_partition(writes.begin(), writes.end(),
                        [](const http::RouteEntry* r) { return r->pattern.find("logout") == std::string::npos; });
  auto path_of = [](const std::string& pattern) {
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
      size_t end = pattern.find('/', i + 1);
      if (end == std::string::npos) end = pattern.size();
      std::string seg = pattern.substr(i + 1, end - i - 1);
      if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) seg = Fallback(seg.substr(1)).substr(seg[0] == '*');
      path += "/" + seg;
      i = end;
    }
    return path;
  };
  auto headers_of = [&](const http::RouteEntry& r) {
    return r.group == "platform" || r.group == "platform sign-in" ? Bearer(platform_) : Bearer(token);
  };
  auto send_raw = [&](const http::RouteEntry& r, const std::string& body) {
    const std::string path = path_of(r.pattern);
    httplib::Headers h = headers_of(r);
    httplib::Result res = r.method == "PUT"      ? cli_->Put(path, h, body, "application/json")
                          : r.method == "PATCH"  ? cli_->Patch(path, h, body, "application/json")
                          : r.method == "DELETE" ? cli_->Delete(path, h, body, "application/json")
                                                 : cli_->Post(path, h, body, "application/json");
    ++answers_;
    return res ? res->status : 0;
  };

  // Without identifiers: every write is refused for now or answers as it would anyway; none crashes.
  {
    norla::testing::LostLease lease;
    ASSERT_TRUE(lease.Lose().ok());
    int refused = 0;
    for (const auto* r : writes) {
      if (r->pattern.find("logout") != std::string::npos) continue;
      const int status = send_raw(*r, "{}");
      EXPECT_NE(status, 0) << r->method << " " << r->pattern;
      EXPECT_TRUE(status == 503 || status < 500) << r->method << " " << r->pattern << ": " << status;
      refused += status == 503;
    }
    EXPECT_GT(refused, 0);
  }
  // Bodies that are not what any route takes: not JSON, and JSON that is not an object.
  for (const auto* r : writes)
    for (const char* body : {"{\"", "[]"}) EXPECT_NE(send_raw(*r, body), 0) << r->method << " " << r->pattern;
  std::cout << answers_ << " answers of " << writes.size() << " write routes\n";
}

}  // namespace
}  // namespace norla
