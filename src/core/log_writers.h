#pragma once

// The JSON-lines outputs of the logger. Each writes whole lines synchronously (no user-space buffer),
// so an entry is on disk when the logging call returns; the daily file may instead hand the line to
// the thread writing to it at that moment, which writes it before its own call returns.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/result.h"

namespace norla::log {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Appends `line` and a line feed.
  virtual core::Status Write(std::string_view line) = 0;
};

// Standard output or standard error.
class StreamWriter : public LineWriter {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  core::Status Write(std::string_view line) override;

 private:
  std::mutex mu_;
  std::FILE* stream_;
};

// Creates `dir` and its parents with permissions 0755.
core::Status MakeDirs(const std::string& dir);

// One file per local date: <dir>/<base>-YYYY-MM-DD<ext>, opened at the first write of each date; at each
// switch, dated files whose date lies more than max_age_days calendar days back are deleted.
class DailyFileWriter : public LineWriter {
 public:
  DailyFileWriter(const std::string& file, int max_age_days, const core::Clock& clock);
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  core::Status Write(std::string_view line) override;
  core::Status Close();

  const std::string& dir() const { return dir_; }
  const std::string& base() const { return base_; }
  const std::string& ext() const { return ext_; }

 private:
  core::Status SwitchLocked(const std::string& date);
  void CleanupLocked();

  std::string dir_;
  std::string base_;
  std::string ext_;
  int max_age_days_;
  const core::Clock& clock_;
  // Writes `text` (a line without its line feed, or whole lines) to the file of today's date.
  core::Status WriteBlock(std::string_view text, bool add_newline);

  std::mutex mu_;  // the file: fd_, current_date_, checked_second_
  std::string current_date_;
  int64_t checked_second_ = -1;  // the second in which current_date_ was last found to be today
  // Lines handed to the thread that is writing at the moment (writing_), which writes them before its
  // call returns.
  std::mutex queue_mu_;
  bool writing_ = false;
  std::string pending_;
  std::string batch_;  // the writing thread's
  int fd_ = -1;
};

// Writes to one file; when a write would take it past max_bytes the file is moved aside as
// <name>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC) and a new one started. Moved-aside files are compressed with
// gzip, and beyond max_backups (0: no limit) or older than max_age_days (0: no limit) deleted, on a
// background thread so a rotation does not hold up the logging call.
class SizeRotatingWriter : public LineWriter {
 public:
  SizeRotatingWriter(std::string file, int64_t max_bytes, int max_backups, int max_age_days,
                     const core::Clock& clock);
  ~SizeRotatingWriter() override;
  SizeRotatingWriter(const SizeRotatingWriter&) = delete;
  SizeRotatingWriter& operator=(const SizeRotatingWriter&) = delete;

  core::Status Write(std::string_view line) override;
  // Waits for pending compression and clean-up, then closes the file.
  void Close();

 private:
  core::Status OpenExistingOrNewLocked(size_t write_len);
  core::Status OpenNewLocked();
  core::Status RotateLocked();
  void StartMillLocked();
  void Mill();

  std::string file_;
  int64_t max_bytes_;
  int max_backups_;
  int max_age_days_;
  const core::Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::thread mill_;
};

}  // namespace norla::log
