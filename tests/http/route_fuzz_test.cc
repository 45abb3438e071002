// A fuzz run over every registered route of the whole API: first each route once as plainly as it can be
// called (no query, an empty object for a body, 1 for a path parameter) on a fresh tenant, then mutated
// bodies, wrong types, nulls, huge and deep values, bad paths, paging and dates. No answer may be a
// server fault (HTTP 5xx with 10005 or 500); the business codes that the code table answers with 500
// (30008, 40101, 40201, a service's own codes) are allowed. Like every answer of the API suites, these
// are also held against the API description (api_answers_check). CI runs a few rounds; NORLA_FUZZ_ROUNDS
// and NORLA_FUZZ_SEED run more or replay:
//
//   NORLA_FUZZ_ROUNDS=200 NORLA_FUZZ_SEED=7 build/tests/norla_http_tests --gtest_filter='RouteFuzz*'
//
// NORLA_FUZZ_URL (http://127.0.0.1:PORT of a running program) with NORLA_FUZZ_TOKEN (an access token of
// its administrator) sends the same requests to that program instead, each from one of many client
// addresses (X-Forwarded-For, honoured from loopback) so its per-client limit does not refuse most of
// them; NORLA_FUZZ_REQUESTS sizes a run in requests rather than rounds (bench/fuzz_memory.py).

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/perm.h"
#include "http/setup.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  std::string PathValue() {
    static const char* kValues[] = {
        "1",          "0",         "-1",  "abc", "99999999999999999999", "1.5",
        "%00",        "%E4%B8%AD", "101", "2",   "9223372036854775807",  "PD20240101",
        "' OR 1=1 --"};
    return kValues[Pick(std::size(kValues))];
  }

  std::string Text() {
    switch (Pick(8)) {
      case 0:
        return "";
      case 1:
        return std::string(Pick(3) == 0 ? 100000 : 300, 'x');
      case 2:
        return "中文名称";
      case 3:
        return "1";
      case 4:
        return "2024-13-45";
      case 5:
        return "13900000001";
      case 6:
        return std::string("\xff\xfe bad utf8");
      default:
        return "W" + std::to_string(Pick(4));
    }
  }

  Json Value(int depth) {
    switch (Pick(depth > 3 ? 7 : 10)) {
      case 0:
        return nullptr;
      case 1:
        return Chance(50);
      case 2:
        return static_cast<int64_t>(Pick(5)) - 1;
      case 3:
        return Chance(50) ? Json(9223372036854775807LL) : Json(-9223372036854775807LL);
      case 4:
        return Chance(50) ? Json(1e308) : Json(-0.000001);
      case 5:
        return Text();
      case 6:
        return std::to_string(Pick(3));
      case 7: {
        Json a = Json::array();
        for (size_t i = Pick(4); i > 0; --i) a.push_back(Object(depth + 1));
        return a;
      }
      case 8:
        return Object(depth + 1);
      default: {
        Json a = Json::array();
        for (size_t i = Pick(4); i > 0; --i) a.push_back(Value(depth + 1));
        return a;
      }
    }
  }

  Json Object(int depth) {
    static const char* kKeys[] = {
        "id",        "name",           "code",           "warehouse_id", "product_id",     "lines",
        "qty",       "price",          "amount",         "mobile",       "status",         "tenant_id",
        "username",  "password",       "role_name",      "role_code",    "permission_ids", "role_ids",
        "doc_type",  "warehouse_code", "warehouse_name", "product_name", "barcode",        "member_name",
        "level_id",  "line_id",        "actual_qty",     "cost_price",   "start_date",     "end_date",
        "payments",  "items",          "remark",         "partner_id",   "category_id",    "unit_id",
        "member_id", "discount_rate",  "old_password",   "new_password", "refresh_token",  "shift_id"};
    Json o = Json::object();
    for (size_t i = Pick(8); i > 0; --i) o[kKeys[Pick(std::size(kKeys))]] = Value(depth);
    return o;
  }

  std::string Body() {
    switch (Pick(10)) {
      case 0:
        return "";
      case 1:
        return "{";
      case 2:
        return "null";
      case 3:
        return std::string(5000, '[') + std::string(5000, ']');
      case 4:
        return "[1,2,3]";
      case 5:
        return "\"text\"";
      case 6:
        return R"({"lines":null,"items":null,"payments":null})";
      default:
        return Object(0).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }

  std::string Query() {
    static const char* kQueries[] = {
        "",
        "?page=-1&page_size=999999",
        "?page=abc&page_size=0",
        "?start_date=2024-99-99&end_date=yesterday",
        "?start_date=2024-01-01&end_date=2023-01-01",
        "?keyword=%25%5F%27&order_by=id;drop",
        "?page=99999999999&page_size=99999999999",
        "?warehouse_id=abc&product_id=-1&status=x",
    };
    return kQueries[Pick(std::size(kQueries))];
  }

 private:
  std::mt19937 rng_;
};

std::string FillPath(const std::string& pattern, Mutator& m) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if ((pattern[i] == ':' || pattern[i] == '*') && i > 0 && pattern[i - 1] == '/') {
      size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      out += pattern[i] == '*' ? "x" : m.PathValue();
      i = end;
      continue;
    }
    out.push_back(pattern[i++]);
  }
  return out;
}

// The pattern with 1 for each parameter.
std::string PlainPath(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if ((pattern[i] == ':' || pattern[i] == '*') && i > 0 && pattern[i - 1] == '/') {
      out += '1';
      i = std::min(pattern.find('/', i), pattern.size());
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

TEST(RouteFuzz, NoServerFaultOnAnyRoute) {
  testing::ApiServer data("standalone");  // the database, the repositories and the signed-in user
  std::string token = data.SignInWithEveryPermission(1, 100);

  http::ServerOptions options;
  options.mode = "standalone";
  options.rate_limit_per_minute = 1000000;
  options.run_finance_dispatcher = false;
  auto setup = http::Setup(options, data.repos(), data.auth(), "1.0.0");
  http::Server server(*setup.router);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const char* url = std::getenv("NORLA_FUZZ_URL");
  const bool external = url != nullptr && *url != '\0';
  if (external) token = std::getenv("NORLA_FUZZ_TOKEN") ? std::getenv("NORLA_FUZZ_TOKEN") : "";
  httplib::Client cli = external ? httplib::Client(url) : httplib::Client("127.0.0.1", *port);
  cli.set_read_timeout(30, 0);

  const auto routes = setup.router->Routes();
  ASSERT_GT(routes.size(), 50u);
  const int requests = EnvInt("NORLA_FUZZ_REQUESTS", 0);
  const int rounds =
      requests > 0 ? static_cast<int>((static_cast<size_t>(requests) + routes.size() - 1) / routes.size())
                   : EnvInt("NORLA_FUZZ_ROUNDS", 3);
  const uint32_t seed = static_cast<uint32_t>(EnvInt("NORLA_FUZZ_SEED", 20240601));
  Mutator m(seed);

  std::vector<std::string> faults;
  int sent = 0;
  for (int round = -1; round < rounds; ++round) {
    const bool plain = round < 0;
    for (const auto& route : routes) {
      const size_t blank = route.find(' ');
      const std::string method = route.substr(0, blank);
      const std::string path =
          plain ? PlainPath(route.substr(blank + 1)) : FillPath(route.substr(blank + 1), m) + m.Query();
      const std::string body = method == "GET" || method == "HEAD" ? "" : plain ? "{}" : m.Body();
      httplib::Headers h;
      if (plain || !m.Chance(5)) h.emplace("Authorization", "Bearer " + token);
      // 100 requests a client address: well inside the per-client limit of a minute.
      if (external)
        h.emplace("X-Forwarded-For", "10.77." + std::to_string(sent / 100 / 250 % 250) + "." +
                                         std::to_string(sent / 100 % 250 + 1));
      httplib::Result r = method == "GET"      ? cli.Get(path, h)
                          : method == "HEAD"   ? cli.Head(path, h)
                          : method == "POST"   ? cli.Post(path, h, body, "application/json")
                          : method == "PUT"    ? cli.Put(path, h, body, "application/json")
                          : method == "PATCH"  ? cli.Patch(path, h, body, "application/json")
                          : method == "DELETE" ? cli.Delete(path, h, body, "application/json")
                                               : cli.Options(path, h);
      ++sent;
      if (!r) {
        faults.push_back(method + " " + path + ": no answer");
        continue;
      }
      if (r->status < 500) continue;
      Json j = Json::parse(r->body, nullptr, false);
      const int code =
          j.is_object() && j.contains("code") && j["code"].is_number() ? j["code"].get<int>() : -1;
      if (code == 10005 || code == 500 || code < 0) {
        faults.push_back(method + " " + path + " " + body.substr(0, 200) + " -> " +
                         std::to_string(r->status) + " " + r->body.substr(0, 200));
      }
    }
  }
  // The server is still whole after the run.
  auto health =
      external ? cli.Get("/health") : cli.Get("/health", {{"Host", "127.0.0.1:" + std::to_string(*port)}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (size_t i = 0; i < faults.size() && i < 30; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " server faults in " << sent << " requests (seed " << seed
                              << ")";
  std::cout << sent << " fuzzed requests over " << routes.size() << " routes, seed " << seed << "\n";
  server.Stop();
  setup.cleanup();
}

}  // namespace
}  // namespace norla
