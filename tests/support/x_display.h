#pragma once
// A private X server (Xvfb) and a focused window of the test's own that records
// the key events it receives.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

typedef struct _XDisplay Display;

namespace oxel::test {

struct KeyEvent {
  unsigned keycode;
  bool press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const KeyEvent& e) {
  return out << (e.press ? "down " : "up ") << e.keycode;
}

// An Xvfb on the first free display number. Xvfb itself tries the numbers in turn
// (claiming each by its lock file, so tests running side by side never share one)
// and writes the one it got once it accepts connections. -noreset: the server must not
// reset (and refuse connections for a moment) each time its last client leaves.
struct Xvfb {
  std::string screen = "320x240x24";  // width x height x depth
  TempDir dir{"oxel-xvfb"};
  std::optional<ChildProcess> process;
  std::string display;

  bool start();
};

// Sends `window` the close request a window manager sends for its close button
// (WM_PROTOCOLS / WM_DELETE_WINDOW).
void request_window_close(Display* display, unsigned long window);

// A mapped top-level window and its size.
struct TopLevelWindow {
  unsigned long window;
  int width;
  int height;
};

// The mapped top-level windows titled `title`. Another client's windows may be
// destroyed while they are looked at: one that is gone by then is left out.
std::vector<TopLevelWindow> viewable_windows(Display* display, const std::string& title);
// The mapped top-level windows that bypass the window manager (menus, the open
// list of a select), which have no title.
std::vector<TopLevelWindow> viewable_popups(Display* display);

// A small window manager (openbox, of scripts/setup) on `display`, with no
// configuration but its defaults: frames, iconifies, activates as desktops do.
struct WindowManager {
  TempDir dir{"oxel-wm"};
  std::optional<ChildProcess> process;

  // True once it manages the screen (it has set _NET_SUPPORTING_WM_CHECK).
  bool start(const std::string& display);
};

// A top-level client window, found below a window manager's frames too.
struct ClientWindow {
  unsigned long window;
  int width;
  int height;
  bool viewable;
  // ICCCM WM_STATE: 0 withdrawn, 1 normal, 3 iconic; -1 when the window has none.
  long wm_state;
};
inline constexpr long kWithdrawnState = 0;
inline constexpr long kNormalState = 1;
inline constexpr long kIconicState = 3;

// The client windows titled `title`, mapped or not.
std::vector<ClientWindow> client_windows(Display* display, const std::string& title);

// The window the window manager has made active (_NET_ACTIVE_WINDOW); 0 for none.
unsigned long active_window(Display* display);

// A window that has the keyboard focus and records key events.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display);
  ~KeyRecorder();
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;
  bool ready() const { return ready_; }

  // Waits (bounded) for `count` key events in all.
  const std::vector<KeyEvent>& wait_for(std::size_t count,
                                        std::chrono::milliseconds bound = std::chrono::seconds(10));
  void clear() { events_.clear(); }

 private:
  Display* display_;
  unsigned long window_ = 0;
  bool ready_ = false;
  std::vector<KeyEvent> events_;
};

}  // namespace oxel::test
