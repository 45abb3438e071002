#pragma once

#include <string>

#include "core/config.h"
#include "desktop/shell.h"

namespace norla::app {

// Places a path setting under the program folder: an empty value gives base/default_rel, an absolute
// value is used unchanged, otherwise one leading "./" then one leading ".\" is dropped and the rest is
// joined to base (the result cleaned, so a leading ".." leads out of the base).
std::string AbsoluteUnder(const std::string& base, const std::string& value, const std::string& default_rel);

// Rewrites database.sqlite.path, log.file, app.upload_dir and offline.data_dir under `base`.
void NormalizeDesktopPaths(core::Config& cfg, const std::string& base);

// The desktop program: start-up, serving until the window closes (SIGINT/SIGTERM when headless), and
// the ordered shutdown. Returns the process exit status. The window opens when the platform offers one
// and a display exists; otherwise the program serves headless.
int RunDesktop(const desktop::Platform& platform = {});

}  // namespace norla::app
