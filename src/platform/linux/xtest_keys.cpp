#include "platform/linux/xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/send_input.h"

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

void install_io_error_handler() {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetIOErrorHandler(ignore_io_error); });
}

// The character a virtual-key types unshifted on the US layout, which is what the
// Windows virtual-key codes of character keys are named after.
std::optional<char> us_character(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<char>(vk - 'A' + 'a');
  if (vk >= '0' && vk <= '9') return static_cast<char>(vk);
  switch (vk) {
    case 0xBA: return ';';   // VK_OEM_1
    case 0xBB: return '=';   // VK_OEM_PLUS
    case 0xBC: return ',';   // VK_OEM_COMMA
    case 0xBD: return '-';   // VK_OEM_MINUS
    case 0xBE: return '.';   // VK_OEM_PERIOD
    case 0xBF: return '/';   // VK_OEM_2
    case 0xC0: return '`';   // VK_OEM_3
    case 0xDB: return '[';   // VK_OEM_4
    case 0xDC: return '\\';  // VK_OEM_5
    case 0xDD: return ']';   // VK_OEM_6
    case 0xDE: return '\'';  // VK_OEM_7
    default: return std::nullopt;
  }
}

// The lowest keycode whose first level of the first group is `keysym`. Looking at
// level 0 only (not XKeysymToKeycode's any-level answer) keeps a key that types the
// character with shift from being taken for it.
std::optional<int> unshifted_keycode(Display* display, KeySym keysym) {
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  for (int keycode = std::max(min_keycode, 9); keycode <= max_keycode; ++keycode) {
    if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0) == keysym) return keycode;
  }
  return std::nullopt;
}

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

uint16_t XTestKeyInjector::scan_code(uint16_t vk) {
  const auto character = us_character(vk);
  if (!character) return scan_code_from_vk(vk);
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return scan_code_from_vk(vk);
  install_io_error_handler();
  // A fresh connection reads the keymap as it is now (after a setxkbmap, say).
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return scan_code_from_vk(vk);
  bool lost = false;
  XSetIOErrorExitHandler(display.get(), note_io_error, &lost);
  // ASCII characters are their own keysyms. On a French keymap the digits are typed
  // with shift, so no key has them unshifted: they keep the table, whose keys are
  // the same digit row positions, as on Windows for that layout.
  const auto keycode = unshifted_keycode(display.get(), static_cast<KeySym>(*character));
  if (lost || !keycode) return scan_code_from_vk(vk);
  return static_cast<uint16_t>(*keycode - 8);
}

Result<void> XTestKeyInjector::send(const std::vector<InputRecord>& records) {
  if (records.empty()) return {};
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return make_error("no X display: DISPLAY is not set");
  install_io_error_handler();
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

std::shared_ptr<KeyInjector> default_key_injector() { return std::make_shared<XTestKeyInjector>(); }

}  // namespace oxel
