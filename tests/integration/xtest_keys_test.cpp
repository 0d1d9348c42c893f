// A tool call pressed through the real XTest injector arrives at a focused X window
// as the expected key events. Starts its own Xvfb.
#include "platform/linux/xtest_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/key_actions.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xlib.h>

namespace oxel {
namespace {

using nlohmann::ordered_json;
using test::ChildProcess;
using test::wait_until;

struct KeyEvent {
  unsigned keycode;
  bool press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const KeyEvent& e) {
  return out << (e.press ? "down " : "up ") << e.keycode;
}

// An Xvfb on the first free display number. Xvfb itself tries the numbers in turn
// (claiming each by its lock file, so tests running side by side never share one)
// and writes the one it got once it accepts connections. -noreset: the server must not
// reset (and refuse connections for a moment) each time its last client leaves.
struct Xvfb {
  test::TempDir dir{"oxel-xvfb"};
  std::optional<ChildProcess> process;
  std::string display;

  bool start() {
    const auto out = dir.path() / "display";
    process.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                             "-screen", "0", "320x240x24"},
                    std::map<std::string, std::string>{}, out.string());
    const bool written = wait_until([&] {
      std::ifstream in(out);
      std::string number;
      if (!std::getline(in, number) || in.eof()) return !process->running();
      display = ":" + number;
      return true;
    });
    if (!written || display.empty()) return false;
    // Bounded wait for a client connection to succeed.
    return wait_until([&] {
      Display* d = XOpenDisplay(display.c_str());
      if (d != nullptr) XCloseDisplay(d);
      return d != nullptr;
    });
  }
};

// A window of the test's own that has the keyboard focus and records key events.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    const bool mapped =
        wait_until([&] { return XCheckTypedWindowEvent(display_, window_, MapNotify, &event); });
    if (!mapped) return;
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    ready_ = wait_until([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      return focus == window_;
    });
  }
  ~KeyRecorder() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return ready_; }

  // Waits (bounded) for `count` key events in all.
  const std::vector<KeyEvent>& wait_for(std::size_t count) {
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
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    return events_;
  }
  void clear() { events_.clear(); }

 private:
  Display* display_;
  Window window_ = 0;
  bool ready_ = false;
  std::vector<KeyEvent> events_;
};

class XTestKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_program("Xvfb")) << "Xvfb is missing: run scripts/setup";
    ASSERT_TRUE(server_.start()) << "Xvfb did not start";
    setenv("DISPLAY", server_.display.c_str(), 1);
    recorder_.emplace(server_.display);
    ASSERT_TRUE(recorder_->ready()) << "the recording window did not get the focus";
  }
  void TearDown() override { recorder_.reset(); }

  Xvfb server_;
  std::optional<KeyRecorder> recorder_;
  XTestKeyInjector keys_;
  const Keybindings bindings_ = parse_keybindings(DEFAULT_KEYBINDINGS);
};

TEST_F(XTestKeysTest, ChordArrivesAsScanCodesPlusEightInOrder) {
  EXPECT_EQ(press_tool_call("set_shields", ordered_json{{"preset", "max_front"}}, bindings_, keys_),
            "set_shields \u2713");
  // Left shift is scan 0x2A, numpad 8 scan 0x48.
  EXPECT_EQ(recorder_->wait_for(4),
            (std::vector<KeyEvent>{{50, true}, {80, true}, {80, false}, {50, false}}));

  recorder_->clear();
  EXPECT_EQ(press_tool_call("scan_area", ordered_json(), bindings_, keys_), "scan_area \u2713");
  EXPECT_EQ(recorder_->wait_for(2), (std::vector<KeyEvent>{{0x2F + 8, true}, {0x2F + 8, false}}));
}

TEST_F(XTestKeysTest, BatchWithAnUnsendableRecordSendsNothing) {
  auto bad = key_records({0x2A, 300});  // 300 + 8 is beyond the X keycode range
  EXPECT_FALSE(keys_.send(bad));
  auto extended = key_records({0x1D});
  extended[0].ki.dwFlags |= 0x0001;  // KEYEVENTF_EXTENDEDKEY
  EXPECT_FALSE(keys_.send(extended));
  auto by_virtual_key = key_records({0x1D});
  by_virtual_key[1].ki.dwFlags = 0x0002;
  EXPECT_FALSE(keys_.send(by_virtual_key));

  // The next events to arrive are those of a good batch.
  ASSERT_TRUE(keys_.send(key_records({0x13})));
  EXPECT_EQ(recorder_->wait_for(2), (std::vector<KeyEvent>{{0x13 + 8, true}, {0x13 + 8, false}}));
}

TEST(XTestKeys, NoDisplayIsAClearFailure) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  XTestKeyInjector keys;
  const auto records = key_records({0x2F});

  unsetenv("DISPLAY");
  auto result = keys.send(records);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "no X display: DISPLAY is not set");

  setenv("DISPLAY", ":65000", 1);
  result = keys.send(records);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "cannot open X display :65000");

  // The loop's mark does not depend on the injector.
  EXPECT_EQ(press_binding("v", keys), "\u2713");

  if (saved) {
    setenv("DISPLAY", restore.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace oxel
