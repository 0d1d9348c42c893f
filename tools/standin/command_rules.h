#pragma once
// The stand-in backend's answers to commands: a small table from French phrases
// to tool calls and replies, with a fall-back so that any text gets an answer.
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace oxel::standin {

inline constexpr std::string_view kMarketHeader = "\n\n[DONNÉES MARCHÉ EN TEMPS RÉEL]\n";

struct CommandRule {
  std::array<std::string_view, 2> words;  // every non-empty word must occur, in lower case
  const char* tool_name;                  // nullptr: no tool call
  const char* parameters;                 // JSON text
  const char* message;                    // nullptr: no copilot message
  bool audio;
};

// The rules in the order they are tried (first match wins); a text no rule
// matches gets the fall-back's answer.
std::span<const CommandRule> command_rules();
const CommandRule& command_fallback();

// The answer body for a command text, members in the order tool_call,
// copilot_message, audio_b64 (absent members are left out).
nlohmann::ordered_json command_answer(std::string_view text);

// A short 16 kHz mono 16-bit WAV (a 0.1 s tone), base64.
std::string short_wav_base64();

}  // namespace oxel::standin
