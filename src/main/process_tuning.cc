#include "main/process_tuning.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "core/logger.h"
#include "core/temp_folder.h"

namespace norla::app {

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
}

void PrepareTemporaryFiles() {
  const size_t swept = core::temp::Prepare();
  if (swept > 0)
    log::Info("temporary files of ended processes removed",
              {{"folders", static_cast<int64_t>(swept)}, {"dir", core::temp::SystemDir()}});
}

}  // namespace norla::app
