/*
 * Drives a program under Xvfb through outside tools. AccessibilityBus starts a private
 * dbus-daemon, and read_screen runs the page reader against it and turns its JSON into
 * ScreenElements. Desktop runs xdotool, ImageMagick and tesseract on its display. Each tool runs
 * through run_command, so a failure comes back as a status, an empty result or a marked text; only
 * the bus start throws.
 */
#include "support/screen_user.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace oxel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAccessibilityConfig = "/usr/share/defaults/at-spi2/accessibility.conf";

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A line counts only once a newline ends it. A half-written address reads as empty, so the wait
  // keeps polling.
  if (std::getline(in, line) && !in.eof()) return line;
  return {};
}

// The embedded-object mark (U+FFFC) stands where a child element sits in its parent's text.
std::string without_object_marks(std::string text) {
  static const std::string kMark = "\xEF\xBF\xBC";
  // The search restarts from the beginning after each erase; the mark is three bytes in UTF-8.
  for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark)) text.erase(at, kMark.size());
  const auto first = text.find_first_not_of(" \n\t");
  if (first == std::string::npos) return {};
  // Blanks, newlines and tabs are then trimmed at both ends; a text of only blanks gives an empty
  // string.
  return text.substr(first, text.find_last_not_of(" \n\t") - first + 1);
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& session_bus) {
  address_ = "unix:path=" + (dir_.path() / "bus").string();
  const auto printed = dir_.path() / "bus.address";
  // The registry it starts finds its bus by AT_SPI_BUS_ADDRESS, and the session
  // bus by its own variable: without them it would start buses of its own.
  daemon_ = ChildProcess({"dbus-daemon", std::string("--config-file=") + kAccessibilityConfig, "--nofork",
                          "--address=" + address_, "--print-address"},
                         {{"AT_SPI_BUS_ADDRESS", address_}, {"DBUS_SESSION_BUS_ADDRESS", session_bus}},
                         printed.string(), (dir_.path() / "bus.log").string());
  // --print-address writes the address to standard output, which goes to bus.address, once the
  // daemon listens. A complete first line there means the bus is up.
  if (!wait_until([&] { return !first_line(printed).empty(); }, std::chrono::seconds(20)))
    throw std::runtime_error("the accessibility bus did not start");
}

std::vector<ScreenElement> read_screen(const AccessibilityBus& bus, pid_t pid) {
  std::string output;
  // Any non-zero status, a timeout's -1 included, gives the same empty list as a process that has
  // published nothing.
  if (run_command({OXEL_PAGE_READER_PATH, std::to_string(pid)}, &output, {{"AT_SPI_BUS_ADDRESS", bus.address()}},
                  std::chrono::seconds(30)) != 0)
    return {};
  // Warnings of the library may come before the one line of JSON.
  const auto start = output.rfind("\n[");
  const auto elements = nlohmann::json::parse(start == std::string::npos ? output : output.substr(start + 1),
                                              nullptr, false);
  std::vector<ScreenElement> out;
  // Malformed JSON parses to a discarded value, which is not an array.
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    // Missing fields fall back to an empty string or 0.
    out.push_back({e.value("role", ""), e.value("name", ""), without_object_marks(e.value("text", "")),
                   e.value("x", 0), e.value("y", 0), e.value("width", 0), e.value("height", 0)});
  }
  return out;
}

std::vector<std::string> shown_lines(const std::vector<ScreenElement>& elements) {
  std::vector<std::string> lines;
  for (const auto& e : elements)
    if (!e.shown().empty()) lines.push_back(e.shown());
  return lines;
}

std::string describe(const std::vector<ScreenElement>& elements) {
  std::ostringstream out;
  for (const auto& e : elements) out << e << " at " << e.x << "," << e.y << "\n";
  return out.str();
}

std::string comparable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Converted to unsigned char so that isalnum and tolower get values they accept for bytes of
    // 0x80 and above.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (c >= 0xC0) {
      // A multi-byte character: kept when it is a letter of the Latin-1 block
      // (é, à...), dropped when it is a sign (✓, ⚡...).
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (length == 2 && i + 1 < text.size()) out += text.substr(i, 2);
      i += length - 1;
    }
  }
  return out;
}

std::string Desktop::read_text(unsigned long window, int x, int y, int width, int height,
                               const fs::path& png) const {
  if (!screenshot(window, png)) return {};
  // Light text on a dark page: grey, inverted and enlarged, as OCR reads best.
  fs::path prepared = png;
  prepared.replace_extension(".ocr.png");
  // ImageMagick geometry, width x height + x + y: for example, 200 by 40 at 10,5 gives
  // "200x40+10+5".
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                           std::to_string(y);
  // +repage drops the offset left by the crop, so the saved image starts at 0,0.
  if (run_command({"convert", png.string(), "-crop", crop, "+repage", "-colorspace", "Gray", "-negate", "-resize",
                   "300%", prepared.string()}) != 0)
    return "(convert failed)";
  std::string text;
  const int status = run_command({"tesseract", prepared.string(), "stdout", "-l", "fra", "--psm", "6", "-c",
                                  "debug_file=/dev/null"},
                                 // One thread: its thread pool is many times slower on a busy machine.
                                 &text, {{"OMP_THREAD_LIMIT", "1"}}, std::chrono::seconds(30));
  // On failure the status goes before whatever text tesseract printed, so a failure message shows
  // both.
  return status == 0 ? text : "(tesseract: " + std::to_string(status) + ") " + text;
}

bool Desktop::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  // Each call gets DISPLAY set to this desktop's display and a 30 s limit.
  return run_command(args, nullptr, {{"DISPLAY", display_}}, std::chrono::seconds(30)) == 0;
}

bool Desktop::focus(unsigned long window) const {
  return xdotool({"windowfocus", "--sync", std::to_string(window)});
}

bool Desktop::click(int x, int y) const {
  // The click is sent only after the move succeeds; --sync waits until the pointer has arrived.
  return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}) && xdotool({"click", "1"});
}

bool Desktop::type(const std::string& text) const { return xdotool({"type", "--delay", "20", "--", text}); }

bool Desktop::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args = {"key", "--delay", "50"};
  args.insert(args.end(), names.begin(), names.end());
  return xdotool(args);
}

bool Desktop::screenshot(unsigned long window, const fs::path& png) const {
  return run_command({"import", "-display", display_, "-window", std::to_string(window), png.string()}) == 0;
}

int Desktop::colours(const fs::path& png) {
  std::string count;
  if (run_command({"identify", "-format", "%k", png.string()}, &count) != 0) return 0;
  // identify's %k prints the number of distinct colours; a failure or unreadable output gives 0.
  return std::atoi(count.c_str());
}

}  // namespace oxel::test
