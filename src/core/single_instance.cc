#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Internal("singleinstance: open lock file failed: " + std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error::Internal("singleinstance: another instance is already running");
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
