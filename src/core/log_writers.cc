/*
 * Turns log lines into whole-line appends to a stdio stream, to a file per local date, or to one
 * file rotated by size. Both file writers open lazily: a negative fd_ means closed, so the first
 * Write, or one after Close or a failed switch, opens the file. In the daily writer one thread at
 * a time drains the queue, with queue_mu_ guarding the hand-over and mu_ the file. In the size
 * writer mu_ covers check, rotation and write, while Mill works on its own thread from a directory
 * listing. Methods ending in Locked expect the caller to hold mu_.
 */
#include "core/log_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace norla::log {

namespace {

namespace fs = std::filesystem;
using core::Error;
using core::Status;

// Lower-cases a leading capital so the text reads on after a prefix such as "write log: ".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Loops because write() may take only part of the data: after 3 of 10 bytes, the view shrinks to
// the last 7 and those are offered next. err is set only when the result is false.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string WithNewline(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  return buf;
}

// Appends `line` and a line feed at the end of the file in one call. Many threads log at once: an
// explicit append at an offset leaves out the lock on the shared file position that write() takes,
// and each line still lands whole at the end. Kernels without the flag get a plain write.
bool AppendLine(int fd, std::string_view line, int& err) {
#ifdef RWF_APPEND
  for (;;) {
    iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    const ssize_t n = ::pwritev2(fd, iov, 2, 0, RWF_APPEND);
    if (n < 0 && errno == EINTR) continue;
    // These codes are taken to mean that the call or its flag is unsupported. Nothing was written,
    // so the whole line can go through WriteAll below without appearing twice.
    if (n < 0 && (errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (n < 0) {
      err = errno;
      return false;
    }
    // A line of 3 bytes is complete at 4; a result of 2 leaves its last byte and the line feed to
    // send.
    if (static_cast<size_t>(n) == line.size() + 1) return true;
    // A short write (a full disk): the rest goes out the plain way.
    const std::string rest = WithNewline(line).substr(static_cast<size_t>(n));
    return WriteAll(fd, rest, err);
  }
#endif
  return WriteAll(fd, WithNewline(line), err);
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Splits a path like Go's filepath.Dir / Base / Ext.
std::string DirOf(const std::string& file) {
  fs::path dir = fs::path(file).parent_path();
  return dir.empty() ? "." : dir.string();
}
// Takes the last dot: "a.b.log" gives ".log", and ".log" is all extension, which leaves an empty
// base name.
std::string ExtOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

constexpr const char* kBackupFormat = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"

std::string BackupStamp(core::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign: 1 ms before the epoch gives -1, which becomes 999.
  if (ms < 0) ms += 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return core::FormatUTC(t, kBackupFormat) + buf;
}

// Reads "YYYY-MM-DDTHH-MM-SS.mmm" (UTC).
bool ParseBackupStamp(std::string_view s, core::TimePoint& out) {
  if (s.size() != 23) return false;
  int y, mo, d, h, mi, se, ms, consumed = 0;
  std::string text(s);
  // The seven numbers take 17 characters and the separators 6. %n does not count towards the
  // result of 7, and consumed must reach 23 as well because %2d also accepts a single digit.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &y, &mo, &d, &h, &mi, &se, &ms, &consumed) !=
          7 ||
      consumed != 23)
    return false;
  core::TimePoint day;
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, mo, d);
  // %2d can read "-5" too, hence the tests below zero.
  if (!core::ParseUTC(date, day) || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 || se < 0) return false;
  out = day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
        std::chrono::milliseconds(ms);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Compresses src into src.gz and removes src; on failure the partial .gz goes and src stays.
void GzipFile(const std::string& src) {
  std::string dst = src + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out_fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On success the gzFile owns out_fd and gzclose closes it; only after a failed gzdopen must it
  // be closed by hand.
  gzFile out = out_fd < 0 ? nullptr : gzdopen(out_fd, "wb");
  if (out == nullptr) {
    if (out_fd >= 0) ::close(out_fd);
    ::close(in);
    return;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here. That is why
  // src is removed after this call and not after the last gzwrite.
  if (gzclose(out) != Z_OK) ok = false;
  if (ok)
    ::unlink(src.c_str());
  else
    ::unlink(dst.c_str());
}

}  // namespace

Status StreamWriter::Write(std::string_view line) {
  std::string buf = WithNewline(line);
  std::lock_guard lock(mu_);
  // Flushing under the lock pushes the line out of the stdio buffer at once, so a failed write is
  // reported to the call that logged it.
  if (std::fwrite(buf.data(), 1, buf.size(), stream_) != buf.size() || std::fflush(stream_) != 0)
    return Error::Internal("write log line");
  return core::Ok();
}

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return core::Ok();
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Creates one level per turn: "/var/log/x" gives "/var", "/var/log", then the whole path once
    // find returns npos. Starting at pos + 1 steps over a leading slash.
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::Internal(ErrnoText(errno));
  }
  // mkdir also answers EEXIST when a plain file has the name, so the final path must still prove
  // to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::Internal(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error::Internal("not a directory");
  return core::Ok();
}

// --- daily --------------------------------------------------------------------------------------------

DailyFileWriter::DailyFileWriter(const std::string& file, int max_age_days, const core::Clock& clock)
    : dir_(DirOf(file)), max_age_days_(max_age_days), clock_(clock) {
  // "logs/web.txt" gives base "web" and extension ".txt". The base is cut before the defaults go
  // in, since its length depends on the real extension: "web" becomes "web" and ".log", while
  // ".log" becomes "app" and ".log".
  std::string name = fs::path(file).filename().string();
  ext_ = ExtOf(name);
  base_ = name.substr(0, name.size() - ext_.size());
  if (ext_.empty()) ext_ = ".log";
  if (base_.empty()) base_ = "app";
}

DailyFileWriter::~DailyFileWriter() { (void)Close(); }

// The first thread in sets writing_ and becomes the writer; those arriving meanwhile queue their
// lines and get Ok before the write has happened. A failure on a queued line is therefore returned
// to the writer, not to the thread that logged it.
Status DailyFileWriter::Write(std::string_view line) {
  {
    std::lock_guard lock(queue_mu_);
    if (writing_) {
      // Another thread is at the file: it writes this line too before its own call returns.
      pending_.append(line);
      pending_.push_back('\n');
      return core::Ok();
    }
    writing_ = true;
  }
  // This thread writes its line, then whatever other threads handed over meanwhile, in one call per
  // batch: every request logs, and threads taking turns at one file cost more than the writes.
  Status result = core::Ok();
  // writing_ has to be cleared on an exception too: left set, later calls would queue lines that
  // no thread writes.
  try {
    result = WriteBlock(line, true);
    for (;;) {
      {
        std::lock_guard lock(queue_mu_);
        // Testing the queue and clearing writing_ under one lock leaves no gap: a line is either
        // queued in time to be drained here, or its thread finds writing_ false and writes it
        // itself.
        if (pending_.empty()) {
          writing_ = false;
          break;
        }
        // After the swap others fill the emptied string while this thread writes the batch without
        // holding queue_mu_.
        batch_.swap(pending_);
      }
      Status more = WriteBlock(batch_, false);
      batch_.clear();
      // clear() keeps the allocation, so a batch that grew past 1 MiB is swapped with a temporary
      // to give the memory back.
      if (batch_.capacity() > (size_t{1} << 20)) std::string().swap(batch_);
      // The first failure is the one returned; later batches are still attempted.
      if (!more.ok() && result.ok()) result = more;
    }
  } catch (...) {
    std::lock_guard lock(queue_mu_);
    writing_ = false;
    throw;
  }
  return result;
}

Status DailyFileWriter::WriteBlock(std::string_view text, bool add_newline) {
  const core::TimePoint now = clock_.Now();
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // The date is worked out (a local-time conversion) once a second, not per line.
  if (fd_ < 0 || second != checked_second_) {
    std::string today = core::FormatLocal(now, "%Y-%m-%d");
    // Dates are compared for inequality, so a clock set back past midnight returns to the earlier
    // date's file, which is then extended.
    if (fd_ < 0 || today != current_date_) NORLA_TRY(SwitchLocked(today));
    checked_second_ = second;
  }
  int err = 0;
  // A single line still lacks its line feed, while a batch already has one after each line.
  const bool ok = add_newline ? AppendLine(fd_, text, err) : WriteAll(fd_, text, err);
  if (!ok) return Error::Internal("write log: " + ErrnoText(err));
  return core::Ok();
}

// Closing twice is harmless, so the destructor may follow an explicit Close.
Status DailyFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return core::Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error::Internal("close: " + ErrnoText(errno));
  return core::Ok();
}

// fd_ stays -1 until the new file is open, so after a failure the next write tries the switch
// again and cannot reach the old date's file.
Status DailyFileWriter::SwitchLocked(const std::string& date) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Status made = MakeDirs(dir_);
  if (!made.ok()) return made.error().Context("logger: mkdir " + dir_);
  std::string path = (fs::path(dir_) / (base_ + "-" + date + ext_)).string();
  // Logs hold user names and addresses: readable by the program's own user only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Internal(ErrnoText(errno)).Context("logger: open " + path);
  fd_ = fd;
  current_date_ = date;
  CleanupLocked();
  return core::Ok();
}

void DailyFileWriter::CleanupLocked() {
  if (max_age_days_ <= 0) return;
  // The cut-off is the same wall-clock time max_age_days calendar days back.
  std::time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalises days out of range: 3 March minus 7 is day -4 of March, which becomes 24
  // February in a common year. With tm_isdst at -1 it works out summer time for that day itself.
  tm.tm_mday -= max_age_days_;
  tm.tm_isdst = -1;
  core::TimePoint cutoff = std::chrono::system_clock::from_time_t(std::mktime(&tm));

  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  const std::string prefix = base_ + "-";
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // The length test makes sure prefix and extension do not overlap, so the subtraction below
    // cannot wrap.
    if (name.size() < prefix.size() + ext_.size() || !HasPrefix(name, prefix) || !HasSuffix(name, ext_))
      continue;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - ext_.size());
    core::TimePoint day;
    // Only names with nothing but a date in the middle are candidates; "app-old.log" is left
    // alone.
    if (!core::IsDate(middle) || !core::ParseLocal(middle, day)) continue;
    if (day < cutoff) {
      std::error_code rm_ec;
      fs::remove(entry.path(), rm_ec);
    }
  }
}

// --- size ---------------------------------------------------------------------------------------------

SizeRotatingWriter::SizeRotatingWriter(std::string file, int64_t max_bytes, int max_backups, int max_age_days,
                                       const core::Clock& clock)
    : file_(std::move(file)),
      max_bytes_(max_bytes > 0 ? max_bytes : int64_t{100} * 1024 * 1024),
      max_backups_(max_backups),
      max_age_days_(max_age_days),
      clock_(clock) {}

// Close must run first: destroying a joinable std::thread ends the program, and Mill still reads
// this object's members.
SizeRotatingWriter::~SizeRotatingWriter() { Close(); }

void SizeRotatingWriter::Close() {
  std::thread mill;
  {
    std::lock_guard lock(mu_);
    // Moved out under mu_ but joined after its release, so other threads do not wait on the lock
    // while compression finishes.
    mill = std::move(mill_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  if (mill.joinable()) mill.join();
}

Status SizeRotatingWriter::Write(std::string_view line) {
  std::string buf = WithNewline(line);
  std::lock_guard lock(mu_);
  if (fd_ < 0) NORLA_TRY(OpenExistingOrNewLocked(buf.size()));
  // With a limit of 100 and 90 bytes in the file, 10 more still fit and 11 rotate. A line longer
  // than the limit is not split: it goes whole into the new file.
  if (size_ + static_cast<int64_t>(buf.size()) > max_bytes_) NORLA_TRY(RotateLocked());
  int err = 0;
  if (!WriteAll(fd_, buf, err)) return Error::Internal("write log: " + ErrnoText(err));
  size_ += static_cast<int64_t>(buf.size());
  return core::Ok();
}

Status SizeRotatingWriter::OpenExistingOrNewLocked(size_t write_len) {
  // Also tidies backups left by an earlier run, which would otherwise wait for the next rotation.
  StartMillLocked();
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0) return OpenNewLocked();
  // Continues the existing file only if it stays below the limit with this line; size_ must then
  // start from its present length, or the limit would be counted from zero.
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return RotateLocked();
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNewLocked();
  fd_ = fd;
  size_ = st.st_size;
  return core::Ok();
}

// Moves an existing file aside before opening, so O_TRUNC does not wipe logged lines.
Status SizeRotatingWriter::OpenNewLocked() {
  std::string dir = DirOf(file_);
  Status made = MakeDirs(dir);
  if (!made.ok()) return made.error().Context("can't make directories for new logfile");
  if (Exists(file_)) {
    std::string name = fs::path(file_).filename().string();
    std::string ext = ExtOf(name);
    std::string prefix = name.substr(0, name.size() - ext.size());
    // Two rotations within one millisecond must not overwrite the earlier backup.
    core::TimePoint t = clock_.Now();
    std::string backup;
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      backup = (fs::path(dir) / (prefix + "-" + BackupStamp(t) + ext)).string();
      // Mill replaces a backup with its ".gz", so a name counts as taken if either exists: with
      // ".678" in use, ".679" is tried next.
      if (!Exists(backup) && !Exists(backup + ".gz")) break;
    }
    if (::rename(file_.c_str(), backup.c_str()) != 0)
      return Error::Internal("can't rename log file: " + ErrnoText(errno));
  }
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Internal("can't open new logfile: " + ErrnoText(errno));
  fd_ = fd;
  size_ = 0;
  return core::Ok();
}

Status SizeRotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  NORLA_TRY(OpenNewLocked());
  // Started after the rename, so this run already sees the file just moved aside.
  StartMillLocked();
  return core::Ok();
}

void SizeRotatingWriter::StartMillLocked() {
  // Assigning to a joinable std::thread would end the program. The join also keeps two runs off
  // the same files, and cannot deadlock under mu_ because Mill does not take it.
  if (mill_.joinable()) mill_.join();
  mill_ = std::thread([this] { Mill(); });
}

// Runs without mu_, reading only members that stay unchanged after construction. The current log
// file is not touched, as its name carries no time stamp.
void SizeRotatingWriter::Mill() {
  struct Backup {
    std::string path;
    std::string name;  // without ".gz"
    core::TimePoint time;
    bool compressed;
  };
  const std::string dir = DirOf(file_);
  const std::string name = fs::path(file_).filename().string();
  const std::string ext = ExtOf(name);
  const std::string prefix = name.substr(0, name.size() - ext.size()) + "-";

  std::vector<Backup> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string fname = entry.path().filename().string();
    bool gz = HasSuffix(fname, ext + ".gz");
    // Dropping the three characters of ".gz" gives a backup and its compressed copy the same name
    // and stamp.
    std::string plain = gz ? fname.substr(0, fname.size() - 3) : fname;
    if (!HasPrefix(plain, prefix) || !HasSuffix(plain, ext) || plain.size() < prefix.size() + ext.size())
      continue;
    core::TimePoint t;
    if (!ParseBackupStamp(plain.substr(prefix.size(), plain.size() - prefix.size() - ext.size()), t))
      continue;
    files.push_back({entry.path().string(), plain, t, gz});
  }
  // Newest first, so the count below uses up max_backups_ on the latest files.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (max_backups_ > 0) {
    std::set<std::string> preserved;
    for (const auto& f : files) {
      preserved.insert(f.name);  // a file and its compressed copy count once
      // With a limit of 2, the third distinct name makes the set 3 long, so it and the older ones
      // go.
      if (static_cast<int>(preserved.size()) > max_backups_)
        remove.push_back(f.path);
      else
        keep.push_back(f);
    }
  } else {
    keep = files;
  }
  if (max_age_days_ > 0) {
    // Age is counted in spans of exactly 24 hours, unlike the calendar days of the daily writer.
    core::TimePoint cutoff = clock_.Now() - std::chrono::hours(24) * max_age_days_;
    std::vector<Backup> young;
    for (const auto& f : keep) {
      if (f.time < cutoff)
        remove.push_back(f.path);
      else
        young.push_back(f);
    }
    keep = std::move(young);
  }
  // Deleting comes before compressing, so no work goes into files that are about to go. A failed
  // removal is ignored; the next run finds the file again.
  for (const auto& path : remove) {
    std::error_code rm_ec;
    fs::remove(path, rm_ec);
  }
  // A backup that already has a ".gz" beside it is passed over, since GzipFile would truncate that
  // copy.
  for (const auto& f : keep)
    if (!f.compressed && !Exists(f.path + ".gz")) GzipFile(f.path);
}

}  // namespace norla::log
