// Device sync over HTTP: the change log the server's own writes leave, device registration, upload with
// conflicts, paged download, whole-table upload and download, and the version allocation under
// concurrent writers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/types.h"
#include "db/db.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/member_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/report_routes.h"
#include "http/handler/sync_routes.h"
#include "model/sync.h"
#include "repo/repos.h"
#include "repo/sync_repo.h"
#include "repo/sync_tracker.h"
#include "service/docno/docno.h"
#include "service/document/document.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/pos/checkout.h"
#include "service/pos/till.h"
#include "service/sync/apply.h"
#include "service/sync/changelog.h"
#include "service/sync/sync.h"
#include "service/sync/values.h"
#include "support/api_server.h"
#include "support/device_programs.h"
#include "support/exported_text.h"
#include "support/integers.h"
#include "support/statement_plans.h"
#include "support/temp_db.h"
#include "support/work_counter.h"

namespace norla {
namespace {

using core::Json;
using sync_testing::kShopRows;
using sync_testing::LedgerFaults;
using sync_testing::RowsOf;

class SyncApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::InstallChangeLog(api_.repos());
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterSyncRoutes(api_.tenant(), api_.repos());
    RegisterMore();
    api_.Start();
    token_ = api_.SignIn(1, 100, {"GoodsView", "GoodsManage", "SyncManage", "SystemConfigManage"});
  }

  // Routes a fixture needs beside master data and sync.
  virtual void RegisterMore() {}

  std::string Register(const std::string& name = "till") {
    auto r = api_.Post("/api/v1/sync/register-device", Json{{"device_name", name}}, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("device_id", "");
  }

  Json CreateProduct(const std::string& name) {
    auto r = api_.Post("/api/v1/products", Json{{"product_name", name}}, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data();
  }

  ::norla::testing::ApiServer::Reply Upload(const std::string& device, const Json& changes) {
    return api_.Post("/api/v1/sync/upload", Json{{"device_id", device}, {"changes", changes}}, token_);
  }

  ::norla::testing::ApiServer::Reply Download(const std::string& device, int64_t last_version) {
    return api_.Post("/api/v1/sync/download", Json{{"device_id", device}, {"last_version", last_version}},
                     token_);
  }

  int64_t Count(const std::string& sql) { return *api_.db().Get<int64_t>(sql); }

  Json Rows(const std::string& sql) { return RowsOf(api_.db(), sql); }

  // One change of `device` as a device sends it; a null snapshot is sent as none.
  static Json Change(const std::string& device, const std::string& table, int64_t record,
                     const std::string& op, const Json& snapshot = nullptr) {
    return {{"table_name", table},
            {"record_id", std::to_string(record)},
            {"operation", op},
            {"data_snapshot", snapshot.is_null() ? "" : snapshot.dump()},
            {"device_id", device}};
  }

  // What the upload answered for its only change: its resolution, its reason for a refusal, or
  // "taken".
  static std::string Outcome(const Json& answer) {
    if (answer.contains("refused")) return answer["refused"][0]["reason"];
    if (answer.contains("conflicts")) return answer["conflicts"][0]["resolution"];
    return answer.value("applied", 0) == 1 ? "taken" : "nothing";
  }

  // The latest snapshot of the row in what the device was handed.
  static Json LatestSnapshot(const Json& changes, const std::string& table, const std::string& record) {
    Json found;
    for (const auto& c : changes) {
      if (c["table_name"] == table && c["record_id"] == record && c["data_snapshot"].is_string()) {
        found = Json::parse(c["data_snapshot"].get<std::string>());
      }
    }
    return found;
  }

  // Changes written as another device would have them logged.
  void LogAs(const std::string& device, int n) {
    service::sync::ChangelogDecorator other(api_.repos().sync_changelog, device);
    for (int i = 0; i < n; ++i) {
      Json row = {{"id", std::to_string(5000 + i)}};
      ASSERT_TRUE(other.RecordChange(1, "md_brand", 5000 + i, "INSERT", &row).ok());
    }
  }

  testing::ApiServer api_;
  std::string token_;
};

TEST_F(SyncApiTest, RegisteredDeviceSeesTheServersProductAsVersionOne) {
  std::string device = Register();
  EXPECT_TRUE(std::regex_match(device, std::regex("^[0-9A-Z]{6}$"))) << device;
  auto blank = api_.Post("/api/v1/sync/register-device", Json::object(), token_);
  ASSERT_EQ(blank.code(), 0);
  EXPECT_EQ(blank.data()["device_type"], "pc");
  EXPECT_EQ(blank.data()["device_name"], "");
  EXPECT_EQ(blank.data()["created_at"], "");

  Json p = CreateProduct("蓝莓");
  auto rows = api_.repos().sync_changelog->ListByVersionRange(1, 0, "", 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].version, 1);
  EXPECT_EQ((*rows)[0].table_name, "md_product");
  EXPECT_EQ((*rows)[0].device_id, "SERVER");
  EXPECT_EQ((*rows)[0].synced, 0);
  EXPECT_EQ(core::IdToString((*rows)[0].record_id), p["id"].get<std::string>());

  auto down = Download(device, 0);
  ASSERT_EQ(down.code(), 0) << down.body.dump();
  ASSERT_EQ(down.data()["changes"].size(), 1u);
  const Json& change = down.data()["changes"][0];
  EXPECT_EQ(change["version"], 1);
  EXPECT_EQ(change["record_id"], p["id"]);
  EXPECT_EQ(Json::parse(change["data_snapshot"].get<std::string>())["product_name"], "蓝莓");
  EXPECT_EQ(down.data()["new_version"], 1);
  EXPECT_EQ(down.data()["has_more"], false);

  auto status = api_.Get("/api/v1/sync/status?device_id=" + device, token_);
  EXPECT_EQ(status.data()["latest_version"], 1);
  EXPECT_EQ(status.data()["unsynced_count"], 1);
  EXPECT_NE(status.data()["last_sync_at"], "");

  CreateProduct("草莓");
  EXPECT_EQ(*api_.repos().sync_changelog->GetLatestVersion(1), 2);
}

TEST_F(SyncApiTest, UploadedChangesOutOfBoundsFailAloneAndTheOthersApply) {
  std::string device = Register();
  struct Case {
    const char* table;
    int64_t id;
    std::string snapshot;
    bool applied;
  };
  const std::string long_name(256, 'x');  // md_brand.brand_name holds 255
  const std::vector<Case> cases = {
      {"md_brand", 5001, R"({"id":5001,"brand_name":"好"})", true},
      {"md_brand", 5002, R"({"id":5002,"brand_name":")" + long_name + R"("})", false},
      {"md_product", 5003, R"({"id":5003,"product_code":"A","product_name":"a","cost_price":1e15})", false},
      {"md_product", 5004, R"({"id":5004,"product_code":"B","product_name":"b","cost_price":1000000000000})",
       false},
      {"md_product", 5005, R"({"id":5005,"product_code":"C","product_name":"c","retail_price":-1e308})",
       false},
      {"md_product", 5006, R"({"id":5006,"product_code":"D","product_name":"d","cost_price":999999999999})",
       true},
      // Each value is held to its column's kind too, so that both engines store it alike or neither.
      {"md_brand", 5007, R"({"id":5007,"brand_name":"e","sort_order":1.5})", false},
      {"md_brand", 5008, R"({"id":5008,"brand_name":"f","sort_order":"abc"})", false},
      {"md_brand", 5009, R"({"id":5009,"brand_name":"g","sort_order":"1.5"})", false},
      {"md_brand", 5010, R"({"id":5010,"brand_name":"h","sort_order":2.0})", true},
      {"md_brand", 5011, R"({"id":5011,"brand_name":"i","sort_order":"7"})", true},
      {"md_brand", 5012, R"({"id":5012,"brand_name":"j","sort_order":true})", true},
      {"md_brand", 5013, R"({"id":5013,"brand_name":"k","sort_order":4294967296.5e10})", false},
      {"md_brand", 5014, R"({"id":5014,"brand_name":"l","created_at":"yesterday"})", false},
      {"md_brand", 5015, R"({"id":5015,"brand_name":"m","created_at":20240301})", false},
      {"md_brand", 5016, R"({"id":5016,"brand_name":"n","created_at":"2024-02-30 08:00:00"})", false},
      {"md_brand", 5017, R"({"id":5017,"brand_name":"o","created_at":"2024-03-01T08:30:00+08:00"})", true},
      {"md_product", 5018, R"({"id":5018,"product_code":"E","product_name":"e","cost_price":"abc"})", false},
      {"md_product", 5019, R"({"id":5019,"product_code":"F","product_name":"f","cost_price":"2.5"})", true},
      {"md_product", 5020, R"({"id":5020,"product_code":"G","product_name":"g","cost_price":{"a":1}})",
       false},
  };
  Json changes = Json::array();
  for (const auto& c : cases) {
    changes.push_back({{"table_name", c.table},
                       {"record_id", std::to_string(c.id)},
                       {"operation", "INSERT"},
                       {"data_snapshot", c.snapshot},
                       {"device_id", device}});
  }
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  for (const auto& c : cases) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE id = " + std::to_string(c.id)),
              c.applied ? 1 : 0)
        << c.snapshot.substr(0, 80);
  }
  EXPECT_EQ(Count("SELECT sort_order FROM md_brand WHERE id = 5010"), 2);
  EXPECT_EQ(Count("SELECT sort_order FROM md_brand WHERE id = 5011"), 7);
  EXPECT_EQ(Count("SELECT sort_order FROM md_brand WHERE id = 5012"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE id = 5019 AND cost_price = 2.5"), 1);
}

TEST_F(SyncApiTest, UploadResolvesConflictsByTableAndLogsThem) {
  std::string device = Register();
  Json p = CreateProduct("server side");
  const std::string pid = p["id"].get<std::string>();
  // The server moved stock row 777 before the device's update arrives.
  service::sync::ChangelogDecorator server(api_.repos().sync_changelog);
  Json stock_row = {{"id", "777"}, {"qty", 1}};
  ASSERT_TRUE(server.RecordChange(1, "inv_stock", 777, "UPDATE", &stock_row).ok());

  const std::string big_id = "9007199254740993";  // 2^53 + 1: a double would make it ...992
  Json changes = Json::array();
  changes.push_back({{"table_name", "md_product"},
                     {"record_id", pid},
                     {"operation", "UPDATE"},
                     {"data_snapshot", Json{{"id", pid}, {"product_name", "device side"}}.dump()},
                     {"device_id", device}});
  changes.push_back({{"table_name", "inv_stock"},
                     {"record_id", 777},
                     {"operation", "UPDATE"},
                     {"data_snapshot", R"({"id":777,"product_id":11,"warehouse_id":1,"qty":5})"},
                     {"device_id", device}});
  changes.push_back(
      {{"table_name", "md_brand"},
       {"record_id", big_id},
       {"operation", "INSERT"},
       {"data_snapshot",
        R"({"id":9007199254740993,"brand_name":"新牌","created_at":"2024-03-01T08:30:00+08:00"})"},
       {"device_id", device}});
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 2);
  ASSERT_EQ(up.data()["conflicts"].size(), 1u);
  EXPECT_EQ(up.data()["conflicts"][0]["resolution"], "remote_win");
  EXPECT_EQ(up.data()["conflicts"][0]["record_id"], pid);

  // remote_win: the server's product stays and the update is not logged. The device's copy of a stock
  // row is taken as what the device saw, never written: the server's rows move only with its own
  // movements, and it holds none for that product.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE product_name = 'server side'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE table_name = 'md_product'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE table_name = 'inv_stock' AND synced = 1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE tenant_id = 1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id = 9007199254740993 AND brand_name = '新牌' "
                  "AND created_at = '2024-03-01 08:30:00'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id = 9007199254740992"), 0);

  auto conflicts = api_.Get("/api/v1/sync/conflicts?page=1&page_size=50", token_);
  ASSERT_EQ(conflicts.code(), 0);
  EXPECT_EQ(conflicts.data()["total"], 1);
  for (const auto& c : conflicts.data()["items"]) {
    EXPECT_EQ(c["table_name"], "md_product");
    EXPECT_EQ(c["resolution"], "remote_win");
    EXPECT_EQ(Json::parse(c["local_data"].get<std::string>())["product_name"], "device side");
    EXPECT_EQ(Json::parse(c["remote_data"].get<std::string>())["product_name"], "server side");
  }

  // The device had not yet received the server's two changes: its upload leaves the bookmark where
  // it was, so the next download still brings them (and none of the device's own rows).
  auto dev = api_.repos().sync_device->GetByDeviceID(1, device);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->last_version, 0);
  auto down = Download(device, 0);
  ASSERT_EQ(down.data()["changes"].size(), 2u);
  for (const auto& c : down.data()["changes"]) EXPECT_EQ(c["device_id"], "SERVER");
  EXPECT_EQ(down.data()["new_version"], 2);

  // Once caught up, an upload moves the bookmark to its own highest version.
  auto again =
      Upload(device, Json::array({{{"table_name", "md_brand"}, {"record_id", 99}, {"operation", "DELETE"}}}));
  ASSERT_EQ(again.data()["applied"], 1);
  EXPECT_EQ(api_.repos().sync_device->GetByDeviceID(1, device)->last_version,
            *api_.repos().sync_changelog->GetLatestVersion(1));
}

// The server's stock and member figures under a device's upload of its copy of the row.
class SyncFiguresTest : public SyncApiTest {
 protected:
  void RegisterMore() override {
    documents_ = http::handler::BuildDocumentServices(api_.repos());
    http::handler::RegisterDocumentRoutes(api_.tenant(), api_.repos(), documents_);
    http::handler::RegisterPosRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterMemberRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterReportRoutes(api_.tenant(), api_.repos(), api_.auth());
  }

  void SetUp() override {
    SyncApiTest::SetUp();
    staff_ = api_.SignIn(1, 101,
                         {"PurchaseCreate", "PurchaseAudit", "PurchaseVoid", "PurchaseView", "PosRetail",
                          "PosRefund", "MemberView", "MemberManage", "MemberRecharge", "FinanceCostView"});
    for (const char* sql : kShopRows) {
      ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
    }
  }

  // A purchase into 501, audited: the stock takes qty at the price paid. Answers its number.
  std::string Purchase(double qty, double price, const std::string& product = "601") {
    auto doc = api_.Post(
        "/api/v1/documents",
        Json{{"doc_type", "CR"},
             {"warehouse_id", "501"},
             {"status", 1},
             {"lines",
              Json::array(
                  {Json{{"product_id", product}, {"qty", qty}, {"cost_price", price}, {"price", price}}})}},
        staff_);
    EXPECT_EQ(doc.code(), 0) << doc.body.dump();
    const std::string no = doc.data().value("doc_no", "");
    auto audit = api_.Post("/api/v1/documents/" + no + "/audit", Json::object(), staff_);
    EXPECT_EQ(audit.code(), 0) << audit.body.dump();
    return no;
  }

  void Audit(const std::string& doc_no, const char* action = "audit") {
    auto r = api_.Post("/api/v1/documents/" + doc_no + "/" + action, Json::object(), staff_);
    ASSERT_EQ(r.code(), 0) << action << " " << r.body.dump();
  }

  // The server's till sale of `qty` of `product` at 20 each, paid in cash; answers its number.
  std::string Sell(const std::string& product, double qty) {
    return sync_testing::SellAt(api_, staff_, product, qty);
  }

  // A device's document (a receipt CR or a delivery SC) into 501 with its one line, as the device's log
  // holds it: the header saved (status 1), its line, and the header posted (status 2, or another) unless
  // `status` leaves it saved.
  static Json DeviceDocument(const std::string& device, int64_t id, const std::string& no,
                             const std::string& type, const std::string& product, double qty, double price,
                             int status = 2) {
    Json header = {{"id", id},
                   {"doc_no", no},
                   {"doc_type", type},
                   {"doc_date", "2025-03-01"},
                   {"warehouse_id", 501},
                   {"total_qty", qty},
                   {"total_amount", qty * price},
                   {"status", 1}};
    Json changes = Json::array({Change(device, "biz_doc_header", id, "INSERT", header),
                                Change(device, "biz_doc_line", id + 1, "INSERT",
                                       Json{{"id", id + 1},
                                            {"doc_no", no},
                                            {"line_no", 1},
                                            {"product_id", std::stoll(product)},
                                            {"qty", qty},
                                            {"price", price},
                                            {"amount", qty * price},
                                            {"cost_price", price}})});
    if (status == 1) return changes;
    header["status"] = status;
    changes.push_back(Change(device, "biz_doc_header", id, "UPDATE", header));
    return changes;
  }

  // A device's stock movement in 501 under number `no`.
  static Json Movement(const std::string& device, int64_t id, const std::string& no,
                       const std::string& product, int direction, double qty, const Json& amount,
                       const char* biz_type = "CR") {
    return Change(device, "inv_stock_log", id, "INSERT",
                  Json{{"id", id},
                       {"warehouse_id", 501},
                       {"product_id", std::stoll(product)},
                       {"doc_no", no},
                       {"biz_type", biz_type},
                       {"direction", direction},
                       {"qty", qty},
                       {"cost_price", 0},
                       {"amount", amount}});
  }

  // A device's till sale of `qty` of `product` at 20 from 501, and the movement it made at `amount`.
  static Json DeviceSale(const std::string& device, int64_t id, const std::string& no,
                         const std::string& product, double qty, double amount) {
    return Json::array({Change(device, "pos_transaction", id, "INSERT",
                               Json{{"id", id},
                                    {"txn_no", no},
                                    {"warehouse_id", 501},
                                    {"txn_type", "sale"},
                                    {"total_qty", qty},
                                    {"total_amount", 20 * qty},
                                    {"paid_amount", 20 * qty}}),
                        Change(device, "pos_transaction_line", id + 1, "INSERT",
                               Json{{"id", id + 1},
                                    {"txn_no", no},
                                    {"line_no", 1},
                                    {"product_id", std::stoll(product)},
                                    {"qty", qty},
                                    {"sell_price", 20},
                                    {"amount", 20 * qty}}),
                        Movement(device, id + 2, no, product, -1, qty, amount, "POS")});
  }

  std::vector<std::string> LedgerFaults() { return norla::LedgerFaults(api_.db()); }

  double Stock(const char* figure, const std::string& product = "602") {
    return Figure(std::string("SELECT ") + figure +
                  " FROM inv_stock WHERE warehouse_id = 501 AND product_id = " + product);
  }

  // Every row of the tenant's business tables, and the profit report: what an upload that changes
  // nothing on the server leaves as it was.
  Json ServerState() {
    Json state = Json::object();
    std::vector<std::string> tables(std::begin(core::kSyncableTables), std::end(core::kSyncableTables));
    for (const char* t : {"mbr_recharge_log", "mbr_points_log", "mbr_consume_log", "event_outbox"})
      tables.push_back(t);
    for (const auto& t : tables) state[t] = Rows("SELECT * FROM " + t + " ORDER BY id");
    auto profit = api_.Get("/api/v1/reports/sales/profit", staff_);
    EXPECT_EQ(profit.code(), 0) << profit.body.dump();
    state["profit"] = profit.data();
    return state;
  }

  static void ExpectSameState(const Json& before, const Json& after) {
    for (const auto& [name, rows] : before.items()) EXPECT_EQ(after[name], rows) << name;
  }

  double Figure(const std::string& sql) {
    auto v = api_.db().Get<double>(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }

  // The device uploads its copy of stock row `id` (product 602 in 501) with these figures.
  ::norla::testing::ApiServer::Reply UploadStockRow(const std::string& device, int64_t id, double qty,
                                                    double cost_amount, double avg_cost) {
    return Upload(device, Json::array({{{"table_name", "inv_stock"},
                                        {"record_id", id},
                                        {"operation", "UPDATE"},
                                        {"data_snapshot", Json{{"id", id},
                                                               {"product_id", 602},
                                                               {"warehouse_id", 501},
                                                               {"qty", qty},
                                                               {"cost_amount", cost_amount},
                                                               {"avg_cost", avg_cost}}
                                                              .dump()},
                                        {"device_id", device}}}));
  }

  http::handler::DocumentServices documents_;
  std::string staff_;
};

TEST_F(SyncFiguresTest, StaleRowsUploadedAfterServerMovementsAndSalesKeepTheServersFigures) {
  const std::string device = Register();
  Purchase(10, 10);
  auto member =
      api_.Post("/api/v1/members", Json{{"member_name", "张三"}, {"mobile", "13900000001"}}, staff_);
  ASSERT_EQ(member.code(), 0) << member.body.dump();
  const std::string mid = member.data()["id"];
  ASSERT_EQ(
      api_.Post("/api/v1/members/" + mid + "/recharge", Json{{"amount", 100}, {"bonus_amount", 20}}, staff_)
          .code(),
      0);

  // The device's copies: the stock row of 10 worth 100, and the member with 120 of stored value and no
  // purchase yet.
  const int64_t stock_id = Count("SELECT id FROM inv_stock WHERE product_id = 601 AND warehouse_id = 501");
  const Json stale_stock = {{"id", stock_id}, {"product_id", 601},  {"warehouse_id", 501},
                            {"qty", 10},      {"cost_amount", 100}, {"avg_cost", 10}};
  auto handed = Download(device, 0);
  ASSERT_EQ(handed.code(), 0) << handed.body.dump();
  const Json stale_member = LatestSnapshot(handed.data()["changes"], "mbr_member", mid);
  ASSERT_EQ(stale_member.value("stored_balance", -1.0), 120) << stale_member.dump();
  ASSERT_EQ(stale_member.value("total_count", -1), 0);

  // Meanwhile the server buys 10 more at 20 and sells the member 2 for 40: 30 from stored value, 10 cash.
  Purchase(10, 20);
  auto sale = api_.Post("/api/v1/pos/checkout",
                        Json{{"warehouse_id", "501"},
                             {"member_id", mid},
                             {"lines", Json::array({Json{{"product_id", "601"},
                                                         {"product_name", "可乐"},
                                                         {"qty", 2},
                                                         {"sell_price", 20},
                                                         {"cost_price", 15}}})},
                             {"payments", Json::array({Json{{"method_name", "储值卡"}, {"amount", 30}},
                                                       Json{{"method_name", "现金"}, {"amount", 10}}})}},
                        staff_);
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  const std::string stock_row = "FROM inv_stock WHERE id = " + std::to_string(stock_id);
  const std::string member_row = "FROM mbr_member WHERE id = " + mid;
  ASSERT_DOUBLE_EQ(Figure("SELECT qty " + stock_row), 18);
  ASSERT_DOUBLE_EQ(Figure("SELECT cost_amount " + stock_row), 270);

  Json renamed = stale_member;
  renamed["member_name"] = "张三丰";
  Json zeroed = renamed;
  zeroed["total_amount"] = 0;
  zeroed["total_count"] = 0;
  zeroed["stored_balance"] = 1000;
  zeroed["points_balance"] = 1000;
  Json bare = renamed;
  for (const char* key : {"stored_balance", "points_balance", "total_amount", "total_count"}) bare.erase(key);
  struct Case {
    const char* name;
    const char* table;
    Json snapshot;
  };
  const Case cases[] = {
      {"the device's stock copy", "inv_stock", stale_stock},
      {"a stock value of 1", "inv_stock",
       Json{{"id", stock_id},
            {"product_id", 601},
            {"warehouse_id", 501},
            {"qty", 18},
            {"cost_amount", 1},
            {"avg_cost", 0.05}}},
      {"a stock row without figures", "inv_stock",
       Json{{"id", stock_id}, {"product_id", "601"}, {"warehouse_id", "501"}}},
      {"the device's member copy", "mbr_member", renamed},
      {"a member with its totals zeroed", "mbr_member", zeroed},
      {"a member without figures", "mbr_member", bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = c.table == std::string("inv_stock") ? std::to_string(stock_id) : mid;
    auto up = Upload(device, Json::array({{{"table_name", c.table},
                                           {"record_id", record},
                                           {"operation", "UPDATE"},
                                           {"data_snapshot", c.snapshot.dump()},
                                           {"device_id", device}}}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(up.data()["applied"], 1);
    // Value and average as the movements say: 10 at 10 and 10 at 20 in, 2 at the average of 15 out.
    EXPECT_DOUBLE_EQ(Figure("SELECT qty " + stock_row), 18);
    EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount " + stock_row), 270);
    EXPECT_DOUBLE_EQ(Figure("SELECT avg_cost " + stock_row), 15);
    // Stored value 120 less the 30 paid with it; a point per yuan; one purchase of 40.
    EXPECT_DOUBLE_EQ(Figure("SELECT stored_balance " + member_row), 90);
    EXPECT_EQ(Count("SELECT points_balance " + member_row), 40);
    EXPECT_DOUBLE_EQ(Figure("SELECT total_amount " + member_row), 40);
    EXPECT_EQ(Count("SELECT total_count " + member_row), 1);
  }
  // The snapshot's other fields are the device's.
  EXPECT_EQ(Count("SELECT COUNT(*) " + member_row + " AND member_name = '张三丰'"), 1);

  // The devices holding the uploaded copies, the uploader among them, are handed the server's rows.
  auto after = Download(device, 0);
  ASSERT_EQ(after.code(), 0) << after.body.dump();
  const Json& changes = after.data()["changes"];
  const Json stock_now = LatestSnapshot(changes, "inv_stock", std::to_string(stock_id));
  EXPECT_EQ(stock_now.value("qty", -1.0), 18) << stock_now.dump();
  EXPECT_EQ(stock_now.value("cost_amount", -1.0), 270);
  const Json member_now = LatestSnapshot(changes, "mbr_member", mid);
  EXPECT_EQ(member_now.value("stored_balance", -1.0), 90) << member_now.dump();
  EXPECT_EQ(member_now.value("total_amount", -1.0), 40);
  EXPECT_EQ(member_now.value("total_count", -1), 1);
  EXPECT_EQ(member_now.value("member_name", ""), "张三丰");

  // A copy that already agrees with the server is applied without a row of the server's after it.
  const int64_t logged = Count("SELECT COUNT(*) FROM sync_changelog WHERE device_id = 'SERVER'");
  Json current = member_now;
  current["member_name"] = "张三";
  auto agreeing = Upload(device, Json::array({{{"table_name", "mbr_member"},
                                               {"record_id", mid},
                                               {"operation", "UPDATE"},
                                               {"data_snapshot", current.dump()},
                                               {"device_id", device}}}));
  ASSERT_EQ(agreeing.code(), 0) << agreeing.body.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE device_id = 'SERVER'"), logged);
  EXPECT_EQ(Count("SELECT COUNT(*) " + member_row + " AND member_name = '张三' AND total_count = 1"), 1);
}

// Each movement moves the stock value by its amount to the cent: three of 0.333 make 0.99, not the 1.00
// their sum would round to, and an upload leaves the row at what the movements made it.
TEST_F(SyncFiguresTest, StockValueFromMovementsIsCountedAsTheMovementsCountedIt) {
  const std::string device = Register();
  for (int i = 0; i < 3; ++i) Purchase(1, 0.333, "602");
  const std::string row = "FROM inv_stock WHERE product_id = 602 AND warehouse_id = 501";
  ASSERT_DOUBLE_EQ(Figure("SELECT cost_amount " + row), 0.99);
  const int64_t id = Count("SELECT id " + row);
  auto up = UploadStockRow(device, id, 3, 1, 0.3333);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_DOUBLE_EQ(Figure("SELECT qty " + row), 3);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount " + row), 0.99);
  EXPECT_DOUBLE_EQ(Figure("SELECT avg_cost " + row), 0.33);
}

// A row whose goods are gone (sold to zero, then past it) carries the last average the server gave it and
// is worth its quantity at that average, whatever the device's copy says.
TEST_F(SyncFiguresTest, RowsWithoutGoodsKeepTheirAverageThroughAnUpload) {
  const std::string device = Register();
  Purchase(2, 5, "602");
  const std::string row = "FROM inv_stock WHERE product_id = 602 AND warehouse_id = 501";
  const int64_t id = Count("SELECT id " + row);
  struct Step {
    double sold;
    double qty, value;  // what the row holds after the sale and after the upload
  };
  for (const Step& s : {Step{2, 0, 0}, Step{1, -1, -5}}) {
    SCOPED_TRACE(s.sold);
    auto sale = api_.Post(
        "/api/v1/pos/checkout",
        Json{{"warehouse_id", "501"},
             {"lines",
              Json::array({Json{
                  {"product_id", "602"}, {"product_name", "雪碧"}, {"qty", s.sold}, {"sell_price", 8}}})},
             {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 8 * s.sold}}})}},
        staff_);
    ASSERT_EQ(sale.code(), 0) << sale.body.dump();
    auto up = UploadStockRow(device, id, 2, 10, 5);
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_DOUBLE_EQ(Figure("SELECT qty " + row), s.qty);
    EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount " + row), s.value);
    EXPECT_DOUBLE_EQ(Figure("SELECT avg_cost " + row), 5);
  }
}

// A row whose value is not its movements' quantities at their costs (goods sold short, then bought
// cheaper: a settling row brought the goods to what they were bought at) is uploaded exactly as the
// server holds it: nothing changes, neither the row nor what the next sale costs.
TEST_F(SyncFiguresTest, AnUnchangedUploadOfASettledRowChangesNothing) {
  const std::string device = Register();
  Purchase(1, 10, "602");
  Sell("602", 3);
  Purchase(5, 2, "602");
  const std::string row = "FROM inv_stock WHERE product_id = 602 AND warehouse_id = 501";
  ASSERT_DOUBLE_EQ(Figure("SELECT cost_amount " + row), 6);
  const int64_t id = Count("SELECT id " + row);
  const Json before = ServerState();
  const Json held = Rows("SELECT * " + row)[0];
  auto up = Upload(device, Json::array({Change(device, "inv_stock", id, "UPDATE", held)}));
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  ExpectSameState(before, ServerState());
  Sell("602", 1);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_price FROM pos_transaction_line ORDER BY id DESC LIMIT 1"), 2);
}

// Where the server has no movement of a stock row, the row it holds keeps its figures, and one it neither
// holds nor moved holds nothing (the device's figures without their movements would leave it off its
// ledger); a member it does not hold takes the device's spend and visits, its balances from the server's
// (empty) logs.
TEST_F(SyncFiguresTest, RowsWithoutServerRecordsKeepWhatTheServerHolds) {
  const std::string device = Register();
  ASSERT_TRUE(api_.db()
                  .Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, "
                        "avg_cost) VALUES (9100, 1, 501, 602, 7, 70, 10)")
                  .ok());
  struct Case {
    const char* table;
    int64_t record;
    Json snapshot;
    const char* check;  // counts 1 when the row reads as it should
  };
  const Case cases[] = {
      {"inv_stock", 9100,
       Json{{"id", 9100}, {"product_id", 602}, {"warehouse_id", 501}, {"qty", 1}, {"cost_amount", 1}},
       "SELECT COUNT(*) FROM inv_stock WHERE id = 9100 AND qty = 7 AND cost_amount = 70 AND avg_cost = 10"},
      {"inv_stock", 9101,
       Json{{"id", 9101},
            {"product_id", 601},
            {"warehouse_id", 501},
            {"qty", 3},
            {"cost_amount", 36},
            {"avg_cost", 12}},
       "SELECT CASE WHEN COUNT(*) = 0 THEN 1 ELSE 0 END FROM inv_stock WHERE product_id = 601"},
      {"mbr_member", 9200,
       Json{{"id", "9200"},
            {"member_name", "新会员"},
            {"mobile", "13900000002"},
            {"stored_balance", 99},
            {"points_balance", 9},
            {"total_amount", 55},
            {"total_count", 3}},
       "SELECT COUNT(*) FROM mbr_member WHERE id = 9200 AND stored_balance = 0 AND points_balance = 0 AND "
       "total_amount = 55 AND total_count = 3"},
  };
  for (const auto& c : cases) {
    auto up = Upload(device, Json::array({{{"table_name", c.table},
                                           {"record_id", c.record},
                                           {"operation", "INSERT"},
                                           {"data_snapshot", c.snapshot.dump()},
                                           {"device_id", device}}}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(Count(c.check), 1) << c.check;
  }
}

// A device's delivery (saved, not yet posted) that the server audited, the server's till sale and the
// delivery's stock movement: whatever a device sends for them (the draft again, changed; the line at another
// cost, as an insert or an update; a deletion) leaves every server figure as it was, the profit report
// included, and voiding the delivery later puts back what it took.
TEST_F(SyncFiguresTest, UploadsNeverRewriteWhatTheServerPosted) {
  const std::string device = Register();
  Purchase(10, 15);
  Purchase(10, 15, "602");
  const Json header = {
      {"id", 9401},          {"doc_no", "SC-D1"}, {"doc_type", "SC"},    {"doc_date", "2025-03-01"},
      {"warehouse_id", 501}, {"total_qty", 8},    {"total_amount", 160}, {"status", 1}};
  const Json line = {{"id", 9402}, {"doc_no", "SC-D1"}, {"line_no", 1},  {"product_id", 601},
                     {"qty", 8},   {"price", 20},       {"amount", 160}, {"cost_price", 0}};
  auto draft = Upload(device, Json::array({Change(device, "biz_doc_header", 9401, "INSERT", header),
                                           Change(device, "biz_doc_line", 9402, "INSERT", line)}));
  ASSERT_EQ(draft.code(), 0) << draft.body.dump();
  ASSERT_EQ(draft.data()["applied"], 2);
  Audit("SC-D1");
  ASSERT_DOUBLE_EQ(Figure("SELECT cost_price FROM biz_doc_line WHERE id = 9402"), 15);
  Sell("602", 2);
  const Json till_line = Rows("SELECT * FROM pos_transaction_line WHERE product_id = 602")[0];
  const Json payment = Rows("SELECT * FROM pos_payment")[0];
  const Json movement = Rows("SELECT * FROM inv_stock_log WHERE doc_no = 'SC-D1'")[0];
  const int64_t txn = Count("SELECT id FROM pos_transaction");
  ASSERT_DOUBLE_EQ(till_line.value("cost_price", 0.0), 15);

  const Json before = ServerState();
  const Json profit = before["profit"]["rows"];
  ASSERT_EQ(profit.size(), 1u) << profit.dump();
  EXPECT_EQ(profit[0][3], 160);  // revenue
  EXPECT_EQ(profit[0][4], 120);  // cost: 8 at 15

  Json changed_header = header;
  changed_header["remark"] = "再发";
  Json cheap_line = line;
  cheap_line["cost_price"] = 1;
  Json free_line = till_line;
  free_line["cost_price"] = 0;
  Json no_payment = payment;
  no_payment["amount"] = 0;
  Json cheap_movement = movement;
  cheap_movement["cost_price"] = 12.5;
  const std::string doc = "单据状态不允许编辑";
  struct Case {
    const char* name;
    Json change;
    std::string outcome;
  };
  const Case cases[] = {
      {"the draft again, changed", Change(device, "biz_doc_header", 9401, "INSERT", changed_header),
       "remote_win"},
      {"the delivery deleted", Change(device, "biz_doc_header", 9401, "DELETE"), doc},
      {"its line at cost 1", Change(device, "biz_doc_line", 9402, "INSERT", cheap_line), "remote_win"},
      {"its line at cost 1, as an update", Change(device, "biz_doc_line", 9402, "UPDATE", cheap_line),
       "remote_win"},
      {"its line deleted", Change(device, "biz_doc_line", 9402, "DELETE"),
       "单据明细的单据 SC-D1 已被他处更改"},
      {"the till line at cost 0",
       Change(device, "pos_transaction_line", till_line["id"].get<int64_t>(), "INSERT", free_line),
       "remote_win"},
      {"the till sale deleted", Change(device, "pos_transaction", txn, "DELETE"), "收银记录不允许修改"},
      {"its payment at 0", Change(device, "pos_payment", payment["id"].get<int64_t>(), "INSERT", no_payment),
       "remote_win"},
      {"the movement at 12.5",
       Change(device, "inv_stock_log", movement["id"].get<int64_t>(), "INSERT", cheap_movement),
       "库存流水不允许修改"},
      {"the movement deleted", Change(device, "inv_stock_log", movement["id"].get<int64_t>(), "DELETE"),
       "库存流水不允许修改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = Upload(device, Json::array({c.change}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(Outcome(up.data()), c.outcome) << up.data().dump();
    EXPECT_EQ(up.data()["applied"], 0);
  }
  ExpectSameState(before, ServerState());

  // Voided, the delivery puts back the 8 it took at 15.
  Audit("SC-D1", "void");
  const std::string row = "FROM inv_stock WHERE product_id = 601 AND warehouse_id = 501";
  EXPECT_DOUBLE_EQ(Figure("SELECT qty " + row), 10);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount " + row), 150);
}

// Every kind of batch a device sends, sent again after the server moved on, as a device does when the
// answer to the first was lost: the second, known by the changes' places in the device's log, is answered
// as taken and changes nothing on the server (every row of its business tables, the profit report, the
// change and conflict logs).
TEST_F(SyncFiguresTest, BatchesSentAgainAfterTheServerMovedOnChangeNothing) {
  const std::string device = Register();
  Purchase(10, 15);
  Purchase(10, 15, "602");
  const int64_t stock = Count("SELECT id FROM inv_stock WHERE product_id = 602 AND warehouse_id = 501");
  const std::string member = "9301";
  struct Batch {
    const char* name;
    Json changes;
    std::function<void()> server_moves_on;
  };
  Batch batches[] = {
      {"a saved delivery, then audited",
       Json::array({Change(device, "biz_doc_header", 9401, "INSERT",
                           Json{{"id", 9401},
                                {"doc_no", "SC-D1"},
                                {"doc_type", "SC"},
                                {"doc_date", "2025-03-01"},
                                {"warehouse_id", 501},
                                {"total_amount", 160},
                                {"status", 1}}),
                    Change(device, "biz_doc_line", 9402, "INSERT",
                           Json{{"id", 9402},
                                {"doc_no", "SC-D1"},
                                {"line_no", 1},
                                {"product_id", 601},
                                {"qty", 8},
                                {"price", 20},
                                {"amount", 160}})}),
       [&] { Audit("SC-D1"); }},
      {"a till sale, then the server sells too",
       Json::array(
           {Change(device, "pos_transaction", 9321, "INSERT",
                   Json{{"id", 9321}, {"txn_no", "T-D1"}, {"warehouse_id", 501}, {"total_amount", 20}}),
            Change(device, "pos_transaction_line", 9322, "INSERT",
                   Json{{"id", 9322},
                        {"txn_no", "T-D1"},
                        {"line_no", 1},
                        {"product_id", 602},
                        {"qty", 1},
                        {"sell_price", 20},
                        {"cost_price", 15}}),
            Change(device, "pos_payment", 9323, "INSERT",
                   Json{{"id", 9323}, {"txn_no", "T-D1"}, {"method_name", "现金"}, {"amount", 20}})}),
       [&] { Sell("602", 1); }},
      {"a member, then renamed and recharged",
       Json::array({Change(device, "mbr_member", 9301, "INSERT",
                           Json{{"id", member}, {"member_name", "李四"}, {"mobile", "13900000009"}})}),
       [&] {
         ASSERT_EQ(api_.Put("/api/v1/members/" + member,
                            Json{{"member_name", "李四四"}, {"mobile", "13900000009"}}, staff_)
                       .code(),
                   0);
         ASSERT_EQ(api_.Post("/api/v1/members/" + member + "/recharge", Json{{"amount", 50}}, staff_).code(),
                   0);
       }},
      {"a member created and renamed in one batch, then renamed by the server",
       Json::array({Change(device, "mbr_member", 9302, "INSERT",
                           Json{{"id", "9302"}, {"member_name", "王五"}, {"mobile", "13900000008"}}),
                    Change(device, "mbr_member", 9302, "UPDATE",
                           Json{{"id", "9302"}, {"member_name", "王五五"}, {"mobile", "13900000008"}})}),
       [&] {
         ASSERT_EQ(api_.Put("/api/v1/members/9302",
                            Json{{"member_name", "王老五"}, {"mobile", "13900000008"}}, staff_)
                       .code(),
                   0);
       }},
      {"a till sale with its line, stock movement and row, then a purchase",
       Json::array(
           {Change(device, "pos_transaction", 9331, "INSERT",
                   Json{{"id", 9331}, {"txn_no", "T-D2"}, {"warehouse_id", 501}, {"total_amount", 20}}),
            Change(device, "pos_transaction_line", 9332, "INSERT",
                   Json{{"id", 9332},
                        {"txn_no", "T-D2"},
                        {"line_no", 1},
                        {"product_id", 602},
                        {"qty", 1},
                        {"sell_price", 20},
                        {"cost_price", 15}}),
            Change(device, "inv_stock_log", 9311, "INSERT",
                   Json{{"id", 9311},
                        {"warehouse_id", 501},
                        {"product_id", 602},
                        {"doc_no", "T-D2"},
                        {"biz_type", "POS"},
                        {"direction", -1},
                        {"qty", 1},
                        {"cost_price", 15}}),
            Change(device, "inv_stock", stock, "UPDATE",
                   Json{{"id", stock},
                        {"warehouse_id", 501},
                        {"product_id", 602},
                        {"qty", 9},
                        {"cost_amount", 135},
                        {"avg_cost", 15}})}),
       [&] { Purchase(5, 21, "602"); }},
  };
  // Each change at its place in the device's log.
  int64_t place = 0;
  for (auto& b : batches) {
    for (auto& c : b.changes) c["version"] = ++place;
  }
  for (const auto& b : batches) {
    SCOPED_TRACE(b.name);
    auto first = Upload(device, b.changes);
    ASSERT_EQ(first.code(), 0) << first.body.dump();
    ASSERT_EQ(first.data()["applied"], b.changes.size()) << first.data().dump();
    b.server_moves_on();
    const Json before = ServerState();
    const int64_t logged = Count("SELECT COUNT(*) FROM sync_changelog");
    const int64_t conflicts = Count("SELECT COUNT(*) FROM sync_conflict_log");
    auto again = Upload(device, b.changes);
    ASSERT_EQ(again.code(), 0) << again.body.dump();
    EXPECT_EQ(again.data(), (Json{{"applied", b.changes.size()}}));
    ExpectSameState(before, ServerState());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), logged);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_conflict_log"), conflicts);
  }
  // What the server made of them stands: the delivery audited at its cost, the member as renamed with
  // the stored value recharged, the stock row at what its movements made it: 10 in at 15, the device's
  // two sales and the server's own out at 15, 5 in at 21.
  EXPECT_EQ(Count("SELECT status FROM biz_doc_header WHERE id = 9401"), 2);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_price FROM biz_doc_line WHERE id = 9402"), 15);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_member WHERE id = 9301 AND member_name = '李四四' AND "
                  "stored_balance = 50"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_member WHERE id = 9302 AND member_name = '王老五'"), 1);
  EXPECT_DOUBLE_EQ(Figure("SELECT qty FROM inv_stock WHERE id = " + std::to_string(stock)), 12);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount FROM inv_stock WHERE id = " + std::to_string(stock)), 210);
  // The device's sale moved the server's goods by the server's own movement, at the server's average.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE id = 9311"), 0);
  EXPECT_DOUBLE_EQ(Figure("SELECT amount FROM inv_stock_log WHERE doc_no = 'T-D2'"), -15);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_price FROM pos_transaction_line WHERE id = 9332"), 15);
}

// A device's operation may not take a stock row past what a backup restores: its audit, which the
// server's engine performs, is refused with why and writes nothing (its movement with it), the row stays
// the sum of its ledger, the server goes on moving it, and the shop's backup restores. Nor may a member
// the server takes from a device hold balances past them.
TEST_F(SyncFiguresTest, AnUploadNeverTakesAFigurePastTheBoundsABackupRestores) {
  const std::string device = Register();
  Purchase(10, 5, "602");
  const int64_t stock = Count("SELECT id FROM inv_stock WHERE product_id = 602 AND warehouse_id = 501");
  Json changes = DeviceDocument(device, 9501, "CR-D1", "CR", "602", 1, 6e11);
  changes.push_back(Movement(device, 9503, "CR-D1", "602", 1, 1, 6e11));
  for (const auto& c : DeviceDocument(device, 9511, "CR-D2", "CR", "602", 1, 6e11)) changes.push_back(c);
  changes.push_back(Movement(device, 9513, "CR-D2", "602", 1, 1, 6e11));
  changes.push_back(Change(device, "inv_stock", stock, "UPDATE",
                           Json{{"id", stock},
                                {"product_id", 602},
                                {"warehouse_id", 501},
                                {"qty", 12},
                                {"cost_amount", 999999999999.0},
                                {"avg_cost", 83333333333.0}}));
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 7);
  ASSERT_EQ(up.data()["refused"].size(), 2u) << up.data().dump();
  EXPECT_EQ(up.data()["refused"][0]["record_id"], "9511");
  EXPECT_EQ(up.data()["refused"][0]["reason"], "库存金额超出允许范围");
  EXPECT_EQ(up.data()["refused"][1]["record_id"], "9513");
  EXPECT_EQ(up.data()["refused"][1]["reason"], "库存流水的单据 CR-D2 尚未过账");
  EXPECT_EQ(Count("SELECT status FROM biz_doc_header WHERE id = 9511"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE doc_no = 'CR-D2'"), 0);
  EXPECT_DOUBLE_EQ(Stock("qty"), 11);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 600000000050);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
  // The server still moves the row.
  Sell("602", 1);
  EXPECT_DOUBLE_EQ(Stock("qty"), 10);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});

  // Members the server does not hold take their balances from its logs (a member deleted by a device
  // and sent again): past the bounds, the member is refused.
  for (const char* sql :
       {"INSERT INTO mbr_recharge_log (id, tenant_id, member_id, change_type, change_amount, bonus_amount, "
        "before_balance, after_balance) VALUES (9611, 1, 9601, 'recharge', 600000000000, 0, 0, 0), "
        "(9612, 1, 9601, 'recharge', 600000000000, 0, 0, 0)",
        "INSERT INTO mbr_points_log (id, tenant_id, member_id, change_type, change_points, before_points, "
        "after_points) VALUES (9621, 1, 9602, 'earn', 600000000000, 0, 0), "
        "(9622, 1, 9602, 'earn', 600000000000, 0, 0)"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  struct Case {
    int64_t id;
    Json snapshot;
    std::string reason;
  };
  const Case members[] = {
      {9601, Json{{"id", 9601}, {"member_name", "甲"}, {"mobile", "13900000011"}},
       "会员储值余额超出允许范围"},
      {9602, Json{{"id", 9602}, {"member_name", "乙"}, {"mobile", "13900000012"}}, "会员积分超出允许范围"},
  };
  for (const auto& c : members) {
    SCOPED_TRACE(c.id);
    auto m = Upload(device, Json::array({Change(device, "mbr_member", c.id, "INSERT", c.snapshot)}));
    ASSERT_EQ(m.code(), 0) << m.body.dump();
    EXPECT_EQ(Outcome(m.data()), c.reason) << m.data().dump();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_member WHERE id = " + std::to_string(c.id)), 0);
  }

  // The shop as the uploads left it restores from its own backup.
  const std::string text = testing::ExportedText(api_.repos().db, 1);
  auto doc = service::migration::SpooledDocument::ReadText(
      text, service::migration::SpooledDocument::Shape::kDocument, std::filesystem::temp_directory_path());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  auto restored = service::migration::ImportService(api_.repos().db).Import(8, **doc);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_amount FROM inv_stock WHERE tenant_id = 8 AND qty = 10"),
                   Stock("cost_amount"));
}

// A device's till sale moves the server's stock row of its product and warehouse by the server's own
// movement, at the server's average, whatever row and movement the device sent beside it: the row stays
// the sum of its ledger, and so does every sale after it.
TEST_F(SyncFiguresTest, ADevicesSaleMovesTheServersRowWhateverRowTheDeviceSent) {
  const std::string device = Register();
  Purchase(10, 4, "602");  // 10 pieces worth 40.00
  Json own_row = DeviceSale(device, 9701, "T-D1", "602", 3, -99);
  own_row.push_back(Change(device, "inv_stock", 9790, "INSERT",
                           Json{{"id", 9790},
                                {"product_id", 602},
                                {"warehouse_id", 501},
                                {"qty", -3},
                                {"cost_amount", -12},
                                {"avg_cost", 4}}));
  auto up = Upload(device, own_row);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 4);
  EXPECT_FALSE(up.data().contains("refused")) << up.data().dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE id = 9790"), 0);
  EXPECT_DOUBLE_EQ(Stock("qty"), 7);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 28);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
  Sell("602", 1);
  EXPECT_DOUBLE_EQ(Stock("qty"), 6);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 24);

  // A sale sent without its row's update, and one of a product the warehouse never held: that row is
  // made for it, under the server's own id.
  Json alone = DeviceSale(device, 9711, "T-D2", "602", 2, -8);
  for (const auto& c : DeviceSale(device, 9721, "T-D3", "601", 1, -5)) alone.push_back(c);
  alone.push_back(Change(device, "inv_stock", 9791, "INSERT",
                         Json{{"id", 9791},
                              {"product_id", 601},
                              {"warehouse_id", 501},
                              {"qty", 5},
                              {"cost_amount", 99},
                              {"avg_cost", 1}}));
  up = Upload(device, alone);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 7) << up.data().dump();
  EXPECT_DOUBLE_EQ(Stock("qty"), 4);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 16);
  // Goods the server never held leave at what it knows they cost (nothing here), not at the device's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE product_id = 601 AND qty = -1 AND cost_amount = 0"),
            1);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
  // The devices are handed the rows as the server moved them, and the server's movements.
  auto down = Download(Register("other"), 0);
  ASSERT_EQ(down.code(), 0) << down.body.dump();
  const std::string row = std::to_string(Count("SELECT id FROM inv_stock WHERE product_id = 601"));
  EXPECT_EQ(LatestSnapshot(down.data()["changes"], "inv_stock", row).value("qty", 0.0), -1);
  int server_moves = 0;
  for (const auto& c : down.data()["changes"]) {
    if (c["table_name"] == "inv_stock_log" && c["device_id"] == device) ++server_moves;
  }
  EXPECT_EQ(server_moves, 3);
}

// A device's movement says only what happened: it is taken under its document as the device last wrote it,
// in the status the device's step left it (the server took that step itself with its header), and refused
// naming the document otherwise. A desktop's void of a receipt it synced is the server's void of it; a
// receipt under a number the server's own receipt has is refused with its line and movement; the voids put
// back what each document moved, once.
TEST_F(SyncFiguresTest, AMovementIsTakenOnlyUnderTheDocumentAsTheDeviceLastWroteIt) {
  const std::string device = Register();
  Purchase(10, 4, "602");  // 10 worth 40
  Json receipt = DeviceDocument(device, 9801, "CR-D1", "CR", "602", 4, 3);
  receipt.push_back(Movement(device, 9803, "CR-D1", "602", 1, 4, 12));
  auto up = Upload(device, receipt);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  ASSERT_EQ(up.data()["applied"], 4) << up.data().dump();
  ASSERT_DOUBLE_EQ(Stock("qty"), 14);
  ASSERT_DOUBLE_EQ(Stock("cost_amount"), 52);

  const std::string server_no = Purchase(10, 3, "601");  // the server's receipt: 10 of 601 at 3.00
  auto named = [](const std::string& no, const char* why) { return "库存流水的单据 " + no + why; };
  Json voided = receipt[0];
  Json header = Json::parse(voided["data_snapshot"].get<std::string>());
  header["status"] = 9;
  voided["operation"] = "UPDATE";
  voided["data_snapshot"] = header.dump();
  Json collision = DeviceDocument(device, 9811, server_no, "CR", "601", 5, 4);
  collision.push_back(Movement(device, 9813, server_no, "601", 1, 5, 20));
  struct Case {
    const char* name;
    Json changes;
    std::vector<std::string> outcomes;  // per change: "taken" or the refusal
    double qty_602;                     // what the server holds of 602 after it
  };
  const Case cases[] = {
      {"the device voids the receipt it synced",
       Json::array({voided, Movement(device, 9804, "CR-D1", "602", -1, 4, -12, "CR-VOID")}),
       {"taken", "taken"},
       10},
      {"a receipt under the server's number",
       collision,
       {"写入失败: 单据编号已存在", "单据明细的单据 " + server_no + " 已被他处更改",
        "新单据只能为草稿或已保存", named(server_no, " 已被他处更改")},
       10},
      {"a movement without its document",
       Json::array({Movement(device, 9821, "CR-D9", "602", 1, 1, 3)}),
       {named("CR-D9", " 不在服务器上")},
       10},
      {"a movement under the server's receipt",
       Json::array({Movement(device, 9822, server_no, "601", 1, 1, 3)}),
       {named(server_no, " 已被他处更改")},
       10},
      {"a draft's movement",
       [&] {
         Json draft = DeviceDocument(device, 9831, "CR-D3", "CR", "602", 1, 3, 1);
         draft.push_back(Movement(device, 9833, "CR-D3", "602", 1, 1, 3));
         return draft;
       }(),
       {"taken", "taken", named("CR-D3", " 尚未过账")},
       10},
      {"the void sent again with a movement of its own",
       Json::array({voided, Movement(device, 9805, "CR-D1", "602", -1, 4, -12, "CR-VOID")}),
       {"taken", "taken"},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up = Upload(device, c.changes);
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    // The refusals come in the upload's order.
    const Json refused = up.data().value("refused", Json::array());
    size_t next = 0;
    for (size_t i = 0; i < c.changes.size(); ++i) {
      const std::string record = c.changes[i]["record_id"];
      std::string outcome = "taken";
      if (next < refused.size() && refused[next]["record_id"] == record) outcome = refused[next++]["reason"];
      EXPECT_EQ(outcome, c.outcomes[i]) << record;
    }
    EXPECT_EQ(next, refused.size()) << up.data().dump();
    EXPECT_DOUBLE_EQ(Stock("qty"), c.qty_602);
    EXPECT_DOUBLE_EQ(Stock("qty", "601"), 10);
    EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
  }
  // The device's void put back the 4 its receipt brought, at what they came in at; the server's void puts
  // back what its own receipt moved.
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 40);
  EXPECT_EQ(Count("SELECT status FROM biz_doc_header WHERE id = 9801"), 9);
  Audit(server_no, "void");
  EXPECT_DOUBLE_EQ(Stock("qty", "601"), 0);
  EXPECT_DOUBLE_EQ(Stock("cost_amount", "601"), 0);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
}

// A value is stored as it was sent or refused: a decimal text for a line's cost or quantity is the number
// it reads as (the server's audit moves the stock by it), and a value the ledger cannot keep as sent is
// refused with its line.
TEST_F(SyncFiguresTest, ALinesValuesAreTheNumbersTheyStandForOrRefused) {
  const std::string device = Register();
  Purchase(10, 4, "602");
  struct Case {
    Json qty, cost;
    std::string outcome;
    double moved;  // the value the audit brought in
  };
  const Case cases[] = {
      {1, "7.77", "taken", 7.77},
      {"2", "4", "taken", 8},
      {1, 7.77, "taken", 7.77},
      {1.00001, 3, "单据明细的数量超出允许的小数位", 0},
      {1, "abc", "biz_doc_line.cost_price 不是数值", 0},
  };
  int64_t id = 9900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qty.dump() + " at " + c.cost.dump());
    const std::string no = "CR-V" + std::to_string(id);
    Json changes = DeviceDocument(device, id, no, "CR", "602", 1, 1);
    Json line = Json::parse(changes[1]["data_snapshot"].get<std::string>());
    line["qty"] = c.qty;
    line["cost_price"] = c.cost;
    changes[1]["data_snapshot"] = line.dump();
    const double qty_before = Stock("qty"), value_before = Stock("cost_amount");
    auto up = Upload(device, changes);
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    const std::string outcome =
        up.data().contains("refused") ? up.data()["refused"][0]["reason"].get<std::string>() : "taken";
    EXPECT_EQ(outcome, c.outcome) << up.data().dump();
    EXPECT_DOUBLE_EQ(Stock("cost_amount"), core::roundTwo(value_before + c.moved));
    if (c.outcome == "taken") {
      EXPECT_DOUBLE_EQ(Stock("qty"), qty_before + Figure("SELECT qty FROM biz_doc_line WHERE id = " +
                                                         std::to_string(id + 1)));
    } else {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM biz_doc_line WHERE id = " + std::to_string(id + 1)), 0);
      EXPECT_DOUBLE_EQ(Stock("qty"), qty_before);
    }
    EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
    id += 10;
  }
}

// A device's movement keeps the ledger's rules and its tenant: product and warehouse the uploader's, a
// quantity above zero, goods coming in worth nothing or more and goods going out worth nothing or less.
TEST_F(SyncFiguresTest, AMovementOutsideTheLedgersRulesIsRefusedWithItsReason) {
  const std::string device = Register();
  Purchase(10, 3, "602");  // 10 worth 30
  for (const char* sql :
       {"INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (699, 2, 'B-1', '别家')",
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (599, 2, 'BW', "
        "'别家仓')"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  struct Case {
    const char* name;
    std::string product;
    int64_t warehouse;
    int direction;
    double qty, amount;
    std::string reason;
  };
  const Case cases[] = {
      {"another tenant's product", "699", 501, 1, 1, 3, "商品不存在"},
      {"a product nobody holds", "698", 501, 1, 1, 3, "商品不存在"},
      {"another tenant's warehouse", "602", 599, 1, 1, 3, "仓库不存在"},
      {"goods coming in worth less than nothing", "602", 501, 1, 1, -1000, "入库流水的金额不能为负"},
      {"a negative line's goods going out worth more than nothing", "602", 501, 1, -5, 5,
       "出库流水的金额不能为正"},
      {"no quantity", "602", 501, 1, 0, 3, "库存流水的数量不能为零"},
      {"goods going out worth more than nothing", "602", 501, -1, 1, 5, "出库流水的金额不能为正"},
  };
  int64_t id = 97000;
  double received = 0;  // what the device's receipts brought, each audited by the server's engine
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string no = "CR-R" + std::to_string(id);
    Json changes = DeviceDocument(device, id, no, "CR", "602", 1, 3);
    Json movement = Movement(device, id + 2, no, c.product, c.direction, c.qty, c.amount);
    Json snapshot = Json::parse(movement["data_snapshot"].get<std::string>());
    snapshot["warehouse_id"] = c.warehouse;
    movement["data_snapshot"] = snapshot.dump();
    changes.push_back(movement);
    auto up = Upload(device, changes);
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(Outcome(up.data()), c.reason) << up.data().dump();
    ++received;
    EXPECT_DOUBLE_EQ(Stock("qty"), 10 + received);
    EXPECT_DOUBLE_EQ(Stock("cost_amount"), 30 + 3 * received);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE tenant_id = 1 AND (product_id NOT IN (601, 602) OR "
                    "warehouse_id <> 501)"),
              0);
    EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
    id += 10;
  }
}

// A till's sale at its own stale average takes the server's: goods on hand are never worth less than
// nothing, and the server's next sale is costed at what its goods cost. The movement keeps its date, and
// A till's sale at its own stale average takes the server's: the server's till step moves the goods at
// what they cost the server, dated as it takes the line, and the sale's line keeps that cost. The device is
// handed its line at the server's cost; the other devices the server's movement.
TEST_F(SyncFiguresTest, ADevicesSaleTakesTheServersAverageAndItsDate) {
  const std::string device = Register();
  Purchase(5, 1.9, "602");  // 5 worth 9.50
  const int64_t logged = Count("SELECT COALESCE(MAX(version), 0) FROM sync_changelog");
  auto up = Upload(device, DeviceSale(device, 96000, "T-D1", "602", 4, -40));
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_FALSE(up.data().contains("refused")) << up.data().dump();
  EXPECT_DOUBLE_EQ(Stock("qty"), 1);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 1.9);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE id = 96002"), 0);
  EXPECT_DOUBLE_EQ(Figure("SELECT amount FROM inv_stock_log WHERE doc_no = 'T-D1'"), -7.6);
  EXPECT_DOUBLE_EQ(Figure("SELECT cost_price FROM pos_transaction_line WHERE id = 96001"), 1.9);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE created_at IS NULL"), 0);
  // Today's flow lists it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE doc_no = 'T-D1' AND created_at >= '" +
                  core::NowUTCText().substr(0, 10) + "'"),
            1);
  const Json handed = Download(device, logged).data()["changes"];
  EXPECT_DOUBLE_EQ(LatestSnapshot(handed, "pos_transaction_line", "96001").value("cost_price", -1.0), 1.9)
      << handed.dump();
  const Json others = Download(Register("other"), logged).data()["changes"];
  int moved = 0;
  for (const auto& c : others) {
    if (c["table_name"] != "inv_stock_log") continue;
    ++moved;
    EXPECT_DOUBLE_EQ(Json::parse(c["data_snapshot"].get<std::string>())["amount"].get<double>(), -7.6);
  }
  EXPECT_EQ(moved, 1) << others.dump();
  Sell("602", 1);
  EXPECT_DOUBLE_EQ(Stock("qty"), 0);
  EXPECT_DOUBLE_EQ(Stock("cost_amount"), 0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM inv_stock_log WHERE product_id = 602 AND direction = -1 AND amount > 0"),
      0);
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
}

// A change's record_id is its snapshot's id: a change of one row logged under another would pass the
// conflict test of the row it writes and never reach the devices that hold it.
TEST_F(SyncFiguresTest, AChangeWhoseRecordIsNotItsSnapshotsIdIsRefused) {
  const std::string device = Register();
  const std::string pid = CreateProduct("芬达")["id"];
  // The server set its price.
  ASSERT_TRUE(api_.db().Exec("UPDATE md_product SET retail_price = 12.5 WHERE id = " + pid).ok());
  service::sync::ChangelogDecorator server(api_.repos().sync_changelog);
  Json priced = {{"id", pid}, {"retail_price", 12.5}};
  ASSERT_TRUE(server.RecordChange(1, "md_product", std::stoll(pid), "UPDATE", &priced).ok());
  const int64_t logged = Count("SELECT COUNT(*) FROM sync_changelog");
  const Json snapshot = {{"id", pid}, {"product_code", "X"}, {"product_name", "芬达"}, {"retail_price", 9.9}};
  Json no_id = snapshot;
  no_id.erase("id");
  const std::string reason = "快照的 id 与变更的 record_id 不符";
  for (const auto& change : {Change(device, "md_product", 88001, "UPDATE", snapshot),
                             Change(device, "md_product", 88002, "INSERT", snapshot),
                             Change(device, "md_product", std::stoll(pid), "UPDATE", no_id)}) {
    SCOPED_TRACE(change.dump());
    auto up = Upload(device, Json::array({change}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(up.data()["applied"], 0);
    EXPECT_EQ(Outcome(up.data()), reason);
  }
  EXPECT_DOUBLE_EQ(Figure("SELECT retail_price FROM md_product WHERE id = " + pid), 12.5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), logged);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_conflict_log"), 0);
}

// Two devices' uploads in random steps beside the server's own purchases, sales, voids and refunds: their
// documents, till sales, voids, numbers the server holds, batches sent again, movements alone or past the
// bounds, stale stock rows. After every step each stock row is the sum of its ledger, no figure is past
// the bounds, and every movement is the server's own, under a document or sale the server holds.
TEST_F(SyncFiguresTest, RandomUploadsBesideTheServersWorkKeepEveryRowTheSumOfItsLedger) {
  const std::string devices[] = {Register("a"), Register("b")};
  const std::string products[] = {"601", "602"};
  std::mt19937 rng(20250301);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  struct Doc {
    int64_t id;
    std::string no, product;
    double qty, price;
  };
  std::vector<std::string> server_receipts;
  std::vector<std::pair<std::string, std::string>> server_sales;  // number, product
  std::vector<std::pair<std::string, Doc>> device_docs;           // device, document
  std::vector<std::pair<std::string, Json>> batches;
  std::map<int64_t, std::pair<std::string, int64_t>> movements;  // movement -> its document's table and id
  int64_t next = 100000;
  int taken = 0, refused = 0;
  Purchase(20, 5, "601");
  Purchase(20, 5, "602");
  for (int step = 0; step < 150; ++step) {
    const std::string product = products[pick(2)];
    const std::string device = devices[pick(2)];
    const int action = pick(10);
    SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
    Json batch = Json::array();
    std::string uploader = device;
    bool sent_before = false;
    auto movement = [&](const std::string& no, const std::string& table, int64_t doc, int direction,
                        double qty, double amount, const char* biz) {
      const int64_t id = next++;
      movements[id] = {table, doc};
      return Movement(device, id, no, product, direction, qty, amount, biz);
    };
    if (action == 0) {
      server_receipts.push_back(Purchase(1 + pick(5), 1 + pick(9), product));
    } else if (action == 1) {
      server_sales.emplace_back(Sell(product, 1 + pick(3)), product);
    } else if (action == 2 && !server_receipts.empty()) {
      // Refused when its goods are gone; never a failure of the server's.
      const size_t k = static_cast<size_t>(pick(static_cast<int>(server_receipts.size())));
      auto voided = api_.Post("/api/v1/documents/" + server_receipts[k] + "/void", Json::object(), staff_);
      ASSERT_NE(voided.code(), 10005) << voided.body.dump();
      server_receipts.erase(server_receipts.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (action == 3 && !server_sales.empty()) {
      const size_t k = static_cast<size_t>(pick(static_cast<int>(server_sales.size())));
      auto back =
          api_.Post("/api/v1/pos/refund",
                    Json{{"ref_txn_no", server_sales[k].first},
                         {"warehouse_id", "501"},
                         {"lines", Json::array({Json{{"product_id", server_sales[k].second}, {"qty", 1}}})}},
                    staff_);
      ASSERT_EQ(back.code(), 0) << back.body.dump();
      server_sales.erase(server_sales.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (action <= 5) {
      // A receipt or a delivery posted on the device, sometimes under a number the server holds, past the
      // bounds, or with its movement before its document.
      const bool in = action == 4;
      const double qty = 1 + pick(4), price = 1 + pick(9);
      const int64_t id = next;
      next += 2;
      std::string no = std::string(in ? "CR-" : "SC-") + device + "-" + std::to_string(id);
      if (pick(5) == 0 && !server_receipts.empty()) {
        no = server_receipts[static_cast<size_t>(pick(static_cast<int>(server_receipts.size())))];
      }
      const double amount = in && pick(8) == 0 ? 6e11 : (in ? 1 : -1) * qty * price;
      batch = DeviceDocument(device, id, no, in ? "CR" : "SC", product, qty, price);
      Json moved = movement(no, "biz_doc_header", id, in ? 1 : -1, qty, amount, in ? "CR" : "SC");
      if (pick(6) == 0) {
        batch.insert(batch.begin(), moved);
      } else {
        batch.push_back(moved);
      }
      device_docs.emplace_back(device, Doc{id, no, product, qty, price});
    } else if (action == 6) {
      const int64_t id = next;
      next += 2;
      const double qty = 1 + pick(3);
      const std::string no = "T-" + device + "-" + std::to_string(id);
      batch = DeviceSale(device, id, no, product, qty, -qty * 5);
      batch.erase(batch.end() - 1);
      batch.push_back(movement(no, "pos_transaction", id, -1, qty, -qty * 5, "POS"));
    } else if (action == 7 && !device_docs.empty()) {
      // The device voids one of its documents: the header voided and the goods moved back.
      const auto& [owner, d] = device_docs[static_cast<size_t>(pick(static_cast<int>(device_docs.size())))];
      Json header =
          Json::parse(DeviceDocument(owner, d.id, d.no, "CR", d.product, d.qty, d.price)[0]["data_snapshot"]
                          .get<std::string>());
      header["status"] = 9;
      uploader = owner;
      batch.push_back(Change(owner, "biz_doc_header", d.id, "UPDATE", header));
      const int64_t id = next++;
      movements[id] = {"biz_doc_header", d.id};
      batch.push_back(Movement(owner, id, d.no, d.product, -1, d.qty, -d.qty * d.price));
    } else if (action == 8 && !batches.empty()) {
      const auto& [owner, again] = batches[static_cast<size_t>(pick(static_cast<int>(batches.size())))];
      uploader = owner;
      batch = again;
      sent_before = true;
    } else {
      // The device's stale copy of a stock row, and a movement under no document of the upload.
      const int64_t held = Count(
          "SELECT COALESCE(MAX(id), 0) FROM inv_stock WHERE warehouse_id = 501 AND product_id = " + product);
      if (held != 0) {
        batch.push_back(Change(device, "inv_stock", held, "UPDATE",
                               Json{{"id", held},
                                    {"product_id", std::stoll(product)},
                                    {"warehouse_id", 501},
                                    {"qty", pick(50)},
                                    {"cost_amount", pick(500)},
                                    {"avg_cost", pick(10)}}));
      }
      batch.push_back(movement("CR-NONE", "biz_doc_header", 0, 1, 1, 3, "CR"));
    }
    if (!batch.empty()) {
      if (!sent_before) batches.emplace_back(uploader, batch);
      auto up = Upload(uploader, batch);
      ASSERT_EQ(up.code(), 0) << up.body.dump();
      taken += up.data().value("applied", 0);
      refused += static_cast<int>(up.data().value("refused", Json::array()).size());
    }
    // Every row the sum of its ledger, and every movement under a document or sale the server holds: the
    // server's own, entered as it took the device's steps; never one the device drew.
    const std::vector<std::string> faults = LedgerFaults();
    ASSERT_EQ(faults, std::vector<std::string>{});
    for (const auto& [id, doc] : movements) {
      ASSERT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE id = " + std::to_string(id)), 0) << id;
    }
  }
  // The walk went both ways.
  EXPECT_GT(taken, 10);
  EXPECT_GT(refused, 10);
}

// Two server programs over one database take two devices' uploads at once, beside the first server's own
// till sales of the same products: every movement is taken and moves its row, and every row stays the sum
// of its ledger.
TEST_F(SyncFiguresTest, UploadsOnTwoServersBesideSalesKeepEveryRowTheSumOfItsLedger) {
  const std::string devices[] = {Register("a"), Register("b")};
  Purchase(100, 5, "601");
  Purchase(100, 5, "602");
  constexpr int kUploads = 15, kSales = 4;
  std::vector<std::shared_ptr<db::Database>> handles;
  std::vector<std::unique_ptr<service::sync::SyncService>> servers;
  for (int i = 0; i < 2; ++i) {
    handles.push_back(api_.temp_db().OpenAnother(4));
    auto repos = repo::NewRepos(api_.temp_db().driver(), handles.back());
    ASSERT_TRUE(repos.ok());
    servers.push_back(std::make_unique<service::sync::SyncService>(*repos));
  }
  std::vector<std::string> failures;
  std::mutex mu;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      for (int u = 0; u < kUploads; ++u) {
        service::sync::UploadReq req{devices[d], {}};
        for (int k = 0; k < kSales; ++k) {
          const int64_t id = 200000 + (d * kUploads + u) * 100 + k * 10;
          const std::string product = k % 2 == 0 ? "601" : "602";
          for (const auto& c : DeviceSale(devices[d], id, "T-" + std::to_string(id), product, 1, -5)) {
            req.changes.push_back({0, c["table_name"], std::stoll(c["record_id"].get<std::string>()),
                                   c["operation"], c["data_snapshot"], devices[d]});
          }
        }
        auto up = servers[static_cast<size_t>(d)]->Upload(1, req);
        if (!up.ok() || up->applied != 3 * kSales || !up->refused.empty()) {
          fail(up.ok() ? "refused: " + (up->refused.empty() ? std::string("?") : up->refused[0].reason)
                       : up.error().Text());
        }
      }
    });
  }
  constexpr int kSold = 20;
  for (int i = 0; i < kSold; ++i) Sell(i % 2 == 0 ? "602" : "601", 1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(LedgerFaults(), std::vector<std::string>{});
  // 100 bought of each, a piece a sale sold by the devices and by the server.
  EXPECT_DOUBLE_EQ(Stock("qty", "601") + Stock("qty", "602"), 200 - 2 * kUploads * kSales - kSold);
  for (auto& h : handles) h->Close();
}

// A device's till sales, refund, held order and shift, and its receipts, reach the server under the numbers
// the device drew. The server's own till then sells, refunds, parks an order and opens a shift, and its back
// office saves a document of every type, each at the first try under a number nobody held; then two server
// programs over the one database do the same at once, past more numbers the device took meanwhile.
TEST_F(SyncFiguresTest, TheServersOwnNumbersStepPastTheNumbersDevicesUploaded) {
  const std::string device = Register();
  const std::string boss = api_.SignInWithEveryPermission(1, 102);
  const std::string date = core::FormatLocal(core::SystemClock().Now(), "%Y%m%d");
  auto till_no = [&](const char* prefix, int seq) {
    return service::docno::FormatTillNo(prefix, date, 1, seq);
  };
  auto doc_no = [&](const char* type, int seq) { return service::docno::Format(type, date, "0001", seq); };
  std::set<std::string> held;
  // The device's records of one upload: till sales `sales`, receipts `receipts`, and once a refund, a held
  // order and a shift.
  int64_t next_id = 70000;
  auto device_log = [&](std::vector<int> sales, std::vector<int> receipts, bool once) {
    Json changes = Json::array();
    auto add = [&](const Json& more) {
      for (const auto& c : more) changes.push_back(c);
    };
    // A new record of the device under `no`, which the device now holds.
    auto record = [&](const std::string& no) {
      held.insert(no);
      return next_id += 10;
    };
    for (int seq : sales) {
      const std::string no = till_no("POS", seq);
      add(DeviceSale(device, record(no), no, "601", 1, -5));
    }
    for (int seq : receipts) {
      const std::string no = doc_no("CR", seq);
      add(DeviceDocument(device, record(no), no, "CR", "602", 10, 3));
      changes.push_back(Movement(device, next_id + 5, no, "602", 1, 10, 30));
    }
    if (once) {
      const int64_t refund_id = record(till_no("RTN", 1));
      changes.push_back(Change(device, "pos_transaction", refund_id, "INSERT",
                               Json{{"id", refund_id},
                                    {"txn_no", till_no("RTN", 1)},
                                    {"warehouse_id", 501},
                                    {"txn_type", "refund"},
                                    {"ref_txn_no", till_no("POS", 1)},
                                    {"total_qty", 1},
                                    {"total_amount", 20},
                                    {"paid_amount", 20}}));
      const int64_t parked_id = record(till_no("PND", 1));
      changes.push_back(Change(device, "pos_pending_order", parked_id, "INSERT",
                               Json{{"id", parked_id},
                                    {"pending_no", till_no("PND", 1)},
                                    {"cashier_id", 555},
                                    {"cart_data", "[]"}}));
      const int64_t shift_id = record(till_no("SFT", 1));
      changes.push_back(Change(device, "pos_shift", shift_id, "INSERT",
                               Json{{"id", shift_id},
                                    {"shift_no", till_no("SFT", 1)},
                                    {"cashier_id", 555},
                                    {"start_time", core::FormatLocal(core::SystemClock().Now())},
                                    {"status", 0}}));
    }
    auto up = Upload(device, changes);
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(up.data()["applied"], changes.size()) << up.data().dump();
    EXPECT_TRUE(up.data().value("refused", Json::array()).empty()) << up.data().dump();
  };
  device_log({1, 2}, {1, 2}, true);

  const std::string sale = Sell("601", 1);
  EXPECT_EQ(sale, till_no("POS", 3));
  auto refund = api_.Post("/api/v1/pos/refund",
                          Json{{"ref_txn_no", sale},
                               {"warehouse_id", "501"},
                               {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}}})}},
                          boss);
  ASSERT_EQ(refund.code(), 0) << refund.body.dump();
  EXPECT_EQ(refund.data()["txn_no"], till_no("RTN", 2));
  auto parked = api_.Post("/api/v1/pos/pending", Json{{"cart_data", "[]"}}, boss);
  ASSERT_EQ(parked.code(), 0) << parked.body.dump();
  EXPECT_EQ(parked.data()["pending_no"], till_no("PND", 2));
  auto shift = api_.Post("/api/v1/pos/shift/start", Json::object(), boss);
  ASSERT_EQ(shift.code(), 0) << shift.body.dump();
  EXPECT_EQ(shift.data()["shift_no"], till_no("SFT", 2));
  for (const char* type : {"CR", "CT", "CD", "SC", "ST", "SD", "KI", "KO", "KP", "KT", "KJ"}) {
    Json body = {{"doc_type", type},
                 {"warehouse_id", "501"},
                 {"status", 1},
                 {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}, {"price", 5}}})}};
    if (std::string(type) == "KT") body["target_warehouse_id"] = "502";
    auto doc = api_.Post("/api/v1/documents", body, boss);
    ASSERT_EQ(doc.code(), 0) << type << ": " << doc.body.dump();
    EXPECT_EQ(doc.data()["doc_no"], doc_no(type, std::string(type) == "CR" ? 3 : 1));
  }

  // Two programs at once, past the device's next sales and receipts.
  device_log({5, 6, 7}, {5, 6}, false);
  auto handle = api_.temp_db().OpenAnother(8);
  auto repos = repo::NewRepos(api_.temp_db().driver(), handle);
  ASSERT_TRUE(repos.ok());
  const auto till = service::pos::BuildTillServices(*repos);
  const auto office = http::handler::BuildDocumentServices(*repos);
  constexpr int kEach = 6;
  std::mutex mu;
  std::vector<std::string> numbers, failures;
  auto took = [&](bool ok, const std::string& number_or_why) {
    std::lock_guard lock(mu);
    (ok ? numbers : failures).push_back(number_or_why);
  };
  std::thread second([&] {
    for (int i = 0; i < kEach; ++i) {
      service::pos::CheckoutReq req;
      req.warehouse_id = 501;
      req.lines = {service::pos::CartLine{601, "", "商品", "", "", "", 1, 20, 0}};
      req.payments = {service::pos::PaymentLine{0, "现金", 20, 0}};
      auto sold = till.checkout->Checkout(1, req);
      took(sold.ok(), sold.ok() ? sold->txn_no : sold.error().Text());
      service::document::CreateReq doc;
      doc.doc_type = "CR";
      doc.warehouse_id = 501;
      doc.status = 1;
      service::document::LineReq line;
      line.product_id = 601;
      line.qty = 1;
      line.price = 5;
      doc.lines = {line};
      auto saved = office.documents->Create(1, 102, doc);
      took(saved.ok(), saved.ok() ? saved->doc_no : saved.error().Text());
    }
  });
  for (int i = 0; i < kEach; ++i) {
    auto sold =
        api_.Post("/api/v1/pos/checkout",
                  Json{{"warehouse_id", "501"},
                       {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}, {"sell_price", 20}}})},
                       {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 20}}})}},
                  boss);
    took(sold.code() == 0, sold.code() == 0 ? sold.data().value("txn_no", "") : sold.body.dump());
    auto saved =
        api_.Post("/api/v1/documents",
                  Json{{"doc_type", "CR"},
                       {"warehouse_id", "501"},
                       {"status", 1},
                       {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}, {"price", 5}}})}},
                  boss);
    took(saved.code() == 0, saved.code() == 0 ? saved.data().value("doc_no", "") : saved.body.dump());
  }
  second.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::set<std::string> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(4 * kEach));
  for (const auto& no : numbers) EXPECT_FALSE(held.contains(no)) << no;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_transaction WHERE txn_type = 'sale'"), 5 + 1 + 2 * kEach);
  handle->Close();
}

// One change costs what its own row holds, whatever the row's history: with 20,000 logged changes of the
// server (a stock row changes with every sale) or of the device itself, a device's change of the row is
// looked up, met and applied with the work of a row with one, counted as SQLite's virtual-machine steps.
// Every statement the upload ran is then explained on the engine under test over the same rows: none walks
// a table or a whole index, nor sorts (SQLite's query plan; MariaDB's EXPLAIN, run by ANALYZE, which also
// counts the rows each step read).
TEST(SyncUploadCostTest, AChangeCostsWhatItsRowHoldsWhateverItsHistory) {
  testing::TempDb tdb;                // the engine under test, where the statements are explained
  testing::TempDb counted("sqlite");  // where they run and are counted
  const std::string numbers = testing::Integers(5);
  // Rows 1..4 of each table: a stock row and a product with one change of the server's, the same with
  // 20,000, and with 20,000 of the device's own after one of the server's (and one of the device's).
  std::vector<std::string> setup = {
      "INSERT INTO sync_device (id, tenant_id, device_id, device_name, last_version, status) VALUES "
      "(1, 1, 'TILL01', 'till', 0, 1)",
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W5', 'w')",
  };
  for (int r = 1; r <= 4; ++r) {
    const std::string id = std::to_string(r);
    setup.push_back("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (" + id +
                    ", 1, 'P" + id + "', 'p')");
    setup.push_back(
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) "
        "VALUES (" +
        id + ", 1, 501, " + id + ", 0, 0, 0)");
  }
  int64_t version = 0;
  auto log = [&](const char* table, int record, const char* device, int rows) {
    setup.push_back(
        "INSERT INTO sync_changelog (id, tenant_id, version, table_name, record_id, operation, "
        "data_snapshot, device_id, synced) SELECT " +
        std::to_string(900000000 + version) + " + n, 1, " + std::to_string(version + 1) + " + n, '" + table +
        "', " + std::to_string(record) + ", 'UPDATE', '{}', '" + device + "', 0 FROM " + numbers +
        " WHERE n < " + std::to_string(rows));
    version += rows;
  };
  for (const char* table : {"inv_stock", "md_product"}) {
    log(table, 1, "SERVER", 1);
    log(table, 2, "SERVER", 20000);
    log(table, 3, "SERVER", 1);
    log(table, 3, "TILL01", 1);
    log(table, 4, "SERVER", 1);
    log(table, 4, "TILL01", 20000);
  }
  for (auto* db : {&tdb, &counted}) {
    for (const auto& sql : setup) ASSERT_TRUE((*db)->Exec(sql).ok()) << sql.substr(0, 200);
  }
  if (tdb.driver() == "mysql") {
    ASSERT_TRUE(tdb->Exec("ANALYZE TABLE sync_changelog").ok());
  }

  auto repos = repo::NewRepos("sqlite", counted.db()).value();
  service::sync::SyncService sync(counted.db(), repos.sync_changelog, repos.sync_device, repos.sync_conflict);
  // The statements the writer runs, with their values in place.
  testing::StatementTrace trace(*counted);
  int round = 0;
  auto measured = [&](const char* table, int record) -> int64_t {
    ++round;
    const std::string snapshot =
        std::string(table) == "inv_stock"
            ? Json{{"id", record}, {"warehouse_id", 501}, {"product_id", record}, {"qty", round}}.dump()
            : Json{{"id", record},
                   {"product_code", "P" + std::to_string(record)},
                   {"product_name", "r" + std::to_string(round)}}
                  .dump();
    service::sync::UploadReq req{"TILL01", {{0, table, record, "UPDATE", snapshot, "TILL01"}}};
    testing::WorkCounter work(*counted, false);
    work.Start();
    trace.Start();
    auto up = sync.Upload(1, req);
    trace.Stop();
    const int64_t n = work.Stop();
    EXPECT_TRUE(up.ok() && up->refused.empty()) << (up.ok() ? "" : up.error().Text());
    return n;
  };
  for (const char* table : {"inv_stock", "md_product"}) {
    SCOPED_TRACE(table);
    const int64_t quiet = measured(table, 1);
    const int64_t busy = measured(table, 2);
    EXPECT_LE(busy, 3 * quiet) << "one server change " << quiet << ", 20,000 " << busy;
    const int64_t own_quiet = measured(table, 3);
    const int64_t own_busy = measured(table, 4);
    EXPECT_LE(own_busy, 3 * own_quiet) << "one own change " << own_quiet << ", 20,000 " << own_busy;
  }

  // A device's posted receipt with its movement, then taken back, its till sale with its line and movement
  // and a refund of it, a product with its opening stock, a stock row and a member new to the server: the
  // statements of the engine's steps, the till's, and the movement, stock and member rules.
  auto change = [](const char* table, int64_t id, const char* op, const Json& row) {
    return service::sync::UploadChange{0, table, id, op, row.dump(), "TILL01"};
  };
  const Json receipt = {{"id", 7001},          {"doc_no", "CR-T1"},
                        {"doc_type", "CR"},    {"doc_date", "2025-03-01"},
                        {"warehouse_id", 501}, {"status", 1}};
  Json posted = receipt;
  posted["status"] = 2;
  auto movement = [&](int64_t id, int64_t product, const char* no, const char* biz, int direction,
                      double amount) {
    return change("inv_stock_log", id, "INSERT",
                  Json{{"id", id},
                       {"warehouse_id", 501},
                       {"product_id", product},
                       {"doc_no", no},
                       {"biz_type", biz},
                       {"direction", direction},
                       {"qty", 1},
                       {"amount", amount}});
  };
  service::sync::UploadReq moves{
      "TILL01",
      {change("biz_doc_header", 7001, "INSERT", receipt),
       change("biz_doc_line", 7002, "INSERT",
              Json{{"id", 7002},
                   {"doc_no", "CR-T1"},
                   {"line_no", 1},
                   {"product_id", 1},
                   {"qty", 1},
                   {"price", 3}}),
       change("biz_doc_header", 7001, "UPDATE", posted), movement(7003, 1, "CR-T1", "CR", 1, 3),
       change("pos_transaction", 7004, "INSERT",
              Json{{"id", 7004}, {"txn_no", "T-T1"}, {"warehouse_id", 501}}),
       change("pos_transaction_line", 7011, "INSERT",
              Json{{"id", 7011}, {"txn_no", "T-T1"}, {"line_no", 1}, {"product_id", 1}, {"qty", 1}}),
       movement(7005, 1, "T-T1", "POS", -1, -3),
       change("pos_transaction", 7012, "INSERT",
              Json{{"id", 7012},
                   {"txn_no", "R-T1"},
                   {"warehouse_id", 501},
                   {"txn_type", "refund"},
                   {"ref_txn_no", "T-T1"}}),
       change("pos_transaction_line", 7013, "INSERT",
              Json{{"id", 7013}, {"txn_no", "R-T1"}, {"line_no", 1}, {"product_id", 1}, {"qty", 1}}),
       change("biz_doc_header", 7001, "UPDATE", receipt), movement(7014, 1, "CR-T1", "CR-UNAUDIT", -1, -3),
       change("md_product", 7006, "INSERT",
              Json{{"id", 7006}, {"product_code", "P7006"}, {"product_name", "n"}}),
       movement(7007, 7006, "INIT-P7006", "INIT", 1, 2),
       change("inv_stock", 7008, "INSERT", Json{{"id", 7008}, {"warehouse_id", 501}, {"product_id", 7009}}),
       change("mbr_member", 7010, "INSERT",
              Json{{"id", 7010}, {"member_name", "m"}, {"mobile", "13900000000"}})}};
  trace.Start();
  auto moved = sync.Upload(1, moves);
  trace.Stop();
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->applied, 15);
  EXPECT_TRUE(moved->refused.empty()) << moved->refused.front().reason;

  // Each statement that reads, explained where it would run.
  const int explained = testing::ExpectReadsBounded(tdb, trace.statements());
  EXPECT_GT(explained, 40);
}

// A change that fails only as it is written (a unique value another row holds, a column the table
// requires) is refused with why, like one the server sees it cannot take: not counted, never logged,
// never handed to another device, and the rows it met stay as they were. The rest of the upload goes
// through. A device's copy of a stock row is taken but never written (the server's row moves only with
// its own movements): the devices are handed the server's row where the copy differs.
TEST_F(SyncApiTest, ChangesThatFailAsTheyAreWrittenAreRefusedAndNeverPassedOn) {
  const std::string device = Register(), other = Register("other");
  for (const char* sql :
       {"INSERT INTO md_barcode (id, tenant_id, product_id, barcode) VALUES (41, 1, 1, '0690001')",
        "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (43, 1, 'C-1', '可乐')",
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
        "(44, 1, 501, 43, 7, 70, 10)"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  const Json held = Rows("SELECT * FROM md_barcode WHERE id = 41");
  const Json held_product = Rows("SELECT * FROM md_product WHERE id = 43");
  const Json held_stock = Rows("SELECT * FROM inv_stock WHERE id = 44");
  struct Case {
    const char* table;
    int64_t record;
    Json snapshot;
    std::string reason;  // empty: taken
    bool stored = true;  // a change taken leaves its row
  };
  const Case cases[] = {
      {"md_barcode", 42, Json{{"id", 42}, {"product_id", 2}, {"barcode", "0690001"}}, "写入失败: 条码已存在"},
      {"md_product", 45, Json{{"id", 45}, {"product_code", "C-1"}, {"product_name", "雪碧"}},
       "写入失败: 商品编码已存在"},
      {"md_product", 46, Json{{"id", 46}, {"product_code", "C-3"}}, "写入失败: 数据库或服务器内部错误"},
      {"inv_stock", 47, Json{{"id", 47}, {"warehouse_id", 501}, {"product_id", 43}, {"qty", 1}}, "", false},
      {"md_brand", 48, Json{{"id", 48}, {"brand_name", "新牌"}}, ""},
  };
  Json changes = Json::array();
  for (const auto& c : cases) changes.push_back(Change(device, c.table, c.record, "INSERT", c.snapshot));
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 2);
  EXPECT_FALSE(up.data().contains("conflicts"));
  ASSERT_EQ(up.data()["refused"].size(), 3u) << up.data().dump();
  size_t next = 0;
  for (const auto& c : cases) {
    const std::string row = "FROM " + std::string(c.table) + " WHERE id = " + std::to_string(c.record);
    EXPECT_EQ(Count("SELECT COUNT(*) " + row), c.reason.empty() && c.stored ? 1 : 0) << row;
    if (c.reason.empty()) continue;
    const Json& r = up.data()["refused"][next++];
    EXPECT_EQ(r["record_id"], std::to_string(c.record));
    EXPECT_EQ(r["reason"], c.reason) << c.table;
  }
  EXPECT_EQ(Rows("SELECT * FROM md_barcode WHERE id = 41"), held);
  EXPECT_EQ(Rows("SELECT * FROM md_product WHERE id = 43"), held_product);
  EXPECT_EQ(Rows("SELECT * FROM inv_stock WHERE id = 44"), held_stock);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_conflict_log"), 0);
  auto down = Download(other, 0);
  ASSERT_EQ(down.code(), 0) << down.body.dump();
  ASSERT_EQ(down.data()["changes"].size(), 2u);
  EXPECT_EQ(down.data()["changes"][0]["record_id"], "48");
  EXPECT_EQ(down.data()["changes"][1]["record_id"], "44");
  EXPECT_EQ(down.data()["changes"][1]["device_id"], "SERVER");
}

// A change the server cannot apply (a table it does not synchronise, a row of another tenant, a
// snapshot it cannot write) is answered as refused, with why, and neither logged nor handed to the
// tenant's other devices; the other tenant's rows stay as they were. A row nobody holds is no refusal.
TEST_F(SyncApiTest, UploadRefusesWhatItCannotApplyAndLogsNothingOfIt) {
  std::string device = Register(), other = Register("other");
  for (const char* sql :
       {"INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (7001, 2, 'X', "
        "'别家商品')",
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
        "(7002, 2, 1, 7001, 9, 90, 10)",
        "INSERT INTO mbr_member (id, tenant_id, member_name, mobile) VALUES (7003, 2, '别家会员', "
        "'13700000000')"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  struct Case {
    const char* table;
    int64_t record;
    const char* operation;
    std::string snapshot;
    std::string reason;  // empty: taken
  };
  const std::string foreign = "记录不属于本租户";
  const std::vector<Case> cases = {
      {"md_product", 7001, "UPDATE", R"({"id":7001,"product_code":"X","product_name":"改"})", foreign},
      {"md_product", 7001, "DELETE", "", foreign},
      {"md_product", 8001, "INSERT", R"({"id":7001,"product_code":"Y","product_name":"换"})",
       "快照的 id 与变更的 record_id 不符"},
      {"inv_stock", 7002, "UPDATE", R"({"id":7002,"product_id":7001,"warehouse_id":1,"qty":0})", foreign},
      {"mbr_member", 7003, "DELETE", "", foreign},
      {"mbr_member", 7003, "UPDATE", R"({"id":7003,"member_name":"改","mobile":"13700000000"})", foreign},
      {"sys_user", 100, "UPDATE", R"({"id":100,"status":0})", "数据表不在同步范围内: sys_user"},
      {"MD_BRAND", 8002, "INSERT", R"({"id":8002,"brand_name":"a"})", "数据表不在同步范围内: MD_BRAND"},
      {"md_brand", 8003, "MERGE", R"({"id":8003,"brand_name":"b"})", "未知的操作: MERGE"},
      {"md_brand", 8004, "INSERT", "[8004]", "数据快照不是 JSON 对象"},
      {"md_brand", 8005, "INSERT", R"({"id":8005,"Brand_name":"c"})", "无效的列名: \"Brand_name\""},
      {"md_brand", 8006, "INSERT", R"({"id":8006,"brand_name":"d","sort_order":1.5})",
       "md_brand.sort_order 不是整数"},
      // Taken: a new row, and the deletion of a row the server never held.
      {"md_brand", 8101, "INSERT", R"({"id":8101,"brand_name":"新牌"})", ""},
      {"md_brand", 8102, "DELETE", "", ""},
  };
  Json changes = Json::array();
  for (const auto& c : cases) {
    changes.push_back({{"table_name", c.table},
                       {"record_id", c.record},
                       {"operation", c.operation},
                       {"data_snapshot", c.snapshot},
                       {"device_id", device}});
  }
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 2);
  EXPECT_FALSE(up.data().contains("conflicts"));
  const Json& refused = up.data()["refused"];
  size_t next = 0;
  for (const auto& c : cases) {
    if (c.reason.empty()) continue;
    ASSERT_LT(next, refused.size()) << c.table << " " << c.record;
    const Json& r = refused[next++];
    EXPECT_EQ(r["table_name"], c.table);
    EXPECT_EQ(r["record_id"], std::to_string(c.record));
    EXPECT_EQ(r["reason"], c.reason) << c.table << " " << c.record;
  }
  EXPECT_EQ(next, refused.size());

  // Logged: the two taken changes and nothing else; the other device is handed those two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE record_id IN (8101, 8102)"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_conflict_log"), 0);
  auto down = Download(other, 0);
  ASSERT_EQ(down.code(), 0) << down.body.dump();
  ASSERT_EQ(down.data()["changes"].size(), 2u);
  EXPECT_EQ(down.data()["changes"][0]["record_id"], "8101");
  EXPECT_EQ(down.data()["changes"][1]["record_id"], "8102");

  // Tenant 2's rows are as they were; of tenant 1's only the new brand was written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE id = 7001 AND tenant_id = 2 AND product_name = "
                  "'别家商品'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE id = 8001"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE id = 7002 AND tenant_id = 2 AND qty = 9"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mbr_member WHERE id = 7003 AND tenant_id = 2 AND member_name = "
                  "'别家会员'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id BETWEEN 8002 AND 8006"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id = 8101 AND tenant_id = 1"), 1);

  // An upload of refused changes only commits nothing and leaves the bookmark where it was.
  const int64_t bookmark = api_.repos().sync_device->GetByDeviceID(1, device)->last_version;
  auto only = Upload(device, Json::array({changes[0], changes[6]}));
  ASSERT_EQ(only.code(), 0) << only.body.dump();
  EXPECT_EQ(only.data()["applied"], 0);
  EXPECT_EQ(only.data()["refused"].size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), 2);
  EXPECT_EQ(api_.repos().sync_device->GetByDeviceID(1, device)->last_version, bookmark);
}

// An insert of a row the server already holds meets what others logged of it as an update does: the
// server's row wins, or for a member the server's figures are worked in. A device's copy of a stock row
// is never written. An insert of a row the server does not hold, or that nobody else logged, is taken as
// before.
TEST_F(SyncApiTest, AnInsertOfAHeldRowMeetsTheConflictTestAsAnUpdate) {
  const std::string device = Register();
  const std::string pid = CreateProduct("server side")["id"];  // logged by the server
  for (const char* sql :
       {"INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (51, 1, 'U-1', "
        "'unlogged')",
        "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty, cost_amount, avg_cost) VALUES "
        "(52, 1, 501, 51, 7, 70, 10)",
        "INSERT INTO mbr_member (id, tenant_id, member_name, mobile, stored_balance) VALUES (53, 1, '张三', "
        "'13900000003', 0)"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  service::sync::ChangelogDecorator server(api_.repos().sync_changelog);
  for (auto [table, id] : {std::pair<const char*, int64_t>{"inv_stock", 52}, {"mbr_member", 53}}) {
    Json row = {{"id", std::to_string(id)}};
    ASSERT_TRUE(server.RecordChange(1, table, id, "UPDATE", &row).ok());
  }
  // Logged by another device, and no longer held.
  service::sync::ChangelogDecorator elsewhere(api_.repos().sync_changelog, "OTHER1");
  Json gone = {{"id", "54"}};
  ASSERT_TRUE(elsewhere.RecordChange(1, "md_brand", 54, "DELETE", &gone).ok());

  struct Case {
    const char* table;
    int64_t record;
    Json snapshot;
    const char* outcome;
    const char* check;  // counts 1 when the row reads as it should afterwards
  };
  const int64_t product = std::stoll(pid);
  const Case cases[] = {
      {"md_product", product, Json{{"id", pid}, {"product_code", "X-1"}, {"product_name", "device side"}},
       "remote_win", "SELECT COUNT(*) FROM md_product WHERE product_name = 'server side'"},
      {"md_product", 51, Json{{"id", 51}, {"product_code", "U-1"}, {"product_name", "device side"}}, "taken",
       "SELECT COUNT(*) FROM md_product WHERE id = 51 AND product_name = 'device side'"},
      {"inv_stock", 52, Json{{"id", 52}, {"warehouse_id", 501}, {"product_id", 51}, {"qty", 1}}, "taken",
       "SELECT COUNT(*) FROM inv_stock WHERE id = 52 AND qty = 7 AND cost_amount = 70"},
      {"mbr_member", 53,
       Json{{"id", 53}, {"member_name", "张三丰"}, {"mobile", "13900000003"}, {"stored_balance", 500}},
       "merged",
       "SELECT COUNT(*) FROM mbr_member WHERE id = 53 AND member_name = '张三丰' AND stored_balance = 0"},
      {"md_brand", 54, Json{{"id", 54}, {"brand_name", "新牌"}}, "taken",
       "SELECT COUNT(*) FROM md_brand WHERE id = 54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + std::string(" ") + std::to_string(c.record));
    auto up = Upload(device, Json::array({Change(device, c.table, c.record, "INSERT", c.snapshot)}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(Outcome(up.data()), c.outcome) << up.data().dump();
    EXPECT_EQ(up.data()["applied"], c.outcome == std::string("remote_win") ? 0 : 1);
    EXPECT_EQ(Count(c.check), 1) << c.check;
  }
}

// What the server recorded is the server's, logged or not (imported, or written with its own SQL): a
// device's write or deletion of a document the server posted or of a line of one, of a till sale, its
// lines and payments, or of a stock movement is refused with why, and the row stays as it was. A
// document still editable, and new till sales and movements, are taken.
TEST_F(SyncApiTest, WhatTheServerRecordedIsNeverRewrittenByAnUpload) {
  const std::string device = Register();
  for (const char* sql : kShopRows) ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  for (const char* sql :
       {"INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, status) VALUES "
        "(61, 1, 'SC-1', 'SC', '2025-03-01', 2), (62, 1, 'SC-2', 'SC', '2025-03-01', 0), "
        "(63, 1, 'SC-3', 'SC', '2025-03-01', 9), (75, 1, 'SC-5', 'SC', '2025-03-01', 1)",
        "INSERT INTO biz_doc_line (id, tenant_id, doc_no, line_no, product_id, qty, price, cost_price) "
        "VALUES "
        "(64, 1, 'SC-1', 1, 601, 8, 20, 15), (65, 1, 'SC-2', 1, 601, 8, 20, 0)",
        "INSERT INTO pos_transaction (id, tenant_id, txn_no, total_amount, paid_amount) VALUES "
        "(66, 1, 'T-1', 40, 40)",
        "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty, sell_price, "
        "amount, cost_price) VALUES (67, 1, 'T-1', 1, 601, 2, 20, 40, 15)",
        "INSERT INTO pos_payment (id, tenant_id, txn_no, method_name, amount) VALUES (68, 1, 'T-1', '现金', "
        "40)",
        "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, "
        "qty, cost_price) VALUES (69, 1, 501, 601, 'SC-1', 'SC', -1, 8, 15)"}) {
    ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
  }
  const char* kRecorded[] = {"biz_doc_header WHERE id IN (61, 63)", "biz_doc_line WHERE id = 64",
                             "pos_transaction WHERE id = 66",       "pos_transaction_line WHERE id = 67",
                             "pos_payment WHERE id = 68",           "inv_stock_log WHERE id = 69"};
  Json before = Json::array();
  for (const char* rows : kRecorded) before.push_back(Rows(std::string("SELECT * FROM ") + rows));

  const std::string doc = "单据状态不允许编辑", till = "收银记录不允许修改", moves = "库存流水不允许修改";
  const std::string unsent = "单据明细的单据 SC-1 未随本次上传写入";
  const Json line = {{"id", 64}, {"doc_no", "SC-1"}, {"line_no", 1},   {"product_id", 601},
                     {"qty", 8}, {"price", 20},      {"cost_price", 1}};
  Json moved_line = line;
  moved_line["id"] = 65;
  struct Case {
    const char* table;
    int64_t record;
    const char* op;
    Json snapshot;
    std::string outcome;
  };
  const Case cases[] = {
      {"biz_doc_header", 61, "UPDATE",
       Json{{"id", 61}, {"doc_no", "SC-1"}, {"doc_type", "SC"}, {"doc_date", "2025-03-01"}, {"status", 0}},
       doc},
      {"biz_doc_header", 61, "INSERT",
       Json{{"id", 61}, {"doc_no", "SC-1"}, {"doc_type", "SC"}, {"doc_date", "2025-03-01"}, {"status", 0}},
       doc},
      {"biz_doc_header", 61, "DELETE", nullptr, doc},
      // Nor is a document the device never wrote posted for it.
      {"biz_doc_header", 75, "UPDATE",
       Json{{"id", 75}, {"doc_no", "SC-5"}, {"doc_type", "SC"}, {"doc_date", "2025-03-01"}, {"status", 2}},
       "状态变更的单据 SC-5 未随本次上传写入"},
      {"biz_doc_header", 63, "DELETE", nullptr, doc},
      // A line of a document the device never wrote, named: neither written nor deleted, moved into it
      // from an editable one, nor added to it.
      {"biz_doc_line", 64, "INSERT", line, unsent},
      {"biz_doc_line", 64, "DELETE", nullptr, unsent},
      {"biz_doc_line", 65, "UPDATE", moved_line, unsent},
      {"biz_doc_line", 70, "INSERT",
       Json{{"id", 70}, {"doc_no", "SC-1"}, {"line_no", 2}, {"product_id", 601}, {"qty", 1}}, unsent},
      {"pos_transaction", 66, "UPDATE", Json{{"id", 66}, {"txn_no", "T-1"}, {"total_amount", 0}}, till},
      {"pos_transaction", 66, "DELETE", nullptr, till},
      {"pos_transaction_line", 67, "INSERT",
       Json{
           {"id", 67}, {"txn_no", "T-1"}, {"line_no", 1}, {"product_id", 601}, {"qty", 2}, {"cost_price", 0}},
       till},
      {"pos_payment", 68, "DELETE", nullptr, till},
      {"inv_stock_log", 69, "INSERT",
       Json{{"id", 69},
            {"warehouse_id", 501},
            {"product_id", 601},
            {"doc_no", "SC-1"},
            {"biz_type", "SC"},
            {"direction", -1},
            {"qty", 8},
            {"cost_price", 12.5}},
       moves},
      {"inv_stock_log", 69, "DELETE", nullptr, moves},
      // Taken: a document still a draft, its line, and a new till sale.
      {"biz_doc_header", 62, "UPDATE",
       Json{{"id", 62}, {"doc_no", "SC-2"}, {"doc_type", "SC"}, {"doc_date", "2025-03-02"}, {"status", 0}},
       "taken"},
      {"biz_doc_line", 65, "UPDATE",
       Json{{"id", 65}, {"doc_no", "SC-2"}, {"line_no", 1}, {"product_id", 601}, {"qty", 9}}, "taken"},
      {"pos_transaction", 71, "INSERT",
       Json{{"id", 71}, {"txn_no", "T-2"}, {"warehouse_id", 501}, {"total_amount", 20}}, "taken"},
      {"pos_transaction_line", 72, "INSERT",
       Json{{"id", 72}, {"txn_no", "T-2"}, {"line_no", 1}, {"product_id", 601}, {"qty", 1}}, "taken"},
      {"pos_payment", 73, "INSERT", Json{{"id", 73}, {"txn_no", "T-2"}, {"amount", 20}}, "taken"},
      // A movement belongs to a document the device wrote, never to the server's till sale.
      {"inv_stock_log", 74, "INSERT",
       Json{{"id", 74},
            {"warehouse_id", 501},
            {"product_id", 601},
            {"doc_no", "T-1"},
            {"biz_type", "POS"},
            {"direction", -1},
            {"qty", 1}},
       "库存流水的单据 T-1 未随本次上传写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.record) + " " + c.op);
    auto up = Upload(device, Json::array({Change(device, c.table, c.record, c.op, c.snapshot)}));
    ASSERT_EQ(up.code(), 0) << up.body.dump();
    EXPECT_EQ(Outcome(up.data()), c.outcome) << up.data().dump();
  }
  Json after = Json::array();
  for (const char* rows : kRecorded) after.push_back(Rows(std::string("SELECT * FROM ") + rows));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM biz_doc_line WHERE id = 70"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM biz_doc_line WHERE id = 65 AND doc_no = 'SC-2' AND qty = 9"), 1);
  // The taken ones only, and what the sale's line moved: the server's movement as the device's, its stock
  // row and the line at the cost the server's ledger took as the server's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE device_id = 'SERVER'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock_log WHERE doc_no = 'T-2' AND direction = -1 AND qty = 1"),
            1);
}

TEST_F(SyncApiTest, UploadRefusals) {
  std::string device = Register();
  std::string other = Register("other");
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"not json", "{oops", 10001, "JSON解析失败: "},
      {"snapshot as object",
       Json{{"device_id", device},
            {"changes", {{{"table_name", "md_brand"}, {"data_snapshot", Json::object()}}}}}
           .dump(),
       10001, "JSON解析失败: "},
      {"unknown device", Json{{"device_id", "NOPE00"}, {"changes", Json::array()}}.dump(), 10001,
       "设备未注册: NOPE00 (tenant=1)"},
      {"change of another device",
       Json{{"device_id", device},
            {"changes",
             {{{"table_name", "md_brand"}, {"record_id", 1}, {"operation", "INSERT"}, {"device_id", other}}}}}
           .dump(),
       10001, "变更的设备与请求的设备不符"},
  };
  for (const auto& c : cases) {
    auto r = api_.PostRaw("/api/v1/sync/upload", c.body, token_);
    EXPECT_EQ(r.code(), c.code) << c.name << " " << r.body.dump();
    EXPECT_EQ(r.message().rfind(c.message_prefix, 0), 0u) << c.name << " " << r.message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog"), 0);

  // A disabled device is refused; record_id as a quoted decimal or a number reads alike.
  auto list = api_.Get("/api/v1/sync/devices", token_);
  ASSERT_EQ(list.data().size(), 2u);
  std::string other_row;
  for (const auto& d : list.data())
    if (d["device_id"] == other) other_row = d["id"].get<std::string>();
  ASSERT_EQ(api_.Put("/api/v1/sync/devices/" + other_row, Json{{"device_name", "other"}}, token_).code(), 0);
  EXPECT_EQ(Upload(other, Json::array()).code(), 10003);
  EXPECT_EQ(Download(other, 0).code(), 10003);

  auto empty = Upload(device, Json::array());
  EXPECT_EQ(empty.data(), (Json{{"applied", 0}}));
  auto mixed =
      Upload(device, Json::array({{{"table_name", "md_brand"}, {"record_id", "12"}, {"operation", "DELETE"}},
                                  {{"table_name", "md_brand"}, {"record_id", 13}, {"operation", "DELETE"}}}));
  EXPECT_EQ(mixed.data()["applied"], 2);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sync_changelog WHERE record_id IN (12, 13) AND data_snapshot IS NULL"), 2);
}

TEST_F(SyncApiTest, DownloadPagesOtherDevicesChanges) {
  std::string device = Register();
  LogAs(device, 3);  // its own changes never come back
  LogAs("OTHER1", 250);
  struct Page {
    size_t changes;
    bool has_more;
    int64_t new_version;
  };
  const Page pages[] = {{100, true, 103}, {100, true, 203}, {50, false, 253}, {0, false, 253}};
  for (bool follow : {false, true}) {
    // Once sending 0 (the stored bookmark follows), once sending each answer's new_version.
    ASSERT_TRUE(api_.repos().sync_device->UpdateLastSync(1, device, 0).ok());
    int64_t last = 0;
    for (const auto& p : pages) {
      auto r = Download(device, follow ? last : 0);
      ASSERT_EQ(r.code(), 0) << r.body.dump();
      const Json& changes = r.data()["changes"];
      EXPECT_EQ(changes.is_null() ? 0u : changes.size(), p.changes);
      EXPECT_EQ(r.data()["has_more"], p.has_more);
      EXPECT_EQ(r.data()["new_version"], p.new_version);
      for (const auto& c : changes) EXPECT_EQ(c["device_id"], "OTHER1");
      last = r.data()["new_version"].get<int64_t>();
    }
  }
}

TEST_F(SyncApiTest, ConcurrentWritersTakeDistinctConsecutiveVersions) {
  constexpr int kThreads = 8, kEach = 20;
  service::sync::ChangelogDecorator recorder(api_.repos().sync_changelog);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Json row = {{"n", i}};
        recorder.Track(1, "md_unit", t * 1000 + i, "UPDATE", &row);
        recorder.Track(2, "md_unit", t * 1000 + i, "UPDATE", &row);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int64_t tenant : {1, 2}) {
    auto versions = api_.db().Select<int64_t>(
        "SELECT version FROM sync_changelog WHERE tenant_id = :t ORDER BY version", {{"t", tenant}});
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < versions->size(); ++i) EXPECT_EQ((*versions)[i], static_cast<int64_t>(i + 1));
  }
}

// A write's changes recorded together inside its transaction take consecutive versions in their order,
// with the snapshot text the one-by-one path writes, also while other writers record alone or together
// (more rows than one statement takes included).
TEST_F(SyncApiTest, ChangesRecordedTogetherTakeConsecutiveVersionsInOrder) {
  service::sync::ChangelogDecorator recorder(api_.repos().sync_changelog);
  model::SyncChangelog probe;
  probe.id = 77;
  probe.table_name = "md_unit";
  probe.data_snapshot = core::NullString("名\"\n\x01");
  const std::string probe_text = core::ToJson(probe).dump(-1, ' ', false, Json::error_handler_t::replace);
  struct Case {
    const char* name;
    int rows;
  };
  const Case cases[] = {{"one", 1}, {"a few", 5}, {"more than one statement", 70}};
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& c : cases) {
        std::vector<repo::TrackedChange> changes;
        for (int i = 0; i < c.rows; ++i) {
          changes.push_back(repo::ChangeOf("md_unit", t * 1000 + i, "UPDATE", probe));
          // Tables outside the change log and rows without a record are kept apart as one by one.
          changes.push_back(repo::TrackedChange{"sys_user", 5, "UPDATE", false, {}});
          changes.push_back(repo::TrackedChange{"md_brand", t * 1000 + i, "DELETE", true, probe_text});
        }
        auto st = db::InTx(api_.db(), [&](db::Tx& tx) { return recorder.TrackManyIn(tx, 1, changes); });
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
        Json row = {{"n", t}};
        recorder.Track(1, "md_unit", t, "UPDATE", &row);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = api_.db().Select<model::SyncChangelog>(
      "SELECT * FROM sync_changelog WHERE tenant_id = 1 ORDER BY version");
  ASSERT_TRUE(rows.ok());
  // Per case: two logged changes a row (the user table is not logged) and the single change after it.
  const size_t per_thread = (1 + 5 + 70) * 2 + std::size(cases);
  ASSERT_EQ(rows->size(), kThreads * per_thread);
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.version, static_cast<int64_t>(i + 1));
    if (r.table_name == "md_brand") {
      EXPECT_FALSE(r.data_snapshot.valid) << "a deletion keeps no snapshot";
      // Its update was recorded just before it, in the same batch.
      ASSERT_GT(i, 0u);
      EXPECT_EQ((*rows)[i - 1].record_id, r.record_id);
      EXPECT_EQ((*rows)[i - 1].table_name, "md_unit");
    } else if (r.record_id >= kThreads) {
      EXPECT_EQ(r.data_snapshot.value, probe_text);
    }
  }
}

TEST_F(SyncApiTest, FullUploadAndDownload) {
  std::string a = Register("a"), b = Register("b");
  CreateProduct("整表");
  ASSERT_TRUE(
      api_.db()
          .Exec("INSERT INTO md_barcode (id, tenant_id, product_id, barcode) VALUES (51, 1, 1, '0012345')")
          .ok());
  const int64_t before = *api_.repos().sync_changelog->GetLatestVersion(1);

  auto up = api_.Post("/api/v1/sync/full-upload?device_id=" + a, Json::object(), token_);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_GE(up.data()["tables_processed"], 3);  // product, barcode, seeded units and more
  const int64_t written = up.data()["total_records"].get<int64_t>();
  EXPECT_EQ(*api_.repos().sync_changelog->GetLatestVersion(1), before + written);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sync_changelog WHERE device_id = '" + a + "' AND operation = 'INSERT'"),
      written);

  auto down = api_.Post("/api/v1/sync/full-download?device_id=" + b, Json::object(), token_);
  ASSERT_EQ(down.code(), 0) << down.body.dump();
  const Json& tables = down.data()["tables"];
  ASSERT_TRUE(tables.contains("md_barcode"));
  bool found = false;
  for (const auto& row : tables["md_barcode"])
    if (row["barcode"] == "0012345") found = true;  // texts stay texts
  EXPECT_TRUE(found);
  ASSERT_TRUE(tables.contains("sys_user"));
  for (const auto& u : tables["sys_user"]) EXPECT_FALSE(u.contains("password")) << u.dump();
  EXPECT_FALSE(tables.contains("pos_pending_order"));
  auto dev = api_.repos().sync_device->GetByDeviceID(1, b);
  EXPECT_EQ(dev->last_version, *api_.repos().sync_changelog->GetLatestVersion(1));

  // Device a never gets its own full upload back.
  auto own = Download(a, before);
  EXPECT_TRUE(own.data()["changes"].is_null());

  for (const char* path :
       {"/api/v1/sync/full-upload", "/api/v1/sync/full-download", "/api/v1/sync/trigger"}) {
    EXPECT_EQ(api_.Post(path, Json::object(), token_).code(), 10001) << path;
  }
  EXPECT_EQ(api_.Get("/api/v1/sync/status", token_).code(), 10001);
  EXPECT_EQ(api_.Post("/api/v1/sync/trigger?device_id=" + a, Json::object(), token_).code(), 0);
}

TEST_F(SyncApiTest, DeviceManagementAndGates) {
  EXPECT_TRUE(api_.Get("/api/v1/sync/devices", token_).data().is_null());
  std::string d = Register("收银台1");
  auto list = api_.Get("/api/v1/sync/devices", token_);
  ASSERT_EQ(list.data().size(), 1u);
  const std::string row = list.data()[0]["id"].get<std::string>();
  EXPECT_EQ(api_.Put("/api/v1/sync/devices/abc", Json::object(), token_).code(), 10001);
  EXPECT_EQ(api_.Put("/api/v1/sync/devices/999", Json{{"device_name", "x"}}, token_).code(), 0);
  ASSERT_EQ(api_.Put("/api/v1/sync/devices/" + row,
                     Json{{"device_name", "前台"}, {"device_type", "tablet"}, {"status", 1}}, token_)
                .code(),
            0);
  list = api_.Get("/api/v1/sync/devices", token_);
  EXPECT_EQ(list.data()[0]["device_name"], "前台");
  EXPECT_EQ(list.data()[0]["device_type"], "tablet");
  ASSERT_EQ(api_.Delete("/api/v1/sync/devices/" + row, token_).code(), 0);
  EXPECT_TRUE(api_.Get("/api/v1/sync/devices", token_).data().is_null());

  // Without the sync code a signed-in user can neither exchange changes nor trigger; without the
  // settings code nor manage devices.
  std::string plain = api_.SignIn(1, 101, {"GoodsView"});
  EXPECT_EQ(api_.Post("/api/v1/sync/upload", Json::object(), plain).code(), 30003);
  EXPECT_EQ(api_.Post("/api/v1/sync/download", Json::object(), plain).code(), 30003);
  EXPECT_EQ(api_.Post("/api/v1/sync/trigger?device_id=" + d, Json::object(), plain).code(), 30003);
  EXPECT_EQ(api_.Get("/api/v1/sync/devices", plain).code(), 30003);
  std::string syncer = api_.SignIn(1, 102, {"SyncManage"});
  EXPECT_EQ(api_.Get("/api/v1/sync/conflicts", syncer).code(), 30003);
  EXPECT_EQ(api_.Post("/api/v1/sync/download", Json{{"device_id", "NOPE00"}}, syncer).code(), 10001);
}

// An upload of 10,000 changes while eight tills sell: every sale goes through, every change is recorded
// once and applied, and the device's bookmark passes no sale logged while the upload ran (the upload
// commits slice by slice, and the tills' changes fall between the slices).
TEST(SyncUploadLoadTest, LargeUploadBesideCheckoutsLosesNothing) {
  constexpr int kChanges = 10000, kTills = 8;
  constexpr int64_t kFirstBrand = 70000001;
  testing::ApiServer api;
  http::handler::InstallChangeLog(api.repos());
  http::handler::RegisterSyncRoutes(api.tenant(), api.repos());
  http::handler::RegisterPosRoutes(api.tenant(), api.repos());
  api.Start();
  ASSERT_TRUE(api.db()
                  .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
                        "(501, 1, 'W501', '门店仓')")
                  .ok());
  const std::string token = api.SignIn(1, 100, {"PosRetail", "SyncManage"});
  const Json sale = {{"warehouse_id", "501"},
                     {"lines", Json::array({Json{{"product_id", "601"},
                                                 {"product_name", "水"},
                                                 {"qty", 1},
                                                 {"sell_price", 2},
                                                 {"cost_price", 1}}})},
                     {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 2}}})}};
  ASSERT_EQ(api.Post("/api/v1/pos/checkout", sale, token).code(), 0);
  auto reg = api.Post("/api/v1/sync/register-device", Json{{"device_name", "till"}}, token);
  ASSERT_EQ(reg.code(), 0) << reg.body.dump();
  const std::string device = reg.data()["device_id"];
  // The device catches up with the log before it uploads.
  for (bool more = true; more;) {
    auto down = api.Post("/api/v1/sync/download", Json{{"device_id", device}}, token);
    ASSERT_EQ(down.code(), 0) << down.body.dump();
    more = down.data()["has_more"].get<bool>();
  }
  const int64_t caught_up = *api.repos().sync_changelog->GetLatestVersion(1);
  ASSERT_EQ(api.repos().sync_device->GetByDeviceID(1, device)->last_version, caught_up);

  service::sync::UploadReq req;
  req.device_id = device;
  for (int i = 0; i < kChanges; ++i) {
    const int64_t id = kFirstBrand + i;
    req.changes.push_back({0, "md_brand", id, "INSERT",
                           Json{{"id", id}, {"brand_name", "品牌" + std::to_string(i)}}.dump(), device});
  }

  std::atomic<bool> uploading{true};
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> sales{0};
  std::vector<std::thread> tills;
  for (int t = 0; t < kTills; ++t) {
    tills.emplace_back([&] {
      httplib::Client cli("127.0.0.1", api.port());
      cli.set_read_timeout(60, 0);
      const httplib::Headers h{{"Authorization", "Bearer " + token}};
      for (int n = 0; uploading.load() || n < 3; ++n) {
        auto r = cli.Post("/api/v1/pos/checkout", h, sale.dump(), "application/json");
        const Json j = r ? Json::parse(r->body, nullptr, false) : Json();
        if (!j.is_object() || j.value("code", -1) != 0) {
          std::lock_guard lock(mu);
          failures.push_back(r ? r->body.substr(0, 200) : "no answer");
          continue;
        }
        ++sales;
      }
    });
  }
  service::sync::SyncService sync(api.repos().db, api.repos().sync_changelog, api.repos().sync_device,
                                  api.repos().sync_conflict);
  auto up = sync.Upload(1, req);
  uploading = false;
  for (auto& t : tills) t.join();

  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->applied, kChanges);
  EXPECT_TRUE(up->conflicts.empty());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed sales, first: " << failures.front();
  EXPECT_GE(sales.load(), 3 * kTills);
  auto count = [&](const std::string& sql) {
    return *api.db().Get<int64_t>(sql, {{"d", device}, {"b", kFirstBrand}, {"v", caught_up}});
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE tenant_id = 1 AND device_id = :d"), kChanges);
  EXPECT_EQ(count("SELECT COUNT(*) FROM md_brand WHERE tenant_id = 1 AND id >= :b"), kChanges);
  // Every till sale logged after the device caught up lies above its bookmark, and comes with its next
  // download.
  const int64_t bookmark = api.repos().sync_device->GetByDeviceID(1, device)->last_version;
  const int64_t first_sale = count(
      "SELECT COALESCE(MIN(version), 0) FROM sync_changelog WHERE tenant_id = 1 AND device_id <> :d "
      "AND version > :v");
  ASSERT_GT(first_sale, 0);
  EXPECT_LT(bookmark, first_sale);
  auto down = api.Post("/api/v1/sync/download", Json{{"device_id", device}}, token);
  ASSERT_EQ(down.code(), 0);
  EXPECT_EQ(down.data()["changes"][0]["version"], first_sale);
}

TEST(SyncValuesTest, SanitizeAndIdentifiers) {
  using service::sync::SanitizeValue;
  using service::sync::ToInt64;
  const std::pair<Json, Json> cases[] = {
      {"2024-03-01T08:30:00+08:00", "2024-03-01 08:30:00"},
      {"2024-03-01T08:30:00.250Z", "2024-03-01 08:30:00"},
      {"2024-03-01T08:30:00", "2024-03-01 08:30:00"},
      {"", ""},  // whether an empty text is kept is its column's
      {"0012", "0012"},
      {12.5, 12.5},
      {Json(int64_t{9007199254740993}), Json(int64_t{9007199254740993})},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeValue(in), want) << in.dump();
  EXPECT_EQ(ToInt64(Json("9007199254740993")), 9007199254740993);
  EXPECT_EQ(ToInt64(Json(int64_t{9007199254740993})), 9007199254740993);
  EXPECT_EQ(ToInt64(Json(-3.9)), -3);
  EXPECT_EQ(ToInt64(Json("x1")), 0);
  EXPECT_EQ(ToInt64(Json(nullptr)), 0);
}

}  // namespace
}  // namespace norla
