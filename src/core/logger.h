#pragma once

// The process-wide structured logger. Usable from the first line of main: until Init runs, entries go to
// standard error as JSON lines.
//
//   log::Info("migration applied", {{"file", name}});
//   log::Warn("failed to set pragma", {log::Err(err), {"pragma", stmt}});
//
// Field values are plain JSON values (texts, numbers, booleans). Never pass secrets (passwords, tokens,
// keys) as fields or inside messages: log what happened and to whom, not the credential.

#include <initializer_list>
#include <source_location>
#include <string_view>

#include "core/json.h"

namespace norla::core {
struct LogConfig;
class Clock;
class Error;
}  // namespace norla::core

namespace norla::log {

enum class Level : int {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,  // what an empty level name sets: nothing passes
  kDisabled = 7,
};

struct Field {
  std::string_view key;
  core::Json value;
};
using Fields = std::initializer_list<Field>;

// {"error", the error's text}: the field under which entries carry an error.
Field Err(const core::Error& e);
Field Err(std::string_view text);

// A level name in any letter case (trace, debug, info, warn, error, fatal, panic, disabled) or its
// number (-1 to 7); "" is kNoLevel; anything else means info.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(GetLevel()); }

void Log(Level level, std::string_view message, Fields fields = {},
         std::source_location loc = std::source_location::current());

inline void Debug(std::string_view message, Fields fields = {},
                  std::source_location loc = std::source_location::current()) {
  Log(Level::kDebug, message, fields, loc);
}
inline void Info(std::string_view message, Fields fields = {},
                 std::source_location loc = std::source_location::current()) {
  Log(Level::kInfo, message, fields, loc);
}
inline void Warn(std::string_view message, Fields fields = {},
                 std::source_location loc = std::source_location::current()) {
  Log(Level::kWarn, message, fields, loc);
}
inline void Error(std::string_view message, Fields fields = {},
                  std::source_location loc = std::source_location::current()) {
  Log(Level::kError, message, fields, loc);
}
// Logs, flushes every output and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message, Fields fields = {},
                        std::source_location loc = std::source_location::current());

// Replaces the process logger from the log settings: console (readable lines through a ring of 1000
// entries that never blocks), a JSON-lines file switched daily or rotated by size, or JSON lines on
// standard output when neither is on. `clock` stamps entries and decides the daily switch; it must
// outlive the logger (until Shutdown or the next Init).
void Init(const core::LogConfig& cfg, const core::Clock& clock);
void Init(const core::LogConfig& cfg);

// Flushes and closes every output and joins the console writer; the logger is back to its state before
// Init (every level, standard error).
void Shutdown();

}  // namespace norla::log
