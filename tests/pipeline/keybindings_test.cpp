/*
 * Checks the stored default keybinding text and the parser that reads it. StoredText checks the
 * raw text: every line ends in CRLF, and each non-blank line between the braces is one JSON member
 * once its trailing comma is cut and it is wrapped in braces. Blank lines may only sit at the
 * listed group boundaries. ParsesToTheTableInStoredOrder compares the parsed table with the full
 * expected table, key order included. The last test shows that any text that is not exactly one
 * JSON object parses to an empty object.
 */
#include "pipeline/keybindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxel {
namespace {

using nlohmann::ordered_json;

// Splits on "\r\n" only, so a lone '\n' stays inside a line. The piece after the last separator is
// always pushed: text ending in "\r\n" gives a trailing empty line, and empty text gives one empty
// line.
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    lines.emplace_back(text.substr(start, end - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

TEST(DefaultKeybindings, StoredText) {
  EXPECT_EQ(DEFAULT_KEYBINDINGS.size(), 1173u);
  for (std::size_t i = 0; i < DEFAULT_KEYBINDINGS.size(); ++i) {
    if (DEFAULT_KEYBINDINGS[i] == '\n') {
      EXPECT_TRUE(i > 0 && DEFAULT_KEYBINDINGS[i - 1] == '\r') << i;
    }
    if (DEFAULT_KEYBINDINGS[i] == '\r') {
      EXPECT_EQ(DEFAULT_KEYBINDINGS[i + 1], '\n') << i;
    }
  }
  // "{", 27 entry lines in 7 groups with a blank line between groups, "}".
  const auto lines = crlf_lines(DEFAULT_KEYBINDINGS);
  // 35 lines are "{", 27 entries, 6 blank lines and "}"; this also shows the text does not end in
  // CRLF, or the last line would be empty rather than "}".
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  std::vector<std::size_t> blank_lines;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].find_first_not_of(' ') == std::string::npos) {
      blank_lines.push_back(i);
    } else {
      // One entry per line.
      std::string object = "{";
      // find_last_not_of(',') + 1 is the length up to the last non-comma character, so `
      // "scan_area": "v",` becomes `{  "scan_area": "v"}`.
      object.append(lines[i], 0, lines[i].find_last_not_of(',') + 1).push_back('}');
      // With no callback and exceptions off, malformed input gives a discarded value rather than a
      // throw; that value is not an object, so the check fails and prints the line.
      const auto entry = ordered_json::parse(object, nullptr, false);
      EXPECT_TRUE(entry.is_object() && entry.size() == 1) << lines[i];
    }
  }
  EXPECT_EQ(blank_lines, (std::vector<std::size_t>{2, 9, 14, 21, 27, 30}));
}

TEST(DefaultKeybindings, ParsesToTheTableInStoredOrder) {
  const auto expected = ordered_json::parse(R"({
    "scan_area": "v",
    "set_shields_balanced": "numpad5",
    "set_shields_front": "numpad8",
    "set_shields_rear": "numpad2",
    "set_shields_sides": "numpad4",
    "set_shields_max_front": ["lshift", "numpad8"],
    "set_shields_max_rear": ["lshift", "numpad2"],
    "power_management_balanced": "f7",
    "power_management_engines": "f8",
    "power_management_weapons": "f6",
    "power_management_shields": "f9",
    "target_management_nearest_threat": "r",
    "target_management_nearest_friendly": ["lalt", "r"],
    "target_management_next": "t",
    "target_management_previous": ["lshift", "t"],
    "target_management_clear": ["lalt", "t"],
    "target_management_pin": "p",
    "navigation_quantum_engage": "b",
    "navigation_quantum_abort": "b",
    "navigation_landing_mode": "n",
    "navigation_vtol_mode": "k",
    "navigation_precision_mode": ["lctrl", "space"],
    "communications_hail": "f12",
    "communications_request_landing": ["lctrl", "f12"],
    "countermeasures_flares": "h",
    "countermeasures_noise": "j",
    "countermeasures_ecm": ["lctrl", "h"]
  })");
  const Keybindings parsed = parse_keybindings(DEFAULT_KEYBINDINGS);
  ASSERT_EQ(parsed.size(), 27u);
  // ordered_json keeps insertion order on both sides, so equal dumps mean the same keys, values
  // and order.
  EXPECT_EQ(parsed.dump(), expected.dump());  // dump keeps the key order
}

TEST(ParseKeybindings, AnythingButOneObjectGivesAnEmptyTable) {
  // Covers empty text, a non-object top level, a scalar, null, a truncated object, trailing
  // garbage and a missing value.
  for (const char* text : {"", "[]", "\"v\"", "null", "{", "{\"a\": \"v\"} x", "{\"a\": }"}) {
    const auto parsed = parse_keybindings(text);
    EXPECT_TRUE(parsed.is_object() && parsed.empty()) << text;
  }
  // Values are not checked for type: a non-string binding is kept as parsed.
  EXPECT_EQ(parse_keybindings("{\"a\": [1]}").dump(), R"({"a":[1]})");
}

}  // namespace
}  // namespace oxel
