#include "db/dialect.h"

#include "db/like.h"

namespace norla::db {
namespace {

bool Contains(const core::Error& e, std::string_view needle) {
  return e.Text().find(needle) != std::string::npos;
}

class Sqlite final : public Dialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  std::string_view Now() const override { return "datetime('now')"; }
  std::string_view NowLocal() const override { return "datetime('now','localtime')"; }
  std::string_view InsertIgnoreInto() const override { return "INSERT OR IGNORE INTO "; }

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
  std::string_view NowLocal() const override { return "CONVERT_TZ(UTC_TIMESTAMP(),'+00:00',@norla_tz)"; }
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
  std::string Date(std::string_view expr) const override {
    return "DATE_FORMAT(" + std::string(expr) + ",'%Y-%m-%d')";
  }
  std::string LocalDate(std::string_view expr) const override {
    return "DATE_FORMAT(CONVERT_TZ(" + std::string(expr) + ",'+00:00',@norla_tz),'%Y-%m-%d')";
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
    if (!matched) out += sql[i++];
  }
  return out;
}

std::string_view LikeCollate(const Dialect& d) {
  return &d == &MysqlDialect() ? std::string_view(" COLLATE utf8mb4_general_ci") : std::string_view();
}

const Dialect& MysqlDialect() {
  static const Mysql kMysql;
  return kMysql;
}

const Dialect& SqliteDialect() {
  static const Sqlite kSqlite;
  return kSqlite;
}

}  // namespace norla::db
