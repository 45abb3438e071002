/*
 * Puts off loading the window library until one of its factories is called. WindowModulePlatform
 * hands out two closures that share one Module; whichever is called first triggers the load, and
 * both then forward to the functions the library filled in, or answer null when there are none.
 */
#include "desktop/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/logger.h"

namespace norla::desktop {

namespace {

struct Module {
  std::vector<std::string> paths;
  std::once_flag once;
  Platform platform;
  bool loaded = false;

  // The module's platform, loaded on first use; null when no module could be loaded.
  const Platform* Get() {
    // Callers arriving during the load wait for it. A search that finds nothing also counts as
    // done, so it is not repeated.
    std::call_once(once, [this] { Load(); });
    return loaded ? &platform : nullptr;
  }

  void Load() {
    for (const std::string& path : paths) {
      std::error_code ec;
      if (path.empty() || !std::filesystem::exists(path, ec)) continue;
      // RTLD_NOW resolves the functions here, so an unresolved one fails this load and the next
      // path is tried, instead of ending the program at a later call.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* err = ::dlerror();
        log::Warn("window module: cannot load", {{"path", path}, {"error", err ? err : ""}});
        continue;
      }
      using Entry = void (*)(Platform*);
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
      if (!entry) {
        log::Warn("window module: no entry point", {{"path", path}});
        continue;  // the handle stays open: whatever it started may still run
      }
      entry(&platform);
      loaded = true;
      return;
    }
    log::Warn("window module: not found, the program runs without a window");
  }
};

}  // namespace

Platform WindowModulePlatform(std::vector<std::string> paths) {
  // Shared because the closures, and copies of them, outlive this function and must all see the
  // same once flag.
  auto module = std::make_shared<Module>();
  module->paths = std::move(paths);
  Platform p;
  p.new_window_shell = [module]() -> std::unique_ptr<Shell> {
    const Platform* m = module->Get();
    return m && m->new_window_shell ? m->new_window_shell() : nullptr;
  };
  p.start_tray = [module](Shell& shell, const std::string& tooltip,
                          std::function<void()> before_quit) -> std::unique_ptr<Tray> {
    const Platform* m = module->Get();
    return m && m->start_tray ? m->start_tray(shell, tooltip, std::move(before_quit)) : nullptr;
  };
  return p;
}

}  // namespace norla::desktop
