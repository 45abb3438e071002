#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace norla::desktop {

// What the program asks of its window.
struct WindowOptions {
  std::string title = "墨维 - 店面管理系统";
  int width = 1200;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  // The local server's origin ("http://127.0.0.1:<port>"): navigations elsewhere open in the system
  // browser instead of the window.
  std::string local_origin;
  // Folder of the web view's own data (storage, cookies, cache), kept between runs.
  std::string web_data_dir;
  // Opens the web view's developer inspector at start-up.
  bool inspector = false;
  // Runs once the window is ready.
  std::function<void()> on_startup;
  // Runs when the window is asked to close; true keeps it open (hidden to the tray).
  std::function<bool()> on_before_close;
  // Runs once when the window is going away, before Run returns.
  std::function<void()> on_shutdown;
};

// The desktop shell that hosts the front-end. Run blocks until the window has closed and the shutdown
// hook has run.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual core::Status Run(const WindowOptions& options) = 0;
  // Asks the window to close (from any thread); the before-close hook still decides.
  virtual void Quit() = 0;
  virtual void Hide() = 0;
  // Shows the window and brings it back from minimised.
  virtual void Show() = 0;
  virtual void Maximise() = 0;
  virtual void Unmaximise() = 0;
  virtual void Fullscreen() = 0;
  virtual void Unfullscreen() = 0;
  // Runs a script in the page.
  virtual void ExecJS(const std::string& script) = 0;
};

// The tray icon with its menu. Stop removes it and may be called more than once.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void Stop() = 0;
  // Whether a tray host shows the icon: without one the icon could not bring a hidden window back.
  virtual bool HostAvailable() const = 0;
};

// The shell of machines without a window system: it serves until SIGINT or SIGTERM, which count as
// the window closing with quit requested. Call BlockTerminationSignals() on the first thread before
// any other thread starts, so that the signals reach Run.
std::unique_ptr<Shell> NewHeadlessShell();
// The windowed shell and its tray, present when the program was built with a window system.
struct Platform {
  // Null when the window system cannot be opened (no display).
  std::function<std::unique_ptr<Shell>()> new_window_shell;
  // Starts the tray on the shell's window; before_quit may be empty.
  std::function<std::unique_ptr<Tray>(Shell& shell, const std::string& tooltip,
                                      std::function<void()> before_quit)>
      start_tray;
  // Opens the web view's developer inspector at start-up (a build-time switch).
  bool inspector = false;
};
void BlockTerminationSignals();

// Process-wide state shared between the window, the tray and the window bridge.
std::atomic<bool>& QuitRequested();
// Set once the window has started (the headless shell has no window, so it stays empty).
std::atomic<Shell*>& WindowSlot();

}  // namespace norla::desktop
