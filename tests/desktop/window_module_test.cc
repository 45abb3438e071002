#include "desktop/window_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace norla::desktop {
namespace {

namespace fs = std::filesystem;

class NoWindowShell final : public Shell {
 public:
  core::Status Run(const WindowOptions&) override { return {}; }
  void Quit() override {}
  void Hide() override {}
  void Show() override {}
  void Maximise() override {}
  void Unmaximise() override {}
  void Fullscreen() override {}
  void Unfullscreen() override {}
  void ExecJS(const std::string&) override {}
};

// Without a loadable window module the program must fall back to serving headless: the factory answers
// null (as without a display) and there is no tray, whether the module is missing or is no module.
TEST(WindowModuleTest, MissingOrBrokenModuleMeansNoWindowAndNoTray) {
  const fs::path dir = fs::temp_directory_path() / ("norla-window-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-module.so") << "not an ELF file";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {
      {"none given", {}},
      {"missing", {(dir / "missing.so").string(), ""}},
      {"not a module", {(dir / "not-a-module.so").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p = WindowModulePlatform(c.paths);
    ASSERT_TRUE(p.new_window_shell);
    ASSERT_TRUE(p.start_tray);
    EXPECT_EQ(p.new_window_shell(), nullptr);
    EXPECT_EQ(p.new_window_shell(), nullptr);  // tried once, answered the same afterwards
    NoWindowShell shell;
    EXPECT_EQ(p.start_tray(shell, "title", nullptr), nullptr);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norla::desktop
