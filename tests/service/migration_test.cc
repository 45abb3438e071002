#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/columns.h"
#include "db/db.h"
#include "model/stock.h"
#include "service/migration/export.h"
#include "service/migration/gzip.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/migration/session.h"
#include "service/migration/tables.h"
#include "support/exported_text.h"
#include "support/gzip_pieces.h"
#include "support/temp_db.h"

namespace norla::service::migration {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr int64_t kSource = 7;

// One of every kind of row of a small shop in tenant 7, with references between them. The child
// category has the smaller identifier, so the document lists it before its parent.
const char* const kFixture[] = {
    "INSERT INTO md_category (id, tenant_id, category_name, parent_id) VALUES (7101, 7, '饮料-碳酸', 7102)",
    "INSERT INTO md_category (id, tenant_id, category_name, parent_id) VALUES (7102, 7, '饮料', 0)",
    "INSERT INTO md_brand (id, tenant_id, brand_name) VALUES (7111, 7, '可乐牌')",
    "INSERT INTO md_unit (id, tenant_id, unit_name) VALUES (7121, 7, '瓶7')",
    "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name, address) VALUES "
    "(7131, 7, 'W7', '七号仓', '北路 1 号')",
    "INSERT INTO md_payment_method (id, tenant_id, method_name, method_code) VALUES (7141, 7, '现金', "
    "'cash7')",
    "INSERT INTO md_partner_category (id, tenant_id, category_name) VALUES (7151, 7, '批发')",
    "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, category_id) VALUES "
    "(7161, 7, '甲供应商', 'supplier', 7151)",
    "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type, deleted_at) VALUES "
    "(7162, 7, '已删', 'customer', '2025-01-01 00:00:00')",
    "INSERT INTO md_partner_contact (id, tenant_id, partner_id, contact_name) VALUES (7171, 7, 7161, '张三')",
    "INSERT INTO md_partner_address (id, tenant_id, partner_id, address) VALUES (7181, 7, 7161, '南路 2 号')",
    "INSERT INTO md_product (id, tenant_id, product_code, product_name, category_id, brand_id, unit_id, "
    "retail_price, created_by) VALUES (7191, 7, 'P1', '可乐 <330ml> & 罐', 7101, 7111, 7121, 3.5, NULL)",
    "INSERT INTO md_product (id, tenant_id, product_code, product_name, deleted_at) VALUES "
    "(7192, 7, 'P2', '停售', '2025-01-01 00:00:00')",
    "INSERT INTO md_barcode (id, tenant_id, product_id, barcode) VALUES (7201, 7, 7191, '6900000000017')",
    "INSERT INTO sys_user (id, tenant_id, username, password, real_name, status, created_by) VALUES "
    "(7211, 7, 'boss7', '$2a$10$abcdefghijklmnopqrstuuM8p3h8DqT1f5cYxk3o1Tj6t3Hm1Kq2e', '老板', 1, NULL)",
    "INSERT INTO sys_user (id, tenant_id, username, password, status, created_by) VALUES "
    "(7212, 7, 'clerk7', 'hash-2', 0, 7211)",
    "INSERT INTO sys_role (id, tenant_id, role_name, role_code, data_scope) VALUES "
    "(7221, 7, '超级管理员', 'super_admin', 'ALL')",
    "INSERT INTO sys_role (id, tenant_id, role_name, role_code, data_scope) VALUES "
    "(7222, 7, '收银', 'cashier7', 'SELF')",
    "INSERT INTO sys_user_role (user_id, role_id) VALUES (7211, 7221)",
    "INSERT INTO sys_user_role (user_id, role_id) VALUES (7212, 7222)",
    "INSERT INTO mbr_level (id, tenant_id, level_name) VALUES (7231, 7, '金卡')",
    "INSERT INTO mbr_member (id, tenant_id, member_name, mobile, level_id, source) VALUES "
    "(7241, 7, '李四', '13800000007', 7231, 'pos')",
    "INSERT INTO mbr_points_log (id, tenant_id, member_id, change_type, change_points, operator_id) VALUES "
    "(7251, 7, 7241, 'earn', 10, 7211)",
    "INSERT INTO mbr_consume_log (id, tenant_id, member_id, consume_type, consume_amount) VALUES "
    "(7252, 7, 7241, 'pos', 7)",
    "INSERT INTO mbr_recharge_log (id, tenant_id, member_id, change_type, change_amount) VALUES "
    "(7253, 7, 7241, 'recharge', 100)",
    "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, warehouse_id, "
    "operator_id, status) VALUES (7261, 7, 'PO-7-1', 'PO', '2025-03-14', 7161, 7131, 7211, 2)",
    "INSERT INTO biz_doc_line (id, tenant_id, doc_no, line_no, product_id, qty, price) VALUES "
    "(7271, 7, 'PO-7-1', 1, 7191, 24, 2.25)",
    "INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty) VALUES (7281, 7, 7131, 7191, 24)",
    "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty) "
    "VALUES (7291, 7, 7131, 7191, 'PO-7-1', 'purchase_in', 1, 24)",
    "INSERT INTO pos_shift (id, tenant_id, shift_no, cashier_id, start_time, cash_actual) VALUES "
    "(7301, 7, 'S7-1', 7212, '2025-03-14 01:00:00', NULL)",
    "INSERT INTO pos_transaction (id, tenant_id, txn_no, warehouse_id, cashier_id, member_id, shift_id, "
    "txn_type, total_amount) VALUES (7311, 7, 'T7-1', 7131, 7212, 7241, 7301, 'sale', 7)",
    "INSERT INTO pos_transaction_line (id, tenant_id, txn_no, line_no, product_id, qty, amount) VALUES "
    "(7321, 7, 'T7-1', 1, 7191, 2, 7)",
    "INSERT INTO pos_payment (id, tenant_id, txn_no, method_id, amount) VALUES (7331, 7, 'T7-1', 7141, 7)",
    "INSERT INTO fin_receivable (id, tenant_id, receivable_no, partner_id, total_amount) VALUES "
    "(7341, 7, 'AR-7-1', 7161, 50)",
    "INSERT INTO fin_receipt (id, tenant_id, receipt_no, partner_id, total_amount, operator_id) VALUES "
    "(7351, 7, 'RC-7-1', 7161, 50, 7211)",
    "INSERT INTO fin_receipt_line (id, tenant_id, receipt_no, receivable_id, receivable_no, amount) VALUES "
    "(7361, 7, 'RC-7-1', 7341, 'AR-7-1', 50)",
    "INSERT INTO fin_expense (id, tenant_id, expense_no, category, amount, operator_id) VALUES "
    "(7371, 7, 'EX-7-1', 'rent', 900, 7211)",
};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tdb_.db();
    for (const char* sql : kFixture) ASSERT_TRUE(db_->Exec(sql).ok()) << sql;
  }

  std::string ExportText(int64_t tenant, const WriteOptions& o = {}) {
    return ::norla::testing::ExportedText(db_, tenant, o);
  }

  std::unique_ptr<SpooledDocument> Spool(std::string_view text,
                                         SpooledDocument::Shape shape = SpooledDocument::Shape::kDocument) {
    auto doc = SpooledDocument::ReadText(text, shape, fs::temp_directory_path());
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    return doc.ok() ? std::move(doc).value() : nullptr;
  }

  int64_t Count(const std::string& sql, int64_t tenant) {
    auto n = db_->Get<int64_t>(sql, {{"t", tenant}});
    EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().Text());
    return n.ok() ? *n : -1;
  }

  // Every reference of the imported tenant points at one of its own rows.
  void ExpectReferencesInside(int64_t t) {
    const char* const checks[] = {
        "SELECT COUNT(*) FROM md_category c JOIN md_category p ON p.id=c.parent_id AND "
        "p.tenant_id=c.tenant_id "
        "WHERE c.tenant_id=:t",
        "SELECT COUNT(*) FROM md_product p JOIN md_category c ON c.id=p.category_id AND c.tenant_id=:t "
        "JOIN md_brand b ON b.id=p.brand_id AND b.tenant_id=:t JOIN md_unit u ON u.id=p.unit_id AND "
        "u.tenant_id=:t "
        "WHERE p.tenant_id=:t",
        "SELECT COUNT(*) FROM md_barcode x JOIN md_product p ON p.id=x.product_id AND p.tenant_id=:t WHERE "
        "x.tenant_id=:t",
        "SELECT COUNT(*) FROM md_partner p JOIN md_partner_category c ON c.id=p.category_id AND "
        "c.tenant_id=:t "
        "WHERE p.tenant_id=:t",
        "SELECT COUNT(*) FROM md_partner_contact x JOIN md_partner p ON p.id=x.partner_id AND p.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM md_partner_address x JOIN md_partner p ON p.id=x.partner_id AND p.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM biz_doc_header h JOIN md_partner p ON p.id=h.partner_id AND p.tenant_id=:t "
        "JOIN md_warehouse w ON w.id=h.warehouse_id AND w.tenant_id=:t JOIN sys_user u ON u.id=h.operator_id "
        "AND u.tenant_id=:t WHERE h.tenant_id=:t",
        "SELECT COUNT(*) FROM biz_doc_line l JOIN md_product p ON p.id=l.product_id AND p.tenant_id=:t "
        "WHERE l.tenant_id=:t",
        "SELECT COUNT(*) FROM inv_stock s JOIN md_product p ON p.id=s.product_id AND p.tenant_id=:t "
        "JOIN md_warehouse w ON w.id=s.warehouse_id AND w.tenant_id=:t WHERE s.tenant_id=:t",
        "SELECT COUNT(*) FROM inv_stock_log s JOIN md_product p ON p.id=s.product_id AND p.tenant_id=:t "
        "JOIN md_warehouse w ON w.id=s.warehouse_id AND w.tenant_id=:t WHERE s.tenant_id=:t",
        "SELECT COUNT(*) FROM pos_shift s JOIN sys_user u ON u.id=s.cashier_id AND u.tenant_id=:t WHERE "
        "s.tenant_id=:t",
        "SELECT COUNT(*) FROM pos_transaction x JOIN md_warehouse w ON w.id=x.warehouse_id AND "
        "w.tenant_id=:t "
        "JOIN sys_user u ON u.id=x.cashier_id AND u.tenant_id=:t JOIN mbr_member m ON m.id=x.member_id AND "
        "m.tenant_id=:t JOIN pos_shift s ON s.id=x.shift_id AND s.tenant_id=:t WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM pos_transaction_line l JOIN md_product p ON p.id=l.product_id AND "
        "p.tenant_id=:t "
        "WHERE l.tenant_id=:t",
        "SELECT COUNT(*) FROM pos_payment x JOIN md_payment_method m ON m.id=x.method_id AND m.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM mbr_member x JOIN mbr_level l ON l.id=x.level_id AND l.tenant_id=:t WHERE "
        "x.tenant_id=:t",
        "SELECT COUNT(*) FROM mbr_points_log x JOIN mbr_member m ON m.id=x.member_id AND m.tenant_id=:t "
        "JOIN sys_user u ON u.id=x.operator_id AND u.tenant_id=:t WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM mbr_consume_log x JOIN mbr_member m ON m.id=x.member_id AND m.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM mbr_recharge_log x JOIN mbr_member m ON m.id=x.member_id AND m.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM fin_receivable x JOIN md_partner p ON p.id=x.partner_id AND p.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM fin_receipt x JOIN md_partner p ON p.id=x.partner_id AND p.tenant_id=:t "
        "JOIN sys_user u ON u.id=x.operator_id AND u.tenant_id=:t WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM fin_receipt_line x JOIN fin_receivable r ON r.id=x.receivable_id AND "
        "r.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM fin_expense x JOIN sys_user u ON u.id=x.operator_id AND u.tenant_id=:t "
        "WHERE x.tenant_id=:t",
        "SELECT COUNT(*) FROM sys_user_role ur JOIN sys_user u ON u.id=ur.user_id AND u.tenant_id=:t "
        "JOIN sys_role r ON r.id=ur.role_id AND r.tenant_id=:t",
    };
    const int64_t want[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
    for (size_t i = 0; i < std::size(checks); ++i) EXPECT_EQ(Count(checks[i], t), want[i]) << checks[i];
  }

  testing::TempDb tdb_{testing::TestDriver()};
  std::shared_ptr<db::Database> db_;
};

TEST_F(MigrationTest, ExportWritesTheVersionOneDocument) {
  const Json doc = Json::parse(ExportText(kSource));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["source"], "standalone");
  // Soft-deleted products and partners stay behind; the kinds of the values are the document's.
  ASSERT_EQ(doc["products"].size(), 1u);
  const Json& p = doc["products"][0];
  EXPECT_EQ(p["id"], "7191");
  EXPECT_EQ(p["category_id"], "7101");
  EXPECT_TRUE(p["created_by"].is_null());
  EXPECT_TRUE(p["deleted_at"].is_null());
  EXPECT_EQ(p["retail_price"], 3.5);
  EXPECT_EQ(doc["partners"].size(), 1u);
  EXPECT_EQ(doc["categories"][0]["id"], "7101");  // the child first
  EXPECT_EQ(doc["categories"][1]["parent_id"], "0");
  const Json& boss = doc["users"][0];
  EXPECT_FALSE(boss.contains("password"));
  EXPECT_EQ(boss["password_hash"], "$2a$10$abcdefghijklmnopqrstuuM8p3h8DqT1f5cYxk3o1Tj6t3Hm1Kq2e");
  EXPECT_EQ(boss["created_by"], (Json{{"Int64", 0}, {"Valid", false}}));
  EXPECT_EQ(doc["users"][1]["created_by"], (Json{{"Int64", 7211}, {"Valid", true}}));
  EXPECT_EQ(doc["user_roles"].size(), 2u);
  EXPECT_TRUE(doc["pos_shifts"][0]["cash_actual"].is_null());
  EXPECT_TRUE(doc["fin_payables"].is_null());
  // The keys come in the document's order.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 38u);
  EXPECT_EQ(keys[4], "units");
  EXPECT_EQ(keys[5], "products");
  EXPECT_EQ(keys[15], "user_roles");
  EXPECT_EQ(keys[36], "fin_expenses");
  EXPECT_EQ(keys[37], "fin_event_reductions");

  // A tenant without rows: version, source and null for every array.
  const Json empty = Json::parse(ExportText(424242));
  for (auto it = empty.begin(); it != empty.end(); ++it) {
    if (it.key() != "version" && it.key() != "source") {
      EXPECT_TRUE(it->is_null()) << it.key();
    }
  }

  // The backup form: indented, with <, > and & escaped; it reads back to the same document.
  const std::string backup = ExportText(kSource, {.indent = true, .escape_html = true});
  EXPECT_NE(backup.find("\n  \"version\": 1,"), std::string::npos);
  EXPECT_NE(backup.find("\\u003c330ml\\u003e \\u0026"), std::string::npos);
  EXPECT_EQ(backup.back(), '\n');
  EXPECT_EQ(Json::parse(backup), doc);
}

TEST_F(MigrationTest, ImportRemapsEveryReferenceIntoTheNewTenant) {
  auto doc = Spool(ExportText(kSource));
  ASSERT_TRUE(doc);
  ImportService im(db_);
  auto report = im.Import(8, *doc);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  ExpectReferencesInside(8);
  EXPECT_EQ(report->Written("products"), 1);
  EXPECT_EQ(report->Written("users"), 2);
  // No row keeps a source identifier, and the address column is left to its default.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND id=7191", 8), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_warehouse WHERE tenant_id=:t AND address IS NULL", 8), 1);
  // Password hashes travel; the created super_admin role holds the tenant permissions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE tenant_id=:t AND username='boss7' AND "
                  "password='$2a$10$abcdefghijklmnopqrstuuM8p3h8DqT1f5cYxk3o1Tj6t3Hm1Kq2e'",
                  8),
            1);
  EXPECT_GT(Count("SELECT COUNT(*) FROM sys_role_permission rp JOIN sys_role r ON r.id=rp.role_id "
                  "WHERE r.tenant_id=:t AND r.role_code='super_admin'",
                  8),
            10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission rp JOIN sys_role r ON r.id=rp.role_id "
                  "WHERE r.tenant_id=:t AND r.role_code='cashier7'",
                  8),
            0);
  // The source is untouched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=:t", kSource), 2);

  // A second import of the same document stops at the first stop table's unique key (warehouses,
  // roles and users are matched now) and leaves none of its rows.
  const int64_t categories = Count("SELECT COUNT(*) FROM md_category WHERE tenant_id=:t", 8);
  auto again = im.Import(8, *doc);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), 10005);
  EXPECT_EQ(again.error().message(), "import product \"可乐 <330ml> & 罐\": 商品编码已存在");
  // The store's own text stays in the detail, for the log.
  EXPECT_NE(again.error().Text().find("UNIQUE constraint failed"), std::string::npos) << again.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_category WHERE tenant_id=:t", 8), categories);
}

// A document of an older version carries its stock movements without the value each moved: they are
// valued at quantity times cost, and a stock row whose value differs from what they add up to gets a
// settling row, so the imported rows hold the rules from the start.
TEST_F(MigrationTest, AnOlderDocumentsMovementsAreValuedAndSettledToTheirStock) {
  ASSERT_TRUE(db_->Exec("UPDATE inv_stock SET cost_amount=60, avg_cost=2.5 WHERE id=7281").ok());
  ASSERT_TRUE(db_->Exec("UPDATE inv_stock_log SET cost_price=2.25, amount=NULL WHERE id=7291").ok());
  Json text = Json::parse(ExportText(kSource));
  ASSERT_TRUE(text.contains("inv_stock_logs"));
  for (auto& row : text["inv_stock_logs"]) row.erase("amount");
  auto doc = Spool(text.dump());
  ASSERT_TRUE(doc);
  ImportService im(db_);
  auto report = im.Import(8, *doc);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  auto logs = db_->Select<model::InvStockLog>("SELECT * FROM inv_stock_log WHERE tenant_id=8 ORDER BY id");
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].amount, 54);
  EXPECT_EQ((*logs)[1].biz_type, "SETTLE");
  EXPECT_EQ((*logs)[1].amount, 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock WHERE tenant_id=:t AND cost_amount=60", 8), 1);

  // Exported again, the amounts travel as they stand.
  Json again = Json::parse(ExportText(8));
  ASSERT_EQ(again["inv_stock_logs"].size(), 2u);
  EXPECT_EQ(again["inv_stock_logs"][1]["amount"], 6);
}

TEST_F(MigrationTest, ImportRaisesTheNumberingCountersPastTheImportedNumbers) {
  // Numbers of the counters' form made on the source: a purchase order and an expense of device 0001,
  // a till sale numbered with the target tenant's four digits and one with the source's.
  const char* const rows[] = {
      "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, warehouse_id, "
      "operator_id, status) VALUES (7262, 7, 'PO2026121400010005', 'PO', '2026-12-14', 7161, 7131, 7211, 2)",
      "INSERT INTO fin_expense (id, tenant_id, expense_no, category, amount, operator_id) VALUES "
      "(7372, 7, 'EX2026121400010003', 'rent', 10, 7211)",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, warehouse_id, cashier_id, member_id, shift_id, "
      "txn_type, total_amount) VALUES (7312, 7, 'POS20261214000800012', 7131, 7212, 7241, 7301, 'sale', 7)",
      "INSERT INTO pos_transaction (id, tenant_id, txn_no, warehouse_id, cashier_id, member_id, shift_id, "
      "txn_type, total_amount) VALUES (7313, 7, 'POS2026121400070099', 7131, 7212, 7241, 7301, 'sale', 7)",
      // The target's own counters: one behind the import, one already ahead of it.
      "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) VALUES "
      "(9101, 8, 'PO', '20261214', '0001', 2)",
      "INSERT INTO biz_doc_sequence (id, tenant_id, doc_type, date_key, device_id, current_seq) VALUES "
      "(9102, 8, 'EX', '20261214', '0001', 50)",
  };
  for (const char* sql : rows) ASSERT_TRUE(db_->Exec(sql).ok()) << sql;
  auto doc = Spool(ExportText(kSource));
  ASSERT_TRUE(doc);
  auto report = ImportService(db_).Import(8, *doc);
  ASSERT_TRUE(report.ok()) << report.error().Text();

  struct Case {
    const char* type;
    const char* device;
    int64_t want;  // -1: no counter
  } cases[] = {
      {"PO", "0001", 5},    // raised to the imported number
      {"EX", "0001", 50},   // already ahead: kept
      {"POS", "", 12},      // the till counts under no device
      {"POS", "0007", -1},  // another tenant's till numbers raise nothing
      {"PO", "", -1},
  };
  for (const auto& c : cases) {
    auto seq = db_->Get<int64_t>(
        "SELECT current_seq FROM biz_doc_sequence WHERE tenant_id=8 AND doc_type=:type AND "
        "date_key='20261214' AND device_id=:device",
        {{"type", c.type}, {"device", c.device}});
    if (c.want < 0) {
      EXPECT_FALSE(seq.ok()) << c.type << "/" << c.device;
    } else {
      ASSERT_TRUE(seq.ok()) << c.type << "/" << c.device;
      EXPECT_EQ(*seq, c.want) << c.type << "/" << c.device;
    }
  }
  // Numbers of another form (typed by hand) leave the counters alone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM biz_doc_sequence WHERE tenant_id=:t", 8), 3);
}

// What a return took off an item is of use only on that item: a reduction lands on the copy's
// receivable or payable as its item_type says, and one whose item is not among the document's is left
// out rather than written pointing at nothing.
TEST_F(MigrationTest, ReductionsLandOnTheImportedItemTheirTypeNames) {
  const Json item = {{"id", "501"},         {"receivable_no", "AR-1"}, {"doc_no", "SC-1"},
                     {"total_amount", 100}, {"paid_amount", 30},       {"balance", 70},
                     {"status", 1}};
  Json payable = item;
  payable.erase("receivable_no");
  payable["id"] = "601";
  payable["payable_no"] = "AP-1";
  payable["doc_no"] = "CR-1";
  auto reduction = [](const char* id, const char* type, const char* item_id, const char* doc) {
    return Json{{"id", id},       {"source_event_id", "9"}, {"item_type", type}, {"item_id", item_id},
                {"item_no", "x"}, {"amount", 30},           {"doc_no", doc},     {"restored", 0}};
  };
  const Json doc = {{"version", 1},
                    {"fin_receivables", {item}},
                    {"fin_payables", {payable}},
                    {"fin_event_reductions",
                     {reduction("1", "receivable", "501", "ST-1"), reduction("2", "payable", "601", "CT-1"),
                      reduction("3", "receivable", "777", "ST-2"),  // no such item in the document
                      reduction("4", "payable", "501", "CT-2"),     // a receivable's number as a payable
                      reduction("5", "other", "501", "ST-3")}}};
  auto spooled = Spool(doc.dump());
  ASSERT_TRUE(spooled);
  auto report = ImportService(db_).Import(8, *spooled);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  EXPECT_EQ(report->For("fin_event_reductions").written, 2);
  EXPECT_EQ(report->For("fin_event_reductions").skipped, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_reduction r JOIN fin_receivable i ON i.id=r.item_id AND "
                  "i.tenant_id=:t WHERE r.tenant_id=:t AND r.doc_no='ST-1' AND i.receivable_no='AR-1'",
                  8),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fin_event_reduction r JOIN fin_payable i ON i.id=r.item_id AND "
                  "i.tenant_id=:t WHERE r.tenant_id=:t AND r.doc_no='CT-1' AND i.payable_no='AP-1'",
                  8),
            1);
}

TEST_F(MigrationTest, RestoreIntoASeededTenantMatchesWhatItAlreadyHas) {
  // Tenant 1 is seeded with the built-in roles, the administrator, warehouse WH001, the payment
  // methods and the units: its own backup restored after its business rows are gone lands on them.
  ASSERT_TRUE(db_->Exec("INSERT INTO md_product (id, tenant_id, product_code, product_name, unit_id) VALUES "
                        "(9001, 1, 'A1', '苹果', 1)")
                  .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO inv_stock (id, tenant_id, warehouse_id, product_id, qty) VALUES "
                        "(9002, 1, 1, 9001, 5)")
                  .ok());
  auto doc = Spool(ExportText(1));
  ASSERT_TRUE(db_->Exec("DELETE FROM md_product WHERE tenant_id=1").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM inv_stock WHERE tenant_id=1").ok());
  const int64_t users = Count("SELECT COUNT(*) FROM sys_user WHERE tenant_id=:t", 1);
  const int64_t units = Count("SELECT COUNT(*) FROM md_unit WHERE tenant_id=:t", 1);
  ImportService im(db_);
  auto report = im.Import(1, *doc);
  ASSERT_TRUE(report.ok()) << report.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE tenant_id=:t", 1), users);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_unit WHERE tenant_id=:t", 1), units);
  EXPECT_EQ(report->For("users").matched, users);
  EXPECT_EQ(report->For("warehouses").matched, 1);
  EXPECT_EQ(report->For("users").written, 0);
  // The restored stock row points at the existing warehouse and unit and at the restored product.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inv_stock s JOIN md_product p ON p.id=s.product_id "
                  "JOIN md_unit u ON u.id=p.unit_id AND u.unit_name='个' "
                  "WHERE s.tenant_id=:t AND s.warehouse_id=1 AND s.qty=5 AND p.product_code='A1'",
                  1),
            1);
}

TEST_F(MigrationTest, PhasesImportInTurnAndKeepTheirTables) {
  const std::string text = ExportText(kSource);
  auto doc = Spool(text);
  ASSERT_TRUE(doc);
  ImportService im(db_);
  core::FakeClock clock(std::chrono::system_clock::now());
  SessionManager sessions(db_, clock, false);
  const int64_t now = sessions.NowMillis();
  auto s = sessions.Create(9);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->id.size(), 32u);
  EXPECT_EQ(s->Status()["completed_count"], 0);
  EXPECT_FALSE(s->Status().contains("error"));
  auto status = [&](int64_t tenant, const std::string& id) {
    auto got = sessions.Get(tenant, id);
    EXPECT_TRUE(got.ok());
    return got.ok() && *got ? (*got)->Status() : Json();
  };

  auto bad = im.RunPhase(9, s->id, "stocktake", *doc, now);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown phase: stocktake");
  ASSERT_TRUE(sessions.SetError(9, s->id, bad.error().message()).ok());

  // Each phase takes the tables the earlier ones stored, as a phase reaching another server would.
  for (auto phase : kPhaseOrder) {
    bool ran = false;
    auto r = im.RunPhase(9, s->id, phase, *doc, now, &ran);
    ASSERT_TRUE(r.ok()) << phase << ": " << r.error().Text();
    EXPECT_TRUE(ran) << phase;
  }
  EXPECT_EQ(status(9, s->id)["done"], true);
  EXPECT_EQ(status(9, s->id)["error"], "unknown phase: stocktake");
  ExpectReferencesInside(9);
  // The phases grant no permissions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_role_permission rp JOIN sys_role r ON r.id=rp.role_id "
                  "WHERE r.tenant_id=:t",
                  9),
            0);

  // A completed phase answers at once and writes nothing.
  bool ran = true;
  auto again = im.RunPhase(9, s->id, "users", *doc, now, &ran);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_user WHERE tenant_id=:t", 9), 2);

  // Another tenant's session is unknown to the caller.
  EXPECT_TRUE(status(10, s->id).is_null());
  auto foreign = im.RunPhase(10, s->id, "users", *doc, now);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.error().IsNoRows());

  // A fresh session's products phase before its master data writes the document's references.
  auto s2 = sessions.Create(10);
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(im.RunPhase(10, s2->id, "products", *doc, now).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=:t AND category_id=7101", 10), 1);

  // A third session into tenant 9, which now has everything: its users phase matches the users,
  // roles and links; its products phase stops at the first product code and keeps nothing of the
  // phase, its identifier table entries included, and the session counts only the phases that
  // committed.
  auto s3 = sessions.Create(9);
  ASSERT_TRUE(s3.ok());
  auto users = im.RunPhase(9, s3->id, "users", *doc, now);
  ASSERT_TRUE(users.ok()) << users.error().Text();
  EXPECT_EQ(users->For("users").matched, 2);
  EXPECT_EQ(users->For("user_roles").matched, 2);
  auto partners = im.RunPhase(9, s3->id, "master_data", *doc, now);
  ASSERT_TRUE(partners.ok());
  auto products = im.RunPhase(9, s3->id, "products", *doc, now);
  ASSERT_FALSE(products.ok());
  EXPECT_EQ(products.error().message().rfind("product \"可乐 <330ml> & 罐\": ", 0), 0u)
      << products.error().Text();
  EXPECT_EQ(status(9, s3->id)["completed_count"], 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mig_import_session_map WHERE session_id='" + s3->id +
                      "' AND tenant_id=:t AND map_id=" + std::to_string(kProductMap),
                  9),
            0);
}

// A session lives one hour after its creation, whoever asks: then it is unknown to reads and phases,
// and the sweep deletes it with its identifier tables and leaves the younger ones.
TEST_F(MigrationTest, SessionsExpireAfterAnHour) {
  auto doc = Spool(ExportText(kSource));
  ASSERT_TRUE(doc);
  ImportService im(db_);
  core::FakeClock clock(std::chrono::system_clock::now());
  SessionManager sessions(db_, clock, false);
  auto old = sessions.Create(9);
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(im.RunPhase(9, old->id, "master_data", *doc, sessions.NowMillis()).ok());
  clock.Advance(std::chrono::minutes(30));
  auto young = sessions.Create(9);
  ASSERT_TRUE(young.ok());
  const std::string maps = "SELECT COUNT(*) FROM mig_import_session_map WHERE tenant_id=:t AND session_id=";
  EXPECT_GT(Count(maps + "'" + old->id + "'", 9), 0);

  struct Step {
    int minutes;  // since the first session's creation
    bool old_known, young_known;
    int64_t swept;
  } steps[] = {{59, true, true, 0}, {60, false, true, 1}, {89, false, true, 0}, {90, false, false, 1}};
  const auto start = clock.Now() - std::chrono::minutes(30);
  for (const auto& st : steps) {
    clock.Set(start + std::chrono::minutes(st.minutes));
    auto o = sessions.Get(9, old->id);
    auto y = sessions.Get(9, young->id);
    ASSERT_TRUE(o.ok() && y.ok());
    EXPECT_EQ(o->has_value(), st.old_known) << st.minutes;
    EXPECT_EQ(y->has_value(), st.young_known) << st.minutes;
    auto phase = im.RunPhase(9, old->id, "partners", *doc, sessions.NowMillis());
    EXPECT_EQ(phase.ok(), st.old_known) << st.minutes;
    if (!st.old_known) {
      EXPECT_TRUE(phase.error().IsNoRows()) << st.minutes;
    }
    auto swept = sessions.Cleanup();
    ASSERT_TRUE(swept.ok()) << swept.error().Text();
    EXPECT_EQ(*swept, st.swept) << st.minutes;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mig_import_session WHERE tenant_id=:t", 9), 0);
  EXPECT_EQ(Count(maps + "'" + old->id + "'", 9), 0);
}

TEST_F(MigrationTest, ReadingTheDocument) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int64_t version;
    const char* error_part;
  } cases[] = {
      {"empty object", "{}", true, 0, ""},
      {"null arrays", R"({"version":1,"products":null,"source":"x","extra":{"a":[1,{"b":2}]}})", true, 1, ""},
      {"identifier as a bare number", R"({"version":1,"brands":[{"id":5,"brand_name":"b"}]})", false, 0,
       "brands.id"},
      {"nullable identifier as a number", R"({"version":1,"products":[{"id":"5","category_id":7}]})", true, 1,
       ""},
      {"text as a number", R"({"version":1,"units":[{"id":"1","unit_name":5}]})", false, 0,
       "units.unit_name"},
      {"version as text", R"({"version":"1"})", false, 0, "version"},
      {"truncated", R"({"version":1,"units":[{"id":"1")", false, 0, "parse error"},
      {"not an object", "[1,2]", false, 0, "array"},
      {"a text not in UTF-8",
       "{\"version\":1,\n\"units\":[{\"id\":\"1\",\"unit_name\":\"\xC6\xBB\xB9\xFB\"}]}", false, 0,
       "文件不是 UTF-8 编码（第 2 行）"},
      {"a long bad text, quoted short", "{\"version\":1,\"x\":\"" + std::string(100000, 'a') + "\x01\"}",
       false, 0, "last read: '\"aaaa"},
      {"nested past the limit", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", false, 0,
       "嵌套超过 64 层"},
      {"nested within the limit", "{\"x\":" + std::string(60, '[') + std::string(60, ']') + "}", true, 0, ""},
      {"a value past the limit", "{\"x\":\"" + std::string(kMaxValueBytes, 'a') + "\"}", false, 0,
       "单个值 超过 32MB"},
      {"white space past the limit", "{\"x\":1" + std::string(kMaxValueBytes, ' ') + "}", false, 0,
       "单个值 超过 32MB"},
      {"literals past the limit",
       "{\"x\":[" +
           [] {
             std::string many;
             for (uint64_t i = 0; i <= kMaxValueBytes / 5; ++i) many += "true,";
             return many;
           }() +
           "true]}",
       false, 0, "单个值 超过 32MB"},
      {"a row past the limit",
       "{\"brands\":[{\"a\":\"" + std::string(kMaxValueBytes / 2, 'a') + "\",\"b\":\"" +
           std::string(kMaxValueBytes / 2, 'b') + "\"}]}",
       false, 0, "brands[0] 超过 32MB"},
  };
  for (const auto& c : cases) {
    auto doc =
        SpooledDocument::ReadText(c.text, SpooledDocument::Shape::kDocument, fs::temp_directory_path());
    EXPECT_EQ(doc.ok(), c.ok) << c.name;
    if (doc.ok()) {
      EXPECT_EQ((*doc)->version(), c.version) << c.name;
    } else {
      EXPECT_TRUE(IsBadInput(doc.error())) << c.name;
      EXPECT_NE(doc.error().message().find(c.error_part), std::string::npos)
          << c.name << ": " << doc.error().message().substr(0, 300);
      EXPECT_LT(doc.error().message().size(), 512u) << c.name;
    }
  }

  // The arrays may come in any order: the importer still writes parents before children.
  Json doc = Json::parse(ExportText(kSource));
  Json reversed = Json::object();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = doc[*it];
  // Wrapped as a phase request, with the phase after the data.
  Json body = {{"data", reversed}, {"phase", "master_data"}};
  auto spooled = Spool(body.dump(), SpooledDocument::Shape::kPhase);
  ASSERT_TRUE(spooled);
  EXPECT_EQ(spooled->phase(), "master_data");
  EXPECT_EQ(spooled->Count("products"), 1);
  ImportService im(db_);
  auto r = im.Import(11, *spooled);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ExpectReferencesInside(11);
}

// The inflated content may reach the limit, not pass it.
TEST(GzipReadBufTest, StopsAtItsLimit) {
  const std::string gz = testing::GzipPieces().Add(std::string(1000, 'x')).Finish();
  struct Case {
    uint64_t limit;
    GzipReadBuf::Failure failure;
  } cases[] = {{1000, GzipReadBuf::Failure::kNone}, {999, GzipReadBuf::Failure::kTooLarge}};
  for (const auto& c : cases) {
    std::istringstream src(gz);
    GzipReadBuf buf(src, c.limit);
    std::istream in(&buf);
    const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(buf.failure(), c.failure) << c.limit;
    if (c.failure == GzipReadBuf::Failure::kNone) {
      EXPECT_EQ(out, std::string(1000, 'x'));
    }
  }
}

// A member sale's product summary longer than its column, as an earlier version or a hand may have
// written it, is cut to fit instead of refusing the whole file: a JSON list keeps the whole lines that
// fit, another text is cut at a character boundary, and one that fits is read as it is.
TEST(MigrationReader, ABuiltTextLongerThanItsColumnIsCutToFit) {
  const Table* t = FindTable("consume_logs");
  ASSERT_NE(t, nullptr);
  const int col = t->Index("product_summary");
  const size_t max = db::TextColumnLimit("mbr_consume_log", "product_summary")->max;
  const Json line = {{"name", std::string(997, 'n')}, {"qty", 1}, {"amount", 2}};
  const size_t each = line.dump().size() + 1;  // with its comma
  Json lines = Json::array();
  for (size_t i = 0; i < max / each + 5; ++i) lines.push_back(line);
  const std::string fits = R"([{"name":"水","qty":1,"amount":2}])";
  const std::string chars = [&] {
    std::string out;
    while (out.size() <= max) out += "货";
    return out;
  }();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"a list", lines.dump()}, {"another text", chars}, {"a list that fits", fits}};
  for (const auto& c : cases) {
    Json row = {{"id", "1"}, {"member_id", "2"}, {"consume_type", "pos"}, {"product_summary", c.text}};
    auto decoded = DecodeRow(*t, row);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().Text();
    const std::string got = (*decoded)[col].get<std::string>();
    EXPECT_LE(got.size(), max) << c.name;
    if (c.text.size() <= max) {
      EXPECT_EQ(got, c.text) << c.name;
    } else if (c.text[0] == '[') {
      const Json back = Json::parse(got);
      EXPECT_EQ(back.size(), (max - 1) / each) << c.name;
      EXPECT_EQ(back[0], line) << c.name;
    } else {
      EXPECT_EQ(got.size(), max / 3 * 3) << c.name;
      EXPECT_EQ(c.text.compare(0, got.size(), got), 0) << c.name;
    }
  }
}

// The phase lists of `text` (the migration page's, or the end-to-end script's, `PHASE_TABLES = { phase:
// ['array', ...], ... }`): phase -> its arrays.
std::map<std::string, std::set<std::string>> PhaseTablesIn(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  size_t i = text.find("PHASE_TABLES");
  if (i == std::string::npos) return out;
  i = text.find('{', i);
  std::string token, phase;
  bool in_list = false;
  for (++i; i < text.size() && text[i] != '}'; ++i) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"') {
      const size_t end = text.find(ch, i + 1);
      token = text.substr(i + 1, end - i - 1);
      if (in_list) out[phase].insert(token);
      i = end;
    } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
      if (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))
        token.clear();
      token.push_back(ch);
    } else if (ch == ':' && !in_list) {
      phase = token;
      out[phase];
    } else if (ch == '[') {
      in_list = true;
    } else if (ch == ']') {
      in_list = false;
    }
  }
  return out;
}

// What a phase writes is what the migration page (and the script that stands in for it) sends that
// phase: an array the page leaves out of its phase never reaches a phased import.
TEST(MigrationPhases, ThePageSendsEachPhaseEveryArrayItWrites) {
  std::map<std::string, std::set<std::string>> want;
  for (const Table& t : DocumentTables()) want[std::string(t.phase)].insert(std::string(t.key));
  want[std::string(kUserRolesPhase)].insert(std::string(kUserRolesKey));
  // The checkout: above this source file when its name is absolute, else above the folder the test
  // runs in (a build folder inside the checkout).
  fs::path root;
  for (fs::path p : {fs::path(__FILE__).parent_path(), fs::current_path()}) {
    std::error_code ec;
    for (p = fs::weakly_canonical(fs::absolute(p), ec); root.empty() && !p.empty(); p = p.parent_path()) {
      if (fs::exists(p / "web/src/pages/settings/migration.ts", ec)) root = p;
      if (p == p.parent_path()) break;
    }
    if (!root.empty()) break;
  }
  if (root.empty()) GTEST_SKIP() << "the checkout is not above " << fs::current_path();
  for (const char* file : {"web/src/pages/settings/migration.ts", "tests/main/migrate_to_cloud.py"}) {
    std::ifstream in(root / file);
    ASSERT_TRUE(in) << (root / file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(PhaseTablesIn(text), want) << file;
  }
}

}  // namespace
}  // namespace norla::service::migration
