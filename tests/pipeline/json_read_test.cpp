#include <gtest/gtest.h>

#include <string>

#include "pipeline/json_skim.h"

// The rules of read_json itself, where no decoder's own cases reach: which
// repeats are refused at which level, what counts toward the depth, what a
// skipped value may hold, and where number texts are filed.
namespace oxel {
namespace {

using nlohmann::json;

// At the root: "a" once, "b" the last one holding, the rest skipped; "a"'s
// object reads "c" once; deeper values are read whole.
JsonMember rule(std::span<const JsonStep> path, std::string_view key) {
  if (path.empty()) return key == "a" ? JsonMember::once : key == "b" ? JsonMember::last : JsonMember::skip;
  if (path.size() == 1 && !path[0].in_array && path[0].key == "a")
    return key == "c" ? JsonMember::once : JsonMember::skip;
  return JsonMember::last;
}

struct Case {
  std::string text;
  std::optional<json> read;  // none: refused
};

TEST(ReadJson, RepeatsAreRefusedOnlyWhereTheRuleSaysOnce) {
  const Case cases[] = {
      {R"({"a":1,"a":1})", std::nullopt},
      {R"({"a":{"c":1,"c":2}})", std::nullopt},
      {R"({"b":1,"b":{"x":2}})", json{{"b", {{"x", 2}}}}},
      {R"({"z":1,"z":2,"a":{"d":1,"d":2,"c":3}})", json{{"a", {{"c", 3}}}}},
      {R"({"b":{"c":1,"c":2}})", json{{"b", {{"c", 2}}}}},
      // "a" in an array element is no root member; "c" under "b" is no member of "a".
      {R"([{"a":1,"a":2}])", json::parse(R"([{"a":2}])")},
      {R"({"b":[{"a":1,"a":2}],"a":{"x":{"c":1,"c":2}}})", json::parse(R"({"a":{},"b":[{"a":2}]})")},
      // A skipped value's own repeats are not looked at.
      {R"({"z":{"a":1,"a":2}})", json::object()},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text, JsonRules{.members = rule});
    EXPECT_EQ(r ? std::optional<json>(r->value) : std::nullopt, c.read) << c.text;
  }
}

TEST(ReadJson, SkippedValuesAreConvertedOnlyWhenAsked) {
  const std::string skipped[] = {R"({"z":1e999})", R"({"z":["\ud800"]})",
                                 R"({"z":{"y":-1)" + std::string(400, '0') + "}}"};
  for (const auto& text : skipped) {
    auto lenient = read_json(text, JsonRules{.members = rule});
    ASSERT_TRUE(lenient) << text;
    EXPECT_EQ(lenient->value, json::object());
    EXPECT_FALSE(read_json(text, JsonRules{.members = rule, .convert_skipped = true})) << text;
  }
  // What converts passes either way: long integers, escapes that pair, plain texts.
  const std::string text = R"({"z":[123456789012345678901234,"\ud83d\ude00\u00e9",1.5e300,-0]})";
  EXPECT_TRUE(read_json(text, JsonRules{.members = rule, .convert_skipped = true}));
  EXPECT_FALSE(read_json(R"({"b":1e999})", JsonRules{.members = rule}));  // a read one is converted
}

TEST(ReadJson, AByteOrderMarkOnlyWhenAllowed) {
  EXPECT_FALSE(read_json("\xEF\xBB\xBF{}", JsonRules{.members = rule}));
  EXPECT_TRUE(read_json("\xEF\xBB\xBF {}", JsonRules{.members = rule, .allow_byte_order_mark = true}));
  EXPECT_FALSE(read_json(" \xEF\xBB\xBF{}", JsonRules{.members = rule, .allow_byte_order_mark = true}));
}

TEST(ReadJson, TheDepthCountsReadContainersOnly) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const JsonRules three{.members = rule, .max_depth = 3};
  EXPECT_TRUE(read_json(R"({"b":)" + nested(2) + "}", three));
  EXPECT_FALSE(read_json(R"({"b":)" + nested(3) + "}", three));
  EXPECT_TRUE(read_json(nested(3), three));
  EXPECT_FALSE(read_json(nested(4), three));
  EXPECT_TRUE(read_json(R"({"z":)" + nested(100000) + R"(,"b":[[]]})", three));
}

TEST(ReadJson, NumberTextsByPointer) {
  const auto r = read_json(R"({"b":{"x/y":[1, 0.10, {"~":2E1}]},"z":0.5})",
                           JsonRules{.members = rule, .number_texts = true});
  ASSERT_TRUE(r);
  const std::map<std::string, std::string, std::less<>> texts = {
      {"/b/x~1y/0", "1"}, {"/b/x~1y/1", "0.10"}, {"/b/x~1y/2/~0", "2E1"}};
  EXPECT_EQ(r->number_texts, texts);
  EXPECT_EQ(r->number_text("/b/x~1y/1"), "0.10");
  EXPECT_EQ(r->number_text("/z"), "");
  EXPECT_TRUE(read_json("[0.5]", JsonRules{.members = rule})->number_texts.empty());
}

}  // namespace
}  // namespace oxel
