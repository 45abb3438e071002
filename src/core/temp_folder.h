#pragma once

// The program's temporary files (request bodies on their way in, migration rows, exports, workbooks)
// live in a folder of the process's own under the system's temporary folder ($TMPDIR, else /tmp), so
// that a process killed in the middle of its work leaves nothing behind for good: the folder goes at a
// clean stop, and the next program to start removes the folders of processes that have ended. Another
// copy's folder is never touched while that copy runs: each holds an exclusive lock on a file in its
// folder for its whole life.

#include <cstddef>
#include <string>

namespace norla::core::temp {

// This process's folder (mode 0700), made at the first call; the system's temporary folder itself when
// no folder can be made there.
const std::string& Dir();

// Makes this process's folder now and removes what ended processes left in the system's temporary
// folder; the programs call it at start. Returns how many folders it removed.
size_t Prepare();

// Removes the folders of processes that have ended (their lock is free) under `base`, leaving those of
// running processes alone; a folder without its lock file counts as ended once it is older than a
// minute (a process makes the file right after the folder). Returns how many it removed.
size_t SweepEnded(const std::string& base);

// The folder the process folders are made in: $TMPDIR when set, else /tmp.
std::string SystemDir();

}  // namespace norla::core::temp
