#include "db/dialect.h"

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

}  // namespace

const Dialect& SqliteDialect() {
  static const Sqlite kSqlite;
  return kSqlite;
}

}  // namespace norla::db
