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
  virtual void Show() = 0;
};

// The shell of machines without a window system: it serves until SIGINT or SIGTERM, which count as
// the window closing with quit requested. Call BlockTerminationSignals() on the first thread before
// any other thread starts, so that the signals reach Run.
std::unique_ptr<Shell> NewHeadlessShell();
void BlockTerminationSignals();

// Process-wide state shared between the window, the tray and the window bridge.
std::atomic<bool>& QuitRequested();
// Set once the window has started (the headless shell has no window, so it stays empty).
std::atomic<Shell*>& WindowSlot();

}  // namespace norla::desktop
