#pragma once
// The microphone list and choice behind the settings tab.
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_state.h"
#include "platform/audio.h"

namespace oxel {

// {"devices":[...],"current":..,"default":..,"output_default":..}; device errors give [] or null.
nlohmann::ordered_json get_audio_devices(const AppStateHandle& state, audio::Host& host);
nlohmann::ordered_json get_audio_devices(const AppStateHandle& state);

// An empty name returns to the system default. Answers null.
nlohmann::json set_audio_device(const AppStateHandle& state, const std::string& name);

}  // namespace oxel
