/*
 * Finds another process's viewable window among the direct children of the root window, then keeps
 * its handle and top-left corner. Callers pass window-relative coordinates; the stored corner is
 * added to them, so pixels are read and XTest input is sent in root coordinates. The pixel, facts,
 * focus and pointer methods look the window up again first, while the close request goes to the
 * handle already stored. A lookup that finds nothing leaves the previous handle and corner in
 * place.
 */
#include "x_pointer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace setup_ui_test {

namespace {
Display* dpy(void* d) {
  return static_cast<Display*>(d);
}
// Windows of programs that are ending go away while we look at them: not a failure.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}
}  // namespace

XPointer::XPointer() {
  // The handler is process-wide, not tied to one display. Xlib's default one would end the test
  // program on the first request against a window that has just gone.
  XSetErrorHandler(ignore_errors);
  display_ = XOpenDisplay(nullptr);
}

XPointer::~XPointer() {
  if (display_) XCloseDisplay(dpy(display_));
}

void XPointer::refresh() {
  if (pid_ != 0) find_window_of(pid_);
}

bool XPointer::find_window_of(pid_t pid) {
  if (!display_) return false;
  pid_ = pid;
  Display* d = dpy(display_);
  // With only-if-exists set, None means that no client has ever named this property, so no window
  // can carry it.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      // Xlib hands format 32 items back as C longs, 8 bytes each on 64-bit Linux, so the value is
      // read as unsigned long and not as a 32-bit integer.
      if (format == 32 && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) {
          Window unused = 0;
          // Translating the window's own (0, 0) gives its corner in root coordinates. For a corner
          // at (100, 50), a later click at (10, 5) lands on (110, 55).
          XTranslateCoordinates(d, children[i], root, 0, 0, &left_, &top_, &unused);
          window_ = children[i];
          found = true;
        }
      }
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<std::uint32_t> XPointer::pixel(int x, int y) {
  if (!display_ || !window_) return std::nullopt;
  refresh();
  Display* d = dpy(display_);
  // Reads from the root window, so the result is what the screen shows at that point, including
  // another window lying on top.
  XImage* image = XGetImage(d, DefaultRootWindow(d), left_ + x, top_ + y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<std::uint32_t>(p & 0xFFFFFF);
}

std::optional<XPointer::Facts> XPointer::facts() {
  if (!display_ || !window_) return std::nullopt;
  refresh();
  Display* d = dpy(display_);
  Facts f;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window_, &attrs)) return std::nullopt;
  f.left = left_;
  f.top = top_;
  f.width = attrs.width;
  f.height = attrs.height;
  f.screen_width = DisplayWidth(d, DefaultScreen(d));
  f.screen_height = DisplayHeight(d, DefaultScreen(d));
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so up to 4096 bytes of title are fetched.
  if (XGetWindowProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    f.title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, window_, &hints, &supplied)) {
    if (hints.flags & PMinSize) {
      f.min_width = hints.min_width;
      f.min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
      f.max_width = hints.max_width;
      f.max_height = hints.max_height;
    }
  }
  return f;
}

void XPointer::ask_to_close() {
  if (!display_ || !window_) return;
  Display* d = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window_;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window_, False, NoEventMask, &e);
  XSync(d, False);
}

bool XPointer::has_focus() {
  if (!display_ || !window_) return false;
  refresh();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy(display_), &focus, &revert);
  return focus == window_;
}

void XPointer::move_to(int x, int y) {
  if (!display_) return;
  refresh();
  XTestFakeMotionEvent(dpy(display_), -1, left_ + x, top_ + y, CurrentTime);
  XSync(dpy(display_), False);
}

void XPointer::click(int x, int y) {
  if (!display_) return;
  refresh();
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, left_ + x, top_ + y, CurrentTime);
  // Each sync waits until the server has handled the step, keeping motion, press and release in
  // order.
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

}  // namespace setup_ui_test
