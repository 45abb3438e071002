#pragma once

#include "desktop/shell.h"

namespace norla::desktop::gtk {

// The GTK window with a WebKit view and the app-indicator tray. Its window shell factory answers null
// when GTK cannot open a display.
Platform NewPlatform();

}  // namespace norla::desktop::gtk
