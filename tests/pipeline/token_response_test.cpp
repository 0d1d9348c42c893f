/*
 * Tests the JSON codec for the token response record. Decoding must yield the four fields or fail
 * with one fixed message, and encoding must write all four keys in a fixed order. The decoder
 * cases run as one parameterized test, each named after its case through PrintTo and the name
 * generator. The encoder is checked against literal output and by round trips through the decoder.
 */
#include "pipeline/token_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace oxel {
namespace {

using std::nullopt;

// One decoder case; an empty expected value means the body must be rejected.
struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<TokenResponse> expected;  // none: undecodable
};

// Lets gtest print a failing case by its name instead of its raw body bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTokenResponse : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTokenResponse, GivesTheRecordOrTheDecodeText) {
  const auto& c = GetParam();
  auto decoded = decode_token_response(c.body);
  // Every rejection, whatever its cause, gives this single message.
  if (!c.expected) {
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.message(), "error decoding response body");
  } else {
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(*decoded, *c.expected);
  }
}

// The record with both optional names absent, which several bodies below decode to.
const TokenResponse kBare{"a@b.c", "t", nullopt, nullopt};

// email and api_token must be strings. ai_name and pilot_name may be missing or null, and an empty
// string stays distinct from null. A repeated key rejects the body even when one of its values is
// null, as do wrong types and stray text. Only space, tab, CR and LF count as blank around the
// object; form feed, vertical tab, no-break space, a byte order mark and ill-formed UTF-8 are
// rejected. Five thousand levels of nesting inside a skipped member must still decode.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTokenResponse,
    ::testing::Values(
        DecodeCase{"full", R"({"email":"a@b.c","api_token":"t","ai_name":"Nova","pilot_name":"Kit"})",
                   TokenResponse{"a@b.c", "t", "Nova", "Kit"}},
        DecodeCase{"only_required", R"({"email":"a@b.c","api_token":"t"})", kBare},
        DecodeCase{"names_null", R"({"email":"a@b.c","api_token":"t","ai_name":null,"pilot_name":null})", kBare},
        DecodeCase{"empty_callsign", R"({"email":"a@b.c","api_token":"t","pilot_name":""})",
                   TokenResponse{"a@b.c", "t", nullopt, ""}},
        DecodeCase{"order_free", R"({"pilot_name":"K","api_token":"t","email":"a@b.c"})",
                   TokenResponse{"a@b.c", "t", nullopt, "K"}},
        DecodeCase{"white_space_around", " \t\r\n{\"email\" : \"a@b.c\", \"api_token\":\"t\"}\n\r\t ", kBare},
        DecodeCase{"extra_members_skipped",
                   R"({"email":"a@b.c","extra":1,"api_token":"t","x":{"email":[1,{"api_token":2}]},"x":null})",
                   kBare},
        DecodeCase{"deep_skipped_value",
                   R"({"email":"a@b.c","api_token":"t","deep":)" + std::string(5000, '[') +
                       std::string(5000, ']') + "}",
                   kBare},
        DecodeCase{"unicode", R"({"email":"\u00e9@b.c","api_token":"t\ud83d\ude00"})",
                   TokenResponse{"\xC3\xA9@b.c", "t\xF0\x9F\x98\x80", nullopt, nullopt}},
        DecodeCase{"empty_texts", R"({"email":"","api_token":""})", TokenResponse{"", "", nullopt, nullopt}},
        DecodeCase{"repeated_email", R"({"email":"a@b.c","email":"d@e.f","api_token":"t"})", nullopt},
        DecodeCase{"repeated_name", R"({"email":"a","api_token":"t","ai_name":null,"ai_name":"x"})", nullopt},
        DecodeCase{"missing_token", R"({"email":"a@b.c"})", nullopt},
        DecodeCase{"missing_email", R"({"api_token":"t"})", nullopt},
        DecodeCase{"null_token", R"({"email":"a@b.c","api_token":null})", nullopt},
        DecodeCase{"number_email", R"({"email":1,"api_token":"t"})", nullopt},
        DecodeCase{"number_ai_name", R"({"email":"a","api_token":"t","ai_name":5})", nullopt},
        DecodeCase{"object_pilot_name", R"({"email":"a","api_token":"t","pilot_name":{}})", nullopt},
        DecodeCase{"array_ai_name", R"({"email":"a","api_token":"t","ai_name":["x"]})", nullopt},
        DecodeCase{"bool_token", R"({"email":"a","api_token":true})", nullopt},
        DecodeCase{"key_case_matters", R"({"Email":"a","api_token":"t"})", nullopt},
        DecodeCase{"trailing_text", R"({"email":"a","api_token":"t"} x)", nullopt},
        DecodeCase{"two_objects", R"({"email":"a","api_token":"t"}{})", nullopt},
        DecodeCase{"array_body", R"([{"email":"a","api_token":"t"}])", nullopt},
        DecodeCase{"string_body", R"("x")", nullopt}, DecodeCase{"empty_body", "", nullopt},
        DecodeCase{"truncated", R"({"email":"a","api_token":"t")", nullopt},
        DecodeCase{"form_feed_is_not_blank", "\f{\"email\":\"a\",\"api_token\":\"t\"}", nullopt},
        DecodeCase{"vertical_tab_is_not_blank", "{\"email\":\"a\",\"api_token\":\"t\"}\v", nullopt},
        DecodeCase{"no_break_space_is_not_blank", "\xC2\xA0{\"email\":\"a\",\"api_token\":\"t\"}", nullopt},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF{\"email\":\"a\",\"api_token\":\"t\"}", nullopt},
        DecodeCase{"byte_order_mark_after_blank", " \xEF\xBB\xBF{\"email\":\"a\",\"api_token\":\"t\"}", nullopt},
        DecodeCase{"byte_order_mark_after", "{\"email\":\"a\",\"api_token\":\"t\"}\xEF\xBB\xBF", nullopt},
        DecodeCase{"invalid_utf8", "{\"email\":\"\xC3(\",\"api_token\":\"t\"}", nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent names are written as null and not left out, and an empty name stays an empty string.
TEST(EncodeTokenResponse, FourKeysInOrderCompactWithNulls) {
  EXPECT_EQ(encode_token_response({"a@b.c", "t", "Nova", "Kit"}),
            R"({"email":"a@b.c","api_token":"t","ai_name":"Nova","pilot_name":"Kit"})");
  EXPECT_EQ(encode_token_response(kBare), R"({"email":"a@b.c","api_token":"t","ai_name":null,"pilot_name":null})");
  EXPECT_EQ(encode_token_response({"", "", nullopt, ""}), R"({"email":"","api_token":"","ai_name":null,"pilot_name":""})");
}

TEST(EncodeTokenResponse, RoundTripsThroughTheDecoder) {
  // Quotes, backslashes, a newline and a control byte must survive encoding and decoding
  // unchanged.
  for (const TokenResponse& r : {TokenResponse{"é\"\\\n", "t\x01", "N", ""}, kBare}) {
    auto back = decode_token_response(encode_token_response(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
}

// An ill-formed byte is written as U+FFFD instead of making the encoder throw.
TEST(EncodeTokenResponse, BrokenUtf8IsRepairedNotThrown) {
  EXPECT_EQ(encode_token_response({"\xFF", "t", nullopt, nullopt}),
            "{\"email\":\"\xEF\xBF\xBD\",\"api_token\":\"t\",\"ai_name\":null,\"pilot_name\":null}");
}

}  // namespace
}  // namespace oxel
