#pragma once
// The desktop program's life: the set-up once the event loop is ready, the
// window that hides instead of closing, and the tray menu.
#include <cstddef>
#include <functional>
#include <string_view>

#include "app/desktop_app.h"
#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

inline constexpr std::string_view kTrayToggleId = "toggle";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayToggleText = "▶ Démarrer l'écoute";
inline constexpr std::string_view kTrayShowText = "Ouvrir OXEL";
inline constexpr std::string_view kTrayQuitText = "Quitter";

// Shows the window, loads the stored login record and the default keybindings,
// builds the tray and starts the game watcher and the update check. Nothing in
// it is fatal: each failure is logged or passed over.
void setup(DesktopApp& app, DesktopShell& shell);

// A close request keeps the program running: it hides the window when a tray
// icon is on screen to bring it back, else it minimises it.
void handle_window_event(ShellWindow& window, WindowEvent& event);

// The tray menu's items by id: "toggle", "show", "quit"; any other id does nothing.
void handle_tray_menu_event(DesktopApp& app, std::string_view item_id);

// The toggle's task: stops listening when it was on at the click, else starts it
// (a failed start is dropped: the tooltip stays idle).
void tray_toggle_listening(DesktopApp& app, bool was_listening);

// The tray icon "main" with its menu; its clicks go to handle_tray_menu_event.
TraySpec main_tray_spec(DesktopApp& app);

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails when the thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job);

namespace detail {
// setup() with the keybinding text as a parameter.
void setup_with_keybindings(DesktopApp& app, DesktopShell& shell, std::string_view keybinding_text);
}  // namespace detail

}  // namespace oxel
