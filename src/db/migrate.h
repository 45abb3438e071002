#pragma once

// Schema migrations: the *.up.sql files embedded in the binary run in name order at start-up.
//
// Each file runs once. The names of applied files are kept in schema_migrations, so a seed row that an
// administrator deleted later (a default user, its role link) is not created again at the next start,
// while a file added by a newer build still runs at its first start. A database without that table
// (made before it existed) runs every file again; what already exists is then only warned about.
//
// A file is cut at every ";" (so no migration may hold one inside a literal or a comment), lines that
// are empty or start with "--" are dropped, and each statement runs alone, outside any transaction.
// A statement that fails because its table, index or column already exists, or a seed insert whose
// row is already there, logs the warning "migration statement may have partially applied (table may
// already exist)" and the file goes on. Any other failure (a read-only database, a syntax error, a
// violated NOT NULL) stops the run with an error, and the file is not recorded, so it runs again at
// the next start.
//
// Seed passwords are not written in the files: a statement names :admin_password_hash, :desktop_pin or
// :desktop_pin_hash and the runner binds them from SeedSecrets, hashing (bcrypt, cost 10) only when a
// statement that needs the hash actually runs.

#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/result.h"

namespace norla::db {

class Database;

// The SQLite migration files compiled into the binary (migrations/sqlite/*.up.sql).
const std::vector<core::EmbeddedFile>& EmbeddedSqliteMigrations();
// The MySQL migration files compiled into the binary (migrations/mysql/*.up.sql).
const std::vector<core::EmbeddedFile>& EmbeddedMysqlMigrations();

// The default passwords of the seeded users (settings seed.admin_password and seed.desktop_pin).
struct SeedSecrets {
  std::string admin_password = "admin123";  // user 1, admin
  std::string desktop_pin = "1234";         // user 2: its user name and its password
};

// What a run did, by file name.
struct MigrationReport {
  std::vector<std::string> applied;  // every statement succeeded
  std::vector<std::string> warned;   // ran, with at least one tolerated failure
  std::vector<std::string> skipped;  // recorded by an earlier run
};

// The statements of one migration file, as the runner executes them.
std::vector<std::string> SplitStatements(std::string_view text);

// Runs `files` (only names ending in ".up.sql", in byte order of their names) against `db`.
core::Result<MigrationReport> RunMigrationFiles(Database& db, const std::vector<core::EmbeddedFile>& files,
                                                const SeedSecrets& seeds = {});

// Runs the embedded migrations of the database's driver ("unsupported driver: %s" for others).
core::Status RunMigrations(Database& db, const SeedSecrets& seeds = {});

}  // namespace norla::db
