// Set-up, the window and the tray: the start-up log lines in order, what set-up
// loads and starts whatever fails, the close that hides, and the tray menu.
#include "app/desktop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <sstream>

#include "app/app_context.h"
#include "pipeline/keybindings.h"
#include "support/desktop_harness.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The watcher writes its own line from its task, at a moment of its own.
constexpr const char* kWatcherLine = "SC watcher task running";

// These are set-up's lines when nothing optional happens. "token found" and the error lines are
// spliced in with `with`.
const Lines kStartLines = {
    "=== OXEL setup start ===",    "showing window...", "window show done", "loading token...",
    "loading keybindings...",      "building tray...",  "tray done",        "starting SC watcher...",
    "=== OXEL setup complete ===",
};

// The result has `line` right after the first `after`, which must be one of the lines.
Lines with(Lines lines, const std::string& after, const std::string& line) {
  lines.insert(std::find(lines.begin(), lines.end(), after) + 1, line);
  return lines;
}

class Desktop : public ::testing::Test {
 protected:
  // The debug log then lands in this test's own directory, so log_lines reads only this test's
  // output.
  void SetUp() override { tmp_.set_as_tmpdir(); }

  Lines log_lines() {
    // Each call reads the file afresh. A missing file gives no lines.
    std::ifstream in(tmp_.path() / "oxel_debug.txt");
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The set-up's own lines, once the watcher has written its line after "starting SC watcher...".
  Lines setup_lines() {
    // The watcher is a separate task that may write after setup returns. The wait makes its line
    // certain to be there, so it can be removed and the rest compared exactly.
    EXPECT_TRUE(test::wait_until([&] {
      const Lines lines = log_lines();
      return std::find(lines.begin(), lines.end(), kWatcherLine) != lines.end();
    }));
    Lines lines = log_lines();
    const auto watcher = std::find(lines.begin(), lines.end(), kWatcherLine);
    EXPECT_GT(watcher - lines.begin(),
              std::find(lines.begin(), lines.end(), "starting SC watcher...") - lines.begin());
    lines.erase(watcher);
    return lines;
  }
  void store_record(test::DesktopHarness& h) {
    // These entries are what setup loads into the state, and they produce the "token found" line.
    h.store->secrets = {{"api_token", "tok"}, {"email", "p@oxel.test"}, {"ai_name", "Nova"}};
  }
  // Emitted `sc_status` (the watcher's first probe) once it is there.
  bool watcher_reported(test::DesktopHarness& h) {
    // The wait ends at the first emitted event starting with "sc_status ", or fails once
    // wait_until gives up.
    return test::wait_until([&] {
      for (const auto& e : h.shell.emitted())
        if (e.starts_with("sc_status ")) return true;
      return false;
    });
  }

  test::TempDir tmp_{"oxel-desktop"};
};

TEST_F(Desktop, StartWithAStoredRecord) {
  test::DesktopHarness h;
  store_record(h);
  setup(*h.app, h.shell);
  // Setup shows the window before building the tray.
  EXPECT_EQ(setup_lines(), with(kStartLines, "loading token...", "token found"));
  auto s = lock_state(h.state);
  EXPECT_EQ(s->api_token, "tok");
  EXPECT_EQ(s->email, "p@oxel.test");
  EXPECT_EQ(s->ai_name, "Nova");
  EXPECT_EQ(s->pilot_name, std::nullopt);
  // Nothing was stored for keybindings, so the state holds the 27 default bindings. pilot_name is
  // not in the record and stays unset.
  EXPECT_EQ(s->keybindings, parse_keybindings(DEFAULT_KEYBINDINGS));
  EXPECT_EQ(s->keybindings.size(), 27u);
  s.unlock();
  EXPECT_EQ(h.shell.calls(), (Lines{"show", "create_tray main"}));
}

TEST_F(Desktop, StartWithoutARecord) {
  test::DesktopHarness h;
  setup(*h.app, h.shell);
  // With no record there is no "token found" line, and every stored field stays unset.
  EXPECT_EQ(setup_lines(), kStartLines);
  auto s = lock_state(h.state);
  EXPECT_EQ(s->api_token, std::nullopt);
  EXPECT_EQ(s->email, std::nullopt);
  EXPECT_EQ(s->ai_name, std::nullopt);
  EXPECT_EQ(s->pilot_name, std::nullopt);
}

TEST_F(Desktop, AWindowThatFailsOrIsMissingIsPassedOver) {
  {
    test::DesktopHarness h;
    h.shell.show_result = make_error("fenêtre détruite");
    setup(*h.app, h.shell);
    // A show error is logged with its message, and the rest of set-up still runs.
    EXPECT_EQ(setup_lines(), with(kStartLines, "showing window...", "w.show() error: fenêtre détruite"));
  }
  // The log is deleted so the second run's lines are read on their own. A missing window adds no
  // line.
  std::filesystem::remove(tmp_.path() / "oxel_debug.txt");
  test::DesktopHarness h;
  h.shell.has_window = false;
  setup(*h.app, h.shell);
  EXPECT_EQ(setup_lines(), kStartLines);
}

TEST_F(Desktop, ATrayFailureIsLoggedAndTheTasksStillStart) {
  test::Standin standin;
  standin.script({{"path", "/downloads/latest.json"},
                  {"body", R"({"version":"9.0.0","url":"http://127.0.0.1:9/p","signature":"s"})"}});
  test::DesktopHarness h;
  h.shell.tray_failure = "no StatusNotifierWatcher on the session bus";
  h.app->updater.endpoint = standin.base_url() + "/downloads/latest.json";
  // A zero delay and a probe that always answers false make both background tasks act at once,
  // even though the tray failed.
  h.app->update_check_delay = 0ms;
  h.app->watch.probe = [] { return false; };
  setup(*h.app, h.shell);
  EXPECT_EQ(setup_lines(), with(kStartLines, "building tray...",
                                "build_tray error (non-fatal): no StatusNotifierWatcher on the session bus"));
  // The tray failure is logged as non-fatal and leaves no "main" tray.
  EXPECT_FALSE(h.shell.tray("main"));
  EXPECT_TRUE(watcher_reported(h));
  // The update check asked the feed and told the page.
  EXPECT_TRUE(test::wait_until([&] {
    const auto events = h.shell.emitted();
    return std::find(events.begin(), events.end(), "update_available \"9.0.0\"") != events.end();
  }));
  EXPECT_EQ(standin.requests().at(0)["path"], "/downloads/latest.json");
}

TEST_F(Desktop, KeybindingTextThatIsNoObjectGivesAnEmptyTable) {
  // Each text is empty, cut short, an array, a string, null, two objects or an object with a
  // trailing comma. Each replaces the earlier table with an empty object instead of keeping it.
  for (const char* text : {"", "{", "[1,2]", "\"numpad8\"", "null", "{\"a\":1} {}", "{\"a\":1,}"}) {
    test::DesktopHarness h;
    lock_state(h.state)->keybindings = parse_keybindings(R"({"scan_area":"v"})");
    detail::setup_with_keybindings(*h.app, h.shell, text);
    EXPECT_EQ(lock_state(h.state)->keybindings, Keybindings::object()) << text;
  }
}

TEST_F(Desktop, TheTrayIconAndItsMenu) {
  test::DesktopHarness h;
  h.app->tray_image = RgbaImage{1, 1, {1, 2, 3, 4}};
  setup(*h.app, h.shell);
  auto tray = h.shell.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "OXEL — Quarnel");
  EXPECT_EQ(tray->icon.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The menu is: a toggle, a separator with an empty id and text, "show" and "quit", all enabled.
  ASSERT_EQ(tray->menu.size(), 4u);
  const struct {
    const char* id;
    const char* text;
    bool separator;
  } expected[] = {{"toggle", "▶ Démarrer l'écoute", false},
                  {"", "", true},
                  {"show", "Ouvrir OXEL", false},
                  {"quit", "Quitter", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray->menu[i].id, expected[i].id);
    EXPECT_EQ(tray->menu[i].text, expected[i].text);
    EXPECT_EQ(tray->menu[i].separator, expected[i].separator);
    EXPECT_TRUE(tray->menu[i].enabled);
  }
  // Its clicks reach the menu handler.
  tray->on_menu("quit");
  // Exit status 0 shows that a click on "quit" went through on_menu to the handler.
  EXPECT_EQ(h.shell.exit_status(), 0);
}

// Hidden only where a tray icon can bring the window back, else minimised; kept
// either way, also when the window refuses.
TEST_F(Desktop, CloseRequestKeepsTheWindowWithinReach) {
  struct Case {
    bool tray_icon_shown;
    bool refused;
    const char* call;
  };
  const Case cases[] = {
      {true, false, "hide"}, {true, true, "hide"}, {false, false, "minimize"}, {false, true, "minimize"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.refused ? ", refused" : ""));
    test::FakeDesktopShell shell;
    if (c.refused) shell.hide_result = shell.minimize_result = make_error("gone");
    auto window = shell.window("main");
    WindowEvent close{WindowEventKind::close_requested};
    close.tray_icon_shown = c.tray_icon_shown;
    // A close request always sets prevent_close, even when hide or minimize fails.
    handle_window_event(*window, close);
    EXPECT_TRUE(close.prevent_close);
    WindowEvent other{WindowEventKind::other};
    other.tray_icon_shown = c.tray_icon_shown;
    // Any other event kind makes no shell call and leaves prevent_close false, so each case
    // records exactly one call.
    handle_window_event(*window, other);
    EXPECT_FALSE(other.prevent_close);
    EXPECT_EQ(shell.calls(), Lines{c.call});
  }
}

TEST_F(Desktop, TrayMenuShowQuitAndOtherIds) {
  test::DesktopHarness h;
  ASSERT_TRUE(h.shell.create_tray(main_tray_spec(*h.app)));
  for (const char* id : {"", "Toggle", "toggle ", "SHOW", "exit", "separator"})
    handle_tray_menu_event(*h.app, id);
  handle_tray_menu_event(*h.app, "show");
  EXPECT_EQ(h.shell.calls(), (Lines{"create_tray main", "show", "focus"}));
  EXPECT_EQ(h.model_loads(), 0);
  EXPECT_EQ(h.shell.exit_status(), std::nullopt);
  handle_tray_menu_event(*h.app, "quit");
  EXPECT_EQ(h.shell.exit_status(), 0);

  // Show and focus failures are passed over.
  h.shell.show_result = make_error("x");
  handle_tray_menu_event(*h.app, "show");
  h.shell.has_window = false;
  handle_tray_menu_event(*h.app, "show");
  // Neither the failing show nor the missing window stops the handler or ends the program.
  EXPECT_EQ(h.shell.calls().size(), 6u);  // + exit 0, show, focus
}

TEST_F(Desktop, TrayToggleStartsAndStopsListening) {
  test::DesktopHarness h;
  lock_state(h.state)->api_token = "tok";
  ASSERT_TRUE(h.shell.create_tray(main_tray_spec(*h.app)));

  handle_tray_menu_event(*h.app, "toggle");
  // Listening starts off the calling thread, so the test waits for the capture before reading the
  // state.
  ASSERT_TRUE(test::wait_until([&] { return h.captures_waiting() == 1; }));
  EXPECT_EQ(h.model_loads(), 1);
  EXPECT_TRUE(lock_state(h.state)->listening);
  EXPECT_EQ(h.shell.tray("main")->tooltip, "OXEL — En écoute...");

  handle_tray_menu_event(*h.app, "toggle");
  ASSERT_TRUE(test::wait_until([&] { return h.captures_stopped() == 1; }));
  EXPECT_FALSE(lock_state(h.state)->listening);
  // The listening loops are awaited before checking that the tooltip and the menu text are back to
  // idle.
  EXPECT_TRUE(wait_for_listening_loops(*h.app->copilot, 10s));
  EXPECT_EQ(h.shell.tray("main")->tooltip, "OXEL — En veille");
  EXPECT_EQ(h.captures_waiting(), 0);
  EXPECT_EQ(h.shell.tray("main")->menu[0].text, "▶ Démarrer l'écoute");
}

TEST_F(Desktop, AFailedStartFromTheTrayLeavesTheIdleTooltip) {
  test::DesktopHarness h;
  h.load_error = "Invalid model path";
  lock_state(h.state)->api_token = "tok";
  ASSERT_TRUE(h.shell.create_tray(main_tray_spec(*h.app)));
  handle_tray_menu_event(*h.app, "toggle");
  ASSERT_TRUE(test::wait_until([&] { return h.model_loads() == 1; }));
  // The model load failed, so listening stays off. The tooltip is left as the tray was built, and
  // nothing is emitted.
  EXPECT_FALSE(lock_state(h.state)->listening);
  EXPECT_EQ(h.shell.tray("main")->tooltip, "OXEL — Quarnel");
  EXPECT_EQ(h.shell.emitted(), Lines{});
  EXPECT_EQ(h.shell.tooltips(), Lines{});
}

// A click when no thread can be started (a thread or memory limit) does nothing
// and leaves the event loop running; the next one starts listening.
TEST_F(Desktop, TrayToggleWithoutAThreadChangesNothing) {
  // The flag is shared by the thread factory and the test. Throwing this system_error mirrors what
  // std::thread does when no thread can start.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  test::DesktopHarness h(2, [refuse](std::function<void()> body) {
    if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  lock_state(h.state)->api_token = "tok";
  ASSERT_TRUE(h.shell.create_tray(main_tray_spec(*h.app)));
  handle_tray_menu_event(*h.app, "toggle");
  // The refused start leaves the state and the tooltip untouched, and the next click still works.
  EXPECT_FALSE(lock_state(h.state)->listening);
  EXPECT_EQ(h.shell.tooltips(), Lines{});

  *refuse = false;
  handle_tray_menu_event(*h.app, "toggle");
  ASSERT_TRUE(test::wait_until([&] { return h.captures_waiting() == 1; }));
  EXPECT_EQ(h.model_loads(), 1);
  EXPECT_EQ(h.shell.tray("main")->tooltip, "OXEL — En écoute...");
}

TEST(ThreadWithStack, RunsTheJobOnAThreadOfThatStackAndWaits) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The stack the thread reports is at least the size that was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // A job that throws still counts as run: the exception stays on the job's thread and the call
  // returns true.
  EXPECT_TRUE(run_on_thread_with_stack(1 << 20, [] { throw std::runtime_error("stays on its thread"); }));
  EXPECT_FALSE(run_on_thread_with_stack(1, [] {}));  // below the system's minimum
}

}  // namespace
}  // namespace oxel
