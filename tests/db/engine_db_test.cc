// The db layer's contract on the engine of the run (SQLite, or MariaDB/MySQL when NORLA_TEST_DRIVER=mysql):
// the same calls give the same values, errors and transaction behaviour on both, so the repositories
// above never look at the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "db/db.h"
#include "support/temp_db.h"

namespace norla::db {
namespace {

using core::NullInt64;
using core::NullString;

class EngineDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mysql_ = db().dialect().Name() == "mysql";
    ASSERT_TRUE(db().Exec("DROP TABLE IF EXISTS eng_item").ok());
    std::string ddl =
        mysql_ ? "CREATE TABLE eng_item (id BIGINT NOT NULL PRIMARY KEY, code VARCHAR(64) NOT NULL UNIQUE, "
                 "note TEXT, qty BIGINT NOT NULL DEFAULT 0, price DECIMAL(12,4) NOT NULL DEFAULT 0, "
                 "amount DECIMAL(14,2), ratio DOUBLE, biz_date DATE, stamp DATETIME, "
                 "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) "
                 "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
               : "CREATE TABLE eng_item (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, note TEXT, "
                 "qty INTEGER NOT NULL DEFAULT 0, price REAL NOT NULL DEFAULT 0, amount REAL, ratio REAL, "
                 "biz_date TEXT, stamp TEXT, updated_at TEXT DEFAULT (datetime('now')))";
    auto r = db().Exec(ddl);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void TearDown() override {
    if (tdb_.db()) (void)db().Exec("DROP TABLE IF EXISTS eng_item");
  }

  Database& db() { return *tdb_; }
  void Insert(int64_t id, const std::string& code, int64_t qty = 0) {
    auto r = db().Exec("INSERT INTO eng_item (id, code, qty) VALUES (:id, :code, :qty)",
                       {{"id", id}, {"code", code}, {"qty", qty}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  testing::TempDb tdb_;
  bool mysql_ = false;
};

TEST_F(EngineDbTest, ValuesReadBackAsWritten) {
  auto r = db().Exec(
      "INSERT INTO eng_item (id, code, note, qty, price, amount, ratio, biz_date, stamp) "
      "VALUES (:id, :code, :note, :qty, :price, :amount, :ratio, :d, :s)",
      {{"id", int64_t{9007199254740993}},  // not representable as a double
       {"code", "007"},
       {"note", "可口可乐 🍺 it's \"quoted\" \\ back"},
       {"qty", INT64_MIN},
       {"price", 12.3456},
       {"amount", 0.1},
       {"ratio", 0.30000000000000004},
       {"d", "2026-01-02"},
       {"s", "2026-01-02 03:04:05"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(db().Exec("INSERT INTO eng_item (id, code) VALUES (2, 'empty')").ok());

  auto rows = db().Query(
      "SELECT id, code, note, qty, price, amount, ratio, biz_date, stamp FROM eng_item ORDER BY id DESC");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  const Row& row = rows->row();
  EXPECT_EQ(row.size(), 9);
  EXPECT_EQ(row.name(1), "code");
  EXPECT_EQ(row.Int64(0), 9007199254740993);
  EXPECT_EQ(row.Get<std::string>("id"), "9007199254740993");
  EXPECT_EQ(row.Get<std::string>("code"), "007") << "texts stay texts";
  EXPECT_EQ(row.Get<std::string>("note"), "可口可乐 🍺 it's \"quoted\" \\ back");
  EXPECT_EQ(row.Get<int64_t>("qty"), INT64_MIN);
  EXPECT_EQ(row.Get<double>("price"), 12.3456);
  EXPECT_EQ(row.Get<double>("amount"), 0.1);
  EXPECT_EQ(row.Get<double>("ratio"), 0.30000000000000004);
  EXPECT_EQ(row.Get<std::string>("biz_date"), "2026-01-02");
  EXPECT_EQ(row.Get<std::string>("stamp"), "2026-01-02 03:04:05");
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->row().IsNull(2));
  EXPECT_EQ(rows->row().Get<NullString>("note"), NullString());
  EXPECT_EQ(rows->row().Get<NullInt64>("amount"), NullInt64());
  EXPECT_EQ(rows->row().Get<double>("price"), 0);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->status().ok());
}

TEST_F(EngineDbTest, BindingAndInLists) {
  for (int i = 1; i <= 50; ++i) Insert(i, "c" + std::to_string(i), i % 5);
  struct Case {
    const char* name;
    const char* sql;
    Params params;
    int64_t want;
  } cases[] = {
      {"repeated name", "SELECT COUNT(*) FROM eng_item WHERE id=:v OR id=:v+1", {{"v", 2}}, 2},
      {"order does not matter",
       "SELECT COUNT(*) FROM eng_item WHERE id>=:lo AND id<=:hi",
       {{"hi", 10}, {"lo", 6}},
       5},
      {"text looking like a parameter",
       "SELECT COUNT(*) FROM eng_item WHERE code=:c OR code=':c'",
       {{"c", "c1"}},
       1},
      {"injection is a value", "SELECT COUNT(*) FROM eng_item WHERE code=:c", {{"c", "c1' OR '1'='1"}}, 0},
      {"empty list",
       "SELECT COUNT(*) FROM eng_item WHERE id IN (:ids) OR 1=0",
       {{"ids", In(std::vector<int64_t>{-1})}},
       0},
      {"list and names",
       "SELECT COUNT(*) FROM eng_item WHERE id IN (:ids) AND qty=:q",
       {{"ids", In(std::vector<int64_t>{1, 5, 6, 10, 11})}, {"q", 0}},
       2},
      {"text list",
       "SELECT COUNT(*) FROM eng_item WHERE code IN (:codes)",
       {{"codes", In(std::vector<std::string>{"c1", "c2", "zz"})}},
       2},
  };
  for (const auto& c : cases) {
    auto r = db().Get<int64_t>(c.sql, c.params);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto missing = db().Get<int64_t>("SELECT COUNT(*) FROM eng_item WHERE id=:id AND code=:code", {{"id", 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("code"), std::string::npos) << missing.error().Text();

  // A prepared statement runs again with new values.
  auto tx = db().Begin();
  ASSERT_TRUE(tx.ok());
  {
    auto st = tx->Prepare("UPDATE eng_item SET qty=qty+:d WHERE id=:id");
    ASSERT_TRUE(st.ok()) << st.error().Text();
    for (int i = 1; i <= 3; ++i) {
      auto r = st->Exec({{"d", 100}, {"id", i}});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->rows_affected, 1);
    }
  }
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(db().Get<int64_t>("SELECT SUM(qty) FROM eng_item WHERE id<=3").value_or(-1), 306);
}

TEST_F(EngineDbTest, ErrorKindsAndRowCounts) {
  Insert(1, "a", 5);
  auto none = db().Get<int64_t>("SELECT id FROM eng_item WHERE id=:id", {{"id", 2}});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNoRows());

  struct Case {
    const char* name;
    const char* sql;
    core::ErrorKind want;
  } cases[] = {
      {"primary key", "INSERT INTO eng_item (id, code) VALUES (1, 'b')", core::ErrorKind::kConflict},
      {"unique", "INSERT INTO eng_item (id, code) VALUES (2, 'a')", core::ErrorKind::kConflict},
      {"not null", "INSERT INTO eng_item (id, code) VALUES (3, NULL)", core::ErrorKind::kInternal},
      {"no table", "INSERT INTO nowhere_at_all VALUES (1)", core::ErrorKind::kInternal},
  };
  for (const auto& c : cases) {
    auto r = db().Exec(c.sql);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << r.error().Text();
  }
  // The same statement runs again after a failure.
  EXPECT_TRUE(db().Exec("INSERT INTO eng_item (id, code) VALUES (:id, :c)", {{"id", 1}, {"c", "z"}})
                  .error()
                  .IsConflict());
  EXPECT_TRUE(db().Exec("INSERT INTO eng_item (id, code) VALUES (:id, :c)", {{"id", 5}, {"c", "z"}}).ok());

  // Rows matched, not rows changed: writing the stored value still counts the row.
  auto same = db().Exec("UPDATE eng_item SET qty=5 WHERE id=1");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->rows_affected, 1);
  auto nothing = db().Exec("UPDATE eng_item SET qty=5 WHERE id=999");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->rows_affected, 0);

  // Upsert through the dialect keeps the row's identifier and changes the named column.
  const Dialect& d = db().dialect();
  std::string upsert =
      "INSERT INTO eng_item (id, code, qty) VALUES (:id, :code, :qty)" + d.Upsert({"code"}, {"qty"});
  ASSERT_TRUE(db().Exec(upsert, {{"id", 77}, {"code", "a"}, {"qty", 9}}).ok());
  EXPECT_EQ(db().Get<int64_t>("SELECT qty FROM eng_item WHERE id=1").value_or(-1), 9);
  EXPECT_FALSE(db().Get<int64_t>("SELECT qty FROM eng_item WHERE id=77").ok());
  std::string ignore = std::string(d.InsertIgnoreInto()) + "eng_item (id, code) VALUES (:id, :code)";
  ASSERT_TRUE(db().Exec(ignore, {{"id", 1}, {"code", "other"}}).ok());
  EXPECT_EQ(db().Get<std::string>("SELECT code FROM eng_item WHERE id=1").value_or(""), "a");
}

TEST_F(EngineDbTest, TransactionsCommitRollBackAndJoin) {
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO eng_item (id, code) VALUES (1, 'gone')").ok());
  }  // rolled back
  EXPECT_EQ(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item").value_or(-1), 0);

  auto st = InTx(db(), [&](Tx& tx) -> Status {
    NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (1, 'kept')"));
    // A nested InTx joins the caller's transaction.
    return InTx(tx, [&](Tx& inner) -> Status {
      NORLA_TRY(inner.Exec("INSERT INTO eng_item (id, code) VALUES (2, 'kept2')"));
      return core::Ok();
    });
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item").value_or(-1), 2);

  auto failed = InTx(db(), [&](Tx& tx) -> Status {
    NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (3, 'x')"));
    NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (4, 'kept')"));  // unique clash
    return core::Ok();
  });
  EXPECT_TRUE(failed.error().IsConflict());
  EXPECT_EQ(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item").value_or(-1), 2);

  // Two cursors open at once outside a transaction.
  auto a = db().Query("SELECT id FROM eng_item ORDER BY id");
  auto b = db().Query("SELECT id FROM eng_item ORDER BY id DESC");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->Next() && b->Next());
  EXPECT_EQ(a->row().Int64(0), 1);
  EXPECT_EQ(b->row().Int64(0), 2);
}

// A failing part of a transaction is undone alone; what came before and after it commits.
TEST_F(EngineDbTest, SavepointsUndoOnlyTheirOwnWrites) {
  auto st = InTx(db(), [&](Tx& tx) -> Status {
    NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (1, 'a')"));
    // Two statements, the second clashing: the first is undone with it.
    NORLA_ASSIGN_OR_RETURN(Status clash, tx.InSavepoint([&]() -> Status {
      NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (2, 'b')"));
      NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (3, 'a')"));
      return core::Ok();
    }));
    EXPECT_TRUE(!clash.ok() && clash.error().IsConflict());
    // Nested: the inner failure is undone, the outer work stays.
    NORLA_ASSIGN_OR_RETURN(Status outer, tx.InSavepoint([&]() -> Status {
      NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (4, 'd')"));
      NORLA_ASSIGN_OR_RETURN(Status inner, tx.InSavepoint([&]() -> Status {
        NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (5, 'e')"));
        return core::Error::Internal("refused");
      }));
      EXPECT_TRUE(!inner.ok() && inner.error().Text() == "refused");
      return core::Ok();
    }));
    EXPECT_TRUE(outer.ok());
    NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (2, 'b')"));
    return core::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(*db().Select<int64_t>("SELECT id FROM eng_item ORDER BY id"), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(EngineDbTest, ConcurrentReadThenWriteUnderRowLocks) {
  Insert(1, "counter", 0);
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string read = "SELECT qty FROM eng_item WHERE id=1" + std::string(db().dialect().ForUpdate());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = InTx(db(), [&](Tx& tx) -> Status {
          NORLA_ASSIGN_OR_RETURN(int64_t qty, tx.Get<int64_t>(read));
          NORLA_TRY(tx.Exec("UPDATE eng_item SET qty=:q WHERE id=1", {{"q", qty + 1}}));
          return core::Ok();
        });
        if (!st.ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db().Get<int64_t>("SELECT qty FROM eng_item WHERE id=1").value_or(-1), kThreads * kRounds);
}

// Two transactions that lock the same two rows in opposite orders: the server ends one of them with a
// deadlock, which InTx rolls back and runs again whole, so both changes land and none twice; the rows
// the ended attempt wrote before the deadlock are gone with it, never committed on their own.
TEST_F(EngineDbTest, ADeadlockedTransactionIsRunAgainWhole) {
  if (!mysql_) GTEST_SKIP() << "SQLite's write transactions take the whole file up front: no deadlock";
  Insert(1, "a", 0);
  Insert(2, "b", 0);
  std::atomic<int> attempts{0};
  std::atomic<int> both_hold_first{0};
  auto writer = [&](int64_t first, int64_t second, int64_t marker) {
    return InTx(db(), [&](Tx& tx) -> Status {
      const int attempt = ++attempts;
      NORLA_TRY(tx.Exec(
          "INSERT INTO eng_item (id, code) VALUES (:id, :code)",
          {{"id", marker * 100 + attempt}, {"code", "attempt-" + std::to_string(marker * 100 + attempt)}}));
      NORLA_TRY(tx.Exec("UPDATE eng_item SET qty=qty+1 WHERE id=:id", {{"id", first}}));
      // Both hold their first row before either asks for its second (first attempts only).
      if (attempt <= 2) {
        ++both_hold_first;
        for (int i = 0; i < 2000 && both_hold_first.load() < 2; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      NORLA_TRY(tx.Exec("UPDATE eng_item SET qty=qty+10 WHERE id=:id", {{"id", second}}));
      return core::Ok();
    });
  };
  Status a, b;
  std::thread ta([&] { a = writer(1, 2, 1); });
  std::thread tb([&] { b = writer(2, 1, 2); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_GE(attempts.load(), 3);  // one of the two ran again
  EXPECT_EQ(db().Get<int64_t>("SELECT qty FROM eng_item WHERE id=1").value_or(-1), 11);
  EXPECT_EQ(db().Get<int64_t>("SELECT qty FROM eng_item WHERE id=2").value_or(-1), 11);
  // One marker row per transaction: the ended attempt's marker went with it.
  EXPECT_EQ(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item WHERE code LIKE 'attempt-%'").value_or(-1), 2);
  // Sessions wait a few seconds for a row lock, not the server's default of fifty.
  EXPECT_EQ(db().Get<int64_t>("SELECT @@innodb_lock_wait_timeout").value_or(-1), 5);
}

// A named lock has one holder at a time among every handle on the database (on MySQL, every server
// program): a second taker waits until it is given back, or gives up after its wait with Busy.
TEST_F(EngineDbTest, NamedLocksHaveOneHolder) {
  auto other = tdb_.OpenAnother();
  // SQLite's lock is the program's own: the same handle, on another thread, stands for the second
  // taker there.
  Database& taker = mysql_ ? *other : db();
  std::atomic<bool> released{false};
  {
    std::optional<Result<NamedLock>> held(db().LockName("sheet:1"));
    ASSERT_TRUE(held->ok()) << held->error().Text();
    std::thread([&] {
      auto refused = taker.LockName("sheet:1", std::chrono::milliseconds(200));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind(), core::ErrorKind::kBusy);
      EXPECT_TRUE(taker.LockName("sheet:2", std::chrono::milliseconds(200)).ok());  // other names are free
    }).join();
    std::thread waiter([&] {
      auto got = taker.LockName("sheet:1", std::chrono::seconds(30));
      EXPECT_TRUE(got.ok());
      EXPECT_TRUE(released.load());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    held.reset();  // gives the name back
    waiter.join();
  }
  other->Close();
}

// Inside a transaction's body the database itself refuses every statement, transaction and named
// lock, on both engines: each would bypass the transaction (on MySQL, on a second pooled connection
// while this one is held). Through the transaction the same read sees what the body wrote; once the
// body is done the database serves again.
TEST_F(EngineDbTest, TransactionBodiesGoThroughTheirTransactionOnly) {
  auto status = [](const auto& r) -> core::Status {
    if (!r.ok()) return r.error();
    return core::Ok();
  };
  struct Case {
    const char* name;
    std::function<core::Status()> ask;
  };
  const Case cases[] = {
      {"read", [&] { return status(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item")); }},
      {"write", [&] { return status(db().Exec("UPDATE eng_item SET qty=qty+1")); }},
      {"transaction", [&] { return db::InTx(db(), [](Tx&) { return core::Ok(); }); }},
      {"named lock", [&] { return status(db().LockName("sheet:1", std::chrono::milliseconds(0))); }},
  };
  int n = 0;
  for (bool grouped : {false, true}) {
    for (const auto& c : cases) {
      const std::string code = "body-" + std::to_string(++n);
      auto body = [&](Tx& tx) -> core::Status {
        NORLA_TRY(tx.Exec("INSERT INTO eng_item (id, code) VALUES (:id, :code)",
                          {{"id", static_cast<int64_t>(n)}, {"code", code}}));
        auto refused = c.ask();
        EXPECT_FALSE(refused.ok()) << c.name;
        if (!refused.ok()) {
          EXPECT_EQ(refused.error().kind(), core::ErrorKind::kInternal) << c.name;
        }
        EXPECT_EQ(tx.Get<int64_t>("SELECT COUNT(*) FROM eng_item WHERE code=:c", {{"c", code}}).value_or(-1),
                  1)
            << c.name;
        return core::Ok();
      };
      auto st = grouped ? db::InGroupedTx(db(), body) : db::InTx(db(), body);
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    }
  }
  EXPECT_EQ(db().Get<int64_t>("SELECT COUNT(*) FROM eng_item").value_or(-1), n);
  EXPECT_TRUE(db().LockName("sheet:1", std::chrono::milliseconds(0)).ok());
}

TEST_F(EngineDbTest, ClockFragmentsAreUtcAndLocal) {
  const Dialect& d = db().dialect();
  auto utc = db().Get<std::string>("SELECT " + std::string(d.Now()) + " AS t");
  auto local = db().Get<std::string>("SELECT " + std::string(d.NowLocal()) + " AS t");
  ASSERT_TRUE(utc.ok() && local.ok()) << (utc.ok() ? local.error().Text() : utc.error().Text());
  auto parse = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
  };
  time_t now = time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  EXPECT_LT(std::labs(parse(*utc) - now), 120) << *utc;
  EXPECT_LT(std::labs(parse(*local) - (now + lt.tm_gmtoff)), 120) << *local;
  EXPECT_EQ(d.Name(), mysql_ ? "mysql" : "sqlite");
  auto day = db().Get<std::string>("SELECT " + d.Date("'2026-03-04 23:59:59'") + " AS d");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(*day, "2026-03-04");
  auto n = db().Get<int64_t>("SELECT " + d.CastInteger("'000123'") + " + 1 AS n");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 124);
}

// Local days of UTC stamps take the offset of each stamp's own instant, in any zone, on both engines
// (MySQL without its zone tables): the days around daylight-saving changes, summer and winter, stamps
// decades back and ahead. The expectation is the C library's own local time of each stamp.
TEST_F(EngineDbTest, LocalDatesTakeTheOffsetOfEachStampsOwnInstant) {
  const Dialect& d = db().dialect();
  const char* stamps[] = {
      "2024-03-10 04:59:59", "2024-03-10 05:00:00", "2024-03-10 07:00:00", "2024-07-01 03:59:59",
      "2024-07-01 04:00:00", "2024-11-03 03:59:59", "2024-11-03 04:00:00", "2024-11-03 06:00:00",
      "2024-12-01 04:59:59", "2024-12-01 05:00:00", "2024-03-30 23:59:59", "2024-03-31 00:00:00",
      "2024-10-26 23:00:00", "2024-10-27 00:00:00", "2026-03-04 15:59:59", "2026-03-04 16:00:00",
      "1988-06-01 15:59:59", "1988-06-01 16:00:00", "2061-07-01 03:59:59", "2061-07-01 04:00:00",
      "2024-04-06 13:00:00", "2024-04-06 13:30:00",
  };
  int64_t id = 1;
  for (const char* s : stamps) {
    ASSERT_TRUE(
        db().Exec("INSERT INTO eng_item (id, code, stamp) VALUES (:id, :s, :s)", {{"id", id++}, {"s", s}})
            .ok());
  }
  const char* saved = std::getenv("TZ");
  const std::string old_tz = saved ? saved : "";
  for (const char* zone :
       {"America/New_York", "Asia/Shanghai", "UTC", "Europe/London", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    auto rows = db().Query("SELECT code, " + d.LocalDate("stamp") + " AS day FROM eng_item ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    while (rows->Next()) {
      const std::string stamp = rows->row().String(0);
      core::TimePoint t;
      ASSERT_TRUE(core::ParseUTC(stamp, t));
      EXPECT_EQ(rows->row().String(1), core::FormatLocal(t, "%Y-%m-%d")) << stamp;
    }
    ASSERT_TRUE(rows->status().ok());
    // The current local time likewise.
    auto local = db().Get<std::string>("SELECT " + std::string(d.NowLocal()) + " AS t");
    ASSERT_TRUE(local.ok()) << local.error().Text();
    core::TimePoint got;
    ASSERT_TRUE(core::ParseLocal(*local, got));
    EXPECT_LT(
        std::labs(
            std::chrono::duration_cast<std::chrono::seconds>(got - std::chrono::system_clock::now()).count()),
        120)
        << *local;
  }
  if (saved)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace norla::db
