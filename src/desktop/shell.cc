/*
 * Runs the program without a window and holds the process-wide state that the window, the tray and
 * the bridge share. The headless loop alternates between checking for a close request and waiting
 * for a signal, so Quit, SIGINT and SIGTERM all end at the same place: the before-close hook
 * decides, then the shutdown hook runs.
 */
#include "desktop/shell.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace norla::desktop {

namespace {

class HeadlessShell final : public Shell {
 public:
  core::Status Run(const WindowOptions& options) override {
    if (options.on_startup) options.on_startup();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      // Clears the request as it reads it, so a hook that keeps the program open uses it up and
      // the loop waits for a new one.
      if (close_requested_.exchange(false)) {
        if (options.on_before_close && options.on_before_close()) continue;  // kept open
        break;
      }
      // Quit only sets a flag and wakes nothing, so this 200 ms limit bounds how long it goes
      // unnoticed.
      timespec wait{0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        QuitRequested().store(true);
        close_requested_.store(true);
      }
    }
    if (options.on_shutdown) options.on_shutdown();
    return {};
  }
  void Quit() override { close_requested_.store(true); }
  void Hide() override {}
  void Show() override {}
  void Maximise() override {}
  void Unmaximise() override {}
  void Fullscreen() override {}
  void Unfullscreen() override {}
  void ExecJS(const std::string&) override {}

 private:
  std::atomic<bool> close_requested_{false};
};

}  // namespace

std::unique_ptr<Shell> NewHeadlessShell() { return std::make_unique<HeadlessShell>(); }

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::atomic<bool>& QuitRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<Shell*>& WindowSlot() {
  static std::atomic<Shell*> slot{nullptr};
  return slot;
}

}  // namespace norla::desktop
