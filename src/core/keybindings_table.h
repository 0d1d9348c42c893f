#pragma once
// The keybinding table: action name -> key binding, compared byte for byte, kept in
// stored order. A binding is one key name ("numpad8") or a chord, modifier first
// (["lshift", "numpad8"]).
#include <nlohmann/json.hpp>

namespace oxel {

using Keybindings = nlohmann::ordered_json;

}  // namespace oxel
