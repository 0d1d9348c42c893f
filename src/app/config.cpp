#include "app/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "app/json_decode.h"
#include "pipeline/json_skim.h"

namespace oxel {

namespace {

using nlohmann::json;

constexpr std::string_view kNotJson = "invalid config: not JSON, or a number out of range";

constexpr std::array<std::string_view, 4> kMembers = {"vad_threshold", "silence_secs", "language",
                                                      "server_url"};

// The four members of the object form, the last one holding when repeated, as
// in any JSON value; the array form is read whole. Skipped values are converted
// all the same: one the JSON library refuses makes the config no JSON.
JsonMember config_member(std::span<const JsonStep> path, std::string_view key) {
  const bool skipped = path.empty() && std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end();
  return skipped ? JsonMember::skip : JsonMember::last;
}

Result<void> read_fields(Config& out, const json& vad, std::string_view vad_text, const json& silence,
                         std::string_view silence_text, const json& language, const json& server) {
  auto v = read_optional_f32(vad, vad_text);
  if (!v) return v.error();
  auto s = read_optional_f32(silence, silence_text);
  if (!s) return s.error();
  auto l = read_optional_string(language);
  if (!l) return l.error();
  auto u = read_optional_string(server);
  if (!u) return u.error();
  out = Config{*v, *s, std::move(*l), std::move(*u)};
  return {};
}

}  // namespace

Result<Config> decode_config(std::string_view config_json) {
  // The floats are read from the numbers' texts: the library's double is one
  // rounding away from the float they were written for.
  static const JsonRules kRules{
      .members = config_member, .convert_skipped = true, .allow_byte_order_mark = true, .number_texts = true};
  const auto read = read_json(config_json, kRules);
  if (!read) return make_error(std::string(kNotJson));
  const json& value = read->value;
  Config config;
  if (value.is_object()) {
    auto r = read_fields(config, json_member(value, "vad_threshold"), read->number_text("/vad_threshold"),
                         json_member(value, "silence_secs"), read->number_text("/silence_secs"),
                         json_member(value, "language"), json_member(value, "server_url"));
    if (!r) return r.error();
    return config;
  }
  if (value.is_array()) {
    if (value.size() < 4) return invalid_length(value.size(), "struct Config with 4 elements");
    if (value.size() > 4) return invalid_length(value.size(), "fewer elements in array");
    auto r = read_fields(config, value[0], read->number_text("/0"), value[1], read->number_text("/1"),
                         value[2], value[3]);
    if (!r) return r.error();
    return config;
  }
  return invalid_type(value, "struct Config");
}

std::string f32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  // Written as a float: 1.0, not 1.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string get_config(const AppStateHandle& state) {
  float vad, silence;
  std::string language;
  {
    auto s = lock_state(state);
    vad = s->vad_threshold;
    silence = s->silence_secs;
    language = s->language;
  }
  // Built as text: the library would print each float through a double, longer
  // than its own shortest form (0.01000281f as 0.010002810000000001).
  return R"({"vad_threshold":)" + f32_json_text(vad) + R"(,"silence_secs":)" + f32_json_text(silence) +
         R"(,"language":)" + json(language).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

Result<json> set_config(const AppStateHandle& state, std::string_view config_json) {
  auto decoded = decode_config(config_json);
  if (!decoded) return decoded.error();
  return apply_config(state, std::move(*decoded));
}

Result<json> apply_config(const AppStateHandle& state, Config c) {
  {
    auto s = lock_state(state);
    if (c.vad_threshold) s->vad_threshold = *c.vad_threshold;
    if (c.silence_secs) s->silence_secs = *c.silence_secs;
    if (c.language) s->language = std::move(*c.language);
    if (c.server_url) s->server_url = std::move(*c.server_url);
  }
  return json(nullptr);
}

}  // namespace oxel
