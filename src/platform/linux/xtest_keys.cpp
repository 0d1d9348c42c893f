#include "platform/linux/xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace oxel {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Xlib's default I/O error handler exits the process before any exit handler
// runs; ours returns, and the per-display exit handler below turns a lost
// connection into a flag, so a dying X server fails the batch instead of
// ending the program.
int ignore_io_error(Display*) { return 0; }
void note_io_error(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

Result<void> check_record(const InputRecord& r, int min_keycode, int max_keycode) {
  const uint32_t allowed = kKeyEventScanCode | kKeyEventKeyUp;
  if (r.type != kInputKeyboard || (r.ki.dwFlags & kKeyEventScanCode) == 0 || (r.ki.dwFlags & ~allowed) != 0) {
    return make_error("key record not supported: only scan-code key events can be sent");
  }
  const int keycode = r.ki.wScan + 8;
  if (keycode < min_keycode || keycode > max_keycode) {
    return make_error("scan code " + std::to_string(r.ki.wScan) + " has no X keycode");
  }
  return {};
}

}  // namespace

Result<void> XTestKeyInjector::send(const std::vector<InputRecord>& records) {
  if (records.empty()) return {};
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return make_error("no X display: DISPLAY is not set");
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetIOErrorHandler(ignore_io_error); });
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return make_error(std::string("cannot open X display ") + name);
  bool lost = false;
  XSetIOErrorExitHandler(display.get(), note_io_error, &lost);

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return make_error(std::string("X display ") + name + " has no XTEST extension");
  }
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display.get(), &min_keycode, &max_keycode);
  for (const auto& r : records) {
    if (auto checked = check_record(r, min_keycode, max_keycode); !checked) return checked;
  }

  for (const auto& r : records) {
    const bool press = (r.ki.dwFlags & kKeyEventKeyUp) == 0;
    XTestFakeKeyEvent(display.get(), static_cast<unsigned>(r.ki.wScan + 8), press ? True : False,
                      CurrentTime);
  }
  XFlush(display.get());
  XSync(display.get(), False);  // a round trip, so a lost server shows here and not later
  if (lost) return make_error(std::string("lost the connection to X display ") + name);
  return {};
}

}  // namespace oxel
