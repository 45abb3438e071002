#pragma once

namespace norla::app {

// Process-wide library settings that must be made before any database is opened or thread started.
// Also raises the limit of open descriptors to what the system allows: the server keeps its
// connections below it (http::ServerSettings::max_connections).
void TuneProcess();

// After the logger is up: the process's own temporary folder is made, and what processes that have
// ended left in the system's temporary folder is removed (core/temp_folder.h).
void PrepareTemporaryFiles();

}  // namespace norla::app
