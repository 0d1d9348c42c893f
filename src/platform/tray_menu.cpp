/*
 * Turns the shell's tray entries into numbered menu items and maps a clicked number back to an
 * entry id. tray_menu_layout runs first, and tray_menu_item_id reads the vector it built, where
 * item n sits at index n - 1.
 */
#include "platform/tray_menu.h"

#include <set>

namespace oxel {

namespace {

// Doubles every underscore so dbusmenu shows it as a character: "a_b" becomes "a__b".
std::string dbusmenu_label(std::string_view text) {
  std::string label;
  label.reserve(text.size());
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

}  // namespace

Result<std::vector<TrayMenuItem>> tray_menu_layout(const std::vector<TrayMenuEntry>& entries) {
  std::vector<TrayMenuItem> items;
  // Holds views into the entries' ids, which stay valid because `entries` outlives the loop.
  std::set<std::string_view> ids;
  for (const auto& entry : entries) {
    TrayMenuItem item;
    // Separators take a number too, so each number stays equal to position + 1.
    item.number = static_cast<std::int32_t>(items.size()) + 1;
    item.separator = entry.separator;
    if (!entry.separator) {
      // Only non-separators need a non-empty, unique id, and the first bad entry fails the whole
      // layout.
      if (entry.id.empty()) return make_error("the tray menu item \"" + entry.text + "\" has no id");
      if (!ids.insert(entry.id).second)
        return make_error("the tray menu id \"" + entry.id + "\" is used twice");
      item.id = entry.id;
      item.text = entry.text;
      item.dbus_label = dbusmenu_label(entry.text);
      item.enabled = entry.enabled;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::string_view> tray_menu_item_id(const std::vector<TrayMenuItem>& items,
                                                  std::int32_t number) {
  // Rejects 0 (the dbusmenu root), negative numbers and numbers past the end before indexing.
  if (number < 1 || static_cast<std::size_t>(number) > items.size()) return std::nullopt;
  const auto& item = items[static_cast<std::size_t>(number) - 1];
  if (item.separator) return std::nullopt;
  return item.id;
}

}  // namespace oxel
