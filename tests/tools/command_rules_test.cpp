#include "standin/command_rules.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pipeline/command_response.h"
#include "pipeline/key_actions.h"

namespace oxel::standin {
namespace {

// Every answer of the table must be one the program's decoder accepts.
CommandResponse decoded(std::string_view text) {
  // On a decode failure the failure is recorded and an empty response returned, so the caller's
  // expectations fail instead of dereferencing nothing.
  auto r = decode_command_response(command_answer(text).dump());
  EXPECT_TRUE(r) << text;
  return r ? *r : CommandResponse{};
}

TEST(StandinCommandRules, PhrasesGiveToolCallsAndReplies) {
  struct Case {
    const char* text;
    const char* tool;  // nullptr: none
    const char* parameters;
    bool message;
    bool audio;
  };
  // The upper-case row shows matching does not depend on case. The last two rows show that unknown
  // text and empty text both get the fall-back rule, front shields.
  const Case cases[] = {
      {"Bouclier avant", "set_shields", R"({"preset":"front"})", true, false},
      {"BOUCLIERS À L'ARRIÈRE", "set_shields", R"({"preset":"rear"})", true, false},
      {"toute la puissance aux boucliers", "power_management", R"({"preset":"shields"})", true, false},
      {"sors le train", "navigation", R"({"action":"landing_mode"})", true, false},
      {"on atterrit", "navigation", R"({"action":"landing_mode"})", true, false},
      {"Demande l'autorisation d'atterrir", "communications", R"({"action":"request_landing"})", true, false},
      {"lance le quantum", "navigation", R"({"action":"quantum_engage"})", true, false},
      {"annule le saut quantum", "navigation", R"({"action":"quantum_abort"})", true, false},
      {"cible la menace", "target_management", R"({"action":"nearest_threat"})", true, false},
      {"allume la lumière", "toggle_lights", "{}", false, false},
      {"Bonjour copilote", nullptr, nullptr, true, true},
      {"parle-moi", nullptr, nullptr, false, true},
      {"silence radio", nullptr, nullptr, false, false},
      {"n'importe quoi", "set_shields", R"({"preset":"front"})", true, false},  // the fall-back
      {"", "set_shields", R"({"preset":"front"})", true, false},
  };
  for (const auto& c : cases) {
    const CommandResponse r = decoded(c.text);
    ASSERT_EQ(r.tool_call.has_value(), c.tool != nullptr) << c.text;
    if (c.tool) {
      EXPECT_EQ(r.tool_call->tool_name, c.tool) << c.text;
      EXPECT_EQ(r.tool_call->parameters, nlohmann::json::parse(c.parameters)) << c.text;
    }
    EXPECT_EQ(r.copilot_message.has_value(), c.message) << c.text;
    EXPECT_EQ(r.audio_b64.has_value(), c.audio) << c.text;
  }
}

// Keeps each batch instead of sending keys and always succeeds, so a bound tool call shows up as
// exactly one batch.
class RecordingKeys : public KeyInjector {
 public:
  Result<void> send(const std::vector<InputRecord>& records) override {
    batches.push_back(records);
    return {};
  }
  std::vector<std::vector<InputRecord>> batches;
};

// Each rule is reached by its own words (no earlier rule shadows it), and its tool
// call, pressed as the listening loop presses it against the default table, gives
// keys; the lights alone are left unbound, to show that mark.
TEST(StandinCommandRules, ToolCallsAreBoundByTheDefaultTable) {
  const Keybindings bindings = parse_keybindings(DEFAULT_KEYBINDINGS);
  ASSERT_FALSE(bindings.empty());
  std::vector<const CommandRule*> rules;
  for (const auto& rule : command_rules()) rules.push_back(&rule);
  // The fall-back rule is checked too, and its own words must reach it.
  rules.push_back(&command_fallback());

  std::vector<std::string> unbound;
  for (const CommandRule* rule : rules) {
    // The first two of a rule's words, joined by a space, must decode to that very rule; an
    // earlier rule that also matched them would give a different answer and fail the checks below.
    const std::string text = std::string(rule->words[0]) + " " + std::string(rule->words[1]);
    SCOPED_TRACE(text);
    const CommandResponse r = decoded(text);
    EXPECT_EQ(r.copilot_message, rule->message ? std::optional<std::string>(rule->message) : std::nullopt);
    ASSERT_EQ(r.tool_call.has_value(), rule->tool_name != nullptr);
    if (!rule->tool_name) continue;
    EXPECT_EQ(r.tool_call->tool_name, rule->tool_name);
    EXPECT_EQ(r.tool_call->parameters, nlohmann::json::parse(rule->parameters));

    RecordingKeys keys;
    const std::string line = press_tool_call(r.tool_call->tool_name, r.tool_call->parameters, bindings, keys);
    // The line is the tool name, a space, then a mark. The not-configured mark must come with no
    // keys sent.
    if (line == r.tool_call->tool_name + " " + std::string(kKeyNotConfiguredMark)) {
      unbound.push_back(r.tool_call->tool_name);
      EXPECT_TRUE(keys.batches.empty());
    } else {
      EXPECT_EQ(line, r.tool_call->tool_name + " " + std::string(kKeyPressedMark));
      ASSERT_EQ(keys.batches.size(), 1u);
      EXPECT_FALSE(keys.batches[0].empty());
    }
  }
  // Exactly one tool is unbound; any other tool missing from DEFAULT_KEYBINDINGS would show up
  // here and fail.
  EXPECT_EQ(unbound, std::vector<std::string>{"toggle_lights"});
}

TEST(StandinCommandRules, MarketDataIsEchoed) {
  // The text after kMarketHeader is echoed after a fixed prefix, with no tool call.
  const CommandResponse r = decoded(std::string("Prix de l'or") + std::string(kMarketHeader) + "Prix Gold :");
  EXPECT_FALSE(r.tool_call);
  EXPECT_EQ(r.copilot_message, "Données du marché reçues :\nPrix Gold :");
}

TEST(StandinCommandRules, AudioIsAWav) {
  const std::string b64 = short_wav_base64();
  std::string wav(b64.size(), '\0');
  // EVP_DecodeBlock also counts the zero bytes that padding stands for, so below one byte is
  // subtracted per trailing '='; with "==" the count is 2 more than the real length. The buffer
  // only needs 3/4 of b64.size().
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(wav.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 44);
  // Offsets 0, 8 and 36 are those of the 44-byte canonical header, which is followed here by 3200
  // data bytes.
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(static_cast<std::size_t>(n) - (b64.back() == '=') - (b64[b64.size() - 2] == '='), 44u + 3200u);
}

}  // namespace
}  // namespace oxel::standin
