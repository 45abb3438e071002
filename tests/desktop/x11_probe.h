#pragma once

#include <string>

// Xlib's macros (Status, Success, None, ...) collide with the project's and the HTTP library's names,
// so the X side of the window tests lives behind this plain header.
namespace norla::desktop {

bool DisplayOpens(const std::string& display);

// The program's top-level window, found by its title.
class WindowProbe {
 public:
  WindowProbe(const std::string& display, std::string title);
  ~WindowProbe();
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;

  bool Viewable();
  // Position and size on the screen; false when the window is not found.
  bool Geometry(int& x, int& y, int& width, int& height);
  // Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
  bool Close();

 private:
  unsigned long Find();
  unsigned long FindUnder(unsigned long parent);
  std::string Title(unsigned long window);

  void* dpy_;
  std::string title_;
};

}  // namespace norla::desktop
