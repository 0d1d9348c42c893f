// The real program from start to quit, as a pilot uses it: under a private
// Xvfb, on a private session bus with a keyring and a tray watcher, with a
// private PulseAudio daemon whose virtual microphone hears what the test plays,
// against the stand-in services. The window is read as a screen reader reads
// it (the page turns text selection off), and driven with the mouse and
// keyboard through XTest; the tray through its D-Bus menu.
//
// The generated model's words are meaningless but made of letters; the
// stand-in's fall-back rule answers any text with a `set_shields` front tool
// call (numpad 8) and a copilot message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "app/browser_login.h"
#include "app/login_store.h"
#include "standin/standin_server.h"
#include "support/keyring.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/screen_user.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xlib.h>

namespace oxel {
namespace {

using test::read_file;
using test::lines_of;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEmail = "pilote@oxel.test";
constexpr const char* kPassword = "mot-de-passe-test";

// The page's part of the window: the elements inside its document.
std::vector<std::string> page_lines(const std::vector<test::ScreenElement>& elements) {
  const auto document = std::find_if(elements.begin(), elements.end(),
                                     [](const auto& e) { return e.role == "document web"; });
  if (document == elements.end()) return {};
  return test::shown_lines({std::next(document), elements.end()});
}

std::optional<test::ScreenElement> find(const std::vector<test::ScreenElement>& elements, const std::string& role,
                                        const std::string& shown) {
  for (const auto& e : elements)
    if (e.role == role && e.shown() == shown) return e;
  return std::nullopt;
}

// A field by its label (its text is what is typed, or a placeholder).
std::optional<test::ScreenElement> field(const std::vector<test::ScreenElement>& elements, const std::string& role,
                                         const std::string& name) {
  for (const auto& e : elements)
    if (e.role == role && e.name == name) return e;
  return std::nullopt;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.screen = "1280x1024x24";
    ASSERT_TRUE(server_.start()) << "Xvfb did not start";
    display_ = XOpenDisplay(server_.display.c_str());
    ASSERT_NE(display_, nullptr);
    desktop_.emplace(server_.display);
    // The process's one keyring: no record is left from an earlier test.
    bus_address_ = test::shared_keyring().bus_address();
    (void)delete_token();
    a11y_.emplace(bus_address_);
    watcher_.emplace(std::vector<std::string>{OXEL_SNI_WATCHER_PATH},
                     std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}},
                     (temp_.path() / "watcher.txt").string());
    ASSERT_TRUE(test::wait_until([&] { return read_file(temp_.path() / "watcher.txt").starts_with("ready\n"); }))
        << "the watcher did not get its name";
    fs::create_directories(tmp_dir());
    // The speech model already in the data folder: no download screen.
    const fs::path models = temp_.path() / "data" / "com.oxel.desktop" / "models";
    fs::create_directories(models);
    fs::copy_file(OXEL_TINY_MODEL, models / "ggml-small.bin");
  }

  void TearDown() override {
    if (program_) program_->stop(SIGKILL);
    (void)delete_token();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void start_program(std::map<std::string, std::string> changes = {}) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", server_.display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"AT_SPI_BUS_ADDRESS", a11y_->address()},
        {"TMPDIR", tmp_dir().string()},
        {"XDG_DATA_HOME", (temp_.path() / "data").string()},
        {"OXEL_BRIDGE_TRACE", (temp_.path() / "trace.txt").string()},
        {"OXEL_SERVER_URL", standin_.server_url()},
        {"OXEL_UEX_BASE_URL", standin_.uex_base_url()},
        {"OXEL_UEX_SITE_URL", standin_.uex_site_url()},
        {"OXEL_UPDATE_ENDPOINT", standin_.base_url() + "/downloads/latest.json"},
        {"OXEL_MODEL_URL", standin_.base_url() + "/models/ggml-small.bin"},
        // Nowhere: a test that needs sound gives its daemon.
        {"PULSE_SERVER", "unix:" + (temp_.path() / "no-pulse").string()},
    };
    for (auto& [key, value] : changes) env[key] = value;
    program_.emplace(std::vector<std::string>{OXEL_PROGRAM_PATH}, env, (temp_.path() / "out.txt").string(),
                     (temp_.path() / "err.txt").string());
  }

  fs::path tmp_dir() const { return temp_.path() / "tmp"; }
  std::string debug_log() const { return read_file(tmp_dir() / "oxel_debug.txt"); }
  std::string errors() const { return read_file(temp_.path() / "err.txt"); }

  // Set-up done and the game watcher's first report sent: from here no report
  // can take back a listening start.
  bool set_up_done() {
    return test::wait_until(
        [&] { return debug_log().find("SC watcher task running") != std::string::npos; }, 60s, 20ms);
  }

  // The program's main window once it is shown.
  std::optional<Window> main_window() {
    std::optional<Window> found;
    test::wait_until(
        [&] {
          for (const auto& w : test::viewable_windows(display_, "OXEL"))
            if (w.width == 960 && w.height == 680) found = w.window;
          return found.has_value();
        },
        30s, 20ms);
    return found;
  }

  // Reads the window until `shows` holds for what it shows (bounded); the last read.
  std::vector<test::ScreenElement> screen_until(
      const std::function<bool(const std::vector<test::ScreenElement>&)>& shows, std::chrono::milliseconds bound = 30s) {
    std::vector<test::ScreenElement> seen;
    test::wait_until(
        [&] {
          seen = test::read_screen(*a11y_, program_->pid());
          return shows(seen);
        },
        bound, 100ms);
    return seen;
  }
  std::vector<test::ScreenElement> screen_showing(const std::string& role, const std::string& shown,
                                                  std::chrono::milliseconds bound = 30s) {
    return screen_until([&](const auto& elements) { return find(elements, role, shown).has_value(); }, bound);
  }

  // The tray: the item's bus name as the watcher printed it, its menu by label.
  std::optional<std::string> tray_service() {
    std::optional<std::string> service;
    test::wait_until(
        [&] {
          const auto lines = lines_of(read_file(temp_.path() / "watcher.txt"));
          if (lines.size() > 1) service = lines.back();
          return service.has_value();
        },
        30s, 20ms);
    return service;
  }
  void click_tray(const std::string& label) {
    const auto service = tray_service();
    ASSERT_TRUE(service) << "no tray item";
    std::string layout;
    ASSERT_EQ(test::run_command({"gdbus", "call", "--address", bus_address_, "--dest", *service, "--object-path",
                                 "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                                &layout, {}, 20s),
              0)
        << layout;
    const std::regex item(R"re(<\((\d+), \{'label': <(?:"([^"]*)"|'([^']*)')>)re");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it) {
      if (((*it)[2].matched ? (*it)[2].str() : (*it)[3].str()) != label) continue;
      // The program may end before it answers a "Quitter".
      test::run_command({"gdbus", "call", "--address", bus_address_, "--dest", *service, "--object-path", "/MenuBar",
                         "--method", "com.canonical.dbusmenu.Event", "--", (*it)[1].str(), "clicked", "<''>", "0"},
                        nullptr, {}, 20s);
      return;
    }
    ADD_FAILURE() << "no menu item " << label << " in " << layout;
  }

  // The program's exit status once it ended within `bound`; none when it did not.
  std::optional<int> exit_status(std::chrono::milliseconds bound = 30s) {
    if (!test::wait_until([&] { return !program_->running(); }, bound, 20ms)) return std::nullopt;
    const int status = program_->stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  test::Xvfb server_;
  Display* display_ = nullptr;
  std::optional<test::Desktop> desktop_;
  test::TempDir temp_{"oxel-e2e"};
  test::Standin standin_;
  std::string bus_address_;
  std::optional<test::AccessibilityBus> a11y_;
  std::optional<test::ChildProcess> watcher_;
  std::optional<test::ChildProcess> program_;
};

TEST_F(EndToEnd, WithAStoredLoginTheDashboardIsShown) {
  ASSERT_TRUE(save_token(TokenResponse{kEmail, test::Standin::kToken, "Nova", "Viper"}).ok());
  start_program();
  ASSERT_TRUE(set_up_done()) << debug_log() << errors();
  const auto window = main_window();
  ASSERT_TRUE(window);

  // The copilot tab of the dashboard, with its sidebar, as a reader says it.
  const auto screen = screen_showing("section", "Aucune activité pour l'instant.");
  EXPECT_EQ(page_lines(screen),
            (std::vector<std::string>{"OXEL", "🎙 Copilote", "📊 Trading", "🚀 Vaisseaux", "⚙ Paramètres", kEmail,
                                      "Déconnexion", "Star Citizen non détecté", "🎙", "Cliquer pour écouter",
                                      "⚠ Lance Star Citizen pour activer l'écoute automatique",
                                      "Aucune activité pour l'instant."}))
      << test::describe(screen);

  // Drawn on the screen too: more than the background's colour.
  fs::create_directories(OXEL_PROGRAM_SHOTS);
  const fs::path shot = fs::path(OXEL_PROGRAM_SHOTS) / "dashboard.png";
  EXPECT_TRUE(test::wait_until(
      [&] { return desktop_->screenshot(*window, shot) && test::Desktop::colours(shot) > 16; }, 30s, 100ms))
      << "colours: " << test::Desktop::colours(shot);

  click_tray("Quitter");
  EXPECT_EQ(exit_status(), 0);
}

// Relative luminance of an sRGB colour (WCAG 2), and the contrast of two.
double luminance(const std::array<int, 3>& rgb) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = rgb[i] / 255.0;
    sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}
double contrast(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colours of a PNG, most frequent first (ImageMagick's histogram).
std::vector<std::pair<long, std::array<int, 3>>> colours_of(const fs::path& png) {
  std::string out;
  if (test::run_command({"convert", png.string(), "-format", "%c", "histogram:info:-"}, &out) != 0) return {};
  std::vector<std::pair<long, std::array<int, 3>>> seen;
  const std::regex line(R"(^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+))");
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      seen.push_back({std::stol(m[1]), {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])}});
  }
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return seen;
}

// The microphone select's open list is not part of the page: the web view
// opens it as a desktop popup. It is drawn dark with light text, as the page is.
TEST_F(EndToEnd, TheMicrophoneListOpensDarkLikeThePage) {
  test::PulseDaemon pulse;
  // A few more inputs, so that most of the list is rows that are not chosen.
  for (const char* name : {"Casque", "Webcam", "Interface"})
    ASSERT_EQ(pulse.pactl({"load-module", "module-remap-source", "master=oxel_sink.monitor",
                           std::string("source_name=") + name,
                           std::string("source_properties=device.description=") + name}),
              0);
  ASSERT_TRUE(save_token(TokenResponse{kEmail, test::Standin::kToken, "Nova", "Viper"}).ok());
  start_program({{"PULSE_SERVER", pulse.server()}, {"PULSE_RUNTIME_PATH", pulse.runtime_path().string()}});
  ASSERT_TRUE(set_up_done()) << debug_log() << errors();
  const auto window = main_window();
  ASSERT_TRUE(window);
  auto screen = screen_showing("push button", "⚙ Paramètres");
  const auto settings = find(screen, "push button", "⚙ Paramètres");
  ASSERT_TRUE(settings) << test::describe(screen);
  ASSERT_TRUE(desktop_->focus(*window));
  ASSERT_TRUE(desktop_->click(*settings));
  std::optional<test::ScreenElement> select;
  screen = screen_until([&](const auto& elements) {
    for (const auto& e : elements)
      if (e.role == "combo box") select = e;
    return select.has_value();
  });
  ASSERT_TRUE(select) << test::describe(screen);
  ASSERT_TRUE(test::viewable_popups(display_).empty());

  // Opened once the page has the devices: the list shows its five rows. The
  // accessibility tree may keep the options it saw first, so the rows are
  // counted on the screen; a list opened before the devices came is closed again.
  constexpr int kRows = 5, kRowHeight = 20;
  std::vector<test::TopLevelWindow> popups;
  const bool opened = test::wait_until(
      [&] {
        if (!popups.empty()) {
          desktop_->keys({"Escape"});
          test::wait_until([&] { return test::viewable_popups(display_).empty(); }, 10s, 20ms);
        }
        if (!desktop_->click(*select)) return false;
        test::wait_until([&] { return (popups = test::viewable_popups(display_)).size() == 1; }, 10s, 20ms);
        return popups.size() == 1 && popups[0].height >= kRows * kRowHeight;
      },
      60s, 100ms);
  ASSERT_TRUE(opened) << popups.size() << " popups" << (popups.empty() ? "" : ", " + std::to_string(popups[0].height) + " px high");
  fs::create_directories(OXEL_PROGRAM_SHOTS);
  const fs::path shot = fs::path(OXEL_PROGRAM_SHOTS) / "settings-mic-open.png";
  // Until the list is drawn: a popup not drawn yet shows the page beneath it, so
  // the colours are read again until they hold or the bound is reached.
  std::array<int, 3> face{}, ink{};
  const auto dark_with_light_text = [&] {
    if (!desktop_->screenshot(popups[0].window, shot)) return false;
    const auto seen = colours_of(shot);
    if (seen.size() <= 8) return false;  // the rows' text is not drawn yet
    face = ink = seen.front().second;
    for (const auto& [count, rgb] : seen)
      if (luminance(rgb) > luminance(ink)) ink = rgb;
    return luminance(face) < 0.05 && contrast(face, ink) >= 7.0;
  };
  test::wait_until(dark_with_light_text, 30s, 100ms);
  // The whole screen, to look at.
  desktop_->screenshot(DefaultRootWindow(display_), fs::path(OXEL_PROGRAM_SHOTS) / "settings-mic-open-screen.png");
  EXPECT_LT(luminance(face), 0.05) << "the list's face is dark: rgb(" << face[0] << ", " << face[1] << ", " << face[2]
                                   << ")";
  EXPECT_GE(contrast(face, ink), 7.0) << "its text is light: rgb(" << ink[0] << ", " << ink[1] << ", " << ink[2] << ")";

  ASSERT_TRUE(desktop_->keys({"Escape"}));
  EXPECT_TRUE(test::wait_until([&] { return test::viewable_popups(display_).empty(); }, 30s, 20ms));
  click_tray("Quitter");
  EXPECT_EQ(exit_status(), 0) << errors();
}

// The browser login as the backend ends it: the system's opener (here a script
// that plays the browser with curl) opens the stand-in's login page, whose
// redirect brings the record back to the program's listener without a state.
TEST_F(EndToEnd, BrowserLoginEndsStoredAndReachesTheDashboard) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = temp_.path() / "opened.txt";
  const fs::path landed = temp_.path() / "landed.html";
  {
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n"
           << "exec curl -sS -L --max-time 30 -o '" << landed.string() << "' \"$1\"\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  start_program({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(set_up_done()) << debug_log() << errors();
  const auto window = main_window();
  ASSERT_TRUE(window);

  auto screen = screen_showing("push button", "Discord");
  const auto discord = find(screen, "push button", "Discord");
  ASSERT_TRUE(discord) << test::describe(screen);
  ASSERT_TRUE(desktop_->focus(*window));
  ASSERT_TRUE(desktop_->click(*discord));

  // oauth_complete takes the page on: the account has an assistant's name and no callsign yet.
  screen = screen_showing("heading", "Votre callsign");
  const auto skip = find(screen, "push button", "Passer");
  ASSERT_TRUE(skip) << test::describe(screen) << debug_log();
  ASSERT_TRUE(desktop_->click(*skip));
  screen = screen_showing("section", "Cliquer pour écouter");
  ASSERT_TRUE(find(screen, "push button", "🎙")) << test::describe(screen);

  const auto pages = lines_of(read_file(opened));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].starts_with(standin_.server_url() + "/auth/discord?desktop=1&port=")) << pages[0];
  EXPECT_NE(pages[0].find("&state="), std::string::npos) << pages[0];
  EXPECT_EQ(read_file(landed), OAUTH_SUCCESS_PAGE.substr(OAUTH_SUCCESS_PAGE.find("\r\n\r\n") + 4));
  // The page went on by the event alone: no password login was asked for.
  const auto calls = lines_of(read_file(temp_.path() / "trace.txt"));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_oauth answered"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "login answered"), calls.end());
  EXPECT_NE(debug_log().find("save_token OK\n"), std::string::npos) << debug_log();
  // Stored: what the next start reads.
  const auto stored = load_token();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->api_token, test::Standin::kToken);
  EXPECT_EQ(stored->email, standin::kOauthEmail);

  click_tray("Quitter");
  EXPECT_EQ(exit_status(), 0) << errors();
}

// The pilot's whole road: log in through the page, name the assistant and the
// pilot, start listening from the copilot tab, speak a command, and quit from
// the tray.
TEST_F(EndToEnd, LoginThroughThePageThenASpokenCommandEndsAsKeysLogTelemetryAndSpeech) {
  test::PulseDaemon pulse;
  // The program speaks into a sink of its own (the default), which the test
  // records: the microphone does not hear the reply, and what is recorded is the reply.
  ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=oxel_speaker"}), 0);
  ASSERT_EQ(pulse.pactl({"set-default-sink", "oxel_speaker"}), 0);
  const fs::path heard = temp_.path() / "heard.raw";
  test::ChildProcess recorder({"parec", "--server=" + pulse.server(), "--device=oxel_speaker.monitor",
                               "--format=s16le", "--rate=16000", "--channels=1", "--raw"},
                              {}, heard.string());
  const fs::path wav = temp_.path() / "commande.wav";
  test::speak_to_wav("Boucliers à l'avant, s'il te plaît.", wav);

  start_program({{"PULSE_SERVER", pulse.server()}, {"PULSE_RUNTIME_PATH", pulse.runtime_path().string()}});
  ASSERT_TRUE(set_up_done()) << debug_log() << errors();
  const auto window = main_window();
  ASSERT_TRUE(window);

  // Login: the two fields, then Enter submits the form.
  auto screen = screen_until([](const auto& e) { return field(e, "password text", "Mot de passe").has_value(); });
  const auto email = field(screen, "entry", "Email");
  const auto password = field(screen, "password text", "Mot de passe");
  ASSERT_TRUE(email && password) << test::describe(screen);
  ASSERT_TRUE(desktop_->focus(*window));
  // Each field is seen to hold its text before the next click: the page takes
  // a click before key presses still queued for it.
  ASSERT_TRUE(desktop_->click(*email));
  ASSERT_TRUE(desktop_->type(kEmail));
  screen = screen_until([](const auto& e) {
    const auto typed = field(e, "entry", "Email");
    return typed && typed->text == kEmail;
  });
  ASSERT_EQ(field(screen, "entry", "Email").value_or(test::ScreenElement{}).text, kEmail) << test::describe(screen);
  ASSERT_TRUE(desktop_->click(*password));
  ASSERT_TRUE(desktop_->type(kPassword));
  std::string dots;
  for (std::size_t i = 0; i < std::string_view(kPassword).size(); ++i) dots += "•";
  screen = screen_until([&](const auto& e) {
    const auto typed = field(e, "password text", "Mot de passe");
    return typed && typed->text == dots;
  });
  ASSERT_EQ(field(screen, "password text", "Mot de passe").value_or(test::ScreenElement{}).text, dots)
      << test::describe(screen);
  ASSERT_TRUE(desktop_->keys({"Return"}));

  // Naming, when the account has no names yet (the stand-in's has none).
  screen = screen_until([](const auto& e) {
    return find(e, "heading", "Votre IA de bord") || find(e, "push button", "🎙 Copilote");
  });
  if (find(screen, "heading", "Votre IA de bord")) {
    const auto name = field(screen, "entry", "Nom de votre IA");
    ASSERT_TRUE(name) << test::describe(screen);
    ASSERT_TRUE(desktop_->click(*name));
    ASSERT_TRUE(desktop_->keys({"ctrl+a"}));
    ASSERT_TRUE(desktop_->type("Nova"));
    screen = screen_showing("entry", "Nova");
    ASSERT_TRUE(find(screen, "entry", "Nova")) << test::describe(screen);
    const auto next = find(screen, "push button", "Continuer");
    ASSERT_TRUE(next) << test::describe(screen);
    ASSERT_TRUE(desktop_->click(*next));
    screen = screen_showing("heading", "Votre callsign");
    const auto callsign = field(screen, "entry", "Ex : Viper, Ghost, Nomad…");
    ASSERT_TRUE(callsign) << test::describe(screen);
    ASSERT_TRUE(desktop_->click(*callsign));
    ASSERT_TRUE(desktop_->type("Viper"));
    screen = screen_showing("entry", "Viper");
    ASSERT_TRUE(find(screen, "entry", "Viper")) << test::describe(screen);
    ASSERT_TRUE(desktop_->keys({"Return"}));
  }

  // The dashboard, on the copilot tab; its button starts listening.
  screen = screen_showing("section", "Cliquer pour écouter");
  const auto listen = find(screen, "push button", "🎙");
  ASSERT_TRUE(listen) << test::describe(screen);
  ASSERT_TRUE(desktop_->click(*listen));
  // The accessibility tree takes the label and the button's new name as two changes:
  // wait for both.
  screen = screen_until([](const auto& e) {
    return find(e, "section", "En écoute...") && find(e, "push button", "⏹");
  });
  ASSERT_TRUE(find(screen, "push button", "⏹")) << test::describe(screen);
  ASSERT_TRUE(test::wait_until([&] { return pulse.has_record_stream(); }, 30s)) << "the microphone is not open";

  // The game's window has the focus when the pilot speaks.
  test::KeyRecorder game(server_.display);
  ASSERT_TRUE(game.ready());
  auto player = pulse.play(wav);
  // numpad 8: scan code 0x48, X keycode 0x48 + 8.
  EXPECT_EQ(game.wait_for(2, 120s), (std::vector<test::KeyEvent>{{80, true}, {80, false}}));

  // A record of each step at the backend, on tasks of their own.
  std::map<std::string, std::string> records;
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const auto& r : standin_.client_logs())
          records[r["event"].get<std::string>()] = r["text"].get<std::string>();
        return records.size() >= 4;
      },
      30s, 100ms));
  EXPECT_EQ(records.size(), 4u) << testing::PrintToString(records);
  EXPECT_EQ(records["tool_call"], "set_shields ✓");
  EXPECT_FALSE(records["transcript"].empty());
  EXPECT_EQ(records["api_request"], records["transcript"]);
  EXPECT_FALSE(records["copilot_response"].empty());

  // The page's log shows the transcript, the action and the reply. The
  // accessibility tree of this WebKit does not publish rows added to the log,
  // so the log is read off the screen.
  const fs::path shot = fs::path(OXEL_PROGRAM_SHOTS) / "copilot-log.png";
  fs::create_directories(shot.parent_path());
  std::string log_text;
  const auto shows = [&](const std::string& text) {
    return test::comparable(log_text).find(test::comparable(text)) != std::string::npos;
  };
  // The log: under the listen block, right of the sidebar (window coordinates).
  EXPECT_TRUE(test::wait_until(
      [&] {
        log_text = desktop_->read_text(*window, 160, 210, 800, 470, shot);
        return shows(records["transcript"]) && shows("set_shields") && shows(records["copilot_response"]);
      },
      30s, 500ms))
      << "read off the screen:\n" << log_text;

  // The reply is spoken: sound on the speaker's sink, where nothing else plays.
  const auto loud_samples = [&] {
    std::ifstream in(heard, std::ios::binary);
    std::size_t loud = 0;
    for (std::int16_t sample; in.read(reinterpret_cast<char*>(&sample), sizeof sample);)
      if (sample > 3000 || sample < -3000) ++loud;
    return loud;
  };
  EXPECT_TRUE(test::wait_until([&] { return loud_samples() > 1600; }, 60s, 100ms))
      << "loud samples heard: " << loud_samples();

  // Quit from the tray: the program ends with status 0 and leaves in its
  // temporary folder only its debug log, which is meant to stay.
  click_tray("Quitter");
  EXPECT_EQ(exit_status(), 0) << errors();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp_dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"oxel_debug.txt"}));
}

}  // namespace
}  // namespace oxel
