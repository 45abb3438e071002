/*
 * Brings a database's schema up to date by running the embedded SQL files that schema_migrations
 * does not yet list. RunMigrations picks the file set by driver; RunMigrationFiles sorts the
 * files, splits each into statements, binds seed values and records the file's name after its last
 * statement. No transaction is opened around a file, so a run that stops midway repeats that file
 * from its first statement, and AlreadyApplied lets errors from work already done pass. Any other
 * error ends the run.
 */
#include "db/migrate.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/logger.h"
#include "core/password.h"
#include "db/db.h"

namespace norla::db {

namespace {

constexpr std::string_view kSuffix = ".up.sql";
constexpr std::string_view kWarnText =
    "migration statement may have partially applied (table may already exist)";
constexpr int kSeedHashCost = 10;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `stmt` holds the placeholder ":name" as a whole word (":desktop_pin" is not
// ":desktop_pin_hash").
bool UsesParam(std::string_view stmt, std::string_view name) {
  for (size_t at = stmt.find(':'); at != std::string_view::npos; at = stmt.find(':', at + 1)) {
    std::string_view rest = stmt.substr(at + 1);
    if (rest.substr(0, name.size()) != name) continue;
    if (rest.size() == name.size() || !IsIdentChar(rest[name.size()])) return true;
  }
  return false;
}

// word must be in upper case, as letters are raised in stmt only. "insert into t" starts with
// INSERT but "INSERTS" does not, because the next character still belongs to the word. Leading
// blanks would defeat the match; SplitStatements has already trimmed them.
bool StartsWithWord(std::string_view stmt, std::string_view word) {
  if (stmt.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = stmt[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return stmt.size() == word.size() || !IsIdentChar(stmt[word.size()]);
}

// A failure that only means the statement's work is already done: the table, index or column exists,
// or the seed row is already stored. Everything else must stop the start-up.
bool AlreadyApplied(const Dialect& d, std::string_view stmt, const core::Error& e) {
  // A conflict passes for an INSERT alone, where the row is already there. From an UPDATE, say, it
  // means that the change was not made, so the run must stop.
  if (e.IsConflict()) return StartsWithWord(stmt, "INSERT");
  return d.IsAlreadyExists(e) || d.IsDuplicateColumn(e);
}

// The seed parameters, hashed on first use so that a start with nothing to seed costs no bcrypt.
class SeedParams {
 public:
  // Keeps a reference, so the secrets must outlive this object.
  explicit SeedParams(const SeedSecrets& s) : s_(s) {}

  core::Result<Params> For(std::string_view stmt) {
    Params p;
    if (UsesParam(stmt, "admin_password_hash")) {
      // The hash is kept because bcrypt salts each call: hashing again would give a different text
      // for the same password and cost the time twice.
      if (!admin_hash_) {
        auto h = core::HashPassword(s_.admin_password, kSeedHashCost);
        if (!h.ok()) return h.error().Context("hash seed.admin_password");
        admin_hash_ = std::move(h).value();
      }
      p.Add("admin_password_hash", Value(std::string_view(*admin_hash_)));
    }
    if (UsesParam(stmt, "desktop_pin")) p.Add("desktop_pin", Value(std::string_view(s_.desktop_pin)));
    if (UsesParam(stmt, "desktop_pin_hash")) {
      if (!pin_hash_) {
        auto h = core::HashPassword(s_.desktop_pin, kSeedHashCost);
        if (!h.ok()) return h.error().Context("hash seed.desktop_pin");
        pin_hash_ = std::move(h).value();
      }
      p.Add("desktop_pin_hash", Value(std::string_view(*pin_hash_)));
    }
    return p;
  }

 private:
  const SeedSecrets& s_;
  std::optional<std::string> admin_hash_;
  std::optional<std::string> pin_hash_;
};

// A short, secret-free description of a statement for error texts: its first line.
std::string_view Head(std::string_view stmt) {
  std::string_view first = stmt.substr(0, stmt.find('\n'));
  return first.substr(0, 120);
}

}  // namespace

// Cuts at every ';' without regard to quotes, comments or trigger bodies, so a migration file may
// use ';' only to end a statement. "-- x\nA;\n\nB" gives "A" and "B": the comment and blank lines
// go, and the last statement needs no ';'.
std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string joined;
    size_t pos = 0;
    while (pos <= piece.size()) {
      size_t nl = piece.find('\n', pos);
      std::string_view line =
          piece.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      std::string_view trimmed = Trim(line);
      // Only lines that begin with "--" are dropped as comments. A "--" after code stays, and the
      // line break put back between lines keeps it from swallowing the next one.
      if (!trimmed.empty() && trimmed.substr(0, 2) != "--") {
        if (!joined.empty()) joined += '\n';
        joined.append(line);
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    std::string_view stmt = Trim(joined);
    if (!stmt.empty()) out.emplace_back(stmt);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

core::Result<MigrationReport> RunMigrationFiles(Database& db, const std::vector<core::EmbeddedFile>& files,
                                                const SeedSecrets& seeds) {
  // Recording table first: on a read-only database this (or the probe below) fails before any file
  // is half applied.
  const bool mysql = db.dialect().Name() == "mysql";
  // For MySQL, 191 characters of up to 4 bytes make 764, within the 767-byte key limit of older
  // InnoDB row formats. applied_at has a default, so the insert below gives the name alone.
  auto created = db.Exec(
      mysql ? "CREATE TABLE IF NOT EXISTS schema_migrations ("
              "name VARCHAR(191) NOT NULL PRIMARY KEY, applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"
              ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
            : "CREATE TABLE IF NOT EXISTS schema_migrations ("
              "name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
  if (!created.ok()) return created.error().Context("create schema_migrations");
  // A write that changes nothing: fails at once when the database cannot be written.
  auto probe = db.Exec("DELETE FROM schema_migrations WHERE 0");
  if (!probe.ok()) return probe.error().Context("database is not writable");

  auto recorded = db.Select<std::string>("SELECT name FROM schema_migrations");
  if (!recorded.ok()) return recorded.error().Context("read schema_migrations");
  std::set<std::string, std::less<>> done(recorded->begin(), recorded->end());

  std::vector<const core::EmbeddedFile*> todo;
  for (const auto& f : files) {
    if (f.name.size() >= kSuffix.size() && f.name.substr(f.name.size() - kSuffix.size()) == kSuffix) {
      todo.push_back(&f);
    }
  }
  // This is text order, not number order: "10_b" would run before "2_a", so numbers in file names
  // need leading zeros.
  std::sort(todo.begin(), todo.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  MigrationReport report;
  SeedParams params(seeds);
  for (const core::EmbeddedFile* f : todo) {
    // Recorded without its folder, so two files must not share a base name.
    std::string name(BaseName(f->name));
    if (done.contains(name)) {
      report.skipped.push_back(name);
      continue;
    }
    bool warned = false;
    // A statement that succeeds again when repeated, such as one setting qty=qty+1, takes effect
    // twice if a later statement in the file stops the run and the next start repeats it.
    for (const std::string& stmt : SplitStatements(f->data)) {
      auto bound = params.For(stmt);
      if (!bound.ok()) return bound.error().Context("migration " + name);
      auto r = db.Exec(stmt, *bound);
      if (r.ok()) continue;
      if (AlreadyApplied(db.dialect(), stmt, r.error())) {
        warned = true;
        log::Warn(kWarnText, {log::Err(r.error()), {"file", name}});
        continue;
      }
      return r.error().Context("migration " + name + " (" + std::string(Head(stmt)) + ")");
    }
    // Reached only when each statement succeeded or was already applied. A file with warnings is
    // recorded too, so the next start skips it. Ignoring a duplicate lets another program record
    // the same name first without an error here.
    auto rec =
        db.Exec(std::string(db.dialect().InsertIgnoreInto()) + "schema_migrations (name) VALUES (:name)",
                {{"name", name}});
    if (!rec.ok()) return rec.error().Context("record migration " + name);
    if (warned) {
      report.warned.push_back(name);
    } else {
      log::Info("migration applied", {{"file", name}});
      report.applied.push_back(name);
    }
  }
  return report;
}

core::Status RunMigrations(Database& db, const SeedSecrets& seeds) {
  const std::vector<core::EmbeddedFile>* files = nullptr;
  if (db.driver() == "sqlite") {
    files = &EmbeddedSqliteMigrations();
  } else if (db.driver() == "mysql") {
    files = &EmbeddedMysqlMigrations();
  } else {
    return core::Error::Internal("unsupported driver: " + db.driver());
  }
  auto r = RunMigrationFiles(db, *files, seeds);
  if (!r.ok()) return r.error();
  return core::Ok();
}

}  // namespace norla::db
