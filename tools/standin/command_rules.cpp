#include "standin/command_rules.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "pipeline/unicode_text.h"

namespace oxel::standin {

namespace {

// Tool names and parameters are those of the default keybinding table, so the
// demo presses keys; the lights alone have no binding there, to show the mark of
// a call that presses nothing.
constexpr std::array<CommandRule, 23> kRules = {{
    {{"bouclier", "avant"}, "set_shields", R"({"preset":"front"})", "Boucliers renforcés à l'avant.", false},
    {{"bouclier", "arrière"}, "set_shields", R"({"preset":"rear"})", "Boucliers renforcés à l'arrière.", false},
    {{"bouclier", "côté"}, "set_shields", R"({"preset":"sides"})", "Boucliers renforcés sur les côtés.", false},
    {{"bouclier", "équilibr"}, "set_shields", R"({"preset":"balanced"})", "Boucliers équilibrés.", false},
    {{"scan", ""}, "scan_area", "{}", "Scan de la zone lancé.", false},
    {{"puissance", "moteur"}, "power_management", R"({"preset":"engines"})", "Puissance aux moteurs.", false},
    {{"puissance", "arme"}, "power_management", R"({"preset":"weapons"})", "Puissance aux armes.", false},
    {{"puissance", "équilibr"}, "power_management", R"({"preset":"balanced"})", "Puissance équilibrée.", false},
    {{"puissance", "bouclier"}, "power_management", R"({"preset":"shields"})", "Puissance aux boucliers.", false},
    {{"cible", "suivant"}, "target_management", R"({"action":"next"})", "Cible suivante.", false},
    {{"cible", "ami"}, "target_management", R"({"action":"nearest_friendly"})", "Allié le plus proche ciblé.", false},
    {{"cible", ""}, "target_management", R"({"action":"nearest_threat"})", "Menace la plus proche ciblée.", false},
    {{"quantum", "annul"}, "navigation", R"({"action":"quantum_abort"})", "Saut quantique annulé.", false},
    {{"quantum", ""}, "navigation", R"({"action":"quantum_engage"})", "Saut quantique engagé.", false},
    {{"demande", "atterri"}, "communications", R"({"action":"request_landing"})", "Demande d'atterrissage envoyée.",
     false},
    {{"train", ""}, "navigation", R"({"action":"landing_mode"})", "Mode atterrissage.", false},
    {{"atterri", ""}, "navigation", R"({"action":"landing_mode"})", "Mode atterrissage.", false},
    {{"appel", ""}, "communications", R"({"action":"hail"})", "Appel ouvert.", false},
    {{"leurre", ""}, "countermeasures", R"({"type":"flares"})", "Leurres largués.", false},
    {{"lumière", ""}, "toggle_lights", "{}", nullptr, false},
    {{"bonjour", ""}, nullptr, nullptr, "Bonjour pilote, tous les systèmes sont prêts.", true},
    {{"parle", ""}, nullptr, nullptr, nullptr, true},
    {{"silence", ""}, nullptr, nullptr, nullptr, false},
}};
// Used when no rule matches, so any text, even an empty one, gets a tool call.
constexpr CommandRule kFallback = {
    {"", ""}, "set_shields", R"({"preset":"front"})", "Compris. Boucliers à l'avant par défaut.", false};

// Empty words are skipped, so {"scan", ""} needs only "scan". Example: "puissance aux boucliers"
// fails the four bouclier rules, since each needs a second word, and first matches {"puissance",
// "bouclier"}.
bool matches(const CommandRule& rule, std::string_view lower) {
  for (auto w : rule.words)
    if (!w.empty() && lower.find(w) == std::string_view::npos) return false;
  return true;
}

// A member is added only when the rule has it, so "silence" gives an empty object and "parle"
// gives audio alone. Parameters are parsed from their JSON text on each call.
nlohmann::ordered_json answer_of(const CommandRule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (rule.tool_name) {
    out["tool_call"] = {{"tool_name", rule.tool_name},
                        {"parameters", nlohmann::ordered_json::parse(rule.parameters)}};
  }
  if (rule.message) out["copilot_message"] = rule.message;
  if (rule.audio) out["audio_b64"] = short_wav_base64();
  return out;
}

// Appends the low `bytes` bytes of `v`, least significant first, as the WAV header fields require.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::span<const CommandRule> command_rules() { return kRules; }
const CommandRule& command_fallback() { return kFallback; }

nlohmann::ordered_json command_answer(std::string_view text) {
  // A question with market data gets that data echoed, so callers can see what arrived.
  if (auto at = text.find(kMarketHeader); at != std::string_view::npos) {
    nlohmann::ordered_json out;
    // Everything after the header is echoed; any text before it is dropped.
    out["copilot_message"] =
        "Données du marché reçues :\n" + std::string(text.substr(at + kMarketHeader.size()));
    return out;
  }
  const std::string lower = lower_case_full(text);
  for (const auto& rule : kRules)
    if (matches(rule, lower)) return answer_of(rule);
  return answer_of(kFallback);
}

std::string short_wav_base64() {
  // 1600 samples at 16000 Hz last 0.1 s. At 2 bytes each the data chunk is 3200 bytes, so the RIFF
  // size is 36 + 3200 = 3236.
  constexpr std::uint32_t kRate = 16000, kSamples = 1600;
  std::string wav = "RIFF";
  put_le(wav, 36 + kSamples * 2, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, 1, 2);  // mono
  put_le(wav, kRate, 4);
  // Byte rate is 16000 samples per second times 2 bytes; the next two fields are block align (2
  // bytes) and bits per sample (16).
  put_le(wav, kRate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, kSamples * 2, 4);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    // A 440 Hz sine at 0.3 of full scale; each signed sample is stored as its 16-bit
    // two's-complement pattern.
    const double s = 0.3 * std::sin(2 * M_PI * 440.0 * i / kRate);
    put_le(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767)), 2);
  }
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL. The
  // 3244-byte WAV needs 4 * 1082 + 1 = 4329 bytes, and the resize drops the NUL by keeping the n =
  // 4328 characters written.
  std::string out(4 * ((wav.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(wav.data()), static_cast<int>(wav.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace oxel::standin
