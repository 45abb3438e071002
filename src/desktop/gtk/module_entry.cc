#include "desktop/gtk/gtk_shell.h"
#include "desktop/window_module.h"

// The window module's one entry point (see desktop/window_module.h); the program finds it by name.
extern "C" __attribute__((visibility("default"))) void norla_window_platform(norla::desktop::Platform* out) {
  *out = norla::desktop::gtk::NewPlatform();
}
