#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norla::core {

struct AppConfig {
  std::string name;
  std::string mode;
  int port = 0;
  bool auto_open_browser = false;
  std::vector<std::string> allowed_origins;  // CORS allow-list; empty means any origin
  std::string upload_dir;
  // Audit rows the database refused after their write committed wait here for it (this program's own
  // disk: each server copy replays only what it kept).
  std::string audit_outbox_dir;
  std::string public_base_url;
  // The key that seals API and webhook secrets at rest; empty: "secret.key" beside the program's own
  // token secret file (the program's folder).
  std::string secret_key_file;
  // Megabytes of request bodies kept in temporary files at once; 0: half the space free in the
  // temporary folder when the program starts, at most 4096.
  int body_spool_mb = 0;
};

struct MySQLConfig {
  std::string dsn;
  int max_open = 0;
  int max_idle = 0;
  int max_lifetime = 0;  // seconds
};

struct SQLiteConfig {
  std::string path;  // folder of norla.db
  bool wal_mode = false;
};

struct DatabaseConfig {
  std::string driver;
  MySQLConfig mysql;
  SQLiteConfig sqlite;
};

struct JWTConfig {
  std::string secret;
  std::chrono::nanoseconds access_expire{0};
  std::chrono::nanoseconds refresh_expire{0};
};

struct LogConfig {
  std::string level;
  std::string file;
  int max_size = 0;     // megabytes, size rotation only
  int max_backups = 0;  // size rotation only
  int max_age = 0;      // days
  bool console = false;
  bool daily = false;
};

struct RedisConfig {
  std::string addr;
  std::string password;
  int db = 0;
};

struct OfflineConfig {
  bool enabled = false;
  std::string data_dir;
  int check_interval = 0;
};

// Passwords that the seed data would otherwise have built in.
struct SeedConfig {
  std::string admin_password;
  std::string desktop_pin;  // exactly four digits
  // The first platform administrator, seeded when there is none.
  std::string platform_admin_username;
  std::string platform_admin_password;
};

// The sign-in data that the public demo-tenant endpoint publishes; they must match the demo user.
struct TrialConfig {
  std::string username;
  std::string password;
};

struct Config {
  AppConfig app;
  DatabaseConfig database;
  JWTConfig jwt;
  LogConfig log;
  RedisConfig redis;
  OfflineConfig offline;
  SeedConfig seed;
  TrialConfig trial;

  bool IsStandalone() const { return app.mode == "standalone"; }
  bool IsSaaS() const { return app.mode == "saas"; }
};

// Defaults, then the YAML file, then NORLA_* environment variables, then validation. An empty path
// searches for a file named config (config.yaml, config.yml, ... or just config) in the working folder
// and then in ./config; finding none is no error. `own_secret`: the caller signs with a secret of its
// own when jwt.secret is unset (the desktop program's secret file), so an unset key is no warning.
Result<Config> Load(std::string_view path = "", bool own_secret = false);

// Checks a decoded configuration; the texts are what "validate config: ..." carries.
Status Validate(const Config& cfg, bool own_secret = false);

// The signing secret counts as unset when empty or one of the placeholder texts.
bool IsJWTSecretUnset(std::string_view secret);

// Durations as decimal numbers with unit suffixes (ns, us, ms, s, m, h), combinable: "1h30m", "1.5s".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace norla::core
