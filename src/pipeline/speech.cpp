/*
 * Picks a synthesiser voice by score, then builds and runs the command that speaks a reply.
 * speech_command asks the platform's default engine for its voices and lets choose_voice rank
 * them. It passes the winner, or no voice, to the engine's command builder, and run_speech_script
 * runs the resulting argument vector.
 */
#include "pipeline/speech.h"

#include <algorithm>
#include <cctype>

#include "platform/processes.h"
#include "platform/speech_synth.h"

namespace oxel {

namespace {

// Only `s` is lowercased, so `prefix` must already be lowercase: "fr" matches "FR-ca", but an
// uppercase prefix never matches.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Slides the case-blind prefix test over every start position; an empty word matches any string,
// the empty one included.
bool icontains(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (iequals_prefix(s.substr(i), word)) return true;
  return false;
}

}  // namespace

std::optional<std::size_t> choose_voice(const std::vector<SynthVoice>& voices) {
  int best = -1;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    const auto& v = voices[i];
    if (!v.enabled) continue;
    int score = 0;
    if (iequals_prefix(v.language, "fr")) score += 10;
    if (icontains(v.name, "natural") || icontains(v.name, "online") || icontains(v.name, "neural")) score += 5;
    // Only a strictly higher score replaces the choice, so ties keep the earliest voice. Example:
    // [en "Natural" 5, fr 10, fr "Neural" 15] picks index 2.
    if (score > best) {
      best = score;
      chosen = i;
    }
  }
  return chosen;
}

std::vector<std::string> speech_command(const std::string& text) {
  auto engine = default_speech_engine();
  if (!engine) return {};
  const auto voices = engine->voices();
  std::optional<SynthVoice> voice;
  // With no enabled voice the command is built with no voice.
  if (auto i = choose_voice(voices)) voice = voices[*i];
  return engine->command(text, voice);
}

void run_speech_script(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  (void)run_process(argv);
}

}  // namespace oxel
