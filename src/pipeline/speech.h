#pragma once
// Spoken replies: the voice rule over the platform synthesiser's voices, and the
// process that speaks.
#include <optional>
#include <string>
#include <vector>

#include "platform/speech_synth.h"

namespace oxel {

// +10 for a language matching fr*, +5 for Natural/Online/Neural in the name;
// a voice wins only with a strictly higher score. Enabled voices only.
std::optional<std::size_t> choose_voice(const std::vector<SynthVoice>& voices);

// The argument vector that speaks `text` on this platform: the platform
// synthesiser with the voice the rule above picks from its voices. Empty when
// there is no synthesiser.
std::vector<std::string> speech_command(const std::string& text);

// Runs the speech process to its end and discards its output; every failure,
// including a process that cannot start, is silent.
void run_speech_script(const std::vector<std::string>& argv);

}  // namespace oxel
