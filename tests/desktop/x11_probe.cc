/*
 * Finds a window by its exact title over an Xlib connection, then reads its state or sends it a
 * message. Each query walks the window tree afresh from the root, so no window id is kept between
 * calls and a recreated window is still found. If the display did not open, the walk answers 0 and
 * the queries answer false.
 */
#ifdef NORLA_HAVE_GTK

#include "desktop/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace norla::desktop {

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}  // namespace

bool DisplayOpens(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

// The error handler applies to the whole process, not just this connection. With it, a request on
// a vanished window comes back as a failure.
WindowProbe::WindowProbe(const std::string& display, std::string title)
    : dpy_(XOpenDisplay(display.c_str())), title_(std::move(title)) {
  // Windows come and go while the tree is walked; Xlib's default answer to a vanished one ends the
  // process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

WindowProbe::~WindowProbe() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

unsigned long WindowProbe::Find() { return dpy_ ? FindUnder(DefaultRootWindow(D(dpy_))) : 0; }

bool WindowProbe::Viewable() {
  Window w = Find();
  if (!w) return false;
  XWindowAttributes attrs;
  // A mapped window with an unmapped ancestor is not IsViewable, so it answers false.
  return XGetWindowAttributes(D(dpy_), w, &attrs) && attrs.map_state == IsViewable;
}

bool WindowProbe::Geometry(int& x, int& y, int& width, int& height) {
  Window w = Find();
  if (!w) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(D(dpy_), w, &attrs)) return false;
  Window child;
  // attrs.x and attrs.y are relative to the parent, which may be a window manager's frame;
  // translating the window's own 0,0 gives root coordinates.
  if (!XTranslateCoordinates(D(dpy_), w, attrs.root, 0, 0, &x, &y, &child)) return false;
  width = attrs.width;
  height = attrs.height;
  return true;
}

bool WindowProbe::Close() {
  Window w = Find();
  if (!w) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(D(dpy_), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(D(dpy_), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the event to the client that created the window. True means the
  // request was sent, not that the window has closed.
  XSendEvent(D(dpy_), w, False, NoEventMask, &ev);
  XFlush(D(dpy_));
  return true;
}

std::string WindowProbe::Title(unsigned long w) {
  Atom utf8 = XInternAtom(D(dpy_), "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so 1024 reads at most 4096 bytes of title.
  if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

unsigned long WindowProbe::FindUnder(unsigned long parent) {
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(D(dpy_), parent, &root, &up, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    // Depth first, parent before children: a window may sit inside a frame, not directly under the
    // root.
    if (Title(children[i]) == title_) found = children[i];
    if (!found) found = FindUnder(children[i]);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace norla::desktop

#endif
