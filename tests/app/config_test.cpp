#include "app/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace oxel {
namespace {

using nlohmann::json;

TEST(GetConfig, InitialValuesInKeyOrder) {
  auto state = make_app_state();
  EXPECT_EQ(get_config(state).dump(), R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr"})");
}

TEST(GetConfig, FloatTexts) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.02f, "0.02"}, {1.2f, "1.2"},   {1.0f, "1.0"},    {0.1f, "0.1"},
      {-0.5f, "-0.5"}, {3e38f, "3e+38"}, {1e-45f, "1e-45"}, {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_json(c.value).dump(), c.text) << c.value;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(static_cast<float>(f32_to_json(c.value).get<double>()), c.value);
    }
  }
}

TEST(SetConfig, AppliesPresentFieldsOnly) {
  auto state = make_app_state();
  ASSERT_TRUE(set_config(state, json::parse(R"({"vad_threshold":1,"language":null,"extra":[1,{"a":2}]})")));
  EXPECT_EQ(get_config(state).dump(), R"({"vad_threshold":1.0,"silence_secs":1.2,"language":"fr"})");

  ASSERT_TRUE(set_config(state, json::parse(R"({"silence_secs":0.5,"language":"","server_url":"x"})")));
  auto s = lock_state(state);
  EXPECT_EQ(s->silence_secs, 0.5f);
  EXPECT_EQ(s->language, "");
  EXPECT_EQ(s->server_url, "x");
  EXPECT_EQ(s->vad_threshold, 1.0f);
}

TEST(SetConfig, EmptyObjectChangesNothing) {
  auto state = make_app_state();
  auto answer = set_config(state, json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(get_config(state).dump(), R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr"})");
}

TEST(SetConfig, ArrayForm) {
  auto state = make_app_state();
  ASSERT_TRUE(set_config(state, json::parse("[0.5, null, null, null]")));
  EXPECT_EQ(get_config(state).dump(), R"({"vad_threshold":0.5,"silence_secs":1.2,"language":"fr"})");
  ASSERT_TRUE(set_config(state, json::parse(R"([null, 2, "en", "http://h/api"])")));
  auto s = lock_state(state);
  EXPECT_EQ(s->silence_secs, 2.0f);
  EXPECT_EQ(s->language, "en");
  EXPECT_EQ(s->server_url, "http://h/api");
}

TEST(SetConfig, NumbersBeyondFloatRangeBecomeInfinite) {
  auto state = make_app_state();
  ASSERT_TRUE(set_config(state, json::parse(R"({"vad_threshold":1e39,"silence_secs":-1e300})")));
  EXPECT_EQ(get_config(state).dump(), R"({"vad_threshold":null,"silence_secs":null,"language":"fr"})");
  auto s = lock_state(state);
  EXPECT_TRUE(std::isinf(s->vad_threshold) && s->vad_threshold > 0);
  EXPECT_TRUE(std::isinf(s->silence_secs) && s->silence_secs < 0);
}

TEST(SetConfig, LargeIntegersRoundOnceToTheNearestFloat) {
  auto state = make_app_state();
  // 2^63 + 2^39 + 1: through a double it would round down twice.
  ASSERT_TRUE(set_config(state, json::parse(R"({"vad_threshold":9223372586610589697,"silence_secs":-9007199791611905})")));
  auto s = lock_state(state);
  EXPECT_EQ(s->vad_threshold, static_cast<float>(9223372586610589697ull));
  EXPECT_EQ(s->vad_threshold, 0x1.000002p63f);
  EXPECT_EQ(s->silence_secs, -0x1.000002p53f);
}

TEST(SetConfig, DecodingFailuresChangeNothing) {
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {R"("fast")", R"(invalid type: string "fast", expected struct Config)"},
      {"null", "invalid type: null, expected struct Config"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
      {"7", "invalid type: integer `7`, expected struct Config"},
      {"[0.5]", "invalid length 1, expected struct Config with 4 elements"},
      {"[0.5,null,null,null,null]", "invalid length 5, expected fewer elements in array"},
      {R"({"vad_threshold":"0.5","silence_secs":3})", R"(invalid type: string "0.5", expected f32)"},
      {R"({"silence_secs":3,"language":5})", "invalid type: integer `5`, expected a string"},
      {R"({"server_url":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"vad_threshold":[1]})", "invalid type: sequence, expected f32"},
      {R"([null,{},null,null])", "invalid type: map, expected f32"},
  };
  for (const auto& c : cases) {
    auto state = make_app_state();
    auto r = set_config(state, json::parse(c.config));
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.message(), c.error);
    auto s = lock_state(state);
    EXPECT_EQ(s->vad_threshold, 0.02f) << c.config;
    EXPECT_EQ(s->silence_secs, 1.2f) << c.config;
    EXPECT_EQ(s->language, "fr");
    EXPECT_EQ(s->server_url, default_server_url());
  }
}

}  // namespace
}  // namespace oxel
