// The desktop program as a user runs it: its own process under a private Xvfb,
// on a private session bus with a StatusNotifierWatcher, against the stand-in
// services. What the page did is read from the program's bridge trace, the
// window from the X server, the tray from the bus with `gdbus`, and what the
// page shows, where a test needs it, from the accessibility bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/login_store.h"
#include "app/updates.h"
#include "build_settings.h"
#include "support/keyring.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/screen_user.h"
#include "support/session_bus.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "support/x_display.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace oxel {
namespace {

using test::lines_of;
using test::read_file;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSetupComplete = "=== OXEL setup complete ===";

class DesktopProgramTest : public ::testing::Test {
 protected:
  // No fatal assertion here: gtest would report the suite's tests as skipped.
  static void SetUpTestSuite() {
    server_ = new test::Xvfb;
    server_->screen = "1280x1024x24";
    if (!server_->start()) setup_error_ = "Xvfb did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    fs::create_directories(temp_.path() / "tmp");
    fs::create_directories(temp_.path() / "data");
    display_ = XOpenDisplay(server_->display.c_str());
    ASSERT_NE(display_, nullptr);
  }

  // Screenshots into `shot` until the screen shows more than the background's colour.
  // `window` (the root when none) holds more than a blank background: the page
  // was drawn. A window manager's frame around it counts for nothing.
  bool wait_for_page_on_screen(const fs::path& shot, std::string& colours, std::optional<unsigned long> window = {}) {
    const std::string target = window ? std::to_string(*window) : "root";
    return test::wait_until(
        [&] {
          if (test::run_command({"import", "-display", server_->display, "-window", target, shot.string()}) != 0)
            return false;
          colours.clear();  // the command's output is appended
          test::run_command({"identify", "-format", "%k", shot.string()}, &colours);
          return std::atoi(colours.c_str()) > 3;
        },
        30s, 100ms);
  }

  void TearDown() override {
    if (program_) program_->stop(SIGKILL);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::map<std::string, std::string> environment() const {
    return {
        {"DISPLAY", server_->display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"NO_AT_BRIDGE", "1"},
        {"TMPDIR", (temp_.path() / "tmp").string()},
        {"XDG_DATA_HOME", (temp_.path() / "data").string()},
        {"OXEL_BRIDGE_TRACE", trace_path().string()},
        {"OXEL_SERVER_URL", standin_.server_url()},
        {"OXEL_UEX_BASE_URL", standin_.uex_base_url()},
        {"OXEL_UEX_SITE_URL", standin_.uex_site_url()},
        {"OXEL_UPDATE_ENDPOINT", standin_.base_url() + "/downloads/latest.json"},
        {"OXEL_MODEL_URL", standin_.base_url() + "/models/ggml-small.bin"},
    };
  }

  // A bus with a watcher on it, which the program's tray registers with; with
  // `keyring`, the bus of the process's keyring.
  void start_bus_with_watcher(bool keyring = false) {
    if (keyring) {
      bus_address_ = test::shared_keyring().bus_address();
    } else {
      bus_.emplace();
      bus_address_ = bus_->address();
    }
    watcher_.emplace(std::vector<std::string>{OXEL_SNI_WATCHER_PATH},
                     std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}},
                     watcher_path().string());
    ASSERT_TRUE(test::wait_until([&] { return read_file(watcher_path()).starts_with("ready\n"); }))
        << "the watcher did not get its name";
  }

  void start_program(std::map<std::string, std::string> changes = {}) {
    auto env = environment();
    for (auto& [key, value] : changes) env[key] = value;
    program_.emplace(std::vector<std::string>{program_file_.string()}, env, output_path().string(),
                     errors_path().string());
  }

  fs::path trace_path() const { return temp_.path() / "trace.txt"; }
  fs::path watcher_path() const { return temp_.path() / "watcher.txt"; }
  fs::path output_path() const { return temp_.path() / "out.txt"; }
  fs::path errors_path() const { return temp_.path() / "err.txt"; }
  std::string debug_log() const { return read_file(temp_.path() / "tmp" / "oxel_debug.txt"); }

  bool set_up_done(std::chrono::milliseconds bound = 60s) {
    return test::wait_until([&] { return debug_log().find(kSetupComplete) != std::string::npos; }, bound,
                            20ms);
  }
  bool traced(const std::string& line, std::chrono::milliseconds bound = 30s) {
    return test::wait_until(
        [&] {
          const auto lines = lines_of(read_file(trace_path()));
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        bound, 20ms);
  }

  // The bus name the tray item registered with the watcher.
  std::optional<std::string> tray_service() {
    std::optional<std::string> service;
    test::wait_until(
        [&] {
          const auto lines = lines_of(read_file(watcher_path()));
          if (lines.size() > 1) service = lines.back();
          return service.has_value();
        },
        30s, 20ms);
    return service;
  }

  // `may_end`: the call ends the program, which may be gone before it replies.
  std::string gdbus(const std::vector<std::string>& call, bool may_end = false) {
    std::vector<std::string> argv = {"gdbus", "call", "--address", bus_address_};
    argv.insert(argv.end(), call.begin(), call.end());
    std::string output;
    const int status = test::run_command(argv, &output, {}, 20s);
    if (!may_end || output.find("NoReply") == std::string::npos) {
      EXPECT_EQ(status, 0) << output;
    }
    return output;
  }
  std::string tray_property(const std::string& service, const std::string& property) {
    return gdbus({"--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                  "org.freedesktop.DBus.Properties.Get", "--", "org.kde.StatusNotifierItem", property});
  }
  // The menu's items by label, in order: (id, label).
  std::vector<std::pair<int, std::string>> menu_items(const std::string& service) {
    const std::string layout = gdbus({"--dest", service, "--object-path", "/MenuBar", "--method",
                                      "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    std::vector<std::pair<int, std::string>> items;
    // A text holding a single quote is printed in double quotes.
    const std::regex item(R"re(<\((\d+), \{'(label|type)': <(?:"([^"]*)"|'([^']*)')>)re");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator();
         ++it) {
      const auto& match = *it;
      const std::string text = match[3].matched ? match[3].str() : match[4].str();
      items.emplace_back(std::stoi(match[1]), match[2] == "type" ? "(" + text + ")" : text);
    }
    return items;
  }
  void click(const std::string& service, const std::string& label) {
    for (const auto& [id, text] : menu_items(service)) {
      if (text != label) continue;
      gdbus({"--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "--",
             std::to_string(id), "clicked", "<''>", "0"},
            label == "Quitter");
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }

  // The mapped top-level windows titled `title`.
  std::vector<Window> visible_windows(const std::string& title) {
    std::vector<Window> found;
    for (const auto& w : test::viewable_windows(display_, title)) found.push_back(w.window);
    return found;
  }
  bool window_shown(bool shown, std::chrono::milliseconds bound = 30s) {
    return test::wait_until([&] { return visible_windows("OXEL").empty() != shown; }, bound, 20ms);
  }
  // Under a window manager, whose frames hold the client windows: whether
  // `holds` comes to hold for the program's window, as last seen in client_.
  // Mapped or not, it is the one "OXEL" of its size: the tray's XEmbed icon and
  // GDK's leader window have that title too.
  bool client_is(const std::function<bool(const test::ClientWindow&)>& holds,
                 std::chrono::milliseconds bound = 30s) {
    return test::wait_until(
        [&] {
          std::vector<test::ClientWindow> windows = test::client_windows(display_, "OXEL");
          std::erase_if(windows, [](const auto& w) { return w.width != 960 || w.height != 680; });
          if (windows.size() != 1) return false;
          client_ = windows[0];
          return holds(client_);
        },
        bound, 20ms);
  }

  // A screenshot in the program shots once the page is painted again.
  void keep_screenshot(const std::string& name, std::optional<unsigned long> window = {}) {
    std::error_code ignored;
    fs::create_directories(OXEL_PROGRAM_SHOTS, ignored);
    std::string colours;
    EXPECT_TRUE(wait_for_page_on_screen(fs::path(OXEL_PROGRAM_SHOTS) / name, colours, window))
        << "the page was not drawn again: " << colours << " colours";
  }

  static bool withdrawn(const test::ClientWindow& w) {
    return !w.viewable && (w.wm_state == test::kWithdrawnState || w.wm_state == -1);
  }

  // A close request as a window manager sends it (the close button).
  void request_close(Window window) { test::request_window_close(display_, window); }

  // The program's exit status once it ended within `bound`; none when it did not.
  std::optional<int> exit_status(std::chrono::milliseconds bound = 15s) {
    if (!test::wait_until([&] { return !program_->running(); }, bound, 20ms)) return std::nullopt;
    const int status = program_->stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static test::Xvfb* server_;
  static std::string setup_error_;
  test::TempDir temp_{"oxel-program"};
  test::Standin standin_;
  std::optional<test::SessionBus> bus_;
  std::string bus_address_;
  std::optional<test::ChildProcess> watcher_;
  fs::path program_file_ = OXEL_PROGRAM_PATH;
  std::optional<test::ChildProcess> program_;
  Display* display_ = nullptr;
  test::ClientWindow client_{};
};

test::Xvfb* DesktopProgramTest::server_ = nullptr;
std::string DesktopProgramTest::setup_error_;

TEST_F(DesktopProgramTest, StartsWithItsWindowPageAndTrayThenQuitsFromTheTray) {
  start_bus_with_watcher();
  start_program();
  ASSERT_TRUE(set_up_done()) << debug_log() << read_file(errors_path());
  // The page was served from the program and asked for the login record through the bridge.
  EXPECT_TRUE(traced("get_auth answered")) << read_file(trace_path());

  // Set-up's lines in order; no record is stored, so no "token found".
  std::vector<std::string> lines = lines_of(debug_log());
  std::erase(lines, "SC watcher task running");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "=== OXEL run() called ===", "=== OXEL setup start ===", "showing window...",
                       "window show done", "loading token...", "loading keybindings...", "building tray...",
                       "tray done", "starting SC watcher...", kSetupComplete}));

  // One window "OXEL", 960 x 680, centred on the 1280 x 1024 screen.
  ASSERT_TRUE(window_shown(true));
  const auto windows = visible_windows("OXEL");
  ASSERT_EQ(windows.size(), 1u);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display_, windows[0], &attributes));
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 680);
  Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(display_, windows[0], DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, (1280 - 960) / 2);
  EXPECT_EQ(y, (1024 - 680) / 2);

  // The screen shows the page: more than the background's colour.
  const fs::path shot = temp_.path() / "program.png";
  std::string colours;
  ASSERT_TRUE(wait_for_page_on_screen(shot, colours)) << "colours on screen: " << colours;
  std::error_code ignored;
  fs::copy_file(shot, fs::temp_directory_path() / "oxel-program-window.png",
                fs::copy_options::overwrite_existing, ignored);

  // The tray item: its tooltip, its image, its menu.
  const auto service = tray_service();
  ASSERT_TRUE(service) << read_file(watcher_path());
  EXPECT_NE(tray_property(*service, "ToolTip").find("'OXEL — Quarnel'"), std::string::npos);
  const std::string pixmap = tray_property(*service, "IconPixmap");
  EXPECT_NE(pixmap.find("(32, 32, [byte 0xff, 0x38, 0xbd, 0xf8, 0xff, 0x38"), std::string::npos)
      << pixmap.substr(0, 200);
  EXPECT_EQ(menu_items(*service),
            (std::vector<std::pair<int, std::string>>{
                {1, "▶ Démarrer l'écoute"}, {2, "(separator)"}, {3, "Ouvrir OXEL"}, {4, "Quitter"}}));

  click(*service, "Quitter");
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(DesktopProgramTest, ClosingHidesTheWindowAndTheTrayBringsItBack) {
  start_bus_with_watcher();
  start_program();
  ASSERT_TRUE(set_up_done());
  ASSERT_TRUE(window_shown(true));
  // Hidden only once the watcher holds the item; answered after that.
  const auto service = tray_service();
  ASSERT_TRUE(service);
  tray_property(*service, "Status");
  request_close(visible_windows("OXEL").at(0));
  ASSERT_TRUE(window_shown(false)) << "the window did not hide";
  EXPECT_TRUE(program_->running());

  click(*service, "Ouvrir OXEL");
  EXPECT_TRUE(window_shown(true)) << "the window did not come back";
  EXPECT_TRUE(program_->running());
}

// Under a window manager, on a desktop that shows the tray icon or on one that
// shows none.
enum class TrayHost { none, watcher };
void PrintTo(TrayHost host, std::ostream* out) { *out << (host == TrayHost::none ? "no_tray" : "watcher"); }

class UnderAWindowManager : public DesktopProgramTest, public ::testing::WithParamInterface<TrayHost> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DesktopProgramTest::SetUp());
    ASSERT_TRUE(manager_.start(server_->display)) << read_file(manager_.dir.path() / "err.txt");
  }

  // The program on a bus of its own, with a watcher holding its tray item or with
  // nothing that shows one; once set up, its window on screen.
  void start_on_the_desktop() {
    if (GetParam() == TrayHost::watcher) {
      ASSERT_NO_FATAL_FAILURE(start_bus_with_watcher());
    } else {
      bus_.emplace();
      bus_address_ = bus_->address();
    }
    start_program();
    ASSERT_TRUE(set_up_done()) << debug_log() << read_file(errors_path());
    if (GetParam() == TrayHost::watcher) {
      const auto service = tray_service();
      ASSERT_TRUE(service) << read_file(watcher_path());
      // Answered after the watcher's answer reached the item.
      tray_property(*service, "Status");
    }
    ASSERT_TRUE(client_is([](const test::ClientWindow& w) { return w.viewable; })) << "no window on screen";
  }

  test::WindowManager manager_;
};

// A close keeps the window where the pilot finds it again: in the tray when an
// icon is shown, else minimised in the task list, not withdrawn.
TEST_P(UnderAWindowManager, ClosingKeepsTheWindowWithinReach) {
  ASSERT_NO_FATAL_FAILURE(start_on_the_desktop());
  request_close(client_.window);
  if (GetParam() == TrayHost::none) {
    EXPECT_TRUE(client_is([](const auto& w) { return !w.viewable && w.wm_state == test::kIconicState; }))
        << "viewable " << client_.viewable << ", WM_STATE " << client_.wm_state;
  } else {
    EXPECT_TRUE(client_is(withdrawn)) << "viewable " << client_.viewable << ", WM_STATE " << client_.wm_state;
  }
  EXPECT_TRUE(program_->running());
}

// A second start hands over to the copy that runs: that one's window comes back
// focused, from the tray or from the task list, and the second one ends before
// it opens anything, so one copy listens.
TEST_P(UnderAWindowManager, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  ASSERT_NO_FATAL_FAILURE(start_on_the_desktop());
  const unsigned long window = client_.window;
  request_close(window);
  ASSERT_TRUE(client_is([](const auto& w) { return !w.viewable; })) << "the close left the window on screen";

  test::ChildProcess second({program_file_.string()}, environment(), (temp_.path() / "out2.txt").string(),
                            (temp_.path() / "err2.txt").string());
  ASSERT_TRUE(test::wait_until([&] { return !second.running(); }, 15s, 20ms)) << "the second start runs on";
  const int status = second.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(temp_.path() / "err2.txt");

  EXPECT_TRUE(client_is([&](const auto& w) {
    return w.window == window && w.viewable && w.wm_state == test::kNormalState &&
           test::active_window(display_) == window;
  })) << "viewable " << client_.viewable << ", WM_STATE " << client_.wm_state << ", active window "
      << test::active_window(display_) << " is not " << window;
  keep_screenshot(std::string("second-start-") + (GetParam() == TrayHost::none ? "no-tray" : "watcher") + ".png",
                  window);
  EXPECT_TRUE(program_->running());

  // The second copy set nothing up: no keyring, no microphone, no tray, no page.
  const auto lines = lines_of(debug_log());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== OXEL run() called ==="), 2) << debug_log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== OXEL setup start ==="), 1) << debug_log();
  EXPECT_EQ(lines.back(), "OXEL runs already: its window was asked to come forward") << debug_log();
}

INSTANTIATE_TEST_SUITE_P(DesktopProgram, UnderAWindowManager,
                         ::testing::Values(TrayHost::none, TrayHost::watcher), ::testing::PrintToStringParamName());

// The watcher goes (the desktop's panel ended) while the window is hidden to the
// tray: nothing would bring it back, so it comes back minimised.
TEST_F(DesktopProgramTest, AWindowHiddenToATrayThatGoesComesBackMinimised) {
  test::WindowManager manager;
  ASSERT_TRUE(manager.start(server_->display)) << read_file(manager.dir.path() / "err.txt");
  ASSERT_NO_FATAL_FAILURE(start_bus_with_watcher());
  start_program();
  ASSERT_TRUE(set_up_done()) << debug_log();
  const auto service = tray_service();
  ASSERT_TRUE(service);
  tray_property(*service, "Status");
  ASSERT_TRUE(client_is([](const auto& w) { return w.viewable; }));
  request_close(client_.window);
  ASSERT_TRUE(client_is(withdrawn)) << "the close left the window on screen";
  watcher_->stop();
  EXPECT_TRUE(client_is([](const auto& w) { return !w.viewable && w.wm_state == test::kIconicState; }))
      << "viewable " << client_.viewable << ", WM_STATE " << client_.wm_state << "\n"
      << debug_log();
  EXPECT_TRUE(program_->running());
}

TEST_F(DesktopProgramTest, TrayToggleStartsAndStopsListeningAndQuitEndsAWhileListening) {
  // Logged in (a stored record) with the speech model in place: listening can
  // start (the capture then finds no microphone and says so, which does not stop the loop).
  const fs::path models = temp_.path() / "data" / "com.oxel.desktop" / "models";
  fs::create_directories(models);
  fs::copy_file(OXEL_TINY_MODEL, models / "ggml-small.bin");
  start_bus_with_watcher(true);
  ASSERT_TRUE(save_token(TokenResponse{"pilote@oxel.test", test::Standin::kToken, "Étoile", "Nova"}).ok());
  start_program({{"PULSE_SERVER", "unix:" + (temp_.path() / "no-pulse").string()}});
  ASSERT_TRUE(set_up_done());
  EXPECT_NE(debug_log().find("loading token...\ntoken found\nloading keybindings...\n"), std::string::npos)
      << debug_log();
  const auto service = tray_service();
  ASSERT_TRUE(service);
  // The page opens on the copilot tab, which reads the listening flag once and
  // then stops listening when the game is reported gone while it thinks it
  // listens. Clicked before that read, the tray's start could be taken back by
  // the watcher's first report.
  ASSERT_TRUE(traced("is_listening answered")) << read_file(trace_path());
  const auto tooltip_is = [&](const std::string& text) {
    return test::wait_until(
        [&] { return tray_property(*service, "ToolTip").find("'" + text + "'") != std::string::npos; }, 30s,
        50ms);
  };

  click(*service, "▶ Démarrer l'écoute");
  EXPECT_TRUE(tooltip_is("OXEL — En écoute...")) << tray_property(*service, "ToolTip");
  // The item's text never changes.
  EXPECT_EQ(menu_items(*service).at(0).second, "▶ Démarrer l'écoute");
  click(*service, "▶ Démarrer l'écoute");
  EXPECT_TRUE(tooltip_is("OXEL — En veille")) << tray_property(*service, "ToolTip");

  click(*service, "▶ Démarrer l'écoute");
  EXPECT_TRUE(tooltip_is("OXEL — En écoute..."));
  click(*service, "Quitter");
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(DesktopProgramTest, WithoutASessionBusItRunsWithoutATrayAndSaysSo) {
  start_program({{"DBUS_SESSION_BUS_ADDRESS", test::unreachable_bus_address(temp_)}});
  ASSERT_TRUE(set_up_done()) << debug_log();
  EXPECT_TRUE(traced("get_auth answered"));
  EXPECT_NE(debug_log().find("tray: no session bus"), std::string::npos) << debug_log();
  EXPECT_TRUE(window_shown(true));
  EXPECT_TRUE(program_->running());
}

// A host on 127.0.0.1 that answers its requests one at a time, when the test
// says and on its thread, and keeps their connections open: a download it
// answers with the start of a large file stays under way.
class LoopbackHost {
 public:
  LoopbackHost() : listener_(test::listen_loopback(4, port_)) {
    if (listener_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  ~LoopbackHost() {
    for (const int connection : connections_) ::close(connection);
    ::close(listener_);
  }
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }

  static std::string json_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The head of a 100 MB file and its first 64 KiB; the rest never comes.
  static std::string start_of_a_large_file() {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: 100000000\r\n\r\n" +
           std::string(64 * 1024, 'm');
  }

  // Waits up to `bound` for the next request, then sends `answer`.
  bool answer_next(std::chrono::milliseconds bound, const std::string& answer) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(bound.count())) != 1) return false;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    connections_.push_back(connection);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(bound.count())) != 1) return false;
      const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
    }
    return ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
  }

 private:
  int port_ = 0;
  int listener_ = -1;
  std::vector<int> connections_;
};

// The downloads a quit can cut: the speech model, which the page starts by
// itself when none is in place, and the update package, which the pilot starts
// from the dashboard's offer and which is staged beside the program.
enum class Download { model, update };
void PrintTo(Download download, std::ostream* out) {
  *out << (download == Download::model ? "model" : "update");
}

class QuitDuringADownload : public DesktopProgramTest, public ::testing::WithParamInterface<Download> {
 protected:
  // The folder the download stages its file in, and the start of that file's name
  // (none for the models' folder: nothing else is in it).
  struct Staging {
    fs::path folder;
    std::string prefix;
  };

  fs::path models() const { return temp_.path() / "data" / "com.oxel.desktop" / "models"; }

  // Puts in place what the download needs before the program starts.
  Staging arrange(const LoopbackHost& host, std::map<std::string, std::string>& env) {
    if (GetParam() == Download::model) {
      // Logged in and named, without a model: the page starts its download.
      env["OXEL_MODEL_URL"] = host.url("ggml-small.bin");
      return {models(), ""};
    }
    fs::create_directories(models());
    fs::copy_file(OXEL_TINY_MODEL, models() / "ggml-small.bin");
    // A copy of the program in a folder of its own: the package is staged beside it.
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    program_file_ = bin / "oxel";
    fs::copy_file(OXEL_PROGRAM_PATH, program_file_);
    env["OXEL_UPDATE_ENDPOINT"] = host.url("latest.json");
    a11y_.emplace(bus_address_);
    env["AT_SPI_BUS_ADDRESS"] = a11y_->address();
    env["NO_AT_BRIDGE"] = "0";
    return {bin, ".oxel.update-"};
  }

  // The pilot takes the update offer on the dashboard; the installation reads
  // the feed again, then asks for the package.
  void start_the_update(LoopbackHost& host) {
    // Signed under the program's key id: the download starts, and the quit comes
    // before any check of the bytes.
    const auto program_key = decode_public_key(build::kUpdatePublicKey).value();
    test::TestUpdateKey key;
    key.set_key_id(std::string(program_key.key_id.begin(), program_key.key_id.end()));
    const std::string feed = LoopbackHost::json_answer(nlohmann::json{
        {"version", "999.0.0"},
        {"url", host.url("oxel-999.0.0.bin")},
        {"signature", key.sign("a package", "999.0.0")}}.dump());
    // The check after start-up is answered once the dashboard is up, and so the
    // page listens for the offer: one sent before would be lost.
    ASSERT_TRUE(traced("is_listening answered", 60s)) << read_file(trace_path());
    ASSERT_TRUE(host.answer_next(60s, feed)) << "no update check";

    std::optional<test::ScreenElement> install;
    test::wait_until(
        [&] {
          for (const auto& e : test::read_screen(*a11y_, program_->pid()))
            if (e.role == "push button" && e.shown() == "Installer et redémarrer") install = e;
          return install.has_value();
        },
        60s, 100ms);
    ASSERT_TRUE(install) << "no update offer on the dashboard\n" << read_file(trace_path());
    const auto windows = visible_windows("OXEL");
    ASSERT_EQ(windows.size(), 1u);
    test::Desktop desktop(server_->display);
    ASSERT_TRUE(desktop.focus(windows[0]));
    ASSERT_TRUE(desktop.click(*install));
    ASSERT_TRUE(host.answer_next(60s, feed)) << "the installation did not start\n" << read_file(trace_path());
  }

  std::optional<test::AccessibilityBus> a11y_;
};

// Quitting from the tray while a download is under way leaves no part of it behind.
TEST_P(QuitDuringADownload, LeavesNoStagedFile) {
  start_bus_with_watcher(true);
  ASSERT_TRUE(save_token(TokenResponse{"pilote@oxel.test", test::Standin::kToken, "Étoile", "Nova"}).ok());
  LoopbackHost host;
  std::map<std::string, std::string> env;
  const Staging staging = arrange(host, env);
  start_program(env);
  ASSERT_TRUE(set_up_done()) << debug_log();
  if (GetParam() == Download::update) {
    ASSERT_NO_FATAL_FAILURE(start_the_update(host));
  }
  ASSERT_TRUE(host.answer_next(60s, LoopbackHost::start_of_a_large_file())) << read_file(trace_path());
  const auto staged = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging.folder, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(staging.prefix)) names.push_back(std::move(name));
    }
    return names;
  };
  ASSERT_TRUE(test::wait_until([&] { return !staged().empty(); }, 30s)) << "no download under way";
  const auto service = tray_service();
  ASSERT_TRUE(service);
  click(*service, "Quitter");
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  ASSERT_TRUE(delete_token().ok());
}

INSTANTIATE_TEST_SUITE_P(DesktopProgram, QuitDuringADownload,
                         ::testing::Values(Download::model, Download::update),
                         ::testing::PrintToStringParamName());

// Keys into the focused field of `window`, as the pilot would press them: each
// step one xdotool command ("key" or "type" and its text), the window focused first.
bool type_into_window(const std::string& display, Window window,
                      const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    std::vector<std::string> argv = {"xdotool", "windowfocus", "--sync", std::to_string(window)};
    argv.insert(argv.end(), step.begin(), step.end());
    std::string output;
    const int status = test::run_command(argv, &output, {{"DISPLAY", display}}, 30s);
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return false;
  }
  return true;
}

// With no Secret Service on its session bus the program starts logged out on the
// login screen, and a password login there is refused (the store cannot keep
// it). Nothing is lost: the record stored before is still in the keyring, and the
// next start with the keyring back finds it.
TEST_F(DesktopProgramTest, WithoutTheKeyringItStartsLoggedOutAndLosesNoRecord) {
  test::shared_keyring();
  const TokenResponse stored{"pilote@oxel.test", test::Standin::kToken, "Étoile", "Nova"};
  ASSERT_TRUE(save_token(stored).ok());

  start_bus_with_watcher();  // a bus of its own, with no keyring on it
  start_program();
  ASSERT_TRUE(set_up_done()) << debug_log() << read_file(errors_path());
  EXPECT_TRUE(traced("get_auth answered")) << read_file(trace_path());
  EXPECT_NE(debug_log().find("loading token...\nloading keybindings...\n"), std::string::npos) << debug_log();
  ASSERT_TRUE(window_shown(true));
  const auto windows = visible_windows("OXEL");
  ASSERT_EQ(windows.size(), 1u);

  // The pilot logs in on the form once the page shows (more than the background's
  // colour on screen); its e-mail field has the focus.
  const fs::path shot = temp_.path() / "login.png";
  std::string colours;
  ASSERT_TRUE(wait_for_page_on_screen(shot, colours)) << "colours on screen: " << colours;
  ASSERT_TRUE(type_into_window(server_->display, windows[0],
                               {{"type", "--delay", "15", "pilote@oxel.test"},
                                {"key", "Tab"},
                                {"type", "--delay", "15", "mot-de-passe-test"},
                                {"key", "Return"}}));
  const bool asked = traced("login refused", 30s) || traced("login answered", 1ms);
  ASSERT_TRUE(asked) << read_file(trace_path());
  EXPECT_TRUE(traced("login refused", 1ms)) << read_file(trace_path());
  EXPECT_FALSE(traced("login answered", 1ms));
  // The backend accepted the account; only the store failed.
  int logins = 0;
  for (const auto& r : standin_.requests()) logins += r["path"] == "/api/auth/token";
  EXPECT_GE(logins, 1);
  EXPECT_TRUE(program_->running());
  program_->stop();
  program_.reset();

  // The keyring still holds the record, and a start with it back finds it.
  EXPECT_EQ(load_token(), stored);
  fs::remove(temp_.path() / "tmp" / "oxel_debug.txt");
  fs::remove(trace_path());
  start_bus_with_watcher(true);
  start_program();
  ASSERT_TRUE(set_up_done()) << debug_log();
  EXPECT_NE(debug_log().find("loading token...\ntoken found\nloading keybindings...\n"), std::string::npos)
      << debug_log();
  EXPECT_TRUE(traced("get_auth answered"));
  EXPECT_EQ(load_token(), stored);
  ASSERT_TRUE(delete_token().ok());
}

// Another user of the temporary folder planted something at the debug log's
// path: start-up goes on to the page, and nothing reaches what they planted.
TEST_F(DesktopProgramTest, StartsWhateverOthersPlantedAtTheDebugLogsPath) {
  const fs::path log = temp_.path() / "tmp" / "oxel_debug.txt";
  const fs::path victim = temp_.path() / "victim.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<bool()> untouched;
  };
  const Case cases[] = {
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); },
       [&] { return fs::is_fifo(fs::symlink_status(log)); }},
      {"a link to another file",
       [&] {
         std::ofstream(victim) << "keep";
         fs::create_symlink(victim, log);
       },
       [&] { return read_file(victim) == "keep"; }},
      {"another user's file, writable by all",
       [&] {
         std::ofstream(log) << "keep";
         fs::permissions(log, fs::perms(0666));
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       [&] { return read_file(log) == "keep"; }},
  };
  start_bus_with_watcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    fs::remove(trace_path());
    c.plant();
    start_program();
    EXPECT_TRUE(traced("get_auth answered")) << read_file(errors_path());
    EXPECT_TRUE(window_shown(true));
    program_->stop();
    program_.reset();
    EXPECT_TRUE(window_shown(false));
    EXPECT_TRUE(c.untouched());
  }
}

TEST_F(DesktopProgramTest, WithoutADisplayStartUpFailsWithItsText) {
  start_bus_with_watcher();
  start_program({{"DISPLAY", ""}});
  EXPECT_EQ(exit_status(), 1);
  EXPECT_EQ(read_file(errors_path()).rfind("Erreur au démarrage de OXEL: ", 0), 0u)
      << read_file(errors_path());
  EXPECT_EQ(lines_of(debug_log()), (std::vector<std::string>{"=== OXEL run() called ==="}));
}

}  // namespace
}  // namespace oxel
