#pragma once
// The settings record of the configuration commands.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "platform/result.h"

namespace oxel {

struct Config {
  std::optional<float> vad_threshold;
  std::optional<float> silence_secs;
  std::optional<std::string> language;
  std::optional<std::string> server_url;
};

// Object form (unknown keys skipped, null = absent) or array form of exactly
// four elements in field order.
Result<Config> decode_config(const nlohmann::json& value);

// The shortest decimal that reads back as the same 32-bit float, as a JSON
// number (0.02f -> 0.02); null when not finite.
nlohmann::json f32_to_json(float value);

// {"vad_threshold":..,"silence_secs":..,"language":..} in that order.
nlohmann::ordered_json get_config(const AppStateHandle& state);

// Answers null; a config that does not decode changes nothing.
Result<nlohmann::json> set_config(const AppStateHandle& state, const nlohmann::json& config);

}  // namespace oxel
