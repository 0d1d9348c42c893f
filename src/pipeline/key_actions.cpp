#include "pipeline/key_actions.h"

#include <algorithm>

#include "pipeline/unicode_text.h"

namespace oxel {

const std::array<KeyName, 82> KEY_NAMES = {{
    {"0", 0x30},       {"1", 0x31},       {"2", 0x32},         {"3", 0x33},       {"4", 0x34},
    {"5", 0x35},       {"6", 0x36},       {"7", 0x37},         {"8", 0x38},       {"9", 0x39},
    {"a", 0x41},       {"b", 0x42},       {"c", 0x43},         {"d", 0x44},       {"e", 0x45},
    {"f", 0x46},       {"g", 0x47},       {"h", 0x48},         {"i", 0x49},       {"j", 0x4A},
    {"k", 0x4B},       {"l", 0x4C},       {"m", 0x4D},         {"n", 0x4E},       {"o", 0x4F},
    {"p", 0x50},       {"q", 0x51},       {"r", 0x52},         {"s", 0x53},       {"t", 0x54},
    {"u", 0x55},       {"v", 0x56},       {"w", 0x57},         {"x", 0x58},       {"y", 0x59},
    {"z", 0x5A},       {"f1", 0x70},      {"f2", 0x71},        {"f3", 0x72},      {"f4", 0x73},
    {"f5", 0x74},      {"f6", 0x75},      {"f7", 0x76},        {"f8", 0x77},      {"f9", 0x78},
    {"f10", 0x79},     {"f11", 0x7A},     {"f12", 0x7B},       {"numpad0", 0x60}, {"numpad1", 0x61},
    {"numpad2", 0x62}, {"numpad3", 0x63}, {"numpad4", 0x64},   {"numpad5", 0x65}, {"numpad6", 0x66},
    {"numpad7", 0x67}, {"numpad8", 0x68}, {"numpad9", 0x69},   {"up", 0x26},      {"down", 0x28},
    {"left", 0x25},    {"right", 0x27},   {"tab", 0x09},       {"esc", 0x1B},     {"escape", 0x1B},
    {"enter", 0x0D},   {"space", 0x20},   {"backspace", 0x08}, {"delete", 0x2E},  {"home", 0x24},
    {"end", 0x23},     {"pageup", 0x21},  {"pagedown", 0x22},  {"shift", 0xA0},   {"lshift", 0xA0},
    {"rshift", 0xA1},  {"ctrl", 0xA2},    {"lctrl", 0xA2},     {"rctrl", 0xA3},   {"alt", 0xA4},
    {"lalt", 0xA4},    {"ralt", 0xA5},
}};

std::optional<std::string_view> tool_parameter_key(std::string_view tool_name) {
  for (const auto& [tool, key] : TOOL_PARAMETER_KEYS) {
    if (tool == tool_name) return key;
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> lookup_binding(const Keybindings& bindings, std::string_view key) {
  if (!bindings.is_object()) return std::nullopt;
  auto it = bindings.find(std::string(key));
  if (it == bindings.end()) return std::nullopt;
  return *it;
}

std::optional<uint16_t> vk_from_key_name(std::string_view name) {
  const std::string lower = lower_case_full(name);
  auto it =
      std::find_if(KEY_NAMES.begin(), KEY_NAMES.end(), [&](const KeyName& k) { return k.name == lower; });
  if (it == KEY_NAMES.end()) return std::nullopt;
  return it->vk;
}

namespace {

// A chord element that is not a string counts as the empty name, which is no key.
std::string_view name_of(const nlohmann::ordered_json& element) {
  return element.is_string() ? std::string_view(element.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::optional<std::vector<InputRecord>> binding_records(const nlohmann::ordered_json& binding) {
  return binding_records(binding, scan_code_from_vk);
}

std::optional<std::vector<InputRecord>> binding_records(const nlohmann::ordered_json& binding,
                                                        const std::function<uint16_t(uint16_t)>& scan_code) {
  std::vector<std::string_view> names;
  if (binding.is_string()) {
    names = {name_of(binding)};
  } else if (binding.is_array() && binding.size() == 2) {
    names = {name_of(binding[0]), name_of(binding[1])};
  } else {
    return std::nullopt;
  }
  std::vector<uint16_t> scan_codes;
  for (auto name : names) {
    const auto vk = vk_from_key_name(name);
    if (!vk) return std::nullopt;
    scan_codes.push_back(scan_code(*vk));
  }
  return key_records(scan_codes);
}

std::string_view press_binding(const nlohmann::ordered_json& binding, KeyInjector& keys) {
  const auto records = binding_records(binding, [&keys](uint16_t vk) { return keys.scan_code(vk); });
  if (!records) return kKeyNotConfiguredMark;
  // Like SendInput's count, the injector's answer does not change the mark.
  (void)keys.send(*records);
  return kKeyPressedMark;
}

}  // namespace oxel
