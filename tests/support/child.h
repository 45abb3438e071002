#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace norla::testing {

// Called in a child a test has just forked, before it runs its program; `parent` is the test's process
// id, read before the fork. The child gets SIGTERM when the test's process ends, however it ends (a
// crash, a sanitizer stopping it), so no display server, bus or program outlives its test. The test's
// own clean-up still stops the child by its process id; this covers the ends that skip it. The fork must
// be made on the test's main thread: the signal follows the thread that forked.
inline void EndWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);  // the test ended before the call
}

}  // namespace norla::testing
