#pragma once
// The built-in keybinding table and the reading of a stored one.
#include <string_view>

#include "core/keybindings_table.h"

namespace oxel {

// The built-in table, as stored: CRLF line ends, one entry per line, the tools'
// groups separated by blank lines.
inline constexpr std::string_view DEFAULT_KEYBINDINGS =
    "{\r\n"
    "    \"scan_area\": \"v\",\r\n"
    "    \r\n"
    "    \"set_shields_balanced\": \"numpad5\",\r\n"
    "    \"set_shields_front\": \"numpad8\",\r\n"
    "    \"set_shields_rear\": \"numpad2\",\r\n"
    "    \"set_shields_sides\": \"numpad4\",\r\n"
    "    \"set_shields_max_front\": [ \"lshift\", \"numpad8\" ],\r\n"
    "    \"set_shields_max_rear\": [ \"lshift\", \"numpad2\" ],\r\n"
    "    \r\n"
    "    \"power_management_balanced\": \"f7\",\r\n"
    "    \"power_management_engines\": \"f8\",\r\n"
    "    \"power_management_weapons\": \"f6\",\r\n"
    "    \"power_management_shields\": \"f9\",\r\n"
    "    \r\n"
    "    \"target_management_nearest_threat\": \"r\",\r\n"
    "    \"target_management_nearest_friendly\": [ \"lalt\", \"r\" ],\r\n"
    "    \"target_management_next\": \"t\",\r\n"
    "    \"target_management_previous\": [ \"lshift\", \"t\" ],\r\n"
    "    \"target_management_clear\": [ \"lalt\", \"t\" ],\r\n"
    "    \"target_management_pin\": \"p\",\r\n"
    "    \r\n"
    "    \"navigation_quantum_engage\": \"b\",\r\n"
    "    \"navigation_quantum_abort\": \"b\",\r\n"
    "    \"navigation_landing_mode\": \"n\",\r\n"
    "    \"navigation_vtol_mode\": \"k\",\r\n"
    "    \"navigation_precision_mode\": [ \"lctrl\", \"space\" ],\r\n"
    "    \r\n"
    "    \"communications_hail\": \"f12\",\r\n"
    "    \"communications_request_landing\": [ \"lctrl\", \"f12\" ],\r\n"
    "    \r\n"
    "    \"countermeasures_flares\": \"h\",\r\n"
    "    \"countermeasures_noise\": \"j\",\r\n"
    "    \"countermeasures_ecm\": [ \"lctrl\", \"h\" ]\r\n"
    "}";

// The table a text describes when it is one JSON object; otherwise an empty table.
Keybindings parse_keybindings(std::string_view text);

}  // namespace oxel
