#include "standin/command_rules.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pipeline/command_response.h"

namespace oxel::standin {
namespace {

// Every answer of the table must be one the program's decoder accepts.
CommandResponse decoded(std::string_view text) {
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
  const Case cases[] = {
      {"Bouclier avant", "set_shields", R"({"preset":"front"})", true, false},
      {"BOUCLIERS À L'ARRIÈRE", "set_shields", R"({"preset":"back"})", true, false},
      {"sors le train", "landing_gear", "{}", true, false},
      {"on atterrit", "landing_gear", "{}", true, false},
      {"lance le quantum", "quantum_drive", R"({"action":"spool"})", true, false},
      {"mode navigation", "navigation", "null", true, false},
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

TEST(StandinCommandRules, MarketDataIsEchoed) {
  const CommandResponse r = decoded(std::string("Prix de l'or") + std::string(kMarketHeader) + "Prix Gold :");
  EXPECT_FALSE(r.tool_call);
  EXPECT_EQ(r.copilot_message, "Données du marché reçues :\nPrix Gold :");
}

TEST(StandinCommandRules, AudioIsAWav) {
  const std::string b64 = short_wav_base64();
  std::string wav(b64.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(wav.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 44);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(static_cast<std::size_t>(n) - (b64.back() == '=') - (b64[b64.size() - 2] == '='), 44u + 3200u);
}

}  // namespace
}  // namespace oxel::standin
