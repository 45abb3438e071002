#include "main/process_tuning.h"

#include <malloc.h>
#include <sqlite3.h>

namespace norla::app {

void TuneProcess() {
  // SQLite's memory statistics take one process-wide mutex on every allocation it makes; with many
  // readers answering at once that mutex, not the queries, bounds the throughput. Nothing here reads
  // the statistics. Refused (and harmless) once the library is initialised.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A few shared allocator arenas instead of one per thread keep the resident size close to what is in
  // use. The allocator fixes its arena limit when the second thread first allocates, so this must come
  // before any thread starts (the HTTP server asks for the same later, too late when threads began
  // allocating before it).
  (void)mallopt(M_ARENA_MAX, 2);
}

}  // namespace norla::app
