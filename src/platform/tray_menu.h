#pragma once
// The tray menu as the toolkits build it: one numbered item per entry, in order.
// The numbers are the items' ids on the bus (dbusmenu keeps 0 for the root), and
// a click comes back as a number that maps to the entry's id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

struct TrayMenuItem {
  std::int32_t number = 0;  // 1, 2, ... in menu order
  std::string id;           // given to the menu handler; empty for a separator
  bool separator = false;
  std::string text;        // as given: for toolkits that show it as it is
  std::string dbus_label;  // for dbusmenu, where a single "_" marks an access key: each "_" doubled
  bool enabled = true;
};

// Fails on an item without an id, or an id used twice (a click could not tell them apart).
Result<std::vector<TrayMenuItem>> tray_menu_layout(const std::vector<TrayMenuEntry>& entries);

// The entry id of item `number`; none for a separator or an unknown number.
std::optional<std::string_view> tray_menu_item_id(const std::vector<TrayMenuItem>& items,
                                                  std::int32_t number);

}  // namespace oxel
