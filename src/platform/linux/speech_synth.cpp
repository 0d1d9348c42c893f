#include "platform/speech_synth.h"

#include <sstream>

#include "platform/processes.h"

namespace oxel {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Normal speed is 175 words a minute; one step slower on a -10..10 scale.
constexpr const char* kEspeakRate = "158";
constexpr const char* kSpdRate = "-10";

class EspeakEngine final : public SpeechEngine {
 public:
  std::vector<SynthVoice> voices() override {
    auto listing = run_process({"espeak-ng", "--voices"});
    if (!listing || listing->exit_status != 0) return {};
    return parse_espeak_voices(listing->output);
  }
  std::vector<std::string> command(const std::string& text, const std::optional<SynthVoice>& voice) const override {
    return espeak_command(text, voice);
  }
};

class SpdEngine final : public SpeechEngine {
 public:
  explicit SpdEngine(std::vector<SynthVoice> voices) : voices_(std::move(voices)) {}
  std::vector<SynthVoice> voices() override { return voices_; }
  std::vector<std::string> command(const std::string& text, const std::optional<SynthVoice>& voice) const override {
    return spd_command(text, voice);
  }

 private:
  std::vector<SynthVoice> voices_;
};

}  // namespace

// "Pty Language Age/Gender VoiceName File Other Languages"
std::vector<SynthVoice> parse_espeak_voices(const std::string& listing) {
  std::vector<SynthVoice> out;
  std::istringstream in(listing);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      if (line.find("Language") != std::string::npos) continue;
    }
    const auto w = words(line);
    if (w.size() < 5) continue;
    out.push_back(SynthVoice{w[3], w[1], true, w[4]});
  }
  return out;
}

// "NAME LANGUAGE VARIANT" columns, first line a header.
std::vector<SynthVoice> parse_spd_voices(const std::string& listing) {
  std::vector<SynthVoice> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // Names may hold blanks ("French (Belgium)"): the last two fields are the
    // language and the variant, the rest is the name.
    const auto w = words(line);
    if (w.size() < 3 || w[0] == "NAME") continue;
    std::string name = w[0];
    for (std::size_t i = 1; i + 2 < w.size(); ++i) name += " " + w[i];
    out.push_back(SynthVoice{name, w[w.size() - 2], true, name});
  }
  return out;
}

namespace {

// The text always comes after "--", so no text can become an option.
std::vector<std::string> synth_command(std::vector<std::string> argv, const char* voice_flag, const std::string& text,
                                       const std::optional<SynthVoice>& voice) {
  if (voice) {
    argv.push_back(voice_flag);
    argv.push_back(voice->id.empty() ? voice->name : voice->id);
  }
  argv.push_back("--");
  argv.push_back(text);
  return argv;
}

}  // namespace

std::vector<std::string> espeak_command(const std::string& text, const std::optional<SynthVoice>& voice) {
  return synth_command({"espeak-ng", "-s", kEspeakRate}, "-v", text, voice);
}

std::vector<std::string> spd_command(const std::string& text, const std::optional<SynthVoice>& voice) {
  return synth_command({"spd-say", "--wait", "-r", kSpdRate}, "-y", text, voice);
}

std::unique_ptr<SpeechEngine> default_speech_engine() {
  if (program_in_path("spd-say")) {
    auto listing = run_process({"spd-say", "-L"});
    if (listing && listing->exit_status == 0) {
      auto voices = parse_spd_voices(listing->output);
      if (!voices.empty()) return std::make_unique<SpdEngine>(std::move(voices));
    }
  }
  if (program_in_path("espeak-ng")) return std::make_unique<EspeakEngine>();
  return nullptr;
}

}  // namespace oxel
