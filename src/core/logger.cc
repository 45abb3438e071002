#include "core/logger.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log_writers.h"
#include "core/secrets.h"

namespace norla::log {

namespace {

constexpr size_t kConsoleRing = 1000;

// Stripes of the count of calls using one state: every request thread logs, and one shared counter
// (or the spin lock a std::atomic<std::shared_ptr> takes on each load) makes them queue on one
// cache line, behind any thread the scheduler preempted while holding it.
constexpr size_t kUserStripes = 16;

struct alignas(64) UserStripe {
  std::atomic<int64_t> n{0};
};

// One configuration of outputs. A call pins the state it uses for its length, so Init and Shutdown
// can swap it while other threads log.
struct State {
  const core::Clock* clock = &core::SystemClock();
  bool color = true;
  // The pool must outlive the console logger that posts to it: members are destroyed bottom-up.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> console;
  std::vector<std::unique_ptr<LineWriter>> writers;  // JSON lines, after the console
  UserStripe users[kUserStripes];
};

std::unique_ptr<State> StandardErrorState() {
  auto s = std::make_unique<State>();
  s->writers.push_back(std::make_unique<StreamWriter>(stderr));
  return s;
}

std::atomic<State*>& Slot() {
  static std::atomic<State*> slot{StandardErrorState().release()};
  return slot;
}

size_t MyStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kUserStripes;
  return stripe;
}

// The current state, pinned until the guard ends. The count is raised before the pointer is read
// again: a swap that saw the count at zero has already published its successor, which the second
// read then sees.
class Pinned {
 public:
  Pinned() : stripe_(MyStripe()) {
    for (;;) {
      State* s = Slot().load();
      s->users[stripe_].n.fetch_add(1);
      if (Slot().load() == s) {
        state_ = s;
        return;
      }
      s->users[stripe_].n.fetch_sub(1);
    }
  }
  ~Pinned() { state_->users[stripe_].n.fetch_sub(1, std::memory_order_release); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  State* operator->() const { return state_; }

 private:
  size_t stripe_;
  State* state_ = nullptr;
};

std::atomic<int>& GlobalLevel() {
  static std::atomic<int> level{static_cast<int>(Level::kTrace)};
  return level;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string RFC3339Uncached(core::TimePoint t);

// RFC 3339 with whole seconds and the local offset ("Z" for UTC). The text of the last second is kept
// per thread: requests log many entries a second, and the local-time conversion takes a lock of the
// C library.
const std::string& RFC3339(core::TimePoint t) {
  thread_local int64_t cached_second = std::numeric_limits<int64_t>::min();
  thread_local std::string cached_text;
  const int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (second != cached_second) {
    cached_text = RFC3339Uncached(t);
    cached_second = second;
  }
  return cached_text;
}

std::string RFC3339Uncached(core::TimePoint t) {
  std::string s = core::FormatLocal(t, "%Y-%m-%dT%H:%M:%S%z");
  if (s.size() < 5) return s;
  std::string zone = s.substr(s.size() - 5);
  s.resize(s.size() - 5);
  if (zone == "+0000") return s + "Z";
  zone.insert(3, ":");
  return s + zone;
}

// The source path from the project's src/ or tests/ folder on, which reads the same on every machine.
std::string CallerUncached(const std::source_location& loc);

// The caller text of the thread's last call is kept: a request thread logs from the same place
// request after request.
const std::string& Caller(const std::source_location& loc) {
  thread_local const char* cached_file = nullptr;
  thread_local uint_least32_t cached_line = 0;
  thread_local std::string cached_text;
  if (loc.file_name() != cached_file || loc.line() != cached_line) {
    cached_text = CallerUncached(loc);
    cached_file = loc.file_name();
    cached_line = loc.line();
  }
  return cached_text;
}

std::string CallerUncached(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t cut = std::string_view::npos;
  for (std::string_view root : {"/src/", "/tests/"}) {
    size_t pos = file.rfind(root);
    if (pos != std::string_view::npos && (cut == std::string_view::npos || pos > cut)) cut = pos;
  }
  if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  return std::string(file) + ":" + std::to_string(loc.line());
}

std::string Dump(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

// What a field shows: "***" under a sensitive key, and a copy with its sensitive keys masked for a
// structured value that holds any (core/secrets.h). No secret reaches a log line under its own name.
const core::Json& Shown(const Field& f, core::Json& scratch) {
  if (core::IsSensitiveKey(f.key)) {
    scratch = std::string(core::kMasked);
    return scratch;
  }
  if (f.value.is_structured()) {
    scratch = f.value;
    if (core::MaskSensitive(scratch)) return scratch;
  }
  return f.value;
}

// Whether writing the entry key by key gives the document's text: a field may not repeat a key (the
// document keeps one, in the first place, with the last value).
bool KeysDistinct(Fields fields) {
  static constexpr std::string_view kOwn[] = {"level", "time", "caller", "message"};
  for (auto i = fields.begin(); i != fields.end(); ++i) {
    for (std::string_view own : kOwn)
      if (i->key == own) return false;
    for (auto j = fields.begin(); j != i; ++j)
      if (j->key == i->key) return false;
  }
  return true;
}

std::string JsonLine(Level level, std::string_view message, Fields fields, const std::string& time,
                     const std::string& caller) {
  // Every request writes one entry: written straight as text, without a document in between.
  if (KeysDistinct(fields)) {
    std::string line;
    line.reserve(128 + message.size());
    line += "{\"level\":";
    core::AppendJsonString(line, LevelName(level));
    core::Json scratch;
    for (const Field& f : fields) {
      line.push_back(',');
      core::AppendJsonString(line, f.key);
      line.push_back(':');
      const core::Json& value = Shown(f, scratch);
      if (value.is_string()) {
        core::AppendJsonString(line, value.get_ref<const std::string&>());
      } else if (value.is_number_integer()) {
        // Plain decimal, as the document writer puts it, without a text in between.
        char digits[24];
        const auto [end, ec] = value.is_number_unsigned()
                                   ? std::to_chars(digits, digits + sizeof(digits), value.get<uint64_t>())
                                   : std::to_chars(digits, digits + sizeof(digits), value.get<int64_t>());
        line.append(digits, end);
      } else {
        core::AppendJsonDocument(line, value);
      }
    }
    line += ",\"time\":";
    core::AppendJsonString(line, time);
    line += ",\"caller\":";
    core::AppendJsonString(line, caller);
    line += ",\"message\":";
    core::AppendJsonString(line, message);
    line.push_back('}');
    return line;
  }
  core::Json entry = core::Json::object();
  entry["level"] = std::string(LevelName(level));
  core::Json scratch;
  for (const Field& f : fields) entry[std::string(f.key)] = Shown(f, scratch);
  entry["time"] = time;
  entry["caller"] = caller;
  entry["message"] = std::string(message);
  return Dump(entry);
}

const char* ShortLevel(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRC";
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
    case Level::kError:
      return "ERR";
    case Level::kFatal:
      return "FTL";
    case Level::kPanic:
      return "PNC";
    default:
      return "???";
  }
}

const char* LevelColor(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\x1b[35m";
    case Level::kDebug:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[31m";
    default:
      return "\x1b[1m\x1b[31m";
  }
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char ch : s)
    if (ch < 0x21 || ch == '"' || ch == '\\' || ch == 0x7f) return true;
  return false;
}

// "15:04:05 INF src/db/migrate.cc:42 > migration applied file=001_init.up.sql"
std::string ConsoleLine(Level level, std::string_view message, Fields fields, core::TimePoint t,
                        const std::string& caller, bool color) {
  auto paint = [color](const char* code, std::string_view text) {
    if (!color) return std::string(text);
    return std::string(code) + std::string(text) + "\x1b[0m";
  };
  std::string line = paint("\x1b[90m", core::FormatLocal(t, "%H:%M:%S"));
  line += ' ';
  line += paint(LevelColor(level), ShortLevel(level));
  line += ' ';
  line += paint("\x1b[1m", caller);
  line += ' ';
  line += paint("\x1b[36m", ">");
  line += ' ';
  line += message;
  core::Json scratch;
  for (const Field& f : fields) {
    bool is_error = f.key == "error";
    line += ' ';
    line += paint(is_error ? "\x1b[31m" : "\x1b[36m", std::string(f.key) + "=");
    const core::Json& shown = Shown(f, scratch);
    std::string value;
    if (shown.is_string()) {
      const auto& s = shown.get_ref<const std::string&>();
      value = NeedsQuote(s) ? Dump(shown) : s;
    } else {
      value = Dump(shown);
    }
    line += is_error ? paint("\x1b[1m\x1b[31m", value) : value;
  }
  return line;
}

// Swaps in `next` and tears the previous outputs down once no call is still using them. The emptied
// state itself is kept: a call may still read its counts while backing off from it.
void Replace(std::unique_ptr<State> next) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<State>> retired;
  std::lock_guard lock(mu);
  std::unique_ptr<State> old(Slot().exchange(next.release()));
  for (;;) {
    int64_t users = 0;
    for (const auto& u : old->users) users += u.n.load();
    if (users == 0) break;
    std::this_thread::yield();
  }
  if (old->console) old->console->flush();
  // Dropping the pool posts a stop after the queued entries and joins the console writer. That comes
  // first: the logger and its sink are then freed here after the join, not after the writer's last
  // use of them, whose release inside the logging library a thread checker cannot see.
  old->pool.reset();
  old->console.reset();
  old->writers.clear();
  retired.push_back(std::move(old));
}

}  // namespace

Field Err(const core::Error& e) { return {"error", e.Text()}; }
Field Err(std::string_view text) { return {"error", std::string(text)}; }

Level ParseLevel(std::string_view name) {
  static const std::pair<const char*, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"", Level::kNoLevel},
  };
  std::string lower = Lower(name);
  for (const auto& [text, level] : kNames)
    if (lower == text) return level;
  int n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec == std::errc() && end == name.data() + name.size() && n >= -1 && n <= 7)
    return static_cast<Level>(n);
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    default:
      return "";
  }
}

void SetLevel(Level level) { GlobalLevel().store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(GlobalLevel().load(std::memory_order_relaxed)); }

void Log(Level level, std::string_view message, Fields fields, std::source_location loc) {
  if (!Enabled(level) || static_cast<int>(level) >= static_cast<int>(Level::kNoLevel)) return;
  Pinned state;
  core::TimePoint now = state->clock->Now();
  const std::string& caller = Caller(loc);
  if (state->console) {
    // Never waits: a full ring overwrites its oldest unread entry.
    state->console->log(spdlog::level::info, ConsoleLine(level, message, fields, now, caller, state->color));
  }
  if (state->writers.empty()) return;
  std::string line = JsonLine(level, message, fields, RFC3339(now), caller);
  for (const auto& w : state->writers) {
    // An output that fails costs the outputs after it this entry; there is nowhere to report it.
    if (!w->Write(line).ok()) break;
  }
}

void Fatal(std::string_view message, Fields fields, std::source_location loc) {
  Log(Level::kFatal, message, fields, loc);
  Shutdown();
  std::exit(1);
}

void Init(const core::LogConfig& cfg) { Init(cfg, core::SystemClock()); }

void Init(const core::LogConfig& cfg, const core::Clock& clock) {
  auto state = std::make_unique<State>();
  state->clock = &clock;
  if (cfg.console) {
    // Colours only for a terminal: redirected to a file or a pipe, the lines stay plain text.
    state->color = ::isatty(STDOUT_FILENO) == 1;
    state->pool = std::make_shared<spdlog::details::thread_pool>(kConsoleRing, 1);
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%v");
    state->console = std::make_shared<spdlog::async_logger>("norla-console", std::move(sink), state->pool,
                                                            spdlog::async_overflow_policy::overrun_oldest);
    state->console->set_level(spdlog::level::trace);
    state->console->set_error_handler([](const std::string&) {});
  }
  if (!cfg.file.empty()) {
    std::filesystem::path dir = std::filesystem::path(cfg.file).parent_path();
    // A folder that cannot be created leaves the file out; the console still works.
    if (MakeDirs(dir.empty() ? "." : dir.string()).ok()) {
      if (cfg.daily) {
        state->writers.push_back(std::make_unique<DailyFileWriter>(cfg.file, cfg.max_age, clock));
      } else {
        state->writers.push_back(std::make_unique<SizeRotatingWriter>(
            cfg.file, int64_t{cfg.max_size} * 1024 * 1024, cfg.max_backups, cfg.max_age, clock));
      }
    }
  }
  if (!state->console && state->writers.empty())
    state->writers.push_back(std::make_unique<StreamWriter>(stdout));
  SetLevel(ParseLevel(cfg.level));
  Replace(std::move(state));
}

void Shutdown() {
  Replace(StandardErrorState());
  SetLevel(Level::kTrace);  // back to the state before Init
}

}  // namespace norla::log
