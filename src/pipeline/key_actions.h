#pragma once
// Tool calls carried out as key presses: the binding a call selects, the key names'
// virtual-key and scan codes, and the key records sent in one batch.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/keybindings.h"
#include "platform/keys.h"
#include "platform/windows/send_input.h"

namespace oxel {

inline constexpr std::string_view kKeyPressedMark = "\u2713";
inline constexpr std::string_view kKeyNotConfiguredMark = "\u26a0 touche non configur\u00e9e";

struct KeyName {
  std::string_view name;
  uint16_t vk;  // Windows virtual-key code
};

// The 82 accepted key names, lower case.
extern const std::array<KeyName, 82> KEY_NAMES;

// Tools whose binding is selected by one parameter: tool name -> parameter key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TOOL_PARAMETER_KEYS = {{
    {"navigation", "action"},
    {"communications", "action"},
    {"target_management", "action"},
    {"set_shields", "preset"},
    {"power_management", "preset"},
    {"countermeasures", "type"},
}};

std::optional<std::string_view> tool_parameter_key(std::string_view tool_name);

// The binding stored under `key`, or none.
std::optional<nlohmann::ordered_json> lookup_binding(const Keybindings& bindings, std::string_view key);

// "<tool>_<parameter text>" when the tool selects by a parameter and the parameters
// hold a string there, else the tool name; falls back to the tool name when the
// first key has no entry.
template <typename Json>
std::optional<nlohmann::ordered_json> resolve_binding(std::string_view tool_name, const Json& parameters,
                                                      const Keybindings& bindings) {
  if (auto key = tool_parameter_key(tool_name); key && parameters.is_object()) {
    auto it = parameters.find(std::string(*key));
    if (it != parameters.end() && it->is_string()) {
      const std::string selected = std::string(tool_name) + "_" + it->template get_ref<const std::string&>();
      if (auto found = lookup_binding(bindings, selected)) return found;
    }
  }
  return lookup_binding(bindings, tool_name);
}

// For a decoded tool call (`tool_name`, `parameters`).
template <typename Call>
auto resolve_binding(const Call& call, const Keybindings& bindings)
    -> decltype(resolve_binding(call.tool_name, call.parameters, bindings)) {
  return resolve_binding(call.tool_name, call.parameters, bindings);
}

// The virtual-key code of a key name after full Unicode lower-casing (no trimming).
std::optional<uint16_t> vk_from_key_name(std::string_view name);

// The records of a binding (a key name, or a [modifier, key] pair), or none when the
// value is unusable or names an unknown key.
std::optional<std::vector<InputRecord>> binding_records(const nlohmann::ordered_json& binding);
// The same with the scan codes of a given layout (the injector's, at press time).
std::optional<std::vector<InputRecord>> binding_records(const nlohmann::ordered_json& binding,
                                                        const std::function<uint16_t(uint16_t)>& scan_code);

// Sends the binding's records in one batch and answers kKeyPressedMark whatever the
// injector reports, or kKeyNotConfiguredMark without pressing anything.
std::string_view press_binding(const nlohmann::ordered_json& binding, KeyInjector& keys);

// The listening loop's step for a tool call: the action line, "<tool name> <mark>".
template <typename Json>
std::string press_tool_call(std::string_view tool_name, const Json& parameters, const Keybindings& bindings,
                            KeyInjector& keys) {
  const auto binding = resolve_binding(tool_name, parameters, bindings);
  const std::string_view mark = binding ? press_binding(*binding, keys) : kKeyNotConfiguredMark;
  return std::string(tool_name) + " " + std::string(mark);
}

}  // namespace oxel
