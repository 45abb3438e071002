#include "db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace norla::db {
namespace {

namespace fs = std::filesystem;
using core::NullFloat64;
using core::NullInt64;
using core::NullString;

struct Item {
  int64_t id = 0;
  std::string code;
  NullString note;
  NullInt64 parent_id;
  NullFloat64 weight;
  double price = 0;
  int qty = 0;
  bool active = false;
  core::NumInt64 big = 0;
  std::string joined_name;          // from a JOIN, never stored
  std::vector<int> not_a_column;    // ignored by every column helper
  static constexpr std::string_view kNotColumns[] = {"joined_name"};
};
NORLA_FIELDS(Item, id, code, note, parent_id, weight, price, qty, active, big, joined_name, not_a_column)

// A temporary folder removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norla-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

DbSettings Settings(std::string path, std::string driver = "sqlite") {
  DbSettings s;
  s.driver = std::move(driver);
  s.sqlite_path = std::move(path);
  return s;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbSettings s;
    s.sqlite_path = dir_.path() + "/data";
    auto r = Database::Open(s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    db_ = std::move(r).value();
    ASSERT_TRUE(db_->Exec("CREATE TABLE item (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, note TEXT, "
                          "parent_id INTEGER, weight REAL, price REAL NOT NULL DEFAULT 0, qty INTEGER NOT NULL "
                          "DEFAULT 0, active INTEGER NOT NULL DEFAULT 0, big INTEGER NOT NULL DEFAULT 0, "
                          "created_at TEXT NOT NULL DEFAULT (datetime('now')))")
                    .ok());
  }

  void Insert(int64_t id, std::string code, NullString note = {}) {
    auto r = db_->Exec("INSERT INTO item (id, code, note) VALUES (:id, :code, :note)",
                       {{"id", id}, {"code", std::move(code)}, {"note", note}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DbTest, OpenSetsPragmasOnEveryConnection) {
  // The writer answers through Exec's connection, a reader through Get; both must carry the pragmas.
  struct Case {
    const char* pragma;
    std::string want;
  } cases[] = {{"PRAGMA journal_mode", "wal"},
               {"PRAGMA busy_timeout", "5000"},
               {"PRAGMA synchronous", "1"},
               {"PRAGMA foreign_keys", "1"},
               {"PRAGMA cache_size", "-20000"}};
  for (const auto& c : cases) {
    auto reader = db_->Get<std::string>(c.pragma);
    ASSERT_TRUE(reader.ok()) << c.pragma << ": " << reader.error().Text();
    EXPECT_EQ(*reader, c.want) << c.pragma << " on a reader";
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    auto writer = tx->Get<std::string>(c.pragma);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(*writer, c.want) << c.pragma << " on the writer";
  }
  EXPECT_TRUE(fs::exists(dir_.path() + "/data/norla.db"));
  // The data folder is the program's user's only.
  EXPECT_EQ(fs::status(dir_.path() + "/data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_.path() + "/data/norla.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DbTest, NamedBinding) {
  Insert(1, "a", "x");
  Insert(2, "b");
  Insert(3, "c", "x");
  struct Case {
    const char* name;
    const char* sql;
    Params params;
    int64_t want;
  } cases[] = {
      {"one name", "SELECT COUNT(*) FROM item WHERE note=:n", {{"n", "x"}}, 2},
      {"repeated name", "SELECT COUNT(*) FROM item WHERE id=:v OR id=:v+1 OR id=:v+2", {{"v", 2}}, 2},
      {"order of params does not matter", "SELECT COUNT(*) FROM item WHERE id>=:lo AND id<=:hi",
       {{"hi", 3}, {"lo", 2}},
       2},
      {"unused extra params are ignored", "SELECT COUNT(*) FROM item WHERE id=:id", {{"id", 1}, {"zzz", 9}}, 1},
      {"null matches nothing with =", "SELECT COUNT(*) FROM item WHERE note=:n", {{"n", nullptr}}, 0},
      {"null wrapper binds NULL", "SELECT COUNT(*) FROM item WHERE note IS :n", {{"n", NullString()}}, 1},
      {"text that looks like a parameter stays text",
       "SELECT COUNT(*) FROM item WHERE code=:c OR code=':c'",
       {{"c", "a"}},
       1},
      {"prefixed name in the list", "SELECT COUNT(*) FROM item WHERE id=:id", {{":id", 3}}, 1},
      {"injection text is only a value", "SELECT COUNT(*) FROM item WHERE code=:c",
       {{"c", "a' OR '1'='1"}},
       0},
  };
  for (const auto& c : cases) {
    auto r = db_->Get<int64_t>(c.sql, c.params);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }

  auto missing = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=:id AND code=:code", {{"id", 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find(":code"), std::string::npos) << missing.error().Text();
  auto positional = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=?");
  EXPECT_FALSE(positional.ok());
}

TEST_F(DbTest, InExpansion) {
  std::vector<int64_t> all;
  ASSERT_TRUE(InTx(*db_, [&](Tx& tx) -> Status {
                for (int64_t i = 1; i <= 6000; ++i) {
                  NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (:id, :c)",
                                    {{"id", i}, {"c", "c" + std::to_string(i)}}));
                }
                return core::Ok();
              }).ok());
  auto ids = [](int64_t from, int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    int64_t want;
  } cases[] = {
      {"empty", {}, 0}, {"one", {7}, 1}, {"many", {1, 2, 3, 99999}, 3},
      {"past 999", ids(1, 1500), 1500}, {"5000", ids(1001, 5000), 5000},
  };
  for (const auto& c : cases) {
    auto r = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id IN (:ids) AND code<>:skip",
                               {{"ids", In(c.ids)}, {"skip", "none"}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
    auto n = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id NOT IN (:ids)", {{"ids", In(c.ids)}});
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, 6000 - c.want) << c.name << " (NOT IN)";
  }

  // Two lists, one used twice, named values between them, and a ':ids' inside a text literal.
  auto r = db_->Get<int64_t>(
      "SELECT COUNT(*) FROM item WHERE (id IN (:a) OR id IN (:b)) AND id<:max AND code IN (:codes) "
      "AND ':a' <> '' AND id IN (:a, :b)",
      {{"a", In(std::vector<int64_t>{1, 2})},
       {"max", 3},
       {"b", In(std::vector<int64_t>{3, 4})},
       {"codes", In(std::vector<std::string>{"c1", "c2", "c3"})}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 2);

  auto deleted = db_->Exec("DELETE FROM item WHERE id IN (:ids)", {{"ids", In(ids(1, 1200))}});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->rows_affected, 1200);
}

TEST_F(DbTest, TypedGettersAndNulls) {
  ASSERT_TRUE(db_->Exec("INSERT INTO item (id, code, note, parent_id, weight, price, big) "
                        "VALUES (:id, :code, :note, :p, :w, :price, :big)",
                        {{"id", int64_t{9007199254740993}},  // not representable as a double
                         {"code", "可口可乐"},
                         {"note", NullString()},
                         {"p", NullInt64(int64_t{-5})},
                         {"w", NullFloat64()},
                         {"price", 3.5},
                         {"big", INT64_MIN}})
                  .ok());
  auto rows = db_->Query("SELECT id, code, note, parent_id, weight, price, big, NULL AS empty_col FROM item");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  const Row& row = rows->row();
  EXPECT_EQ(row.size(), 8);
  EXPECT_EQ(row.Int64(0), 9007199254740993);
  EXPECT_EQ(row.Get<int64_t>("id"), 9007199254740993);
  EXPECT_EQ(row.String(1), "可口可乐");
  EXPECT_TRUE(row.IsNull(2));
  EXPECT_EQ(row.Get<NullString>("note"), NullString());
  EXPECT_EQ(row.Get<std::string>("note"), "");
  EXPECT_EQ(row.Get<NullInt64>("parent_id"), NullInt64(-5));
  EXPECT_FALSE(row.Get<NullFloat64>("weight").valid);
  EXPECT_EQ(row.Get<double>("price"), 3.5);
  EXPECT_EQ(row.Get<int64_t>("big"), INT64_MIN);
  EXPECT_EQ(row.Index("empty_col"), 7);
  EXPECT_EQ(row.Index("absent"), -1);
  EXPECT_EQ(row.Get<NullInt64>("absent"), NullInt64());
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->status().ok());
}

TEST_F(DbTest, ScanRecords) {
  Item in;
  in.id = 42;
  in.code = "x1";
  in.note = "hello";
  in.parent_id = int64_t{7};
  in.weight = 0.25;
  in.price = 12.5;
  in.qty = 3;
  in.active = true;
  in.big = 1LL << 40;
  static const std::string kInsert = InsertSQL<Item>("item");
  EXPECT_EQ(kInsert,
            "INSERT INTO item (id,code,note,parent_id,weight,price,qty,active,big) "
            "VALUES (:id,:code,:note,:parent_id,:weight,:price,:qty,:active,:big)");
  ASSERT_TRUE(db_->Exec(kInsert, Bind(in)).ok());
  Insert(43, "x2");  // every nullable column NULL

  // Extra columns (created_at) are ignored; joined_name comes from an alias; missing fields keep defaults.
  auto got = db_->Get<Item>("SELECT *, code || '!' AS joined_name FROM item WHERE id=:id", {{"id", 42}});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->id, 42);
  EXPECT_EQ(got->code, "x1");
  EXPECT_EQ(got->note, NullString("hello"));
  EXPECT_EQ(got->parent_id, NullInt64(7));
  EXPECT_EQ(got->weight, NullFloat64(0.25));
  EXPECT_EQ(got->price, 12.5);
  EXPECT_EQ(got->qty, 3);
  EXPECT_TRUE(got->active);
  EXPECT_EQ(got->big, 1LL << 40);
  EXPECT_EQ(got->joined_name, "x1!");

  auto all = db_->Select<Item>("SELECT id, code, note, parent_id, weight FROM item ORDER BY id");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].id, 43);
  EXPECT_FALSE((*all)[1].note.valid);
  EXPECT_FALSE((*all)[1].parent_id.valid);
  EXPECT_FALSE((*all)[1].weight.valid);
  EXPECT_EQ((*all)[1].price, 0);  // not selected

  auto ids = db_->Select<int64_t>("SELECT id FROM item ORDER BY id DESC");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{43, 42}));
  auto none = db_->Select<Item>("SELECT * FROM item WHERE id<0");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Update from the field list, keyed on id; price changes, the unlisted column keeps its value.
  in.price = 20;
  in.note = NullString();
  static const std::string kUpdate = UpdateSQL<Item>("item", {"id"}, {"code"});
  EXPECT_EQ(kUpdate,
            "UPDATE item SET note=:note,parent_id=:parent_id,weight=:weight,price=:price,qty=:qty,"
            "active=:active,big=:big WHERE id=:id");
  auto up = db_->Exec(kUpdate, Bind(in));
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->rows_affected, 1);
  auto after = db_->Get<Item>("SELECT * FROM item WHERE id=42");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->price, 20);
  EXPECT_FALSE(after->note.valid);
}

TEST_F(DbTest, ErrorKinds) {
  Insert(1, "a");
  auto none = db_->Get<Item>("SELECT * FROM item WHERE id=:id", {{"id", 2}});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNoRows());
  EXPECT_TRUE(none.error().Is(core::Error::NoRows()));
  auto none_scalar = db_->Get<int64_t>("SELECT id FROM item WHERE id=2");
  ASSERT_FALSE(none_scalar.ok());
  EXPECT_TRUE(none_scalar.error().IsNoRows());

  struct Case {
    const char* name;
    const char* sql;
    core::ErrorKind want;
  } cases[] = {
      {"primary key", "INSERT INTO item (id, code) VALUES (1, 'b')", core::ErrorKind::kConflict},
      {"unique", "INSERT INTO item (id, code) VALUES (2, 'a')", core::ErrorKind::kConflict},
      {"not null", "INSERT INTO item (id, code) VALUES (3, NULL)", core::ErrorKind::kInternal},
      {"syntax", "INSERT INTO nowhere VALUES (1)", core::ErrorKind::kInternal},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(c.sql);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << r.error().Text();
  }
  auto r = db_->Exec("INSERT INTO item (id, code) VALUES (2, 'a')");
  EXPECT_NE(r.error().Text().find("UNIQUE constraint failed: item.code"), std::string::npos);
  // The same cached statement runs again after a failure.
  EXPECT_TRUE(db_->Exec("INSERT INTO item (id, code) VALUES (:id, :c)", {{"id", 1}, {"c", "z"}}).error().IsConflict());
  EXPECT_TRUE(db_->Exec("INSERT INTO item (id, code) VALUES (:id, :c)", {{"id", 5}, {"c", "z"}}).ok());

  // One statement per call: a second one is refused, never silently skipped; trailing comments are fine.
  EXPECT_FALSE(db_->Exec("UPDATE item SET qty=1; UPDATE item SET qty=2").ok());
  EXPECT_TRUE(db_->Exec("UPDATE item SET qty=3; -- done\n").ok());
  EXPECT_TRUE(db_->Exec("UPDATE item SET qty=3 /* all */ ;").ok());
  EXPECT_FALSE(db_->Exec("-- nothing but a comment").ok());

  EXPECT_TRUE(db_->dialect().IsAlreadyExists(db_->Exec("CREATE TABLE item (x)").error()));
  EXPECT_TRUE(db_->dialect().IsDuplicateColumn(db_->Exec("ALTER TABLE item ADD COLUMN code TEXT").error()));
}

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

TEST_F(DbTest, StatementCacheReusesPreparedStatements) {
  const std::string sql = "SELECT COUNT(*) FROM item WHERE id>:id";
  ASSERT_TRUE(InTx(*db_, [&](Tx& tx) -> Status {
                NORLA_TRY(tx.Get<int64_t>(sql, {{"id", 0}}));
                int64_t before = db_->prepare_count();
                for (int i = 0; i < 5; ++i) NORLA_TRY(tx.Get<int64_t>(sql, {{"id", i}}));
                EXPECT_EQ(db_->prepare_count(), before);
                for (int i = 0; i < 3; ++i)
                  NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (:id, :c)",
                                    {{"id", 100 + i}, {"c", std::to_string(i)}}));
                EXPECT_EQ(db_->prepare_count(), before + 1);
                return core::Ok();
              }).ok());

  // The same SQL while a cursor on it is still open: a second statement, correct results from both.
  auto outer = db_->Query("SELECT id FROM item ORDER BY id");
  ASSERT_TRUE(outer.ok());
  int64_t seen = 0;
  while (outer->Next()) {
    auto inner = db_->Select<int64_t>("SELECT id FROM item ORDER BY id");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->size(), 3u);
    ++seen;
  }
  EXPECT_TRUE(outer->status().ok());
  EXPECT_EQ(seen, 3);

  // A prepared statement run many times.
  auto st = db_->Prepare("INSERT INTO item (id, code) VALUES (:id, :code)");
  ASSERT_TRUE(st.ok());
  for (int i = 0; i < 10; ++i) {
    std::string code = "p" + std::to_string(i);
    auto r = st->Exec({{"id", 200 + i}, {"code", code}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->last_insert_id, 200 + i);
  }
  *st = Stmt();  // gives the writer back
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-1), 13);
}

TEST_F(DbTest, WritingQueryRunsOnTheWriter) {
  // INSERT ... RETURNING through Get: routed to the writer, visible to readers after.
  auto id = db_->Get<int64_t>("INSERT INTO item (code) VALUES (:c) RETURNING id", {{"c", "r"}});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(db_->Get<std::string>("SELECT code FROM item WHERE id=:id", {{"id", *id}}).value_or(""), "r");
  auto upsert = db_->Get<int64_t>("INSERT INTO item (id, code, qty) VALUES (:id, 'r2', 1)" +
                                      db_->dialect().Upsert({"id"}, {"qty"}) + " RETURNING qty",
                                  {{"id", *id}});
  ASSERT_TRUE(upsert.ok()) << upsert.error().Text();
  EXPECT_EQ(*upsert, 1);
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

TEST(DbOpenTest, FailsClearly) {
  TempDir dir;
  std::string as_file = dir.path() + "/plainfile";
  std::ofstream(as_file) << "x";
  std::string garbage = dir.path() + "/garbage";
  fs::create_directory(garbage);
  std::ofstream(garbage + "/norla.db") << std::string(4096, 'z');
  std::string db_is_dir = dir.path() + "/dbdir";
  fs::create_directories(db_is_dir + "/norla.db");

  struct Case {
    const char* name;
    DbSettings settings;
    std::string want;
  } cases[] = {
      {"unsupported driver", Settings("", "oracle"), "unsupported driver: oracle"},
      {"folder is a file", Settings(as_file), "create data dir: "},
      {"folder under a file", Settings(as_file + "/sub"), "create data dir: "},
      // /proc refuses new files even to root, where permission bits would not: the reliable
      // read-only folder for a test that may run as root.
      {"read-only folder", Settings("/proc"), "open sqlite: "},
      {"not a database", Settings(garbage), "open sqlite: "},
      {"database is a folder", Settings(db_is_dir), "open sqlite: "},
  };
  for (const auto& c : cases) {
    auto r = Database::Open(c.settings);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
  }
}

TEST(DbOpenTest, ReadOnlyFileOrFolderFailsForUnprivilegedUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits; /proc covers the read-only case";
  TempDir dir;
  std::string ro_folder = dir.path() + "/ro";
  fs::create_directory(ro_folder);
  ::chmod(ro_folder.c_str(), 0555);
  auto r = Database::Open(Settings(ro_folder));
  EXPECT_FALSE(r.ok());

  std::string ro_file = dir.path() + "/rofile";
  {
    auto db = Database::Open(Settings(ro_file));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)").ok());
  }
  ::chmod((ro_file + "/norla.db").c_str(), 0444);
  auto r2 = Database::Open(Settings(ro_file));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Text().rfind("open sqlite: ", 0), 0u) << r2.error().Text();
}

// The threads of this process (the background checkpointer is one of a Database's).
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(DbCheckpointTest, BackgroundCheckpointKeepsTheWalBoundedAndStopsAtClose) {
  TempDir dir;
  {
    // Threads the process starts once on first use (the logger's) are not the database's.
    auto warm = Database::Open(Settings(dir.path() + "/warm"));
    ASSERT_TRUE(warm.ok());
  }
  const size_t threads_before = ThreadCount();
  auto opened = Database::Open(Settings(dir.path() + "/data"));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  std::unique_ptr<Database> db = std::move(opened).value();
  EXPECT_EQ(ThreadCount(), threads_before + 1) << "the checkpointer runs beside the writer";
  // SQLite's own checkpoint is off on the writer (the background thread does it), so without the
  // thread the log would take every page written here: about 150 MB.
  ASSERT_TRUE(db->Exec("CREATE TABLE blob_row (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)").ok());
  const std::string wal = dir.path() + "/data/norla.db-wal";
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
  EXPECT_EQ(ThreadCount(), threads_before) << "Close stops and joins the checkpointer";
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
