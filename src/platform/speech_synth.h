#pragma once
// The platform's speech synthesiser: its voices and the command that speaks
// a text with one of them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oxel {

struct SynthVoice {
  std::string name = {};      // shown name, scored for Natural/Online/Neural
  std::string language = {};  // culture or language tag, scored for fr*
  bool enabled = true;
  std::string id = {};  // what the synthesiser selects it by (the name when empty)
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::vector<SynthVoice> voices() = 0;
  // The argument vector that speaks `text` and ends when the speech has ended.
  virtual std::vector<std::string> command(const std::string& text, const std::optional<SynthVoice>& voice) const = 0;
};

// Speech Dispatcher where it answers, else espeak-ng; null when neither is there.
std::unique_ptr<SpeechEngine> default_speech_engine();

// The pieces of the two Linux engines, kept apart so they can be checked as text.
std::vector<SynthVoice> parse_espeak_voices(const std::string& listing);
std::vector<SynthVoice> parse_spd_voices(const std::string& listing);
std::vector<std::string> espeak_command(const std::string& text, const std::optional<SynthVoice>& voice);
std::vector<std::string> spd_command(const std::string& text, const std::optional<SynthVoice>& voice);

}  // namespace oxel
