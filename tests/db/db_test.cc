/*
 * Exercises the database layer against real SQLite files: connection settings, parameter binding,
 * list expansion, reading rows into values and records, error kinds, statement reuse and failures
 * to open. Most tests start from the fixture's empty table and go through Exec, Get, Select and
 * Query; those on opening build their own folders, and the pool arithmetic at the end opens no
 * database. Item carries the record tests, its field list serving both the generated SQL and the
 * way back from columns to fields. Many checks loop over a table of cases and print the failing
 * case.
 */
#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "db_fixture.h"
#include "support/unprivileged.h"

namespace norla::db {
namespace {

namespace fs = std::filesystem;
using core::NullFloat64;
using core::NullInt64;
using core::NullString;

using dbtest::DbTest;
using dbtest::Settings;
using dbtest::TempDir;

// The INSERT text expected in ScanRecords has neither joined_name, which kNotColumns lists, nor
// the vector; joined_name is still filled when a query returns a column of that name.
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
// The SQL strings expected in ScanRecords name the columns in this order, so the list and those
// strings have to change together.
NORLA_FIELDS(Item, id, code, note, parent_id, weight, price, qty, active, big, joined_name, not_a_column)

TEST_F(DbTest, OpenSetsPragmasOnEveryConnection) {
  // The writer answers through Exec's connection, a reader through Get; both must carry the pragmas.
  struct Case {
    const char* pragma;
    // Text even for numbers, since both sides read with Get<std::string>. To SQLite, synchronous 1
    // is NORMAL and a negative cache_size counts KiB, so -20000 means about 20 MB, not 20000
    // pages.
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
    // This Tx lives for one iteration. Its destructor gives the writer back, which the next round
    // needs: a Begin on a thread that already holds a Tx is refused.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    auto writer = tx->Get<std::string>(c.pragma);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(*writer, c.want) << c.pragma << " on the writer";
  }
  EXPECT_TRUE(fs::exists(dir_.File("data/norla.db")));
  // The data folder is the program's user's only.
  EXPECT_EQ(fs::status(dir_.File("data")).permissions() & fs::perms::all, fs::perms::owner_all);
  // Exactly 0600: perms::all keeps the set-id and sticky bits in the comparison too.
  EXPECT_EQ(fs::status(dir_.File("data/norla.db")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DbTest, NamedBinding) {
  Insert(1, "a", "x");
  Insert(2, "b");
  Insert(3, "c", "x");
  // Ids 1 and 3 carry the note x, id 2 has none. With v=2 the repeated name asks for ids 2, 3 and
  // 4, of which two exist; the null wrapper finds id 2 because IS, unlike =, matches NULL.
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

  // SQLite treats an unbound parameter as NULL, so this would quietly count 0; the call must fail
  // and name the absent parameter instead.
  auto missing = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=:id AND code=:code", {{"id", 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find(":code"), std::string::npos) << missing.error().Text();
  auto positional = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id=?");
  EXPECT_FALSE(positional.ok());
}

TEST_F(DbTest, InExpansion) {
  std::vector<int64_t> all;
  // One transaction means one commit instead of 6000. Ids run from 1 to 6000 without gaps, so the
  // counts below follow from the lists alone.
  ASSERT_TRUE(InTx(*db_, [&](Tx& tx) -> Status {
                for (int64_t i = 1; i <= 6000; ++i) {
                  NORLA_TRY(tx.Exec("INSERT INTO item (id, code) VALUES (:id, :c)",
                                    {{"id", i}, {"c", "c" + std::to_string(i)}}));
                }
                return core::Ok();
              }).ok());
  // Gives n consecutive ids: ids(1001, 5000) ends at 6000, the last row stored.
  auto ids = [](int64_t from, int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    // The number of listed ids that exist: 99999 does not, so "many" expects 3 of its 4.
    int64_t want;
  } cases[] = {
      {"empty", {}, 0}, {"one", {7}, 1}, {"many", {1, 2, 3, 99999}, 3},
      {"past 999", ids(1, 1500), 1500}, {"5000", ids(1001, 5000), 5000},
  };
  for (const auto& c : cases) {
    // A name bound after the list must still get its own value whatever the list's length. No code
    // is "none", so :skip removes no row.
    auto r = db_->Get<int64_t>("SELECT COUNT(*) FROM item WHERE id IN (:ids) AND code<>:skip",
                               {{"ids", In(c.ids)}, {"skip", "none"}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
    // The complement of the same list. An empty one must exclude nothing and count all 6000 rows.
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
  // Lists a and b allow ids 1 to 4, id<3 leaves 1 and 2, and both have their codes in the third
  // list.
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
  // Everything is read from this row before the second Next, which moves the cursor past it.
  const Row& row = rows->row();
  EXPECT_EQ(row.size(), 8);
  // This is 2^53 + 1; a detour through double would give 9007199254740992.
  EXPECT_EQ(row.Int64(0), 9007199254740993);
  EXPECT_EQ(row.Get<int64_t>("id"), 9007199254740993);
  EXPECT_EQ(row.String(1), "可口可乐");
  EXPECT_TRUE(row.IsNull(2));
  EXPECT_EQ(row.Get<NullString>("note"), NullString());
  // Read as a plain string, NULL becomes empty text without an error; NullString or IsNull is
  // needed to tell the two apart.
  EXPECT_EQ(row.Get<std::string>("note"), "");
  EXPECT_EQ(row.Get<NullInt64>("parent_id"), NullInt64(-5));
  EXPECT_FALSE(row.Get<NullFloat64>("weight").valid);
  EXPECT_EQ(row.Get<double>("price"), 3.5);
  EXPECT_EQ(row.Get<int64_t>("big"), INT64_MIN);
  EXPECT_EQ(row.Index("empty_col"), 7);
  EXPECT_EQ(row.Index("absent"), -1);
  // A name not in the result reads as NULL instead of failing, so a misspelt column shows up only
  // as a missing value. Index tells, with -1.
  EXPECT_EQ(row.Get<NullInt64>("absent"), NullInt64());
  EXPECT_FALSE(rows->Next());
  // Next returns false at the end of the rows and could do so on an error as well; status tells
  // which it was.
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
  // 2^40 needs more than 32 bits, so any narrowing on the way in or out would show.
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
  // No match is an empty list for Select, whereas Get reports NoRows.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Update from the field list, keyed on id; price changes, the unlisted column keeps its value.
  in.price = 20;
  // The stored "hello" must become NULL; an update that skipped null fields would leave the old
  // text.
  in.note = NullString();
  // The first list becomes the WHERE clause and stays out of SET; the second is left out
  // altogether, so code is not written.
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
  // A scalar without a row is NoRows as well, not 0. COUNT(*) differs because it returns a row
  // even when nothing matches.
  auto none_scalar = db_->Get<int64_t>("SELECT id FROM item WHERE id=2");
  ASSERT_FALSE(none_scalar.ok());
  EXPECT_TRUE(none_scalar.error().IsNoRows());

  struct Case {
    const char* name;
    const char* sql;
    // Duplicates are conflicts; a NOT NULL violation, also a constraint error to SQLite, is
    // internal like bad SQL. Each duplicate case collides on one column only: code b is free in
    // the first, id 2 in the second.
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
  // Code z can be stored now only if the failed insert before it left no row behind.
  EXPECT_TRUE(db_->Exec("INSERT INTO item (id, code) VALUES (:id, :c)", {{"id", 5}, {"c", "z"}}).ok());

  // One statement per call: a second one is refused, never silently skipped; trailing comments are fine.
  EXPECT_FALSE(db_->Exec("UPDATE item SET qty=1; UPDATE item SET qty=2").ok());
  EXPECT_TRUE(db_->Exec("UPDATE item SET qty=3; -- done\n").ok());
  EXPECT_TRUE(db_->Exec("UPDATE item SET qty=3 /* all */ ;").ok());
  // Text that holds no statement is an error, not a successful call that did nothing.
  EXPECT_FALSE(db_->Exec("-- nothing but a comment").ok());

  // Both statements fail because of the fixture's table: item exists and already has a code
  // column.
  EXPECT_TRUE(db_->dialect().IsAlreadyExists(db_->Exec("CREATE TABLE item (x)").error()));
  EXPECT_TRUE(db_->dialect().IsDuplicateColumn(db_->Exec("ALTER TABLE item ADD COLUMN code TEXT").error()));
}

TEST_F(DbTest, StatementCacheReusesPreparedStatements) {
  const std::string sql = "SELECT COUNT(*) FROM item WHERE id>:id";
  // Inside the Tx these calls stay on the writer. Outside it, a read could land on a reader that
  // has yet to prepare the same SQL, and the count would move.
  ASSERT_TRUE(InTx(*db_, [&](Tx& tx) -> Status {
                NORLA_TRY(tx.Get<int64_t>(sql, {{"id", 0}}));
                // Taken after the first Get has prepared the SQL, so the five repeats with other
                // ids must add nothing. The three inserts below share one new text and add exactly
                // 1.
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
    // Running this on the outer cursor's own statement would disturb its position, and the outer
    // loop would no longer see its three rows once each.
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
    // An INTEGER PRIMARY KEY is SQLite's rowid, so the last insert id is the id bound here.
    EXPECT_EQ(r->last_insert_id, 200 + i);
  }
  *st = Stmt();  // gives the writer back
  // Ids 100 to 102 from the transaction plus 200 to 209 from the prepared statement make 13.
  EXPECT_EQ(db_->Get<int64_t>("SELECT COUNT(*) FROM item").value_or(-1), 13);
}

TEST_F(DbTest, WritingQueryRunsOnTheWriter) {
  // INSERT ... RETURNING through Get: routed to the writer, visible to readers after.
  auto id = db_->Get<int64_t>("INSERT INTO item (code) VALUES (:c) RETURNING id", {{"c", "r"}});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(db_->Get<std::string>("SELECT code FROM item WHERE id=:id", {{"id", *id}}).value_or(""), "r");
  // The id is taken, so the conflict branch runs and raises qty from its default 0 to 1; RETURNING
  // gives the value after the update.
  auto upsert = db_->Get<int64_t>("INSERT INTO item (id, code, qty) VALUES (:id, 'r2', 1)" +
                                      db_->dialect().Upsert({"id"}, {"qty"}) + " RETURNING qty",
                                  {{"id", *id}});
  ASSERT_TRUE(upsert.ok()) << upsert.error().Text();
  EXPECT_EQ(*upsert, 1);
}

TEST(DbOpenTest, FailsClearly) {
  TempDir dir;
  std::string as_file = dir.File("plainfile");
  std::ofstream(as_file) << "x";
  std::string garbage = dir.File("garbage");
  fs::create_directory(garbage);
  // The temporary stream closes at the end of the statement, so the bytes are written before Open
  // meets them. They lack the header of a SQLite file.
  std::ofstream(garbage + "/norla.db") << std::string(4096, 'z');
  std::string db_is_dir = dir.File("dbdir");
  fs::create_directories(db_is_dir + "/norla.db");

  struct Case {
    const char* name;
    DbSettings settings;
    // The start of the message, which tells whether making the folder or opening the database
    // failed.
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
    // With position 0, rfind can match only at the start, so 0 means the text begins with the
    // wanted prefix.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
  }
}

TEST(DbOpenTest, ReadOnlyFileOrFolderFailsForUnprivilegedUser) {
  // Permission bits do not hold root back. The folder is made inside the callback, so it is
  // created by the same user who then tries to open it.
  testing::AsUnprivilegedUser([] {
    TempDir dir;
    std::string ro_folder = dir.File("ro");
    fs::create_directory(ro_folder);
    ::chmod(ro_folder.c_str(), 0555);
    auto r = Database::Open(Settings(ro_folder));
    EXPECT_FALSE(r.ok());

    std::string ro_file = dir.File("rofile");
    {
      // The scope closes this database before its file becomes read-only, so the second Open finds
      // an existing file that it may read but not write.
      auto db = Database::Open(Settings(ro_file));
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)").ok());
    }
    ::chmod((ro_file + "/norla.db").c_str(), 0444);
    // SQLite can fall back to a read-only connection on such a file, so a successful open alone
    // would not be enough; Open has to report failure.
    auto r2 = Database::Open(Settings(ro_file));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().Text().rfind("open sqlite: ", 0), 0u) << r2.error().Text();
  });
}

// The serving threads a pool allows: each may hold a transaction and a named lock at once, a few
// connections stay over for the background tasks, and a pool too small for that still serves on one;
// one of a single connection is refused.
TEST(ServingThreadsTest, TwoConnectionsPerThreadFitInThePool) {
  DbSettings s;
  s.driver = "mysql";
  for (int max_open = 1; max_open <= 128; ++max_open) {
    s.mysql_max_open = max_open;
    const size_t threads = MaxServingThreads(s);
    const auto room = static_cast<size_t>(max_open);
    // Six is the smallest pool that holds one thread's two connections and the four kept over.
    if (room < 6) {
      EXPECT_EQ(threads, 1u) << max_open;
    } else {
      // The two bounds together fix the count at (room - 4) / 2, rounded down: 6 and 7 give 1, 8
      // gives 2, 128 gives 62.
      EXPECT_LE(2 * threads + 4, room) << max_open;
      EXPECT_GT(2 * (threads + 1) + 4, room) << max_open;  // none held back needlessly
    }
    // A request may hold two at once: a smaller pool stops the start.
    EXPECT_EQ(CheckPoolSize(s).ok(), max_open >= 2) << max_open;
  }
  // Taken from a fresh DbSettings, so the check keeps working if the default size changes.
  s.mysql_max_open = DbSettings{}.mysql_max_open;
  const size_t by_default = MaxServingThreads(s);
  s.mysql_max_open = 0;  // unset: the pool's default
  EXPECT_EQ(MaxServingThreads(s), by_default);
  s.driver = "sqlite";
  // Zero is below the minimum of 1 that the smallest MySQL pool gets, so callers cannot use it as
  // a thread count as it stands.
  EXPECT_EQ(MaxServingThreads(s), 0u);
}

}  // namespace
}  // namespace norla::db
