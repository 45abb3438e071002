#pragma once

#include <string>

#include "core/result.h"

namespace norla::core {

// A machine-wide lock that keeps a second copy of the program from running, whichever user runs it: an
// exclusive flock on a lock file named after the lock's name, in the folder $NORLA_LOCK_DIR (default
// /tmp). The system releases it when the process ends in any way; the file stays and is reused.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Errors: "singleinstance: another instance is already running" (a conflict: IsConflict() holds),
  // "singleinstance: invalid name: ...", or the lock file could not be opened or locked (with the
  // path and the system's reason).
  static Result<InstanceLock> Acquire(const std::string& name);
  // Does nothing on a lock that is not held; a second call does nothing.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace norla::core
