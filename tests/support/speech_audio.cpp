#include "speech_audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "process.h"

namespace oxel::test {

namespace {

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

WavAudio read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  WavAudio wav;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return wav;
  int bits = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    // A streamed WAV may announce more data than there is.
    size = std::min(size, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      if (le16(bytes.data() + body) != 1) return wav;  // PCM only
      wav.channels = le16(bytes.data() + body + 2);
      wav.sample_rate = static_cast<int>(le32(bytes.data() + body + 4));
      bits = le16(bytes.data() + body + 14);
    } else if (std::memcmp(chunk, "data", 4) == 0 && bits == 16) {
      for (size_t i = 0; i + 1 < size; i += 2)
        wav.samples.push_back(static_cast<int16_t>(le16(bytes.data() + body + i)) / 32768.0f);
    }
    pos = body + size + (size & 1);
  }
  return wav;
}

std::vector<float> resample_linear(const std::vector<float>& in, int from_rate, int to_rate) {
  if (in.empty() || from_rate == to_rate) return in;
  const size_t out_len = static_cast<size_t>(static_cast<double>(in.size()) * to_rate / from_rate);
  std::vector<float> out(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const double x = static_cast<double>(i) * from_rate / to_rate;
    const size_t j = static_cast<size_t>(x);
    const double frac = x - static_cast<double>(j);
    const float a = in[std::min(j, in.size() - 1)];
    const float b = in[std::min(j + 1, in.size() - 1)];
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

bool speak_french_wav(const std::string& text, const std::filesystem::path& wav_path) {
  return run_command({"espeak-ng", "-v", "fr", "-w", wav_path.string(), text}) == 0;
}

std::vector<float> french_speech_16k(const std::string& text, const std::filesystem::path& dir) {
  const auto wav_path = dir / "speech.wav";
  EXPECT_TRUE(speak_french_wav(text, wav_path)) << "espeak-ng did not run (scripts/setup installs it)";
  const WavAudio wav = read_wav(wav_path);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_FALSE(wav.samples.empty());
  return resample_linear(wav.samples, wav.sample_rate, 16000);
}

}  // namespace oxel::test
