/*
 * Checks decode_command_response against the two shapes a body may take. One is an object with
 * optional copilot_message, audio_b64 and tool_call members. The other is a three-element array
 * holding tool_call, message and audio in that order, where tool_call is itself an object or a
 * two-element array. Accepted bodies must equal the expected CommandResponse exactly, and refused
 * ones must fail with one fixed message whatever the cause. Unknown members are skipped without
 * conversion, while read members must be valid, appear once and have the right type.
 */
#include "pipeline/command_response.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using nlohmann::json;

// One accepted body and the response it must equal; a default-constructed CommandResponse has no
// call, message or audio, as the "{}" and all-null cases expect.
struct Accepted {
  const char* body;
  CommandResponse expected;
};

TEST(CommandResponse, AcceptedForms) {
  // Built from the decoded parts so the object form, the two-element array form and the
  // array-of-three form are all compared against one value.
  const ToolCall shields{"set_shields", json{{"preset", "front"}}};
  const Accepted cases[] = {
      {"{}", {}},
      {" \t\r\n{}\n ", {}},
      {"\r\n[null,\"ok\",null] \t", {std::nullopt, "ok", std::nullopt}},
      {R"({"copilot_message":null,"audio_b64":null,"tool_call":null})", {}},
      {R"({"copilot_message":"Compris","audio_b64":"UklGRg=="})", {std::nullopt, "Compris", "UklGRg=="}},
      {R"({"copilot_message":""})", {std::nullopt, "", std::nullopt}},
      // Members in any order; other members skipped whatever their value, even twice.
      {R"({"extra":[1,{"x":2}],"copilot_message":"ok","extra":null,"tool_call":{"parameters":{"preset":"front"},"tool_name":"set_shields","why":1}})",
       {shields, "ok", std::nullopt}},
      {R"({"tool_call":["set_shields",{"preset":"front"}]})", {shields, std::nullopt, std::nullopt}},
      {R"({"tool_call":{"tool_name":"navigation","parameters":null}})",
       {ToolCall{"navigation", nullptr}, std::nullopt, std::nullopt}},
      // Inside `parameters` a repeated key is an ordinary JSON value: the last one holds.
      {R"({"tool_call":{"tool_name":"t","parameters":{"a":1,"a":2}}})",
       {ToolCall{"t", json{{"a", 2}}}, std::nullopt, std::nullopt}},
      {R"([["set_shields",{"preset":"front"}],"ok",null])", {shields, "ok", std::nullopt}},
      {R"([{"tool_name":"set_shields","parameters":{"preset":"front"}},null,"QUJD"])",
       {shields, std::nullopt, "QUJD"}},
      {R"([null,null,null])", {}},
      {R"({"copilot_message":"\u00e9t\u00e9 \ud83d\ude80"})", {std::nullopt, "été 🚀", std::nullopt}},
      // Skipped values are not converted: numbers beyond the double range, lone surrogates.
      {R"({"copilot_message":"hi","extra":1e400})", {std::nullopt, "hi", std::nullopt}},
      {R"({"extra":[-1e999,{"a":"\ud800"}],"copilot_message":"hi","note":"\udc00"})",
       {std::nullopt, "hi", std::nullopt}},
      {R"({"tool_call":{"tool_name":"t","why":1e400,"parameters":null,"note":"\ud800"}})",
       {ToolCall{"t", nullptr}, std::nullopt, std::nullopt}},
      {R"([{"tool_name":"t","parameters":1,"x":1e400},null,null])",
       {ToolCall{"t", 1}, std::nullopt, std::nullopt}},
  };
  // ASSERT stops at a failed decode so *r is never read from an empty result; the body is streamed
  // so the failing case is named.
  for (const auto& c : cases) {
    auto r = decode_command_response(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.expected) << c.body;
  }
}

// Each body must fail with the same message, whether the cause is non-JSON text, an extra blank, a
// repeated read member, a wrong type or length, or an invalid string, so callers cannot tell the
// causes apart.
TEST(CommandResponse, RefusedAnswersLoseEverything) {
  const char* cases[] = {
      "",
      "<html><body>Bad gateway</body></html>",
      R"({"copilot_message":"ok")",                        // truncated
      R"({"copilot_message":"ok"} x)",                     // trailing garbage
      R"({"copilot_message":"ok"}{})",                     // two values
      "\xEF\xBB\xBF{}",                                    // a byte-order mark is no blank
      " \xEF\xBB\xBF{}",
      "{}\xEF\xBB\xBF",
      "\f{}",  // nor are form feed, vertical tab and no-break space
      "{}\v",
      "\xC2\xA0{}",
      R"({"copilot_message":"a","copilot_message":"b"})",  // a member twice
      R"({"tool_call":null,"tool_call":null})",
      R"({"audio_b64":"a","audio_b64":null})",
      R"({"tool_call":{"tool_name":"a","tool_name":"b","parameters":1}})",
      R"({"tool_call":{"tool_name":"a","parameters":1,"parameters":2}})",
      R"([{"tool_name":"a","parameters":1,"parameters":2},null,null])",
      R"({"copilot_message":42})",  // wrong types
      R"({"audio_b64":true})",
      R"({"copilot_message":"ok","tool_call":{"tool_name":"set_shields"}})",  // parameters missing
      R"({"tool_call":{"parameters":{}}})",
      R"({"tool_call":{"tool_name":7,"parameters":{}}})",
      R"({"tool_call":"set_shields"})",
      R"({"tool_call":["set_shields"]})",
      R"({"tool_call":["set_shields",{},1]})",
      R"([null,null])",  // wrong array lengths
      R"([null,null,null,null])",
      R"("text")",
      "null",
      "42",
      "true",
      "{\"copilot_message\":\"\xff\xfe\"}",  // not UTF-8
      R"({"copilot_message":"\ud800"})",     // lone surrogate
      "{\"copilot_message\":\"a\nb\"}",      // raw control character
      "{'copilot_message':'ok'}",
      // Read members keep their strictness; skipped ones must still be JSON.
      R"({"tool_call":{"tool_name":"t","parameters":1e400}})",
      R"({"tool_call":{"tool_name":"t","parameters":{"a":"\ud800"}}})",
      R"(["\ud800",null,null])",
      R"({"copilot_message":"hi","extra":01})",
      R"({"copilot_message":"hi","extra":"\x"})",
      "{\"copilot_message\":\"hi\",\"extra\":\"\xff\"}",
      R"({"copilot_message":"hi","extra":1e400)",
  };
  for (const char* body : cases) {
    auto r = decode_command_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.message(), "error decoding response body") << body;
  }
}

// Wraps depth pairs of brackets as the parameters value, giving "[[]]" for depth 2; 100 levels
// must decode while 100000 must be refused.
TEST(CommandResponse, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string inner(depth, '[');
    inner += std::string(depth, ']');
    return R"({"tool_call":{"tool_name":"t","parameters":)" + inner + "}}";
  };
  EXPECT_TRUE(decode_command_response(nested(100)));
  EXPECT_FALSE(decode_command_response(nested(100000)));
}

}  // namespace
}  // namespace oxel
