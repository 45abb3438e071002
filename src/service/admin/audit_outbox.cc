/*
 * Holds audit rows as JSON files in one folder and feeds them to the database from a background
 * thread. Keep writes a file and sets a flag under the mutex; Run wakes on that flag and calls
 * Replay, which restores the rows in identifier order and removes their files. The folder is the
 * real queue, so rows survive a restart, and the flag only says that there may be something to
 * read. Start recovers half-finished files before the thread runs, and Stop ends the thread
 * without emptying the folder.
 */
#include "service/admin/audit_outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "repo/identity_repo.h"
#include "repo/repos.h"

namespace norla::service::admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".json";
// A row being written: "." + its kept name + this, renamed to the kept name once whole and synced.
constexpr std::string_view kTempSuffix = ".tmp";

// Zero-padded, so that the names sort as the identifiers do.
std::string FileName(int64_t id) {
  // Identifier 42 becomes "00000000000000000042.json". Twenty digits hold the largest 64-bit
  // value, which has nineteen, so a plain text sort never puts 100 before 42.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%020lld", static_cast<long long>(id));
  return std::string(buf) + std::string(kSuffix);
}

// Reads errno, so it has to be called before another system call can overwrite the value.
core::Status SysError(const std::string& what) {
  return core::Error::Internal("audit outbox: " + what + ": " + std::strerror(errno));
}

// One write may take only part of the text, so the loop drops what was taken and goes on with the
// rest; an interrupted call is simply repeated.
core::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("write");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Syncing a file does not make its name durable. The folder is synced too, so that a rename
// survives a power loss.
core::Status SyncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open folder");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return SysError("sync folder");
  return core::Ok();
}

// The row a kept file holds, when it holds a whole one.
bool ReadRow(const fs::path& file, model::AuditLog& row) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, damaged text gives a discarded value, which the next line turns
  // into false along with a failed read or a row without an identifier.
  const core::Json j = core::Json::parse(text.str(), nullptr, false);
  return in && !j.is_discarded() && core::FromJson(j, row).ok() && row.id != 0;
}

// A folder that is missing or cannot be read yields no files rather than an error. Names with a
// leading dot are rows still being written.
std::vector<fs::path> KeptFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kSuffix) && !name.starts_with('.')) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

AuditOutbox::AuditOutbox(fs::path dir, std::shared_ptr<repo::AuditLogRepo> repo)
    : dir_(std::move(dir)), repo_(std::move(repo)) {}

AuditOutbox::AuditOutbox(fs::path dir, const repo::Repos& repos) : AuditOutbox(std::move(dir), repos.audit_log) {}

AuditOutbox::~AuditOutbox() { Stop(); }

core::Status AuditOutbox::Keep(const model::AuditLog& row) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return core::Error::Internal("audit outbox: create folder: " + ec.message());
  // Written under a name the replay passes over, synced, then renamed: a crash leaves the row whole
  // or not at all.
  const fs::path final_path = dir_ / FileName(row.id);
  const fs::path temp_path = dir_ / ("." + FileName(row.id) + std::string(kTempSuffix));
  // Truncating lets a new attempt for the same row reuse a temporary file left by a failed one.
  // Only the owner may read the file.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create");
  // Invalid UTF-8 in a row is replaced instead of making the dump throw, so odd request text
  // cannot keep a row from being saved.
  core::Status st = WriteAll(fd, core::ToJson(row).dump(-1, ' ', false, core::Json::error_handler_t::replace));
  if (st.ok() && ::fsync(fd) != 0) st = SysError("sync");
  // The descriptor is closed whatever happened before, but the first error is the one reported.
  if (::close(fd) != 0 && st.ok()) st = SysError("close");
  if (st.ok() && ::rename(temp_path.c_str(), final_path.c_str()) != 0) st = SysError("rename");
  if (st.ok()) st = SyncDir(dir_);
  if (!st.ok()) {
    fs::remove(temp_path, ec);
    return st;
  }
  {
    // Set under the mutex that Run holds while testing it, so the wake-up cannot fall between its
    // test and its sleep.
    std::lock_guard lock(mu_);
    kept_ = true;
  }
  cv_.notify_all();
  return core::Ok();
}

core::Status AuditOutbox::Replay() {
  // A separate mutex from the one Keep uses: rows can still be kept while a slow database write is
  // under way.
  std::lock_guard replaying(replay_mu_);
  for (const fs::path& file : KeptFiles(dir_)) {
    model::AuditLog row;
    std::error_code ec;
    if (!ReadRow(file, row)) {
      // Only a damaged disk makes one: set aside, so that it does not hold back the rows after it.
      log::Error("audit outbox: unreadable row set aside", {{"file", file.string()}});
      // The new ending is no longer ".json", so later passes and Pending leave the file out.
      fs::rename(file, file.string() + ".bad", ec);
      continue;
    }
    // A refusal ends the pass with this file and the later ones in place. The file goes only after
    // the row is stored, so a crash in between leads to a second Restore of the same identifier,
    // not to a lost row.
    NORLA_TRY(repo_->Restore(row));
    fs::remove(file, ec);
  }
  return core::Ok();
}

size_t AuditOutbox::Pending() const { return KeptFiles(dir_).size(); }

size_t AuditOutbox::RecoverInterrupted() {
  // The names are collected first, because renaming files while walking the folder could disturb
  // the walk.
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name.ends_with(std::string(kSuffix) + std::string(kTempSuffix)))
      left.push_back(it->path());
  }
  size_t taken = 0;
  for (const fs::path& file : left) {
    const std::string name = file.filename().string();
    // Strips the leading dot and the ".tmp": of the 30 characters in
    // ".00000000000000000042.json.tmp" the middle 25 remain.
    const fs::path kept = dir_ / name.substr(1, name.size() - 1 - kTempSuffix.size());
    model::AuditLog row;
    std::error_code rc;
    if (!ReadRow(file, row)) {
      // Cut short before it was whole: its write had not been confirmed to anyone as kept.
      log::Error("audit outbox: partial row set aside", {{"file", file.string()}});
      fs::rename(file, dir_ / (name.substr(1) + ".bad"), rc);
      continue;
    }
    // The process ended between the sync and the rename: the row is as good as kept.
    if (fs::exists(kept, rc)) {
      fs::remove(file, rc);
      continue;
    }
    fs::rename(file, kept, rc);
    if (rc) {
      log::Error("audit outbox: an interrupted row could not be taken back",
                 {{"file", file.string()}, {"error", rc.message()}});
      continue;
    }
    ++taken;
  }
  if (!left.empty()) (void)SyncDir(dir_);
  if (taken > 0)
    log::Warn("audit outbox: rows an earlier run was keeping are taken back",
              {{"rows", static_cast<int64_t>(taken)}});
  return taken;
}

void AuditOutbox::Start() {
  std::lock_guard lock(mu_);
  // A second Start while the thread exists does nothing. After Stop has joined it, Start may
  // launch a new one.
  if (thread_.joinable()) return;
  RecoverInterrupted();
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void AuditOutbox::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with the mutex released, since Run needs it to see the stop flag.
  if (thread_.joinable()) thread_.join();
}

void AuditOutbox::Run() {
  bool pending = true;  // what an earlier run left
  auto pause = kFirstPause;
  for (;;) {
    if (pending) {
      core::Status st = core::Ok();
      // An exception leaving a thread function would end the whole program, so it is turned into a
      // refused replay and retried.
      try {
        st = Replay();
      } catch (const std::exception& e) {
        st = core::Error::Internal(std::string("audit outbox: replay crashed: ") + e.what());
      }
      if (st.ok()) {
        pending = false;
        pause = kFirstPause;
      } else {
        log::Warn("audit outbox: rows wait for the database",
                  {log::Err(st.error()), {"retry_ms", static_cast<int64_t>(pause.count())}});
      }
    }
    std::unique_lock lock(mu_);
    if (pending) {
      // Only a stop cuts this pause short; a row kept meanwhile waits for the next attempt. The
      // pauses run 250, 500, 1000 ms and so on to 32000, then stay at 60000.
      cv_.wait_for(lock, pause, [this] { return stop_; });
      pause = std::min(pause * 2, kMostPause);
    } else {
      // The condition is tested before sleeping, so a row kept during the last replay, after its
      // file list was made, starts another pass at once.
      cv_.wait(lock, [this] { return stop_ || kept_; });
    }
    if (stop_) return;
    if (kept_) pending = true;
    kept_ = false;
  }
}

}  // namespace norla::service::admin
