/*
 * Checks the engine that audits, unaudits and voids documents, by posting them through DocFixture
 * and reading back stock rows, stock log, outbox events and tracker calls. The statuses seen here
 * are 0 draft, 1 saved, 2 audited and 9 voided: an audit needs 1, while an unaudit (back to 1) and
 * a void (to 9) need 2. A successful change writes its header, its movements and one outbox event,
 * and a refused one is expected to leave none of them. Stock is kept per warehouse and product, so
 * later steps in a test build on the earlier ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "doc_fixture.h"

namespace norla::testing {
namespace {

constexpr int64_t kP1 = 11;
constexpr int64_t kP2 = 12;

// The average is passed apart from quantity and cost because it cannot be worked out from them at
// zero stock, where the last average may remain.
void ExpectStock(DocFixture& f, int64_t wh, int64_t product, double qty, double cost, double avg) {
  auto s = f.Stock(wh, product);
  EXPECT_DOUBLE_EQ(s.qty, qty) << "wh " << wh << " product " << product;
  EXPECT_DOUBLE_EQ(s.cost_amount, cost) << "wh " << wh << " product " << product;
  EXPECT_DOUBLE_EQ(s.avg_cost, avg) << "wh " << wh << " product " << product;
}

TEST(EngineStock, ReceiptThenDeliveryMovesQuantityAndCost) {
  DocFixture f;
  // 10 x 5 + 10 x 7 = 120 over 20 pieces gives the average 6. Two lines of one product are posted
  // in turn, so the second log row starts at the 10 that the first one ended with.
  std::string cr = f.Posted("CR", f.kWh1, {{kP1, 10, 5}, {kP1, 10, 7}});
  ExpectStock(f, f.kWh1, kP1, 20, 120, 6);
  auto logs = f.Logs(cr);
  ASSERT_EQ(logs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logs[i].biz_type, "CR");
    EXPECT_EQ(logs[i].direction, 1);
    EXPECT_EQ(logs[i].warehouse_id, f.kWh1);
    EXPECT_FALSE(logs[i].remark.valid);
    EXPECT_FALSE(logs[i].created_at.empty());
  }
  EXPECT_DOUBLE_EQ(logs[0].before_qty, 0);
  EXPECT_DOUBLE_EQ(logs[0].after_qty, 10);
  EXPECT_DOUBLE_EQ(logs[1].before_qty, 10);
  EXPECT_DOUBLE_EQ(logs[1].after_qty, 20);
  EXPECT_DOUBLE_EQ(logs[1].cost_price, 7);
  EXPECT_EQ(f.Status(cr), 2);

  // Outbound movements remove the average, whatever cost the line was sent with.
  f.Posted("SC", f.kWh1, {{kP1, 5, 0}});
  // The line was sent with cost 0, yet 5 x 6 = 30 leaves the stock: 120 - 30 = 90 over 15.
  ExpectStock(f, f.kWh1, kP1, 15, 90, 6);
  // The last unit out leaves no value; the average stays for what may go out past zero.
  f.Posted("KO", f.kWh1, {{kP1, 15, 0}});
  ExpectStock(f, f.kWh1, kP1, 0, 0, 6);
}

// An unaudit appends a reversing row for each posted one, so two rows become four. After the next
// audit just its own two are left; a void then finds the current posting alone to reverse, and the
// stock comes back to zero rather than below it.
TEST(EngineStock, UnauditThenAuditAgainKeepsOnlyTheLatestAudit) {
  DocFixture f;
  std::string cr = f.Posted("CR", f.kWh1, {{kP1, 10, 5}, {kP2, 4, 2.5}});
  ASSERT_TRUE(f.engine->UnauditDocument(1, cr, 7).ok());
  EXPECT_EQ(f.Status(cr), 1);
  // Nothing moved the rows since: they are back as they were before the receipt, which gave them their
  // first average.
  ExpectStock(f, f.kWh1, kP1, 0, 0, 0);
  auto logs = f.Logs(cr);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[2].biz_type, "CR-UNAUDIT");
  EXPECT_EQ(logs[2].direction, -1);
  EXPECT_EQ(logs[2].remark.str(), "反审核回冲");
  // The reversal logs its own movement, 10 down to 0, with the direction turned round.
  EXPECT_DOUBLE_EQ(logs[2].before_qty, 10);
  EXPECT_DOUBLE_EQ(logs[2].after_qty, 0);
  auto header = f.repos.doc_header->GetByDocNo(1, cr);
  EXPECT_FALSE(header->audit_user_id.valid);
  EXPECT_FALSE(header->audit_time.valid);

  ASSERT_TRUE(f.engine->AuditDocument(1, cr, 7).ok());
  logs = f.Logs(cr);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].biz_type, "CR");
  EXPECT_EQ(logs[1].biz_type, "CR");
  EXPECT_DOUBLE_EQ(logs[0].before_qty, 0);
  ExpectStock(f, f.kWh1, kP1, 10, 50, 5);
  ExpectStock(f, f.kWh1, kP2, 4, 10, 2.5);

  // A void after that reverses only the latest audit.
  ASSERT_TRUE(f.engine->VoidDocument(1, cr, "wrong supplier", 7).ok());
  ExpectStock(f, f.kWh1, kP1, 0, 0, 0);
  ExpectStock(f, f.kWh1, kP2, 0, 0, 0);
  logs = f.Logs(cr);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[3].biz_type, "CR-VOID");
  EXPECT_EQ(logs[3].remark.str(), "作废回冲: wrong supplier");
  header = f.repos.doc_header->GetByDocNo(1, cr);
  EXPECT_EQ(header->status, 9);
  EXPECT_EQ(header->void_reason.str(), "wrong supplier");
  EXPECT_EQ(header->updated_by.value, 7);
  EXPECT_TRUE(header->audit_time.valid);  // the audit fields stay
}

TEST(EngineStock, TransferMovesBetweenWarehousesAndVoidRestoresBoth) {
  DocFixture f;
  f.Posted("CR", f.kWh1, {{kP1, 10, 3.3}});
  f.Posted("CR", f.kWh2, {{kP1, 2, 1.1}});
  // Taken before the transfer: 33 for 10 pieces in the first warehouse, 2.2 for 2 in the second.
  // The void has to lead back to these.
  auto wh1 = f.Stock(f.kWh1, kP1);
  auto wh2 = f.Stock(f.kWh2, kP1);

  std::string kt = f.Posted("KT", f.kWh1, {{kP1, 4, 3.3}}, f.kWh2);
  // 4 x 3.3 = 13.2 goes out, which leaves 19.8 over 6 pieces. The same 4 pieces arrive in the
  // second warehouse, so the one line gives two log rows, KT out of the source and KT-IN into the
  // target.
  ExpectStock(f, f.kWh1, kP1, 6, wh1.cost_amount - 4 * 3.3, (wh1.cost_amount - 4 * 3.3) / 6);
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh2, kP1).qty, 6);
  auto logs = f.Logs(kt);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].biz_type, "KT");
  EXPECT_EQ(logs[0].direction, -1);
  EXPECT_EQ(logs[0].warehouse_id, f.kWh1);
  EXPECT_EQ(logs[1].biz_type, "KT-IN");
  EXPECT_EQ(logs[1].direction, 1);
  EXPECT_EQ(logs[1].warehouse_id, f.kWh2);
  EXPECT_DOUBLE_EQ(logs[1].before_qty, 2);
  EXPECT_DOUBLE_EQ(logs[1].after_qty, 6);

  ASSERT_TRUE(f.engine->VoidDocument(1, kt, "", 7).ok());
  auto after1 = f.Stock(f.kWh1, kP1);
  auto after2 = f.Stock(f.kWh2, kP1);
  EXPECT_DOUBLE_EQ(after1.qty, wh1.qty);
  EXPECT_NEAR(after1.cost_amount, wh1.cost_amount, 1e-9);
  EXPECT_DOUBLE_EQ(after2.qty, wh2.qty);
  EXPECT_NEAR(after2.cost_amount, wh2.cost_amount, 1e-9);
  logs = f.Logs(kt);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[2].biz_type, "KT-VOID");
  EXPECT_EQ(logs[2].direction, 1);
  EXPECT_EQ(logs[2].warehouse_id, f.kWh1);
  EXPECT_EQ(logs[3].biz_type, "KT-IN-VOID");
  EXPECT_EQ(logs[3].direction, -1);
  EXPECT_EQ(logs[3].warehouse_id, f.kWh2);
  EXPECT_EQ(logs[3].remark.str(), "作废回冲: ");
}

TEST(EngineStock, VoidRestoresStockExactly) {
  DocFixture f;
  // 3 x 0.1 + 7 x 0.7 = 5.2 over 10 pieces, average 0.52. The delivery takes 2.5 x 0.52 = 1.3, and
  // the void must give back that same 1.3; the sent cost of 0.3 would return 0.75 and leave the
  // stock short.
  f.Posted("CR", f.kWh1, {{kP1, 3, 0.1}, {kP1, 7, 0.7}});
  auto before = f.Stock(f.kWh1, kP1);
  std::string sc = f.Posted("SC", f.kWh1, {{kP1, 2.5, 0.3}});
  ASSERT_TRUE(f.engine->VoidDocument(1, sc, "r", 7).ok());
  auto after = f.Stock(f.kWh1, kP1);
  EXPECT_DOUBLE_EQ(after.qty, before.qty);
  EXPECT_NEAR(after.cost_amount, before.cost_amount, 1e-12);
  EXPECT_NEAR(after.avg_cost, before.avg_cost, 1e-12);
}

// Quantities whose binary sums leave a residue (11.05 + 0.4 is 11.450000000000001; 0.1 + 0.2 - 0.3 is
// 5.6e-17) are stored, logged and averaged at their decimals: a stock at zero is 0, never a residue
// that would make its average cost the cost divided by 5.6e-17.
TEST(EngineStock, QuantitiesKeepTheirDecimalsWithoutBinaryResidue) {
  DocFixture f;
  std::string cr = f.Posted("CR", f.kWh1, {{kP1, 11.05, 2}, {kP1, 0.4, 2}});
  // EXPECT_EQ matters here: EXPECT_DOUBLE_EQ accepts values up to four units in the last place
  // apart, so it would let 11.450000000000001 pass as 11.45.
  EXPECT_EQ(f.Stock(f.kWh1, kP1).qty, 11.45);
  EXPECT_EQ(f.Logs(cr)[1].after_qty, 11.45);

  f.Posted("CR", f.kWh1, {{kP2, 0.1, 5}, {kP2, 0.2, 5}});
  std::string sc = f.Posted("SC", f.kWh1, {{kP2, 0.3, 0}});
  auto s = f.Stock(f.kWh1, kP2);
  EXPECT_EQ(s.qty, 0);
  // -0.0 compares equal to 0, so the sign has to be looked at separately.
  EXPECT_FALSE(std::signbit(s.qty));
  EXPECT_EQ(s.cost_amount, 0);
  EXPECT_EQ(s.avg_cost, 5);
  EXPECT_EQ(f.Logs(sc)[0].after_qty, 0);
  EXPECT_FALSE(std::signbit(f.Logs(sc)[0].after_qty));

  // Values likewise keep their cents: 0.1 + 0.2 is stored as 0.3, not 0.30000000000000004.
  f.Posted("CR", f.kWh2, {{kP2, 1, 0.1}, {kP2, 1, 0.2}});
  EXPECT_EQ(f.Stock(f.kWh2, kP2).cost_amount, 0.3);
}

// With the setting on, a delivery is measured per product over the whole document: 3 + 4 = 7
// against a stock of 6 is refused although neither line exceeds it alone, while 2 + 4 passes. The
// message prints figures in short form, so 1000000 reads 1e+06.
TEST(EngineStock, NegativeStockGuardRefusesShortDeliveries) {
  struct Case {
    const char* name;
    double stock;  // received before, 0 = no stock row
    std::vector<Line> lines;
    const char* want;  // empty: passes
  } cases[] = {
      {"summed need beyond stock", 6, {{kP1, 3}, {kP1, 4}}, "商品ID=11 库存不足，当前可用 6，需要 7"},
      {"no stock row", 0, {{kP1, 1}}, "商品ID=11 库存不足，当前可用 0，需要 1"},
      {"large figures in exponent form", 0, {{kP1, 1000000}}, "商品ID=11 库存不足，当前可用 0，需要 1e+06"},
      {"fractions", 0.5, {{kP1, 0.75}}, "商品ID=11 库存不足，当前可用 0.5，需要 0.75"},
      {"exactly the stock", 6, {{kP1, 2}, {kP1, 4}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, because stock from one case would change what the next one has
    // available.
    DocFixture f;
    ASSERT_TRUE(f.settings->SetBool(1, "sales.disallow_negative_stock", true, "").ok());
    if (c.stock > 0) f.Posted("CR", f.kWh1, {{kP1, c.stock, 2}});
    auto stock_before = f.Stock(f.kWh1, kP1);
    auto outbox_before = f.Outbox().size();
    std::string sc = f.Create("SC", f.kWh1, c.lines);
    f.tracker->Take();
    auto st = f.engine->AuditDocument(1, sc, 7);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), 10001);
    EXPECT_EQ(st.error().message(), c.want);
    // Nothing was written.
    EXPECT_EQ(f.Status(sc), 1);
    EXPECT_TRUE(f.Logs(sc).empty());
    EXPECT_DOUBLE_EQ(f.Stock(f.kWh1, kP1).qty, stock_before.qty);
    // The check must not leave an empty stock row behind: where nothing was received there was no
    // row, and there must be none now.
    EXPECT_EQ(f.HasStockRow(f.kWh1, kP1), c.stock > 0);
    EXPECT_EQ(f.Outbox().size(), outbox_before);
    EXPECT_TRUE(f.tracker->Take().empty());
  }
}

TEST(EngineStock, NegativeStockAllowedWhereTheGuardDoesNotApply) {
  DocFixture f;
  // The setting has not been switched on yet, so the three types drive the stock to -2, -4 and -6.
  // With it on, the transfer below still goes out, to -8: the guard does not cover KT.
  for (const char* t : {"SC", "CT", "KO"}) {
    SCOPED_TRACE(t);
    auto before = f.Stock(f.kWh1, kP1).qty;
    f.Posted(t, f.kWh1, {{kP1, 2}});
    EXPECT_DOUBLE_EQ(f.Stock(f.kWh1, kP1).qty, before - 2);
  }
  ASSERT_TRUE(f.settings->SetBool(1, "sales.disallow_negative_stock", true, "").ok());
  f.Posted("KT", f.kWh1, {{kP1, 2}}, f.kWh2);
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh1, kP1).qty, -8);
}

// 10 less 7, undone, then less 5 leaves 5, too few for the first delivery's 7. An audit that
// succeeds replaces the document's earlier log rows, so a refusal must keep them: the original row
// and its reversal are both still there.
TEST(EngineStock, GuardRefusalAlsoKeepsTheEarlierAuditRows) {
  DocFixture f;
  f.Posted("CR", f.kWh1, {{kP1, 10, 1}});
  std::string first = f.Posted("SC", f.kWh1, {{kP1, 7}});
  ASSERT_TRUE(f.engine->UnauditDocument(1, first, 7).ok());
  f.Posted("SC", f.kWh1, {{kP1, 5}});
  ASSERT_TRUE(f.settings->SetBool(1, "sales.disallow_negative_stock", true, "").ok());
  auto st = f.engine->AuditDocument(1, first, 7);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "商品ID=11 库存不足，当前可用 5，需要 7");
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh1, kP1).qty, 5);
  EXPECT_EQ(f.Logs(first).size(), 2u);
}

TEST(EngineRules, RefusedStateChanges) {
  DocFixture f;
  std::string draft = f.Create("CR", f.kWh1, {{kP1, 1}}, 0);
  std::string saved = f.Create("CR", f.kWh1, {{kP1, 1}}, 1);
  std::string voided = f.Posted("CR", f.kWh1, {{kP1, 1}});
  ASSERT_TRUE(f.engine->VoidDocument(1, voided, "", 7).ok());
  // It has no lines at all and is still refused at the audit: the warehouse is checked for the
  // document, not per line. This one and the transfer below can both be saved in that state.
  std::string no_wh = f.Create("SC", 0, {}, 1);
  std::string kt_no_target = f.Create("KT", f.kWh1, {{kP1, 1}}, 1);

  struct Case {
    const char* name;
    std::function<core::Status()> op;
    int code;
    const char* message;
  } cases[] = {
      {"audit draft", [&] { return f.engine->AuditDocument(1, draft, 7); }, 10001, "只能审核已保存的单据"},
      {"void saved", [&] { return f.engine->VoidDocument(1, saved, "", 7); }, 10001, "只能作废已审核的单据"},
      {"unaudit voided", [&] { return f.engine->UnauditDocument(1, voided, 7); }, 10001,
       "只能反审核已审核的单据"},
      {"void twice", [&] { return f.engine->VoidDocument(1, voided, "", 7); }, 10001, "只能作废已审核的单据"},
      {"audit voided", [&] { return f.engine->AuditDocument(1, voided, 7); }, 10001, "只能审核已保存的单据"},
      {"delivery without warehouse", [&] { return f.engine->AuditDocument(1, no_wh, 7); }, 10001,
       "单据未指定仓库"},
      {"transfer without target", [&] { return f.engine->AuditDocument(1, kt_no_target, 7); }, 10001,
       "调拨单未指定目标仓库"},
      {"unknown number", [&] { return f.engine->AuditDocument(1, "NOPE", 7); }, 10004, "资源不存在"},
      {"other tenant", [&] { return f.engine->AuditDocument(2, saved, 7); }, 10004, "资源不存在"},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  EXPECT_FALSE(f.HasStockRow(f.kWh1, kP1) && f.Stock(f.kWh1, kP1).qty != 0);
  EXPECT_TRUE(f.Logs(kt_no_target).empty());
}

// A document names only the tenant's own warehouses: one of no one, or of another tenant, is refused
// when it is saved, and a document that came to name one after its save (its warehouse written by
// another way in) is refused at its audit, before any stock moves.
TEST(EngineRules, DocumentsIntoAWarehouseThatIsNotTheTenantsAreRefused) {
  DocFixture f;
  ASSERT_TRUE(f.DB()
                  .Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
                        "(201, 2, 'W201', '他人仓')")
                  .ok());
  constexpr int64_t kNowhere = 987654321;
  constexpr int64_t kOthers = 201;
  // Takes a result or a plain status alike. The fatal assert returns from this lambda, not from
  // the test, so the remaining cases still run.
  auto refused = [](const auto& r, const std::string& name) {
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code(), 10001) << name;
    EXPECT_EQ(r.error().message(), "仓库不存在") << name;
  };

  struct SaveCase {
    const char* name;
    const char* type;
    int64_t wh, target;
    int8_t status;
  } saves[] = {
      {"receipt into no warehouse", "CR", kNowhere, 0, 1},
      {"receipt into another tenant's", "CR", kOthers, 0, 1},
      {"draft into no warehouse", "SC", kNowhere, 0, 0},
      {"order into no warehouse", "CD", kNowhere, 0, 1},
      {"transfer to no warehouse", "KT", f.kWh1, kNowhere, 1},
      {"transfer to another tenant's", "KT", f.kWh1, kOthers, 1},
      {"transfer from another tenant's", "KT", kOthers, f.kWh2, 1},
  };
  // The one valid document. The cases below are tried both as a new document and as an edit of
  // this one, so the count must stay at 1 and its warehouse and quantity of 2 must come through
  // untouched.
  const std::string kept = f.Create("CR", f.kWh1, {{kP1, 2, 1}});
  for (const auto& c : saves) {
    refused(f.docs->Create(1, 7, f.Req(c.type, c.wh, {{kP1, 3, 1}}, c.status, c.target)), c.name);
    refused(f.docs->Update(1, 7, kept, f.Req(c.type, c.wh, {{kP1, 3, 1}}, c.status, c.target)),
            std::string(c.name) + " (edit)");
  }
  EXPECT_EQ(f.DB().Get<int64_t>("SELECT COUNT(*) FROM biz_doc_header").value(), 1);
  auto detail = f.docs->GetDetail(1, kept);
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail->warehouse_id.value, f.kWh1);
  ASSERT_EQ(detail->lines.size(), 1u);
  EXPECT_EQ(detail->lines[0].qty, 2);

  struct AuditCase {
    const char* name;
    const char* type;
    const char* column;  // what came to name a warehouse not the tenant's
    int64_t wh;
  } audits[] = {
      {"receipt, no warehouse", "CR", "warehouse_id", kNowhere},
      {"receipt, another tenant's", "CR", "warehouse_id", kOthers},
      {"delivery, another tenant's", "SC", "warehouse_id", kOthers},
      {"transfer, no target", "KT", "target_warehouse_id", kNowhere},
      {"transfer, another tenant's target", "KT", "target_warehouse_id", kOthers},
  };
  for (const auto& c : audits) {
    // Saved with the tenant's own warehouses, since the save would refuse the others, and changed
    // by SQL afterwards. The column name is joined into that statement because a bound parameter
    // can stand for a value but not for a name.
    const std::string no = f.Create(c.type, f.kWh1, {{kP1, 3, 1}}, 1, std::string(c.type) == "KT" ? f.kWh2 : 0);
    ASSERT_TRUE(f.DB()
                    .Exec("UPDATE biz_doc_header SET " + std::string(c.column) + "=:w WHERE doc_no=:no",
                          {{"w", c.wh}, {"no", no}})
                    .ok());
    refused(f.engine->AuditDocument(1, no, 7), c.name);
    EXPECT_EQ(f.Status(no), 1) << c.name;
    EXPECT_TRUE(f.Logs(no).empty()) << c.name;
  }
  EXPECT_EQ(f.DB().Get<int64_t>("SELECT COUNT(*) FROM inv_stock").value(), 0);
  EXPECT_TRUE(f.Outbox().empty());
  // The tenant's own warehouses still take the kept document.
  ASSERT_TRUE(f.engine->AuditDocument(1, kept, 7).ok());
  EXPECT_EQ(f.Stock(f.kWh1, kP1).qty, 2);
}

// The five types go through audit, unaudit, audit and void without a warehouse or a log row, yet
// each step still writes its event: 5 types x 4 steps = 20.
TEST(EngineRules, TypesWithoutStockEffectOnlyChangeStatus) {
  DocFixture f;
  for (const char* t : {"CD", "SD", "KP", "KJ", "ZZ"}) {
    SCOPED_TRACE(t);
    std::string no = f.Posted(t, 0, {{kP1, 3, 1}});
    EXPECT_EQ(f.Status(no), 2);
    EXPECT_TRUE(f.Logs(no).empty());
    ASSERT_TRUE(f.engine->UnauditDocument(1, no, 7).ok());
    ASSERT_TRUE(f.engine->AuditDocument(1, no, 7).ok());
    ASSERT_TRUE(f.engine->VoidDocument(1, no, "", 7).ok());
  }
  EXPECT_FALSE(f.HasStockRow(0, kP1));
  EXPECT_EQ(f.Outbox().size(), 20u);
}

// The payloads are compared as whole strings, so the alphabetical key order, the spacing and the
// number form all count: 12.5 and 100 without padding, a missing partner as 0, quotes in the
// reason escaped. The partner id must travel as an integer, since a double would turn
// 9007199254740993 into 9007199254740992.
TEST(EngineEvents, OutboxPayloadsAreExact) {
  DocFixture f;
  auto req = f.Req("CR", f.kWh1, {{kP1, 1, 0, 12.5}});
  req.partner_id = 9007199254740993;  // beyond a double's exact integers
  auto doc = f.docs->Create(1, 7, req);
  ASSERT_TRUE(doc.ok());
  std::string cr = doc->doc_no;
  std::string cd = f.Create("CD", 0, {{kP1, 2, 0, 50}});
  // Six changes give six events in call order, across both documents. Users 8 and 9 differ from
  // the creator 7, so a payload that took the creator instead would show.
  ASSERT_TRUE(f.engine->AuditDocument(1, cr, 7).ok());
  ASSERT_TRUE(f.engine->AuditDocument(1, cd, 8).ok());
  ASSERT_TRUE(f.engine->UnauditDocument(1, cr, 9).ok());
  ASSERT_TRUE(f.engine->AuditDocument(1, cr, 7).ok());
  ASSERT_TRUE(f.engine->VoidDocument(1, cr, "", 7).ok());
  ASSERT_TRUE(f.engine->VoidDocument(1, cd, "录错了 \"x\"", 7).ok());

  auto rows = f.Outbox();
  ASSERT_EQ(rows.size(), 6u);
  struct Want {
    const char* type;
    std::string data;
  } want[] = {
      {"DocumentAudited",
       R"({"audit_time":"2026-01-13 10:00:00","audit_user":7,"doc_no":")" + cr +
           R"(","doc_type":"CR","partner_id":9007199254740993,"tenant_id":1,"total_amount":12.5})"},
      {"DocumentAudited", R"({"audit_time":"2026-01-13 10:00:00","audit_user":8,"doc_no":")" + cd +
                              R"(","doc_type":"CD","partner_id":0,"tenant_id":1,"total_amount":100})"},
      {"DocumentUnaudited", R"({"doc_no":")" + cr + R"(","doc_type":"CR","tenant_id":1,"user_id":9})"},
      {"DocumentAudited",
       R"({"audit_time":"2026-01-13 10:00:00","audit_user":7,"doc_no":")" + cr +
           R"(","doc_type":"CR","partner_id":9007199254740993,"tenant_id":1,"total_amount":12.5})"},
      {"DocumentVoided",
       R"({"doc_no":")" + cr + R"(","doc_type":"CR","original_amount":12.5,"tenant_id":1,"void_reason":""})"},
      {"DocumentVoided",
       R"({"doc_no":")" + cd +
           R"(","doc_type":"CD","original_amount":100,"tenant_id":1,"void_reason":"录错了 \"x\""})"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].event_type, want[i].type) << i;
    EXPECT_EQ(rows[i].event_data, want[i].data) << i;
    EXPECT_EQ(rows[i].tenant_id, 1);
    EXPECT_EQ(rows[i].dispatched, 0);
    EXPECT_EQ(rows[i].max_retries, 5);
  }
}

TEST(EngineEvents, TrackingFollowsTheCommitOnly) {
  DocFixture f;
  std::string kt = f.Create("KT", f.kWh1, {{kP1, 1}, {kP2, 2}}, 1, f.kWh2);
  f.tracker->Take();
  ASSERT_TRUE(f.engine->AuditDocument(1, kt, 7).ok());
  auto calls = f.tracker->Take();
  // The header first, so that a log cut anywhere never holds movements ahead of the status they stand
  // for; then two per line and pass.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].table, "biz_doc_header");
  EXPECT_TRUE(calls[0].has_row);
  // 1 header + 2 lines x 2 passes x 2 calls = 9. A movement is a log insert followed by the update
  // of its stock row, hence the step of 2.
  for (size_t i = 1; i < 9; i += 2) {
    EXPECT_EQ(calls[i].table, "inv_stock_log");
    EXPECT_EQ(calls[i].op, "INSERT");
    EXPECT_TRUE(calls[i].has_row);
    EXPECT_EQ(calls[i + 1].table, "inv_stock");
    EXPECT_EQ(calls[i + 1].op, "UPDATE");
  }

  // The document is audited by now, so this audit is refused, and without a commit there must be
  // no tracker call.
  EXPECT_FALSE(f.engine->AuditDocument(1, kt, 7).ok());
  EXPECT_TRUE(f.tracker->Take().empty());
}

TEST(EngineConcurrency, ParallelAuditsOfOneDocumentSucceedOnce) {
  DocFixture f;
  for (int round = 0; round < 10; ++round) {
    std::string no = f.Create("CR", f.kWh1, {{kP1, 1, 2}, {kP2, 1, 2}});
    auto outbox_before = f.Outbox().size();
    std::atomic<bool> go{false};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // One slot per thread, so no lock is needed; the winner's slot stays empty.
    std::vector<std::string> messages(2);
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        while (!go) {
        }
        auto st = f.engine->AuditDocument(1, no, 7);
        if (st.ok()) {
          ++ok;
        } else {
          messages[t] = st.error().message();
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    for (const auto& m : messages) {
      if (!m.empty()) {
        // The loser may meet the other audit still under way or find it finished, and the message
        // differs; which one comes is a matter of timing.
        EXPECT_TRUE(m == "单据正在处理中，请稍后重试" || m == "只能审核已保存的单据") << m;
      }
    }
    EXPECT_EQ(f.Outbox().size(), outbox_before + 1);
    EXPECT_EQ(f.Logs(no).size(), 2u);
  }
  // Ten rounds of one piece: a receipt posted twice in some round would push this past 10.
  EXPECT_DOUBLE_EQ(f.Stock(f.kWh1, kP1).qty, 10);
}

}  // namespace
}  // namespace norla::testing
