#pragma once

// The cloud server program: the same API as the desktop, served on the configured port, usually in
// mode "saas" over MySQL/MariaDB. Several copies may run against one database: everything that must
// hold across them is guarded in the database.

namespace norla::app {

// Loads the configuration (the file named by the first argument "-config PATH" or "--config=PATH",
// else the usual search), opens and migrates the database, builds the repositories and the API, and
// serves on app.port until SIGTERM or SIGINT; then stops accepting, finishes the requests in flight,
// stops the background tasks and closes the database. Returns the process's exit code.
int RunServer(int argc, char** argv);

}  // namespace norla::app
