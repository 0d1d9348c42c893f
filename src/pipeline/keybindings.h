#pragma once
// Action name -> key binding ("numpad8" or ["lshift", "numpad8"]), in stored order.
#include <nlohmann/json.hpp>

namespace oxel {

using Keybindings = nlohmann::ordered_json;

}  // namespace oxel
