#pragma once
// Reader messages for JSON values of the wrong shape, in the wording the page
// shows unchanged ("invalid type: string \"x\", expected f32").
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

Error invalid_type(const nlohmann::json& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);

// The nearest 32-bit float to the text of a JSON number, rounded once: beyond
// the float range an infinity, below it a zero, each of the number's sign.
float json_number_text_to_f32(std::string_view text);

// The nearest 32-bit float to a JSON number. A non-integer one is read from
// `text`, the number as it was written (the library's double would round a
// second time); without it, from the double.
float json_number_to_f32(const nlohmann::json& number, std::string_view text = {});

// Field readers: null counts as absent; a value of another kind is an error.
Result<std::optional<float>> read_optional_f32(const nlohmann::json& value,
                                               std::string_view number_text = {});
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);

}  // namespace oxel
