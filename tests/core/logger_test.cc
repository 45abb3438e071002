/*
 * Tests the logger from the level names down to the bytes it leaves in files and on the console.
 * Most tests start it with Init on a temporary folder and a hand-moved clock, log a few entries,
 * call Shutdown and only then read the output back. The file writers for daily and for size-based
 * rotation are also built directly, without the global logger. Because that logger is process-wide
 * state, each Init here is paired with a Shutdown before the next one.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log_writers.h"

namespace norla::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the text in the machine's own time zone, so the tests hold in whatever zone they run.
// EXPECT is used because an ASSERT cannot return from a function that has a result.
core::TimePoint Local(const char* text) {
  core::TimePoint t;
  EXPECT_TRUE(core::ParseLocal(text, t)) << text;
  return t;
}

// The log's time of a local wall-clock text: "YYYY-MM-DDTHH:MM:SS" and the zone's offset at that
// moment ("Z" for UTC, else "+08:00", "-04:00", ...).
std::string LogTime(const char* text) {
  std::string out(text);
  // Index 10 is the space between date and time, so the text must have the full "YYYY-MM-DD
  // HH:MM:SS" form.
  out[10] = 'T';
  // The offset is taken at the logged moment and not at the present one, since daylight saving can
  // make the two differ.
  std::string z = core::FormatLocal(Local(text), "%z");  // +0800
  return out + (z == "+0000" ? std::string("Z") : z.substr(0, 3) + ":" + z.substr(3));
}

// A missing file gives an empty list, not an error, so a test that expects no entries passes
// whether or not the file was created.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returned as a set, so the unspecified order of a directory listing does not matter. A missing
// folder makes the iterator throw.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string StripColors(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Gives each test its own folder and a clock that moves only when told to. TearDown shuts the
// logger down as well, so a test that stops at a failed ASSERT does not leave it running for the
// next one; after a normal test this is a second Shutdown, and for tests that never call Init it
// is the only one, so it must be harmless in both cases.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/norla-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Comes before the removal, so that the logger is done with its files when the folder goes.
    Shutdown();
    fs::remove_all(dir_);
  }

  core::LogConfig FileOnly(const std::string& level = "debug") {
    core::LogConfig cfg;
    cfg.level = level;
    // The logs folder does not exist yet; creating it is left to the logger. With daily files on,
    // norla.log is only the pattern: entries land in names such as norla-2026-03-01.log.
    cfg.file = (dir_ / "logs" / "norla.log").string();
    cfg.max_age = 30;
    cfg.console = false;
    cfg.daily = true;
    return cfg;
  }

  fs::path dir_;
  // The logger goes on reading this clock after Init, which is how the midnight test can move it
  // along, so it has to outlive the logger.
  core::FakeClock clock_{Local("2026-03-01 09:15:02")};
};

// Names match in either case and the numbers -1 to 7 are accepted too. Unknown text falls back to
// info, "warning" and the out-of-range 8 included, but an empty name is a value of its own, which
// the filtering test below shows to write nothing.
TEST(LogLevelTest, Parse) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},    {"warn", Level::kWarn},
      {"WARN", Level::kWarn},   {"Error", Level::kError},  {"fatal", Level::kFatal},
      {"trace", Level::kTrace}, {"panic", Level::kPanic},  {"DISABLED", Level::kDisabled},
      {"-1", Level::kTrace},    {"3", Level::kError},      {"7", Level::kDisabled},
      {"", Level::kNoLevel},    {"verbose", Level::kInfo}, {"warning", Level::kInfo},
      {"8", Level::kInfo},      {" info", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << '"' << c.name << '"';
}

TEST_F(LoggerTest, JsonLineKeys) {
  Init(FileOnly(), clock_);
  // clang-format off
  int line = __LINE__; Info("migration applied", {{"file", "001_init.up.sql"}, {"count", 3}, {"ok", true}, Err(core::Error::Internal("disk full"))});
  // clang-format on
  Shutdown();

  auto lines = Lines(dir_ / "logs" / "norla-2026-03-01.log");
  ASSERT_EQ(lines.size(), 1u);
  core::Json j = core::Json::parse(lines[0]);
  // The order of the keys is part of the check: level first, then the fields in the order of the
  // call, then time, caller and message. Reading it back works because core::Json keeps the order
  // in which keys were parsed.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"level", "file", "count", "ok", "error", "time", "caller", "message"}));
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["time"], LogTime("2026-03-01 09:15:02"));
  // The caller holds the line of the Info call itself, so __LINE__ has to be taken on that same
  // source line; formatting is switched off there to keep the two together.
  EXPECT_EQ(j["caller"], "tests/core/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(j["message"], "migration applied");
  EXPECT_EQ(j["file"], "001_init.up.sql");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["error"], "disk full");
}

// No secret reaches a log line under its own name, in the file or on the console, at any depth.
TEST_F(LoggerTest, SensitiveFieldsAreMasked) {
  // Both outputs are switched on, so that one call shows the masking in the file and on the
  // console.
  core::LogConfig cfg = FileOnly();
  cfg.console = true;
  ::testing::internal::CaptureStdout();
  Init(cfg, clock_);
  Info("tenant created", {{"admin_password", "abcdef12"},
                          {"body", core::Json::parse(R"({"user":{"refresh_token":"rt-42"},"pinyin_name":"kkkl"})")},
                          {"tenant", "店"}});
  // The same keys twice take the slower path of the entry written as a document.
  Info("twice", {{"api_secret", "s-99"}, {"api_secret", "s-99"}});
  Shutdown();
  const std::string console = StripColors(::testing::internal::GetCapturedStdout());

  const auto lines = Lines(dir_ / "logs" / "norla-2026-03-01.log");
  ASSERT_EQ(lines.size(), 2u);
  core::Json j = core::Json::parse(lines[0]);
  EXPECT_EQ(j["admin_password"], "***");
  EXPECT_EQ(j["body"]["user"]["refresh_token"], "***");
  // The neighbour of a masked key keeps its value: masking picks single keys and does not blank
  // the object around them.
  EXPECT_EQ(j["body"]["pinyin_name"], "kkkl");
  EXPECT_EQ(j["tenant"], "店");
  // Parsing folds the repeated key into one entry, so only the search of the raw text below shows
  // that both copies were masked.
  EXPECT_EQ(core::Json::parse(lines[1])["api_secret"], "***");
  for (const std::string& text : {lines[0] + lines[1], console}) {
    for (const char* secret : {"abcdef12", "rt-42", "s-99"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(console.find("admin_password=***"), std::string::npos) << console;
}

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"debug", {"debug", "info", "warn", "error"}},
      {"WARN", {"warn", "error"}},
      {"verbose", {"info", "warn", "error"}},
      {"error", {"error"}},
      {"", {}},
      {"disabled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Starts each level with no file, since entries of the same day would otherwise be appended to
    // those of the level before.
    fs::remove_all(dir_ / "logs");
    Init(FileOnly(c.level), clock_);
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    Shutdown();
    std::vector<std::string> got;
    for (const auto& l : Lines(dir_ / "logs" / "norla-2026-03-01.log"))
      got.push_back(core::Json::parse(l)["level"]);
    EXPECT_EQ(got, c.want);
  }
}

// The first entry after local midnight opens the new day's file and deletes dated files older than
// max_age days; undated and foreign files stay.
TEST_F(LoggerTest, DailySwitchAcrossMidnight) {
  // With max_age 30, a file dated exactly 30 days back is deleted and one of 29 days stays: on
  // 2026-03-30 the file of 02-28 goes, and on 03-31 the file of 03-01 follows while 03-02 remains.
  // With 0 nothing is deleted. The name with month 13 is no valid date and so counts as undated.
  struct Case {
    int max_age;
    std::set<std::string> after_first;   // after an entry at 2026-03-30 23:59:59
    std::set<std::string> after_second;  // after an entry at 2026-03-31 00:00:01
  } cases[] = {
      {30,
       {"norla-2026-03-01.log", "norla-2026-03-02.log", "norla-notes.log", "norla-2026-13-01.log",
        "other.log", "norla-2026-03-30.log"},
       {"norla-2026-03-02.log", "norla-notes.log", "norla-2026-13-01.log", "other.log",
        "norla-2026-03-30.log", "norla-2026-03-31.log"}},
      {0,
       {"norla-2026-02-28.log", "norla-2026-03-01.log", "norla-2026-03-02.log", "norla-notes.log",
        "norla-2026-13-01.log", "other.log", "norla-2026-03-30.log"},
       {"norla-2026-02-28.log", "norla-2026-03-01.log", "norla-2026-03-02.log", "norla-notes.log",
        "norla-2026-13-01.log", "other.log", "norla-2026-03-30.log", "norla-2026-03-31.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_age);
    fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    for (const char* name : {"norla-2026-02-28.log", "norla-2026-03-01.log", "norla-2026-03-02.log",
                             "norla-notes.log", "norla-2026-13-01.log", "other.log"})
      std::ofstream(logs / name) << "old\n";

    core::LogConfig cfg = FileOnly();
    cfg.max_age = c.max_age;
    clock_.Set(Local("2026-03-30 23:59:59"));
    Init(cfg, clock_);
    Info("before midnight");
    // Read while the logger is still running: the cleanup has already happened by the time the
    // first Info returns, and does not wait for Shutdown.
    EXPECT_EQ(Names(logs), c.after_first);
    // Two seconds take the clock from 23:59:59 to 00:00:01 of the next day.
    clock_.Advance(2s);
    Info("after midnight");
    // A second entry on the new day must join the first in the same file, hence the two lines
    // expected in day2.
    Info("still the same day");
    EXPECT_EQ(Names(logs), c.after_second);
    Shutdown();

    auto day1 = Lines(logs / "norla-2026-03-30.log");
    auto day2 = Lines(logs / "norla-2026-03-31.log");
    ASSERT_EQ(day1.size(), 1u);
    ASSERT_EQ(day2.size(), 2u);
    EXPECT_EQ(core::Json::parse(day1[0])["message"], "before midnight");
    EXPECT_EQ(core::Json::parse(day2[0])["time"], LogTime("2026-03-31 00:00:01"));
  }
}

// The clock stands still between the two runs, so both choose the same dated file, and the second
// must not truncate it.
TEST_F(LoggerTest, RestartSameDayAppends) {
  Init(FileOnly(), clock_);
  Info("first run");
  Shutdown();
  Init(FileOnly(), clock_);
  Info("second run");
  Shutdown();
  EXPECT_EQ(Lines(dir_ / "logs" / "norla-2026-03-01.log").size(), 2u);
}

// Gaps in the configured path are filled in: no extension becomes .log, an empty base name becomes
// app and a missing folder becomes the current one. Only the last dot starts the extension, so
// app.v2.json splits into app.v2 and .json.
TEST(LogDailyFileNamesTest, Names) {
  struct Case {
    const char* file;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"logs/norla.log", "logs", "norla", ".log"},
      {"logs/norla", "logs", "norla", ".log"},
      {"logs/.log", "logs", "app", ".log"},
      {"norla.txt", ".", "norla", ".txt"},
      {"/var/log/app.v2.json", "/var/log", "app.v2", ".json"},
  };
  for (const auto& c : cases) {
    DailyFileWriter w(c.file, 0, core::SystemClock());
    EXPECT_EQ(w.dir(), c.dir) << c.file;
    EXPECT_EQ(w.base(), c.base) << c.file;
    EXPECT_EQ(w.ext(), c.ext) << c.file;
  }
}

// Redirected to a file or a pipe, the console lines carry no colour codes.
TEST_F(LoggerTest, ConsoleLines) {
  core::LogConfig cfg;
  cfg.level = "info";
  cfg.console = true;
  ::testing::internal::CaptureStdout();
  Init(cfg, clock_);
  // clang-format off
  int line = __LINE__; Info("hello", {{"who", "world"}, {"n", 3}, {"note", "two words"}});
  // clang-format on
  Debug("filtered");
  Shutdown();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The comparison is exact, so it also proves that the debug entry was dropped and that no colour
  // code slipped in. Only the value with a space is quoted.
  EXPECT_EQ(out, "09:15:02 INF tests/core/logger_test.cc:" + std::to_string(line) +
                     " > hello who=world n=3 note=\"two words\"\n");
}

// On a terminal they are coloured.
TEST_F(LoggerTest, ConsoleLinesOnATerminalAreColoured) {
  // A pseudo-terminal stands for a real one: what is written to its terminal end can be read from
  // the master. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // Text still buffered by earlier output must leave before the descriptor is swapped, or it would
  // end up in the pseudo-terminal.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(terminal, STDOUT_FILENO);
  core::LogConfig cfg;
  cfg.level = "info";
  cfg.console = true;
  // Runs after the swap, so the logger finds a terminal on standard output from the start.
  Init(cfg, clock_);
  Warn("careful", {{"error", "boom"}});
  Shutdown();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(terminal);
  char buf[1024];
  // The logger's output is already waiting in the pseudo-terminal. With the terminal end closed, a
  // read on Linux fails if nothing was written, instead of blocking.
  ssize_t n = ::read(master, buf, sizeof buf);
  ::close(master);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
  EXPECT_NE(StripColors(out).find("WRN"), std::string::npos) << out;
  EXPECT_NE(StripColors(out).find("> careful error=boom"), std::string::npos) << out;
}

// Without a usable file and without the console, entries go to standard output as JSON lines.
TEST_F(LoggerTest, FallbackToStandardOutput) {
  // A regular file stands where a parent folder is needed, so creating the logs folder fails even
  // for root, whom permission bits would not stop.
  std::ofstream(dir_ / "not-a-folder") << "x";
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"no file", ""},
      {"folder cannot be created", (dir_ / "not-a-folder" / "logs" / "norla.log").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::LogConfig cfg;
    cfg.level = "info";
    cfg.file = c.file;
    cfg.console = false;
    cfg.daily = true;
    ::testing::internal::CaptureStdout();
    Init(cfg, clock_);
    Info("to stdout", {{"k", "v"}});
    Shutdown();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(out.empty());
    // The whole output is parsed as one document, so a second line or any stray text would fail
    // here as well.
    core::Json j = core::Json::parse(out);
    EXPECT_EQ(j["message"], "to stdout");
    EXPECT_EQ(j["k"], "v");
  }
}

// An unreadable file gives an empty string and a damaged one the part read so far; the checks on
// the content then fail in the caller.
std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Files of 10 lines of 100 bytes: 25 lines rotate twice; moved-aside files are gzip-compressed and
// trimmed by count and age.
TEST_F(LoggerTest, SizeRotation) {
  // A limit of 0 means none. With one backup allowed, only the newer of the two stays; with 30
  // days, the January file goes and the two fresh ones stay; with neither limit, all three remain.
  struct Case {
    int max_backups;
    int max_age;
    bool stale_backup;  // a backup from two months back
    size_t want_backups;
  } cases[] = {
      {0, 0, false, 2}, {10, 30, false, 2}, {1, 0, false, 1}, {0, 30, true, 2}, {0, 0, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_backups << "/" << c.max_age << "/" << c.stale_backup);
    fs::path logs = dir_ / "size";
    fs::remove_all(logs);
    fs::create_directories(logs);
    if (c.stale_backup) {
      gzFile f = gzopen((logs / "norla-2026-01-01T00-00-00.000.log.gz").c_str(), "wb");
      gzclose(f);
    }
    // A clock of its own for each case, so every run starts at the same moment and the backup
    // names can be worked out from it.
    core::FakeClock clock(Local("2026-03-01 09:00:00"));
    const core::TimePoint start = clock.Now();
    {
      SizeRotatingWriter w((logs / "norla.log").string(), 1000, c.max_backups, c.max_age, clock);
      for (int i = 0; i < 25; ++i) {
        std::string line = std::to_string(i);
        line.resize(99, '.');
        ASSERT_TRUE(w.Write(line).ok());
        clock.Advance(1s);
      }
      // The folder is examined only after this, when the writer has finished with its files.
      w.Close();
    }
    std::vector<std::string> backups;
    for (const auto& name : Names(logs))
      if (name != "norla.log") backups.push_back(name);
    ASSERT_EQ(backups.size(), c.want_backups);
    for (const auto& name : backups)
      EXPECT_TRUE(
          std::regex_match(name, std::regex(R"(norla-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
          << name;
    EXPECT_EQ(Lines(logs / "norla.log").size(), 5u);

    // The newest backup was moved aside at the 21st write, named with that moment in UTC, and holds
    // lines 10 to 19.
    std::string newest = "norla-" + core::FormatUTC(start + 20s, "%Y-%m-%dT%H-%M-%S") + ".000.log.gz";
    ASSERT_TRUE(fs::exists(logs / newest)) << newest;
    std::string text = Gunzip(logs / newest);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    EXPECT_EQ(text.substr(0, 3), "10.");
  }
}

}  // namespace
}  // namespace norla::log
