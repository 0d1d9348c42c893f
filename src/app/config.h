#pragma once
// The settings record of the configuration commands.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/result.h"

namespace oxel {

struct Config {
  std::optional<float> vad_threshold;
  std::optional<float> silence_secs;
  std::optional<std::string> language;
  std::optional<std::string> server_url;
};

// A JSON text in object form (unknown keys skipped, null = absent) or array
// form of exactly four elements in field order. The floats are read from the
// numbers' own texts.
Result<Config> decode_config(std::string_view config_json);

// The shortest decimal that reads back as the same 32-bit float, as a JSON
// number text (0.02f -> "0.02", 1.0f -> "1.0"); "null" when not finite.
std::string f32_json_text(float value);

// The JSON text {"vad_threshold":..,"silence_secs":..,"language":..}, in that order.
std::string get_config(const AppStateHandle& state);

// Answers null; a config that does not decode changes nothing.
Result<nlohmann::json> set_config(const AppStateHandle& state, std::string_view config_json);
// The same for a config decoded already (the `set_config` command's argument).
Result<nlohmann::json> apply_config(const AppStateHandle& state, Config config);

}  // namespace oxel
