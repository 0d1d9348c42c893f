#pragma once
// The stand-in backend's answers to commands: a small table from French phrases
// to tool calls and replies, with a fall-back so that any text gets an answer.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace oxel::standin {

inline constexpr std::string_view kMarketHeader = "\n\n[DONNÉES MARCHÉ EN TEMPS RÉEL]\n";

// The answer body for a command text, members in the order tool_call,
// copilot_message, audio_b64 (absent members are left out).
nlohmann::ordered_json command_answer(std::string_view text);

// A short 16 kHz mono 16-bit WAV (a 0.1 s tone), base64.
std::string short_wav_base64();

}  // namespace oxel::standin
