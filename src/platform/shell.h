#pragma once
// The desktop shell: one event loop on the main thread, windows by label with
// the embedded page, the bridge between the page and the native side (commands,
// the event bus, the shell's own operations under a permission check), the tray
// icons, and the system's link opener.
//
// What a back-end provides (the GTK/WebKitGTK one is platform/linux/):
//   - create_desktop_shell(config): the shell, its loop not yet running;
//     start_desktop_shell(config) the same for the program's one copy in the
//     user's session, or the hand-over to the copy that runs already;
//   - DesktopShell::run(setup): creates the configured window (hidden unless it
//     says visible), calls `setup` once on the loop's thread, runs the loop until
//     exit(); returns the exit status;
//   - the page's asset server: every request of the window's page under
//     kPageScheme://kPageHost/ is answered from ShellConfig::assets;
//   - the bridge: `window.__OXEL__.invoke(command, args)` (a promise of the JSON
//     answer, rejected with the error text) and `listen(event, handler)` (a
//     promise of the function that removes the listener), carried to the command
//     handler or to a shell operation on the loop's thread;
//   - window(label): show, hide, minimise, focus; the window-event handler sees
//     close requests (and whether a tray icon is on screen) and may prevent the close;
//   - events(): emit from any thread to the page's listeners of that event;
//   - trays: create_tray, set_tooltip by id (TrayControl), from any thread;
//   - run_on_main(job) from any thread; exit(status) from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/events.h"
#include "platform/tray.h"

namespace oxel {

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // Minimised (iconified): off the screen, still in the desktop's task list.
  virtual Result<void> minimize() = 0;
  // Raises the window, shown and not minimised, and gives it the keyboard focus.
  virtual Result<void> set_focus() = 0;
  virtual std::string label() const = 0;
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Asks the system's default handler to open `url`; does not wait for it.
  virtual Result<void> open(const std::string& url) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual EventSink& events() = 0;
  virtual LinkOpener& link_opener() = 0;
  // None when no window has that label.
  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
};

// The text of the refusal of an address that an opener could read as an option.
inline constexpr std::string_view kDashAddressText = "address refused: it must not begin with \"-\"";

// The opener's argument vector: the program, then the address as one argument.
// An address beginning with "-" is refused.
Result<std::vector<std::string>> link_opener_argv(std::string_view url);

// The system's link opener (xdg-open on Linux).
std::unique_ptr<LinkOpener> default_link_opener();

// ---- The desktop shell proper ----

// The page is served from the program itself under this scheme and host, so its
// origin is "oxel://localhost".
inline constexpr std::string_view kPageScheme = "oxel";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "oxel://localhost";

// A raw image: rows from the top, 4 bytes a pixel in R, G, B, A order.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowSettings {
  std::string label = "main";
  std::string page = "/index.html";  // path of the asset the window opens
  std::string title;
  int width = 800;
  int height = 600;
  bool centred = false;
  bool resizable = true;
  bool visible = true;  // when created
};

struct Asset {
  std::string mime_type;
  std::string body;  // decompressed bytes
};

// Answers one request path ("/index.html"); none for an unknown path (404).
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// The page's call of one of the shell's own operations ("event:listen",
// "opener:open_url", "window:close"...), checked before it runs.
struct OperationRequest {
  std::string_view operation;
  std::string_view window_label;
  std::string_view origin;  // "oxel://localhost" for our own pages
  // For the link opener: the address to open.
  std::optional<std::string_view> url;
};
using OperationCheck = std::function<bool(const OperationRequest&)>;

// The refusal of an operation that no grant allows.
std::string operation_refused_text(std::string_view operation, std::string_view window_label);
// The refusal of an operation the shell does not carry out (the program never uses it).
std::string operation_unsupported_text(std::string_view operation);

// The answer channel of one page call. Exactly one of resolve or reject takes
// effect; later ones are ignored. Safe from any thread; harmless after the
// window or the shell is gone.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string error) = 0;
  // Resolves with a value given as JSON text. Some answers have a fixed key order
  // or float texts that a parsed value would lose; a back-end that hands the text
  // to the page as it is keeps them. By default the text is parsed.
  virtual void resolve_json_text(std::string json_text) {
    auto value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return reject("invalid answer: not JSON");
    resolve(std::move(value));
  }
};
using ResponderPtr = std::shared_ptr<Responder>;

// One call of a program command from the page.
struct CommandCall {
  std::string window_label;
  std::string command;
  nlohmann::json args;  // always an object; the bridge refuses anything else
};

// Called on the loop's thread. Returns false when it does not take the call;
// the shell then rejects it with command_not_found_text.
using CommandHandler = std::function<bool(CommandCall call, ResponderPtr responder)>;

// "Command " + name + " not found".
std::string command_not_found_text(std::string_view command);

enum class WindowEventKind { close_requested, other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  bool prevent_close = false;  // set by the handler on close_requested
  // On close_requested: a tray icon of the program is on screen, from which a
  // hidden window can be brought back. A desktop may have no tray at all.
  bool tray_icon_shown = false;
};
using WindowEventHandler = std::function<void(ShellWindow& window, WindowEvent& event)>;

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // Called on the loop's thread with the item's id.
  std::function<void(std::string_view item_id)> on_menu;
};

struct ShellConfig {
  std::string app_name;    // "OXEL"
  std::string identifier;  // "com.oxel.desktop"
  WindowSettings window;
  RgbaImage window_icon;
  AssetSource assets;
  // The page's script-source hash ("'sha256-...'"): only scripts of that hash
  // and the bridge's own run in the page.
  std::string script_hash;
  OperationCheck allow_operation;
  // The page is drawn on a dark theme: what the web view draws natively
  // beside it (the open list of a select) takes the desktop theme's dark variant.
  bool dark_controls = false;
};

class DesktopShell : public Shell, public TrayControl {
 public:
  // Runs the loop on the calling thread (the main thread) until exit().
  virtual int run(std::function<void(DesktopShell&)> setup) = 0;
  virtual void exit(int status) = 0;
  virtual void run_on_main(std::function<void()> job) = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  // One tray icon per id. Fails with the reason when it cannot be built; nothing
  // of it is left then.
  virtual Result<void> create_tray(TraySpec spec) = 0;
};

// Fails with the reason when the desktop cannot be reached (no display) or the
// web view cannot be set up.
Result<std::unique_ptr<DesktopShell>> create_desktop_shell(ShellConfig config);

// Another copy of the program runs in the user's session already: it has been
// asked to show and focus its window, and this start has nothing more to do.
struct HandedOver {};
using ShellStart = std::variant<std::unique_ptr<DesktopShell>, HandedOver>;

// create_desktop_shell for the program's one copy in the session, claimed on the
// session bus under ShellConfig::identifier; a later start hands over to it
// before it opens anything of its own. A copy started without a session bus
// runs alone, as create_desktop_shell.
Result<ShellStart> start_desktop_shell(ShellConfig config);

}  // namespace oxel
