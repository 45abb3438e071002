#include "core/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace norla::core::temp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "norla-scratch-";
// The lock file: made under another name and renamed once locked, so that a folder holding a file of
// this name always has its owner's lock on it while the owner lives.
constexpr const char* kOwner = ".owner";
constexpr const char* kOwnerNew = ".owner.new";
// A folder without its lock file is taken for one whose process ended before making it only after
// this long (a process makes the file right after the folder).
constexpr auto kUnownedAge = std::chrono::minutes(1);

class Folder {
 public:
  Folder() {
    const std::string base = SystemDir();
    std::string tmpl = base + "/" + kPrefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      dir_ = base;
      return;
    }
    const std::string fresh = tmpl + "/" + kOwnerNew;
    const int fd = ::open(fresh.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::rename(fresh.c_str(), (tmpl + "/" + kOwner).c_str()) != 0) {
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      dir_ = base;
      return;
    }
    dir_ = tmpl;
    lock_fd_ = fd;
    owner_ = ::getpid();
  }
  // A child forked without exec runs this too when it exits: only the process that made the folder
  // removes it.
  ~Folder() {
    if (lock_fd_ < 0 || ::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(lock_fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int lock_fd_ = -1;
  pid_t owner_ = 0;
};

Folder& Own() {
  static Folder folder;
  return folder;
}

bool Older(const fs::path& p, std::chrono::seconds age) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - modified > age;
}

}  // namespace

std::string SystemDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

const std::string& Dir() { return Own().dir(); }

size_t Prepare() {
  (void)Dir();
  return SweepEnded(SystemDir());
}

size_t SweepEnded(const std::string& base) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(kPrefix)) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(fs::symlink_status(dir, kind_ec))) continue;
    const int fd = ::open((dir / kOwner).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Another user's folder (no access), or one whose process is only now making its lock file.
      if (errno != ENOENT || !Older(dir, kUnownedAge)) continue;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // its process runs
      continue;
    }
    std::error_code rm;
    fs::remove_all(dir, rm);
    if (fd >= 0) ::close(fd);
    if (!rm) ++removed;
  }
  return removed;
}

}  // namespace norla::core::temp
