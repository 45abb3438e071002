#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell.h"

namespace norla::desktop::gtk {

// The app-indicator tray: the program's icon, the title as its tooltip, "显示主窗口" (also the icon's
// activation) and "退出", which runs before_quit (when given), marks the quit as requested and asks the
// shell to quit. Must be called on the GTK main thread.
std::unique_ptr<Tray> StartTray(Shell& shell, const std::string& title, std::function<void()> before_quit);

}  // namespace norla::desktop::gtk
