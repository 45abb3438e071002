/*
 * Supplies the SQL fragments that differ between SQLite and MySQL, behind one interface with a
 * single shared instance per store. The MySQL local-time forms depend on the process's time zone;
 * CurrentZone computes them once per TZ value and keeps them under a mutex. Expand rewrites {name}
 * marks in a statement through whichever dialect it is given. The two accessor functions at the
 * end must keep returning the same objects, because LikeCollate and PerDialect tell the stores
 * apart by address.
 */
#include "db/dialect.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "db/like.h"

namespace norla::db {
namespace {

// The process's zone (TZ) as SQL for MySQL, which is not asked for zone names (its zone tables may
// not be loaded): the offset that applies at an instant is picked from the zone's changes, computed
// here, with INTERVAL() (a binary search over the change instants) and ELT().
class ZoneSql {
 public:
  // The zone's changes between two instants (seconds since 1970 UTC).
  ZoneSql(int64_t from, int64_t to) {
    const core::ZoneOffsets z = core::LocalZoneOffsets(from, to);
    first_ = std::to_string(z.first_offset);
    if (z.changes.empty()) return;
    std::string offsets = first_;
    // Changes must come in ascending order, as INTERVAL() searches a sorted list. One change at
    // 1000 from 3600 to 7200 gives the tail ",62167220200)+1,3600,7200)": an earlier stamp makes
    // INTERVAL() 0, so ELT() picks item 1, 3600; a stamp at or after the change makes it 1 and
    // picks 7200.
    for (const auto& [at, offset] : z.changes) {
      tail_ += "," + std::to_string(at + kToSecondsAt1970);
      offsets += "," + std::to_string(offset);
    }
    tail_ += ")+1," + offsets + ")";
  }
  // Seconds east of UTC at the instant of the UTC stamp `stamp` (an SQL expression). TO_SECONDS
  // counts from year 0 and, unlike UNIX_TIMESTAMP, has no end in 2038.
  std::string OffsetAt(std::string_view stamp) const {
    // A zone without changes in the range needs no lookup, so its offset stands as a plain number.
    // Otherwise a NULL stamp makes INTERVAL() -1 and so ELT(0), which is NULL.
    if (tail_.empty()) return first_;
    return "ELT(INTERVAL(TO_SECONDS(" + std::string(stamp) + ")" + tail_;
  }

 private:
  static constexpr int64_t kToSecondsAt1970 = 62167219200;  // TO_SECONDS('1970-01-01 00:00:00')

  std::string first_;
  std::string tail_;  // ",t1,...,tn)+1,o0,...,on)"
};

// Per zone text, so that a test may switch TZ; built once per zone.
struct ZoneForms {
  ZoneSql stamps{0, 4102444800};  // 1970-01-01 .. 2100-01-01
  std::string now_local;
};

const ZoneForms& CurrentZone() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ZoneForms>> zones;
  const char* tz = std::getenv("TZ");
  // The '=' keeps an unset TZ (key "") apart from one set to empty (key "=").
  const std::string key = tz ? std::string("=") + tz : std::string();
  std::lock_guard lock(mu);
  // Entries are never erased and sit behind a pointer, so the reference returned here, and the
  // view that Mysql::NowLocal takes of now_local, stay good after the lock is released and while
  // other zones are added.
  auto& forms = zones[key];
  if (!forms) {
    forms = std::make_unique<ZoneForms>();
    // The current time needs only the changes from now on (20 years of them).
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The range opens a day back, so a database clock somewhat behind this one still falls inside
    // it.
    ZoneSql ahead(now - 24 * 3600, now + int64_t{20} * 366 * 24 * 3600);
    forms->now_local = "DATE_ADD(UTC_TIMESTAMP(),INTERVAL " + ahead.OffsetAt("UTC_TIMESTAMP()") + " SECOND)";
  }
  return *forms;
}

// The search is case-sensitive, so needles must follow the database's own messages: "duplicate
// column" for SQLite, "Duplicate column name" for MySQL.
bool Contains(const core::Error& e, std::string_view needle) {
  return e.Text().find(needle) != std::string::npos;
}

class Sqlite final : public Dialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  std::string_view Now() const override { return "datetime('now')"; }
  std::string_view NowLocal() const override { return "datetime('now','localtime')"; }
  std::string_view InsertIgnoreInto() const override { return "INSERT OR IGNORE INTO "; }

  // Keys {a,b} with updates {x,y} give " ON CONFLICT(a,b) DO UPDATE SET
  // x=excluded.x,y=excluded.y", and without updates " ON CONFLICT(a,b) DO NOTHING". key_columns
  // must not be empty, as SQLite rejects an empty conflict list.
  std::string Upsert(std::initializer_list<std::string_view> key_columns,
                     std::initializer_list<std::string_view> update_columns) const override {
    std::string s = " ON CONFLICT(";
    bool first = true;
    for (auto k : key_columns) {
      if (!first) s += ',';
      s += k;
      first = false;
    }
    if (update_columns.size() == 0) return s + ") DO NOTHING";
    s += ") DO UPDATE SET ";
    first = true;
    for (auto c : update_columns) {
      if (!first) s += ',';
      s.append(c).append("=excluded.").append(c);
      first = false;
    }
    return s;
  }

  std::string_view ForUpdate() const override { return ""; }
  std::string_view ForShare() const override { return ""; }
  std::string_view ForUpdateSkipLocked() const override { return ""; }
  bool HasReturning() const override { return true; }
  bool SingleWriter() const override { return true; }
  std::string LiveHolder(std::string_view column) const override {
    return "(" + std::string(column) + " = :live_me)";
  }
  std::string Date(std::string_view expr) const override { return "DATE(" + std::string(expr) + ")"; }
  std::string LocalDate(std::string_view expr) const override {
    return "DATE(" + std::string(expr) + ",'localtime')";
  }
  std::string CastInteger(std::string_view expr) const override {
    return "CAST(" + std::string(expr) + " AS INTEGER)";
  }
  bool IsAlreadyExists(const core::Error& e) const override { return Contains(e, "already exists"); }
  bool IsDuplicateColumn(const core::Error& e) const override { return Contains(e, "duplicate column"); }
};

class Mysql final : public Dialect {
 public:
  std::string_view Name() const override { return "mysql"; }
  std::string_view Now() const override { return "NOW()"; }
  std::string_view NowLocal() const override { return CurrentZone().now_local; }
  std::string_view InsertIgnoreInto() const override { return "INSERT IGNORE INTO "; }

  std::string Upsert(std::initializer_list<std::string_view> key_columns,
                     std::initializer_list<std::string_view> update_columns) const override {
    std::string s = " ON DUPLICATE KEY UPDATE ";
    if (update_columns.size() == 0) {
      // Nothing to change: assign a key column to itself, which keeps the row as it was.
      std::string_view k = key_columns.size() ? *key_columns.begin() : std::string_view("id");
      return s.append(k).append("=").append(k);
    }
    bool first = true;
    for (auto c : update_columns) {
      if (!first) s += ',';
      s.append(c).append("=VALUES(").append(c).append(")");
      first = false;
    }
    return s;
  }

  std::string_view ForUpdate() const override { return " FOR UPDATE"; }
  std::string_view ForShare() const override { return " LOCK IN SHARE MODE"; }
  std::string_view ForUpdateSkipLocked() const override { return " FOR UPDATE SKIP LOCKED"; }
  bool HasReturning() const override { return false; }
  bool SingleWriter() const override { return false; }
  // The first test lets this program's own work count even while its lock is lost and being taken
  // again. IS_USED_LOCK gives NULL for a lock nobody holds. The outer parentheses keep the OR
  // together when a caller adds AND.
  std::string LiveHolder(std::string_view column) const override {
    // The lock's name as Database::LockName forms it for "live:<holder>".
    const std::string c(column);
    return "(" + c + " = :live_me OR IS_USED_LOCK(SHA1(CONCAT(DATABASE(), ':', 'live:', " + c +
           "))) IS NOT NULL)";
  }
  std::string Date(std::string_view expr) const override {
    return "DATE_FORMAT(" + std::string(expr) + ",'%Y-%m-%d')";
  }
  std::string LocalDate(std::string_view expr) const override {
    const std::string e(expr);
    // The expression appears twice when the zone has changes, so it must give the same value both
    // times. With an offset of 3600, a stamp at 23:30 moves to 00:30 and yields the next day's
    // date.
    return "DATE_FORMAT(DATE_ADD(" + e + ",INTERVAL " + CurrentZone().stamps.OffsetAt(e) +
           " SECOND),'%Y-%m-%d')";
  }
  std::string CastInteger(std::string_view expr) const override {
    return "CAST(" + std::string(expr) + " AS SIGNED)";
  }
  bool IsAlreadyExists(const core::Error& e) const override {
    return Contains(e, "already exists") || Contains(e, "Duplicate key name");
  }
  bool IsDuplicateColumn(const core::Error& e) const override { return Contains(e, "Duplicate column name"); }
};

}  // namespace

std::string Expand(std::string_view sql, const Dialect& d) {
  // The order must match the case numbers in the switch below. Each name includes its closing
  // brace, so {now} cannot match the start of {now_local}.
  static constexpr std::string_view kNames[] = {"{now}",       "{now_local}",   "{for_update}",
                                                "{for_share}", "{skip_locked}", "{insert_ignore}"};
  std::string out;
  out.reserve(sql.size() + 32);
  size_t i = 0;
  while (i < sql.size()) {
    bool matched = false;
    if (sql[i] == '{') {
      for (size_t k = 0; k < std::size(kNames); ++k) {
        if (sql.substr(i, kNames[k].size()) != kNames[k]) continue;
        switch (k) {
          case 0:
            out += d.Now();
            break;
          case 1:
            out += d.NowLocal();
            break;
          case 2:
            out += d.ForUpdate();
            break;
          case 3:
            out += d.ForShare();
            break;
          case 4:
            out += d.ForUpdateSkipLocked();
            break;
          case 5:
            out += d.InsertIgnoreInto();
            break;
        }
        i += kNames[k].size();
        matched = true;
        break;
      }
    }
    // Unknown marks and lone braces are copied as they are. Inserted fragments are not scanned
    // again, since i moves along the source text only.
    if (!matched) out += sql[i++];
  }
  return out;
}

std::string_view LikeCollate(const Dialect& d) {
  return &d == &MysqlDialect() ? std::string_view(" COLLATE utf8mb4_general_ci") : std::string_view();
}

// Built on the first call, which C++ makes thread-safe, so static PerDialect objects in other
// files may call it during their own construction.
const Dialect& MysqlDialect() {
  static const Mysql kMysql;
  return kMysql;
}

const Dialect& SqliteDialect() {
  static const Sqlite kSqlite;
  return kSqlite;
}

}  // namespace norla::db
