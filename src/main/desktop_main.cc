#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "main/desktop_app.h"

#ifdef NORLA_WINDOW_MODULE
#include "desktop/window_module.h"
#endif

#ifndef NORLA_DESKTOP_INSPECTOR
#define NORLA_DESKTOP_INSPECTOR ""
#endif

int main() {
  norla::desktop::Platform platform;
#ifdef NORLA_WINDOW_MODULE
  // The window layer is loaded only when a window is opened: next to the program, else from the
  // folder it was built in.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  platform = norla::desktop::WindowModulePlatform(
      {ec ? std::string() : (self.parent_path() / NORLA_WINDOW_MODULE).string(), NORLA_WINDOW_MODULE_BUILT});
#endif
  platform.inspector = std::string_view(NORLA_DESKTOP_INSPECTOR) == "true";
  return norla::app::RunDesktop(platform);
}
