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
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "service/sync/sync.h"
#include "support/device_programs.h"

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

}  // namespace
}  // namespace norla
