// The bridge's wire rules: argument decoding, the answer and event scripts, the
// page's origin and its security policy, the listener registry.
#include "platform/linux/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace oxel {
namespace {

using nlohmann::json;

// Each case gives either the object the text must decode to or the exact refusal text. An absent
// text decodes to an empty object, a JSON value other than an object gets kArgumentsNotObjectText,
// and text that does not parse, the lone surrogate included, gets the not-valid-JSON text.
TEST(BridgeArguments, DecodeToAnObjectOrAClearRefusal) {
  struct Case {
    std::optional<std::string> text;
    std::optional<json> args;  // none: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, json::object(), ""},
      {R"({"a":1,"b":[true]})", json{{"a", 1}, {"b", {true}}}, ""},
      {"{}", json::object(), ""},
      {"[1,2]", std::nullopt, std::string(kArgumentsNotObjectText)},
      {R"("text")", std::nullopt, std::string(kArgumentsNotObjectText)},
      {"null", std::nullopt, std::string(kArgumentsNotObjectText)},
      {"7", std::nullopt, std::string(kArgumentsNotObjectText)},
      {"{", std::nullopt, "arguments are not valid JSON"},
      // What JSON.stringify writes for a lone surrogate.
      {R"({"s":"\ud800"})", std::nullopt, "arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    const auto decoded = decode_call_arguments(c.text);
    // ASSERT ends the case before *decoded or message() is read from the wrong kind of result; on
    // an unexpected refusal the stream shows its text.
    ASSERT_EQ(decoded.ok(), c.args.has_value()) << (decoded.ok() ? "" : decoded.message());
    if (c.args)
      EXPECT_EQ(*decoded, *c.args);
    else
      EXPECT_EQ(decoded.message(), c.error);
  }
}

TEST(BridgeArguments, SizeLimitIsCheckedBeforeParsing) {
  // The wrapper {"s":"…"} adds 6 + 2 bytes, so 92 x's make exactly 100 bytes, and a limit of 100
  // accepts it: the bound is inclusive.
  const std::string at_limit = R"({"s":")" + std::string(100 - 8, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), 100u);
  EXPECT_TRUE(decode_call_arguments(at_limit, 100).ok());
  // One byte over: refused even though it would not parse either.
  const auto refused = decode_call_arguments(at_limit + "!", 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "call refused: its arguments take 101 bytes, more than the 100 bytes a call may carry");
  // With no limit given, kMaxCallBytes applies. 16777217 is that default plus one, and the message
  // gives the limit as 16 MiB rather than in bytes.
  const auto huge = decode_call_arguments(std::string(kMaxCallBytes + 1, ' '));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.message(),
            "call refused: its arguments take 16777217 bytes, more than the 16 MiB a call may carry");
}

// Arrays `levels` deep, as the value of the argument object's key "config".
std::string nested_arguments(std::size_t levels) {
  // The argument object is one level, so nested_arguments(63) is 64 levels; nested_arguments(2)
  // gives {"config":[[]]}.
  return R"({"config":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Objects `levels` deep: {"a":{"a":...1}}.
std::string nested_objects(std::size_t levels) {
  std::string text;
  // nested_objects(2) gives {"a":{"a":1}}: every level is an object, the outer one included, so
  // the depth equals `levels`.
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(levels, '}');
}

TEST(BridgeArguments, NestingDeeperThanTheLimitIsRefused) {
  const std::string refusal = "call refused: its arguments are nested deeper than 64 levels";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The limit counts the argument object itself, so 1 + 63 arrays pass and 1 + 64 fail; 64 and 65
  // plain objects split the same way. The last case stops after 100,000 open brackets yet gets the
  // depth refusal, not the syntax one.
  const Case cases[] = {
      {"64 levels, the argument object counted", nested_arguments(63), true},
      {"65 levels", nested_arguments(64), false},
      {"65 levels of objects", nested_objects(65), false},
      {"64 levels of objects", nested_objects(64), true},
      // Far below the size limit; building, writing or freeing this value would
      // overflow the stack.
      {"100,000 levels", nested_arguments(100000), false},
      {"deep and broken after it", R"({"config":)" + std::string(100000, '[') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode_call_arguments(c.text);
    ASSERT_EQ(decoded.ok(), c.accepted) << (decoded.ok() ? "" : decoded.message());
    // Accepted texts have no whitespace and one key per object, so dump() must reproduce them byte
    // for byte.
    if (c.accepted)
      EXPECT_EQ(decoded->dump(), c.text);
    else
      EXPECT_EQ(decoded.message(), refusal);
  }
  // The third argument replaces the depth limit. The object plus two arrays is 3 levels, one over
  // a limit of 2, and that limit appears in the message.
  EXPECT_EQ(decode_call_arguments(nested_arguments(2), kMaxCallBytes, 2).message(),
            "call refused: its arguments are nested deeper than 2 levels");
}

// The value travels as a JSON text inside a string literal for JSON.parse.
// Unwraps it again the way a JS engine would read the literal.
json value_in(const std::string& script, const std::string& prefix) {
  EXPECT_TRUE(script.starts_with(prefix)) << script;
  const std::string rest = script.substr(prefix.size());
  EXPECT_TRUE(rest.starts_with("JSON.parse(") && rest.ends_with("))")) << rest;
  // Skips "JSON.parse(" (11 characters) and the closing "))" of JSON.parse and of the call, 13 in
  // all. What is left is a string literal whose content is the JSON text, hence the two parses.
  const std::string literal = rest.substr(11, rest.size() - 13);
  return json::parse(json::parse(literal).get<std::string>());
}

TEST(BridgeScripts, AnswersAndEventsCarryTheirValuesExactly) {
  // These values must come through being placed in a script unchanged: a newline, quotes, a
  // closing script tag, U+2028, a __proto__ key kept as plain data, and a non-integer number.
  const json values[] = {
      nullptr,
      "line\nbreak \"quoted\" </script> \u2028",
      json{{"__proto__", {{"x", 1}}}, {"a", 2}},
      json::array({1, 2.5, false}),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    // An answer settles call 42 with a success flag, and an event carries its name and the id list
    // [3,9] ahead of the value.
    EXPECT_EQ(value_in(resolve_script(42, value), "window.__OXEL__&&window.__OXEL__._settle(42,true,"),
              value);
    EXPECT_EQ(
        value_in(emit_script("ev", {3, 9}, value), R"(window.__OXEL__&&window.__OXEL__._emit("ev",[3,9],)"),
        value);
  }
  // A refusal carries its text as a plain string literal, not through JSON.parse.
  EXPECT_EQ(reject_script(7, "Command x not found"),
            R"(window.__OXEL__&&window.__OXEL__._settle(7,false,"Command x not found"))");
}

TEST(BridgeScripts, TextThatIsNotUtf8IsReplacedNotThrown) {
  // 0xFF and 0xFE are not valid UTF-8; each becomes one U+FFFD instead of an exception.
  const std::string broken = "ok \xff\xfe end";
  std::string script;
  ASSERT_NO_THROW(script = resolve_script(1, broken));
  EXPECT_EQ(value_in(script, "window.__OXEL__&&window.__OXEL__._settle(1,true,"), "ok \uFFFD\uFFFD end");
  ASSERT_NO_THROW(script = reject_script(1, broken));
  EXPECT_NE(script.find("ok \uFFFD\uFFFD end"), std::string::npos);
  ASSERT_NO_THROW(script = emit_script("e\xff", {1}, json::object()));
}

TEST(PageOrigin, SchemeAndHostOfTheAddress) {
  // Scheme and host are lowercased, user info, path, query and fragment are dropped, and a port is
  // kept. A host that only starts with localhost keeps its whole name, and an address with no
  // host, or no address, gives an empty origin.
  const std::pair<std::string, std::string> cases[] = {
      {"oxel://localhost/index.html", "oxel://localhost"},
      {"oxel://localhost/a/b?x=1#y", "oxel://localhost"},
      {"OXEL://LocalHost/index.html", "oxel://localhost"},
      {"oxel://localhost.evil.example/index.html", "oxel://localhost.evil.example"},
      {"oxel://user@localhost/", "oxel://localhost"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://example.org", "https://example.org"},
      {"oxel:///index.html", ""},
      {"about:blank", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(page_origin(uri), origin) << uri;
}

TEST(PagePolicy, ScriptsOnlyFromTheOriginAndTheHash) {
  const std::string hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  EXPECT_EQ(page_security_policy(hash), "script-src 'self' " + hash + "; object-src 'none'; base-uri 'self'");
  EXPECT_EQ(page_security_policy(""), "script-src 'self'; object-src 'none'; base-uri 'self'");

  // Accepted sources are quoted on both ends and name sha256 or sha512 with a non-empty digest,
  // which may hold '_' and '-'. Unquoted, unclosed, empty, sha1, or text that adds a directive or
  // a line is refused.
  const std::pair<std::string, bool> sources[] = {
      {hash, true},
      {"'sha512-abc_-='", true},
      {"sha256-47DEQpj8HBSa", false},
      {"'sha256-'", false},
      {"'sha256-abc", false},
      {"'sha1-abc'", false},
      // A header that would carry another directive or line.
      {"'sha256-abc'; script-src *", false},
      {"'sha256-ab\r\nX: y'", false},
  };
  for (const auto& [text, valid] : sources) EXPECT_EQ(is_csp_hash_source(text), valid) << text;
}

TEST(EventListeners, IdsAreNeverReusedAndEventsStayApart) {
  // Ids come from one counter shared by all events, so ping and pong never share one. clear()
  // empties the lists without resetting that counter.
  EventListeners listeners;
  const auto a = listeners.add("ping");
  const auto b = listeners.add("ping");
  const auto c = listeners.add("pong");
  EXPECT_EQ(listeners.of("ping"), (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(listeners.of("pong"), (std::vector<std::uint64_t>{c}));
  EXPECT_TRUE(listeners.of("other").empty());

  EXPECT_FALSE(listeners.remove("pong", a)) << "an id belongs to its own event only";
  EXPECT_TRUE(listeners.remove("ping", a));
  EXPECT_FALSE(listeners.remove("ping", a));
  EXPECT_EQ(listeners.of("ping"), (std::vector<std::uint64_t>{b}));

  listeners.clear();
  EXPECT_TRUE(listeners.of("ping").empty());
  const auto d = listeners.add("ping");
  EXPECT_GT(d, c) << "a listener of a new document must not take an old id";
}

}  // namespace
}  // namespace oxel
