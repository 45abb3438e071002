// Every report, the dashboard and the to-do summary answered on one fixture with the cases that break
// report queries: another tenant's rows under the same numbers and identifiers, documents that are not
// audited or not of the report's type, soft-deleted and missing products, a category of another
// tenant, stamps one second either side of a local midnight, empty and one-day ranges, filters,
// paging past the end. The answers are compared with report_answers.json, recorded from the queries
// as they stood before they were reshaped for speed, so a faster query must answer exactly as the old
// one did, on both engines.
//
// To record the file anew (only when an answer is meant to change):
//   NORLA_REPORT_ANSWERS_WRITE=1 build/tests/norla_service_tests --gtest_filter='ReportAnswers*'
//
// Amounts and quantities are multiples of 1/4, so every sum is exact in any order of addition.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "db/db.h"
#include "service/report/dashboard.h"
#include "service/report/services.h"
#include "support/temp_db.h"

namespace norla {
namespace {

using core::Json;
namespace r = service::report;

// The UTC stamp of a local time.
std::string Utc(const std::string& local) {
  // Used for columns that hold UTC, such as created_at. Document dates, due dates, flow dates and
  // shift starts are local and are written as they stand. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  core::TimePoint t;
  EXPECT_TRUE(core::ParseLocal(local, t)) << local;
  return core::FormatUTC(t);
}

class ReportAnswersTest : public ::testing::Test {
 protected:
  // One row; an id is added when the row names none (the program always writes its own).
  void Put(const std::string& table, db::Params cols) {
    // Each parameter name serves as both column and placeholder: id and tenant_id give
    // "(id,tenant_id) VALUES (:id,:tenant_id)". A column left out of cols therefore falls to its
    // default in the schema.
    std::string names, values;
    bool has_id = false;
    for (const db::Param& p : std::vector<db::Param>(cols.data(), cols.data() + cols.size())) {
      has_id |= p.name == "id";
      names += (names.empty() ? "" : ",") + std::string(p.name);
      values += (values.empty() ? ":" : ",:") + std::string(p.name);
    }
    // Generated ids start at 1001, above the fixed ids of the fixture, the highest of which is
    // 161. They rise in the order of insertion, so moving or adding rows in SetUp changes the ids
    // of the rows after them.
    if (!has_id) {
      cols.Add("id", ++next_id_);
      names += ",id";
      values += ",:id";
    }
    auto res = tdb_->Exec("INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")", cols);
    // ASSERT only leaves Put, so SetUp goes on with the next row. The fatal failure still keeps
    // googletest from running the test body, so answers are neither compared nor recorded on a
    // half-filled fixture.
    ASSERT_TRUE(res.ok()) << table << ": " << res.error().Text();
  }

  // One document line. The name is stored on the line itself and may differ from the name in the
  // product table; cost is per unit.
  struct Line {
    int64_t product;
    const char* name;
    double qty, price, cost;
  };
  // Writes the lines, numbered from 1, and then the header, whose total is the sum of qty x price:
  // SC-1 gives 2 x 3.5 + 1 x 6 = 13. In the rows below status 0 is a draft, 1 saved, 2 audited and
  // 9 voided.
  void Doc(int64_t tenant, const std::string& no, const char* type, const std::string& date, int status,
           int64_t partner, const char* partner_name, const std::vector<Line>& lines) {
    double total = 0;
    int n = 0;
    for (const auto& l : lines) {
      total += l.qty * l.price;
      Put("biz_doc_line", {{"tenant_id", tenant},
                           {"doc_no", no},
                           {"line_no", ++n},
                           {"product_id", l.product},
                           {"product_name", l.name},
                           {"qty", l.qty},
                           {"price", l.price},
                           {"amount", l.qty * l.price},
                           {"cost_price", l.cost}});
    }
    Put("biz_doc_header", {{"tenant_id", tenant},
                           {"doc_no", no},
                           {"doc_type", type},
                           {"doc_date", date},
                           {"partner_id", partner},
                           {"partner_name", partner_name},
                           {"total_amount", total},
                           {"status", status}});
  }

  // qty is given as a positive number and dir (1 or -1) carries the sign. before_qty is always 0
  // and after_qty is just dir x qty, so the two are no running balance: an issue of 2 stores -2.
  // No call passes a cost, so every movement has cost 1.
  void Move(int64_t tenant, int64_t wh, int64_t product, const char* no, const char* kind, int dir,
            double qty, const std::string& local_time, double cost = 1) {
    Put("inv_stock_log", {{"tenant_id", tenant},
                          {"warehouse_id", wh},
                          {"product_id", product},
                          {"doc_no", no},
                          {"biz_type", kind},
                          {"direction", dir},
                          {"qty", qty},
                          {"cost_price", cost},
                          {"before_qty", 0.0},
                          {"after_qty", dir * qty},
                          {"created_at", Utc(local_time)}});
  }

  struct TillLine {
    int64_t product;
    const char* name;
    double qty, price, cost;
  };
  // One payment row. T4 is paid with two methods and gets two rows, so joining payments to lines
  // without grouping first would count its sale twice.
  struct Pay {
    const char* method;
    double amount, change;
  };
  // Writes lines, payments and the transaction under one shared stamp. A member of 0 is stored as
  // NULL, meaning a sale without a member. Refunds keep positive quantities and amounts, so only
  // txn_type tells a report to subtract them.
  void Till(int64_t tenant, const std::string& no, const char* type, const std::string& local_time,
            int64_t cashier, int64_t member, const std::vector<TillLine>& lines,
            const std::vector<Pay>& pays) {
    const std::string at = Utc(local_time);
    double total = 0;
    int n = 0;
    for (const auto& l : lines) {
      total += l.qty * l.price;
      Put("pos_transaction_line", {{"tenant_id", tenant},
                                   {"txn_no", no},
                                   {"line_no", ++n},
                                   {"product_id", l.product},
                                   {"product_name", l.name},
                                   {"qty", l.qty},
                                   {"sell_price", l.price},
                                   {"amount", l.qty * l.price},
                                   {"cost_price", l.cost},
                                   {"created_at", at}});
    }
    for (const auto& p : pays) {
      Put("pos_payment", {{"tenant_id", tenant},
                          {"txn_no", no},
                          {"method_name", p.method},
                          {"amount", p.amount},
                          {"change_amount", p.change},
                          {"created_at", at}});
    }
    Put("pos_transaction", {{"tenant_id", tenant},
                            {"txn_no", no},
                            {"cashier_id", cashier},
                            {"member_id", member > 0 ? db::Value(member) : db::Value()},
                            {"txn_type", type},
                            {"total_amount", total},
                            {"created_at", at}});
  }

  void SetUp() override {
    // Master data. Tenant 2 has rows of its own that tenant 1's rows point at (category 13), and
    // rows under the same numbers as tenant 1's (documents, till numbers).
    Put("md_category", {{"id", 11}, {"tenant_id", 1}, {"category_name", "饮料"}});
    Put("md_category", {{"id", 12}, {"tenant_id", 1}, {"category_name", "零食"}});
    // Product 47 of tenant 1 points at this category. A join on the id alone would show tenant 2's
    // category name in tenant 1's report.
    Put("md_category", {{"id", 13}, {"tenant_id", 2}, {"category_name", "别家分类"}});
    Put("md_unit", {{"id", 21}, {"tenant_id", 1}, {"unit_name", "瓶"}});
    Put("md_unit", {{"id", 22}, {"tenant_id", 2}, {"unit_name", "别家单位"}});
    Put("md_warehouse", {{"id", 31}, {"tenant_id", 1}, {"warehouse_code", "W1"}, {"warehouse_name", "主仓"}});
    Put("md_warehouse", {{"id", 32}, {"tenant_id", 1}, {"warehouse_code", "W2"}, {"warehouse_name", "门店"}});
    Put("md_warehouse",
        {{"id", 33}, {"tenant_id", 2}, {"warehouse_code", "W1"}, {"warehouse_name", "别家仓"}});
    // The columns that may be NULL are db::Value, so nullptr in the table below is stored as NULL
    // and not as 0 or an empty string.
    struct P {
      int64_t id, tenant;
      const char *code, *name;
      db::Value category, unit, spec;
      double min, max;
      int active;
      db::Value deleted;
    };
    const P products[] = {
        {41, 1, "P-A", "可乐", 11, 21, "330ml", 5, 50, 1, nullptr},
        {42, 1, "P-B", "薯片", 12, nullptr, nullptr, 0, 10, 1, nullptr},
        {43, 1, "P-C", "口香糖", nullptr, 99, nullptr, 3, 0, 0, nullptr},  // inactive; its unit is gone
        {44, 1, "P-D", "旧货", 11, 22, nullptr, 2, 0, 1, "2025-03-01 00:00:00"},  // deleted; tenant 2's unit
        {45, 1, "P-E", "abc饼", 12, 21, nullptr, 0, 0, 1, nullptr},  // "a_c" matches it as a wildcard
        {47, 1, "P-G", "错类", 13, 21, nullptr, 0, 0, 1, nullptr},   // tenant 2's category
        {141, 2, "P-A", "别家可乐", 13, 22, nullptr, 100, 0, 1, nullptr},
    };
    // Code P-A appears twice, once for each tenant, so a lookup by code has to name the tenant as
    // well.
    for (const auto& p : products) {
      Put("md_product", {{"id", p.id},
                         {"tenant_id", p.tenant},
                         {"product_code", p.code},
                         {"product_name", p.name},
                         {"category_id", p.category},
                         {"unit_id", p.unit},
                         {"spec", p.spec},
                         {"min_stock", p.min},
                         {"max_stock", p.max},
                         {"is_active", p.active},
                         {"deleted_at", p.deleted}});
    }
    Put("md_partner", {{"id", 51}, {"tenant_id", 1}, {"partner_name", "客户甲"}});
    // Only the two customers have partner rows. Suppliers 53 and 54 exist solely as the id and
    // name on their documents, so an inner join to md_partner would lose every purchase.
    Put("md_partner", {{"id", 52}, {"tenant_id", 1}, {"partner_name", "客户乙"}, {"is_active", 0}});

    // Documents: product 46 has no product row at all.
    Doc(1, "SC-1", "SC", "2025-03-10", 2, 51, "客户甲", {{41, "可乐", 2, 3.5, 2}, {42, "薯片", 1, 6, 4}});
    Doc(1, "SC-2", "SC", "2025-03-10", 2, 52, "客户乙", {{46, "消失品", 1, 10, 6.5}});
    // The second line sells 3 at price 0 with a unit cost of 1: no revenue but a cost of 3, the
    // case in which a margin must not be divided by the sales.
    Doc(1, "SC-3", "SC", "2025-03-11", 2, 51, "客户甲", {{41, "可乐", 1, 3.5, 2}, {44, "旧货", 3, 0, 1}});
    // Product 41 is sold here under another name than in SC-1, so grouping by product id and
    // grouping by id and name give different numbers of rows.
    Doc(1, "SC-4", "SC", "2025-03-12", 2, 51, "客户甲",
        {{47, "错类", 4, 1.75, 0.5}, {41, "可乐(大)", 1, 5, 2.75}});
    Doc(1, "SC-5", "SC", "2025-03-14", 2, 52, "客户乙", {{42, "薯片", 2, 6, 4}});    // today
    // This and the next four documents carry 100 pieces at price 1, far more than the genuine
    // sales, so one that slips into a sales total stands out at once.
    Doc(1, "SC-6", "SC", "2025-03-09", 1, 51, "客户甲", {{41, "可乐", 100, 1, 1}});  // saved only
    Doc(1, "SC-7", "SC", "2025-03-10", 9, 51, "客户甲", {{41, "可乐", 100, 1, 1}});  // voided
    Doc(1, "SC-8", "SC", "2025-03-14", 0, 51, "客户甲", {{41, "可乐", 100, 1, 1}});  // draft
    Doc(1, "SD-1", "SD", "2025-03-10", 2, 51, "客户甲", {{41, "可乐", 100, 1, 1}});
    Doc(1, "ST-1", "ST", "2025-03-10", 2, 51, "客户甲", {{41, "可乐", 100, 1, 1}});
    // The only purchases with status 2 are this one, worth 10 x 2 + 4 x 4 = 36, and CR-2, worth 4
    // x 2.5 = 10.
    Doc(1, "CR-1", "CR", "2025-03-08", 2, 53, "供应商丙", {{41, "可乐", 10, 2, 2}, {42, "薯片", 4, 4, 4}});
    Doc(1, "CR-2", "CR", "2025-03-11", 2, 54, "供应商丁", {{41, "可乐", 4, 2.5, 2.5}});
    Doc(1, "CR-3", "CR", "2025-03-12", 0, 54, "供应商丁", {{41, "可乐", 50, 2, 2}});  // draft
    Doc(1, "CR-4", "CR", "2025-03-13", 1, 53, "供应商丙", {{42, "薯片", 50, 2, 2}});  // saved
    // A CT document for the same supplier and product as CR-1. It has its own type, so a report
    // restricted to CR leaves it out.
    Doc(1, "CT-1", "CT", "2025-03-12", 2, 53, "供应商丙", {{41, "可乐", 1, 2, 2}});
    // KI-1 and XX-1 are saved but not audited and have no partner, which is stored as id 0 with an
    // empty name rather than NULL.
    Doc(1, "KI-1", "KI", "2025-03-13", 1, 0, "", {{41, "可乐", 1, 0, 0}});
    Doc(1, "XX-1", "XX", "2025-03-13", 1, 0, "", {{41, "可乐", 1, 0, 0}});
    // Tenant 2 under tenant 1's numbers and dates.
    Doc(2, "SC-1", "SC", "2025-03-10", 2, 51, "别家客户", {{141, "别家可乐", 1000, 1, 1}});
    Doc(2, "CR-1", "CR", "2025-03-08", 2, 53, "别家供应商", {{141, "别家可乐", 1000, 1, 1}});
    // A draft dated today, so the dashboard and to-do answers of tenant 2 have something of its
    // own to count.
    Doc(2, "SC-9", "SC", "2025-03-14", 0, 51, "别家客户", {{141, "别家可乐", 1000, 1, 1}});

    // Stock movements, several one second either side of a local midnight.
    Move(1, 31, 41, "CR-1", "CR", 1, 10, "2025-03-08 09:00:00");
    Move(1, 31, 42, "CR-1", "CR", 1, 4, "2025-03-08 09:00:00");
    // One second before the 10th begins. A report for the 10th must leave this out and take the
    // next row, which falls on midnight itself.
    Move(1, 32, 42, "KI-0", "KI", 1, 5, "2025-03-09 23:59:59");
    Move(1, 31, 41, "SC-1", "SC", -1, 2, "2025-03-10 00:00:00");
    Move(1, 31, 42, "SC-1", "SC", -1, 1, "2025-03-10 00:00:00");
    Move(1, 31, 46, "SC-2", "SC", -1, 1, "2025-03-10 08:00:00");
    Move(1, 31, 41, "SC-3", "SC", -1, 1, "2025-03-11 10:00:00");
    Move(1, 31, 44, "SC-3", "SC", -1, 3, "2025-03-11 10:00:01");
    // The last second of the 11th, followed by two movements at the first second of the 12th. An
    // end bound written as "up to midnight of the last day" would lose this one.
    Move(1, 31, 41, "CR-2", "CR", 1, 4, "2025-03-11 23:59:59");
    Move(1, 31, 42, "KP-1", "KP", -1, 1, "2025-03-12 00:00:00");
    Move(1, 32, 41, "KP-1", "KP", 1, 2, "2025-03-12 00:00:00");
    Move(1, 32, 45, "KO-1", "KO", -1, 1, "2025-03-12 12:00:00");
    // A transfer is two movements under one number in the same second, KT out of warehouse 31 and
    // KT-IN into 32. Over both warehouses they cancel out; with a warehouse filter only one side
    // remains.
    Move(1, 31, 41, "KT-1", "KT", -1, 3, "2025-03-12 13:00:00");
    Move(1, 32, 41, "KT-1", "KT-IN", 1, 3, "2025-03-12 13:00:00");
    Move(1, 31, 41, "CT-1", "CT", -1, 1, "2025-03-12 14:00:00");
    Move(1, 31, 47, "SC-4", "SC", -1, 3.5, "2025-03-12 15:00:00");
    Move(1, 31, 41, "SC-4", "SC", -1, 1, "2025-03-12 15:00:01");
    // Takes back the movement above under the same document number, so the two sum to zero
    // although both remain as rows.
    Move(1, 31, 41, "SC-4", "SC-VOID", 1, 1, "2025-03-12 16:00:00");
    Move(1, 32, 41, "ST-1", "ST", 1, 0.5, "2025-03-13 09:00:00");
    // The edge between the 13th and today: this sale is yesterday's, the return in the next line
    // is today's.
    Move(1, 32, 41, "POS-1", "POS", -1, 2.25, "2025-03-13 23:59:59");
    Move(1, 32, 41, "RTN-1", "RTN", 1, 1, "2025-03-14 00:00:00");
    Move(1, 31, 42, "SC-5", "SC", -1, 2, "2025-03-14 08:00:00");
    Move(2, 33, 141, "SC-1", "SC", -1, 1000, "2025-03-10 00:00:00");
    Move(2, 33, 141, "CR-1", "CR", 1, 1000, "2025-03-11 12:00:00");

    // Stock now. Exactly at a limit is no warning; tenant 2's product would warn.
    struct S {
      int64_t tenant, wh, product;
      double qty, avg;
    };
    // Product 41 holds exactly its minimum of 5 in warehouse 32, and product 42 holds 12 in
    // warehouse 31 against a maximum of 10. Products 43 and 44 are below their minimum, but one is
    // inactive and the other deleted. Product 46 has stock but no product row.
    const S stock[] = {
        {1, 31, 41, 6.5, 2}, {1, 32, 41, 5, 2},    {1, 31, 42, 12, 4}, {1, 32, 42, 5, 4},
        {1, 31, 43, 1, 1.5}, {1, 31, 44, 1, 0.25}, {1, 32, 45, 0, 3},  {1, 31, 46, 2, 7},
        {1, 31, 47, 0.5, 1}, {1, 32, 47, 50, 1},   {2, 33, 141, 1, 1},
    };
    for (const auto& s : stock) {
      // The cost amount follows from quantity and average cost, 6.5 x 2 = 13 for the first row, so
      // the two can never disagree here.
      Put("inv_stock", {{"tenant_id", s.tenant},
                        {"warehouse_id", s.wh},
                        {"product_id", s.product},
                        {"qty", s.qty},
                        {"avg_cost", s.avg},
                        {"cost_amount", s.qty * s.avg}});
    }

    // The till. T1 opens 2025-03-10 at midnight, T2 closes the day before.
    Till(1, "T1", "sale", "2025-03-10 00:00:00", 100, 61, {{41, "可乐", 2, 2.25, 2}, {42, "薯片", 1, 5, 4}},
         {{"现金", 20, 10}});
    Till(1, "T2", "sale", "2025-03-09 23:59:59", 101, 0, {{41, "可乐", 3, 2.5, 2}}, {{"微信", 7.5, 0}});
    // A refund has no payment row, so a report that starts from the payments does not see it at
    // all.
    Till(1, "T3", "refund", "2025-03-10 12:00:00", 101, 61, {{41, "可乐", 1, 2.5, 2}}, {});
    Till(1, "T4", "sale", "2025-03-13 09:00:00", 100, 62, {{45, "abc饼", 4, 5, 3}},
         {{"现金", 10, 0}, {"储值卡", 10, 0}});
    // Sells the product without a product row and the one whose category belongs to tenant 2, both
    // today, so the dashboard meets these cases too.
    Till(1, "T5", "sale", "2025-03-14 08:00:00", 100, 61, {{46, "消失品", 1, 8, 5}, {47, "错类", 2, 1, 0.5}},
         {{"现金", 10, 0}});
    Till(1, "T6", "sale", "2025-03-14 00:00:00", 102, 0, {{42, "薯片", 1, 4, 4}}, {{"微信", 4, 0}});
    Till(1, "T7", "refund", "2025-03-14 09:00:00", 100, 0, {{42, "薯片", 1, 4, 4}}, {});
    std::vector<TillLine> dozen;
    static const char* const kNames[] = {"货1", "货2", "货3", "货4",  "货5",  "货6",
                                         "货7", "货8", "货9", "货10", "货11", "货12"};
    // Twelve products without product rows, with amounts from 1.25 to 15, so a ranking by amount
    // has no ties while one by quantity is all ties. They add up to 1.25 x 78 = 97.5, the payment
    // of T8.
    for (int i = 0; i < 12; ++i) dozen.push_back({70 + i, kNames[i], 1, 1.25 * (i + 1), 1});
    Till(1, "T8", "sale", "2025-03-12 18:00:00", 101, 63, dozen, {{"现金", 97.5, 0}});
    // Same number, same second and same member id as tenant 1's T5. Any join that leaves out the
    // tenant brings 1000 into tenant 1's figures.
    Till(2, "T5", "sale", "2025-03-14 08:00:00", 900, 61, {{141, "别家可乐", 1000, 1, 1}},
         {{"现金", 1000, 0}});

    // Shifts: start_time is local.
    Put("pos_shift", {{"tenant_id", 1},
                      {"shift_no", "S1"},
                      {"cashier_id", 100},
                      {"start_time", "2025-03-10 00:00:00"},
                      {"status", 1},
                      {"total_sales", 10.0},
                      {"total_refunds", 2.5},
                      {"cash_expected", 7.5},
                      {"cash_actual", 8.0}});
    // Starts one second before S1, so a report for the 10th has S1 but not this shift.
    // total_refunds is not given and takes the default of the column.
    Put("pos_shift", {{"tenant_id", 1},
                      {"shift_no", "S2"},
                      {"cashier_id", 101},
                      {"start_time", "2025-03-09 23:59:59"},
                      {"status", 1},
                      {"total_sales", 7.5},
                      {"cash_expected", 0.0},
                      {"cash_actual", 0.0}});
    // A shift of this morning with no status and no totals, so these columns hold whatever the
    // schema gives a new row.
    Put("pos_shift",
        {{"tenant_id", 1}, {"shift_no", "S3"}, {"cashier_id", 100}, {"start_time", "2025-03-14 07:00:00"}});
    Put("pos_shift",
        {{"tenant_id", 2}, {"shift_no", "S1"}, {"cashier_id", 900}, {"start_time", "2025-03-10 08:00:00"}});

    // Finance.
    struct Owed {
      // Receivables and payables share this struct; the table name also decides which number
      // column is written below.
      const char* table;
      int64_t tenant;
      const char* no;
      int64_t partner;
      const char* name;
      double total, paid;
      int status;
      db::Value due;
    };
    // Due dates are set around today, the 14th: R1 was due yesterday with 70 open, R2 is due
    // today, R4 has no due date, and R3 is long past due but paid in full. Overdue sums must tell
    // these four apart.
    const Owed owed[] = {
        {"fin_receivable", 1, "R1", 51, "客户甲", 100, 30, 1, "2025-03-13"},
        {"fin_receivable", 1, "R2", 51, "客户甲", 50, 0, 0, "2025-03-14"},
        {"fin_receivable", 1, "R3", 52, "客户乙", 40, 40, 2, "2025-03-01"},
        {"fin_receivable", 1, "R4", 52, "客户乙", 30, 0, 0, nullptr},
        {"fin_receivable", 1, "R5", 52, "客户乙", 60, 10, 9, "2025-03-01"},  // voided
        {"fin_receivable", 2, "R1", 51, "别家客户", 999, 0, 0, "2025-03-01"},
        {"fin_payable", 1, "Y1", 53, "供应商丙", 80, 20, 1, "2025-03-12"},
        {"fin_payable", 1, "Y2", 54, "供应商丁", 25, 0, 0, nullptr},
        {"fin_payable", 1, "Y3", 54, "供应商丁", 10, 10, 2, "2025-03-02"},
        {"fin_payable", 2, "Y1", 53, "别家供应商", 999, 0, 0, "2025-03-01"},
    };
    for (const auto& o : owed) {
      // The table name is compared as a std::string so that its text counts and not the pointer.
      // The balance is total less paid, 100 - 30 = 70 for R1, except that a voided row has 0: R5
      // does not keep its 60 - 10 = 50.
      Put(o.table, {{o.table == std::string("fin_receivable") ? "receivable_no" : "payable_no", o.no},
                    {"tenant_id", o.tenant},
                    {"partner_id", o.partner},
                    {"partner_name", o.name},
                    {"total_amount", o.total},
                    {"paid_amount", o.paid},
                    {"balance", o.status == 9 ? 0.0 : o.total - o.paid},
                    {"status", o.status},
                    {"due_date", o.due}});
    }
    struct Flow {
      int64_t tenant;
      const char* no;
      const char* type;
      db::Value category;
      double amount;
      db::Value method, ref, remark, date;
    };
    // NULL and the empty string both occur in ref and remark, so an answer shows whether a query
    // keeps them apart. F5 has no date, and in SQL a comparison with NULL is not true, whichever
    // bound it is compared with.
    const Flow flows[] = {
        {1, "F1", "income", "销售收款", 10, "现金", "T1", "", "2025-03-10"},
        {1, "F2", "income", "销售收款", 7.5, "微信", "T2", "备注", "2025-03-09"},
        {1, "F3", "expense", "采购付款", 20, "现金", "Y1", nullptr, "2025-03-10"},
        {1, "F4", "expense", nullptr, 5, nullptr, nullptr, nullptr, "2025-03-11"},
        {1, "F5", "income", "其他", 1.25, "现金", "", "", nullptr},
        {1, "F6", "income", "销售收款", 4, "微信", "T6", "", "2025-03-14"},
        {2, "F1", "income", "别家", 999, "现金", "T1", "", "2025-03-10"},
    };
    for (const auto& f : flows) {
      Put("fin_cashflow", {{"tenant_id", f.tenant},
                           {"flow_no", f.no},
                           {"flow_type", f.type},
                           {"category", f.category},
                           {"amount", f.amount},
                           {"payment_method", f.method},
                           {"ref_no", f.ref},
                           {"remark", f.remark},
                           {"flow_date", f.date}});
    }
    struct Expense {
      int64_t tenant;
      const char* no;
      const char* category;
      double amount;
      const char* date;
    };
    // E3 is a zero amount in a category that also has 300, so the category has two rows but its
    // sum comes from one.
    const Expense expenses[] = {
        {1, "E1", "房租", 300, "2025-03-10"},  {1, "E2", "水电", 45.5, "2025-03-10"},
        {1, "E3", "房租", 0, "2025-03-11"},    {1, "E4", "杂费", 12.25, "2025-03-14"},
        {2, "E1", "房租", 9999, "2025-03-10"},
    };
    for (const auto& e : expenses) {
      Put("fin_expense", {{"tenant_id", e.tenant},
                          {"expense_no", e.no},
                          {"category", e.category},
                          {"amount", e.amount},
                          {"expense_date", e.date}});
    }

    // Members: created_at is UTC. 63's level is gone; 64 never bought.
    Put("mbr_level", {{"id", 71}, {"tenant_id", 1}, {"level_name", "金卡"}});
    // Member 64 of tenant 1 points at this level, the same trap as category 13 for products.
    Put("mbr_level", {{"id", 72}, {"tenant_id", 2}, {"level_name", "别家卡"}});
    struct M {
      int64_t id, tenant;
      const char *name, *mobile;
      db::Value level;
      const char* created;
    };
    // 61 and 62 joined one second apart across the midnight before the 10th, so growth by day must
    // put them on different days. 161 has the same mobile number as 61, in the other tenant.
    const M members[] = {
        {61, 1, "张三", "13800000001", 71, "2025-03-10 00:00:00"},
        {62, 1, "李四", "13800000002", nullptr, "2025-03-09 23:59:59"},
        {63, 1, "王五", "13800000003", 99, "2025-03-12 10:00:00"},
        {64, 1, "赵六", "13800000004", 72, "2025-03-12 11:00:00"},  // tenant 2's level
        {161, 2, "别家会员", "13800000001", 72, "2025-03-10 10:00:00"},
    };
    for (const auto& m : members) {
      Put("mbr_member", {{"id", m.id},
                         {"tenant_id", m.tenant},
                         {"member_name", m.name},
                         {"mobile", m.mobile},
                         {"level_id", m.level},
                         {"created_at", Utc(m.created)}});
    }
    struct Consume {
      int64_t tenant, member;
      double amount;
      const char* at;
    };
    // 61 buys three times for 31 in all, so its average does not come out even. 62 owes its lead
    // to the 2500 spent a second before the 10th and drops to 20 in a range that starts on the
    // 10th. The last row puts 8888 under tenant 2 with the id of tenant 1's member 61.
    const Consume consumed[] = {
        {1, 61, 10, "2025-03-10 00:00:00"},    {1, 61, 10, "2025-03-11 09:00:00"},
        {1, 61, 11, "2025-03-14 08:00:00"},    {1, 62, 20, "2025-03-13 09:00:00"},
        {1, 62, 2500, "2025-03-09 23:59:59"},  {1, 63, 97.5, "2025-03-12 18:00:00"},
        {2, 161, 9999, "2025-03-10 10:00:00"}, {2, 61, 8888, "2025-03-11 10:00:00"},
    };
    for (const auto& c : consumed) {
      Put("mbr_consume_log", {{"tenant_id", c.tenant},
                              {"member_id", c.member},
                              {"consume_type", "pos"},
                              {"consume_amount", c.amount},
                              {"created_at", Utc(c.at)}});
    }
  }

  // Counted up before use, so the first generated id is 1001. Fixed ids in SetUp have to stay
  // below that.
  int64_t next_id_ = 1000;
  testing::TempDb tdb_;
  // Today is Friday 2025-03-14, mid-morning, local time.
  core::FakeClock clock_{[] {
    // Parsed as local time, so today is the 14th in whatever zone the tests run. Only
    // DashboardService is given this clock; the report services in Calls receive just the
    // database.
    core::TimePoint t;
    core::ParseLocal("2025-03-14 10:00:00", t);
    return t;
  }()};
};

// The report calls of the comparison, each under a name of its own.
std::vector<std::pair<std::string, std::function<Json()>>> Calls(const std::shared_ptr<db::Database>& db,
                                                                 r::DashboardService& dash) {
  // The services are held by shared_ptr because the calls run after this function has returned:
  // each closure copies the pointer and so keeps its service alive.
  auto sales = std::make_shared<r::SalesReportService>(db);
  auto purchase = std::make_shared<r::PurchaseReportService>(db);
  auto inv = std::make_shared<r::InventoryReportService>(db);
  auto pos = std::make_shared<r::PosReportService>(db);
  auto fin = std::make_shared<r::FinanceReportService>(db);
  auto mbr = std::make_shared<r::MemberProfileService>(db);
  // A refusal becomes an answer too, an object with the error text, so a report that starts or
  // stops rejecting an input shows up as a difference. The lambda captures nothing, which lets the
  // closures below copy it.
  auto json = [](const core::Result<r::ReportResult>& res) {
    if (!res.ok()) return Json{{"error", res.error().Text()}};
    return r::ToJson(*res);
  };
  // The ranges every dated report is asked for: everything, one day at a midnight edge, a range
  // whose ends are the days either side of a midnight, one bound only, a range with nothing in it,
  // and a range given backwards.
  struct Range {
    // An empty string means no bound on that side.
    const char *name, *from, *to;
  };
  static const Range kRanges[] = {
      {"all", "", ""},
      {"day10", "2025-03-10", "2025-03-10"},
      {"days09to12", "2025-03-09", "2025-03-12"},
      {"from12", "2025-03-12", ""},
      {"to10", "", "2025-03-10"},
      {"empty", "2025-02-01", "2025-02-28"},
      {"backwards", "2025-03-12", "2025-03-10"},
  };
  std::vector<std::pair<std::string, std::function<Json()>>> calls;
  // Names become keys of one JSON object, so they must be unique: a second call under the same
  // name would silently replace the answer of the first.
  auto add = [&](std::string name, std::function<Json()> fn) { calls.emplace_back(std::move(name), fn); };
  for (const Range& rg : kRanges) {
    // Strings made anew in each round and copied into the closures by [=], since those run after
    // the loop is over. The suffix completes the name, as in "sales_detail/day10".
    const std::string f = rg.from, t = rg.to, n = std::string("/") + rg.name;
    // Nineteen reports over seven ranges make 133 calls. The zeros are filters left open, and the
    // last two arguments are the page and its size; 50 is more than any table of this fixture
    // needs.
    add("sales_detail" + n, [=] { return json(sales->SalesDetail(1, f, t, 0, 0, 1, 50)); });
    add("sales_by_day" + n, [=] { return json(sales->SalesSummaryByDay(1, f, t)); });
    add("sales_by_product" + n, [=] { return json(sales->SalesSummaryByProduct(1, f, t, 0)); });
    add("sales_by_category" + n, [=] { return json(sales->SalesSummaryByCategory(1, f, t)); });
    add("sales_by_customer" + n, [=] { return json(sales->SalesSummaryByCustomer(1, f, t)); });
    add("sales_profit" + n, [=] { return json(sales->SalesProfitAnalysis(1, f, t)); });
    add("purchase_detail" + n, [=] { return json(purchase->PurchaseDetail(1, f, t, 0, 1, 50)); });
    add("purchase_by_supplier" + n, [=] { return json(purchase->PurchaseSummaryBySupplier(1, f, t)); });
    add("purchase_by_product" + n, [=] { return json(purchase->PurchaseSummaryByProduct(1, f, t)); });
    add("stock_flow" + n, [=] { return json(inv->StockFlow(1, f, t, 0, 0, "", 1, 50)); });
    add("stock_turnover" + n, [=] { return json(inv->StockTurnover(1, f, t)); });
    add("stock_summary" + n, [=] { return json(inv->StockSummary(1, f, t, 0, 0, "")); });
    add("pos_daily" + n, [=] { return json(pos->DailyReport(1, f, t)); });
    add("pos_shift" + n, [=] { return json(pos->ShiftSummary(1, f, t)); });
    add("pos_payment_mix" + n, [=] { return json(pos->PaymentMix(1, f, t)); });
    add("cashflow" + n, [=] { return json(fin->CashflowDetail(1, f, t, "", 1, 50)); });
    add("expense" + n, [=] { return json(fin->ExpenseByCategory(1, f, t)); });
    add("member_ranking" + n, [=] { return json(mbr->ConsumptionRanking(1, f, t, 1, 50)); });
    add("member_growth" + n, [=] { return json(mbr->MemberGrowth(1, f, t)); });
  }
  // Filters and paging.
  add("sales_detail/partner51", [=] { return json(sales->SalesDetail(1, "", "", 51, 0, 1, 50)); });
  add("sales_detail/product41", [=] { return json(sales->SalesDetail(1, "", "", 0, 41, 1, 50)); });
  // In these names the second number is the page size, not the number of pages: page 2 at 3 rows a
  // page asks for rows 4 to 6.
  add("sales_detail/page2of3", [=] { return json(sales->SalesDetail(1, "", "", 0, 0, 2, 3)); });
  // Page 9 at 50 rows would start after row 400, far beyond the data, so this records what a
  // report says about a page that has no rows.
  add("sales_detail/past_end", [=] { return json(sales->SalesDetail(1, "", "", 0, 0, 9, 50)); });
  add("sales_by_product/category11", [=] { return json(sales->SalesSummaryByProduct(1, "", "", 11)); });
  // Tenant 1 filters by a category it does not own, though its product 47 points there.
  add("sales_by_product/category13", [=] { return json(sales->SalesSummaryByProduct(1, "", "", 13)); });
  add("purchase_detail/partner54", [=] { return json(purchase->PurchaseDetail(1, "", "", 54, 1, 50)); });
  add("purchase_detail/page2of2", [=] { return json(purchase->PurchaseDetail(1, "", "", 0, 2, 2)); });
  add("stock_current/all", [=] { return json(inv->CurrentStock(1, 0, 0, "", 1, 50)); });
  add("stock_current/wh32", [=] { return json(inv->CurrentStock(1, 32, 0, "", 1, 50)); });
  add("stock_current/category11", [=] { return json(inv->CurrentStock(1, 0, 11, "", 1, 50)); });
  // In SQL LIKE an underscore stands for any one character, so "a_c" would find "abc饼" unless it
  // is escaped. The recorded answer pins down which of the two happens.
  add("stock_current/keyword_a_c", [=] { return json(inv->CurrentStock(1, 0, 0, "a_c", 1, 50)); });
  add("stock_current/keyword_code", [=] { return json(inv->CurrentStock(1, 0, 0, "P-B", 1, 50)); });
  add("stock_current/page2of4", [=] { return json(inv->CurrentStock(1, 0, 0, "", 2, 4)); });
  add("stock_flow/wh32", [=] { return json(inv->StockFlow(1, "", "", 32, 0, "", 1, 50)); });
  add("stock_flow/product41", [=] { return json(inv->StockFlow(1, "", "", 0, 41, "", 1, 50)); });
  add("stock_flow/doc_SC-1", [=] { return json(inv->StockFlow(1, "", "", 0, 0, "SC-1", 1, 50)); });
  add("stock_flow/page2of5", [=] { return json(inv->StockFlow(1, "", "", 0, 0, "", 2, 5)); });
  // All three filters at once. Four movements meet them: the transfer out, the CT issue, the SC-4
  // sale and its SC-VOID.
  add("stock_flow/day12_wh31_product41",
      [=] { return json(inv->StockFlow(1, "2025-03-12", "2025-03-12", 31, 41, "", 1, 50)); });
  add("stock_warning", [=] { return json(inv->StockWarning(1)); });
  add("stock_summary/wh32", [=] { return json(inv->StockSummary(1, "", "", 32, 0, "")); });
  // Worked on product 41: warehouse 31 holds 10 before the 10th, then come -2, -1 and +4, the last
  // in the final second of the 11th, which leaves 11.
  add("stock_summary/days10to11_wh31",
      [=] { return json(inv->StockSummary(1, "2025-03-10", "2025-03-11", 31, 0, "")); });
  add("stock_summary/category12", [=] { return json(inv->StockSummary(1, "", "2025-03-12", 0, 12, "")); });
  add("stock_summary/keyword_a_c", [=] { return json(inv->StockSummary(1, "", "", 0, 0, "a_c")); });
  add("receivables", [=] { return json(fin->ReceivableSummary(1)); });
  add("payables", [=] { return json(fin->PayableSummary(1)); });
  add("cashflow/income", [=] { return json(fin->CashflowDetail(1, "", "", "income", 1, 50)); });
  add("cashflow/day10_expense",
      [=] { return json(fin->CashflowDetail(1, "2025-03-10", "2025-03-10", "expense", 1, 50)); });
  add("cashflow/page2of2", [=] { return json(fin->CashflowDetail(1, "", "", "", 2, 2)); });
  add("member_ranking/page2of1", [=] { return json(mbr->ConsumptionRanking(1, "", "", 2, 1)); });
  add("member_rfm", [=] { return json(mbr->RFMAnalysis(1)); });
  // The four members of tenant 1, of whom 64 never bought, then a member of tenant 2 and an id
  // that does not exist.
  for (int64_t m : {61, 62, 63, 64, 161, 0}) {
    add("member_preference/" + std::to_string(m), [=] { return json(mbr->ProductPreference(1, m)); });
  }
  // dash is captured by reference, unlike the services above, so the caller must keep it alive
  // until the last call has run.
  add("dashboard", [&dash] { return r::ToJson(*dash.GetDashboard(1)); });
  add("dashboard/tenant2", [&dash] { return r::ToJson(*dash.GetDashboard(2)); });
  add("todos", [&dash] { return r::ToJson(dash.GetTodos(1)); });
  add("todos/tenant2", [&dash] { return r::ToJson(dash.GetTodos(2)); });
  return calls;
}

// Beside this file. The compiler is given the file relative to the build folder, the one above the
// test program's own.
std::filesystem::path AnswersFile() {
  std::filesystem::path here(__FILE__);
  // Makes the result independent of the working directory. With the program at
  // build/tests/norla_service_tests, two parent_path steps give build, and the relative source
  // path is resolved from there. /proc/self/exe exists on Linux only.
  if (here.is_relative())
    here = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / here;
  return here.parent_path() / "report_answers.json";
}

TEST_F(ReportAnswersTest, EveryReportAnswersAsRecorded) {
  r::DashboardService dash(tdb_.db(), clock_);
  Json got = Json::object();
  // Every call runs before anything is compared or written, so recording and checking work on the
  // same set of answers.
  for (auto& [name, call] : Calls(tdb_.db(), dash)) got[name] = call();

  // Only the exact value "1" records; unset, empty or anything else compares.
  if (const char* w = std::getenv("NORLA_REPORT_ANSWERS_WRITE"); w != nullptr && std::string(w) == "1") {
    // One case a line, so a changed answer shows as one changed line.
    std::ofstream out(AnswersFile());
    out << "{\n";
    size_t i = 0;
    for (const auto& [name, answer] : got.items()) {
      // The counter is raised before the test, so the last entry gets no comma and the file stays
      // valid JSON.
      out << Json(name).dump() << ": " << answer.dump() << (++i < got.size() ? ",\n" : "\n");
    }
    out << "}\n";
    // Leaves the test here, so a recording run is reported as skipped and never as passed against
    // the file it has just written.
    GTEST_SKIP() << "recorded " << AnswersFile();
  }
  std::ifstream in(AnswersFile());
  ASSERT_TRUE(in) << "missing " << AnswersFile();
  const Json want = Json::parse(in);
  for (const auto& [name, answer] : got.items()) {
    // A name without a recorded answer ends the test at once, whereas a differing answer is only
    // an EXPECT, so one run lists all the reports that changed.
    ASSERT_TRUE(want.contains(name)) << "no recorded answer for " << name;
    EXPECT_EQ(answer, want[name]) << name << "\n got: " << answer.dump() << "\nwant: " << want[name].dump();
  }
  // The loop has shown that every name called is in the file. Equal sizes add the other direction:
  // the file holds no answer that is no longer asked for.
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace norla
