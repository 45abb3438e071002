// A device's own change log sent to the server as it logged it (whole, one operation or one change at a
// time, cut anywhere), while the server's users work on the same goods and documents: the device's
// operations enter the server's books as the server's own would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "repo/repos.h"
#include "service/document/area.h"
#include "service/document/document.h"
#include "service/inventory/engine.h"
#include "service/pos/checkout.h"
#include "service/sync/changelog.h"
#include "service/sync/sync.h"
#include "support/device_programs.h"
#include "support/integers.h"
#include "support/statement_plans.h"
#include "support/temp_db.h"
#include "support/work_counter.h"

namespace norla {
namespace {

using core::Json;
using sync_testing::Differences;
using sync_testing::LedgerFaults;
using sync_testing::Program;
using sync_testing::RowsOf;
using sync_testing::ServerFaults;

// The device's operations, each a step of its change log.
using Operation = std::function<void(Program&)>;

struct DeviceStory {
  const char* name;
  std::vector<Operation> steps;
};

std::vector<DeviceStory> Stories() {
  return {
      {"a receipt audited, then a till sale",
       {[](Program& d) {
          d.Save("CR", {{"601", 10, 4}});
        },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header")[0]["doc_no"], "audit");
        },
        [](Program& d) { d.Sell("601", 1); }}},
      {"a stock-in audited, sold from, unaudited, edited, audited again; a delivery audited and voided",
       {[](Program& d) {
          d.Act(d.Save("KI", {{"602", 10, 2}}), "audit");
        },
        [](Program& d) { d.Sell("602", 3); },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'KI'")[0]["doc_no"],
                "unaudit");
        },
        [](Program& d) {
          const std::string no =
              RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'KI'")[0]["doc_no"];
          d.Edit(no, "KI", {{"602", 10, 3}});
          d.Act(no, "audit");
        },
        [](Program& d) {
          d.Act(d.Save("SC", {{"602", 2, 20}}), "audit");
        },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'SC'")[0]["doc_no"],
                "void");
        }}},
      {"a receipt sold past what it brought, a cheaper receipt, the first unaudited and settled",
       {[](Program& d) {
          d.Act(d.Save("CR", {{"602", 10, 10}}), "audit");
        },
        [](Program& d) { d.Sell("602", 15); },
        [](Program& d) {
          d.Act(d.Save("CR", {{"602", 20, 1}}), "audit");
        },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header ORDER BY id")[0]["doc_no"], "unaudit");
        }}},
      {"a transfer to a second warehouse audited, a till sale refunded, the transfer unaudited, audited "
       "again and voided",
       {[](Program& d) {
          d.Act(d.Save("CR", {{"601", 10, 4}, {"602", 6, 3}}), "audit");
        },
        [](Program& d) {
          d.Act(d.Save("KT", {{"601", 4, 4}, {"602", 2, 3}}, "502"), "audit");
        },
        [](Program& d) { d.Sell("601", 3); }, [](Program& d) { d.Refund("601", 1); },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'KT'")[0]["doc_no"],
                "unaudit");
        },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'KT'")[0]["doc_no"],
                "audit");
        },
        [](Program& d) {
          d.Act(RowsOf(d.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = 'KT'")[0]["doc_no"],
                "void");
        }}},
  };
}

// The device plays each story; its change log, as logged, goes to a server whole, one upload per
// operation, one upload per change, and cut in two at every point of it; each leaves the server as the
// device holds it, and taking the whole log again changes nothing. Whatever part of the log the server has
// taken, its rows are the sums of their ledgers and no goods are worth less than nothing.
TEST(DeviceLogTest, ADevicesLogSentAsLoggedLeavesTheServerAsTheDeviceHoldsIt) {
  for (const DeviceStory& story : Stories()) {
    SCOPED_TRACE(story.name);
    Program device(true);
    std::vector<int64_t> marks{device.Version()};
    for (const Operation& step : story.steps) {
      step(device);
      marks.push_back(device.Version());
    }
    const Json log = device.LogBetween(marks.front(), marks.back(), "");
    ASSERT_EQ(static_cast<int64_t>(log.size()), marks.back() - marks.front());  // versions one apart
    // Each way of sending: the uploads, as [from, to) ranges of the log.
    struct Way {
      std::string name;
      std::vector<std::pair<size_t, size_t>> uploads;
      bool headers_ahead = false;
    };
    std::vector<Way> ways{{"one upload", {{0, log.size()}}}};
    Way per_operation{"one upload per operation", {}}, per_change{"one upload per change", {}};
    for (size_t i = 1; i < marks.size(); ++i) {
      per_operation.uploads.emplace_back(static_cast<size_t>(marks[i - 1] - marks.front()),
                                         static_cast<size_t>(marks[i] - marks.front()));
    }
    for (size_t i = 0; i < log.size(); ++i) per_change.uploads.emplace_back(i, i + 1);
    Way ahead = per_operation;
    ahead.name = "one upload per operation, its headers ahead of the rest";
    ahead.headers_ahead = true;
    ways.push_back(per_operation);
    ways.push_back(ahead);
    ways.push_back(per_change);
    for (size_t k = 1; k < log.size(); ++k) {
      ways.push_back({"cut after change " + std::to_string(k), {{0, k}, {k, log.size()}}});
    }
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      Program server;
      const std::string id = server.Register();
      auto send = [&](size_t from, size_t to, bool headers_ahead) {
        Json changes = Json::array();
        for (size_t i = from; i < to; ++i) {
          Json c = log[i];
          c["device_id"] = id;
          changes.push_back(std::move(c));
        }
        if (headers_ahead) {
          // As an older writer would send them: the document's header before its lines and movements.
          std::stable_partition(changes.begin(), changes.end(),
                                [](const Json& c) { return c["table_name"] == "biz_doc_header"; });
        }
        return server.Upload(id, changes);
      };
      for (const auto& [from, to] : way.uploads) {
        const Json answer = send(from, to, way.headers_ahead);
        EXPECT_FALSE(answer.contains("refused")) << from << ".." << to << " " << answer.dump();
        for (const auto& f : ServerFaults(server))
          ADD_FAILURE() << "after " << from << ".." << to << ": " << f;
      }
      for (const auto& d : Differences(device, server)) ADD_FAILURE() << d;
      send(0, log.size(), false);
      for (const auto& d : Differences(device, server)) ADD_FAILURE() << "sent again: " << d;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A device makes random receipts and deliveries of 602, audits, unaudits, edits, audits again and voids
// them, sells 602 at its till and refunds its sales; the server buys and issues 601 with documents of its
// own beside it. The device uploads its log in random runs cut at any point. After every upload each
// server stock row is the sum of its ledger, the rows only the device moved (602) are the device's, every
// document carries the status of the side that last changed it, and no goods are worth less than nothing.
TEST(DeviceLogTest, RandomOperationsUploadedInRandomSlicesLeaveTheServerAsEachSideLeftIt) {
  Program device(true), server;
  const std::string id = server.Register();
  std::mt19937 rng(20251218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  struct Doc {
    std::string no, type;
    int status = 1;
  };
  std::vector<Doc> docs;
  std::vector<std::string> sales;
  std::vector<std::string> server_docs;
  int64_t sent = device.Version();
  auto line = [&] {
    return std::vector<std::tuple<std::string, double, double>>{{"602", 1.0 + pick(5), 1.0 + pick(4)}};
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int what = pick(9);
    auto any = [&](int status) -> Doc* {
      std::vector<Doc*> found;
      for (Doc& d : docs)
        if (d.status == status) found.push_back(&d);
      return found.empty() ? nullptr : found[static_cast<size_t>(pick(static_cast<int>(found.size())))];
    };
    const double on_hand =
        RowsOf(device.api.db(),
               "SELECT COALESCE(SUM(qty), 0) AS q FROM inv_stock WHERE product_id = 602")[0]["q"]
            .get<double>();
    if (what == 0) {
      docs.push_back({device.Save("CR", line()), "CR", 1});
    } else if (what == 1 && on_hand >= 6) {
      docs.push_back({device.Save("SC", {{"602", 1.0 + pick(3), 20}}), "SC", 1});
    } else if (what == 2) {
      if (Doc* d = any(1)) {
        device.Act(d->no, "audit");
        d->status = 2;
      }
    } else if (what == 3) {
      if (Doc* d = any(2); d != nullptr && (d->type == "SC" || on_hand >= 12)) {
        device.Act(d->no, "unaudit");
        d->status = 1;
      }
    } else if (what == 4) {
      if (Doc* d = any(1))
        device.Edit(
            d->no, d->type,
            d->type == "SC" ? std::vector<std::tuple<std::string, double, double>>{{"602", 1, 20}} : line());
    } else if (what == 5) {
      if (Doc* d = any(2); d != nullptr && (d->type == "SC" || on_hand >= 12)) {
        device.Act(d->no, "void");
        d->status = 9;
      }
    } else if (what == 6 && on_hand >= 2) {
      device.Sell("602", 1);
      sales.push_back(
          RowsOf(device.api.db(), "SELECT txn_no FROM pos_transaction ORDER BY id DESC")[0]["txn_no"]);
    } else if (what == 7 && !sales.empty()) {
      const size_t k = static_cast<size_t>(pick(static_cast<int>(sales.size())));
      auto back = device.api.Post("/api/v1/pos/refund",
                                  Json{{"ref_txn_no", sales[k]},
                                       {"warehouse_id", "501"},
                                       {"lines", Json::array({Json{{"product_id", "602"}, {"qty", 1}}})}},
                                  device.token);
      ASSERT_EQ(back.code(), 0) << back.body.dump();
      sales.erase(sales.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (what == 8) {
      // The server's own work on 601, numbered apart from the device's documents.
      const std::string no = server.Save(pick(2) == 0 ? "KI" : "KO", {{"601", 1.0 + pick(3), 2}});
      if (!RowsOf(server.api.db(), "SELECT 1 FROM inv_stock WHERE product_id = 601 AND qty >= 5").empty() ||
          no.rfind("KI", 0) == 0) {
        server.Act(no, "audit");
      }
      server_docs.push_back(no);
    }
    if (pick(3) != 0 || device.Version() == sent) continue;
    // A random run of the changes not yet sent, cut at any point of the log: inside an operation as well
    // as between two.
    const int64_t logged = device.Version();
    const int64_t upto = sent + 1 + pick(static_cast<int>(logged - sent));
    const Json answer = server.Upload(id, device.LogBetween(sent, upto, id));
    EXPECT_FALSE(answer.contains("refused")) << answer.dump();
    sent = upto;
    if (sent == logged) {
      for (const auto& d : Differences(device, server)) ADD_FAILURE() << d;
    } else {
      for (const auto& f : ServerFaults(server)) ADD_FAILURE() << f;
    }
    for (const std::string& no : server_docs) {
      auto there = RowsOf(server.api.db(), "SELECT status FROM biz_doc_header WHERE doc_no = '" + no + "'");
      EXPECT_EQ(there.size(), 1u) << no;
    }
    if (::testing::Test::HasFailure()) return;
  }
  const Json answer = server.Upload(id, device.LogBetween(sent, device.Version(), id));
  EXPECT_FALSE(answer.contains("refused")) << answer.dump();
  for (const auto& d : Differences(device, server)) ADD_FAILURE() << d;
}

// A large upload is taken a slice at a time; the server unaudits and audits the device's receipt again
// while it runs. Whatever the order they meet in, the receipt's goods count once: a slice never takes the
// movements of a document another writer changed after the upload wrote it.
TEST(DeviceLogTest, ALargeUploadNeverTakesMovementsOfADocumentChangedElsewhereSinceItWroteIt) {
  Program device(true), server;
  const std::string id = server.Register();
  server.Act(server.Save("KI", {{"602", 10, 4}}), "audit");  // 10 worth 40
  const int64_t from = device.Version();
  const std::string no =
      device.Save("CR", std::vector<std::tuple<std::string, double, double>>(2000, {"602", 1, 4}));
  device.Act(no, "audit");
  service::sync::UploadReq req;
  req.device_id = id;
  for (const auto& c : device.LogBetween(from, device.Version(), id)) {
    req.changes.push_back({0, c["table_name"], std::stoll(c["record_id"].get<std::string>()), c["operation"],
                           c["data_snapshot"], id});
  }
  ASSERT_GT(req.changes.size(), 4000u);
  service::sync::SyncService sync(server.api.repos());
  std::atomic<bool> done{false};
  core::Result<service::sync::UploadResult> up = core::Error::Internal("not run");
  std::thread uploading([&] {
    up = sync.Upload(1, req);
    done = true;
  });
  bool again = false;
  while (!again) {
    const bool finished = done.load();
    auto back = server.api.Post("/api/v1/documents/" + no + "/unaudit", Json::object(), server.token);
    if (back.code() == 0) {
      server.Act(no, "audit");
      again = true;
    } else if (finished) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  uploading.join();
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_TRUE(again);
  const Json stock = RowsOf(server.api.db(), "SELECT qty, cost_amount FROM inv_stock WHERE product_id = 602");
  ASSERT_EQ(stock.size(), 1u);
  EXPECT_DOUBLE_EQ(stock[0]["qty"].get<double>(), 2010);
  EXPECT_DOUBLE_EQ(stock[0]["cost_amount"].get<double>(), 8040);
  EXPECT_DOUBLE_EQ(
      RowsOf(server.api.db(),
             "SELECT SUM(direction * qty) AS q FROM inv_stock_log WHERE doc_no = '" + no + "'")[0]["q"]
          .get<double>(),
      2000);
  EXPECT_EQ(LedgerFaults(server.api.db()), std::vector<std::string>{});
}

// A device and the server it syncs with, the device's log sent on from where it was last sent.
struct Synced {
  Program device{true};
  Program server;
  std::string id = server.Register();
  int64_t sent = device.Version();

  // Uploads what the device logged since the last upload, up to version `upto` (all of it when -1).
  Json Send(int64_t upto = -1) {
    if (upto < 0) upto = device.Version();
    Json answer = server.Upload(id, device.LogBetween(sent, upto, id));
    sent = upto;
    return answer;
  }
};

// A program's stock of `product` in `warehouse`: its quantity and its value to the cent.
std::pair<double, double> Held(Program& p, const std::string& product, const std::string& warehouse = "501") {
  const Json r = RowsOf(p.api.db(), "SELECT qty, cost_amount FROM inv_stock WHERE product_id = " + product +
                                        " AND warehouse_id = " + warehouse);
  if (r.empty()) return {0, 0};
  return {r[0]["qty"].get<double>(), std::round(r[0]["cost_amount"].get<double>() * 100) / 100};
}

std::string OnlyDoc(Program& p, const std::string& type) {
  const Json r = RowsOf(p.api.db(), "SELECT doc_no FROM biz_doc_header WHERE doc_type = '" + type + "'");
  return r.empty() ? std::string() : r[0]["doc_no"].get<std::string>();
}

// The device takes in 5 at 10.00 and syncs it; the server takes in 5 at 0.00 of its own (a stock-in, so
// that the device's next receipt's number is not the server's): the server holds
// 10 worth 50.00 (at 5.00) where the device holds its goods at 10.00. Each step the device then takes
// enters the server's books at the server's figures, as the server's own step would.
TEST(DeviceBooksTest, ADevicesStepsTakeTheServersFiguresWhereTheyDiffer) {
  using Rows = std::vector<std::tuple<std::string, std::string, double, double>>;  // product, warehouse
  struct Story {
    const char* name;
    std::function<void(Synced&)> steps;
    Rows held;  // the server's rows afterwards
  };
  const Story stories[] = {
      {"a sale of 4 refunded whole",
       [](Synced& s) {
         const std::string sale = s.device.Sell("601", 4);
         s.device.Refund("601", 4, sale);
       },
       {{"601", "501", 10, 50}}},
      {"a stock-out of 4 unaudited, a stock-out of 2 voided",
       [](Synced& s) {
         const std::string four = s.device.Save("KO", {{"601", 4, 0}});
         s.device.Act(four, "audit");
         s.device.Act(four, "unaudit");
         const std::string two = s.device.Save("KO", {{"601", 2, 0}});
         s.device.Act(two, "audit");
         s.device.Act(two, "void");
       },
       {{"601", "501", 10, 50}}},
      {"a transfer of 4 to the second warehouse",
       [](Synced& s) {
         s.device.Act(s.device.Save("KT", {{"601", 4, 0}}, "502"), "audit");
       },
       {{"601", "501", 6, 30}, {"601", "502", 4, 20}}},
      {"a sales return of 2",
       [](Synced& s) {
         s.device.Act(s.device.Save("ST", {{"601", 2, 0}}), "audit");
       },
       {{"601", "501", 12, 60}}},
      {"a stock-out audited, unaudited and audited again, then unaudited by the server's user",
       [](Synced& s) {
         const std::string no = s.device.Save("KO", {{"601", 4, 0}});
         s.device.Act(no, "audit");
         s.device.Act(no, "unaudit");
         s.device.Act(no, "audit");
         s.Send();
         s.server.Act(no, "unaudit");
       },
       {{"601", "501", 10, 50}}},
      {"a receipt of +10 and -3 at 10.00",
       [](Synced& s) {
         Json body{
             {"doc_type", "CR"},
             {"warehouse_id", "501"},
             {"status", 1},
             {"lines",
              Json::array({Json{{"product_id", "601"}, {"qty", 10}, {"cost_price", 10}, {"price", 10}},
                           Json{{"product_id", "601"}, {"qty", -3}, {"cost_price", 10}, {"price", 10}}})}};
         auto doc = s.device.api.Post("/api/v1/documents", body, s.device.token);
         ASSERT_EQ(doc.code(), 0) << doc.body.dump();
         s.device.Act(doc.data()["doc_no"], "audit");
       },
       // The -3 leaves at the row's average, as a negative line of the server's own receipt does: 10 worth 50
       // and 10 at 10.00 make 20 worth 150, 3 leave at 7.50.
       {{"601", "501", 17, 127.5}}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    Synced s;
    s.device.Act(s.device.Save("CR", {{"601", 5, 10}}), "audit");
    EXPECT_FALSE(s.Send().contains("refused"));
    s.server.Act(s.server.Save("KI", {{"601", 5, 0}}), "audit");
    ASSERT_EQ(Held(s.server, "601"), (std::pair<double, double>{10, 50}));
    story.steps(s);
    const Json answer = s.Send();
    EXPECT_FALSE(answer.contains("refused")) << answer.dump();
    for (const auto& [product, warehouse, qty, value] : story.held) {
      EXPECT_EQ(Held(s.server, product, warehouse), (std::pair<double, double>{qty, value}))
          << product << " in " << warehouse;
    }
    EXPECT_EQ(ServerFaults(s.server), std::vector<std::string>{});
  }
}

// A device's sale and refund at the server's average whichever side's average is higher, and the cost its
// delivery's line keeps, which the profit report reckons with: what the server's ledger took.
TEST(DeviceBooksTest, ASaleItsRefundAndADeliveryAreCostedAtWhatTheServersLedgerTook) {
  Synced s;
  s.device.Act(s.device.Save("CR", {{"601", 10, 4}}), "audit");
  s.Send();
  s.server.Act(s.server.Save("CR", {{"601", 10, 6}}), "audit");  // 20 worth 100.00 on the server
  const std::string sale = s.device.Sell("601", 4);
  s.device.Refund("601", 4, sale);
  s.device.Act(s.device.Save("SC", {{"601", 4, 30}}), "audit");
  const Json answer = s.Send();
  EXPECT_FALSE(answer.contains("refused")) << answer.dump();
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{16, 80}));
  EXPECT_EQ(RowsOf(s.server.api.db(), "SELECT cost_price FROM biz_doc_line WHERE doc_no = '" +
                                          OnlyDoc(s.device, "SC") + "'")[0]["cost_price"],
            5);
  auto profit = s.server.api.Get("/api/v1/reports/sales/profit", s.server.token);
  ASSERT_EQ(profit.code(), 0) << profit.body.dump();
  ASSERT_EQ(profit.data()["rows"].size(), 1u) << profit.data().dump();
  EXPECT_EQ(profit.data()["rows"][0][4], 20);  // cost: 4 at 5.00
  EXPECT_EQ(RowsOf(s.server.api.db(), "SELECT SUM(amount) AS v FROM inv_stock_log WHERE doc_no = '" +
                                          OnlyDoc(s.device, "SC") + "'")[0]["v"],
            -20);
}

// The cost a device's audit records on its delivery's line is the record of a step the server took for it
// (the server recorded its own cost as it performed the audit): wherever the device's log is cut, the
// line's update is taken as that record, never met as a conflict with the server's own figure.
TEST(DeviceBooksTest, APostedLinesCostIsNoConflictWhereverTheLogIsCut) {
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE(cut);
    Synced s;
    s.device.Act(s.device.Save("CR", {{"601", 10, 4}}), "audit");
    s.Send();
    s.server.Act(s.server.Save("KI", {{"601", 10, 6}}),
                 "audit");  // the server's average 5.00, the device's 4.00
    const int64_t from = s.device.Version();
    s.device.Act(s.device.Save("SC", {{"601", 4, 30}}), "audit");
    const int64_t to = s.device.Version();
    if (from + cut >= to) break;
    for (const Json& answer : {s.Send(from + cut), s.Send()}) {
      EXPECT_FALSE(answer.contains("refused")) << answer.dump();
      EXPECT_TRUE(answer.value("conflicts", Json::array()).empty()) << answer.dump();
    }
    EXPECT_EQ(RowsOf(s.server.api.db(), "SELECT cost_price FROM biz_doc_line WHERE doc_no = '" +
                                            OnlyDoc(s.device, "SC") + "'")[0]["cost_price"],
              5);
    EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{16, 80}));
  }
}

// Goods a device takes in to a row the server holds below zero are settled as the server's own receipt
// settles them: the server sold 5 it did not hold at the card's 20.00; the device's 10 at 10.00 leave 5
// worth 50.00, and the next sale is costed 10.00.
TEST(DeviceBooksTest, GoodsTakenInToARowBelowZeroAreSettledAsTheServersOwn) {
  Synced s;
  ASSERT_TRUE(s.server.api.db().Exec("UPDATE md_product SET cost_price = 20 WHERE id = 601").ok());
  s.server.Sell("601", 5);
  ASSERT_EQ(Held(s.server, "601"), (std::pair<double, double>{-5, -100}));
  s.device.Act(s.device.Save("CR", {{"601", 10, 10}}), "audit");
  EXPECT_FALSE(s.Send().contains("refused"));
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{5, 50}));
  s.server.Sell("601", 1);
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{4, 40}));
  EXPECT_EQ(ServerFaults(s.server), std::vector<std::string>{});
}

// "Nothing moved since the audit" is the server's order of entry, whatever ids a device drew offline: a
// device's sale the server entered between its stock-in and that stock-in's unaudit is something that
// moved the row, and the goods left keep the average they had.
TEST(DeviceBooksTest, AnUndoIsExactOnlyWhenNothingMovedTheRowInTheServersOrder) {
  struct Case {
    double device_cost, server_cost;
    double qty, value;  // what the server holds at the end
  };
  for (const Case& c : {Case{10, 1, 5, 27.5}, Case{2, 8, 5, 25}}) {
    SCOPED_TRACE(c.device_cost);
    Synced s;
    s.device.Act(s.device.Save("CR", {{"601", 10, c.device_cost}}), "audit");
    s.Send();
    s.device.Sell("601", 5);  // offline: its ids drawn before the server's stock-in
    const std::string in = s.server.Save("KI", {{"601", 10, c.server_cost}});
    s.server.Act(in, "audit");
    EXPECT_FALSE(s.Send().contains("refused"));
    s.server.Act(in, "unaudit");
    EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{c.qty, c.value}));
    EXPECT_EQ(ServerFaults(s.server), std::vector<std::string>{});
  }
}

// A document's change cut in two, with the server's user acting on the document between the pieces: the
// device's unaudit is taken with its reversal when its header comes (the server's engine performs it), so
// whatever the server's user does next, the document's movements net what its status says, and goods
// never stay without their document.
TEST(DeviceBooksTest, AChangeCutInTwoNeverLeavesADocumentsMovementsOffItsStatus) {
  struct Case {
    const char* name;
    const char* action;  // what the server's user does between the pieces
    int status;          // the receipt's at the end, -1: gone
    double qty;          // its goods on the server
  };
  for (const Case& c : {Case{"audited again by the server's user", "audit", 2, 10},
                        Case{"deleted by the server's user", "delete", -1, 0}}) {
    SCOPED_TRACE(c.name);
    Synced s;
    const std::string no = s.device.Save("CR", {{"602", 10, 4}});
    s.device.Act(no, "audit");
    s.Send();
    const int64_t before = s.device.Version();
    s.device.Act(no, "unaudit");
    const Json cut = s.Send(before + 1);  // the header alone
    EXPECT_FALSE(cut.contains("refused")) << cut.dump();
    EXPECT_EQ(Held(s.server, "602"), (std::pair<double, double>{0, 0}));
    if (std::string(c.action) == "delete") {
      ASSERT_EQ(s.server.api.Delete("/api/v1/documents/" + no, s.server.token).code(), 0);
    } else {
      s.server.Act(no, c.action);
    }
    const Json rest = s.Send();
    ASSERT_TRUE(rest.contains("refused")) << rest.dump();  // the reversal: the server took the step itself
    const Json doc =
        RowsOf(s.server.api.db(), "SELECT status FROM biz_doc_header WHERE doc_no = '" + no + "'");
    EXPECT_EQ(doc.empty() ? -1 : doc[0]["status"].get<int>(), c.status);
    EXPECT_EQ(Held(s.server, "602").first, c.qty);
    const Json net = RowsOf(
        s.server.api.db(),
        "SELECT COALESCE(SUM(direction * qty), 0) AS q FROM inv_stock_log WHERE doc_no = '" + no + "'");
    EXPECT_EQ(net[0]["q"].get<double>(), c.qty);
    // A document deleted after its unaudit leaves its audit and the reversal of it, which net nothing, as
    // the server's own deletion does.
    std::vector<std::string> faults = ServerFaults(s.server);
    if (c.status < 0)
      std::erase_if(faults, [](const std::string& f) { return f.ends_with("under no document"); });
    EXPECT_EQ(faults, std::vector<std::string>{});
  }
}

// A change sent again is known by its place in the device's log, not by its content: a receipt audited,
// unaudited and audited again at once (its header the first audit's byte for byte) and sent in pieces, or
// sent again after the server went down mid-upload, counts once.
TEST(DeviceBooksTest, AChangeSentAgainIsKnownByItsPlaceInTheLog) {
  Synced s;
  const std::string no = s.device.Save("CR", {{"601", 10, 4}});
  s.Send();
  const int64_t from = s.device.Version();
  s.device.Act(no, "audit");
  const int64_t audited = s.device.Version();
  s.device.Act(no, "unaudit");
  s.device.Act(no, "audit");
  s.Send(audited);
  const Json rest = s.Send();
  EXPECT_FALSE(rest.contains("refused")) << rest.dump();
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{10, 40}));
  // The whole log sent again, and any piece of it: taken before, nothing changes.
  for (int64_t cut = from; cut < s.device.Version(); ++cut) {
    const Json again = s.server.Upload(s.id, s.device.LogBetween(cut, s.device.Version(), s.id));
    EXPECT_FALSE(again.contains("refused")) << again.dump();
  }
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{10, 40}));
  EXPECT_EQ(sync_testing::Differences(s.device, s.server), std::vector<std::string>{});
}

// Two devices of one shop number their first receipt and their first sale alike. The second device's
// records under numbers the server holds from the first are refused whole: their headers, lines, payments
// and movements, each naming its document; the first device's receipt and sale stay its own.
TEST(DeviceBooksTest, ARecordWhoseHeaderIsRefusedGivesAwayNoneOfItsRows) {
  Synced first;
  Program second(true);
  const std::string second_id = first.server.Register();
  const int64_t second_from = second.Version();
  for (Program* d : {&first.device, &second}) {
    d->Act(d->Save("CR", {{"601", 10, 5}}), "audit");
    auto sale = d->api.Post(
        "/api/v1/pos/checkout",
        Json{{"warehouse_id", "501"},
             {"lines",
              Json::array({Json{{"product_id", "601"}, {"qty", d == &second ? 2 : 1}, {"sell_price", 9}}})},
             {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", d == &second ? 18 : 9}}})}},
        d->token);
    ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  }
  const std::string receipt = OnlyDoc(first.device, "CR");
  ASSERT_EQ(receipt, OnlyDoc(second, "CR"));
  EXPECT_FALSE(first.Send().contains("refused"));
  const Json answer =
      first.server.Upload(second_id, second.LogBetween(second_from, second.Version(), second_id));
  std::map<std::string, std::string> refused;  // table -> reasons
  for (const auto& r : answer.value("refused", Json::array())) {
    refused[r["table_name"].get<std::string>()] += r["reason"].get<std::string>() + ";";
  }
  for (const char* table : {"biz_doc_header", "biz_doc_line", "inv_stock_log", "pos_transaction",
                            "pos_transaction_line", "pos_payment"}) {
    EXPECT_TRUE(refused.contains(table)) << table << ": " << answer.dump();
  }
  EXPECT_NE(refused["biz_doc_line"].find(receipt + " 已被他处更改"), std::string::npos)
      << refused["biz_doc_line"];
  first.server.Act(receipt, "unaudit");
  first.server.Act(receipt, "audit");
  EXPECT_EQ(Held(first.server, "601").first, 9);  // the first device's 10, less its sale of 1
  const std::string sale =
      RowsOf(first.server.api.db(), "SELECT txn_no FROM pos_transaction")[0]["txn_no"].get<std::string>();
  EXPECT_EQ(RowsOf(first.server.api.db(), "SELECT SUM(qty) AS q FROM pos_transaction_line")[0]["q"], 1);
  EXPECT_EQ(RowsOf(first.server.api.db(), "SELECT SUM(amount) AS a FROM pos_payment")[0]["a"], 9);
  auto back = first.server.api.Post("/api/v1/pos/refund",
                                    Json{{"ref_txn_no", sale},
                                         {"warehouse_id", "501"},
                                         {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 3}}})}},
                                    first.server.token);
  EXPECT_NE(back.code(), 0) << back.body.dump();
  EXPECT_EQ(ServerFaults(first.server), std::vector<std::string>{});
}

// Texts are stored as the device stored them: a document edited without a date keeps its empty date, so
// its changes go through and the server holds what the device holds. Till lines and payments without a
// stamp of their own take the time they are taken, so the day's payment mix counts the device's sales.
TEST(DeviceBooksTest, EmptyTextsAndStampsAreTakenAsTheDeviceMeantThem) {
  Synced s;
  const std::string no = s.device.Save("CR", {{"601", 10, 3}});
  s.device.Act(no, "audit");
  s.Send();
  s.device.Act(no, "unaudit");
  auto edited = s.device.api.Put(
      "/api/v1/documents/" + no,
      Json{
          {"doc_type", "CR"},
          {"warehouse_id", "501"},
          {"status", 1},
          {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 7}, {"cost_price", 3}, {"price", 3}}})}},
      s.device.token);
  ASSERT_EQ(edited.code(), 0) << edited.body.dump();
  s.device.Act(no, "audit");
  auto sale = s.device.api.Post(
      "/api/v1/pos/checkout",
      Json{{"warehouse_id", "501"},
           {"lines", Json::array({Json{{"product_id", "601"}, {"qty", 1}, {"sell_price", 20}}})},
           {"payments", Json::array({Json{{"method_name", "现金"}, {"amount", 9}},
                                     Json{{"method_name", "银行卡"}, {"amount", 11}}})}},
      s.device.token);
  ASSERT_EQ(sale.code(), 0) << sale.body.dump();
  const Json answer = s.Send();
  EXPECT_FALSE(answer.contains("refused")) << answer.dump();
  EXPECT_EQ(RowsOf(s.server.api.db(),
                   "SELECT doc_date FROM biz_doc_header WHERE doc_no = '" + no + "'")[0]["doc_date"],
            "");
  EXPECT_EQ(Held(s.server, "601"), Held(s.device, "601"));
  EXPECT_EQ(Held(s.server, "601"), (std::pair<double, double>{6, 18}));
  for (const char* table : {"pos_transaction_line", "pos_payment", "pos_transaction"}) {
    EXPECT_EQ(RowsOf(s.server.api.db(),
                     std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE created_at IS NULL")[0]["n"],
              0)
        << table;
  }
  auto mix = s.server.api.Get("/api/v1/reports/pos/payment-mix", s.server.token);
  ASSERT_EQ(mix.code(), 0) << mix.body.dump();
  std::map<std::string, double> kept;
  for (const auto& row : mix.data()["rows"]) kept[row[0].get<std::string>()] = row[1].get<double>();
  EXPECT_EQ(kept, (std::map<std::string, double>{{"现金", 9}, {"银行卡", 11}})) << mix.data().dump();
}

// Another server program over the server's database, as a second copy of the cloud server runs: its own
// engine, document service and till, its writes in the same change log.
class SecondServer {
 public:
  explicit SecondServer(Program& server) : db_(server.api.temp_db().OpenAnother(4)) {
    repos_ = repo::NewRepos(server.api.temp_db().driver(), db_).value();
    service::sync::InstallChangeLog(repos_);
    area_ = service::document::BuildAreaServices(repos_);
    till_ = std::make_unique<service::pos::CheckoutService>(service::pos::CheckoutStores::From(repos_));
    till_->WithSyncTracker(repos_.sync);
  }
  SecondServer(const SecondServer&) = delete;
  SecondServer& operator=(const SecondServer&) = delete;
  ~SecondServer() { db_->Close(); }

  // "audit", "unaudit", "void" or "delete" of document `no`: whether it went through. A refusal of the
  // server's rules is no failure; anything else is.
  bool Act(const std::string& no, const std::string& action) {
    core::Status st = action == "audit"     ? area_.engine->AuditDocument(1, no, 100)
                      : action == "unaudit" ? area_.engine->UnauditDocument(1, no, 100)
                      : action == "void"    ? area_.engine->VoidDocument(1, no, "", 100)
                                            : area_.documents->Delete(1, no);
    EXPECT_TRUE(st.ok() || st.error().IsBusiness() || st.error().code() == errcode::kNotFound)
        << action << " " << no << ": " << st.error().Text();
    return st.ok();
  }

  // A till sale of `qty` of `product` from 501, paid in cash; its number, empty when refused.
  std::string Sell(const std::string& product, double qty) {
    service::pos::CheckoutReq r;
    r.warehouse_id = 501;
    r.lines = {service::pos::CartLine{std::stoll(product), "", "商品", "", "", "", qty, 20, 0}};
    r.payments = {service::pos::PaymentLine{0, "现金", 20 * qty, 0}};
    auto sale = till_->Checkout(1, r);
    EXPECT_TRUE(sale.ok() || sale.error().IsBusiness()) << sale.error().Text();
    return sale.ok() ? sale->txn_no : std::string();
  }

 private:
  std::shared_ptr<db::Database> db_;
  repo::Repos repos_;
  service::document::AreaServices area_;
  std::unique_ptr<service::pos::CheckoutService> till_;
};

// What a program's answer to a request of its users must never be: a failure of its own.
void NoServerFailure(const testing::ApiServer::Reply& r, const std::string& what) {
  EXPECT_NE(r.code(), 10005) << what << ": " << r.body.dump();
}

// What of the books must hold on the server whatever part of a device's log it has taken and whatever
// its users did between: empty when it all holds.
std::vector<std::string> BooksFaults(Program& server) {
  db::Database& db = server.api.db();
  std::vector<std::string> out;
  // Every stock row the sum of its ledger, no goods worth less than nothing. A document deleted after its
  // unaudit leaves rows that net nothing (below), as the server's own deletion does.
  for (auto& f : ServerFaults(server)) {
    if (!f.ends_with("under no document")) out.push_back(f);
  }
  // Each document's movements net what its status says: its posted lines when audited, nothing otherwise
  // (nor for a document gone).
  std::map<std::tuple<std::string, int64_t, int64_t>, double> want, moved;
  for (const auto& l :
       RowsOf(db,
              "SELECT h.doc_no, h.doc_type, h.warehouse_id, h.target_warehouse_id, "
              "l.product_id, l.qty FROM biz_doc_header h JOIN biz_doc_line l ON l.tenant_id = "
              "h.tenant_id AND l.doc_no = h.doc_no WHERE h.status = 2")) {
    const std::string type = l["doc_type"];
    const std::string no = l["doc_no"];
    const int64_t product = l["product_id"], wh = l["warehouse_id"];
    const double qty = l["qty"];
    const int dir = service::inventory::DocTypeDirection(type);
    want[{no, wh, product}] += dir * qty;
    if (type == "KT") want[{no, l["target_warehouse_id"].get<int64_t>(), product}] += qty;
  }
  for (const auto& m : RowsOf(db,
                              "SELECT doc_no, warehouse_id, product_id, SUM(direction * qty) AS q FROM "
                              "inv_stock_log WHERE doc_no NOT LIKE 'POS%' AND doc_no NOT LIKE 'RTN%' AND "
                              "doc_no NOT LIKE 'INIT-%' GROUP BY doc_no, warehouse_id, product_id")) {
    moved[{m["doc_no"], m["warehouse_id"], m["product_id"]}] = m["q"];
  }
  for (const auto& [key, q] : moved) {
    const double w = want.contains(key) ? want[key] : 0;
    if (std::fabs(w - q) > 1e-6) {
      out.push_back("document " + std::get<0>(key) + " moved " + std::to_string(q) + " of " +
                    std::to_string(std::get<2>(key)) + " where its status says " + std::to_string(w));
    }
  }
  for (const auto& [key, w] : want) {
    if (!moved.contains(key) && std::fabs(w) > 1e-6)
      out.push_back("document " + std::get<0>(key) + " moved nothing");
  }
  // A sale refunded whole leaves the value of its goods where it was: its movements and its refunds' net
  // nothing.
  for (const auto& s : RowsOf(db,
                              "SELECT t.txn_no, COALESCE((SELECT SUM(qty) FROM pos_transaction_line WHERE "
                              "txn_no = t.txn_no), 0) AS sold, COALESCE((SELECT SUM(l.qty) FROM "
                              "pos_transaction_line l JOIN pos_transaction r ON r.txn_no = l.txn_no WHERE "
                              "r.ref_txn_no = t.txn_no), 0) AS back, COALESCE((SELECT SUM(amount) FROM "
                              "inv_stock_log WHERE doc_no = t.txn_no OR doc_no IN (SELECT txn_no FROM "
                              "pos_transaction WHERE ref_txn_no = t.txn_no)), 0) AS worth FROM "
                              "pos_transaction t WHERE t.txn_type = 'sale'")) {
    if (s["sold"].get<double>() > 0 && std::fabs(s["sold"].get<double>() - s["back"].get<double>()) < 1e-6 &&
        std::fabs(s["worth"].get<double>()) >= 0.005) {
      out.push_back("sale " + s["txn_no"].get<std::string>() + " refunded whole moved " + s["worth"].dump());
    }
  }
  // Every average within the costs at which goods came into its row.
  for (const auto& r : RowsOf(db,
                              "SELECT s.warehouse_id, s.product_id, s.avg_cost, (SELECT MIN(cost_price) FROM "
                              "inv_stock_log l WHERE l.warehouse_id = s.warehouse_id AND l.product_id = "
                              "s.product_id AND l.direction = 1 AND l.qty > 0 AND l.biz_type NOT LIKE "
                              "'SETTLE%') AS low, (SELECT MAX(cost_price) FROM inv_stock_log l WHERE "
                              "l.warehouse_id = s.warehouse_id AND l.product_id = s.product_id AND "
                              "l.direction = 1 AND l.qty > 0 AND l.biz_type NOT LIKE 'SETTLE%') AS high "
                              "FROM inv_stock s WHERE s.qty > 0")) {
    if (r["low"].is_null()) continue;
    const double avg = r["avg_cost"], low = r["low"], high = r["high"];
    if (avg < low - 0.01 || avg > high + 0.01) out.push_back("average outside the costs: " + r.dump());
  }
  // Every sale's lines and payments come from the writer of the sale.
  for (const char* table : {"pos_transaction_line", "pos_payment"}) {
    const std::string sql =
        std::string("SELECT r.id FROM ") + table +
        " r JOIN pos_transaction t ON t.tenant_id = r.tenant_id AND t.txn_no = r.txn_no WHERE (SELECT "
        "device_id FROM sync_changelog c WHERE c.record_id = r.id AND c.table_name = '" +
        table +
        "' ORDER BY version LIMIT 1) <> (SELECT device_id FROM sync_changelog c WHERE c.record_id = t.id AND "
        "c.table_name = 'pos_transaction' ORDER BY version LIMIT 1)";
    const Json foreign = RowsOf(db, sql);
    if (!foreign.empty()) out.push_back(std::string(table) + " of another writer's sale: " + foreign.dump());
  }
  // The payment mix counts every payment; the profit report costs the deliveries at what the ledger took.
  auto mix = server.api.Get("/api/v1/reports/pos/payment-mix", server.token);
  double mixed = 0;
  for (const auto& row : mix.data()["rows"]) mixed += row[1].get<double>();
  const double paid = RowsOf(
      db, "SELECT COALESCE(SUM(amount - COALESCE(change_amount, 0)), 0) AS v FROM pos_payment")[0]["v"];
  if (std::fabs(mixed - paid) >= 0.005)
    out.push_back("payment mix " + std::to_string(mixed) + " of " + std::to_string(paid));
  auto profit = server.api.Get("/api/v1/reports/sales/profit", server.token);
  double cost = 0;
  for (const auto& row : profit.data()["rows"]) cost += row[4].get<double>();
  const Json ledger =
      RowsOf(db,
             "SELECT COALESCE(-SUM(l.amount), 0) AS v, COUNT(*) AS n FROM inv_stock_log l JOIN "
             "biz_doc_header h ON h.doc_no = l.doc_no WHERE h.status = 2 AND h.doc_type = 'SC' "
             "AND l.biz_type = 'SC'")[0];
  if (std::fabs(cost - ledger["v"].get<double>()) > 0.005 * (1 + ledger["n"].get<double>())) {
    out.push_back("profit report costs " + std::to_string(cost) + " where the ledger took " +
                  ledger["v"].dump());
  }
  return out;
}

// The device unaudits its receipt, edits it and audits it again while another server unaudits it: whichever
// comes first, the receipt's movements net what its status says.
TEST(DeviceBooksTest, ADeviceAndAnotherServerTakingBackOneReceiptAtOnceKeepItsMovementsToItsStatus) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Synced s;
    SecondServer other(s.server);
    const std::string no = s.device.Save("CR", {{"601", 10, 4}});
    s.device.Act(no, "audit");
    s.Send();
    s.device.Act(no, "unaudit");
    s.device.Edit(no, "CR", {{"601", 6, 4}});
    s.device.Act(no, "audit");
    std::thread uploading([&] { s.Send(); });
    other.Act(no, "unaudit");
    uploading.join();
    for (const auto& f : BooksFaults(s.server)) ADD_FAILURE() << f;
    if (::testing::Test::HasFailure()) return;
  }
}

// A device makes random receipts, stock-ins and stock-outs, deliveries and returns, transfers, till sales
// and refunds, unaudits, edits, audits again and voids. Its log goes up cut at random points, inside an
// operation too. Between the pieces the server's users audit, unaudit, delete, void, sell and refund, and
// a second server does so at the same moment as an upload. After every upload the books hold (BooksFaults).
TEST(DeviceBooksTest, RandomStepsOfADeviceBesideTwoServersKeepTheBooks) {
  Synced s;
  SecondServer other(s.server);
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string products[] = {"601", "602"};
  const char* types[] = {"CR", "KI", "KO", "SC", "ST", "KT"};
  s.server.Act(s.server.Save("KI", {{"601", 50, 3}, {"602", 50, 5}}), "audit");
  auto docs = [&](Program& p, const std::string& where) {
    std::vector<std::string> out;
    for (const auto& r :
         RowsOf(p.api.db(), "SELECT doc_no FROM biz_doc_header WHERE " + where + " ORDER BY doc_no"))
      out.push_back(r["doc_no"]);
    return out;
  };
  auto any = [&](const std::vector<std::string>& from) {
    return from.empty() ? std::string() : from[pick(static_cast<int>(from.size()))];
  };
  auto sales = [&](Program& p) {
    std::vector<std::string> out;
    for (const auto& r : RowsOf(p.api.db(), "SELECT txn_no FROM pos_transaction WHERE txn_type = 'sale'"))
      out.push_back(r["txn_no"]);
    return out;
  };
  auto act = [&](Program& p, const std::string& no, const std::string& action) {
    if (no.empty()) return;
    auto r = action == "delete"
                 ? p.api.Delete("/api/v1/documents/" + no, p.token)
                 : p.api.Post("/api/v1/documents/" + no + "/" + action, Json::object(), p.token);
    NoServerFailure(r, action + " " + no);
  };
  auto refund = [&](Program& p, const std::string& sale) {
    if (sale.empty()) return;
    const Json line =
        RowsOf(p.api.db(), "SELECT product_id FROM pos_transaction_line WHERE txn_no = '" + sale + "'");
    if (line.empty()) return;
    auto r = p.api.Post(
        "/api/v1/pos/refund",
        Json{{"ref_txn_no", sale},
             {"warehouse_id", "501"},
             {"lines", Json::array({Json{{"product_id", std::to_string(line[0]["product_id"].get<int64_t>())},
                                         {"qty", 1}}})}},
        p.token);
    NoServerFailure(r, "refund " + sale);
  };
  int uploads = 0;
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    Program& d = s.device;
    const std::string product = products[pick(2)];
    switch (pick(8)) {
      case 0:
      case 1: {
        const std::string type = types[pick(6)];
        const std::string no =
            d.Save(type, {{product, 1.0 + pick(4), 1.0 + pick(9)}}, type == "KT" ? "502" : nullptr);
        if (pick(3) != 0) act(d, no, "audit");
        break;
      }
      case 2:
        act(d, any(docs(d, "status = 1")), "audit");
        break;
      case 3:
        act(d, any(docs(d, "status = 2")), pick(2) == 0 ? "unaudit" : "void");
        break;
      case 4: {
        const std::string no = any(docs(d, "status IN (0, 1) AND doc_type <> 'KT'"));
        if (!no.empty()) {
          const std::string type = RowsOf(
              d.api.db(), "SELECT doc_type FROM biz_doc_header WHERE doc_no = '" + no + "'")[0]["doc_type"];
          d.Edit(no, type, {{product, 1.0 + pick(4), 1.0 + pick(9)}});
        }
        break;
      }
      case 5:
        d.Sell(product, 1 + pick(2));
        break;
      case 6:
        refund(d, any(sales(d)));
        break;
      default:
        act(d, any(docs(d, "status IN (0, 1)")), "delete");
        break;
    }
    if (pick(3) != 0 || d.Version() == s.sent) continue;
    // A run of the changes not sent yet, cut at any point, while the second server acts at the same moment.
    const int64_t upto = s.sent + 1 + pick(static_cast<int>(d.Version() - s.sent));
    Json answer;
    std::thread uploading([&] { answer = s.Send(upto); });
    switch (pick(4)) {
      case 0:
        other.Act(any(docs(s.server, "status = 1")), "audit");
        break;
      case 1:
        other.Act(any(docs(s.server, "status = 2")), "unaudit");
        break;
      case 2:
        other.Act(any(docs(s.server, "status = 2")), "void");
        break;
      default:
        other.Sell(product, 1);
        break;
    }
    uploading.join();
    ++uploads;
    for (const auto& f : BooksFaults(s.server)) ADD_FAILURE() << "after upload " << uploads << ": " << f;
    // Between the pieces the server's own users work on the same documents and goods.
    switch (pick(6)) {
      case 0:
        act(s.server, any(docs(s.server, "status = 1")), "audit");
        break;
      case 1:
        act(s.server, any(docs(s.server, "status = 2")), "unaudit");
        break;
      case 2:
        act(s.server, any(docs(s.server, "status IN (0, 1)")), "delete");
        break;
      case 3:
        act(s.server, any(docs(s.server, "status = 2")), "void");
        break;
      case 4:
        s.server.Sell(product, 1);
        break;
      default:
        refund(s.server, any(sales(s.server)));
        break;
    }
    for (const auto& f : BooksFaults(s.server)) ADD_FAILURE() << "after the server's step: " << f;
    if (::testing::Test::HasFailure()) return;
  }
  s.Send();
  EXPECT_GT(uploads, 20);
  for (const auto& f : BooksFaults(s.server)) ADD_FAILURE() << "at the end: " << f;
}

// A device's unaudit of a receipt of 5 lines costs what its document holds, whatever the history of its
// products: with 100,000 earlier movements of each, the server's work to take it back (its engine's
// reversal, the device's reversal rows checked against the document) is that of products with none,
// counted as SQLite's virtual-machine steps; and every read it makes, explained on the engine under test
// over the same rows, seeks what it needs.
TEST(DeviceBooksTest, ADevicesUnauditCostsWhatItsDocumentHoldsWhateverItsProductsHistory) {
  testing::TempDb counted("sqlite");  // where the uploads run and are counted
  // The engine under test, where the statements are explained: the counted database itself on SQLite.
  std::optional<testing::TempDb> other;
  if (testing::TestDriver() != "sqlite") other.emplace();
  testing::TempDb& tdb = other ? *other : counted;
  std::vector<std::string> setup = {
      "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (501, 1, 'W1', 'w')",
      "INSERT INTO sync_device (id, tenant_id, device_id, device_name, last_version, status) VALUES "
      "(1, 1, 'TILL01', 'till', 0, 1)"};
  for (int p = 1; p <= 10; ++p) {
    setup.push_back("INSERT INTO md_product (id, tenant_id, product_code, product_name) VALUES (" +
                    std::to_string(p) + ", 1, 'P" + std::to_string(p) + "', 'p')");
  }
  // Products 6 to 10: 100,000 movements each, in and out at costs from 0 to 9.99, settling rows among
  // them, under documents of their own.
  setup.push_back(
      "INSERT INTO inv_stock_log (id, tenant_id, warehouse_id, product_id, doc_no, biz_type, direction, qty, "
      "cost_price, amount, before_qty, after_qty) SELECT 70000000 + n, 1, 501, 6 + n % 5, 'H' || (n / 5), "
      "CASE WHEN n % 7 = 0 THEN 'SETTLE' ELSE 'CR' END, 1 - 2 * (n % 2), CASE WHEN n % 7 = 0 THEN 0 ELSE 1 "
      "END, (n % 1000) / 100.0, 0, 0, 0 FROM " +
      testing::Integers(6) + " WHERE n < 500000");
  for (auto* db : {&counted, other ? &*other : nullptr}) {
    if (db == nullptr) continue;
    for (const auto& sql : setup) ASSERT_TRUE((*db)->Exec(sql).ok()) << sql.substr(0, 200);
  }
  if (tdb.driver() == "mysql") {
    ASSERT_TRUE(tdb->Exec("ANALYZE TABLE inv_stock_log").ok());
  }
  auto repos = repo::NewRepos("sqlite", counted.db()).value();
  service::sync::SyncService sync(repos);
  testing::StatementTrace trace(*counted);
  int64_t next = 9000;
  auto change = [&](const char* table, int64_t id, const char* op, const Json& row) {
    return service::sync::UploadChange{++next, table, id, op, row.dump(), "TILL01"};
  };
  // The device's receipt of 2 each of `first` .. `first` + 4, audited, then unaudited: the work of
  // taking the unaudit.
  auto measured = [&](int64_t first) -> int64_t {
    const std::string no = "CR-U" + std::to_string(first);
    Json header = {{"id", first * 100},        {"doc_no", no},        {"doc_type", "CR"},
                   {"doc_date", "2026-12-18"}, {"warehouse_id", 501}, {"status", 1}};
    service::sync::UploadReq posted{"TILL01", {change("biz_doc_header", first * 100, "INSERT", header)}};
    for (int64_t l = 0; l < 5; ++l) {
      posted.changes.push_back(change("biz_doc_line", first * 100 + 1 + l, "INSERT",
                                      Json{{"id", first * 100 + 1 + l},
                                           {"doc_no", no},
                                           {"line_no", l + 1},
                                           {"product_id", first + l},
                                           {"qty", 2},
                                           {"price", 3},
                                           {"cost_price", 3}}));
    }
    header["status"] = 2;
    posted.changes.push_back(change("biz_doc_header", first * 100, "UPDATE", header));
    auto up = sync.Upload(1, posted);
    EXPECT_TRUE(up.ok() && up->refused.empty()) << (up.ok() ? "refused" : up.error().Text());
    header["status"] = 1;
    service::sync::UploadReq back{"TILL01", {change("biz_doc_header", first * 100, "UPDATE", header)}};
    for (int64_t l = 0; l < 5; ++l) {
      back.changes.push_back(change("inv_stock_log", first * 100 + 50 + l, "INSERT",
                                    Json{{"id", first * 100 + 50 + l},
                                         {"warehouse_id", 501},
                                         {"product_id", first + l},
                                         {"doc_no", no},
                                         {"biz_type", "CR-UNAUDIT"},
                                         {"direction", -1},
                                         {"qty", 2},
                                         {"amount", -6}}));
    }
    testing::WorkCounter work(*counted, false);
    work.Start();
    trace.Start();
    up = sync.Upload(1, back);
    trace.Stop();
    const int64_t n = work.Stop();
    EXPECT_TRUE(up.ok() && up->refused.empty()) << (up.ok() ? up->refused.front().reason : up.error().Text());
    return n;
  };
  const int64_t quiet = measured(1);
  const int64_t busy = measured(6);
  ASSERT_GT(quiet, 0);
  RecordProperty("work_without_history", std::to_string(quiet));
  RecordProperty("work_after_history", std::to_string(busy));
  EXPECT_LE(busy, 3 * quiet) << "no history " << quiet << ", 100,000 movements a product " << busy;
  // The statements of the unaudits, run where the history is: each read seeks what it needs.
  EXPECT_GT(testing::ExpectReadsBounded(tdb, trace.statements()), 10);
}

}  // namespace
}  // namespace norla
