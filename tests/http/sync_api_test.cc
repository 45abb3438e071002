// Device sync over HTTP: the change log the server's own writes leave, device registration, upload with
// conflicts, paged download, whole-table upload and download, and the version allocation under
// concurrent writers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/sync_routes.h"
#include "model/sync.h"
#include "repo/sync_repo.h"
#include "repo/sync_tracker.h"
#include "service/sync/changelog.h"
#include "service/sync/sync.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

class SyncApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::InstallChangeLog(api_.repos());
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    http::handler::RegisterSyncRoutes(api_.tenant(), api_.repos());
    api_.Start();
    token_ = api_.SignIn(1, 100, {"GoodsView", "GoodsManage", "SyncManage", "SystemConfigManage"});
  }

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
  ASSERT_EQ(up.data()["conflicts"].size(), 2u);
  EXPECT_EQ(up.data()["conflicts"][0]["resolution"], "remote_win");
  EXPECT_EQ(up.data()["conflicts"][0]["record_id"], pid);
  EXPECT_EQ(up.data()["conflicts"][1]["resolution"], "merged");

  // remote_win: the server's product stays and the update is not logged; merged: logged and applied.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE product_name = 'server side'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE table_name = 'md_product'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_changelog WHERE table_name = 'inv_stock' AND synced = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE id = 777 AND tenant_id = 1 AND qty = 5"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id = 9007199254740993 AND brand_name = '新牌' "
                  "AND created_at = '2024-03-01 08:30:00'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE id = 9007199254740992"), 0);

  auto conflicts = api_.Get("/api/v1/sync/conflicts?page=1&page_size=50", token_);
  ASSERT_EQ(conflicts.code(), 0);
  EXPECT_EQ(conflicts.data()["total"], 2);
  std::set<std::string> seen;
  for (const auto& c : conflicts.data()["items"]) {
    seen.insert(c["table_name"].get<std::string>() + ":" + c["resolution"].get<std::string>());
    if (c["table_name"] == "md_product") {
      EXPECT_EQ(Json::parse(c["local_data"].get<std::string>())["product_name"], "device side");
      EXPECT_EQ(Json::parse(c["remote_data"].get<std::string>())["product_name"], "server side");
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"md_product:remote_win", "inv_stock:merged"}));

  // The device had not yet received the server's two changes: its upload leaves the bookmark where
  // it was, so the next download still brings them (and none of its own rows).
  auto dev = api_.repos().sync_device->GetByDeviceID(1, device);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->last_version, 0);
  auto down = Download(device, 0);
  ASSERT_EQ(down.data()["changes"].size(), 2u);
  EXPECT_EQ(down.data()["changes"][0]["device_id"], "SERVER");
  EXPECT_EQ(down.data()["new_version"], 2);

  // Once caught up, an upload moves the bookmark to its own highest version.
  auto again =
      Upload(device, Json::array({{{"table_name", "md_brand"}, {"record_id", 99}, {"operation", "DELETE"}}}));
  ASSERT_EQ(again.data()["applied"], 1);
  EXPECT_EQ(api_.repos().sync_device->GetByDeviceID(1, device)->last_version,
            *api_.repos().sync_changelog->GetLatestVersion(1));
}

TEST_F(SyncApiTest, UploadNeverDeletesAnotherRowSharingAUniqueKey) {
  std::string device = Register();
  ASSERT_TRUE(
      api_.db()
          .Exec("INSERT INTO md_barcode (id, tenant_id, product_id, barcode) VALUES (41, 1, 1, '0690001')")
          .ok());
  Json changes = Json::array({{{"table_name", "md_barcode"},
                               {"record_id", 42},
                               {"operation", "INSERT"},
                               {"data_snapshot", R"({"id":42,"product_id":2,"barcode":"0690001"})"}}});
  auto up = Upload(device, changes);
  ASSERT_EQ(up.code(), 0) << up.body.dump();
  EXPECT_EQ(up.data()["applied"], 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_barcode WHERE id = 41 AND barcode = '0690001'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_barcode WHERE id = 42"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_conflict_log WHERE table_name = 'md_barcode' AND record_id = 42 "
                  "AND resolution = 'remote_win'"),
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
      {"", nullptr},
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
