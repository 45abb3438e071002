// A device's own change log sent to the server as it logged it (whole, one operation or one change at a
// time, cut anywhere), while the server's users work on the same goods and documents: the device's
// operations enter the server's books as the server's own would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace norla
