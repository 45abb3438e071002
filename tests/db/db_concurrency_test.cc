#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db_fixture.h"
#include "support/threads.h"

// The database under concurrent use: transactions, the one writer and its grouped transactions, the
// reader pool, the background checkpoint, and closing with work still queued.
namespace norla::db {
namespace {

namespace fs = std::filesystem;
using dbtest::DbTest;
using dbtest::Settings;
using dbtest::TempDir;

TEST_F(DbTest, TxCommitAndRollbackOnDestruction) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO item (id, code) VALUES (1, 'kept')").ok());
    // Inside the Tx its own write is visible; a reader outside still sees the old snapshot.
    EXPECT_EQ(tx->Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-1), 1);
    EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-1), 0);
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_FALSE(tx->Exec("INSERT INTO item (id, code) VALUES (9, 'late')").ok());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO item (id, code) VALUES (2, 'dropped')").ok());
  }  // destroyed without Commit
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO item (id, code) VALUES (3, 'rolled back')").ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  auto ids = db_->Select<int64_t>("SELECT id FROM item ORDER BY id");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<int64_t>{1});

  // InTx: a failing body rolls back; a body given a Tx joins it and leaves the commit to its owner.
  auto failed = InTx(*db_, [](Tx& tx) -> Status {
    NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (4, 'x')"));
    return core::Error::Internal("later step failed");
  });
  EXPECT_FALSE(failed.ok());
  auto outer = db_->Begin();
  ASSERT_TRUE(outer.ok());
  Executor& ex = *outer;
  auto joined = InTx(ex, [&](Tx& tx) -> Result<int64_t> {
    EXPECT_EQ(&tx, &*outer);
    NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (5, 'y')"));
    return 5;
  });
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=5").value_or(-1), 0);  // not committed yet
  ASSERT_TRUE(outer->Commit().ok());
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id IN (4,5)").value_or(-1), 1);
}

TEST_F(DbTest, FailedCommitRollsBackAndFreesTheWriter) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE child (id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL "
                        "REFERENCES item(id) DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO child VALUES (1, 999)").ok());  // checked only at COMMIT
    auto c = tx->Commit();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Text().find("FOREIGN KEY"), std::string::npos) << c.error().Text();
  }
  // The destructor rolled back and gave the writer back: the next transaction starts at once.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  EXPECT_EQ(tx->Get<int64_t>("SELECT COUNT(*) FROM child").value_or(-1), 0);
}

TEST_F(DbTest, WritersSerialiseWithoutBusyErrors) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO counter VALUES (1, 0)").ok());
  constexpr int kThreads = 6, kRounds = 60;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write what was read plus one: lost updates or SQLITE_BUSY would show here.
        Status s = InTx(*db_, [&](Tx& tx) -> Status {
          NORLA_ASSIGN_OR_RETURN(int64_t n, tx.Get<int64_t>("SELECT n FROM counter WHERE id=1"));
          NORLA_TRY(tx.Exec("UPDATE counter SET n=:n WHERE id=1", {{"n", n + 1}}));
          return core::Ok();
        });
        // Plain writes and reads outside a Tx run at the same time.
        if (s.ok()) {
          auto w = db_->Exec("INSERT INTO item (code) VALUES (:c)",
                             {{"c", "t" + std::to_string(t) + "-" + std::to_string(i)}});
          if (!w.ok()) s = w.error();
        }
        if (s.ok()) {
          auto r = db_->Get<int64_t>("SELECT n FROM counter WHERE id=1");
          if (!r.ok()) s = r.error();
        }
        if (!s.ok()) {
          std::lock_guard lock(mu);
          if (failures++ == 0) first_error = s.error().Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(db_->Get<int64_t>("SELECT n FROM counter").value_or(-1), kThreads * kRounds);
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-1), kThreads * kRounds);
}

TEST_F(DbTest, WriteOutsideOwnTxOnSameThreadFailsInsteadOfHanging) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  auto r = db_->Exec("INSERT INTO item (id, code) VALUES (1, 'a')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("Tx"), std::string::npos);
  EXPECT_FALSE(db_->Begin().ok());
  // Reading on the Database still works (on a reader).
  EXPECT_TRUE(db_->Get<int64_t>("SELECT COUNT(*) FROM item").ok());
}

// Grouped transactions may share one COMMIT, but each stands or falls alone: one that fails (its own
// error, a constraint, a deferred foreign key) leaves nothing behind while the others around it are
// stored, and plain transactions and lone writes interleave with them.
TEST_F(DbTest, GroupedTransactionsShareCommitsButFailAlone) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO counter VALUES (1, 0)").ok());
  ASSERT_TRUE(db_->Exec("CREATE TABLE child (id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL "
                        "REFERENCES item(id) DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  Insert(1, "taken");
  enum Kind { kOk, kOwnError, kUnique, kDeferredFk, kPlainTx };
  auto kind_of = [](int t, int i) { return static_cast<Kind>((t + i) % 7 < 3 ? 0 : (t + i) % 7 - 2); };
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Kind kind = kind_of(t, i);
        const int64_t id = 1000 + t * kRounds + i;
        auto body = [&](Tx& tx) -> Status {
          NORLA_ASSIGN_OR_RETURN(int64_t n, tx.Get<int64_t>("SELECT n FROM counter WHERE id=1"));
          NORLA_TRY(tx.Exec("UPDATE counter SET n=:n WHERE id=1", {{"n", n + 1}}));
          NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (:id, :c)",
                            {{"id", id}, {"c", "g" + std::to_string(id)}}));
          if (kind == kOwnError) return core::Error::Internal("later step failed");
          if (kind == kUnique)
            NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (:id, 'taken')", {{"id", -id}}));
          if (kind == kDeferredFk) NORLA_TRY(tx.Exec("INSERT INTO child VALUES (:id, -1)", {{"id", id}}));
          return core::Ok();
        };
        Status s = kind == kPlainTx ? InTx(*db_, body) : InGroupedTx(*db_, body);
        const bool should_store = kind == kOk || kind == kPlainTx;
        if (s.ok() != should_store) {
          std::lock_guard lock(mu);
          if (wrong++ == 0)
            first_wrong = "kind " + std::to_string(kind) + ": " + (s.ok() ? "ok" : s.error().Text());
        }
        // A lone write beside them now and then.
        if (i % 10 == 0 &&
            !db_->Exec("INSERT INTO item (id, code) VALUES (:id, :c)",
                       {{"id", 100000 + id}, {"c", "lone" + std::to_string(id)}})
                 .ok()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  int stored = 0;
  std::vector<int64_t> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const Kind kind = kind_of(t, i);
      if (kind == kOk || kind == kPlainTx) {
        ++stored;
        expected.push_back(1000 + t * kRounds + i);
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(db_->Get<int64_t>("SELECT n FROM counter").value_or(-1), stored) << "no lost or phantom updates";
  EXPECT_EQ(db_->Select<int64_t>("SELECT id FROM item WHERE code LIKE 'g%' ORDER BY id").value_or({}),
            expected);
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM child").value_or(-1), 0);
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE code LIKE 'lone%'").value_or(-1),
            kThreads * 5);
  // The writer is free and outside any transaction afterwards.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_TRUE(tx->Commit().ok());
}

// Grouped transactions queued while the writer is busy run in one transaction once it is free: each
// sees what the jobs before it wrote, a failing one undoes only its own work, and a job's exception
// reaches its own caller.
TEST_F(DbTest, GroupedTransactionsQueuedTogetherShareOneTransaction) {
  auto holder = db_->Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("INSERT INTO item (id, code) VALUES (1, 'first')").ok());
  std::atomic<int> seen_before{-1};
  Status failed_status, joined_status;
  bool threw = false;
  std::thread failing([&] {
    failed_status = InGroupedTx(*db_, [&](Tx& tx) -> Status {
      NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (2, 'failing')"));
      return core::Error::Internal("refused");
    });
  });
  std::thread throwing([&] {
    try {
      (void)InGroupedTx(*db_, [&](Tx& tx) -> Status {
        NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (4, 'throwing')"));
        throw std::runtime_error("boom");
      });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  std::thread joining([&] {
    joined_status = InGroupedTx(*db_, [&](Tx& tx) -> Status {
      seen_before = static_cast<int>(tx.Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-2));
      NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (3, 'joined')"));
      return core::Ok();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets them queue (not required)
  ASSERT_TRUE(holder->Commit().ok());
  failing.join();
  throwing.join();
  joining.join();
  EXPECT_FALSE(failed_status.ok());
  EXPECT_TRUE(threw);
  EXPECT_TRUE(joined_status.ok()) << joined_status.error().Text();
  EXPECT_EQ(seen_before.load(), 1) << "neither the failed nor the thrown job's row is seen, in any order";
  EXPECT_EQ(db_->Select<int64_t>("SELECT id FROM item ORDER BY id").value_or({}),
            (std::vector<int64_t>{1, 3}));
  // A grouped job cannot end the group's transaction itself, nor queue another from inside.
  Status inner;
  ASSERT_TRUE(InGroupedTx(*db_, [&](Tx& tx) -> Status {
                EXPECT_FALSE(tx.Commit().ok());
                inner = InGroupedTx(*db_, [](Tx&) -> Status { return core::Ok(); });
                NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (5, 'after')"));
                return core::Ok();
              }).ok());
  EXPECT_FALSE(inner.ok());
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=5").value_or(-1), 1);
}

TEST_F(DbTest, ReadersSeeCommittedDataFromManyThreads) {
  Insert(1, "a");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 12; ++t) {  // more threads than idle readers: the pool grows, never deadlocks
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto rows = db_->Query("SELECT code FROM item WHERE id=1");
        if (!rows.ok() || !rows->Next() || rows->row().String(0) != "a") ++wrong;
        auto again = db_->Get<std::string>("SELECT code FROM item WHERE id=1");  // nested, same SQL
        if (!again.ok() || *again != "a") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DbCheckpointTest, BackgroundCheckpointKeepsTheWalBoundedAndStopsAtClose) {
  TempDir dir;
  {
    // Threads the process starts once on first use (the logger's) are not the database's.
    auto warm = Database::Open(Settings(dir.File("warm")));
    ASSERT_TRUE(warm.ok());
  }
  const size_t threads_before = testing::ThreadCount();
  auto opened = Database::Open(Settings(dir.File("data")));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  std::unique_ptr<Database> db = std::move(opened).value();
  EXPECT_EQ(testing::ThreadCount(), threads_before + 1) << "the checkpointer runs beside the writer";
  // SQLite's own checkpoint is off on the writer (the background thread does it), so without the
  // thread the log would take every page written here: about 150 MB.
  ASSERT_TRUE(db->Exec("CREATE TABLE blob_row (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)").ok());
  const std::string wal = dir.File("data/norla.db-wal");
  constexpr int kCommits = 7000;
  uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    auto r = InTx(*db, [&](Tx& tx) -> Status {
      NORLA_TRY(tx.Exec("INSERT INTO blob_row (id, payload) VALUES (:id, randomblob(20000))", {{"id", i + 1}}));
      return core::Ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().Text();
    if (i % 50 == 0) {
      std::error_code ec;
      largest = std::max<uintmax_t>(largest, fs::file_size(wal, ec));
    }
  }
  // The log is restarted past 64 MB (16000 pages) when commits never pause; past 80 MB (20000 pages) the
  // committing writer copies it itself when the checkpointer is starved of CPU.
  EXPECT_LT(largest, uintmax_t{96} << 20) << "the log grew with the writes";
  RecordProperty("largest_wal_bytes", std::to_string(largest));
  EXPECT_EQ(db->Get<int64_t>("SELECT COUNT(*) FROM blob_row").value_or(-1), kCommits);
  db->Close();
  EXPECT_EQ(testing::ThreadCount(), threads_before) << "Close stops and joins the checkpointer";
}

TEST_F(DbTest, ReaderPoolKeepsItsConnectionsUnderSteadyLoad) {
  Insert(1, "a");
  // 8 threads each hold two cursors at the same moment: 16 readers at once, more than were opened at
  // start. The first round grows the pool; later rounds must reuse it, with the statements prepared
  // on it, instead of opening (and preparing on) a connection per read.
  constexpr int kThreads = 8;
  auto round = [&] {
    std::barrier all_open(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          auto first = db_->Query("SELECT code FROM item WHERE id=1");
          auto second = db_->Query("SELECT code FROM item WHERE id=1");
          all_open.arrive_and_wait();
          if (!first.ok() || !first->Next() || !second.ok() || !second->Next() ||
              second->row().String(0) != "a")
            ++wrong;
          all_open.arrive_and_wait();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  };
  const int64_t at_start = db_->prepare_count();
  round();
  const int64_t prepared = db_->prepare_count();
  EXPECT_GE(prepared - at_start, 2 * kThreads) << "one statement on each reader in use at once";
  round();
  round();
  EXPECT_EQ(db_->prepare_count(), prepared);
}

// Writers queued behind a transaction when the database closes each get an answer, and Close waits
// for the writer without pulling it from under any of them.
TEST_F(DbTest, CloseWithWritersQueuedAnswersEachOfThem) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE queued (n INTEGER)").ok());
  auto held = db_->Begin();
  ASSERT_TRUE(held.ok());
  constexpr int kWaiters = 6;
  std::atomic<int> answered{0}, wrote{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto st = InTx(*db_, [&](Tx& tx) -> Status {
        NORLA_TRY(tx.Exec("INSERT INTO queued (n) VALUES (:n)", {{"n", i}}));
        return core::Ok();
      });
      if (st.ok()) ++wrote;
      ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets them queue (not required)
  std::thread closer([&] { db_->Close(); });
  // Readers are refused once the close has begun; the writer is still held here.
  while (db_->Get<int64_t>("SELECT 1").ok()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(held->Exec("INSERT INTO queued (n) VALUES (-1)").ok());
  ASSERT_TRUE(held->Commit().ok());
  for (auto& w : waiters) w.join();
  closer.join();
  EXPECT_EQ(answered.load(), kWaiters);
  EXPECT_EQ(wrote.load(), 0) << "a writer granted after the close began must not write";
  EXPECT_FALSE(db_->Begin().ok());
}

TEST_F(DbTest, CloseIsIdempotentAndRefusesLaterUse) {
  db_->Close();
  db_->Close();
  EXPECT_FALSE(db_->Exec("SELECT 1").ok());
  EXPECT_FALSE(db_->Get<int64_t>("SELECT 1").ok());
  EXPECT_FALSE(db_->Begin().ok());
}


}  // namespace
}  // namespace norla::db
