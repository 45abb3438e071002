#include "main/process_tuning.h"

#include <sqlite3.h>

namespace norla::app {

void TuneProcess() {
  // SQLite's memory statistics take one process-wide mutex on every allocation it makes; with many
  // readers answering at once that mutex, not the queries, bounds the throughput. Nothing here reads
  // the statistics. Refused (and harmless) once the library is initialised.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace norla::app
