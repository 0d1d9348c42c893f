/*
 * Tests the key pipeline: key names map to virtual-key codes, codes map to scan codes, and a
 * binding value becomes press and release records. A tool call is resolved through the keybinding
 * table into one batch sent to a KeyInjector. RecordingKeys stands in for the injector and keeps
 * each batch, so tests compare the sent records directly. press_binding and press_tool_call return
 * a status text: the check mark when records were built, and the not-configured text, with nothing
 * sent, otherwise.
 */
#include "pipeline/key_actions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace oxel {
namespace {

using nlohmann::ordered_json;

// The two status texts press_binding returns; press_tool_call prefixes them with the tool name and
// a space.
const std::string kOk = "\u2713";
const std::string kNotConfigured = "\u26a0 touche non configur\u00e9e";

// Keeps every batch it is given.
class RecordingKeys : public KeyInjector {
 public:
  // With fail set, send still records the batch before returning an error, which lets a test show
  // that the error leaves the returned mark unchanged.
  explicit RecordingKeys(bool fail = false) : fail_(fail) {}
  Result<void> send(const std::vector<InputRecord>& records) override {
    batches.push_back(records);
    if (fail_) return make_error("no display");
    return {};
  }
  std::vector<std::vector<InputRecord>> batches;

 private:
  bool fail_;
};

// A press and a release record for one scan code, differing only in the third field, 0x0008
// against 0x000A; every expected list is built from these two.
InputRecord down(uint16_t scan) { return {1, {0, scan, 0x0008, 0, 0}}; }
InputRecord up(uint16_t scan) { return {1, {0, scan, 0x000A, 0, 0}}; }

// Parsed once on first use and then shared, so the default table is not reparsed by each test.
const Keybindings& defaults() {
  static const Keybindings table = parse_keybindings(DEFAULT_KEYBINDINGS);
  return table;
}

// Takes prefix by value and appends to it, so numbered("f", 12) gives "f12".
std::string numbered(std::string prefix, int i) { return prefix += std::to_string(i); }

TEST(KeyNames, TableShape) {
  std::set<std::string_view> names;
  // Each name must have a nonzero scan code and map back to its own code; the set then shows that
  // the 82 names are distinct.
  for (const auto& k : KEY_NAMES) {
    names.insert(k.name);
    EXPECT_NE(scan_code_from_vk(k.vk), 0) << k.name;
    EXPECT_EQ(vk_from_key_name(k.name), k.vk) << k.name;
  }
  EXPECT_EQ(names.size(), 82u);
  // Letters, digits and numpad digits take consecutive codes from 0x41, 0x30 and 0x60, and f1 to
  // f12 from 0x70, as the additions show.
  for (int i = 0; i < 26; ++i) EXPECT_EQ(vk_from_key_name(std::string(1, char('a' + i))), 0x41 + i);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(vk_from_key_name(std::to_string(i)), 0x30 + i);
    EXPECT_EQ(vk_from_key_name(numbered("numpad", i)), 0x60 + i);
  }
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(vk_from_key_name(numbered("f", i)), 0x6F + i);
}

// Names are compared after a full Unicode lower-casing, so the Kelvin sign gives "k"; nothing is
// trimmed, and out-of-range names, an embedded NUL or invalid UTF-8 give no code.
TEST(KeyNames, MatchedAfterFullLowerCasing) {
  struct Case {
    std::string name;
    std::optional<uint16_t> vk;
  } cases[] = {
      {"F7", 0x76},
      {"NUMPAD5", 0x65},
      {"LShift", 0xA0},
      {"ESCAPE", 0x1B},
      {"Esc", 0x1B},
      {"shift", 0xA0},
      {"ctrl", 0xA2},
      {"alt", 0xA4},
      {"RAlt", 0xA5},
      {"PageDown", 0x22},
      {"\u212a", 0x4B},  // KELVIN SIGN lower-cases to "k"
      {"", std::nullopt},
      {" v", std::nullopt},
      {"v ", std::nullopt},
      {"numpad10", std::nullopt},
      {"f13", std::nullopt},
      {"return", std::nullopt},
      {"\u0130", std::nullopt},
      {"\xff", std::nullopt},
      {std::string("v\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vk_from_key_name(c.name), c.vk) << c.name;
}

TEST(ScanCodes, WhatTheWindowsMappingGivesOnAUsLayout) {
  struct Case {
    const char* name;
    uint16_t scan;
  } cases[] = {
      {"v", 0x2F},
      {"a", 0x1E},
      {"z", 0x2C},
      {"0", 0x0B},
      {"1", 0x02},
      {"9", 0x0A},
      {"f1", 0x3B},
      {"f10", 0x44},
      {"f11", 0x57},
      {"f12", 0x58},
      {"numpad0", 0x52},
      {"numpad2", 0x50},
      {"numpad5", 0x4C},
      {"numpad8", 0x48},
      {"numpad9", 0x49},
      {"lshift", 0x2A},
      {"rshift", 0x36},
      {"lctrl", 0x1D},
      {"lalt", 0x38},
      {"space", 0x39},
      {"enter", 0x1C},
      {"esc", 0x01},
      {"tab", 0x0F},
      {"backspace", 0x0E},
      // Extended keys: the code without its prefix, the same as the keypad or left twin.
      {"rctrl", 0x1D},
      {"ralt", 0x38},
      {"up", 0x48},
      {"down", 0x50},
      {"left", 0x4B},
      {"right", 0x4D},
      {"home", 0x47},
      {"end", 0x4F},
      {"pageup", 0x49},
      {"pagedown", 0x51},
      {"delete", 0x53},
  };
  for (const auto& c : cases) {
    // The scan code is reached through the name, so both tables are checked together; the records
    // must then carry that code on both press and release.
    EXPECT_EQ(scan_code_from_vk(*vk_from_key_name(c.name)), c.scan) << c.name;
    // Sent as that scan code with no extended flag.
    EXPECT_EQ(binding_records(c.name), (std::vector<InputRecord>{down(c.scan), up(c.scan)})) << c.name;
  }
  EXPECT_EQ(scan_code_from_vk(0x5B), 0);  // left Windows key: not a key name
}

TEST(BindingRecords, SingleKeysAndChords) {
  EXPECT_EQ(binding_records("numpad8"), (std::vector<InputRecord>{down(0x48), up(0x48)}));
  EXPECT_EQ(binding_records(ordered_json::parse(R"(["lshift", "numpad8"])")),
            (std::vector<InputRecord>{down(0x2A), down(0x48), up(0x48), up(0x2A)}));
  EXPECT_EQ(binding_records(ordered_json::parse(R"(["LCTRL", "F12"])")),
            (std::vector<InputRecord>{down(0x1D), down(0x58), up(0x58), up(0x1D)}));
  // A chord presses its keys in order and releases them in reverse; a repeated key is not merged.
  EXPECT_EQ(binding_records(ordered_json::parse(R"(["v", "v"])")),
            (std::vector<InputRecord>{down(0x2F), down(0x2F), up(0x2F), up(0x2F)}));
  // Each default entry must yield records.
  for (const auto& [key, value] : defaults().items()) EXPECT_TRUE(binding_records(value)) << key;
}

// Only a key-name string or a two-string array is usable; for any other shape press_binding
// returns the not-configured text and sends nothing.
TEST(BindingRecords, UnusableValues) {
  for (const char* text : {"5",
                           "1.5",
                           "-1",
                           "true",
                           "false",
                           "null",
                           "{}",
                           R"({"key":"v"})",
                           "[]",
                           R"(["v"])",
                           R"(["lshift","numpad8","v"])",
                           R"(["lshift",5])",
                           R"([5,"v"])",
                           R"([null,"v"])",
                           R"([["lshift"],"v"])",
                           R"(["lshift",{"k":"v"}])",
                           R"(["lshift",""])",
                           R"("")",
                           R"(" v")",
                           R"("numpad10")",
                           R"(["lshift","numpad8 "])"}) {
    const auto value = ordered_json::parse(text);
    EXPECT_FALSE(binding_records(value)) << text;
    RecordingKeys keys;
    EXPECT_EQ(press_binding(value, keys), kNotConfigured) << text;
    EXPECT_TRUE(keys.batches.empty()) << text;
  }
}

TEST(PressBinding, OneBatchAndTheMarkWhateverTheInjectorSays) {
  // Both injector outcomes must give the same single batch and the check mark.
  for (bool fail : {false, true}) {
    RecordingKeys keys(fail);
    EXPECT_EQ(press_binding(ordered_json::parse(R"(["lalt","r"])"), keys), kOk);
    ASSERT_EQ(keys.batches.size(), 1u);
    EXPECT_EQ(keys.batches[0], (std::vector<InputRecord>{down(0x38), down(0x13), up(0x13), up(0x38)}));
  }
}

// The scan codes come from the injector's layout at press time, as MapVirtualKeyW
// gives them on Windows: on AZERTY the key that types "a" sits at scan code 0x10.
TEST(PressBinding, ScanCodesComeFromTheInjectorsLayout) {
  struct Azerty : RecordingKeys {
    // Overrides the lookup for 'A' only; the expected batch shows press_binding asks the injector,
    // not scan_code_from_vk, for each key's scan code.
    uint16_t scan_code(uint16_t vk) override { return vk == 'A' ? 0x10 : scan_code_from_vk(vk); }
  } keys;
  EXPECT_EQ(press_binding(ordered_json::parse(R"(["lshift","a"])"), keys), kOk);
  ASSERT_EQ(keys.batches.size(), 1u);
  EXPECT_EQ(keys.batches[0], (std::vector<InputRecord>{down(0x2A), down(0x10), up(0x10), up(0x2A)}));
}

// The cases show one parameter key per tool picking an entry by its exact string value, a tool
// falling back to an entry under its own name, and tool names matched exactly.
TEST(ResolveBinding, ParameterSelectsTheEntry) {
  struct Case {
    const char* tool;
    const char* parameters;
    const char* binding;  // nullptr: none
  } cases[] = {
      {"set_shields", R"({"preset":"front"})", R"("numpad8")"},
      {"set_shields", R"({"preset":"max_front","other":1})", R"(["lshift","numpad8"])"},
      {"scan_area", "null", R"("v")"},
      {"scan_area", R"({"action":"x"})", R"("v")"},
      {"scan_area", "[1,2]", R"("v")"},
      {"navigation", R"({"action":"quantum_engage"})", R"("b")"},
      {"navigation", R"({"action":"quantum_abort"})", R"("b")"},
      {"communications", R"({"action":"request_landing"})", R"(["lctrl","f12"])"},
      {"power_management", R"({"preset":"weapons"})", R"("f6")"},
      {"countermeasures", R"({"type":"ecm"})", R"(["lctrl","h"])"},
      {"target_management", R"({"action":"pin"})", R"("p")"},
      // The parameter text is used unchanged; no entry falls back to the tool name.
      {"set_shields", R"({"preset":"Front"})", nullptr},
      {"set_shields", R"({"preset":" front"})", nullptr},
      {"set_shields", R"({"preset":8})", nullptr},
      {"set_shields", R"({"preset":true})", nullptr},
      {"set_shields", R"({"preset":null})", nullptr},
      {"set_shields", R"({"preset":["front"]})", nullptr},
      {"set_shields", R"({"preset":{"v":"front"}})", nullptr},
      {"set_shields", R"({"type":"front"})", nullptr},
      {"set_shields", R"("front")", nullptr},
      {"set_shields", "null", nullptr},
      {"countermeasures", R"({"action":"flares"})", nullptr},  // the wrong parameter key
      {"Set_shields", R"({"preset":"front"})", nullptr},
      {"shields", R"({"preset":"front"})", nullptr},
      {"", "null", nullptr},
      {"set_shields_front", "null", R"("numpad8")"},  // an entry name is also a tool name
  };
  for (const auto& c : cases) {
    const auto found = resolve_binding(c.tool, ordered_json::parse(c.parameters), defaults());
    const std::string where = std::string(c.tool) + " " + c.parameters;
    if (c.binding == nullptr) {
      EXPECT_FALSE(found) << where;
    } else {
      ASSERT_TRUE(found) << where;
      EXPECT_EQ(*found, ordered_json::parse(c.binding)) << where;
    }
  }
}

TEST(ResolveBinding, FallsBackToTheToolsOwnEntry) {
  // Holds both a tool entry and a preset entry, so a preset with no entry of its own, "rear",
  // falls back to the tool's entry.
  const auto table = parse_keybindings(R"({"set_shields":"numpad5","set_shields_front":"numpad8"})");
  EXPECT_EQ(resolve_binding("set_shields", ordered_json::parse(R"({"preset":"rear"})"), table), "numpad5");
  EXPECT_EQ(resolve_binding("set_shields", ordered_json::parse(R"({"preset":"front"})"), table), "numpad8");
  // Plain (unordered) JSON parameters and a decoded call work alike.
  EXPECT_EQ(resolve_binding("set_shields", nlohmann::json::parse(R"({"preset":"front"})"), table), "numpad8");
  // A local struct with the two fields a decoded call carries is accepted by the call overload of
  // resolve_binding.
  struct Call {
    std::string tool_name;
    nlohmann::json parameters;
  } call{"set_shields", {{"preset", "x"}}};
  EXPECT_EQ(resolve_binding(call, table), "numpad5");
  // A table that is not an object binds nothing.
  EXPECT_FALSE(resolve_binding("scan_area", ordered_json(), ordered_json::array({"v"})));
}

TEST(PressToolCall, ActionLines) {
  RecordingKeys keys;
  EXPECT_EQ(press_tool_call("set_shields", ordered_json{{"preset", "max_front"}}, defaults(), keys),
            "set_shields " + kOk);
  EXPECT_EQ(press_tool_call("scan_area", ordered_json(), defaults(), keys), "scan_area " + kOk);
  ASSERT_EQ(keys.batches.size(), 2u);
  EXPECT_EQ(keys.batches[0], (std::vector<InputRecord>{down(0x2A), down(0x48), up(0x48), up(0x2A)}));
  EXPECT_EQ(keys.batches[1], (std::vector<InputRecord>{down(0x2F), up(0x2F)}));

  // Cleared so the final check covers only the unconfigured calls below.
  keys.batches.clear();
  EXPECT_EQ(press_tool_call("set_shields", ordered_json{{"preset", "Front"}}, defaults(), keys),
            "set_shields " + kNotConfigured);
  EXPECT_EQ(press_tool_call("open_mobiglas", ordered_json::object(), defaults(), keys),
            "open_mobiglas " + kNotConfigured);
  // With an empty table every default tool name resolves to nothing, giving the not-configured
  // line and no batch.
  const Keybindings empty = Keybindings::object();
  for (const auto& [key, value] : defaults().items()) {
    EXPECT_EQ(press_tool_call(key, ordered_json(), empty, keys), key + " " + kNotConfigured);
  }
  EXPECT_TRUE(keys.batches.empty());
}

}  // namespace
}  // namespace oxel
