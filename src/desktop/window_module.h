#pragma once

#include <string>
#include <vector>

#include "desktop/shell.h"

namespace norla::desktop {

// The name under which the window module exports its platform: `void (Platform*)`, filling in the
// window shell factory and the tray.
inline constexpr const char* kWindowModuleEntry = "norla_window_platform";

// The windowed platform kept in a module of its own (GTK, WebKit and the tray with all their libraries),
// so a program that never opens a window never maps them. The module is loaded, from the first of
// `paths` that exists, the first time a window shell is asked for; without a loadable module the
// factory answers null and the program serves headless. The module stays loaded for the life of the
// process (GTK cannot be unloaded).
Platform WindowModulePlatform(std::vector<std::string> paths);

}  // namespace norla::desktop
