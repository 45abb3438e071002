#pragma once

// Two programs of one shop for the sync tests: the cloud server, and a device (a desktop program whose own
// change log is what it uploads), with what the tests read of their databases.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "http/handler/document_routes.h"
#include "http/handler/masterdata_routes.h"
#include "http/handler/pos_routes.h"
#include "http/handler/report_routes.h"
#include "http/handler/sync_routes.h"
#include "service/sync/values.h"
#include "support/api_server.h"

namespace norla::sync_testing {

using core::Json;

// The rows a statement reads, as JSON objects.
inline Json RowsOf(db::Database& db, const std::string& sql) {
  Json out = Json::array();
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows.ok()) << sql;
  if (!rows.ok()) return out;
  while (rows->Next()) out.push_back(service::sync::RowObject<Json>(rows->row()));
  EXPECT_TRUE(rows->status().ok()) << sql;
  return out;
}

// What goes wrong with tenant 1's stock ledger, empty when nothing: a stock row that is not the sum of its
// movements (quantity, value to the cent), movements without a row, a figure past the bounds a backup
// restores, a movement under a number the server holds no document for.
inline std::vector<std::string> LedgerFaults(db::Database& db) {
  std::vector<std::string> faults;
  auto count = [&](const std::string& sql) {
    auto n = db.Get<int64_t>(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  };
  for (const auto& r : RowsOf(
           db,
           "SELECT s.id, s.qty, s.cost_amount, s.avg_cost, COALESCE(l.q, 0) AS logged_qty, "
           "COALESCE(l.a, 0) AS logged_amount FROM inv_stock s LEFT JOIN (SELECT warehouse_id, product_id, "
           "SUM(direction * qty) AS q, SUM(amount) AS a FROM inv_stock_log WHERE tenant_id = 1 "
           "GROUP BY warehouse_id, product_id) l ON l.warehouse_id = s.warehouse_id AND "
           "l.product_id = s.product_id WHERE s.tenant_id = 1")) {
    auto num = [&](const char* k) { return r[k].is_number() ? r[k].get<double>() : 0.0; };
    if (std::fabs(num("qty") - num("logged_qty")) > 1e-6 ||
        std::fabs(num("cost_amount") - num("logged_amount")) > 0.005) {
      faults.push_back("row off its ledger: " + r.dump());
    }
    for (const char* k : {"qty", "cost_amount", "avg_cost"}) {
      if (!(std::fabs(num(k)) < 1e12))
        faults.push_back(std::string("stock figure past the bounds: ") + r.dump());
    }
  }
  const int64_t rowless = count(
      "SELECT COUNT(*) FROM (SELECT DISTINCT warehouse_id, product_id FROM inv_stock_log WHERE tenant_id = "
      "1) "
      "l WHERE NOT EXISTS (SELECT 1 FROM inv_stock s WHERE s.tenant_id = 1 AND s.warehouse_id = "
      "l.warehouse_id AND s.product_id = l.product_id)");
  if (rowless != 0) faults.push_back(std::to_string(rowless) + " movements' rows missing");
  const int64_t members = count(
      "SELECT COUNT(*) FROM mbr_member WHERE ABS(stored_balance) >= 1e12 OR ABS(points_balance) >= 1e12 OR "
      "ABS(total_amount) >= 1e12");
  if (members != 0) faults.push_back(std::to_string(members) + " members past the bounds");
  const int64_t orphans = count(
      "SELECT COUNT(*) FROM inv_stock_log l WHERE l.tenant_id = 1 AND NOT EXISTS (SELECT 1 FROM "
      "biz_doc_header h WHERE h.tenant_id = 1 AND h.doc_no = l.doc_no) AND NOT EXISTS (SELECT 1 FROM "
      "pos_transaction t WHERE t.tenant_id = 1 AND t.txn_no = l.doc_no)");
  if (orphans != 0) faults.push_back(std::to_string(orphans) + " movements under no document");
  return faults;
}

// Tenant 1's two warehouses (501, 502) and two products (601, 602), as the document and device tests use
// them.
inline constexpr const char* kShopRows[] = {
    "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W1', '主仓')",
    "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (502, 1, 'W2', "
    "'门店仓')",
    "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (601, 1, 'C-1', '可乐')",
    "INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (602, 1, 'C-2', '雪碧')"};

// A till sale of `qty` of `product` at 20 each from 501 through `api`, paid in cash; its number.
inline std::string SellAt(testing::ApiServer& api, const std::string& token, const std::string& product,
                          double qty) {
  auto sale = api.Post(
      "/api/v1/pos/checkout",
      Json{{"warehouse_id", "501"},
           {"lines",
            Json::array(
                {Json{{"product_id", product}, {"product_name", "商品"}, {"qty", qty}, {"sell_price", 20}}})},
           {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 20 * qty}}})}},
      token);
  EXPECT_EQ(sale.code(), 0) << sale.body.dump();
  return sale.data().value("txn_no", "");
}

// A program of the tenant with documents, the till, reports and sync, its change log recording: the
// cloud server, or a device (a desktop program whose own change log is what it uploads). Both hold the
// same warehouse and products, as a device does after its first full download.
class Program {
 public:
  // The server on the engine of the run; a device, a desktop program, on SQLite.
  explicit Program(bool device = false) : api("standalone", device ? "sqlite" : testing::TestDriver()) {
    http::handler::InstallChangeLog(api.repos());
    http::handler::RegisterMasterDataRoutes(api.tenant(), api.repos());
    http::handler::RegisterSyncRoutes(api.tenant(), api.repos());
    documents_ = http::handler::BuildDocumentServices(api.repos());
    http::handler::RegisterDocumentRoutes(api.tenant(), api.repos(), documents_);
    http::handler::RegisterPosRoutes(api.tenant(), api.repos());
    http::handler::RegisterReportRoutes(api.tenant(), api.repos(), api.auth());
    api.Start();
    token = api.SignIn(
        1, 100,
        {"GoodsView", "GoodsManage", "SyncManage", "PurchaseCreate", "PurchaseEdit", "PurchaseAudit",
         "PurchaseVoid", "PurchaseView", "PosRetail", "PosRefund", "FinanceCostView", "ReportView"});
    for (const char* sql : kShopRows) {
      EXPECT_TRUE(api.db().Exec(sql).ok()) << sql;
    }
  }

  // The number of a document of `type` into 501 (a transfer from 501 to `target`), saved with one line
  // per (product, qty, price).
  std::string Save(const std::string& type, const std::vector<std::tuple<std::string, double, double>>& lines,
                   const char* target = nullptr) {
    Json body{{"doc_type", type}, {"warehouse_id", "501"}, {"status", 1}, {"lines", Lines(lines)}};
    if (target != nullptr) body["target_warehouse_id"] = target;
    auto doc = api.Post("/api/v1/documents", body, token);
    EXPECT_EQ(doc.code(), 0) << doc.body.dump();
    return doc.data().value("doc_no", "");
  }

  void Edit(const std::string& no, const std::string& type,
            const std::vector<std::tuple<std::string, double, double>>& lines) {
    const Json date = RowsOf(api.db(), "SELECT doc_date FROM biz_doc_header WHERE doc_no = '" + no + "'")[0];
    auto r = api.Put("/api/v1/documents/" + no,
                     Json{{"doc_type", type},
                          {"doc_date", date["doc_date"]},
                          {"warehouse_id", "501"},
                          {"status", 1},
                          {"lines", Lines(lines)}},
                     token);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
  }

  // "audit", "unaudit" or "void".
  void Act(const std::string& no, const std::string& action) {
    auto r = api.Post("/api/v1/documents/" + no + "/" + action, Json::object(), token);
    EXPECT_EQ(r.code(), 0) << action << " " << r.body.dump();
  }

  // A till sale of `qty` of `product` at 20 each from 501, paid in cash; its number.
  std::string Sell(const std::string& product, double qty) { return SellAt(api, token, product, qty); }

  // Takes back `qty` of `product` from till sale `sale` (the program's latest when empty).
  void Refund(const std::string& product, double qty, std::string sale = "") {
    if (sale.empty()) {
      const Json latest = RowsOf(api.db(), "SELECT txn_no FROM pos_transaction ORDER BY id DESC");
      ASSERT_FALSE(latest.empty());
      sale = latest[0]["txn_no"];
    }
    auto back = api.Post("/api/v1/pos/refund",
                         Json{{"ref_txn_no", sale},
                              {"warehouse_id", "501"},
                              {"lines", Json::array({Json{{"product_id", product}, {"qty", qty}}})}},
                         token);
    EXPECT_EQ(back.code(), 0) << back.body.dump();
  }

  // The newest version of the change log.
  int64_t Version() {
    auto v = api.db().Get<int64_t>("SELECT COALESCE(MAX(version), 0) FROM sync_changelog");
    return v.ok() ? *v : -1;
  }

  // The changes the program logged after version `from` up to `to`, by version, as its device sends them.
  Json LogBetween(int64_t from, int64_t to, const std::string& device) {
    Json out = Json::array();
    for (const auto& r :
         RowsOf(api.db(),
                "SELECT version, table_name, record_id, operation, data_snapshot FROM "
                "sync_changelog WHERE version > " +
                    std::to_string(from) + " AND version <= " + std::to_string(to) + " ORDER BY version")) {
      out.push_back({{"version", r["version"]},
                     {"table_name", r["table_name"]},
                     {"record_id", std::to_string(r["record_id"].get<int64_t>())},
                     {"operation", r["operation"]},
                     {"data_snapshot", r["data_snapshot"].is_string() ? r["data_snapshot"] : Json("")},
                     {"device_id", device}});
    }
    return out;
  }

  std::string Register() {
    auto r = api.Post("/api/v1/sync/register-device", Json{{"device_name", "desk"}}, token);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data().value("device_id", "");
  }

  // The upload's answer.
  Json Upload(const std::string& device, const Json& changes) {
    auto r = api.Post("/api/v1/sync/upload", Json{{"device_id", device}, {"changes", changes}}, token);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data();
  }

  testing::ApiServer api;
  std::string token;

 private:
  static Json Lines(const std::vector<std::tuple<std::string, double, double>>& lines) {
    Json out = Json::array();
    for (const auto& [product, qty, price] : lines)
      out.push_back({{"product_id", product}, {"qty", qty}, {"cost_price", price}, {"price", price}});
    return out;
  }

  http::handler::DocumentServices documents_;
};

// What the server must hold whatever part of a log it has taken: every stock row the sum of its ledger,
// no goods on hand worth less than nothing.
inline std::vector<std::string> ServerFaults(Program& server) {
  std::vector<std::string> out = LedgerFaults(server.api.db());
  auto worthless =
      server.api.db().Get<int64_t>("SELECT COUNT(*) FROM inv_stock WHERE qty > 0 AND cost_amount < 0");
  if (!worthless.ok() || *worthless != 0) out.push_back("goods on hand worth less than nothing");
  return out;
}

// What of the device the server must hold: every document's status and lines' costs, every stock row
// the device moved (nobody else moved them), every row the sum of its ledger, no goods worth less than
// nothing. Empty when the server holds it all.
inline std::vector<std::string> Differences(Program& device, Program& server) {
  std::vector<std::string> out;
  auto keyed = [](const Json& rows, const char* a, const char* b) {
    std::map<std::string, Json> m;
    for (const auto& r : rows) m[r[a].dump() + "/" + r[b].dump()] = r;
    return m;
  };
  const char* kDocs = "SELECT doc_no, status, 0 AS n FROM biz_doc_header ORDER BY doc_no";
  const char* kLines = "SELECT doc_no, line_no, qty, cost_price FROM biz_doc_line ORDER BY doc_no, line_no";
  const char* kStock =
      "SELECT warehouse_id, product_id, qty, ROUND(cost_amount, 2) AS value FROM inv_stock ORDER BY "
      "product_id";
  for (const auto& [sql, a, b] : {std::tuple{kDocs, "doc_no", "n"}, std::tuple{kLines, "doc_no", "line_no"},
                                  std::tuple{kStock, "warehouse_id", "product_id"}}) {
    auto mine = keyed(RowsOf(device.api.db(), sql), a, b);
    auto held = keyed(RowsOf(server.api.db(), sql), a, b);
    for (const auto& [key, row] : mine) {
      auto it = held.find(key);
      if (it == held.end()) {
        out.push_back("server lacks " + row.dump());
        continue;
      }
      for (const auto& [column, value] : row.items()) {
        const Json& there = it->second[column];
        const bool same = value.is_number() && there.is_number()
                              ? std::fabs(value.get<double>() - there.get<double>()) < 0.005
                              : value == there;
        if (!same) out.push_back("device " + row.dump() + " server " + it->second.dump());
      }
    }
  }
  for (const auto& fault : ServerFaults(server)) out.push_back(fault);
  return out;
}

}  // namespace norla::sync_testing
