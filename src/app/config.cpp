#include "app/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/json_decode.h"

namespace oxel {

namespace {

Result<void> read_fields(Config& out, const nlohmann::json& vad, const nlohmann::json& silence,
                         const nlohmann::json& language, const nlohmann::json& server) {
  auto v = read_optional_f32(vad);
  if (!v) return v.error();
  auto s = read_optional_f32(silence);
  if (!s) return s.error();
  auto l = read_optional_string(language);
  if (!l) return l.error();
  auto u = read_optional_string(server);
  if (!u) return u.error();
  out = Config{*v, *s, std::move(*l), std::move(*u)};
  return {};
}

}  // namespace

Result<Config> decode_config(const nlohmann::json& value) {
  static const nlohmann::json kNull;
  Config config;
  if (value.is_object()) {
    auto field = [&](const char* key) -> const nlohmann::json& {
      auto it = value.find(key);
      return it == value.end() ? kNull : *it;
    };
    auto r = read_fields(config, field("vad_threshold"), field("silence_secs"), field("language"),
                         field("server_url"));
    if (!r) return r.error();
    return config;
  }
  if (value.is_array()) {
    if (value.size() < 4) return invalid_length(value.size(), "struct Config with 4 elements");
    if (value.size() > 4) return invalid_length(value.size(), "fewer elements in array");
    auto r = read_fields(config, value[0], value[1], value[2], value[3]);
    if (!r) return r.error();
    return config;
  }
  return invalid_type(value, "struct Config");
}

nlohmann::json f32_to_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
  *r.ptr = '\0';
  // The double nearest to the float's shortest text prints back as that text.
  return std::strtod(buf, nullptr);
}

nlohmann::ordered_json get_config(const AppStateHandle& state) {
  float vad, silence;
  std::string language;
  {
    auto s = lock_state(state);
    vad = s->vad_threshold;
    silence = s->silence_secs;
    language = s->language;
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["vad_threshold"] = f32_to_json(vad);
  answer["silence_secs"] = f32_to_json(silence);
  answer["language"] = std::move(language);
  return answer;
}

Result<nlohmann::json> set_config(const AppStateHandle& state, const nlohmann::json& config) {
  auto decoded = decode_config(config);
  if (!decoded) return decoded.error();
  Config& c = *decoded;
  {
    auto s = lock_state(state);
    if (c.vad_threshold) s->vad_threshold = *c.vad_threshold;
    if (c.silence_secs) s->silence_secs = *c.silence_secs;
    if (c.language) s->language = std::move(*c.language);
    if (c.server_url) s->server_url = std::move(*c.server_url);
  }
  return nlohmann::json(nullptr);
}

}  // namespace oxel
