/*
 * Runs a private X server for tests and inspects its windows. Xvfb::start launches Xvfb, reads
 * back the display number it writes, then waits until a client can connect. WindowManager::start
 * runs openbox on that display with its own home folder and waits until it claims the screen. The
 * window queries walk the window tree under a temporary error handler that ignores BadWindow, so a
 * window destroyed during the walk is skipped instead of ending the process; handler_before_walk
 * holds the displaced handler between the two XSync calls that bracket each walk. KeyRecorder
 * opens its own connection, maps and focuses a window, and gathers key events only while wait_for
 * polls.
 */
#include "support/x_display.h"

#include <fstream>
#include <functional>
#include <map>

// Last: Xlib defines macros such as None and True.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace oxel::test {

// -displayfd 1 makes Xvfb write the display number it claimed to its standard output, and that
// output is read back from `out`.
bool Xvfb::start() {
  const auto out = dir.path() / "display";
  process.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen",
                                           "0", screen},
                  std::map<std::string, std::string>{}, out.string());
  // A number counts only once its newline is there: getline must succeed without reaching end of
  // file, so "99\n" gives ":99" while a half-written "9" is read again on the next poll. If Xvfb
  // has exited, the poll still returns true to end the wait early, but display stays empty and the
  // check below reports failure.
  const bool written = wait_until([&] {
    std::ifstream in(out);
    std::string number;
    if (!std::getline(in, number) || in.eof()) return !process->running();
    display = ":" + number;
    return true;
  }, std::chrono::seconds(30));
  if (!written || display.empty()) return false;
  // Bounded wait for a client connection to succeed.
  return wait_until([&] {
    // Each attempt opens and closes a connection of its own, so success means the server accepts
    // clients and no connection is left open.
    Display* d = XOpenDisplay(display.c_str());
    if (d != nullptr) XCloseDisplay(d);
    return d != nullptr;
  }, std::chrono::seconds(30));
}

// The ClientMessage is built by hand: message_type is WM_PROTOCOLS and data.l[0] holds the
// WM_DELETE_WINDOW atom. Format 32 because the data are read as longs. XFlush makes the request
// leave before the call returns.
void request_window_close(Display* display, unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

namespace {

// Set by each walk to the handler in force before it, restored afterwards. Errors other than
// BadWindow are passed on to it.
XErrorHandler handler_before_walk = nullptr;

// Xlib's default handler ends the process on any error.
int skip_vanished_window(Display* display, XErrorEvent* error) {
  // Returning 0 ignores the error, and the Xlib call that failed returns 0, so the caller skips
  // that window.
  if (error->error_code == BadWindow) return 0;
  return handler_before_walk != nullptr ? handler_before_walk(display, error) : 0;
}

// The mapped top-level windows that `keep` takes.
std::vector<TopLevelWindow> walk_viewable(Display* display,
                                          const std::function<bool(Window, const XWindowAttributes&)>& keep) {
  std::vector<TopLevelWindow> found;
  // Errors of earlier requests go to the handler they were made under.
  XSync(display, False);
  handler_before_walk = XSetErrorHandler(skip_vanished_window);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are examined, so a client reparented into a window manager's
  // frame is not found here; client_windows searches deeper.
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      // `keep` runs only for windows that could be read and are viewable, because the && stops at
      // the first false term.
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          keep(children[i], attributes))
        found.push_back({children[i], attributes.width, attributes.height});
    }
  }
  if (children != nullptr) XFree(children);
  // This second XSync delivers errors from the walk's own requests while the skipping handler is
  // still installed, before the old handler comes back.
  XSync(display, False);
  XSetErrorHandler(handler_before_walk);
  return found;
}

}  // namespace

std::vector<TopLevelWindow> viewable_windows(Display* display, const std::string& title) {
  return walk_viewable(display, [&](Window window, const XWindowAttributes&) {
    char* name = nullptr;
    // A window with no name, or one whose name cannot be fetched, never matches. The name is freed
    // whether or not it matched.
    const bool named = XFetchName(display, window, &name) && name != nullptr && title == name;
    if (name != nullptr) XFree(name);
    return named;
  });
}

std::vector<TopLevelWindow> viewable_popups(Display* display) {
  return walk_viewable(display, [](Window, const XWindowAttributes& attributes) {
    // Override-redirect windows are the ones a window manager leaves alone, so no title is needed
    // to find them.
    return attributes.override_redirect != False;
  });
}

// HOME and XDG_CONFIG_HOME point into `dir`, so openbox reads and writes only there; its stdout
// and stderr go to out.txt and err.txt.
bool WindowManager::start(const std::string& display) {
  // Its own configuration folders: nothing of the user's is read.
  process.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                  std::map<std::string, std::string>{{"DISPLAY", display},
                                                     {"HOME", dir.path().string()},
                                                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()}},
                  (dir.path() / "out.txt").string(), (dir.path() / "err.txt").string());
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  // Polls every 20 ms, for at most 30 s, until the root's _NET_SUPPORTING_WM_CHECK holds exactly
  // one window. It also stops early if openbox exits, and the final running() check tells those
  // two outcomes apart.
  const bool up = wait_until([&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool set = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == Success &&
                     count == 1;
    if (data != nullptr) XFree(data);
    return set || !process->running();
  }, std::chrono::seconds(30), std::chrono::milliseconds(20));
  XCloseDisplay(x);
  return up && process->running();
}

namespace {

// The first long of `property` on `window`, of any type; none when it is not set.
std::optional<long> long_property(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  // A length of 1 requests one 32-bit unit. Only format-32 data are taken, which Xlib returns as
  // an array of long, hence the cast.
  if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count >= 1 && format == 32)
    value = reinterpret_cast<long*>(data)[0];
  if (data != nullptr) XFree(data);
  return value;
}

// Depth-first search. A child whose title matches is recorded and not searched further; any other
// child is searched while depth > 0. Called with 3 from the root, it examines windows down to four
// levels below the root.
void find_clients(Display* display, Window parent, const std::string& title, Atom wm_state, int depth,
                  std::vector<ClientWindow>& found) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name != nullptr && title == name &&
        XGetWindowAttributes(display, children[i], &attributes)) {
      // IsViewable needs the window and all its ancestors mapped, so a client inside an unmapped
      // frame reports false. A window with no WM_STATE gets -1.
      found.push_back({children[i], attributes.width, attributes.height, attributes.map_state == IsViewable,
                       long_property(display, children[i], wm_state).value_or(-1)});
    } else if (depth > 0) {
      find_clients(display, children[i], title, wm_state, depth - 1, found);
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

std::vector<ClientWindow> client_windows(Display* display, const std::string& title) {
  std::vector<ClientWindow> found;
  // The same bracket as walk_viewable: XSync, then the BadWindow-skipping handler, then XSync
  // again and restore the old handler.
  XSync(display, False);
  handler_before_walk = XSetErrorHandler(skip_vanished_window);
  // A frame holds the client one or two levels down.
  find_clients(display, DefaultRootWindow(display), title, XInternAtom(display, "WM_STATE", False), 3, found);
  XSync(display, False);
  XSetErrorHandler(handler_before_walk);
  return found;
}

unsigned long active_window(Display* display) {
  const auto active =
      long_property(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
  // 0 when the root has no _NET_ACTIVE_WINDOW, or has one that is not format 32.
  return active ? static_cast<unsigned long>(*active) : 0;
}

// Any step can fail and leave ready_ false: no connection, no MapNotify within wait_until's bound,
// or focus not taken. StructureNotifyMask is what delivers the MapNotify waited for below, and
// focus is set only after mapping because an unmapped window cannot take the focus.
KeyRecorder::KeyRecorder(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  XEvent event;
  const bool mapped = wait_until([&] { return XCheckTypedWindowEvent(display_, window_, MapNotify, &event); });
  if (!mapped) return;
  // XSync makes the server handle the focus request before the polling below queries the focus.
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  ready_ = wait_until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  });
}

KeyRecorder::~KeyRecorder() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Each poll, every 1 ms, drains all pending events and keeps only key presses and releases. Events
// accumulate across calls until clear(), so `count` counts earlier events too. On timeout the
// vector comes back shorter than `count`.
const std::vector<KeyEvent>& KeyRecorder::wait_for(std::size_t count, std::chrono::milliseconds bound) {
  wait_until(
      [&] {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == KeyPress || event.type == KeyRelease) {
            events_.push_back({event.xkey.keycode, event.type == KeyPress});
          }
        }
        return events_.size() >= count;
      },
      bound, std::chrono::milliseconds(1));
  return events_;
}

}  // namespace oxel::test
