/*
 * Wires the services to one temporary database, one settable clock and one recorder of
 * change-tracking calls, so a test can drive real document flows and check what they leave behind.
 * Test lines pass through a create request to the document service, and the returned number is the
 * key for auditing and for most read-backs. Those go straight to the repositories or SQL, not
 * through the services under test. Construction leaves two warehouses in place; products must be
 * added by the test.
 */
#pragma once

// A migrated temporary database with the document, stock, settings and pricing services over it, and
// helpers to write documents and read back stock, ledger and outbox rows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/db.h"
#include "model/stock.h"
#include "repo/document_repo.h"
#include "repo/repos.h"
#include "repo/stock_repo.h"
#include "service/docno/docno.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"
#include "service/pricing/pricing.h"
#include "service/settings/settings.h"
#include "support/temp_db.h"

namespace norla::testing {

// Records every change-tracking call.
class RecordingTracker : public repo::SyncTracker {
 public:
  struct Call {
    std::string table;
    int64_t id;
    std::string op;
    // True when the caller passed a row; its content is not kept.
    bool has_row;
  };
  // The tenant is dropped. Table and op are copied into strings because the views may not outlive
  // the call.
  void Track(int64_t, std::string_view table, int64_t row_id, std::string_view op,
             const core::Json* row) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({std::string(table), row_id, std::string(op), row != nullptr});
  }
  // Empties the list as it returns it, so a second call yields only what was tracked in between.
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// 2026-01-13 10:00:00 local time, in whatever zone the tests run.
inline core::TimePoint FixedNow() {
  // Parsed as local time because document numbers carry the local day: numbers drawn at this
  // instant contain 20260113.
  core::TimePoint t;
  core::ParseLocal("2026-01-13 10:00:00", t);
  return t;
}

// An aggregate, so a test can write {5, 2} for two of product 5 with both prices zero.
struct Line {
  int64_t product_id;
  double qty;
  double cost_price = 0;
  double price = 0;
};

class DocFixture {
 public:
  // The SQL in the constructor and in AddProduct writes tenant 1 as a literal; change them
  // together.
  static constexpr int64_t kTenant = 1;
  static constexpr int64_t kUser = 7;
  // Must match the warehouse ids inserted by the constructor.
  static constexpr int64_t kWh1 = 101;
  static constexpr int64_t kWh2 = 102;

  // Setup failures throw because gtest's ASSERT macros cannot be used in a constructor. The order
  // matters: repositories come first, then each service after the ones it takes, such as settings
  // before engine and pricing.
  DocFixture() : clock(FixedNow()) {
    auto built = repo::NewRepos(tdb.db()->driver(), tdb.db());
    if (!built.ok()) throw std::runtime_error(built.error().Text());
    repos = std::move(built).value();
    tracker = std::make_shared<RecordingTracker>();
    docno = std::make_shared<service::docno::Service>(repos.db, repos.doc_sequence, "0001", clock);
    docs = std::make_shared<service::document::Service>(repos.db, repos.doc_header, repos.doc_line, docno,
                                                        tracker, clock);
    settings = std::make_shared<service::settings::Service>(repos.sys_config);
    engine = std::make_shared<service::inventory::Engine>(repos.db, repos.doc_header, repos.doc_line,
                                                          repos.inv_stock, repos.inv_stock_log,
                                                          repos.event_outbox, clock);
    // The engine shares its tracker with the document service, so Take() returns the calls of both
    // in one list.
    engine->WithSettings(settings).WithSyncTracker(tracker);
    pricing = std::make_shared<service::pricing::Service>(repos.db, settings, repos.doc_header,
                                                          repos.doc_line, clock);
    auto warehouses = tdb.db()->Exec(
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES "
        "(101, 1, 'W101', '一号仓'), (102, 1, 'W102', '二号仓')");
    if (!warehouses.ok()) throw std::runtime_error(warehouses.error().Text());
  }

  db::Database& DB() { return *tdb.db(); }

  service::document::CreateReq Req(const std::string& type, int64_t wh, const std::vector<Line>& lines,
                                   int8_t status = 1, int64_t target = 0) {
    service::document::CreateReq r;
    r.doc_type = type;
    r.warehouse_id = wh;
    r.target_warehouse_id = target;
    r.status = status;
    for (const auto& l : lines) {
      service::document::LineReq lr;
      lr.product_id = l.product_id;
      lr.qty = l.qty;
      lr.cost_price = l.cost_price;
      lr.price = l.price;
      r.lines.push_back(lr);
    }
    return r;
  }

  // A failed creation marks the test failed but does not stop it; the caller then gets an empty
  // number.
  std::string Create(const std::string& type, int64_t wh, const std::vector<Line>& lines, int8_t status = 1,
                     int64_t target = 0) {
    auto doc = docs->Create(kTenant, kUser, Req(type, wh, lines, status, target));
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text());
    return doc.ok() ? doc->doc_no : std::string();
  }

  // Creates and audits; fails the test when the audit fails.
  std::string Posted(const std::string& type, int64_t wh, const std::vector<Line>& lines,
                     int64_t target = 0) {
    std::string no = Create(type, wh, lines, 1, target);
    auto st = engine->AuditDocument(kTenant, no, kUser);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    return no;
  }

  // A missing row and a failed read both give a default InvStock; use HasStockRow to tell a
  // default from a stored row.
  model::InvStock Stock(int64_t wh, int64_t product) {
    auto s = repos.inv_stock->GetByWarehouseProduct(kTenant, wh, product);
    return s.ok() ? *s : model::InvStock{};
  }
  bool HasStockRow(int64_t wh, int64_t product) {
    return repos.inv_stock->GetByWarehouseProduct(kTenant, wh, product).ok();
  }

  std::vector<model::InvStockLog> Logs(const std::string& doc_no) {
    auto l = repos.inv_stock_log->ListByDocNo(kTenant, doc_no);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<model::InvStockLog>{};
  }

  // Reads the whole table, across tenants, in id order.
  std::vector<model::EventOutbox> Outbox() {
    auto r = DB().Select<model::EventOutbox>("SELECT * FROM event_outbox ORDER BY id");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<model::EventOutbox>{};
  }

  int8_t Status(const std::string& doc_no) {
    auto h = repos.doc_header->GetByDocNo(kTenant, doc_no);
    // -1 stands for a document that could not be read.
    return h.ok() ? h->status : -1;
  }

  // Code and name derive from the id: 5 gives "P5" and "product 5". Returns void because
  // ASSERT_TRUE needs it; a failure leaves only this helper, and the test runs on.
  void AddProduct(int64_t id, double retail = 0) {
    auto r = DB().Exec(
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, retail_price, sync_version) "
        "VALUES (:id, 1, :code, :name, :price, 0)",
        {{"id", id},
         {"code", "P" + std::to_string(id)},
         {"name", "product " + std::to_string(id)},
         {"price", retail}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Declared first so that it is destroyed last, after the repositories and services built on its
  // database.
  TempDb tdb;
  // Moving it with Set or Advance also moves the day the numbering service sees.
  core::FakeClock clock;
  repo::Repos repos;
  std::shared_ptr<RecordingTracker> tracker;
  std::shared_ptr<service::docno::Service> docno;
  std::shared_ptr<service::document::Service> docs;
  std::shared_ptr<service::settings::Service> settings;
  std::shared_ptr<service::inventory::Engine> engine;
  std::shared_ptr<service::pricing::Service> pricing;
};

}  // namespace norla::testing
