#include "app/desktop.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "app/account.h"
#include "app/app_context.h"
#include "app/browser_login.h"
#include "app/login_store.h"
#include "core/debug_log.h"
#include "pipeline/keybindings.h"

namespace oxel {

namespace {

void show_main_window(Shell& shell) {
  auto window = get_main_window(shell);
  if (!window) return;
  if (auto shown = window->show(); !shown) debug_log("w.show() error: " + shown.message());
}

void load_login_record(DesktopApp& app) {
  auto record = load_token(*app.credentials);
  if (!record) return;
  debug_log("token found");
  set_login(*lock_state(app.state), *record);
}

void start_background_tasks(DesktopApp& app) {
  app.runtime.spawn(sc_watcher_task(app.events, app.watch));
  app.runtime.spawn(check_for_update(app.runtime, app.events, app.updater, app.update_check_delay));
}

void* run_job(void* job) {
  try {
    (*static_cast<const std::function<void()>*>(job))();
  } catch (...) {
    // The job reports its own failures; nothing may leave the thread.
  }
  return nullptr;
}

}  // namespace

namespace detail {

void setup_with_keybindings(DesktopApp& app, DesktopShell& shell, std::string_view keybinding_text) {
  debug_log("=== OXEL setup start ===");
  debug_log("showing window...");
  show_main_window(shell);
  debug_log("window show done");

  debug_log("loading token...");
  load_login_record(app);

  debug_log("loading keybindings...");
  Keybindings keybindings = parse_keybindings(keybinding_text);
  lock_state(app.state)->keybindings = std::move(keybindings);

  debug_log("building tray...");
  if (auto tray = shell.create_tray(main_tray_spec(app)); !tray)
    debug_log("build_tray error (non-fatal): " + tray.message());
  debug_log("tray done");

  debug_log("starting SC watcher...");
  start_background_tasks(app);
  debug_log("=== OXEL setup complete ===");
}

}  // namespace detail

void setup(DesktopApp& app, DesktopShell& shell) {
  // Runs inside the event loop's callback: nothing may escape it.
  try {
    detail::setup_with_keybindings(app, shell, DEFAULT_KEYBINDINGS);
  } catch (const std::exception& e) {
    debug_log(std::string("setup error: ") + e.what());
  } catch (...) {
    debug_log("setup error");
  }
}

void handle_window_event(ShellWindow& window, WindowEvent& event) {
  if (event.kind != WindowEventKind::close_requested) return;
  // Hidden only where a tray icon can bring it back; without one it is
  // minimised, so that the desktop's task list still reaches it. The close is
  // prevented even when that fails: a destroyed window could not come back.
  if (event.tray_icon_shown)
    (void)window.hide();
  else
    (void)window.minimize();
  event.prevent_close = true;
}

void handle_tray_menu_event(DesktopApp& app, std::string_view item_id) {
  if (item_id == kTrayToggleId) {
    const bool was_listening = lock_state(app.state)->listening;
    // A start may load the speech model, and both ways wait for the tooltip on
    // the event loop: a blocking thread, never the loop itself. Without one the
    // click does nothing, and the event loop goes on.
    try {
      app.runtime.spawn_blocking([&app, was_listening] { tray_toggle_listening(app, was_listening); });
    } catch (const std::exception& e) {
      debug_log(std::string("tray toggle not run: ") + e.what());
    }
  } else if (item_id == kTrayShowId) {
    if (auto window = get_main_window(app.shell)) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (item_id == kTrayQuitId) {
    app.shell.exit(0);
  }
}

void tray_toggle_listening(DesktopApp& app, bool was_listening) {
  if (was_listening) {
    // The same stop as the page's: the flag, the capture in flight, the tooltip.
    (void)stop_listening(app.copilot, app.state);
  } else {
    (void)begin_listening(app.copilot, app.state);
  }
}

TraySpec main_tray_spec(DesktopApp& app) {
  TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = app.tray_image;
  spec.tooltip = std::string(TRAY_TOOLTIP);
  auto item = [](std::string_view id, std::string_view text) {
    TrayMenuEntry entry;
    entry.id = std::string(id);
    entry.text = std::string(text);
    return entry;
  };
  TrayMenuEntry separator;
  separator.separator = true;
  spec.menu = {item(kTrayToggleId, kTrayToggleText), separator, item(kTrayShowId, kTrayShowText),
               item(kTrayQuitId, kTrayQuitText)};
  spec.on_menu = [&app](std::string_view item_id) { handle_tray_menu_event(app, item_id); };
  return spec;
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return make_error("unable to create thread", std::strerror(rc));
  rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job));
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return make_error("unable to create thread", std::strerror(rc));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace oxel
