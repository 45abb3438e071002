#include "main/process_tuning.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <thread>

#include "core/logger.h"
#include "core/temp_folder.h"

namespace norla::app {

namespace {

// The soft limit of open descriptors up to the hard one (an unlimited hard limit stands for the
// kernel's most, fs.nr_open): connections, their bodies' files and the database all count against it.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t most = rl.rlim_max;
  if (most == RLIM_INFINITY) {
    uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    most = nr_open > 0 ? static_cast<rlim_t>(nr_open) : rlim_t{1} << 20;
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= most) return;
  rl.rlim_cur = most;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

void TuneProcess() {
  // SQLite's memory statistics take one process-wide mutex on every allocation it makes; with many
  // readers answering at once that mutex, not the queries, bounds the throughput. Nothing here reads
  // the statistics. Refused (and harmless) once the library is initialised.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // One allocator arena per core (at most 8) instead of one per thread keeps the resident size close to
  // what is in use, while the request workers (several per core) seldom wait for each other's arena.
  // The allocator fixes its arena limit when the second thread first allocates, so this must come
  // before any thread starts.
  const unsigned cores = std::thread::hardware_concurrency();
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
  RaiseDescriptorLimit();
}

void PrepareTemporaryFiles() {
  const size_t swept = core::temp::Prepare();
  if (swept > 0)
    log::Info("temporary files of ended processes removed",
              {{"folders", static_cast<int64_t>(swept)}, {"dir", core::temp::SystemDir()}});
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    log::Info("open descriptors allowed", {{"limit", static_cast<int64_t>(rl.rlim_cur)}});
}

}  // namespace norla::app
