/*
 * Tests the config exchange on the shared app state. get_config writes vad_threshold, silence_secs
 * and language as one JSON object in a fixed key order, with each float as its shortest text.
 * set_config reads either an object with optional fields or a four-element array, and writes the
 * values present into the state. The float checks sweep ranges of bit patterns, compare against
 * std::to_chars and read every printed value back. The set checks show that decimal and large
 * integer text rounds once, straight to float, and that a decoding error leaves all four fields at
 * their defaults.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace oxel {
namespace {

using nlohmann::json;

TEST(GetConfig, InitialValuesInKeyOrder) {
  auto state = make_app_state();
  // A fresh state holds 0.02, 1.2 and "fr". server_url never appears in this answer.
  EXPECT_EQ(get_config(state), R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr"})");
}

TEST(GetConfig, FloatTexts) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.02f, "0.02"},
      {1.2f, "1.2"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-0.5f, "-0.5"},
      {3e38f, "3e+38"},
      {1e-45f, "1e-45"},
      {0.01000281f, "0.01000281"},  // through a double: 0.010002810000000001
      {0.5000444f, "0.5000444"},    // through a double: 0.5000444000000001
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  // An integral value keeps its ".0" (1.0f gives "1.0"). Exponents take the to_chars form "3e+38".
  // Every infinity or NaN becomes the JSON literal null, since JSON has no such number.
  for (const auto& c : cases) EXPECT_EQ(f32_json_text(c.value), c.text) << c.value;
}

// bit_cast keeps the 32 bits as they are, so counting up through positive bit patterns visits
// adjacent floats in increasing order.
float float_of_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// The float's own shortest text, as std::to_chars writes it (".0" closing an integer).
std::string shortest_text(float f) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string text(buf, r.ptr);
  // to_chars with no format gives the shortest text that reads back as the same float. An integer
  // such as 2 comes out as "2", so ".0" is added when there is neither a point nor an exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Every answer holds each float as its shortest text, which reads back as that float.
void expect_answers_shortest_texts(std::uint32_t first, std::uint32_t last, std::uint32_t step) {
  auto state = make_app_state();
  int wrong = 0;
  // The counter is 64-bit, so adding step after last never wraps back below it. Five failures end
  // the sweep.
  for (std::uint64_t bits = first; bits <= last && wrong < 5; bits += step) {
    const float vad = float_of_bits(static_cast<std::uint32_t>(bits));
    // Setting silence to the float just toward zero puts two neighbouring floats in each answer,
    // and a printer with too few digits could not tell them apart.
    const float silence = std::nextafter(vad, 0.0f);
    {
      // The lock guard ends with this block, so it is not held while get_config runs.
      auto s = lock_state(state);
      s->vad_threshold = vad;
      s->silence_secs = silence;
    }
    const std::string answer = get_config(state);
    const std::string expected = R"({"vad_threshold":)" + shortest_text(vad) + R"(,"silence_secs":)" +
                                 shortest_text(silence) + R"(,"language":"fr"})";
    if (answer != expected) {
      ++wrong;
      ADD_FAILURE() << answer << " != " << expected;
      // A wrong answer skips the reread, since parsing it would only report the same bits again.
      continue;
    }
    const auto parsed = json::parse(answer);
    for (const auto& [key, value] : {std::pair{"vad_threshold", vad}, std::pair{"silence_secs", silence}}) {
      const std::string text = parsed[key].dump();
      float back = 0;
      // back starts at 0 and every swept value is nonzero, so a text that from_chars cannot read
      // fails the comparison too.
      std::from_chars(text.data(), text.data() + text.size(), back);
      if (back != value) {
        ++wrong;
        ADD_FAILURE() << text << " reads back as " << back << ", not " << value;
      }
    }
  }
}

TEST(GetConfig, EveryFloatAnswersItsShortestText) {
  // The first sweep takes every 997th float from 1e-3 to 1e3. The next two take all 40001 floats
  // around 0.01 and 0.5, where the table above shows that printing through a double adds digits.
  expect_answers_shortest_texts(bits_of(1e-3f), bits_of(1e3f), 997);
  expect_answers_shortest_texts(bits_of(0.01f) - 20000, bits_of(0.01f) + 20000, 1);
  expect_answers_shortest_texts(bits_of(0.5f) - 20000, bits_of(0.5f) + 20000, 1);
}

TEST(GetConfig, LanguageIsAJsonString) {
  auto state = make_app_state();
  lock_state(state)->language = "fr \"CA\"\n\xff";  // a byte that is no UTF-8 becomes U+FFFD
  const std::string answer = get_config(state);
  // Only the fixed prefix is compared as bytes. The parsed value shows that the quote and the
  // newline came through escaped.
  EXPECT_TRUE(answer.starts_with(R"({"vad_threshold":0.02,"silence_secs":1.2,"language":)")) << answer;
  EXPECT_EQ(json::parse(answer)["language"], "fr \"CA\"\n\uFFFD");
}

TEST(SetConfig, AppliesPresentFieldsOnly) {
  auto state = make_app_state();
  // A null or absent key leaves its field alone. Unknown keys, nested values included, are
  // skipped. The integer 1 is stored as 1.0f and printed as "1.0".
  ASSERT_TRUE(set_config(state, R"({"vad_threshold":1,"language":null,"extra":[1,{"a":2}]})"));
  EXPECT_EQ(get_config(state), R"({"vad_threshold":1.0,"silence_secs":1.2,"language":"fr"})");

  // get_config does not report server_url, so it is read from the state. An empty string is stored
  // as given, unlike null.
  ASSERT_TRUE(set_config(state, R"({"silence_secs":0.5,"language":"","server_url":"x"})"));
  auto s = lock_state(state);
  EXPECT_EQ(s->silence_secs, 0.5f);
  EXPECT_EQ(s->language, "");
  EXPECT_EQ(s->server_url, "x");
  EXPECT_EQ(s->vad_threshold, 1.0f);
}

TEST(SetConfig, EmptyObjectChangesNothing) {
  auto state = make_app_state();
  auto answer = set_config(state, "{}");
  ASSERT_TRUE(answer);
  // On success the result holds a JSON value, null here, and the defaults stay in place.
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(get_config(state), R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr"})");
}

TEST(SetConfig, ArrayForm) {
  auto state = make_app_state();
  // The array positions are vad_threshold, silence_secs, language and server_url, in that order. A
  // null leaves its field unchanged.
  ASSERT_TRUE(set_config(state, "[0.5, null, null, null]"));
  EXPECT_EQ(get_config(state), R"({"vad_threshold":0.5,"silence_secs":1.2,"language":"fr"})");
  ASSERT_TRUE(set_config(state, R"([null, 2, "en", "http://h/api"])"));
  auto s = lock_state(state);
  EXPECT_EQ(s->silence_secs, 2.0f);
  EXPECT_EQ(s->language, "en");
  EXPECT_EQ(s->server_url, "http://h/api");
}

TEST(SetConfig, NumbersBeyondFloatRangeBecomeInfinite) {
  auto state = make_app_state();
  // Both numbers fit a double but exceed float's largest finite value (about 3.4e38), so each
  // becomes an infinity of its own sign. 1e400, beyond double, is rejected in the failure table.
  ASSERT_TRUE(set_config(state, R"({"vad_threshold":1e39,"silence_secs":-1e300})"));
  EXPECT_EQ(get_config(state), R"({"vad_threshold":null,"silence_secs":null,"language":"fr"})");
  auto s = lock_state(state);
  EXPECT_TRUE(std::isinf(s->vad_threshold) && s->vad_threshold > 0);
  EXPECT_TRUE(std::isinf(s->silence_secs) && s->silence_secs < 0);
}

TEST(SetConfig, NumbersBelowFloatRangeBecomeZeroOrTheSmallestFloat) {
  auto state = make_app_state();
  ASSERT_TRUE(set_config(state, R"({"vad_threshold":1e-50,"silence_secs":-1e-300})"));
  {
    auto s = lock_state(state);
    EXPECT_EQ(s->vad_threshold, 0.0f);
    EXPECT_FALSE(std::signbit(s->vad_threshold));
    EXPECT_EQ(s->silence_secs, 0.0f);
    EXPECT_TRUE(std::signbit(s->silence_secs));
  }
  // denorm_min is about 1.4e-45, so half of it is about 7e-46. 8e-46 lies above that halfway point
  // and rounds to -denorm_min, while 1e-50 and -1e-300 above fell to signed zeros.
  ASSERT_TRUE(set_config(state, "[1e-45, -8e-46, null, null]"));
  auto s = lock_state(state);
  EXPECT_EQ(s->vad_threshold, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(s->silence_secs, -std::numeric_limits<float>::denorm_min());
}

// The exact decimal of the double halfway between `f` and the next float up,
// nudged just above or below it: far closer to the halfway double than to any
// other, so a reading through double lands on the tie and rounds it to even.
std::string near_halfway_text(float f, bool above) {
  // Two adjacent floats need at most 25 significant bits for their sum, so the double sum and the
  // halving are exact.
  const double half = (static_cast<double>(f) +
                       static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()))) /
                      2;
  char buf[128];
  // A double's exact decimal expansion is finite, so this prints it in full.
  std::snprintf(buf, sizeof buf, "%.70e", half);  // exact: the digits end long before 70
  std::string text(buf);
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  // Adding "1" puts the text just above the tie. Turning the final 5 into 4 and adding "9999" puts
  // it just below: "2.5e+00" becomes "2.51e+00" or "2.49999e+00".
  digits.erase(digits.find_last_not_of('0') + 1);  // ends in 5, as every halfway point
  if (above) {
    digits += "1";
  } else {
    digits.back() = '4';
    digits += "9999";
  }
  return digits + text.substr(e);
}

TEST(SetConfig, NumbersRoundOnceFromTheirText) {
  auto state = make_app_state();
  // Halfway between 1 and the next float, plus a little; a double holds only the tie.
  ASSERT_TRUE(set_config(state, R"({"vad_threshold":1.0000000596046448})"));
  // The expected value is the float right after 1, as the text lies above the midpoint 1+2^-24.
  // The tie alone would round to even, giving 1.0f.
  EXPECT_EQ(lock_state(state)->vad_threshold, 0x1.000002p0f);

  int wrong = 0;
  // Every 99991st float is checked. The above text goes through the object form and must give the
  // next float; the below text goes through the array form and must give f. This covers both
  // decoding paths whatever parity f has.
  for (std::uint64_t bits = bits_of(1e-3f); bits <= bits_of(1e3f) && wrong < 5; bits += 99991) {
    const float f = float_of_bits(static_cast<std::uint32_t>(bits));
    const std::string up = near_halfway_text(f, true), down = near_halfway_text(f, false);
    ASSERT_TRUE(set_config(state, R"({"vad_threshold":)" + up + "}"));
    ASSERT_TRUE(set_config(state, "[null, " + down + ", null, null]"));
    auto s = lock_state(state);
    if (s->vad_threshold != std::nextafter(f, std::numeric_limits<float>::infinity())) {
      ++wrong;
      ADD_FAILURE() << up << " read as " << s->vad_threshold;
    }
    if (s->silence_secs != f) {
      ++wrong;
      ADD_FAILURE() << down << " read as " << s->silence_secs;
    }
  }
}

TEST(SetConfig, LargeIntegersRoundOnceToTheNearestFloat) {
  auto state = make_app_state();
  // 2^63 + 2^39 + 1: through a double it would round down twice.
  ASSERT_TRUE(set_config(state, R"({"vad_threshold":9223372586610589697,"silence_secs":-9007199791611905})"));
  auto s = lock_state(state);
  EXPECT_EQ(s->vad_threshold, static_cast<float>(9223372586610589697ull));
  EXPECT_EQ(s->vad_threshold, 0x1.000002p63f);
  // 9007199791611905 is 2^53+2^29+1. Doubles there step by 2, and it rounds to 2^53+2^29, exactly
  // halfway between floats spaced 2^30 apart; that tie goes to even 2^53. Rounding once gives the
  // float above.
  EXPECT_EQ(s->silence_secs, -0x1.000002p53f);
}

TEST(SetConfig, IntegersBeyondSixtyFourBitsRoundOnce) {
  auto state = make_app_state();
  // 2^65 + 2^41 + 1: too large for a 64-bit integer; through a double it would round down twice.
  ASSERT_TRUE(
      set_config(state, R"({"vad_threshold":36893490346442358785,"silence_secs":-36893490346442358785})"));
  auto s = lock_state(state);
  // This is the 2^63 case scaled by four, and it is beyond any 64-bit integer, so the rounding has
  // to come from the digits themselves.
  EXPECT_EQ(s->vad_threshold, 0x1.000002p65f);
  EXPECT_EQ(s->silence_secs, -0x1.000002p65f);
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
      {"", "invalid config: not JSON, or a number out of range"},
      {R"({"vad_threshold":0.5)", "invalid config: not JSON, or a number out of range"},
      {R"({"vad_threshold":1e400})", "invalid config: not JSON, or a number out of range"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh state. In the language case silence_secs 3 decodes before the
    // failure, yet it is not stored, so nothing from a partly decoded config is applied.
    auto state = make_app_state();
    auto r = set_config(state, c.config);
    ASSERT_FALSE(r) << c.config;
    // Wrong-shaped JSON names the type it met and the type expected. Text that is not JSON, is cut
    // short or holds a number beyond double range shares one message.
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
