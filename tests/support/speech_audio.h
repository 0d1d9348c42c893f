#pragma once
// Spoken French for tests, made at test time with espeak-ng (no audio is committed).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace oxel::test {

struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, in [-1, 1]
};

// Reads a 16-bit PCM WAV file; empty samples when it is not one.
WavAudio read_wav(const std::filesystem::path& path);

// Linear-interpolation resampling of mono samples.
std::vector<float> resample_linear(const std::vector<float>& in, int from_rate, int to_rate);

// Writes `text` spoken with the French espeak-ng voice to `wav_path`; true on success.
bool speak_french_wav(const std::string& text, const std::filesystem::path& wav_path);

// `text` spoken in French as 16 kHz mono samples (through a WAV file in `dir`).
// Fails the calling test when espeak-ng does not run.
std::vector<float> french_speech_16k(const std::string& text, const std::filesystem::path& dir);

}  // namespace oxel::test
