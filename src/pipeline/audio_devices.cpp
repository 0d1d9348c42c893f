/*
 * Lists the input devices by name, with the stored choice and the host's default input and output,
 * and stores a new input choice in the shared app state. The state lock is held only to copy or
 * write `input_device`, never while the host is queried.
 */
#include "pipeline/audio_devices.h"

namespace oxel {

namespace {

// A missing device and one whose name cannot be read both come out as JSON null.
nlohmann::ordered_json name_or_null(const audio::DevicePtr& device) {
  if (!device) return nullptr;
  auto name = device->name();
  if (!name) return nullptr;
  return *name;
}

}  // namespace

nlohmann::ordered_json get_audio_devices(const AppStateHandle& state, audio::Host& host) {
  std::optional<std::string> current;
  {
    auto s = lock_state(state);
    current = s->input_device;
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  // A failed listing leaves "devices" an empty array, and devices whose name cannot be read are
  // left out.
  if (auto list = host.input_devices()) {
    for (const auto& device : *list)
      if (auto name = device->name()) devices.push_back(*name);
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["devices"] = std::move(devices);
  answer["current"] = current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json(nullptr);
  answer["default"] = name_or_null(host.default_input_device());
  answer["output_default"] = name_or_null(host.default_output_device());
  return answer;
}

nlohmann::ordered_json get_audio_devices(const AppStateHandle& state) {
  auto host = audio::default_host();
  return get_audio_devices(state, *host);
}

nlohmann::json set_audio_device(const AppStateHandle& state, const std::string& name) {
  std::optional<std::string> value;
  // An empty name is stored as no value, which capture reads as the host's default input.
  if (!name.empty()) value = name;
  {
    auto s = lock_state(state);
    s->input_device = std::move(value);
  }
  return nullptr;
}

}  // namespace oxel
