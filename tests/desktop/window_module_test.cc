#include "desktop/window_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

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
  const norla::testing::TempDir tmp("norla-window-module");
  const fs::path& dir = tmp.path();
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
}

}  // namespace
}  // namespace norla::desktop
