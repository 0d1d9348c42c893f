/*
 * Tests drop_unread_members, which removes each object member the rule refuses, copies everything
 * else as written, and returns nullopt when the input is not JSON. The rule gets the path of steps
 * to the object and the member name as decoded. Dropped values are checked for grammar only, so
 * out-of-range numbers and lone surrogates pass there. A member name must still decode to text.
 */
#include "pipeline/json_skim.h"

#include <gtest/gtest.h>

#include <string>

namespace oxel {
namespace {

// Members named "x..." are dropped wherever they are.
bool keep_unless_x(std::span<const JsonStep>, std::string_view key) { return !key.starts_with('x'); }

// At the root only "k"; in the entries of its array only "v"; deeper everything.
bool keep_k_entries_v(std::span<const JsonStep> path, std::string_view key) {
  if (path.empty()) return key == "k";
  // True only for an object directly inside the array under the root's "k", whose path is the step
  // "k" then an array step; deeper objects have longer paths and keep everything.
  const bool entry = path.size() == 2 && !path[0].in_array && path[0].key == "k" && path[1].in_array;
  return !entry || key == "v";
}

TEST(DropUnreadMembers, DroppedValuesAreCheckedForGrammarOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"x":1e999})", R"({"a":1})"},
      {R"({"x":-1e400,"a":"b"})", R"({"a":"b"})"},
      {R"({"x":"\ud800","a":[1,{"x":"\udc00 \uDFFF","b":3}]})", R"({"a":[1,{"b":3}]})"},
      {R"({"x":{"y":[1e999,"\ud800",true,false,null,{}]},"x2":[]})", "{}"},
      {R"({"\u0078y":5,"a":1})", R"({"a":1})"},  // the name as read decides
      {R"([{"x":1},{"a":2,"x":3}])", R"([{},{"a":2}])"},
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"x\" : 0 }\r\n", R"({"a":[1,2]})"},
      // Kept values are copied as written; the JSON reader judges them.
      {R"({"a":1e999,"b":"\ud800","c":-0.5E+3})", R"({"a":1e999,"b":"\ud800","c":-0.5E+3})"},
      {R"("\ud800")", R"("\ud800")"},
      {"-0", "-0"},
      {"\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x9a\x80\"", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"{\"x\":\"\xc3\xa9\"}", "{}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drop_unread_members(in, keep_unless_x), out) << in;
}

TEST(DropUnreadMembers, TheRuleSeesThePathToEachObject) {
  EXPECT_EQ(
      drop_unread_members(R"({"k":[{"v":1,"w":2},{"w":"\ud800"}],"z":{"v":1},"k2":1})", keep_k_entries_v),
      R"({"k":[{"v":1},{}]})");
  EXPECT_EQ(drop_unread_members(R"({"k":[[{"w":1}],{"v":{"w":2}}]})", keep_k_entries_v),
            R"({"k":[[{"w":1}],{"v":{"w":2}}]})");
}

// Each break of JSON grammar, whether in numbers, escapes, UTF-8, literals, commas, brackets or
// trailing text, must give nullopt, and so must a leading byte-order mark.
TEST(DropUnreadMembers, TextsThatAreNoJsonAreRefused) {
  const std::string cases[] = {
      "",
      " ",
      "{",
      R"({"a":1)",
      R"({"x":01})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":-})",
      R"({"x":1e})",
      R"({"x":+1})",
      R"({"x":"\q"})",
      R"({"x":"\u12"})",
      R"({"x":"\u12g4"})",
      "{\"x\":\"a\nb\"}",
      "{\"x\":\"\xff\"}",
      "{\"x\":\"\xc3\"}",
      R"({"x":tru})",
      R"({"x":nul})",
      R"({"x":"open)",
      R"({"a":1,})",
      R"([1,])",
      R"([,1])",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":1}})",
      R"({} x)",
      R"({}{})",
      "\xEF\xBB\xBF{}",
      R"({"\ud800":1})",  // a name is read, so it must make text
      R"({"x":[1,2})",
      R"({"x":{"a":1]})",
  };
  for (const auto& text : cases) EXPECT_EQ(drop_unread_members(text, keep_unless_x), std::nullopt) << text;
}

// 200000 levels must pass both when dropped and when kept, and brackets that never close must
// still be refused.
TEST(DropUnreadMembers, DeepNestingNeedsNoRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(drop_unread_members(R"({"x":)" + deep + R"(,"a":1})", keep_unless_x), R"({"a":1})");
  EXPECT_EQ(drop_unread_members(deep, keep_unless_x), deep);
  EXPECT_EQ(drop_unread_members(std::string(200000, '['), keep_unless_x), std::nullopt);
}

}  // namespace
}  // namespace oxel
