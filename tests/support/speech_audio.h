#pragma once
// Spoken French as the engine takes it, made at test time with espeak-ng.
#include <filesystem>
#include <string>
#include <vector>

namespace oxel::test {

// `text` spoken in French, as 16 kHz mono samples; the WAV file is written to `wav`.
// Throws when espeak-ng does not run.
std::vector<float> french_speech_16k(const std::string& text, const std::filesystem::path& wav);

}  // namespace oxel::test
