#include <string_view>

#include "main/desktop_app.h"

#ifdef NORLA_HAVE_GTK
#include "desktop/gtk/gtk_shell.h"
#endif

#ifndef NORLA_DESKTOP_INSPECTOR
#define NORLA_DESKTOP_INSPECTOR ""
#endif

int main() {
  norla::desktop::Platform platform;
#ifdef NORLA_HAVE_GTK
  platform = norla::desktop::gtk::NewPlatform();
#endif
  platform.inspector = std::string_view(NORLA_DESKTOP_INSPECTOR) == "true";
  return norla::app::RunDesktop(platform);
}
