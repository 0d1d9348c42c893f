/*
 * Decides which shell operations the page may call. kGranted lists what is allowed, and kCatalogue
 * joins it with kRefused into the full list of known operations. page_permissions bundles the
 * granted list and the catalogue with the window label "main" and the opener address scope.
 * operation_allowed checks a request in a fixed order: the window label by glob, the page origin,
 * membership in the granted list, then a rule of its own for opener and HTTP operations.
 * glob_match is the only pattern language, and "*" is its only wildcard.
 */
#include "app/permissions.h"

#include <algorithm>
#include <array>

namespace oxel {

namespace {

// What the page may call: every grant is for window "main" and our own origin,
// with no scope of its own. Grouped by part.
// clang-format off
constexpr std::string_view kGranted[] = {
    // Application (8).
    "app:name", "app:version", "app:identifier", "app:package_kind", "app:shell_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // Event bus (4).
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // Images (5).
    "image:from_bytes", "image:from_path", "image:new", "image:rgba", "image:size",
    // Menus (22).
    "menu:new", "menu:create_default", "menu:append", "menu:insert", "menu:prepend", "menu:remove",
    "menu:remove_at", "menu:items", "menu:get_item", "menu:text", "menu:is_checked", "menu:is_enabled",
    "menu:set_text", "menu:set_checked", "menu:set_enabled", "menu:set_icon", "menu:set_accelerator", "menu:popup",
    "menu:set_as_app_menu", "menu:set_as_window_menu", "menu:set_as_windows_submenu", "menu:set_as_help_submenu",
    // Paths (8).
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
    "path:resolve", "path:resolve_directory",
    // Resources (1).
    "resources:close",
    // Tray (12).
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_template_icon", "tray:set_menu", "tray:set_show_menu_on_left_click", "tray:set_temp_dir_path",
    "tray:set_title", "tray:set_tooltip", "tray:set_visible",
    // Web views (4).
    "webview:list", "webview:toggle_devtools", "webview:position", "webview:size",
    // Windows (28): read-only queries and the internal maximise toggle.
    "window:activity_name", "window:scene_name", "window:available_monitors", "window:current_monitor",
    "window:primary_monitor", "window:monitor_from_point", "window:cursor_position", "window:list",
    "window:inner_position", "window:outer_position", "window:inner_size", "window:outer_size",
    "window:scale_factor", "window:theme", "window:title", "window:is_always_on_top", "window:is_closable",
    "window:is_decorated", "window:is_enabled", "window:is_focused", "window:is_fullscreen",
    "window:is_maximizable", "window:is_maximized", "window:is_minimizable", "window:is_minimized",
    "window:is_resizable", "window:is_visible", "window:internal_toggle_maximize",

    // Dialogs (3).
    "dialog:message", "dialog:open", "dialog:save",
    // Global shortcuts (3).
    "global_shortcut:is_registered", "global_shortcut:register", "global_shortcut:unregister",
    // HTTP (5).
    "http:fetch", "http:fetch_send", "http:fetch_read_body", "http:fetch_cancel", "http:fetch_cancel_body",
    // Notifications (16).
    "notification:notify", "notification:show", "notification:batch", "notification:cancel",
    "notification:get_pending", "notification:get_active", "notification:remove_active",
    "notification:is_permission_granted", "notification:request_permission", "notification:check_permissions",
    "notification:permission_state", "notification:create_channel", "notification:delete_channel",
    "notification:list_channels", "notification:register_action_types", "notification:register_listener",
    // Link opener (2), within kOpenerScope.
    "opener:open_url", "opener:reveal_item_in_dir",
    // Process control (1).
    "process:restart",
    // Process runner (1): opening with the system's handler.
    "runner:open",
    // Key-value store (14).
    "store:load", "store:get_store", "store:set", "store:get", "store:has", "store:delete", "store:clear",
    "store:reset", "store:keys", "store:values", "store:entries", "store:length", "store:reload", "store:save",
    // Updater (4).
    "updater:check", "updater:download", "updater:download_and_install", "updater:install",
};

// The operations of the same parts that stay refused; they are in the
// catalogue only, which decides nothing.
constexpr std::string_view kRefused[] = {
    // Application (7).
    "app:hide", "app:show", "app:default_window_icon", "app:set_theme", "app:set_dock_visibility",
    "app:list_data_stores", "app:remove_data_store",
    // Web views (12).
    "webview:create", "webview:close", "webview:show", "webview:hide", "webview:set_position", "webview:set_size",
    "webview:reparent", "webview:set_focus", "webview:set_zoom", "webview:set_background_color", "webview:print",
    "webview:clear_all_browsing_data",
    // Windows (50): everything that makes, changes or moves a window.
    "window:create", "window:close", "window:destroy", "window:show", "window:hide", "window:center",
    "window:set_position", "window:set_size", "window:maximize", "window:unmaximize", "window:toggle_maximize",
    "window:minimize", "window:unminimize", "window:set_focus", "window:start_dragging",
    "window:start_resize_dragging", "window:request_user_attention", "window:set_title",
    "window:set_always_on_top", "window:set_always_on_bottom", "window:set_resizable", "window:set_maximizable",
    "window:set_minimizable", "window:set_closable", "window:set_decorations", "window:set_shadow",
    "window:set_effects", "window:set_fullscreen", "window:set_simple_fullscreen", "window:set_min_size",
    "window:set_max_size", "window:set_size_constraints", "window:set_icon", "window:set_skip_taskbar",
    "window:set_cursor_grab", "window:set_cursor_visible", "window:set_cursor_icon", "window:set_cursor_position",
    "window:set_ignore_cursor_events", "window:set_progress_bar", "window:set_badge_count",
    "window:set_badge_label", "window:set_overlay_icon", "window:set_visible_on_all_workspaces",
    "window:set_content_protected", "window:set_title_bar_style", "window:set_theme",
    "window:set_background_color", "window:set_enabled", "window:set_focusable",
    // Extensions.
    "global_shortcut:register_all", "global_shortcut:unregister_all",
    "opener:open_path",
    "process:exit",
    "runner:execute", "runner:kill", "runner:spawn", "runner:write",
};
// clang-format on

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> joined(const std::string_view (&a)[A],
                                                     const std::string_view (&b)[B]) {
  // The array is value-initialised so it can be used in a constant expression before the copies
  // fill it; A + B sizes it so that both lists fit exactly.
  std::array<std::string_view, A + B> out{};
  std::copy(std::begin(a), std::end(a), out.begin());
  std::copy(std::begin(b), std::end(b), out.begin() + A);
  return out;
}
// Built at compile time, with the granted list first, so the catalogue's first entries match
// kGranted index for index.
constexpr auto kCatalogue = joined(kGranted, kRefused);

constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

bool in_part(std::string_view operation, std::string_view part) {
  // The size test comes first so that the operation[part.size()] read stays in bounds, and a colon
  // must follow the prefix. So "opener" alone and "openers:x" are not in part "opener".
  return operation.size() > part.size() && operation.starts_with(part) && operation[part.size()] == ':';
}

bool any_matches(std::span<const std::string_view> patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, text); });
}

}  // namespace

const PermissionTable& page_permissions() {
  // A function-local static, built once on the first call and returned by reference after that.
  static const PermissionTable table{kGranted, kCatalogue, "main", kOpenerScope};
  return table;
}

bool operation_allowed(const PermissionTable& table, const OperationRequest& request) {
  // The table's label is itself a pattern: "main" matches only that exact window, while "*" would
  // match any.
  if (!glob_match(table.window_label, request.window_label)) return false;
  // Only the pages the program serves itself; no remote address is granted anything.
  if (request.origin != kPageOrigin) return false;
  // An operation listed only in kRefused fails here, and so does any unknown name; the catalogue
  // is not consulted.
  if (std::find(table.granted.begin(), table.granted.end(), request.operation) == table.granted.end())
    return false;
  // An opener call without a URL is refused; with one, it passes only if the URL matches the
  // address scope.
  if (in_part(request.operation, "opener"))
    return request.url.has_value() && check_opener_address(table, *request.url).ok();
  // The HTTP fetch operations are granted, but the extension's address scope is
  // empty: no address matches it, so every request is refused.
  if (in_part(request.operation, "http")) return false;
  // Every other granted operation needs no further check.
  return true;
}

Result<void> check_opener_address(const PermissionTable& table, std::string_view url) {
  // A single matching pattern is enough to admit the address; the refusal text is the same for
  // every opener operation.
  if (any_matches(table.opener_scope, url)) return {};
  return make_error(operation_refused_text("opener:open_url", table.window_label));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last "*" seen takes one more character
  // when the rest fails to match.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  // The loop walks the text, so an empty text skips it and matches only an empty or all-star
  // pattern.
  while (t < text.size()) {
    // A star records its own position and the text position, and at first matches nothing.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star absorbs one more text character and the pattern
      // resumes just after it. For "a*c" against "abbc", the star first takes nothing, fails at
      // "b", then grows until "c" lines up.
      p = star + 1;
      t = ++star_text;
    } else {
      // A mismatch with no star to fall back on means the text cannot match.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace oxel
