#pragma once
// Reader messages for JSON values of the wrong shape, in the wording the page
// shows unchanged ("invalid type: string \"x\", expected f32").
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/result.h"

namespace oxel {

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

Error invalid_type(const nlohmann::json& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);

// The nearest 32-bit float to a JSON number; beyond the float range an infinity.
float json_number_to_f32(const nlohmann::json& number);

// Field readers: null counts as absent; a value of another kind is an error.
Result<std::optional<float>> read_optional_f32(const nlohmann::json& value);
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);

}  // namespace oxel
