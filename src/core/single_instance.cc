#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace norla::core {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos)
    return Error::Internal("singleinstance: invalid name: " + name);
  // The lock's name may hold characters that are not usable in a file name ("Global\Morvel-Desktop").
  std::string file;
  for (char c : name) file.push_back((c == '\\' || c == '/') ? '_' : c);
  const char* dir = std::getenv("NORLA_LOCK_DIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + file + ".lock";
  // The lock is the flock, never the file: a file left behind by a copy that has ended, whoever ran it,
  // is simply locked again. The file is only ever opened for reading (flock needs no more), so a file
  // that another user created, and that this user may read but not write, serves too; and an existing
  // file is opened without O_CREAT, which the system refuses on another user's file in a shared
  // sticky folder such as /tmp. A new file is made readable by everyone whatever the umask.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0)
      ::fchmod(fd, 0644);
    else if (errno == EEXIST)  // another copy created it just now
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0)
    return Error::Internal("singleinstance: cannot open the lock file " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::Conflict("singleinstance: another instance is already running");
    return Error::Internal("singleinstance: cannot lock the lock file " + path + ": " + std::strerror(err));
  }
  InstanceLock lock;
  lock.fd_ = fd;
  return lock;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace norla::core
