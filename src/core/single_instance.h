#pragma once

#include <string>

#include "core/result.h"

namespace norla::core {

// A machine-wide lock that keeps a second copy of the program from running: an exclusive flock on a
// lock file named after the lock's name, in the folder $NORLA_LOCK_DIR (default /tmp). The system
// releases it when the process ends in any way.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Errors: "singleinstance: invalid name: ...", "singleinstance: another instance is already running",
  // or a failure to create the lock file.
  static Result<InstanceLock> Acquire(const std::string& name);
  // Does nothing on a lock that is not held; a second call does nothing.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace norla::core
