/*
 * Checks how the configuration is found, read, overridden by the environment and validated, and
 * how duration texts are parsed. The fixture gives each test an empty working folder and an
 * environment without NORLA_* variables, so a load without a path sees only what the test put
 * there. The rows of a table share that folder, so each loop clears or overwrites what the row
 * before it left. Loads that may print a warning run with stderr captured.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace norla::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a test inside a fresh temporary working folder with no NORLA_* variables set, and puts both back.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp replaces the X's in place, so this must be a writable array, and the folder's name
    // is read back from it.
    char tmpl[] = "/tmp/norla-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("NORLA_", 0) == 0) {
        // Only the first '=' separates name and value: "NORLA_A=b=c" is saved as NORLA_A with the
        // value "b=c".
        size_t eq = kv.find('=');
        saved_env_[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    // Unsetting waits until the walk over environ is done, as unsetenv changes the very array
    // being walked.
    for (const auto& [k, v] : saved_env_) unsetenv(k.c_str());
  }

  void TearDown() override {
    // The test's own variables go first and the saved ones come back after: in the other order, a
    // name in both lists would end up unset instead of restored.
    for (const auto& k : set_env_) unsetenv(k.c_str());
    for (const auto& [k, v] : saved_env_) setenv(k.c_str(), v.c_str(), 1);
    // Leaves the temporary folder before deleting it, so that the process is not left with a
    // working folder that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Tests set variables through this and not through setenv directly: the recorded name lets
  // TearDown clear the variable even when an assertion ends the test early. A name recorded twice
  // does no harm, as unsetting an absent variable is no error.
  void Setenv(const std::string& k, const std::string& v) {
    setenv(k.c_str(), v.c_str(), 1);
    set_env_.push_back(k);
  }

  void WriteFile(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    // Replaces the content of an existing file. The temporary stream closes at the end of the
    // statement, so the text is written out before a following Load reads it.
    std::ofstream(dir_ / rel) << text;
  }

  // A failed load is recorded as a test failure, and a default Config is returned so that the
  // caller can go on. An ASSERT cannot be used here, since it returns no value.
  Config MustLoad() {
    auto r = Load();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : Config{};
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::map<std::string, std::string> saved_env_;
  std::vector<std::string> set_env_;
};

// Pins the values a load gives with neither file nor variables, so a changed default has to be
// changed here as well. LoadErrors leans on the seed passwords among them: in saas mode, naming
// the default one is refused just like leaving it out.
TEST_F(ConfigTest, DefaultsWithoutFile) {
  ::testing::internal::CaptureStderr();
  Config c = MustLoad();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.app.name, "墨维店面管理系统");
  EXPECT_EQ(c.app.mode, "standalone");
  EXPECT_TRUE(c.IsStandalone());
  EXPECT_FALSE(c.IsSaaS());
  EXPECT_EQ(c.app.port, 9527);
  EXPECT_TRUE(c.app.auto_open_browser);
  EXPECT_TRUE(c.app.allowed_origins.empty());
  EXPECT_EQ(c.app.upload_dir, "./data/uploads");
  EXPECT_EQ(c.app.public_base_url, "");
  EXPECT_EQ(c.app.body_spool_mb, 0);
  EXPECT_EQ(c.database.driver, "sqlite");
  EXPECT_EQ(c.database.mysql.dsn, "");
  EXPECT_EQ(c.database.mysql.max_open, 50);
  EXPECT_EQ(c.database.mysql.max_idle, 10);
  EXPECT_EQ(c.database.mysql.max_lifetime, 300);
  EXPECT_EQ(c.database.sqlite.path, "./data");
  EXPECT_TRUE(c.database.sqlite.wal_mode);
  EXPECT_EQ(c.jwt.secret, "");
  EXPECT_EQ(c.jwt.access_expire, 15min);
  EXPECT_EQ(c.jwt.refresh_expire, 168h);
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(c.log.file, "./logs/norla.log");
  EXPECT_EQ(c.log.max_size, 100);
  EXPECT_EQ(c.log.max_backups, 10);
  EXPECT_EQ(c.log.max_age, 30);
  EXPECT_TRUE(c.log.console);
  EXPECT_TRUE(c.log.daily);
  EXPECT_FALSE(c.offline.enabled);
  EXPECT_EQ(c.offline.data_dir, "./data/offline");
  EXPECT_EQ(c.offline.check_interval, 5);
  EXPECT_EQ(c.seed.admin_password, "admin123");
  EXPECT_EQ(c.seed.desktop_pin, "1234");
  EXPECT_EQ(c.seed.platform_admin_username, "ruvo");
  EXPECT_EQ(c.seed.platform_admin_password, "ruvo907815");
  // The unset signing secret is only a warning in standalone mode, written as a JSON line before the
  // logger is set up.
  EXPECT_NE(err.find(R"("level":"warn")"), std::string::npos) << err;
  EXPECT_NE(err.find("jwt.secret is using default value"), std::string::npos) << err;
}

// A variable overrides a key only when the key has a default or the file names it.
TEST_F(ConfigTest, EnvironmentOverride) {
  // jwt.secret, the MySQL DSN and the allowed origins are the keys here that have no default, so
  // their variables are ignored until the file names the key. Naming it with no value is enough
  // for that, while a key that has a default keeps it when the file leaves its value blank.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    // A variable's name is NORLA_ and the key's path in capitals with dots turned into
    // underscores: log.max_age is read from NORLA_LOG_MAX_AGE.
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"default key, no file",
       nullptr,
       {{"NORLA_LOG_LEVEL", "debug"}},
       [](const Config& c) { EXPECT_EQ(c.log.level, "debug"); }},
      {"env beats file",
       "log:\n  level: warn\n",
       {{"NORLA_LOG_LEVEL", "error"}},
       [](const Config& c) { EXPECT_EQ(c.log.level, "error"); }},
      {"empty variable counts as unset",
       "log:\n  level: warn\n",
       {{"NORLA_LOG_LEVEL", ""}},
       [](const Config& c) { EXPECT_EQ(c.log.level, "warn"); }},
      {"integer",
       nullptr,
       {{"NORLA_LOG_MAX_AGE", "7"}},
       [](const Config& c) { EXPECT_EQ(c.log.max_age, 7); }},
      {"bool",
       nullptr,
       {{"NORLA_LOG_CONSOLE", "false"}},
       [](const Config& c) { EXPECT_FALSE(c.log.console); }},
      {"duration",
       nullptr,
       {{"NORLA_JWT_ACCESS_EXPIRE", "1h30m"}},
       [](const Config& c) { EXPECT_EQ(c.jwt.access_expire, 90min); }},
      {"jwt.secret without file stays empty",
       nullptr,
       {{"NORLA_JWT_SECRET", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.jwt.secret, ""); }},
      {"jwt.secret with other jwt keys in file stays empty",
       "jwt:\n  access_expire: 5m\n",
       {{"NORLA_JWT_SECRET", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.jwt.secret, ""); }},
      {"jwt.secret named in file",
       "jwt:\n  secret: from-file\n",
       {{"NORLA_JWT_SECRET", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.jwt.secret, "from-env"); }},
      {"jwt.secret named with empty value",
       "jwt:\n  secret:\n",
       {{"NORLA_JWT_SECRET", "from-env"}},
       [](const Config& c) { EXPECT_EQ(c.jwt.secret, "from-env"); }},
      {"dsn without file",
       nullptr,
       {{"NORLA_DATABASE_MYSQL_DSN", "u:p@/db"}},
       [](const Config& c) { EXPECT_EQ(c.database.mysql.dsn, ""); }},
      {"origins without file",
       nullptr,
       {{"NORLA_APP_ALLOWED_ORIGINS", "http://a,http://b"}},
       [](const Config& c) { EXPECT_TRUE(c.app.allowed_origins.empty()); }},
      {"origins named in file, split at commas",
       "app:\n  allowed_origins: [http://x]\n",
       {{"NORLA_APP_ALLOWED_ORIGINS", "http://a,http://b"}},
       [](const Config& c) {
         // The extra parentheses keep the comma inside the braces from splitting the macro's
         // arguments. The variable replaces the list of the file and does not add to it.
         EXPECT_EQ(c.app.allowed_origins, (std::vector<std::string>{"http://a", "http://b"}));
       }},
      {"seed pin",
       nullptr,
       {{"NORLA_SEED_DESKTOP_PIN", "4321"}},
       [](const Config& c) { EXPECT_EQ(c.seed.desktop_pin, "4321"); }},
      {"file keys in any case",
       "LOG:\n  Level: warn\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.log.level, "warn"); }},
      {"file values",
       "app:\n  port: 8080\n  allowed_origins: [http://x, http://y]\nlog:\n  daily: false\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.app.port, 8080);
         EXPECT_FALSE(c.log.daily);
         EXPECT_EQ(c.app.allowed_origins, (std::vector<std::string>{"http://x", "http://y"}));
       }},
      {"null leaf keeps default",
       "log:\n  level:\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.log.level, "info"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Rows without a file depend on this, or they would read the one an earlier row wrote.
    // Removing a file that is not there is no error.
    fs::remove(dir_ / "config.yaml");
    if (tc.file != nullptr) WriteFile("config.yaml", tc.file);
    for (const auto& [k, v] : tc.env) Setenv(k, v);
    ::testing::internal::CaptureStderr();
    tc.check(MustLoad());
    ::testing::internal::GetCapturedStderr();
    // Cleared at once so that the next row does not inherit it; TearDown unsets the same names
    // again, which changes nothing.
    for (const auto& [k, v] : tc.env) unsetenv(k.c_str());
  }
}

TEST_F(ConfigTest, FileLookup) {
  struct Case {
    const char* name;
    // All files of a row exist together when it loads, so a row with two files tests precedence:
    // "warn" in the working folder wins over "error" in the sub-folder.
    std::vector<std::pair<std::string, std::string>> files;  // path -> log.level
    // "info" is the built-in default, so it means here that no file was picked up.
    const char* want;
  } cases[] = {
      {"none", {}, "info"},
      {"working folder yaml", {{"config.yaml", "warn"}}, "warn"},
      {"working folder yml", {{"config.yml", "warn"}}, "warn"},
      {"sub-folder config", {{"config/config.yml", "error"}}, "error"},
      {"working folder first", {{"config.yaml", "warn"}, {"config/config.yaml", "error"}}, "warn"},
      {"bare name in sub-folder", {{"config/config", "debug"}}, "debug"},
      {"json extension read as YAML", {{"config.json", "debug"}}, "debug"},
      {"other names ignored", {{"settings.yaml", "debug"}, {"config/app.yml", "debug"}}, "info"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sub-folders go too, since a config/ left by an earlier row would be found by the next.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    for (const auto& [path, level] : tc.files) {
      // A JSON object is also a valid YAML flow mapping, which is why the YAML reader can take
      // this file.
      if (path.ends_with(".json"))
        WriteFile(path, R"({"log": {"level": ")" + level + "\"}}");
      else
        WriteFile(path, "log:\n  level: " + level + "\n");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MustLoad().log.level, tc.want);
    ::testing::internal::GetCapturedStderr();
  }
}

// A path given by the caller must lead to a readable file: a missing one is an error, whereas
// Load() without a path falls back on the defaults when it finds nothing.
TEST_F(ConfigTest, ExplicitPath) {
  WriteFile("elsewhere/my.yaml", "log:\n  level: debug\n");
  ::testing::internal::CaptureStderr();
  auto ok = Load((dir_ / "elsewhere/my.yaml").string());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->log.level, "debug");

  auto folder = Load((dir_ / "elsewhere").string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read config: read " + (dir_ / "elsewhere").string() + ": is a directory");

  auto missing = Load((dir_ / "missing.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "read config: open " + (dir_ / "missing.yaml").string() + ": no such file or directory");
}

TEST_F(ConfigTest, LoadErrors) {
  // This and the next fragment end in a newline and hold different top-level keys, so rows can
  // join them into one document. Each longer row satisfies one more check and so reaches the next:
  // the secret, then the administrator's password, then the platform administrator's.
  const std::string saas = "app:\n  mode: saas\n";
  const std::string secret = "jwt:\n  secret: 0123456789abcdef0123456789abcdef\n";
  struct Case {
    std::string file;
    // The start of the message tells the stage that failed: "read" for the file and its syntax,
    // "unmarshal" for a value of the wrong type, "validate" for a value that is not allowed.
    std::string want;  // "" means success; a trailing '*' compares only the prefix
  } cases[] = {
      {"app:\n  mode: SaaS\n", "validate config: app.mode must be 'standalone' or 'saas', got 'SaaS'"},
      {"app:\n  mode: \"\"\n", "validate config: app.mode must be 'standalone' or 'saas', got ''"},
      {"database:\n  driver: postgres\n",
       "validate config: database.driver must be 'mysql' or 'sqlite', got 'postgres'"},
      {"database:\n  driver: SQLite\n",
       "validate config: database.driver must be 'mysql' or 'sqlite', got 'SQLite'"},
      // The missing DSN is reported before the secret is looked at.
      {saas + "database:\n  driver: mysql\n",
       "validate config: database.mysql.dsn is required when driver is mysql"},
      {saas, "validate config: jwt.secret must be set to a strong random string in saas mode"},
      {saas + "jwt:\n  secret: fill-this\n",
       "validate config: jwt.secret must be set to a strong random string in saas mode"},
      {saas + "jwt:\n  secret: substitute-your-own-secret-phrases-of-64-bytes\n",
       "validate config: jwt.secret must be set to a strong random string in saas mode"},
      {saas + secret, "validate config: seed.admin_password must be set in saas mode"},
      {saas + secret + "seed:\n  admin_password: \"\"\n",
       "validate config: seed.admin_password must be set in saas mode"},
      {saas + secret + "seed:\n  admin_password: admin123\n",
       "validate config: seed.admin_password must be set in saas mode"},
      // The platform administrator's password must be set as well, and not to its default.
      {saas + secret + "seed:\n  admin_password: s0mething-long\n",
       "validate config: seed.platform_admin_password must be set in saas mode"},
      {saas + secret + "seed:\n  admin_password: s0mething-long\n  platform_admin_password: ruvo907815\n",
       "validate config: seed.platform_admin_password must be set in saas mode"},
      {saas + secret + "seed:\n  admin_password: s0mething-long\n  platform_admin_password: an0ther-long\n",
       ""},
      {saas + "jwt:\n  secret: x\nseed:\n  admin_password: p\n  platform_admin_password: q\n",
       ""},  // any other secret is accepted
      {"seed:\n  platform_admin_username: \"\"\n",
       "validate config: seed.platform_admin_username must not be empty"},
      {"jwt:\n  secret: fill-this\n", ""},  // standalone only warns
      {"seed:\n  desktop_pin: \"0000\"\n", ""},
      {"app:\n  body_spool_mb: 64\n", ""},
      {"app:\n  body_spool_mb: -1\n", "validate config: app.body_spool_mb must not be negative"},
      {"seed:\n  desktop_pin: \"123\"\n", "validate config: seed.desktop_pin must be four digits"},
      {"seed:\n  desktop_pin: \"12345\"\n", "validate config: seed.desktop_pin must be four digits"},
      {"seed:\n  desktop_pin: \"12a4\"\n", "validate config: seed.desktop_pin must be four digits"},
      {"seed:\n  desktop_pin: \"\"\n", "validate config: seed.desktop_pin must be four digits"},
      {"app: [unclosed\n", "read config: *"},
      {"just text\n", "read config: *"},
      {"log:\n  max_age: abc\n", "unmarshal config: cannot parse 'log.max_age' as int*"},
      {"log:\n  console: maybe\n", "unmarshal config: cannot parse 'log.console' as bool*"},
      {"jwt:\n  access_expire: 15\n",
       "unmarshal config: cannot parse 'jwt.access_expire' as duration: time: missing unit in duration "
       "\"15\""},
      {"log:\n  level: [a, b]\n", "unmarshal config: 'log.level' expected type 'string'*"},
      {"app: 5\n", "unmarshal config: 'app' expected a map*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    // Each row writes the same name and replaces the whole text, so nothing needs removing between
    // rows.
    WriteFile("config.yaml", tc.file);
    ::testing::internal::CaptureStderr();
    auto r = Load();
    ::testing::internal::GetCapturedStderr();
    // The empty text has to be ruled out first, because back() on an empty string is undefined.
    if (tc.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else if (tc.want.back() == '*') {
      ASSERT_FALSE(r.ok());
      // Both sides are cut to the length without the '*': for "read config: *", 14 characters
      // long, the first 13 are compared.
      EXPECT_EQ(r.error().Text().substr(0, tc.want.size() - 1), tc.want.substr(0, tc.want.size() - 1))
          << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.want);
    }
  }
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    // Without a value the row expects a failure with the text in error; with one, error is null
    // and not read.
    std::optional<std::chrono::nanoseconds> want;
    const char* error;
  } cases[] = {
      {"15m", 15min, nullptr},
      {"168h", 168h, nullptr},
      {"1h30m", 90min, nullptr},
      {"2h45m30s", 2h + 45min + 30s, nullptr},
      {"300ms", 300ms, nullptr},
      {"1.5s", 1500ms, nullptr},
      {".5m", 30s, nullptr},
      {"1s500ms", 1500ms, nullptr},
      {"10us", 10us, nullptr},
      {"7ns", 7ns, nullptr},
      {"0", 0ns, nullptr},
      {"-2m", -2min, nullptr},
      {"+3s", 3s, nullptr},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"15", std::nullopt, "time: missing unit in duration \"15\""},
      {"15x", std::nullopt, "time: unknown unit \"x\" in duration \"15x\""},
      {"abc", std::nullopt, "time: invalid duration \"abc\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {"1h 30m", std::nullopt, "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"9999999999h", std::nullopt, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = ParseDuration(tc.text);
    // Asks whether a value is present, not whether it is zero, so the row "0" is still expected to
    // succeed.
    if (tc.want) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, *tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.error);
    }
  }
}

}  // namespace
}  // namespace norla::core
