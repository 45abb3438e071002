#pragma once

namespace norla::app {

// Process-wide library settings that must be made before any database is opened or thread started.
void TuneProcess();

}  // namespace norla::app
