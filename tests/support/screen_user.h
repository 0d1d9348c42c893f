#pragma once
// What a user of a desktop program sees and does, for tests that run the real
// program under Xvfb: its window read as a screen reader reads it (the
// accessibility bus and the tests' page_reader), and the mouse and keyboard
// driven through XTest (xdotool), as a person would.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace oxel::test {

// A private accessibility bus (a dbus-daemon with the accessibility
// configuration). A program given AT_SPI_BUS_ADDRESS = `address()` publishes
// its widgets and its page on it; the registry is started on it on demand and
// ends with it.
class AccessibilityBus {
 public:
  // `session_bus`: the session bus the registry joins (none: it would start one).
  explicit AccessibilityBus(const std::string& session_bus);
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"oxel-a11y"};
  std::string address_;
  ChildProcess daemon_;
};

// One element of a window as the accessibility tree gives it.
struct ScreenElement {
  std::string role;  // "push button", "entry", "section"...
  std::string name;  // a button's or field's label
  std::string text;  // the text shown (without the marks of embedded elements)
  int x = 0, y = 0, width = 0, height = 0;  // on the screen

  // What a reader says for it: its text, else its name.
  const std::string& shown() const { return text.empty() ? name : text; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

inline std::ostream& operator<<(std::ostream& out, const ScreenElement& e) {
  return out << e.role << " '" << e.shown() << "'";
}

// The elements of the windows of process `pid`, in document order; empty while
// the process has published nothing (or the read failed).
std::vector<ScreenElement> read_screen(const AccessibilityBus& bus, pid_t pid);
// What a reader says, line by line: the shown text of every element that shows one.
std::vector<std::string> shown_lines(const std::vector<ScreenElement>& elements);
// All of it on one line per element, for failure messages.
std::string describe(const std::vector<ScreenElement>& elements);

// `text` as OCR and the page can be compared: lower-case ASCII letters and
// digits, and every non-ASCII letter as it is; the rest (blanks, punctuation,
// signs such as ✓) is dropped.
std::string comparable(const std::string& text);

// Keyboard and mouse on an X display, through XTest (xdotool).
class Desktop {
 public:
  explicit Desktop(std::string display) : display_(std::move(display)) {}

  // Gives `window` the keyboard focus (no window manager: set directly) and waits for it.
  bool focus(unsigned long window) const;
  // Moves the pointer to (x, y) on the screen and clicks the left button.
  bool click(int x, int y) const;
  bool click(const ScreenElement& element) const { return click(element.centre_x(), element.centre_y()); }
  // Types `text` into the focused window, key by key.
  bool type(const std::string& text) const;
  // Presses keys in turn, each as xdotool names them ("Tab", "Return", "ctrl+a").
  bool keys(const std::vector<std::string>& names) const;
  // Writes a PNG of `window`.
  bool screenshot(unsigned long window, const std::filesystem::path& png) const;
  // The number of colours in a PNG (a page shown has many, a blank window one).
  static int colours(const std::filesystem::path& png);
  // The French text that the part (x, y, width, height) of `window` shows, read
  // off a screenshot by OCR (tesseract), for what the accessibility tree does
  // not publish; the image is kept beside `png`.
  std::string read_text(unsigned long window, int x, int y, int width, int height,
                        const std::filesystem::path& png) const;

 private:
  bool xdotool(std::vector<std::string> args) const;
  std::string display_;
};

}  // namespace oxel::test
