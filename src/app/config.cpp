#include "app/config.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "app/json_decode.h"

namespace oxel {

namespace {

using nlohmann::json;

constexpr std::string_view kNotJson = "invalid config: not JSON, or a number out of range";

// The library hands on a non-integer number as a double, one rounding away from
// the float it was written for; its own text still comes through the SAX
// interface. These are the texts of the numbers directly inside the top-level
// object (by member, the last occurrence holding as in the parsed value) or
// array (by position; empty for an element that is no such number).
class TopLevelNumberTexts final : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, std::string, std::less<>> members;
  std::vector<std::string> elements;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t& text) override { return value(&text); }
  bool string(string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::string_view member(std::string_view name) const {
    auto it = members.find(name);
    return it == members.end() ? std::string_view() : std::string_view(it->second);
  }
  std::string_view element(std::size_t i) const {
    return i < elements.size() ? std::string_view(elements[i]) : std::string_view();
  }

 private:
  bool value(const string_t* text) {
    if (depth_ != 1) return true;
    if (root_is_array_) {
      elements.push_back(text ? *text : std::string());
    } else if (text) {
      members[key_] = *text;
    } else {
      members.erase(key_);
    }
    return true;
  }
  bool open(bool is_array) {
    value(nullptr);
    if (depth_++ == 0) root_is_array_ = is_array;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool root_is_array_ = false;
  std::string key_;
};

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
  const json value = json::parse(config_json, nullptr, false);
  if (value.is_discarded()) return make_error(std::string(kNotJson));
  TopLevelNumberTexts texts;
  json::sax_parse(config_json, &texts);

  static const json kNull;
  Config config;
  if (value.is_object()) {
    auto field = [&](const char* key) -> const json& {
      auto it = value.find(key);
      return it == value.end() ? kNull : *it;
    };
    auto r = read_fields(config, field("vad_threshold"), texts.member("vad_threshold"), field("silence_secs"),
                         texts.member("silence_secs"), field("language"), field("server_url"));
    if (!r) return r.error();
    return config;
  }
  if (value.is_array()) {
    if (value.size() < 4) return invalid_length(value.size(), "struct Config with 4 elements");
    if (value.size() > 4) return invalid_length(value.size(), "fewer elements in array");
    auto r = read_fields(config, value[0], texts.element(0), value[1], texts.element(1), value[2], value[3]);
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
  Config& c = *decoded;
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
