/*
 * Builds the error texts for JSON fields of the wrong kind and turns JSON numbers into 32-bit
 * floats with a single rounding, reading the number's source text when it is given. The
 * optional-field readers combine both and treat null as absent.
 */
#include "app/json_decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pipeline/json_skim.h"

namespace oxel {

namespace {

std::string shortest_double(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // to_chars gives the shortest round-trip form, which drops the fraction of whole values, so 2.0
  // prints as "2" and gets ".0" appended. A form that already has a point or an exponent, such as
  // "1e+20", is left alone.
  if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float:
      return "floating point `" + shortest_double(value.get<double>()) + "`";
    case T::string:
      return "string " + nlohmann::json(value.get<std::string>()).dump();
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const nlohmann::json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

float json_number_text_to_f32(std::string_view text) {
  float value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // On result_out_of_range, from_chars leaves value untouched, so the direction is found below.
  // Any other outcome returns value, which stays 0 if nothing was parsed.
  if (r.ec != std::errc::result_out_of_range) return value;
  // Out of range either way; the double tells which way.
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  // A magnitude of at least 1 means overflow, so "1e40" gives infinity; below 1 it underflowed, so
  // "1e-50" gives zero. The sign is taken from the text, so "-1e-50" yields -0.0f.
  const float magnitude = std::fabs(d) >= 1 ? std::numeric_limits<float>::infinity() : 0.0f;
  return std::copysign(magnitude, text.starts_with('-') ? -1.0f : 1.0f);
}

float json_number_to_f32(const nlohmann::json& number, std::string_view text) {
  // Integers round once, straight to float; through double they could round twice.
  if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
  if (!text.empty()) return json_number_text_to_f32(text);
  const double d = number.get<double>();
  // Halfway between FLT_MAX and the next (unrepresentable) float: at or beyond
  // it, round-to-nearest gives an infinity. Casting such a double is undefined.
  constexpr double kOverflow = 3.4028235677973366e38;
  // Only finite doubles need this test: infinities and NaN convert to float as they are.
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

Result<std::optional<float>> read_optional_f32(const nlohmann::json& value, std::string_view number_text) {
  if (value.is_null()) return std::optional<float>{};
  if (!value.is_number()) return invalid_type(value, "f32");
  return std::optional<float>{json_number_to_f32(value, number_text)};
}

Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value) {
  std::optional<std::string> text;
  if (!read_optional_text(value, text)) return invalid_type(value, "a string");
  return text;
}

}  // namespace oxel
